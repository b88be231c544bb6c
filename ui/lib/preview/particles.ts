// One particle effect of a cosmetic on one anchor of the player. Buffers are fixed at the
// capacity and reused, so a frame allocates nothing.
import {
  AdditiveBlending, BufferAttribute, BufferGeometry, CanvasTexture, Color, NearestFilter, Object3D, Points,
  PointsMaterial, Vector3,
} from 'three';
import type { JsonObject } from './render';
import { num, vec3 } from './render';

export const CAPACITY = 160;
export const MAX_RATE = 40;

type SpriteRect = [x: number, y: number, w: number, h: number];
const SPRITES: Record<string, SpriteRect[]> = {
  sparkle: [[7, 2, 2, 12], [2, 7, 12, 2], [6, 6, 4, 4]],
  heart: [[3, 4, 4, 2], [9, 4, 4, 2], [2, 6, 12, 2], [3, 9, 10, 2], [5, 11, 6, 2], [7, 13, 2, 2]],
};
const SQUARE: SpriteRect[] = [[4, 4, 8, 8]];

function sprite(type: string): CanvasTexture {
  const canvas = document.createElement('canvas');
  canvas.width = 16;
  canvas.height = 16;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.fillStyle = '#ffffff';
    for (const [x, y, w, h] of SPRITES[type] ?? SQUARE) ctx.fillRect(x, y, w, h);
  }
  const tex = new CanvasTexture(canvas);
  tex.magFilter = NearestFilter;
  tex.minFilter = NearestFilter;
  return tex;
}

export class ParticleEmitter {
  readonly points: Points;
  readonly positions = new Float32Array(CAPACITY * 3);
  readonly colours = new Float32Array(CAPACITY * 3);
  readonly velocities = new Float32Array(CAPACITY * 3);
  readonly ages = new Float32Array(CAPACITY);
  alive = 0;

  #acc = 0;
  #life: number;
  #rate: number;
  #onlyMoving: boolean;
  #offset: [number, number, number];
  #velocity: [number, number, number];
  #spread: number;
  #gravity: number;
  #base: Color;
  #anchor: Object3D;
  #random: () => number;
  #tmp = new Vector3();
  #geometry = new BufferGeometry();
  #material: PointsMaterial;
  #posAttr: BufferAttribute;
  #colAttr: BufferAttribute;

  constructor(effect: JsonObject, anchor: Object3D, random: () => number = Math.random) {
    this.#anchor = anchor;
    this.#random = random;
    this.#life = Math.min(200, Math.max(1, num(effect.lifetime, 0))) / 20;
    this.#rate = Math.max(0, Math.min(MAX_RATE, num(effect.rate, 0)));
    this.#onlyMoving = effect.only_when_moving === true;
    this.#offset = vec3(effect.offset);
    this.#velocity = vec3(effect.velocity);
    this.#spread = num(effect.spread, 0) * 320;
    this.#gravity = num(effect.gravity, 0);
    this.#base = new Color(typeof effect.colour === 'string' ? effect.colour : '#ffffff');
    this.#posAttr = new BufferAttribute(this.positions, 3);
    this.#colAttr = new BufferAttribute(this.colours, 3);
    this.#geometry.setAttribute('position', this.#posAttr);
    this.#geometry.setAttribute('color', this.#colAttr);
    this.#geometry.setDrawRange(0, 0);
    const type = typeof effect.type === 'string' ? effect.type : '';
    this.#material = new PointsMaterial({
      size: type === 'flame' ? 1.8 : 1.4, map: sprite(type), vertexColors: true, transparent: true, depthWrite: false,
      blending: AdditiveBlending, sizeAttenuation: true,
    });
    this.points = new Points(this.#geometry, this.#material);
    this.points.frustumCulled = false;
  }

  get life(): number { return this.#life; }

  update(dt: number, moving: boolean, facing: Vector3): void {
    if (!(this.#onlyMoving && !moving)) this.#acc += this.#rate * dt;
    while (this.#acc >= 1) {
      // Nothing is owed for time spent full, or the pool would burst open once it frees up.
      if (this.alive >= CAPACITY) { this.#acc = 0; break; }
      this.#acc -= 1;
      this.#spawn();
    }
    const drift = this.#onlyMoving && moving ? 28 : 0;
    const fall = this.#gravity * 6400 * dt;
    const p = this.positions, v = this.velocities, c = this.colours, a = this.ages;
    let i = 0;
    while (i < this.alive) {
      a[i] += dt;
      if (a[i] >= this.#life) {
        this.#moveLastTo(i);
        continue;
      }
      const k = i * 3;
      v[k + 1] -= fall;
      p[k] += (v[k] + facing.x * drift) * dt;
      p[k + 1] += (v[k + 1] + facing.y * drift) * dt;
      p[k + 2] += (v[k + 2] + facing.z * drift) * dt;
      const fade = 1 - a[i] / this.#life;
      c[k] = this.#base.r * fade;
      c[k + 1] = this.#base.g * fade;
      c[k + 2] = this.#base.b * fade;
      i++;
    }
    this.#geometry.setDrawRange(0, this.alive);
    this.#posAttr.needsUpdate = true;
    this.#colAttr.needsUpdate = true;
  }

  #spawn(): void {
    const i = this.alive++;
    const k = i * 3;
    this.#anchor.updateWorldMatrix(true, false);
    const at = this.#anchor.localToWorld(this.#tmp.set(-this.#offset[0], this.#offset[1], -this.#offset[2]));
    this.positions[k] = at.x;
    this.positions[k + 1] = at.y;
    this.positions[k + 2] = at.z;
    const s = this.#spread, j = () => this.#random() * 2 - 1;
    this.velocities[k] = this.#velocity[0] * 320 + j() * s;
    this.velocities[k + 1] = this.#velocity[1] * 320 + j() * s;
    this.velocities[k + 2] = -this.#velocity[2] * 320 + j() * s;
    this.ages[i] = 0;
    this.colours[k] = this.#base.r;
    this.colours[k + 1] = this.#base.g;
    this.colours[k + 2] = this.#base.b;
  }

  #moveLastTo(i: number): void {
    const last = --this.alive;
    if (i === last) return;
    this.positions.copyWithin(i * 3, last * 3, last * 3 + 3);
    this.velocities.copyWithin(i * 3, last * 3, last * 3 + 3);
    this.colours.copyWithin(i * 3, last * 3, last * 3 + 3);
    this.ages[i] = this.ages[last];
  }

  dispose(): void {
    this.points.removeFromParent();
    this.#geometry.dispose();
    this.#material.map?.dispose();
    this.#material.dispose();
  }
}
