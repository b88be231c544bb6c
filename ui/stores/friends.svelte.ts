// The friend requests and invitations the frame shows; the friends view extends it.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import type { Friend, FriendRequest, Invite } from '../lib/types';
import { toasts } from './toasts.svelte';

export class FriendsStore {
  friends = $state<Friend[]>([]);
  requests = $state<FriendRequest[]>([]);
  invites = $state<Invite[]>([]);
  incoming = $derived(this.requests.filter((r) => r.direction !== 'outgoing'));
  #nextInvite = 1;

  async init(): Promise<void> {
    await Promise.all([listenEvent('friends://connection', () => {}), listenEvent('friends://event', (p) => {
      const ev = (p ?? {}) as { type?: string; request?: FriendRequest; from?: Invite['from']; server?: string | null };
      if (ev.type === 'friend_request' && ev.request && !this.requests.some((r) => r.id === ev.request!.id)) {
        this.requests = [...this.requests, ev.request];
      } else if (ev.type === 'invite' && ev.from) {
        this.invites = [...this.invites, { id: this.#nextInvite++, from: ev.from, server: ev.server ?? null, at: Date.now() }];
      }
    })]);
  }

  async load(): Promise<void> {
    const ans = (await commandTable.friendsGet()) as { friends?: Friend[]; requests?: FriendRequest[] } | null;
    this.friends = Array.isArray(ans?.friends) ? ans!.friends : [];
    this.requests = Array.isArray(ans?.requests) ? ans!.requests : [];
  }

  reset(): void { this.friends = []; this.requests = []; this.invites = []; }

  async answer(id: string, accept: boolean): Promise<void> {
    try {
      await commandTable.friendAnswer(id, accept);
      this.requests = this.requests.filter((r) => r.id !== id);
    } catch (e) { toasts.error(e); }
  }

  dismissInvite(id: number): void { this.invites = this.invites.filter((i) => i.id !== id); }
}

export const friendsStore = new FriendsStore();
