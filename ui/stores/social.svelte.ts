// Frame-level views of friends, mods, news, consents and shop: what the
// chrome and the start-up read. Their own views extend these stores.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import { toasts } from './toasts.svelte';

export interface FriendRequest { id: string; direction?: string; user?: { id: string; display_name?: string; avatar_url?: string | null }; created_at?: string | number }
export interface Invite { id: number; from: { id?: string; display_name?: string; avatar_url?: string | null }; server?: string | null; at: number }

export class FriendsStore {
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
    const ans = (await commandTable.friendsGet()) as { requests?: FriendRequest[] } | null;
    this.requests = Array.isArray(ans?.requests) ? ans!.requests : [];
  }

  reset(): void { this.requests = []; this.invites = []; }

  async answer(id: string, accept: boolean): Promise<void> {
    try {
      await commandTable.friendAnswer(id, accept);
      this.requests = this.requests.filter((r) => r.id !== id);
    } catch (e) { toasts.error(e); }
  }

  dismissInvite(id: number): void { this.invites = this.invites.filter((i) => i.id !== id); }
}

export class ModsStore {
  updates = $state<unknown[]>([]);
  query = $state('');
  category = $state<string | null>(null);
  targetProfileName = $state('');

  async init(): Promise<void> { await listenEvent('mods://changed', () => {}); }
  async search(): Promise<void> {}
  // The mods view installs dropped packages; until then drops are only counted.
  async importFiles(_paths: string[]): Promise<void> {}
}

export interface NewsItem { id: string; title: string; url?: string | null; [k: string]: unknown }

export class NewsStore {
  items = $state<NewsItem[]>([]);
  async load(): Promise<void> {
    const feed = (await commandTable.newsGet()) as { items?: NewsItem[] } | null;
    this.items = Array.isArray(feed?.items) ? feed!.items : [];
  }
  isRead(_id: string): boolean { return false; }
  async open(item: NewsItem): Promise<void> {
    if (item.url) await commandTable.openUrl(item.url).catch((e) => toasts.error(e));
  }
}

export class ConsentStore {
  loaded = $state(false);
  promptNeeded = $state(false);
  async load(): Promise<void> {
    await commandTable.consentsGet();
    this.loaded = true;
  }
}

export class ShopStore { reset(): void {} }

export const friendsStore = new FriendsStore();
export const modsStore = new ModsStore();
export const newsStore = new NewsStore();
export const consentStore = new ConsentStore();
export const shopStore = new ShopStore();
