import type { Component } from 'svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = Component<any>;

/**
 * A component whose code loads with its first use, not with the page: the start-up script
 * holds only what the first screen shows. Once loaded it renders at once on every later use.
 */
export class LazyComponent<C extends AnyComponent = AnyComponent> {
  current = $state<C | null>(null);
  #loading: Promise<C> | null = null;
  readonly #importer: () => Promise<{ default: C }>;

  constructor(importer: () => Promise<{ default: C }>) {
    this.#importer = importer;
  }

  load(): Promise<C> {
    this.#loading ??= this.#importer().then(
      (m) => (this.current = m.default),
      (e: unknown) => {
        // Tried again on the next use.
        this.#loading = null;
        throw e;
      },
    );
    return this.#loading;
  }
}
