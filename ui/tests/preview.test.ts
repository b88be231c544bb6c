import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AnimationClip, Group, NumberKeyframeTrack, Scene, Vector3 } from 'three';
import { PlayerObject } from 'skinview3d';
import { httpsAsset } from '../lib/assets';
import { capeTiming, frameAt } from '../lib/preview/capeFrames';
import { DEFAULT_SKIN, defaultSkin, fallbackCape } from '../lib/preview/drawn';
import { CAPACITY, ParticleEmitter } from '../lib/preview/particles';
import { CosmeticModelManager, nodePrefix, type Loaders } from '../lib/preview/models';
import type { Cosmetic, Json } from '../lib/types';

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

/** A stand-in for a platform object that has only the members a test needs. */
const fake = <T>(members: Partial<T>): T => members as T;

describe('asset addresses', () => {
  it.each([
    ['https://cdn.example/skin.png', 'https://cdn.example/skin.png'],
    ['http://cdn.example/skin.png', 'https://cdn.example/skin.png'],
    ['ftp://cdn.example/skin.png', null],
    ['mock://cosmetics/cape.png', null],
    ['//cdn.example/skin.png', null],
    ['HTTP://cdn.example/skin.png', null],
    ['', null],
    [null, null],
    [5, null],
  ])('%o loads as %o', (url, want) => expect(httpsAsset(url)).toBe(want));
});

describe('animated cape frames', () => {
  it.each<[string, Json, number, number, number, number[]]>([
    ['a 64 x 256 strip without a count', null, 64, 256, 8, Array(8).fill(100)],
    ['frame_count 0', { frame_count: 0 }, 64, 256, 1, [100]],
    ['frame_count 100', { frame_count: 100 }, 64, 256, 64, Array(64).fill(100)],
    ['frame_count 3', { frame_count: 3 }, 64, 256, 3, [100, 100, 100]],
    ['a count as text is ignored', { frame_count: '3' }, 64, 256, 8, Array(8).fill(100)],
    ['a strip shorter than one frame', null, 64, 10, 1, [100]],
    ['frames_ms one per frame', { frame_count: 3, frames_ms: [50, 60, 70] }, 64, 96, 3, [50, 60, 70]],
    ['frames_ms of the wrong length, then frame_ms', { frame_count: 3, frames_ms: [50, 60], frame_ms: 80 }, 64, 96, 3, [80, 80, 80]],
    ['zero durations', { frame_count: 2, frames_ms: [0, 40] }, 64, 64, 2, [100, 40]],
    ['a zero frame_ms', { frame_ms: 0 }, 64, 64, 2, [100, 100]],
    ['negative and non-numbers', { frame_count: 3, frames_ms: [-5, null, 'x'] }, 64, 96, 3, [100, 100, 100]],
    ['render that is not an object', [1, 2], 64, 128, 4, [100, 100, 100, 100]],
  ])('%s', (_n, render, w, h, count, durations) => {
    const got = capeTiming(render, w, h);
    expect([got.frameWidth, got.frameHeight]).toEqual([w, w / 2]);
    expect(got.count).toBe(count);
    expect(got.durations).toEqual(durations);
    expect(got.total).toBe(durations.reduce((a, b) => a + b, 0));
  });

  it('walks the durations and wraps around the total', () => {
    const timing = capeTiming({ frame_count: 3, frames_ms: [50, 100, 150] }, 64, 96);
    expect([0, 49, 50, 149, 150, 299, 300, 350].map((t) => frameAt(t, timing))).toEqual([0, 0, 1, 1, 2, 2, 0, 1]);
    expect(Number.isFinite(frameAt(1e12, capeTiming({ frame_ms: -1 }, 64, 64)))).toBe(true);
  });
});

describe('drawn pictures', () => {
  it('paints the default skin and the cape rectangle by rectangle', () => {
    const calls: string[] = [];
    const ctx = fake<CanvasRenderingContext2D>({
      fillStyle: '', fillRect(x, y, w, h) { calls.push(`${String(this.fillStyle)} ${x},${y},${w},${h}`); },
    });
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx);
    const skin = defaultSkin();
    expect([skin.width, skin.height]).toEqual([64, 64]);
    expect(calls).toHaveLength(DEFAULT_SKIN.length);
    expect(calls.slice(0, 2)).toEqual(['#c69c7c 0,0,32,16', '#3b2a1e 8,0,8,8']);
    expect(calls.at(-1)).toBe('#4a4a4a 16,60,16,4');
    calls.length = 0;
    const cape = fallbackCape(null);
    expect([cape.width, cape.height]).toEqual([64, 32]);
    expect(calls).toEqual(['#0B5BD3 0,0,22,17', '#0B5BD3 22,0,24,22', 'rgba(0,0,0,0.18) 1,1,10,16']);
    calls.length = 0;
    fallbackCape('#F76808');
    expect(calls[0]).toBe('#F76808 0,0,22,17');
  });
});

describe('ParticleEmitter', () => {
  const still = new Vector3(0, 0, -1);
  const emitter = (effect: Record<string, Json>) => new ParticleEmitter(effect, new Group(), () => 0.5);
  const run = (e: ParticleEmitter, seconds: number, dt = 0.1, moving = false) => {
    for (let i = 0; i < Math.round(seconds / dt); i++) e.update(dt, moving, still);
  };

  it('lifetime 400 lives 10 s; lifetime is held within 1..200 twentieths', () => {
    expect(emitter({ lifetime: 400 }).life).toBe(10);
    expect(emitter({ lifetime: 0 }).life).toBe(0.05);
    expect(emitter({}).life).toBe(0.05);
    // Spawn exactly one, then stop spawning (the effect only spawns while moving).
    const e = emitter({ lifetime: 400, rate: 4, only_when_moving: true });
    e.update(0.25, true, still);
    expect(e.alive).toBe(1);
    run(e, 9.5, 0.25);
    expect(e.alive).toBe(1);
    e.update(0.25, false, still);
    expect(e.alive).toBe(0);
  });

  it('rate 100 spawns 40 per second; never more than 160 live; the cap still holds once the pool frees up', () => {
    const e = emitter({ lifetime: 200, rate: 100 });
    run(e, 1);
    expect(e.alive).toBe(40);
    run(e, 5);
    expect(e.alive).toBe(CAPACITY);
    run(e, 3.5); // the pool stays full; nothing is owed for that time
    expect(e.alive).toBe(CAPACITY);
    // Everything dies at once after a long full spell: nothing owed for that spell comes out in a burst.
    e.ages.fill(e.life);
    e.update(0.1, false, still);
    expect(e.alive).toBe(0);
    e.update(0.1, false, still);
    expect(e.alive).toBe(4);
  });

  it('only_when_moving spawns only while moving and drifts forward', () => {
    const e = emitter({ lifetime: 200, rate: 10, only_when_moving: true });
    run(e, 1);
    expect(e.alive).toBe(0);
    run(e, 1, 0.1, true);
    expect(e.alive).toBe(10);
    const z = e.positions[2];
    e.update(0.1, true, still);
    expect(e.positions[2]).toBeCloseTo(z - 2.8, 4);
  });

  it('starts at the anchor offset with its velocity, falls with gravity and fades with age', () => {
    const anchor = new Group();
    anchor.position.set(0, 10, 0);
    const e = new ParticleEmitter({ lifetime: 40, rate: 10, offset: [1, 2, 3], velocity: [0.01, 0, 0.02], gravity: 0.001, colour: '#ff0000' }, anchor, () => 0.5);
    e.update(0.1, false, still);
    expect(Array.from(e.positions.slice(0, 3))).toEqual([-1 + 3.2 * 0.1, 12 - 0.64 * 0.1, -3 - 6.4 * 0.1].map((v) => Math.fround(v)));
    expect(e.velocities[1]).toBeCloseTo(-0.64, 5);
    expect(e.colours[0]).toBeCloseTo(1 - 0.1 / 2, 5);
    expect(e.colours[1]).toBe(0);
  });

  it('keeps the same typed arrays after 1,000 updates', () => {
    const e = emitter({ lifetime: 60, rate: 40, spread: 0.02 });
    const arrays = [e.positions, e.colours, e.velocities, e.ages];
    const attr = e.points.geometry.getAttribute('position');
    run(e, 100, 0.1);
    expect([e.positions, e.colours, e.velocities, e.ages]).toEqual(arrays);
    arrays.forEach((a, i) => expect([e.positions, e.colours, e.velocities, e.ages][i]).toBe(a));
    expect(e.points.geometry.getAttribute('position')).toBe(attr);
    expect(e.points.geometry.drawRange.count).toBe(e.alive);
  });
});

describe('CosmeticModelManager', () => {
  const cosmetic = (id: string, over: Partial<Cosmetic> = {}): Cosmetic => ({
    id, name: id, kind: 'hat', slot: '', rarity: '', asset_url: null, preview_url: null, texture_url: null, emissive_url: null,
    model_url: 'https://cdn.example/' + id + '.glb', render: null, color: null, description: '', ...over,
  });
  const model = (clips: string[]) => {
    const scene = new Group();
    const hat = new Group();
    hat.name = 'head';
    const loose = new Group();
    loose.name = 'spin';
    scene.add(hat, loose);
    const animations = clips.map((n) => new AnimationClip(n, 1, [new NumberKeyframeTrack('spin.position[y]', [0, 1], [0, 1])]));
    return { scene, animations };
  };
  function setup(loaders: Partial<Loaders> = {}) {
    const viewer = { playerObject: new PlayerObject(), scene: new Scene(), capeCanvas: document.createElement('canvas'), loadCape: vi.fn(), disposed: false };
    const load: Loaders = { model: async () => model(['idle', 'walk']), texture: vi.fn(), image: vi.fn(), ...loaders };
    return { viewer, manager: new CosmeticModelManager(viewer, load, false) };
  }

  it('prefixes node names and puts top-level nodes on their anchors', async () => {
    const { viewer, manager } = setup();
    await manager.sync([cosmetic('hat.crown-1')]);
    expect(nodePrefix('hat.crown-1')).toBe('hat_crown_1__');
    const head = viewer.playerObject.skin.head.getObjectByName('anchor:head')!;
    expect(head.children.map((c) => c.name)).toEqual(['hat_crown_1__head']);
    expect(head.scale.x).toBe(16);
    expect(viewer.playerObject.skin.body.getObjectByName('anchor:body')!.children.map((c) => c.name)).toEqual(['hat_crown_1__spin']);
  });

  it('cross-fades walk and idle in 0.2 s when the moving flag changes', async () => {
    const track = (v: number) => [new NumberKeyframeTrack('spin.position[y]', [0, 1], [v, v])];
    const clips = () => ({ scene: model([]).scene, animations: [new AnimationClip('idle', 1, track(1)), new AnimationClip('walk', 1, track(2))] }) as never;
    const { manager, viewer } = setup({ model: async () => clips() });
    await manager.sync([cosmetic('c')]);
    const y = () => viewer.playerObject.getObjectByName('c__spin')!.position.y;
    manager.update(1);
    expect(y()).toBeCloseTo(1, 5);
    manager.setMoving(true);
    manager.update(1);
    expect(y()).toBeCloseTo(2, 5);
    manager.setMoving(false);
    manager.update(0.1);
    expect(y()).toBeCloseTo(1.5, 2);
    manager.update(0.1);
    expect(y()).toBeCloseTo(1, 2);
  });

  it('a load that ends after disposal, or a cosmetic dropped meanwhile, is not kept; a failed one is skipped', async () => {
    let finish!: () => void;
    const gate = new Promise<void>((r) => { finish = r; });
    const { viewer, manager } = setup({ model: async (url) => { if (url.includes('slow')) await gate; if (url.includes('bad')) throw new Error('404'); return model([]); } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const first = manager.sync([cosmetic('slow'), cosmetic('bad'), cosmetic('ok')]);
    const second = manager.sync([cosmetic('ok')]);
    finish();
    await Promise.all([first, second]);
    // The one dropped while still loading goes with the next change.
    await manager.sync([cosmetic('ok')]);
    expect(manager.attachedIds).toEqual(['ok']);
    expect(warn).toHaveBeenCalledWith('cosmetic preview failed', 'bad', expect.any(Error));
    expect(viewer.playerObject.getObjectByName('slow__head')).toBeUndefined();
    let late!: () => void;
    const gate2 = new Promise<void>((r) => { late = r; });
    const { viewer: v2, manager: m2 } = setup({ model: async () => { await gate2; return model([]); } });
    const pending = m2.sync([cosmetic('x')]);
    m2.dispose();
    v2.disposed = true;
    late();
    await pending;
    expect(m2.attachedIds).toEqual([]);
    expect(v2.playerObject.getObjectByName('x__head')).toBeUndefined();
  });

  it('animated cape: a strip loads frame 0 as the cape; a newer choice or a disposed viewer wins; failures say so', async () => {
    const strip = { naturalWidth: 64, naturalHeight: 256 } as HTMLImageElement;
    let release!: (img: HTMLImageElement) => void;
    const image = vi.fn((url: string) => url.includes('slow')
      ? new Promise<HTMLImageElement>((r) => { release = r; })
      : url.includes('broken') ? Promise.reject(new Error('decode')) : Promise.resolve(strip));
    const { viewer, manager } = setup({ image });
    const anim = (id: string, over: Partial<Cosmetic> = {}) => cosmetic(id, { kind: 'animated_cape', model_url: null, texture_url: `https://cdn.example/${id}.png`, ...over });

    expect(await manager.setAnimatedCape(anim('a', { asset_url: 'https://cdn.example/other.png' }), 'elytra')).toBe('shown');
    expect(image).toHaveBeenLastCalledWith('https://cdn.example/a.png');
    const [canvas, opts] = viewer.loadCape.mock.calls[0];
    expect([canvas.width, canvas.height, opts]).toEqual([64, 32, { backEquipment: 'elytra' }]);

    const slow = manager.setAnimatedCape(anim('slow'), 'cape');
    expect(await manager.setAnimatedCape(anim('b', { texture_url: null, asset_url: 'http://cdn.example/b.png' }), 'cape')).toBe('shown');
    expect(image).toHaveBeenLastCalledWith('https://cdn.example/b.png');
    release(strip);
    expect(await slow).toBe('stale');
    expect(viewer.loadCape).toHaveBeenCalledTimes(2);

    expect(await manager.setAnimatedCape(anim('broken'), 'cape')).toBe('failed');
    expect(await manager.setAnimatedCape(anim('none', { texture_url: 'mock://x.png' }), 'cape')).toBe('failed');
    expect(await manager.setAnimatedCape(cosmetic('plain', { kind: 'cape' }), 'cape')).toBe('failed');
    viewer.loadCape.mockImplementationOnce(() => { throw new Error('Bad cape size: 65x32'); });
    expect(await manager.setAnimatedCape(anim('odd'), 'cape')).toBe('failed');

    const late = manager.setAnimatedCape(anim('slow'), 'cape');
    viewer.disposed = true;
    release(strip);
    expect(await late).toBe('stale');
  });
});

describe('the preview canvas', () => {
  type Canvases = typeof import('../lib/preview/canvas');
  let canvases: Canvases;

  // A context that records what was deleted on it, in order.
  function fakeContext() {
    let lost = false, next = 0;
    const deleted: object[] = [];
    const gl: Record<string, unknown> = {
      isContextLost: () => lost,
      getExtension: (name: string) => (name === 'WEBGL_lose_context' ? { loseContext: () => { lost = true; } } : null),
    };
    for (const kind of ['Buffer', 'Program', 'Texture']) {
      gl[`create${kind}`] = () => ({ kind, id: ++next });
      gl[`delete${kind}`] = (o: object) => void deleted.push(o);
    }
    return { gl: fake<WebGL2RenderingContext>(gl), deleted, lose: () => { lost = true; } };
  }

  let contexts: Map<HTMLCanvasElement, ReturnType<typeof fakeContext>>;
  beforeEach(async () => {
    contexts = new Map();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
      if (!contexts.has(this)) contexts.set(this, fakeContext());
      return contexts.get(this)!.gl as never;
    });
    vi.resetModules();
    canvases = await import('../lib/preview/canvas');
  });

  it('passes to the next viewer with the GL objects and listeners the last one left taken off once', () => {
    const canvas = canvases.takeCanvas();
    document.body.append(canvas);
    const gl = canvas.getContext('webgl2')!;
    const texture = gl.createTexture()!, buffer = gl.createBuffer()!, program = gl.createProgram()!;
    gl.deleteBuffer(buffer);
    const [bubbling, capturing] = [vi.fn(), vi.fn()];
    canvas.addEventListener('mousedown', bubbling);
    canvas.addEventListener('mousedown', capturing, { capture: true, passive: true });
    canvases.giveBackCanvas(canvas);
    const { deleted } = contexts.get(canvas)!;
    expect(deleted).toEqual([buffer, texture, program]);
    expect(canvas.isConnected).toBe(false);
    canvas.dispatchEvent(new MouseEvent('mousedown'));
    expect([bubbling, capturing].map((f) => f.mock.calls.length)).toEqual([0, 0]);

    expect(canvases.takeCanvas()).toBe(canvas);
    expect(canvas.getContext('webgl2')).toBe(gl);
    const later = gl.createTexture()!;
    canvases.giveBackCanvas(canvas);
    expect(deleted).toEqual([buffer, texture, program, later]);
  });

  it('keeps one working context: a second is let go, a lost one and one never made are not handed out', () => {
    const [first, second, bare] = [canvases.takeCanvas(), canvases.takeCanvas(), canvases.takeCanvas()];
    expect(new Set([first, second, bare]).size).toBe(3);
    first.getContext('webgl2');
    second.getContext('webgl2');
    canvases.giveBackCanvas(first);
    canvases.giveBackCanvas(second);
    expect(contexts.get(first)!.gl.isContextLost()).toBe(false);
    expect(contexts.get(second)!.gl.isContextLost()).toBe(true);

    expect(canvases.takeCanvas()).toBe(first);
    contexts.get(first)!.lose();
    canvases.giveBackCanvas(first);
    expect(canvases.takeCanvas()).not.toBe(first);

    canvases.giveBackCanvas(bare);
    expect(canvases.takeCanvas()).not.toBe(bare);
  });
});
