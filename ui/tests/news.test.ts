import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import NewsPanel from '../views/home/NewsPanel.svelte';
import NewsCard from '../views/home/NewsCard.svelte';
import AnnouncementBanner from '../components/chrome/AnnouncementBanner.svelte';
import { newsArtFor, servicePicture } from '../lib/art';
import type { NewsItem } from '../lib/types';
import { newsItemOf, newsStore } from '../stores/news.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import { updaterStore } from '../stores/updater.svelte';
import { settings } from './fixtures';
import { apiError, flush, installFakeHost } from './fakeHost';

const wire = (id: string, over: Record<string, unknown> = {}) => ({
  id, slug: id, title: `Title ${id}`, summary: '', body_md: '', image_url: null, url: `https://qelm.example/news/${id}`,
  tag: null, published_at: '2026-04-01T10:00:00Z', ...over,
});
const item = (id: string, over: Partial<NewsItem> = {}): NewsItem => newsItemOf({ ...wire(id), ...over });

beforeEach(() => {
  toasts.items = [];
  settingsStore.value = settings();
  newsStore.items = [];
  newsStore.loading = true;
  newsStore.cached = false;
  newsStore.error = null;
});

describe('NewsStore.load', () => {
  it('keeps the answer in order, with null texts as empty ones, and the cached flag', async () => {
    installFakeHost().on('news_get', { items: [wire('n1', { tag: 'Release', image_url: '/mock/news-1.svg' }), wire('n2', { url: null })], cached: true, fetched_at: 1 });
    await newsStore.load();
    expect(newsStore.items.map((i) => [i.id, i.tag, i.image_url, i.url])).toEqual([
      ['n1', 'Release', '/mock/news-1.svg', 'https://qelm.example/news/n1'], ['n2', '', '', '']]);
    expect([newsStore.cached, newsStore.loading, newsStore.error]).toEqual([true, false, null]);
  });

  it('keeps the cards through a refresh and through a failed one, which only sets the error', async () => {
    const host = installFakeHost();
    host.on('news_get', { items: [wire('n1')], cached: false });
    await newsStore.load();
    const pending = host.hold('news_get');
    const refresh = newsStore.load();
    await flush();
    expect(newsStore.loading).toBe(false);
    expect(newsStore.items).toHaveLength(1);
    pending[0].fail(apiError({ kind: 'network', message: 'Service unreachable' }));
    await refresh;
    expect(newsStore.items).toHaveLength(1);
    expect(newsStore.error).toBe('Service unreachable');
    expect(toasts.items).toEqual([]);
  });
});

describe('NewsPanel', () => {
  it('shows placeholders while loading, then both cards of a cached answer with "Offline copy" and the unread count', async () => {
    const host = installFakeHost();
    const pending = host.hold('news_get');
    render(NewsPanel);
    const load = newsStore.load();
    await flush();
    expect(screen.queryAllByTestId('news-card')).toHaveLength(0);
    pending[0].release({ items: [wire('n1'), wire('n2')], cached: true });
    await load;
    await flush();
    expect(screen.getAllByTestId('news-card')).toHaveLength(2);
    expect(screen.getByTestId('news-cached').textContent).toBe('Offline copy');
    expect(screen.getByTestId('news-unread-count').textContent).toBe('(2 unread)');
    expect(screen.getByText('Latest news')).toBeTruthy();
  });

  it('offers Retry only after a failure with nothing to show, and Retry loads again', async () => {
    const host = installFakeHost().on('news_get', () => Promise.reject(apiError({ kind: 'network', message: 'down' })));
    render(NewsPanel);
    await newsStore.load();
    await flush();
    expect(screen.getByTestId('news-empty').textContent).toContain('News could not be loaded');
    expect(screen.getByTestId('news-empty').textContent).not.toContain('Updates and changelogs will show up here.');
    host.on('news_get', { items: [], cached: false });
    await fireEvent.click(screen.getByTestId('news-retry'));
    await flush(); await flush();
    expect(host.names().filter((n) => n === 'news_get')).toHaveLength(2);
    const empty = screen.getByTestId('news-empty').textContent;
    expect(empty).toContain('No news yet');
    expect(empty).toContain('Updates and changelogs will show up here.');
    expect(screen.queryByTestId('news-retry')).toBeNull();
  });
});

describe('read state', () => {
  it('marks an item read once, before its link opens; a second open changes nothing', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('settings_set', (a) => a.settings);
    const readWhenOpened: string[][] = [];
    host.on('open_url', () => { readWhenOpened.push([...settingsStore.value!.read_news]); return null; });
    settingsStore.value = settings({ read_news: ['old'] });
    newsStore.items = [item('n1'), item('n2')];
    expect(newsStore.unread).toBe(2);

    await newsStore.open(newsStore.items[0]);
    await vi.advanceTimersByTimeAsync(300);
    expect(readWhenOpened).toEqual([['old', 'n1']]);
    expect((host.argsOf('settings_set')!.settings as { read_news: string[] }).read_news).toEqual(['old', 'n1']);
    expect(newsStore.unread).toBe(1);

    await newsStore.open(newsStore.items[0]);
    await vi.advanceTimersByTimeAsync(300);
    expect(host.names().filter((n) => n === 'settings_set')).toHaveLength(1);
    expect(settingsStore.value!.read_news).toEqual(['old', 'n1']);
    expect(host.calls.filter((c) => c.name === 'open_url').map((c) => c.args.url))
      .toEqual(['https://qelm.example/news/n1', 'https://qelm.example/news/n1']);
  });

  it('marks an item without a link, and shows nothing when the core refuses a link', async () => {
    const host = installFakeHost().on('open_url', () => Promise.reject(apiError({ kind: 'invalid', message: 'Only https links can be opened' })));
    newsStore.items = [item('n1', { url: '' }), item('n2', { url: 'ftp://x' })];
    await newsStore.open(newsStore.items[0]);
    await newsStore.open(newsStore.items[1]);
    expect(settingsStore.value!.read_news).toEqual(['n1', 'n2']);
    expect(host.calls.filter((c) => c.name === 'open_url').map((c) => c.args.url)).toEqual(['ftp://x']);
    expect(toasts.items).toEqual([]);
  });

  it('counts only ids still among the items, and nothing as read before the settings load', async () => {
    newsStore.items = [item('n1'), item('n2'), item('n3')];
    settingsStore.value = settings({ read_news: ['gone-1', 'n2', 'gone-2'] });
    expect(newsStore.unread).toBe(2);
    expect(newsStore.isRead('n2')).toBe(true);

    settingsStore.value = null;
    expect(newsStore.isRead('n2')).toBe(false);
    expect(newsStore.unread).toBe(3);
    installFakeHost().on('open_url', null);
    await newsStore.open(newsStore.items[0]);
    expect(settingsStore.value).toBeNull();
  });

  it('marks the card read when pressed: the unread dot goes', async () => {
    installFakeHost().on('open_url', null);
    newsStore.items = [item('n1')];
    render(NewsCard, { item: newsStore.items[0] });
    expect(screen.getByTestId('news-unread')).toBeTruthy();
    await fireEvent.click(screen.getByTestId('news-card'));
    await flush();
    expect(screen.queryByTestId('news-unread')).toBeNull();
  });
});

describe('announcement banner', () => {
  it('announces the update, then each unread news title as the one before is dismissed; a pressed title is read', async () => {
    const host = installFakeHost().on('open_url', null);
    settingsStore.value = settings({ read_news: ['n1'] });
    newsStore.items = [item('n1'), item('n2'), item('n3')];
    updaterStore.available = { version: '0.4.0' };
    render(AnnouncementBanner);
    const message = () => screen.queryByTestId('banner-message')?.textContent ?? null;
    const dismiss = () => fireEvent.click(screen.getByLabelText('Close'));
    expect(message()).toBe('Qelm Client 0.4.0 is ready - click to restart and update');
    await dismiss();
    expect(message()).toBe('Title n2');
    await dismiss();
    expect(message()).toBe('Title n3');
    await fireEvent.click(screen.getByTestId('banner-message'));
    await flush();
    expect(settingsStore.value!.read_news).toEqual(['n1', 'n3']);
    expect(host.argsOf('open_url')).toEqual({ url: 'https://qelm.example/news/n3' });
    expect(message()).toBeNull();
    updaterStore.available = null;
  });

  it('keeps the dismissals when it goes with the layout and comes back, as behind a gate screen', async () => {
    installFakeHost();
    newsStore.items = [item('n8'), item('n9')];
    updaterStore.available = { version: '0.5.0' };
    const message = () => screen.queryByTestId('banner-message')?.textContent ?? null;
    let banner = render(AnnouncementBanner);
    await fireEvent.click(screen.getByLabelText('Close'));
    await fireEvent.click(screen.getByLabelText('Close'));
    expect(message()).toBe('Title n9');
    banner.unmount();
    banner = render(AnnouncementBanner);
    expect(message()).toBe('Title n9');
    banner.unmount();
    updaterStore.available = null;
  });
});

describe('news pictures', () => {
  it.each([
    ['https kept', 'https://cdn.example/a.webp', 'https://cdn.example/a.webp'],
    ['http moved to https', 'http://cdn.example/a.webp', 'https://cdn.example/a.webp'],
    ['root-relative from the app itself', '/mock/news-1.svg', '/mock/news-1.svg'],
    ['host-relative is missing', '//cdn.example/a.webp', null],
    ['host-relative with a backslash is missing', '/\\cdn.example/a.webp', null],
    ['another scheme is missing', 'mock://news/1.png', null],
    ['a bare path is missing', 'news-1.svg', null],
    ['empty is missing', '', null],
  ])('%s', (_n, url, expected) => {
    expect(servicePicture(url)).toBe(expected);
    render(NewsCard, { item: item('n7', { image_url: url }) });
    expect(screen.getByTestId('news-picture').getAttribute('src')).toBe(expected ?? newsArtFor('n7'));
  });

  it('gives an item without a picture one of the page\'s own, the same for an id every time', () => {
    const ids = ['n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'abc', 'release-0.3'];
    const first = ids.map((id) => newsArtFor(id));
    expect(first.every((p) => typeof p === 'string' && p.length > 0)).toBe(true);
    expect(ids.map((id) => newsArtFor(id))).toEqual(first);
    expect(new Set(first).size).toBeGreaterThan(1);
  });
});

describe('the built-in service\'s news pictures', () => {
  // The card lays its tag, time and title over the lower part of the picture: art that draws a text of
  // its own there stands under every title as a ghost.
  const files = import.meta.glob('../public/mock/news-*.svg', { eager: true, query: '?raw', import: 'default' }) as Record<string, string>;

  it('are six distinct 640 × 360 drawings with no text in them', () => {
    const names = Object.keys(files).map((f) => f.split('/').pop());
    expect(names).toEqual(['news-1.svg', 'news-2.svg', 'news-3.svg', 'news-4.svg', 'news-5.svg', 'news-6.svg']);
    for (const [file, source] of Object.entries(files)) {
      const svg = new DOMParser().parseFromString(source, 'image/svg+xml').documentElement;
      expect([svg.tagName, svg.getAttribute('width'), svg.getAttribute('height'), svg.querySelectorAll('text, tspan, textPath, foreignObject').length], file)
        .toEqual(['svg', '640', '360', 0]);
    }
    expect(new Set(Object.values(files)).size).toBe(6);
  });
});
