// The news feed the banner and the home view read.
import { commandTable } from '../lib/commands';
import type { NewsItem } from '../lib/types';
import { toasts } from './toasts.svelte';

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

export const newsStore = new NewsStore();
