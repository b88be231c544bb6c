import { addListener, currentHost, type EventHandler } from './bridge';

export type EventName =
  | 'auth://signed-out' | 'ms://status' | 'friends://connection' | 'friends://event' | 'mods://changed'
  | 'install://progress' | 'game://log' | 'game://state' | 'update://progress' | 'datadir://progress'
  | 'app://navigate';

const noop = () => {};

/** Subscribes to a core event; the handler gets only the payload. Inert outside the launcher. */
export function listenEvent(name: EventName, handler: EventHandler): Promise<() => void> {
  if (!currentHost().inHost) return Promise.resolve(noop);
  return Promise.resolve(addListener(name, handler));
}

/**
 * The shell reports file drags over the window on this event: "enter" once when a drag of files
 * comes over the window, then either "drop" with the files' local paths or "leave".
 */
export const FILE_DROP_EVENT = 'window://file-drop';

export interface FileDropPayload { type: 'enter' | 'leave' | 'drop'; paths?: string[] }

export function onFileDrop(handler: (paths: string[], dragging: boolean) => void): Promise<() => void> {
  if (!currentHost().inHost) return Promise.resolve(noop);
  return Promise.resolve(addListener(FILE_DROP_EVENT, (p) => {
    const payload = (p ?? {}) as FileDropPayload;
    if (payload.type === 'enter') handler([], true);
    else if (payload.type === 'drop') handler(Array.isArray(payload.paths) ? payload.paths.map(String) : [], false);
    else handler([], false);
  }));
}
