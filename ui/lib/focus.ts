// Where the keyboard focus goes when what held it goes away, so it never falls to the page body
// nor onto a control where one key does harm by surprise: a closing surface hands it back to the
// control that opened it (or, once that control is gone, to its nearest neighbour in the same
// view), and a focused control that turns disabled or disappears hands it to the dialog or menu it
// was in, else to its nearest neighbour in the same view. A control that is only busy gets it back
// once it is usable again. When the whole view is gone (a screen replaced by another), the focus
// goes to the main region the new view names (`data-main-region`), never to what stood beside the
// old one. While a modal layer is open, everything outside it is inert, Tab cycles within it and
// Escape reaches it wherever the focus is.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
const HOME = '[role="dialog"], [role="menu"]';
const REGION = '[data-main-region]';

/** An element that had the focus, with the page's focusable elements as they stood then. */
interface Spot {
  el: HTMLElement; around: HTMLElement[]; home: HTMLElement | null; region: HTMLElement | null;
  /** A place the focus waits at for this busy control: what opens from here opened from the control. */
  standsFor?: Spot;
}

function spotOf(el: HTMLElement): Spot {
  return { el, around: [...document.querySelectorAll<HTMLElement>(FOCUSABLE)],
    home: el.parentElement?.closest<HTMLElement>(HOME) ?? null, region: el.closest<HTMLElement>(REGION) };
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

/** The main region of the view shown now (the last one that can take the focus). */
function shownRegion(): HTMLElement | null {
  const all = [...document.querySelectorAll<HTMLElement>(REGION)].filter(usable);
  return all[all.length - 1] ?? null;
}

// A control that is busy for now: the focus waits at `at`, where no key does anything, and goes
// back to it once it is usable again, unless the focus moved on meanwhile.
let waiting: { el: HTMLElement; at: HTMLElement } | null = null;

function holdFor(spot: Spot): boolean {
  if (!spot.el.isConnected || !spot.el.matches(':disabled')) return false;
  for (const at of [spot.home, spot.region, topLayer() ? homeOf(topLayer()!) : null, shownRegion()]) {
    if (tryFocus(at)) {
      waiting = { el: spot.el, at: at! };
      const now = recent[recent.length - 1];
      if (now?.el === at) now.standsFor = spot;
      return true;
    }
  }
  return false;
}

/**
 * Focuses the spot's element; a busy one once it is usable again; else the usable one nearest to
 * where it stood in the same view (after it first, then before); else the main region of the view
 * shown now.
 */
function land(spot: Spot): boolean {
  const trigger = triggerOf(spot.el);
  if (trigger) return tryFocus(trigger) || (trigger.isConnected && land(spotOf(trigger)));
  if (tryFocus(spot.el) || holdFor(spot)) return true;
  const i = spot.around.indexOf(spot.el);
  // Its view is gone: nothing that stood beside it means anything now.
  const near = (el: HTMLElement | undefined) => !!el && (!spot.region || spot.region.contains(el)) && tryFocus(el);
  if (i >= 0 && (!spot.region || spot.region.isConnected)) {
    for (let d = 1; d < spot.around.length; d++) if (near(spot.around[i + d]) || near(spot.around[i - d])) return true;
  }
  return tryFocus(shownRegion());
}

// The last few elements that took the focus, newest last.
const recent: Spot[] = [];

function opener(inside: Element): Spot | null {
  for (let i = recent.length - 1; i >= 0; i--) if (!inside.contains(recent[i].el)) return recent[i].standsFor ?? recent[i];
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
// Surfaces that lie beneath every layer, wherever they stand in the page.
const beneath = new Set<Element>();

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
  const make = (s: Element) => { if (!s.hasAttribute('inert')) { s.setAttribute('inert', ''); madeInert.add(s); } };
  for (let a: Element = top.node; a !== stop && a.parentElement; a = a.parentElement) {
    for (const s of a.parentElement.children) if (s !== a && !spared(s, top)) make(s);
  }
  for (const s of beneath) make(s);
}

/** A surface (the console drawer) that lies beneath the settings overlay and dialogs: inert while one is open. */
export function beneathLayers(node: HTMLElement) {
  beneath.add(node);
  applyInert();
  return { destroy() { beneath.delete(node); madeInert.delete(node); node.removeAttribute('inert'); } };
}

function tabbable(box: HTMLElement): HTMLElement[] {
  const all = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && usable(el) && !el.closest('[hidden]'));
  // Only what is drawn takes the focus (a page without layout, as under test, draws nothing).
  const drawn = all.filter((el) => el.getClientRects().length > 0);
  return drawn.length > 0 ? drawn : all;
}

// Tab and Shift+Tab go round within the top layer. Toasts stand above it to be clicked, but are not
// in its cycle; a control outside it that is not inert (the title bar beside the settings overlay)
// keeps the browser's own order.
function cycle(e: KeyboardEvent, top: Layer): void {
  const box = homeOf(top);
  const a = document.activeElement as HTMLElement | null;
  const outside = !a || a === document.body || !!a.closest('[data-above-modals]');
  if (!outside && !box.contains(a)) return;
  const list = tabbable(box);
  const i = a ? list.indexOf(a) : -1;
  const order = e.shiftKey ? [...list].reverse() : list;
  if (!outside && a !== box && !(i >= 0 && i === (e.shiftKey ? 0 : list.length - 1))) return;
  e.preventDefault();
  if (!order.some((el) => tryFocus(el))) tryFocus(box);
}

/** Tab or Shift+Tab: WebKitGTK names Shift+Tab (GTK's ISO_Left_Tab) "Unidentified", so the key's place tells. */
export function isTab(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || e.code === 'Tab';
}

function onkeydown(e: KeyboardEvent): void {
  if (e.defaultPrevented || (e.key !== 'Escape' && !isTab(e))) return;
  const top = topLayer();
  if (!top) return;
  if (isTab(e)) return cycle(e, top);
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

/**
 * The main region of a view that replaces another (a gate, the main layout): where the focus goes
 * when the control that held it went with the view it stood in.
 */
export function mainRegion(node: HTMLElement) {
  node.setAttribute('data-main-region', '');
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
  // The view may come after the one it replaces has gone (it loads on demand).
  rescueSoon();
}

// A focused control that was disabled or removed: the focus goes to the dialog or menu it was in
// while that is still there (and back to the control once it is usable again), else to what
// opened its menu or to its nearest neighbour in the same view that can take it (nothing behind a
// layer can), else to the main region of the view shown now, else to the top layer.
function rescue(): void {
  if (typeof document === 'undefined') return;
  const last = recent[recent.length - 1];
  const active = document.activeElement as HTMLElement | null;
  const top = topLayer();
  const none = !active || active === document.body;
  if (waiting) {
    const { el, at } = waiting;
    if (usable(el) && (none || active === at)) { waiting = null; tryFocus(el); return; }
    if (!el.isConnected) waiting = null;
  }
  if (!none) {
    // Some engines keep the focus on a control that turned disabled.
    if (active!.matches(':disabled')) holdFor(spotOf(active!));
    return;
  }
  // The page body chosen by a press on an empty spot stays chosen.
  if (!last || usable(last.el)) return;
  if (holdFor(last) || tryFocus(last.home) || land(last)) return;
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
    if (waiting && el !== waiting.at) waiting = null;
    recent.push(spotOf(el));
    if (recent.length > 8) recent.shift();
  }, true);
  // A focused element that is removed or disabled may leave no focus event behind.
  document.addEventListener('focusout', (e) => { if (e.relatedTarget === null) rescueSoon(); }, true);
  lossWatch = new MutationObserver(() => {
    if (typeof document === 'undefined') return;
    // The focused control turned busy: it gets the focus back when it is usable again, even when
    // that comes before the hand-off runs.
    const last = recent[recent.length - 1];
    const active = document.activeElement;
    if (!waiting && last && last.el.isConnected && last.el.matches(':disabled') && (active === document.body || active === last.el)) {
      waiting = { el: last.el, at: document.body };
    }
    rescueSoon();
  });
  lossWatch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
}

watch();
