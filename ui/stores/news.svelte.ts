// The news feed the home view and the announcement banner read. Which items were opened lives in
// the settings (`read_news`), so it survives restarts.
import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import type { NewsItem } from '../lib/types';
import { settingsStore } from './settings.svelte';

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** The fields the page reads, with the optional texts that arrive null as "". */
export function newsItemOf(raw: Record<string, unknown>): NewsItem {
  return {
    id: text(raw.id), title: text(raw.title), tag: text(raw.tag), image_url: text(raw.image_url), url: text(raw.url),
    published_at: typeof raw.published_at === 'string' ? raw.published_at : null,
  };
}

export class NewsStore {
  items = $state.raw<NewsItem[]>([]);
  loading = $state(true);
  cached = $state(false);
  error = $state<string | null>(null);

  // Null while the settings are not loaded: then nothing counts as read.
  #read = $derived(settingsStore.value ? new Set(settingsStore.value.read_news ?? []) : null);
  // Ids in `read_news` that are no longer among the items do not lower the count.
  unread = $derived(this.items.filter((i) => !this.#read?.has(i.id)).length);

  isRead(id: string): boolean { return this.#read?.has(id) ?? false; }

  async load(): Promise<void> {
    // A refresh keeps the cards on screen; only an empty panel shows the placeholders.
    if (this.items.length === 0) this.loading = true;
    try {
      const feed = await commandTable.newsGet();
      const items = Array.isArray(feed?.items) ? feed.items : [];
      this.items = items.filter((i): i is Record<string, unknown> => i !== null && typeof i === 'object').map(newsItemOf);
      this.cached = feed?.cached === true;
      this.error = null;
    } catch (e) {
      this.error = AppError.from(e).message;
    } finally {
      this.loading = false;
    }
  }

  /** Marks the item read (once), then asks the core to open its link; a refused link shows nothing. */
  async open(item: NewsItem): Promise<void> {
    const settings = settingsStore.value;
    if (settings && !this.isRead(item.id)) settingsStore.update({ read_news: [...(settings.read_news ?? []), item.id] });
    if (item.url) await commandTable.openUrl(item.url).catch(() => {});
  }
}

export const newsStore = new NewsStore();
