// Timing of an animated cape: frames stacked in a vertical strip, each half as high as wide.
import type { Json } from '../types';
import { asObject } from './render';

export const MAX_FRAMES = 64;
const DEFAULT_MS = 100;

export interface CapeTiming { frameWidth: number; frameHeight: number; count: number; durations: number[]; total: number }

// A duration that is not a positive finite number would make the cycle length 0 or NaN.
const duration = (v: Json | undefined) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : DEFAULT_MS);

export function capeTiming(render: Json, width: number, height: number): CapeTiming {
  const r = asObject(render) ?? {};
  const frameWidth = width;
  const frameHeight = Math.max(1, Math.floor(width / 2));
  // A number, zero included, is the count; only a missing one is taken from the image.
  const fc = r.frame_count;
  const raw = typeof fc === 'number' && Number.isFinite(fc) ? Math.floor(fc) : Math.floor(height / frameHeight);
  const count = Math.min(MAX_FRAMES, Math.max(1, raw));
  const list = r.frames_ms;
  const durations = Array.isArray(list) && list.length === count
    ? list.map(duration)
    : new Array<number>(count).fill(duration(r.frame_ms));
  return { frameWidth, frameHeight, count, durations, total: durations.reduce((a, b) => a + b, 0) };
}

/** The frame shown at page time `ms`. */
export function frameAt(ms: number, timing: Pick<CapeTiming, 'durations' | 'total'>): number {
  let t = ms % timing.total;
  let i = 0;
  while (i < timing.durations.length - 1 && t >= timing.durations[i]) {
    t -= timing.durations[i];
    i++;
  }
  return i;
}
