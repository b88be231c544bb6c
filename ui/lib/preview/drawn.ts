// The pictures drawn in the page when the service gives none: a plain default skin and a cape.
export type Rect = [colour: string, x: number, y: number, w: number, h: number];

const SKIN = '#c69c7c', HAIR = '#3b2a1e', SHIRT = '#2aa5a5', TROUSERS = '#3a3a8f', SHOES = '#4a4a4a';

export const DEFAULT_SKIN: Rect[] = [
  [SKIN, 0, 0, 32, 16], [HAIR, 8, 0, 8, 8], [HAIR, 0, 8, 32, 2], [HAIR, 24, 8, 8, 8],
  ['#ffffff', 9, 12, 2, 1], ['#4b3c8f', 10, 12, 1, 1], ['#ffffff', 13, 12, 2, 1], ['#4b3c8f', 13, 12, 1, 1],
  ['#7a4c35', 11, 14, 2, 1],
  [SHIRT, 16, 16, 24, 16], [SHIRT, 40, 16, 16, 8], [SKIN, 40, 24, 16, 8], [SHIRT, 32, 48, 16, 8], [SKIN, 32, 56, 16, 8],
  [TROUSERS, 0, 16, 16, 12], [SHOES, 0, 28, 16, 4], [TROUSERS, 16, 48, 16, 12], [SHOES, 16, 60, 16, 4],
];

export const DEFAULT_CAPE_COLOUR = '#0B5BD3';

export function fallbackCapeRects(colour: string | null | undefined): Rect[] {
  const c = colour || DEFAULT_CAPE_COLOUR;
  return [[c, 0, 0, 22, 17], [c, 22, 0, 24, 22], ['rgba(0,0,0,0.18)', 1, 1, 10, 16]];
}

export function paint(width: number, height: number, rects: Rect[]): HTMLCanvasElement {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  for (const [colour, x, y, w, h] of rects) {
    if (!ctx) break;
    ctx.fillStyle = colour;
    ctx.fillRect(x, y, w, h);
  }
  return canvas;
}

export const defaultSkin = () => paint(64, 64, DEFAULT_SKIN);
export const fallbackCape = (colour: string | null | undefined) => paint(64, 32, fallbackCapeRects(colour));
