export const VIEWS = ['home', 'profiles', 'mods', 'servers', 'friends', 'cosmetics', 'shop', 'settings'] as const;
export type View = (typeof VIEWS)[number];

/** The shop view cannot be entered while this build flag is off. */
export const shopEnabled = false;

export function isView(v: unknown): v is View {
  return typeof v === 'string' && (VIEWS as readonly string[]).includes(v) && (v !== 'shop' || shopEnabled);
}

interface Entry { view: View; param: string | null }
const MAX_BACK = 30;

export class Router {
  view = $state<View>('home');
  param = $state<string | null>(null);
  base = $state<View>('home');
  canBack = $state(false);
  canForward = $state(false);
  #back: Entry[] = [];
  #forward: Entry[] = [];

  constructor(initial: View = 'home') {
    this.view = initial;
    this.base = initial === 'settings' ? 'home' : initial;
  }

  go(view: View, param: string | null = null): void {
    if (view === 'shop' && !shopEnabled) return;
    if (view === this.view && param === this.param) return;
    this.#back = [...this.#back, this.#current()];
    if (this.#back.length > MAX_BACK) this.#back = this.#back.slice(this.#back.length - MAX_BACK);
    this.#forward = [];
    this.#enter({ view, param });
  }

  back(): void {
    const e = this.#back.at(-1);
    if (!e) return;
    this.#back = this.#back.slice(0, -1);
    this.#forward = [...this.#forward, this.#current()];
    this.#enter(e);
  }

  forward(): void {
    const e = this.#forward.at(-1);
    if (!e) return;
    this.#forward = this.#forward.slice(0, -1);
    this.#back = [...this.#back, this.#current()];
    this.#enter(e);
  }

  closeSettings(): void {
    if (this.view === 'settings') this.go(this.base);
  }

  #current(): Entry { return { view: this.view, param: this.param }; }

  #enter(e: Entry): void {
    this.view = e.view;
    this.param = e.param;
    if (e.view !== 'settings') this.base = e.view;
    this.canBack = this.#back.length > 0;
    this.canForward = this.#forward.length > 0;
  }
}

/** Outside the launcher the page address may name the first view ("?view=mods"). */
export function initialView(inHost: boolean, search: string): View {
  if (inHost) return 'home';
  const v = new URLSearchParams(search).get('view');
  return isView(v) ? v : 'home';
}
