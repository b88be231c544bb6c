/** 32-bit FNV-1a over UTF-16 code units, unsigned. */
export function fnv1aHash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function formatBytes(n: number | null | undefined): string {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  const text = u === 0 || v >= 100 ? v.toFixed(0) : v.toFixed(1);
  return `${text} ${units[u]}`;
}

export interface Rect { left: number; top: number; right: number; bottom: number }
export interface MenuPlacement { left: number; width: number; top?: number; bottom?: number; maxHeight: number; up: boolean }

/** Where a dropdown menu goes for a trigger rectangle inside a window of the given size. */
export function menuPosition(
  trigger: Rect, win: { width: number; height: number },
  opts: { width: number; align: 'start' | 'end'; placement: 'top' | 'bottom'; gap?: number },
): MenuPlacement {
  const gap = opts.gap ?? 6;
  const width = Math.min(opts.width, win.width - 16);
  let left = opts.align === 'end' ? trigger.right - width : trigger.left;
  left = Math.max(8, Math.min(left, win.width - 8 - width));
  const below = win.height - trigger.bottom - gap - 8;
  const above = trigger.top - gap - 8;
  const up = opts.placement === 'top'
    ? above > 160 || above > below
    : below < 220 && above > below;
  const maxHeight = Math.max(160, up ? above : below);
  return up
    ? { left, width, bottom: win.height - trigger.top + gap, maxHeight, up }
    : { left, width, top: trigger.bottom + gap, maxHeight, up };
}

/** A code as the service takes it: every white-space character removed. */
export function withoutWhiteSpace(text: string): string {
  return text.replace(/\s/g, '');
}

/** The hue of a letter tile: from 7, each UTF-16 unit folds in as v × 33 + unit, unsigned 32-bit. */
export function letterHue(name: string): number {
  let v = 7;
  for (let i = 0; i < name.length; i++) v = (Math.imul(v, 33) + name.charCodeAt(i)) >>> 0;
  return v % 360;
}
