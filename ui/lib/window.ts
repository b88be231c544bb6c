// Operations on the launcher window the page lives in. All are inert outside the launcher.
import { currentHost } from './bridge';

export interface WindowState { visible: boolean; minimized: boolean; maximized: boolean; focused: boolean }

function op(name: string, extra?: Record<string, unknown>): Promise<unknown> {
  const host = currentHost();
  if (!host.inHost) return Promise.resolve(null);
  return host.windowOp(name, extra).catch((e) => { console.warn(`window ${name} failed`, e); return null; });
}

export interface CurrentWindow { label: string }

export function currentWindow(): CurrentWindow | null {
  return currentHost().inHost ? { label: 'main' } : null;
}

/** Shows the window; the shell presents it, which also focuses it. */
export async function showAndFocusWindow(): Promise<void> { await op('show'); }
export async function minimizeWindow(): Promise<void> { await op('minimize'); }

/** Polling of the window state after a maximise toggle the page asked for. */
export const MAXIMIZE_SETTLE = { tries: 20, intervalMs: 50 };
const resizeWatchers = new Set<() => void>();

export async function toggleMaximizeWindow(): Promise<void> {
  if (!currentHost().inHost) return;
  const before = await isWindowMaximized();
  await op('toggle_maximize');
  // The window manager applies the change a moment later, and a window that already fills the
  // screen keeps its size: no resize tells the page. So the watchers hear it once the state turned.
  for (let i = 0; i < MAXIMIZE_SETTLE.tries; i++) {
    await new Promise((r) => setTimeout(r, MAXIMIZE_SETTLE.intervalMs));
    if ((await isWindowMaximized()) !== before) break;
  }
  for (const h of [...resizeWatchers]) h();
}
export async function closeWindow(): Promise<void> { await op('close'); }
export async function startDragging(): Promise<void> { await op('start_drag'); }
export async function startResizing(edge: string): Promise<void> { await op('start_resize', { edge }); }

export async function windowState(): Promise<WindowState | null> {
  const s = await op('state');
  return s && typeof s === 'object' ? (s as WindowState) : null;
}

export async function isWindowMaximized(): Promise<boolean> {
  return (await windowState())?.maximized === true;
}

/**
 * The web view follows the window's size, so the page's own resize event is the window's; a
 * maximise toggle of the page counts as a resize even when the size stayed the same.
 */
export function onWindowResized(handler: () => void): Promise<() => void> {
  if (!currentHost().inHost) return Promise.resolve(() => {});
  const h = () => handler();
  window.addEventListener('resize', h);
  resizeWatchers.add(h);
  return Promise.resolve(() => { window.removeEventListener('resize', h); resizeWatchers.delete(h); });
}

export const DRAG_ATTR = 'data-drag-region';

/** How far the pointer must travel with the primary button held before a press becomes a move. */
export const DRAG_THRESHOLD_PX = 4;

/**
 * Elements that carry the drag-region attribute themselves (not their children) move the window
 * when dragged with the primary button and toggle maximise on a double click. The move starts
 * only once the pointer has travelled a few pixels: handing the pointer to the window manager on
 * the press itself would swallow the second click of a double click.
 */
export function installDragRegions(root: Document = document): () => void {
  let press: { x: number; y: number } | null = null;
  const onRegion = (e: MouseEvent) => {
    const t = e.target as Element | null;
    return e.button === 0 && !!t && t.hasAttribute?.(DRAG_ATTR) === true;
  };
  const down = (e: MouseEvent) => {
    press = null;
    if (!onRegion(e)) return;
    e.preventDefault();
    if (e.detail <= 1) press = { x: e.clientX, y: e.clientY };
  };
  const move = (e: MouseEvent) => {
    if (press === null) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < DRAG_THRESHOLD_PX) return;
    press = null;
    void startDragging();
  };
  const up = () => { press = null; };
  const dbl = (e: MouseEvent) => {
    press = null;
    if (onRegion(e)) { e.preventDefault(); void toggleMaximizeWindow(); }
  };
  root.addEventListener('mousedown', down);
  root.addEventListener('mousemove', move);
  root.addEventListener('mouseup', up);
  root.addEventListener('dblclick', dbl);
  return () => {
    root.removeEventListener('mousedown', down);
    root.removeEventListener('mousemove', move);
    root.removeEventListener('mouseup', up);
    root.removeEventListener('dblclick', dbl);
  };
}
