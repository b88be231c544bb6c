// The page's side of the bridge to the launcher core: commands over ipc://, events through
// window.__qelmDispatch, window operations through the "__window" endpoint. Tests swap the
// whole host for a fake one with setHost().
import { AppError, NOT_IN_HOST } from './errors';

export type Payload = unknown;
export type EventHandler = (payload: Payload) => void;

export interface Host {
  readonly inHost: boolean;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  windowOp(op: string, extra?: Record<string, unknown>): Promise<unknown>;
  /** Tells the core that event listeners are installed (queued events follow). */
  ready(): void;
}

const IPC = 'ipc://localhost/';

async function post(path: string, key: string, body: unknown): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(IPC + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Qelm-Key': key },
      body: JSON.stringify(body ?? {}),
    });
  } catch (e) {
    throw AppError.from(e);
  }
  const type = res.headers.get('Content-Type') ?? '';
  const text = await res.text();
  if (res.status === 200) return text === '' ? null : JSON.parse(text);
  if (res.status === 400 && type.startsWith('application/json')) {
    let rec: unknown;
    try { rec = JSON.parse(text); } catch { rec = text; }
    throw AppError.from(rec);
  }
  if (res.status === 403) throw new AppError({ kind: 'internal', message: text || 'Request refused' });
  throw new AppError({ kind: 'internal', message: text || `HTTP ${res.status}` });
}

export function realHost(key: string): Host {
  let readySent = false;
  return {
    inHost: true,
    invoke: (command, args) => post(command, key, args ?? {}),
    windowOp: (op, extra) => post('__window', key, { ...extra, op }),
    ready() {
      if (readySent) return;
      readySent = true;
      post('__ready', key, {}).catch(() => {});
    },
  };
}

export const outsideHost: Host = {
  inHost: false,
  invoke: () => Promise.reject(new AppError({ kind: 'internal', message: NOT_IN_HOST })),
  windowOp: () => Promise.resolve(null),
  ready() {},
};

function detect(): Host {
  const key = typeof window !== 'undefined' ? window.__QELM_IPC_KEY__ : undefined;
  return typeof key === 'string' && key !== '' ? realHost(key) : outsideHost;
}

let host: Host = detect();

/** Computed once at start: whether the page runs inside the launcher. */
export const isInHost: boolean = host.inHost;

export function currentHost(): Host { return host; }
export function setHost(h: Host): void { host = h; }

// ---- events -------------------------------------------------------------------------------

const listeners = new Map<string, Set<EventHandler>>();

/** Delivers one core event to its listeners; a failing listener does not stop the others. */
export function dispatchEvent(name: string, payload: Payload): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try { h(payload); } catch (e) { console.error(`listener of ${name} failed`, e); }
  }
}

export function addListener(name: string, handler: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) { set = new Set(); listeners.set(name, set); }
  set.add(handler);
  return () => { listeners.get(name)?.delete(handler); };
}

export function clearListeners(): void { listeners.clear(); }

if (typeof window !== 'undefined') {
  window.__qelmDispatch = (name: string, payload: unknown) => dispatchEvent(name, payload ?? null);
}

export function listenerCount(name: string): number { return listeners.get(name)?.size ?? 0; }
