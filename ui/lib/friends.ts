// Pure rules of the friends list: the order by presence and the presence line.
import type { Friend, Presence, PresenceStatus } from './types';
import { nameCollator } from '../i18n/index.svelte';

const RANK: Record<PresenceStatus, number> = { in_game: 0, online: 1, away: 2, offline: 3 };

/** A status the page does not know reads as offline. */
export const statusOf = (p: Presence | null | undefined): PresenceStatus =>
  p && Object.prototype.hasOwnProperty.call(RANK, p.status) ? (p.status as PresenceStatus) : 'offline';

/** A copy ordered by presence rank, then by display name in the language's order. */
export function sortFriends(friends: readonly Friend[], lang: string): Friend[] {
  const collator = nameCollator(lang);
  return [...friends].sort((a, b) =>
    RANK[statusOf(a.presence)] - RANK[statusOf(b.presence)] || collator.compare(a.display_name ?? '', b.display_name ?? ''));
}

export type PresenceLine = { key: string; server?: string; since?: string; playing: boolean };

/** The dictionary key of the presence line and what fills it; unknown statuses read as offline. */
export function presenceLine(p: Presence | null | undefined): PresenceLine {
  const status = p?.status ?? 'offline';
  if (status === 'in_game') return p?.server ? { key: 'presence.playing_on', server: p.server, playing: true } : { key: 'presence.in_game', playing: true };
  if (status === 'online') return { key: 'presence.online', playing: false };
  if (status === 'away') return { key: 'presence.away', playing: false };
  return p?.since ? { key: 'presence.last_seen', since: p.since, playing: false } : { key: 'presence.offline', playing: false };
}

export const isOnline = (f: Friend) => (f.presence?.status ?? 'offline') !== 'offline';
