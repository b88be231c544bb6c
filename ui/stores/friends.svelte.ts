// Friends, requests, blocks, invites and the presence connection, fed by "friends_get" and the
// two friends events; the friends view, the home sidebar and the bell read it.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import { isOnline, sortFriends } from '../lib/friends';
import type { Friend, FriendRequest, FriendUser, Invite, Presence, PresenceConnection } from '../lib/types';
import { languageStore, translate } from '../i18n/index.svelte';
import { toasts } from './toasts.svelte';

type FriendEvent = {
  type?: string; user_id?: string; presence?: Presence; request?: FriendRequest; friend?: Friend;
  from?: FriendUser; server?: string | null;
};

const listOf = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export class FriendsStore {
  friends = $state<Friend[]>([]);
  requests = $state<FriendRequest[]>([]);
  blocked = $state<FriendUser[]>([]);
  invites = $state<Invite[]>([]);
  loading = $state(true);
  connection = $state<PresenceConnection>({ state: 'offline', retry_in_secs: null });

  sorted = $derived(sortFriends(this.friends, languageStore.lang));
  onlineCount = $derived(this.friends.filter(isOnline).length);
  incoming = $derived(this.requests.filter((r) => r.direction !== 'outgoing'));
  outgoing = $derived(this.requests.filter((r) => r.direction === 'outgoing'));
  #nextInvite = 1;

  async init(): Promise<void> {
    await Promise.all([
      listenEvent('friends://connection', (p) => { if (p && typeof p === 'object') this.connection = p as PresenceConnection; }),
      listenEvent('friends://event', (p) => this.#apply((p ?? {}) as FriendEvent)),
    ]);
  }

  #apply(ev: FriendEvent): void {
    switch (ev.type) {
      case 'presence': {
        const at = this.friends.findIndex((f) => f.id === ev.user_id);
        if (at < 0 || !ev.presence) return;
        this.friends = this.friends.map((f, i) => (i === at ? { ...f, presence: ev.presence! } : f));
        return;
      }
      case 'friend_request': {
        const req = ev.request;
        if (!req || this.requests.some((r) => r.id === req.id)) return;
        this.requests = [...this.requests, req];
        if (req.direction === 'incoming') toasts.info(translate('friends.request_from', { name: req.user?.display_name ?? '' }));
        return;
      }
      case 'friend_accepted': {
        const f = ev.friend;
        if (!f) return;
        this.requests = this.requests.filter((r) => r.user?.id !== f.id);
        this.friends = [...this.friends.filter((x) => x.id !== f.id), f];
        return;
      }
      case 'friend_removed':
        this.friends = this.friends.filter((f) => f.id !== ev.user_id);
        return;
      case 'invite': {
        if (!ev.from) return;
        const server = ev.server ?? null;
        this.invites = [...this.invites, { id: this.#nextInvite++, from: ev.from, server, at: Date.now() }];
        toasts.info(translate('friends.invite_from', { name: ev.from.display_name ?? '' }), server ?? undefined);
        return;
      }
    }
  }

  async load(): Promise<void> {
    try {
      const ans = await commandTable.friendsGet();
      this.friends = listOf<Friend>(ans?.friends);
      this.requests = listOf<FriendRequest>(ans?.requests);
      this.blocked = listOf<FriendUser>(ans?.blocked);
    } catch { /* the lists stay as they were */ } finally {
      this.loading = false;
    }
  }

  reset(): void {
    this.friends = [];
    this.requests = [];
    this.blocked = [];
    this.invites = [];
    this.loading = true;
  }

  /** Sends a friend request by display name; a failure goes to the caller, who shows it inline. */
  async add(name: string): Promise<void> {
    const ans = await commandTable.friendRequest(name);
    await this.load();
    const who = { name: ans?.display_name ?? name };
    toasts.success(translate(ans?.status === 'friends' ? 'friends.now_friends' : 'friends.request_sent', who));
  }

  async answer(request: FriendRequest, accept: boolean): Promise<void> {
    try {
      if (request.direction === 'outgoing') await commandTable.friendCancel(request.id);
      else await commandTable.friendAnswer(request.id, accept);
      await this.load();
    } catch (e) { toasts.error(e); }
  }

  async remove(friend: FriendUser): Promise<void> {
    try {
      await commandTable.friendRemove(friend.id);
      this.friends = this.friends.filter((f) => f.id !== friend.id);
    } catch (e) { toasts.error(e); }
  }

  async block(user: FriendUser, block: boolean): Promise<void> {
    try {
      await commandTable.friendBlock(user.id, block);
      await this.load();
    } catch (e) { toasts.error(e); }
  }

  dismissInvite(id: number): void { this.invites = this.invites.filter((i) => i.id !== id); }
}

export const friendsStore = new FriendsStore();
