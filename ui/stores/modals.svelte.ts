import type { Component } from 'svelte';
import ConfirmDialog from '../components/ConfirmDialog.svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = Component<any>;

export interface ModalEntry {
  id: number;
  component: AnyComponent;
  props: Record<string, unknown>;
  resolve: (result: unknown) => void;
}

export interface ConfirmOptions {
  title: string;
  body?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  typeToConfirm?: string;
}

export class ModalStack {
  stack = $state<ModalEntry[]>([]);
  open_count = $derived(this.stack.length);
  #next = 1;

  open<R = unknown>(component: AnyComponent, props: Record<string, unknown> = {}): Promise<R | undefined> {
    return new Promise((resolve) => {
      const entry: ModalEntry = { id: this.#next++, component, props, resolve: resolve as (r: unknown) => void };
      this.stack = [...this.stack, entry];
    });
  }

  close(id: number, result?: unknown): void {
    const entry = this.stack.find((e) => e.id === id);
    if (!entry) return;
    this.stack = this.stack.filter((e) => e.id !== id);
    entry.resolve(result);
  }

  /** Closes every dialog, the top one first, each answered as if it was dismissed. */
  closeAll(): void {
    for (const entry of [...this.stack].reverse()) this.close(entry.id);
  }

  async confirm(options: ConfirmOptions): Promise<boolean> {
    return (await this.open<boolean>(ConfirmDialog, { ...options })) === true;
  }
}

export const modals = new ModalStack();
