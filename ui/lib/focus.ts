// Where the keyboard focus goes when what held it goes away, so it never falls to the page body nor
// onto a control where one key does harm by surprise. Every hand-off walks one chain (`chain`):
//
//   0. the control itself, where it stands (a surface's opener, given back when the surface goes; a
//      control, or a row, that its list re-sorted moved, which drops the focus on its way);
//   1. the control that took its place: the same control drawn again, or what was drawn where it
//      stood ("Install" become "Installed", a switch redrawn after its toggle, a form's button become
//      a progress bar); when it stood in a row of a list (`landingRow`) and nothing was drawn there,
//      that row, or when the row went too, the row of its own list now standing where it stood (else
//      the one before), as a whole and never one of its actions, so no key pressed twice acts on a row
//      the player did not choose; a list left empty hands on to the next step, never to another list;
//   2. its layer: the dialog or the settings overlay it stood in; in a menu that is still open, its
//      next item, else the menu itself; a menu's trigger once it closed; a layer that is gone hands on
//      to what opened it, walked the same way, unless the view it stood over was replaced (a gate in
//      place of the layout): then to the first control of the view shown now, never the opener;
//   3. its view's main region (`data-main-region`);
//   4. the main region of the view shown now, or the top layer while one is open.
//
// Every surface that can stand at the top of the page is a layer or names a main region (the splash
// too, while a screen's code loads), so the chain never runs out and the body never holds the focus.
// A page that just started, where nothing held the focus yet, walks the chain from nothing: the
// first surface shown takes it. The title bar is never a step, whatever the page order: nothing is
// looked for in it, and only a control the focus came from (a menu's trigger, the button a surface
// was opened from) is given back there; the window's own controls never are (`reachable`).
//
// A control that is only busy (disabled for a while) gets the focus back once it is usable again,
// or its replacement does, unless the focus moved on meanwhile. While a modal layer is open,
// everything outside it is inert, Tab cycles within it from whatever in it has the focus, and Escape
// reaches it wherever the focus is.

/** Whatever can take the focus: one selector for every surface that looks for controls. */
export const CONTROL = 'a[href], button, input, select, textarea, [tabindex], [contenteditable]';
const DIALOG = '[role="dialog"], [role="menu"]';
const REGION = '[data-main-region]';
const TITLE_BAR = '[data-titlebar]';
const WINDOW_CONTROLS = '[data-window-controls]';
const BENEATH = '[data-beneath-layers]';
const MADE_INERT = 'data-layer-inert';
const ROW = 'data-focus-row';

/** A modal layer (dialogs, the settings overlay), a surface beside the page (the console drawer), or a menu. */
interface Layer {
  node: HTMLElement;
  kind: 'modal' | 'surface' | 'menu';
  /** Where the focus goes back to when the layer goes: its opener, a menu's trigger. */
  origin: Place | null;
  /** The main region of the view it was opened over: gone once a gate or view replaced that view. */
  over: HTMLElement | null;
  options: LayerOptions;
  gone: boolean;
}

/** Where a focused control stood: enough to find what takes its place once it is gone. */
interface Place {
  el: HTMLElement;
  /** From the control up to its layer or view, each ancestor's children as they stood then. */
  levels: { parent: Element; siblings: Element[]; index: number }[];
  layer: Layer | null;
  region: HTMLElement | null;
}

const layerAt = new WeakMap<Element, Layer>();
// The open modal layers, in opening order.
const modals: Layer[] = [];
// The control that has the focus, and the one before it.
let last: Place | null = null;
let prior: Place | null = null;
// A busy control the focus waits for at `at`.
let held: { place: Place; at: HTMLElement } | null = null;
// Where the focus is going while the one that had it lets go (a click on another control).
let incoming: Element | null = null;

function focusable(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.matches(CONTROL) && !el.closest('[hidden]');
}

function usable(el: Element | null | undefined): el is HTMLElement {
  return !!el && el.isConnected && focusable(el) && !el.matches(':disabled') && !el.closest('[inert]');
}

function tryFocus(el: HTMLElement): boolean {
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}

/** The root of the chain: the window's controls are never a step, the title bar only as the control itself. */
function reachable(el: HTMLElement, itself: boolean): boolean {
  return usable(el) && !el.closest(WINDOW_CONTROLS) && (itself || !el.closest(TITLE_BAR));
}

function placeOf(el: HTMLElement): Place {
  const regions = [...document.querySelectorAll<HTMLElement>(REGION)];
  // Nothing is looked for beyond the control's layer, its view's main region, the view itself or the title bar.
  const bound = (a: Element) => layerAt.has(a) || a.matches(REGION) || a.matches(TITLE_BAR) || regions.some((r) => a.contains(r));
  const levels: Place['levels'] = [];
  let layer: Layer | null = null;
  let bounded = false;
  for (let n: Element = el; n.parentElement; n = n.parentElement) {
    layer ??= layerAt.get(n) ?? null;
    const parent = n.parentElement;
    // What replaces it may stand right in its layer (a menu's item); a region's children are views.
    const own = layerAt.has(parent);
    bounded ||= !own && bound(parent);
    if (!bounded) { const siblings = [...parent.children]; levels.push({ parent, siblings, index: siblings.indexOf(n) }); }
    bounded ||= own;
    if (layer && bounded) break;
  }
  let region = el.closest<HTMLElement>(REGION);
  for (let a = el.parentElement; !region && a; a = a.parentElement) region = regions.find((r) => a!.contains(r)) ?? null;
  return { el, levels, layer, region };
}

/** The control that took the place of one that is gone (step 1 of the chain). */
function replacement(place: Place): HTMLElement | null {
  if (place.el.isConnected) return null;
  const k = place.levels.findIndex((l) => l.parent.isConnected);
  if (k < 0) return null;
  const { parent, siblings, index } = place.levels[k];
  const now = [...parent.children];
  const old = new Set(siblings);
  // The slot it left: between the nearest elements before and after it that are still there.
  let start = 0, lead = -1, end = now.length;
  for (let i = index - 1; i >= 0 && lead < 0; i--) if (siblings[i].isConnected && siblings[i].parentElement === parent) { start = now.indexOf(siblings[i]) + 1; lead = i; }
  for (let i = index + 1; i < siblings.length; i++) if (siblings[i].parentElement === parent) { end = now.indexOf(siblings[i]); break; }
  const drawn = now.slice(start, end).filter((e) => !old.has(e));
  // The row of a list it stood in, as the list marked it: where below `k` it went with its list.
  const row = place.levels.findIndex((l) => l.siblings[l.index].hasAttribute(ROW));
  if (row >= 0 && row < k) return null;
  const isRow = (e: Element | undefined): e is HTMLElement => !!e && e.hasAttribute(ROW);
  if (row === k) {
    // The row now standing where it stood, else the one right before it: past anything that is no
    // row (an emptied list's note, the heading of the next list) the rows are another list's.
    const at = Math.min(start + index - lead - 1, end);
    return [now[at], now[at - 1]].find(isRow) ?? null;
  }
  if (drawn.length > 0) {
    // The one drawn where it stood, and in it the same control; else the first control drawn there.
    let same: Element | undefined = drawn[index - lead - 1];
    for (let j = k - 1; j >= 0 && same; j--) same = same.children[place.levels[j].index];
    if (same && focusable(same)) return same;
    for (const d of [drawn[index - lead - 1], ...drawn]) { const c = d && firstControl(d); if (c) return c; }
  }
  // Nothing in its place within a row that stays: the row.
  return row > k ? (place.levels[row].siblings[place.levels[row].index] as HTMLElement) : null;
}

/** The first control in `box` that is in the Tab order, else the first that can take the focus at all. */
function firstControl(box: Element): HTMLElement | null {
  const all = [box, ...box.querySelectorAll(CONTROL)].filter((e): e is HTMLElement => focusable(e) && !e.matches(':disabled'));
  return all.find((e) => e.tabIndex >= 0) ?? all[0] ?? null;
}

/** The usable item after `el` in its menu, going round. */
function nextItem(menu: HTMLElement, el: HTMLElement): HTMLElement | null {
  const all = [...menu.querySelectorAll<HTMLElement>(CONTROL)];
  const i = all.indexOf(el);
  return [...all.slice(i + 1), ...all.slice(0, i)].find((e) => usable(e)) ?? null;
}

/** A layer's own focus target: its dialog element, else the layer itself. */
function homeOf(layer: Layer): HTMLElement {
  return layer.node.matches(DIALOG) ? layer.node : layer.node.querySelector<HTMLElement>(DIALOG) ?? layer.node;
}

function topLayer(): Layer | null {
  let top: Layer | null = null;
  for (const l of modals) if (!top || (l.options.level ?? 1) >= (top.options.level ?? 1)) top = l;
  return top;
}

/** The top layer while one is open, else the main region of the view shown now (step 4). */
function shown(): HTMLElement | null {
  const top = topLayer();
  if (top) return homeOf(top);
  const all = [...document.querySelectorAll<HTMLElement>(REGION)].filter((r) => usable(r));
  return all[all.length - 1] ?? null;
}

/** The first control of the view shown now (or of the top layer, while one is open). */
function firstOfShown(): HTMLElement | null {
  const at = shown();
  return at ? tabbable(at)[0] ?? null : null;
}

/** A layer whose view was replaced under it (a gate in place of the layout). */
function replaced(layer: Layer): boolean {
  return !!layer.over && !layer.over.isConnected;
}

/** A step of the chain: an element, and whether it is the control itself. */
type Step = [HTMLElement | null, boolean];

/** The chain, in order. */
function* chain(place: Place | null, depth = 0): Generator<Step> {
  if (place && depth < 8) {
    yield [place.el, true];
    yield [replacement(place), false];
    const layer = place.layer;
    // An open menu keeps the focus, so its arrows and Escape still reach it.
    if (layer?.kind === 'menu' && layer.node.isConnected) {
      if (place.el.isConnected) yield [nextItem(layer.node, place.el), false];
      yield [layer.node, false];
    }
    if (layer && layer.kind !== 'menu' && !layer.gone) yield [homeOf(layer), false];
    else if (layer && replaced(layer)) yield [firstOfShown(), false];
    else if (layer) yield* chain(layer.origin, depth + 1);
    yield [place.region, false];
  }
  if (depth === 0) yield [shown(), false];
}

/**
 * Walks the chain from `place` (after the steps `first`) and focuses the first step that takes it; a
 * control that is still there (only busy) gets the focus back from there once it is usable again.
 */
function handOff(place: Place | null, first: Step[] = []): void {
  function* steps() { yield* first; yield* chain(place); }
  for (const [el, itself] of steps()) {
    if (!el || !reachable(el, itself) || !tryFocus(el)) continue;
    if (place && place.el.isConnected && !usable(place.el)) held = { place, at: el };
    return;
  }
}

/** Whether these changes took `el` out of the page on their way: a list re-sorted under it moves its row. */
function movedOut(changes: MutationRecord[], el: Element): boolean {
  return changes.some((c) => [...c.removedNodes].some((n) => n.contains(el)));
}

/**
 * Looks whether the focus was lost (the page body has it and the control that had it is gone or
 * unusable, or was moved by `changes`, or the focused control turned disabled) and hands it off;
 * gives a busy control it back.
 */
function check(changes: MutationRecord[] = []): void {
  if (typeof document === 'undefined') return;
  const a = document.activeElement as HTMLElement | null;
  const none = !a || a === document.body;
  if (held && (none || a === held.at)) {
    const { place } = held;
    const el = place.el.isConnected ? place.el : replacement(place);
    if (!el) held = null;
    else if (reachable(el, true)) { held = null; tryFocus(el); return; }
    else if (el !== place.el) held.place = placeOf(el);
  }
  if (incoming?.isConnected) return;
  if (!none && !a!.matches(':disabled')) return;
  // Nothing has held the focus yet (the page just started): the first surface shown takes it.
  if (none && !last) return handOff(null);
  const lost = none ? last : last?.el === a ? last : placeOf(a!);
  // The page body chosen by a press on an empty spot stays chosen; a control the page moved (its
  // list re-sorted) lost the focus only on its way and keeps it where it now stands.
  if (lost && (!usable(lost.el) || (none && movedOut(changes, lost.el)))) handOff(lost);
}

function watch(): void {
  if (typeof document === 'undefined') return;
  document.addEventListener('focusin', (e) => {
    const el = e.target;
    if (!(el instanceof HTMLElement)) return;
    incoming = null;
    if (held && el !== held.at) held = null;
    const place = placeOf(el);
    if (last?.el !== el) prior = last;
    last = place;
  }, true);
  // Blur comes first: what it removes must not be handed on while the focus is on its way elsewhere.
  const leaving = (e: FocusEvent) => {
    if (e.relatedTarget instanceof Element) {
      incoming = e.relatedTarget;
      setTimeout(() => { incoming = null; check(); }, 0);
    } else if (e.target instanceof Element && !usable(e.target)) {
      check();
    }
  };
  document.addEventListener('blur', leaving, true);
  document.addEventListener('focusout', leaving, true);
  // A focused control that is removed or disabled leaves no focus event behind in every engine.
  new MutationObserver((changes) => check(changes)).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
}

watch();

// ---- layers -------------------------------------------------------------------------------------

export interface LayerOptions {
  /** Dialogs (1) stand above the settings overlay (0). */
  level?: number;
  /** Only what lies inside the nearest ancestor matching this selector is made inert; the whole page when none. */
  scope?: string;
  /** Called for Escape; a layer without it cannot be dismissed. */
  onescape?: () => void;
}

/** The main region of the view a layer opens over: the last one in the page outside it. */
function regionUnder(node: HTMLElement): HTMLElement | null {
  const all = [...document.querySelectorAll<HTMLElement>(REGION)].filter((r) => !node.contains(r));
  return all[all.length - 1] ?? null;
}

function addLayer(node: HTMLElement, kind: Layer['kind'], origin: Place | null, options: LayerOptions = {}): Layer {
  // A menu hands back to its trigger whatever happened to the view beneath it.
  const layer: Layer = { node, kind, origin, over: kind === 'menu' ? null : regionUnder(node), options, gone: false };
  layerAt.set(node, layer);
  return layer;
}

/** Focus that was inside `node` (a menu) goes back to `trigger` as if it had been there. */
export function handsBackTo(node: Element, trigger: HTMLElement | null): void {
  if (trigger && node instanceof HTMLElement) addLayer(node, 'menu', placeOf(trigger));
  else layerAt.delete(node);
}

// Toasts and the file-drop layer stand above every layer; a menu opened from the top layer belongs to it.
function spared(el: Element, top: Layer): boolean {
  const menu = layerAt.get(el);
  return el.hasAttribute('data-above-modals') || (menu?.kind === 'menu' && !!menu.origin && top.node.contains(menu.origin.el));
}

function applyInert(): void {
  for (const el of document.querySelectorAll(`[${MADE_INERT}]`)) el.removeAttribute('inert'), el.removeAttribute(MADE_INERT);
  const top = topLayer();
  if (!top) return;
  const stop = (top.options.scope && top.node.parentElement?.closest(top.options.scope)) || document.body;
  const make = (s: Element) => { if (!s.hasAttribute('inert')) { s.setAttribute('inert', ''); s.setAttribute(MADE_INERT, ''); } };
  for (let a: Element = top.node; a !== stop && a.parentElement; a = a.parentElement) {
    for (const s of a.parentElement.children) if (s !== a && !spared(s, top)) make(s);
  }
  for (const s of document.querySelectorAll(BENEATH)) make(s);
}

/** A surface (the console drawer) that lies beneath the settings overlay and dialogs: inert while one is open. */
export function beneathLayers(node: HTMLElement) {
  node.setAttribute('data-beneath-layers', '');
  applyInert();
  return {
    destroy() {
      node.removeAttribute('data-beneath-layers');
      if (node.hasAttribute(MADE_INERT)) node.removeAttribute('inert'), node.removeAttribute(MADE_INERT);
    },
  };
}

function tabbable(box: HTMLElement): HTMLElement[] {
  const all = [...box.querySelectorAll<HTMLElement>(CONTROL)].filter((el) => el.tabIndex >= 0 && usable(el));
  // Only what is drawn takes the focus (a page without layout, as under test, draws nothing).
  const drawn = all.filter((el) => el.getClientRects().length > 0);
  return drawn.length > 0 ? drawn : all;
}

// Tab and Shift+Tab go round within the top layer, from whatever in it holds the focus: a control, a
// row the focus landed on, the layer itself. While a control of the layer lies ahead in the key's
// direction the browser moves on by its own order; past the last one (or the first) the focus goes
// round. Toasts stand above the layer to be clicked, but are not in its cycle; a control outside it
// that is not inert (the title bar beside the settings overlay) keeps the browser's own order.
function cycle(e: KeyboardEvent, top: Layer): void {
  const box = homeOf(top);
  const a = document.activeElement as HTMLElement | null;
  const outside = !a || a === document.body || !!a.closest('[data-above-modals]');
  if (!outside && !box.contains(a)) return;
  const list = tabbable(box);
  const toward = e.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  if (!outside && list.some((el) => el !== a && a!.compareDocumentPosition(el) & toward)) return;
  e.preventDefault();
  const order = e.shiftKey ? [...list].reverse() : list;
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

/**
 * What opened a layer: the focused control outside it, or the one before (the layer may have taken
 * the focus already); while the focus waits for a busy control, that control.
 */
function openerOf(node: HTMLElement): Place | null {
  const from = [last, prior].find((p) => p && !node.contains(p.el)) ?? null;
  return held && from?.el === held.at ? held.place : from;
}

/**
 * A layer goes: the focus it held, or that fell to the body while it was the top one, walks the
 * chain from what opened it; when the view it stood over was replaced meanwhile (a gate in place of
 * the layout), it goes to the first control of the view shown now instead, and so does a focus
 * still on the control that opened it (a drawer leaves it there). A toast stands above a modal layer
 * and keeps no place of its own: leaving the layer from there goes back too.
 */
function leave(layer: Layer, wasTop: boolean): void {
  layer.gone = true;
  const a = document.activeElement;
  const adrift = !a || a === document.body || (layer.kind === 'modal' && !!a.closest('[data-above-modals]'));
  const held = (!!a && layer.node.contains(a)) || (adrift && wasTop);
  if (!replaced(layer)) {
    if (held) handOff(layer.origin);
  } else if (held || (!!a && a === layer.origin?.el)) {
    handOff(null, [[firstOfShown(), false]]);
  }
}

/**
 * A modal layer: while it is the top one, everything outside it (within its scope) is inert and
 * Escape calls its `onescape`; when it goes, the focus goes back to where it came from.
 */
export function modalLayer(node: HTMLElement, options: LayerOptions = {}) {
  const layer = addLayer(node, 'modal', openerOf(node), options);
  if (modals.length === 0) window.addEventListener('keydown', onkeydown);
  modals.push(layer);
  applyInert();
  return {
    update(next: LayerOptions) { layer.options = next; applyInert(); },
    destroy() {
      const wasTop = topLayer() === layer;
      modals.splice(modals.indexOf(layer), 1);
      if (modals.length === 0) window.removeEventListener('keydown', onkeydown);
      applyInert();
      leave(layer, wasTop);
    },
  };
}

/**
 * A surface that is not modal (a drawer): when it goes while it holds the focus, the focus goes back
 * to the control it was opened from, wherever the focus went meanwhile. A new `asked` (the player
 * asked for it again while it is open) makes the control that asked its opener.
 */
export function returnsFocus(node: HTMLElement, _asked?: unknown) {
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
  const layer = addLayer(node, 'surface', openerOf(node));
  return {
    update() { layer.origin = openerOf(node); layer.over = regionUnder(node); },
    destroy() { leave(layer, true); },
  };
}

/**
 * A row of a list whose actions may take it away: the focus that goes with one of its controls lands
 * on the row now standing in its place, as a whole, announced by `name`.
 */
export function landingRow(node: HTMLElement, name: string) {
  node.setAttribute(ROW, '');
  // A plain box says it is one whole to be named; a list item or an article already does.
  if (node.tagName === 'DIV' && !node.hasAttribute('role')) node.setAttribute('role', 'group');
  node.tabIndex = -1;
  node.setAttribute('aria-label', name);
  return { update(next: string) { node.setAttribute('aria-label', next); } };
}

/**
 * The main region of a view that replaces another (a gate, the main layout): where the focus goes
 * when the control that held it went with the view it stood in.
 */
export function mainRegion(node: HTMLElement) {
  node.setAttribute('data-main-region', '');
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
  // The view may come after the one it replaces has gone (it loads on demand).
  queueMicrotask(check);
}
