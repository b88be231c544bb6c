import { updaterStore } from './updater.svelte';
import { friendsStore } from './friends.svelte';
import { modsStore } from './mods.svelte';

export type NotificationItem =
  | { kind: 'update'; key: string }
  | { kind: 'invite'; key: string; inviteId: number }
  | { kind: 'friend_request'; key: string; requestId: string }
  | { kind: 'mod_updates'; key: string; count: number };

export class NotificationsStore {
  seen = $state<Set<string>>(new Set());
  items = $derived.by((): NotificationItem[] => {
    const out: NotificationItem[] = [];
    if (updaterStore.available) out.push({ kind: 'update', key: 'update:' + updaterStore.available.version });
    for (const i of friendsStore.invites) out.push({ kind: 'invite', key: 'invite:' + i.id, inviteId: i.id });
    for (const r of friendsStore.incoming) out.push({ kind: 'friend_request', key: 'fr:' + r.id, requestId: r.id });
    const n = modsStore.updates.length;
    if (n > 0) out.push({ kind: 'mod_updates', key: 'mods:' + n, count: n });
    return out;
  });
  unseen = $derived(this.items.filter((i) => !this.seen.has(i.key)).length);

  /** Writes only when something was unseen, so an effect calling it never feeds itself. */
  markAllSeen(): void {
    const fresh = this.items.filter((i) => !this.seen.has(i.key));
    if (fresh.length === 0) return;
    this.seen = new Set([...this.seen, ...fresh.map((i) => i.key)]);
  }
}

export const notifications = new NotificationsStore();
