// Attaches cosmetic models, their clips and particle effects to the player of a skin viewer,
// and plays the frames of an animated cape.
import {
  AnimationAction, AnimationMixer, Clock, Color, DoubleSide, Group, Material, Mesh, MeshBasicMaterial,
  MeshStandardMaterial, NearestFilter, Object3D, Quaternion, SRGBColorSpace, Texture, TextureLoader, Vector3,
  type BufferGeometry,
} from 'three';
import { GLTFLoader, type GLTF } from 'three/examples/jsm/loaders/GLTFLoader.js';
import type { SkinViewer } from 'skinview3d';
import type { Cosmetic } from '../types';
import { httpsAsset } from '../assets';
import { capeTiming, frameAt, type CapeTiming } from './capeFrames';
import { ParticleEmitter } from './particles';
import { effectsOf, num, renderOf } from './render';

export type PreviewViewer = Pick<SkinViewer, 'playerObject' | 'scene' | 'capeCanvas' | 'loadCape' | 'disposed'>;
export type BackAs = 'cape' | 'elytra';

export const ANCHORS = ['head', 'body', 'back', 'left_arm', 'right_arm'] as const;
type Anchor = (typeof ANCHORS)[number];
const FADE_S = 0.2;
const MAX_STEP_S = 0.1;

export const nodePrefix = (id: string) => id.replace(/[^A-Za-z0-9_]/g, '_') + '__';
const anchorName = (name: unknown): Anchor =>
  (ANCHORS as readonly unknown[]).includes(name) ? (name as Anchor) : 'body';

interface Attached {
  groups: Map<Anchor, Group>;
  mixer: AnimationMixer | null;
  actions: Map<string, AnimationAction>;
  current: AnimationAction | null;
  emitters: ParticleEmitter[];
  resources: { dispose(): void }[];
}

interface AnimatedCape { image: HTMLImageElement; timing: CapeTiming; shown: number }

/** What the manager reads of a loaded model. */
export type LoadedModel = Pick<GLTF, 'scene' | 'animations'>;

export interface Loaders {
  model(url: string): Promise<LoadedModel>;
  texture(url: string): Promise<Texture>;
  image(url: string): Promise<HTMLImageElement>;
}

function defaultLoaders(): Loaders {
  const gltf = new GLTFLoader().setCrossOrigin('anonymous');
  const tex = new TextureLoader().setCrossOrigin('anonymous');
  return {
    model: (url) => gltf.loadAsync(url),
    texture: (url) => tex.loadAsync(url),
    image: async (url) => {
      const img = new Image();
      img.crossOrigin = 'anonymous';
      img.src = url;
      await img.decode();
      return img;
    },
  };
}

export type CapeOutcome = 'shown' | 'stale' | 'failed';

export class CosmeticModelManager {
  #viewer: PreviewViewer;
  #load: Loaders;
  #attached = new Map<string, Attached>();
  #loading = new Set<string>();
  #clock = new Clock();
  #moving = false;
  #cape: AnimatedCape | null = null;
  #capeToken = 0;
  #frame = 0;
  #stopped = false;
  #facing = new Vector3();
  #turn = new Quaternion();

  constructor(viewer: PreviewViewer, loaders: Loaders = defaultLoaders(), loop = true) {
    this.#viewer = viewer;
    this.#load = loaders;
    if (loop) {
      const tick = () => {
        if (this.#stopped) return;
        this.update(Math.min(MAX_STEP_S, this.#clock.getDelta()));
        this.#frame = requestAnimationFrame(tick);
      };
      this.#frame = requestAnimationFrame(tick);
    }
  }

  get attachedIds(): string[] { return [...this.#attached.keys()]; }

  async sync(list: Cosmetic[]): Promise<void> {
    const wanted = () => new Set(list.map((c) => c.id));
    this.#detachUnwanted(wanted());
    for (const c of list) {
      if (this.#attached.has(c.id) || this.#loading.has(c.id)) continue;
      this.#loading.add(c.id);
      try {
        const item = await this.#attach(c);
        if (this.#viewer.disposed || this.#stopped) this.#release(item);
        else {
          this.#attached.set(c.id, item);
          this.#play(item);
        }
      } catch (err) {
        console.warn('cosmetic preview failed', c.id, err);
      } finally {
        this.#loading.delete(c.id);
      }
    }
    this.#detachUnwanted(wanted());
  }

  setMoving(moving: boolean): void {
    if (moving === this.#moving) return;
    this.#moving = moving;
    for (const item of this.#attached.values()) this.#play(item);
  }

  update(dt: number): void {
    for (const item of this.#attached.values()) item.mixer?.update(dt);
    const player = this.#viewer.playerObject;
    this.#facing.set(0, 0, -1).applyQuaternion(player.getWorldQuaternion(this.#turn));
    for (const item of this.#attached.values()) {
      for (const e of item.emitters) e.update(dt, this.#moving, this.#facing);
    }
    this.#advanceCape();
  }

  async setAnimatedCape(c: Cosmetic | null, backAs: BackAs): Promise<CapeOutcome> {
    const token = ++this.#capeToken;
    this.#cape = null;
    if (!c || c.kind !== 'animated_cape') return 'failed';
    const url = httpsAsset(c.texture_url) ?? httpsAsset(c.asset_url);
    if (!url) return 'failed';
    let image: HTMLImageElement;
    try {
      image = await this.#load.image(url);
    } catch {
      return token === this.#capeToken && !this.#viewer.disposed ? 'failed' : 'stale';
    }
    if (token !== this.#capeToken || this.#viewer.disposed) return 'stale';
    const timing = capeTiming(c.render, image.naturalWidth, image.naturalHeight);
    const canvas = document.createElement('canvas');
    canvas.width = timing.frameWidth;
    canvas.height = timing.frameHeight;
    canvas.getContext('2d')?.drawImage(image, 0, 0, timing.frameWidth, timing.frameHeight, 0, 0, timing.frameWidth, timing.frameHeight);
    try {
      this.#viewer.loadCape(canvas, { backEquipment: backAs });
    } catch {
      return 'failed'; // a frame size the cape mapping cannot take
    }
    this.#cape = { image, timing, shown: 0 };
    return 'shown';
  }

  stopAnimatedCape(): void {
    this.#capeToken++;
    this.#cape = null;
  }

  dispose(): void {
    this.#stopped = true;
    cancelAnimationFrame(this.#frame);
    this.stopAnimatedCape();
    for (const item of this.#attached.values()) this.#release(item);
    this.#attached.clear();
  }

  #advanceCape(): void {
    const cape = this.#cape;
    if (!cape) return;
    const f = frameAt(performance.now(), cape.timing);
    if (f === cape.shown) return;
    cape.shown = f;
    const canvas = this.#viewer.capeCanvas;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const { frameWidth: w, frameHeight: h } = cape.timing;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(cape.image, 0, f * h, w, h, 0, 0, w, h);
    const player = this.#viewer.playerObject;
    const tex = player.cape.map ?? player.elytra.map;
    if (tex) tex.needsUpdate = true;
  }

  #detachUnwanted(keep: Set<string>): void {
    for (const [id, item] of this.#attached) {
      if (keep.has(id)) continue;
      this.#release(item);
      this.#attached.delete(id);
    }
  }

  #anchorPart(name: Anchor): Object3D {
    const skin = this.#viewer.playerObject.skin;
    return name === 'head' ? skin.head : name === 'left_arm' ? skin.leftArm : name === 'right_arm' ? skin.rightArm : skin.body;
  }

  #group(item: Attached, name: Anchor, factor: number): Group {
    let g = item.groups.get(name);
    if (g) return g;
    g = new Group();
    g.name = 'anchor:' + name;
    if (name === 'body') g.position.set(0, 6, 0);
    else if (name === 'back') g.position.set(0, 6, -2);
    g.scale.setScalar(16 * factor);
    this.#anchorPart(name).add(g);
    item.groups.set(name, g);
    return g;
  }

  async #attach(c: Cosmetic): Promise<Attached> {
    const item: Attached = { groups: new Map(), mixer: null, actions: new Map(), current: null, emitters: [], resources: [] };
    const render = renderOf(c) ?? {};
    try {
      const modelUrl = httpsAsset(c.model_url);
      if (modelUrl) await this.#attachModel(c, modelUrl, item, num(render.scale, 1), render.glow === true);
      for (const effect of effectsOf(c)) {
        const emitter = new ParticleEmitter(effect, this.#group(item, anchorName(effect.anchor), 1));
        item.emitters.push(emitter);
        this.#viewer.scene.add(emitter.points);
      }
    } catch (err) {
      this.#release(item);
      throw err;
    }
    return item;
  }

  async #attachModel(c: Cosmetic, url: string, item: Attached, scale: number, glow: boolean): Promise<void> {
    const texUrl = httpsAsset(c.texture_url), emUrl = httpsAsset(c.emissive_url);
    const [model, map, emissive] = await Promise.allSettled([
      this.#load.model(url),
      texUrl ? this.#load.texture(texUrl) : Promise.resolve(null),
      emUrl ? this.#load.texture(emUrl) : Promise.resolve(null),
    ]);
    for (const r of [map, emissive]) if (r.status === 'fulfilled' && r.value) item.resources.push(r.value);
    for (const r of [model, map, emissive]) if (r.status === 'rejected') throw r.reason;
    const gltf = (model as PromiseFulfilledResult<LoadedModel>).value;
    const textures = [map, emissive].map((r) => (r as PromiseFulfilledResult<Texture | null>).value);
    for (const t of textures) {
      if (!t) continue;
      t.magFilter = NearestFilter;
      t.minFilter = NearestFilter;
      t.generateMipmaps = false;
      t.colorSpace = SRGBColorSpace;
      t.flipY = false;
    }
    const [tex, em] = textures;
    const material: Material = glow
      ? new MeshBasicMaterial({ map: tex, alphaTest: 0.1, side: DoubleSide })
      : new MeshStandardMaterial({
          map: tex, emissiveMap: em, emissive: new Color(em ? 0xffffff : 0x000000), roughness: 1, metalness: 0,
          alphaTest: 0.1, side: DoubleSide,
        });
    item.resources.push(material);
    const prefix = nodePrefix(c.id);
    const top = [...gltf.scene.children];
    const anchorOf = new Map(top.map((n) => [n, anchorName(n.name)] as const));
    gltf.scene.traverse((node) => {
      node.name = prefix + node.name;
      const mesh = node as Mesh;
      if (!mesh.isMesh) return;
      for (const m of Array.isArray(mesh.material) ? mesh.material : [mesh.material]) m.dispose();
      mesh.material = material;
      item.resources.push(mesh.geometry as BufferGeometry);
    });
    for (const node of top) this.#group(item, anchorOf.get(node)!, scale).add(node);
    if (gltf.animations.length > 0) {
      const mixer = new AnimationMixer(this.#viewer.playerObject);
      item.mixer = mixer;
      for (const clip of gltf.animations) {
        for (const track of clip.tracks) track.name = prefix + track.name;
        item.actions.set(clip.name, mixer.clipAction(clip));
      }
    }
  }

  #play(item: Attached): void {
    const next = (this.#moving ? item.actions.get('walk') : undefined) ?? item.actions.get('idle') ?? null;
    if (next === item.current) return;
    next?.reset().fadeIn(FADE_S).play();
    item.current?.fadeOut(FADE_S);
    item.current = next;
  }

  #release(item: Attached): void {
    item.mixer?.stopAllAction();
    for (const g of item.groups.values()) g.removeFromParent();
    for (const e of item.emitters) e.dispose();
    for (const r of item.resources) r.dispose();
    item.groups.clear();
    item.emitters = [];
    item.resources = [];
  }
}
