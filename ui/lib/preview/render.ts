// Reading a cosmetic's `render` hints, which may be any JSON value.
import type { Cosmetic, Json } from '../types';

export type JsonObject = { [key: string]: Json };

export function asObject(v: Json | undefined): JsonObject | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

export function renderOf(c: Pick<Cosmetic, 'render'>): JsonObject | null {
  return asObject(c.render);
}

export function effectsOf(c: Pick<Cosmetic, 'render'>): JsonObject[] {
  const list = renderOf(c)?.effects;
  return Array.isArray(list) ? list.map((e) => asObject(e) ?? {}) : [];
}

/** A finite number, else the fallback. */
export function num(v: Json | undefined, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

/** Three finite numbers, missing ones 0. */
export function vec3(v: Json | undefined): [number, number, number] {
  const a = Array.isArray(v) ? v : [];
  return [num(a[0], 0), num(a[1], 0), num(a[2], 0)];
}
