// Where the keyboard focus goes when what held it goes away, so it never falls to the page body:
// a closing surface hands it back to the control that opened it (or, once that control is gone,
// to its nearest neighbour), and a focused control that turns disabled or disappears hands it to
// the dialog or menu it was in, else to its nearest neighbour. While a modal layer is open,
// everything outside it is inert, and Escape reaches the top layer wherever the focus is.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
const HOME = '[role="dialog"], [role="menu"]';

/** An element that had the focus, with the page's focusable elements as they stood then. */
interface Spot { el: HTMLElement; around: HTMLElement[]; home: HTMLElement | null }

function spotOf(el: HTMLElement): Spot {
  return { el, around: [...document.querySelectorAll<HTMLElement>(FOCUSABLE)], home: el.parentElement?.closest<HTMLElement>(HOME) ?? null };
}

function usable(el: HTMLElement | null | undefined): el is HTMLElement {
  return !!el && el.isConnected && !el.matches(':disabled') && !el.closest('[inert]');
}

function tryFocus(el: HTMLElement | null | undefined): boolean {
  if (!usable(el)) return false;
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}

// A menu's items count as its trigger: leaving a menu goes back to what opened it.
const triggers = new WeakMap<Element, HTMLElement>();

/** Focus that was inside `node` goes back to `trigger` as if it had been there. */
export function handsBackTo(node: Element, trigger: HTMLElement | null): void {
  if (trigger) triggers.set(node, trigger); else triggers.delete(node);
}

function triggerOf(el: HTMLElement): HTMLElement | null {
  const menu = el.closest('[role="menu"]');
  return menu ? triggers.get(menu) ?? null : null;
}

/** Focuses the spot's element, else the usable one nearest to where it stood: after it first, then before. */
function land(spot: Spot): boolean {
  const trigger = triggerOf(spot.el);
  if (trigger) return tryFocus(trigger) || (trigger.isConnected && land(spotOf(trigger)));
  if (tryFocus(spot.el)) return true;
  const i = spot.around.indexOf(spot.el);
  if (i < 0) return false;
  for (let d = 1; d < spot.around.length; d++) {
    if (tryFocus(spot.around[i + d]) || tryFocus(spot.around[i - d])) return true;
  }
  return false;
}

// The last few elements that took the focus, newest last.
const recent: Spot[] = [];

function opener(inside: Element): Spot | null {
  for (let i = recent.length - 1; i >= 0; i--) if (!inside.contains(recent[i].el)) return recent[i];
  return null;
}

interface Layer { node: HTMLElement; options: LayerOptions; origin: Spot | null }

export interface LayerOptions {
  /** Dialogs (1) stand above the settings overlay (0). */
  level?: number;
  /** Only what lies inside the nearest ancestor matching this selector is made inert; the whole page when none. */
  scope?: string;
  /** Called for Escape; a layer without it cannot be dismissed. */
  onescape?: () => void;
}

const layers: Layer[] = [];
const madeInert = new Set<Element>();

function topLayer(): Layer | null {
  let top: Layer | null = null;
  for (const l of layers) if (!top || (l.options.level ?? 1) >= (top.options.level ?? 1)) top = l;
  return top;
}

// Toasts and the file-drop layer stand above every layer; a menu opened from the top layer belongs to it.
function spared(el: Element, top: Layer): boolean {
  if (el.hasAttribute('data-above-modals')) return true;
  const trigger = triggers.get(el);
  return !!trigger && top.node.contains(trigger);
}

function applyInert(): void {
  for (const el of madeInert) el.removeAttribute('inert');
  madeInert.clear();
  const top = topLayer();
  if (!top) return;
  const stop = (top.options.scope && top.node.parentElement?.closest(top.options.scope)) || document.body;
  for (let a: Element = top.node; a !== stop && a.parentElement; a = a.parentElement) {
    for (const s of a.parentElement.children) {
      if (s === a || s.hasAttribute('inert') || spared(s, top)) continue;
      s.setAttribute('inert', '');
      madeInert.add(s);
    }
  }
}

function onkeydown(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  const top = topLayer();
  if (!top) return;
  e.preventDefault();
  top.options.onescape?.();
}

/** The top layer's own focus target: its dialog element, else the layer itself. */
function homeOf(layer: Layer): HTMLElement {
  return layer.node.matches(HOME) ? layer.node : layer.node.querySelector<HTMLElement>(HOME) ?? layer.node;
}

/**
 * A modal layer: while it is the top one, everything outside it (within its scope) is inert and
 * Escape calls its `onescape`; when it goes, the focus goes back to where it came from.
 */
export function modalLayer(node: HTMLElement, options: LayerOptions = {}) {
  const layer: Layer = { node, options, origin: opener(node) };
  if (layers.length === 0) window.addEventListener('keydown', onkeydown);
  layers.push(layer);
  applyInert();
  return {
    update(next: LayerOptions) { layer.options = next; applyInert(); },
    destroy() {
      const wasTop = topLayer() === layer;
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) window.removeEventListener('keydown', onkeydown);
      applyInert();
      // A toast stands above the layer and keeps no place of its own: leaving the layer from
      // there goes back to the opener too.
      const active = document.activeElement;
      const held = !active || active === document.body || node.contains(active) || !!active.closest('[data-above-modals]');
      if (!wasTop || !held) return;
      if (layer.origin && land(layer.origin)) return;
      const top = topLayer();
      if (top) tryFocus(homeOf(top));
    },
  };
}

/**
 * A surface that is not modal (a drawer, an expanded field): when it goes while it holds the focus,
 * the focus goes back to the control that opened it.
 */
export function returnsFocus(node: HTMLElement) {
  const origin = opener(node);
  return {
    destroy() {
      const active = document.activeElement;
      if (origin && (active === document.body || !active || node.contains(active))) land(origin);
    },
  };
}

// A focused control that was disabled or removed: the focus goes to the dialog or menu it was in
// while that is still there, else to what opened its menu or to its nearest neighbour that can
// take it (nothing behind a layer can), else to the top layer.
function rescue(): void {
  if (typeof document === 'undefined') return;
  const last = recent[recent.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const top = topLayer();
  if (active && active !== document.body) {
    if (top && top.node.contains(active) && active.matches(':disabled')) tryFocus(homeOf(top));
    return;
  }
  if (!last || usable(last.el)) return;
  if (tryFocus(last.home) || land(last)) return;
  if (top) tryFocus(homeOf(top));
}

// Looked at once the current task is over: a control removed by a blur handler leaves the page
// body focused only for the moment before the browser focuses what was clicked, and moving the
// focus then would cancel that click's focus.
let pending = 0;
function rescueSoon(): void {
  if (pending === 0) pending = setTimeout(() => { pending = 0; rescue(); }, 0) as unknown as number;
}

let lossWatch: MutationObserver | null = null;

function watch(): void {
  if (lossWatch || typeof document === 'undefined') return;
  document.addEventListener('focusin', (e) => {
    const el = e.target;
    if (!(el instanceof HTMLElement)) return;
    recent.push(spotOf(el));
    if (recent.length > 8) recent.shift();
  }, true);
  // A focused element that is removed or disabled may leave no focus event behind.
  document.addEventListener('focusout', (e) => { if (e.relatedTarget === null) rescueSoon(); }, true);
  lossWatch = new MutationObserver(rescueSoon);
  lossWatch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
}

watch();
