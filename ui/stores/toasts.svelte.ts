import { AppError } from '../lib/errors';

export type ToastKind = 'info' | 'success' | 'error' | 'warning';
export interface ToastAction { label: string; run: () => void }
export interface Toast { id: number; kind: ToastKind; title: string; body?: string; action?: ToastAction; timeout: number }
export type ToastInput = Omit<Toast, 'id' | 'timeout'> & { timeout?: number };

const KEEP = 4; // the newest four stay when a fifth arrives after them

export class ToastStore {
  items = $state<Toast[]>([]);
  #next = 1;

  push(toast: ToastInput): number {
    const id = this.#next++;
    const timeout = toast.timeout ?? (toast.kind === 'error' ? 7000 : 4000);
    const item: Toast = { ...toast, id, timeout };
    this.items = [...this.items.slice(-KEEP), item];
    if (timeout > 0) setTimeout(() => this.dismiss(id), timeout);
    return id;
  }

  dismiss(id: number): void {
    this.items = this.items.filter((t) => t.id !== id);
  }

  success(title: string, body?: string): number { return this.push({ kind: 'success', title, body }); }
  info(title: string, body?: string): number { return this.push({ kind: 'info', title, body }); }
  warning(title: string, body?: string): number { return this.push({ kind: 'warning', title, body }); }

  /** Shows a failure; a cancelled one is never shown (-1). */
  error(error: unknown, title?: string): number {
    const e = AppError.from(error);
    if (e.kind === 'cancelled') return -1;
    return title !== undefined
      ? this.push({ kind: 'error', title, body: e.message })
      : this.push({ kind: 'error', title: e.message });
  }
}

export const toasts = new ToastStore();
