// The player's own multiplayer servers. They live only in the page's storage (in the application
// folder, so they survive restarts and data-folder moves) and are never sent anywhere.
import { fnv1aHash } from '../lib/format';
import type { Friend } from '../lib/types';

export const SERVERS_KEY = 'qelm.servers';

export interface SavedServer { id: string; name: string; address: string }

export const serverId = (address: string) => `${fnv1aHash(address)}-${Date.now().toString(36)}`;

/**
 * The stored list: a missing key is an empty list, and so is anything but a JSON array; only
 * objects with a text address are kept. A missing id or name is filled in, so such an entry can
 * still be drawn and removed on its own.
 */
export function readSavedServers(raw: string | null): SavedServer[] {
  let value: unknown;
  try {
    value = JSON.parse(raw ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => e !== null && typeof e === 'object' && !Array.isArray(e) && typeof e.address === 'string')
    .map((e) => ({
      ...e,
      id: typeof e.id === 'string' && e.id !== '' ? e.id : serverId(e.address as string),
      name: typeof e.name === 'string' && e.name !== '' ? e.name : (e.address as string),
      address: e.address as string,
    }));
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null; // storage refused to this page
  }
}

export class SavedServersStore {
  list = $state.raw<SavedServer[]>([]);
  #storage: Storage | null;

  constructor(storage: Storage | null = pageStorage()) {
    this.#storage = storage;
    let raw: string | null = null;
    try { raw = storage?.getItem(SERVERS_KEY) ?? null; } catch { /* unreadable: an empty list */ }
    this.list = readSavedServers(raw);
  }

  add(name: string, address: string): void {
    const a = address.trim();
    const lower = a.toLowerCase();
    if (a === '' || this.list.some((s) => s.address.toLowerCase() === lower)) return;
    this.list = [...this.list, { id: serverId(a), name: name.trim() || a, address: a }];
    this.#save();
  }

  remove(id: string): void {
    this.list = this.list.filter((s) => s.id !== id);
    this.#save();
  }

  #save(): void {
    try { this.#storage?.setItem(SERVERS_KEY, JSON.stringify(this.list)); } catch { /* a full or refused storage is not the player's problem */ }
  }
}

export const savedServersStore = new SavedServersStore();

export interface FriendsServer { server: string; friends: Friend[] }

/**
 * Where friends are playing: in-game friends with a server, grouped by the server text in lower
 * case (the spelling seen first is kept), most friends first; equal counts keep the friends' order.
 */
export function friendsServers(friends: readonly Friend[]): FriendsServer[] {
  const groups = new Map<string, FriendsServer>();
  for (const f of friends) {
    const server = f.presence?.status === 'in_game' ? f.presence.server : null;
    if (typeof server !== 'string' || server === '') continue;
    const key = server.toLowerCase();
    const group = groups.get(key);
    if (group) group.friends.push(f);
    else groups.set(key, { server, friends: [f] });
  }
  // Array sort is stable, so ties stay in first-seen order.
  return [...groups.values()].sort((a, b) => b.friends.length - a.friends.length);
}
