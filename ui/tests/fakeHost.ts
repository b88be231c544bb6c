// A stand-in for the launcher core: answers commands from a table, records calls and window
// operations, and delivers events the way the shell does.
import { dispatchEvent, setHost, type Host } from '../lib/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeHost implements Host {
  inHost = true;
  calls: { name: string; args: Record<string, unknown> }[] = [];
  windowOps: Record<string, unknown>[] = [];
  readyCount = 0;
  handlers: Record<string, Handler> = {};
  windowState = { visible: false, minimized: false, maximized: false, focused: false };

  on(name: string, handler: Handler | object | string | number | boolean | null): this {
    this.handlers[name] = typeof handler === 'function' ? (handler as Handler) : () => handler;
    return this;
  }

  /** Answers of this command wait until released, so tests can reorder them. */
  hold(name: string): { release: (value: unknown) => void; fail: (err: unknown) => void }[] {
    const pending: { release: (value: unknown) => void; fail: (err: unknown) => void }[] = [];
    this.handlers[name] = () => new Promise((release, fail) => pending.push({ release, fail }));
    return pending;
  }

  invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
    const a = args ?? {};
    this.calls.push({ name, args: a });
    const h = this.handlers[name];
    // The dispatcher's own refusals are plain text.
    if (!h) return Promise.reject(`Command ${name} not found`);
    return Promise.resolve().then(() => h(a));
  }

  windowOp(op: string, extra?: Record<string, unknown>): Promise<unknown> {
    this.windowOps.push({ ...extra, op });
    return Promise.resolve(op === 'state' ? { ...this.windowState } : null);
  }

  ready(): void { this.readyCount++; }

  emit(name: string, payload: unknown = null): void { dispatchEvent(name, payload); }

  names(): string[] { return this.calls.map((c) => c.name); }
  argsOf(name: string): Record<string, unknown> | undefined { return this.calls.findLast((c) => c.name === name)?.args; }
}

export function installFakeHost(): FakeHost {
  const h = new FakeHost();
  setHost(h);
  return h;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

export const apiError = (rec: Record<string, unknown>) => ({ message: 'failed', ...rec });

/** Empties a field as an automated clear does: no keystroke and no input event, only a change. */
export async function clearWithoutKeys(field: HTMLElement): Promise<void> {
  (field as HTMLInputElement).value = '';
  field.dispatchEvent(new Event('change', { bubbles: true }));
  await flush();
}
