import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ModsView from '../views/mods/ModsView.svelte';
import ModIcon from '../views/mods/ModIcon.svelte';
import ModDetailDialog from '../views/mods/ModDetailDialog.svelte';
import ModCard from '../views/mods/ModCard.svelte';
import { ModsStore, modsStore, requirementsOf } from '../stores/mods.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { modals } from '../stores/modals.svelte';
import { toasts } from '../stores/toasts.svelte';
import { router } from '../stores/app.svelte';
import { dropRule } from '../stores/startupLater.svelte';
import TitleBarSearch from '../components/chrome/TitleBarSearch.svelte';
import Sidebar from '../components/chrome/Sidebar.svelte';
import NotificationsMenu from '../components/chrome/NotificationsMenu.svelte';
import { letterHue } from '../lib/format';
import type { InstalledMod, ModSummary, ModUpdate, ModVersion } from '../lib/types';
import { profile, settings } from './fixtures';
import { apiError, clearWithoutKeys, flush, installFakeHost, type FakeHost } from './fakeHost';

const mod = (slug: string, over: Partial<ModSummary> = {}): ModSummary => ({
  slug, name: slug, summary: '', author: 'qelm', icon_url: null, downloads: 10, updated_at: null, categories: [], ...over,
});
const mods = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => mod(`${prefix}${i}`));
const page = (items: ModSummary[], total: number, p = 1) => ({ items, page: p, per_page: 20, total });
const installedMod = (id: string, over: Partial<InstalledMod> = {}): InstalledMod => ({
  id, slug: id, name: id, version: '1.0.0', file_name: `${id}-1.0.0.qelmm`, dependency: false, source: 'catalog', installed_at: 1, ...over,
});
const update = (id: string): ModUpdate => ({ id, slug: id, name: id, current: '1.0.0', latest: '1.1.0' });
const toastList = () => toasts.items.map((t) => [t.kind, t.title, t.body ?? null]);

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost();
  toasts.items = [];
  modals.stack = [];
  settingsStore.value = settings({ selected_profile: 'default' });
  profilesStore.list = [profile({ id: 'default', name: 'Qelm Client' }), profile({ id: 'pvp', name: 'PvP' })];
  host.on('profiles_list', profilesStore.list);
  host.on('mods_installed', []);
});

describe('catalogue search', () => {
  it('lets only the newest request change the results, the total, the error and loading', async () => {
    const store = new ModsStore();
    const held = host.hold('mods_search');
    store.query = 'old';
    const first = store.search();
    store.query = 'new';
    const second = store.search();
    await flush();
    expect(host.calls.filter((c) => c.name === 'mods_search').map((c) => (c.args.query as { q: string }).q)).toEqual(['old', 'new']);

    // The older answer arriving first changes nothing and leaves the newer one loading.
    held[0].release(page(mods('old', 3), 3));
    await first;
    expect([store.results, store.total, store.loading]).toEqual([[], 0, true]);
    held[1].release(page(mods('new', 2), 40));
    await second;
    expect([store.results.map((m) => m.slug), store.total, store.loading, store.error]).toEqual([['new0', 'new1'], 40, false, null]);

    // A stale failure is dropped as well, also while a newer search is still running.
    const third = store.search();
    const fourth = store.search();
    await flush();
    held[2].fail(apiError({ kind: 'network', message: 'offline' }));
    await third;
    expect([store.error, store.loading]).toEqual([null, true]);
    held[3].fail(apiError({ kind: 'network', message: 'Network unreachable' }));
    await fourth;
    expect([store.error, store.loading, store.results.length]).toEqual(['Network unreachable', false, 2]);
  });

  it('sends the query, category and sort with page 1 and 20 per page', async () => {
    const store = new ModsStore();
    host.on('mods_search', page([], 0));
    Object.assign(store, { query: ' zoom ', category: 'hud', sort: 'downloads' });
    await store.search();
    expect(host.argsOf('mods_search')).toEqual({ query: { q: ' zoom ', category: 'hud', sort: 'downloads', page: 1, per_page: 20 } });
  });

  it('pages on with only new slugs, and stops when a page adds no new slug', async () => {
    const store = new ModsStore();
    let next: unknown = page(mods('a', 20), 60);
    host.on('mods_search', () => next);
    await store.search();

    // Page 2 repeats a slug of page 1 and one of its own: only the new entries are added.
    next = page([mod('a3'), mod('b0'), mod('b1'), mod('b0')], 60, 2);
    await store.more();
    expect(store.results.map((m) => m.slug).slice(18)).toEqual(['a18', 'a19', 'b0', 'b1']);
    expect(host.argsOf('mods_search')).toMatchObject({ query: { page: 2 } });
    expect(store.hasMore).toBe(true);

    // Nothing new: 22 of 60 can never be reached, so paging ends instead of asking forever.
    next = page([mod('a0'), mod('b1')], 60, 3);
    await store.more();
    expect([store.results.length, store.hasMore]).toEqual([22, false]);
    const asked = host.names().length;
    await store.more();
    expect(host.names().length).toBe(asked);

    // A new search pages again.
    next = page(mods('c', 20), 60);
    await store.search();
    expect(store.hasMore).toBe(true);
  });

  it('asks for no page while loading or when everything is there, and drops a page a new search overtook', async () => {
    const store = new ModsStore();
    const held = host.hold('mods_search');
    const count = () => host.names().filter((n) => n === 'mods_search').length;
    void store.search();
    await flush();
    held[0].release(page(mods('a', 20), 40));
    await flush();
    const more = store.more();
    void store.more();
    expect(count()).toBe(2);
    const fresh = store.search();
    await flush();
    held[1].release(page(mods('b', 20), 40, 2));
    await more;
    expect([store.results.length, store.loading]).toEqual([20, true]);
    held[2].release(page(mods('c', 5), 5));
    await fresh;
    await store.more();
    expect([count(), store.results.length]).toEqual([3, 5]);
  });
});

describe('mod operations', () => {
  it('replaces the busy map on every change and reports an install', async () => {
    const store = new ModsStore();
    const held = host.hold('mod_install');
    const maps: Record<string, true>[] = [store.busy];
    const done = store.install('waypoints');
    maps.push(store.busy);
    expect(store.busy).toEqual({ waypoints: true });
    const other = store.install('zoom', '2.0.3');
    maps.push(store.busy);
    expect(store.busy).toEqual({ waypoints: true, zoom: true });
    expect(host.calls.filter((c) => c.name === 'mod_install').map((c) => c.args)).toEqual([
      { profile_id: 'default', slug: 'waypoints', version: null }, { profile_id: 'default', slug: 'zoom', version: '2.0.3' }]);

    await flush();
    held[0].release({ installed: [installedMod('waypoints'), installedMod('minimap'), installedMod('qelm-lib')] });
    await done;
    maps.push(store.busy);
    expect(store.busy).toEqual({ zoom: true });
    held[1].fail(apiError({ kind: 'conflict', message: 'Zoom needs Qelm Lib >=1.2' }));
    await other;
    maps.push(store.busy);
    expect(store.busy).toEqual({});
    expect(new Set(maps).size).toBe(maps.length);
    expect(toastList()).toEqual([
      ['success', 'Installed into Qelm Client', 'waypoints, minimap, qelm-lib'],
      ['error', 'Mod installation failed', 'Zoom needs Qelm Lib >=1.2'],
    ]);
    expect(host.names().filter((n) => n === 'mods_installed')).toHaveLength(1);
  });

  describe('removal of a mod others need', () => {
    const conflict = apiError({ kind: 'conflict', message: 'Qelm Lib is required by Waypoints, Minimap' });

    async function removeQelmLib(store: ModsStore, confirm: boolean) {
      let forced = false;
      host.on('mod_remove', (a) => {
        if (!a.force) throw conflict;
        forced = true;
        return ['Qelm Lib', 'Waypoints', 'Minimap'];
      });
      const done = store.remove(installedMod('qelm-lib'));
      await vi.waitFor(() => expect(modals.stack).toHaveLength(1));
      expect(store.busy).toEqual({ 'qelm-lib': true });
      const entry = modals.stack[0];
      expect(entry.props).toMatchObject({
        title: 'Other mods need this one',
        body: 'Qelm Lib is required by Waypoints, Minimap. Removing it will stop them from loading.',
        confirmLabel: 'Remove anyway', danger: true,
      });
      modals.close(entry.id, confirm);
      await done;
      expect(store.busy).toEqual({});
      return forced;
    }

    it('declined: nothing removed, no toast', async () => {
      const store = new ModsStore();
      store.updates = [update('qelm-lib')];
      expect(await removeQelmLib(store, false)).toBe(false);
      expect(toasts.items).toEqual([]);
      expect(store.updates).toHaveLength(1);
      expect(host.names()).not.toContain('mods_installed');
    });

    it('confirmed: removed with force, every removed name listed, its update gone, the list reloaded', async () => {
      const store = new ModsStore();
      store.updates = [update('qelm-lib'), update('zoom')];
      expect(await removeQelmLib(store, true)).toBe(true);
      expect(host.calls.filter((c) => c.name === 'mod_remove').map((c) => c.args.force)).toEqual([false, true]);
      expect(toastList()).toEqual([['success', 'Removed', 'Qelm Lib, Waypoints, Minimap']]);
      expect(store.updates.map((u) => u.id)).toEqual(['zoom']);
      expect(host.names()).toContain('mods_installed');
    });

    it('any other refusal is final and shown as the toast title', async () => {
      const store = new ModsStore();
      host.on('mod_remove', () => { throw apiError({ kind: 'not_found', message: 'That mod is not installed' }); });
      await store.remove(installedMod('gone'));
      expect(modals.stack).toEqual([]);
      expect(toastList()).toEqual([['error', 'That mod is not installed', null]]);
    });
  });

  it('updates all entries of a copy one after another, and keeps a failed one listed', async () => {
    const store = new ModsStore();
    store.updates = [update('zoom'), update('minimap'), update('keystrokes')];
    const held = host.hold('mod_update');
    const all = store.updateAll();
    await flush();
    expect(host.calls.filter((c) => c.name === 'mod_update').map((c) => c.args.slug)).toEqual(['zoom']);
    held[0].release(null);
    await vi.waitFor(() => expect(held).toHaveLength(2));
    held[1].fail(apiError({ kind: 'network', message: 'timed out' }));
    await vi.waitFor(() => expect(held).toHaveLength(3));
    held[2].release(null);
    await all;
    expect(host.calls.filter((c) => c.name === 'mod_update').map((c) => c.args.slug)).toEqual(['zoom', 'minimap', 'keystrokes']);
    expect(store.updates.map((u) => u.id)).toEqual(['minimap']);
    expect(toastList()).toEqual([['error', 'Update failed', 'timed out']]);
  });

  it('does nothing and shows nothing without a target profile', async () => {
    profilesStore.list = [];
    const store = new ModsStore();
    await store.install('zoom');
    await store.remove(installedMod('zoom'));
    await store.update(update('zoom'));
    await store.importFiles(['/tmp/a.qelmm']);
    await store.loadInstalled();
    expect([host.calls, toasts.items, store.busy]).toEqual([[], [], {}]);
  });

  it('acts on the chosen profile while it exists, else on the selected one', () => {
    const store = new ModsStore();
    store.profileId = 'pvp';
    expect(store.targetProfile?.name).toBe('PvP');
    store.profileId = 'deleted';
    expect(store.targetProfile?.name).toBe('Qelm Client');
  });

  it('reloads the installed list only for the target profile on "mods://changed", the profile list always', async () => {
    const store = new ModsStore();
    await store.init();
    await store.init();
    host.emit('mods://changed', 'pvp');
    await flush();
    expect(host.names()).toEqual(['profiles_list']);
    host.emit('mods://changed', 'default');
    await flush();
    expect(host.names().sort()).toEqual(['mods_installed', 'profiles_list', 'profiles_list']);
  });
});

describe('dropped packages', () => {
  it('two packages: two imports in drop order, a failure does not stop the next, one reload at the end', async () => {
    host.on('mod_import', (a) => {
      if (String(a.path).endsWith('bad.QELMM')) throw apiError({ kind: 'invalid', message: 'not a valid package: bad zip' });
      return installedMod('zoom', { name: 'Zoom', source: 'local' });
    });
    dropRule(['/drop/bad.QELMM', '/drop/notes.txt', '/drop/zoom.qelmm'], false);
    await vi.waitFor(() => expect(host.names()).toContain('mods_installed'));
    await flush();
    expect(host.calls.map((c) => [c.name, c.args.path ?? null])).toEqual([
      ['mod_import', '/drop/bad.QELMM'], ['mod_import', '/drop/zoom.qelmm'], ['mods_installed', null]]);
    expect(host.calls[0].args.profile_id).toBe('default');
    expect(toastList()).toEqual([
      ['error', 'That package could not be added', 'not a valid package: bad zip'],
      ['success', 'Zoom added to Qelm Client', null],
    ]);
  });
});

describe('mod icon and requirements', () => {
  it.each([
    ['A', 296], ['Zoom', 28], ['Waypoints', 141],
    // Long enough to wrap past 32 bits, where a signed fold would go wrong.
    ['Crosshair Studio', 125], ['Ünïcode 😀', 208],
  ])('hue of %j is %i', (name, hue) => { expect(letterHue(name)).toBe(hue); });

  it('falls back to the letter tile when the picture fails, with the same hue for the same name', async () => {
    const view = render(ModIcon, { name: 'zoom', url: 'http://cdn.example/zoom.png', size: 48 });
    const img = screen.getByTestId('mod-icon') as HTMLImageElement;
    expect([img.getAttribute('src'), img.style.borderRadius, img.getAttribute('loading')]).toEqual(['https://cdn.example/zoom.png', '8px', 'lazy']);
    await fireEvent.error(img);
    const tile = screen.getByTestId('mod-icon-letter');
    expect([tile.textContent, tile.style.fontSize, tile.style.borderRadius]).toEqual(['Z', '19px', '8px']);
    view.unmount();
    // Without a usable address the tile comes at once; the same name gives the same colour.
    render(ModIcon, { name: 'zoom', url: 'ftp://cdn.example/zoom.png' });
    render(ModIcon, { name: 'Zoom' });
    const [same, other] = screen.getAllByTestId('mod-icon-letter');
    expect([same.style.background, same.style.borderRadius, same.style.fontSize]).toEqual([tile.style.background, '6px', '18px']);
    expect(other.style.background).not.toBe(tile.style.background);
  });

  it.each([
    ['only implied requirements', [{ minecraft: '26.2', qelm: '>=0.9', tovrik: '*' }], []],
    ['the first version only', [{ minimap: '>=3.4', 'qelm-lib': ['>=1.3', '<2'] }, { old: '1' }], ['minimap >=3.4', 'qelm-lib >=1.3 | <2']],
    ['no metadata', [null], []],
    ['no versions', [], []],
  ])('%s', (_n, depends, expected) => {
    const versions = depends.map((d, i) => ({ version: `${i}`, channel: 'release', size: 1, metadata: d === null ? null : { depends: d } })) as ModVersion[];
    expect(requirementsOf(versions)).toEqual(expected);
  });
});

describe('ModDetailDialog', () => {
  it('renders the description as escaped Markdown, opens links through the core and installs a chosen version', async () => {
    host.on('mod_detail', { ...mod('zoom', { name: 'Zoom', author: 'Qelm Team', summary: 'Zoom in.' }),
      description_markdown: '# Zoom\n\n<img src=x onerror=alert(1)> See the [tracker](https://issues.example/zoom).',
      license: 'MIT', source_url: 'https://src.example/zoom', issues_url: null });
    host.on('mod_versions', [
      { version: '2.1.0', channel: 'release', size: 2048, published_at: '2026-12-01T00:00:00Z', game_versions: ['26.2'],
        metadata: { depends: { 'qelm-lib': '>=1.2', minecraft: '26.2' } } },
      { version: '2.0.3', channel: 'beta', size: 1024, metadata: null },
    ]);
    host.on('mod_install', { installed: [] });
    host.on('open_url', null);
    render(ModDetailDialog, { slug: 'zoom', close: () => {} });
    await vi.waitFor(() => screen.getByText('Zoom in.'));
    const dialog = screen.getByTestId('mod-detail');
    expect(dialog.textContent).toContain('by Qelm Team');
    expect(dialog.querySelector('img[onerror]')).toBeNull();
    expect(dialog.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(screen.getByTestId('mod-requirements').textContent).toMatch(/Requires\s*qelm-lib >=1\.2/);
    expect(screen.queryByTestId('mod-issues')).toBeNull();
    await fireEvent.click(screen.getByTestId('mod-source'));
    await fireEvent.click(screen.getByText('tracker'));
    expect(host.calls.filter((c) => c.name === 'open_url').map((c) => c.args.url)).toEqual(['https://src.example/zoom', 'https://issues.example/zoom']);

    await fireEvent.click(screen.getByRole('tab', { name: /Versions/ }));
    expect(screen.getAllByTestId('mod-version').map((r) => r.getAttribute('data-version'))).toEqual(['2.1.0', '2.0.3']);
    await fireEvent.click(screen.getAllByTestId('mod-version-install')[1]);
    expect(host.argsOf('mod_install')).toEqual({ profile_id: 'default', slug: 'zoom', version: '2.0.3' });
  });

  it('shows why the details could not be loaded, under the slug, with no versions', async () => {
    host.on('mod_detail', () => { throw apiError({ kind: 'not_found', message: 'No such mod' }); });
    host.on('mod_versions', () => { throw apiError({ kind: 'network', message: 'offline' }); });
    render(ModDetailDialog, { slug: 'ghost', close: () => {} });
    await vi.waitFor(() => screen.getByText('No such mod'));
    const dialog = screen.getByTestId('mod-detail');
    expect(dialog.querySelector('h2')!.textContent).toBe('ghost');
    expect(dialog.querySelector('.skeleton')).toBeNull();
    await fireEvent.click(screen.getByRole('tab', { name: 'Versions' }));
    expect(screen.queryAllByTestId('mod-version')).toHaveLength(0);
    expect(dialog.querySelector('.skeleton')).toBeNull();
  });
});

describe('ModCard', () => {
  it('costs one tab stop to open the details and one for its action', () => {
    render(ModCard, { mod: mod('zoom', { name: 'Zoom' }) });
    const stops = [...screen.getByTestId('mod-card').querySelectorAll<HTMLElement>('button, a[href], input')]
      .filter((e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled);
    expect(stops.map((e) => e.textContent!.trim())).toEqual(['Zoom', 'Install']);
  });
});

describe('ModsView', () => {
  class FakeObserver implements IntersectionObserver {
    static last: FakeObserver | null = null;
    readonly root = null;
    readonly rootMargin = '';
    readonly scrollMargin = '';
    readonly thresholds = [];
    constructor(public callback: IntersectionObserverCallback, public options: IntersectionObserverInit) { FakeObserver.last = this; }
    observe() {}
    unobserve() {}
    takeRecords() { return []; }
    disconnect() { if (FakeObserver.last === this) FakeObserver.last = null; }
    appear() { this.callback([{ isIntersecting: true } as IntersectionObserverEntry], this); }
  }

  beforeEach(() => {
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    Object.assign(modsStore, { query: '', category: null, results: [], total: 0, error: null, installed: [], updates: [] });
    router.go('home');
  });

  const searches = () => host.calls.filter((c) => c.name === 'mods_search');

  it('sends one search 220 ms after the last of three quick keystrokes, and switches to browse', async () => {
    vi.useFakeTimers();
    host.on('mods_search', page([], 0));
    host.on('mods_updates', []);
    router.go('mods', 'installed');
    render(ModsView);
    await vi.advanceTimersByTimeAsync(0);
    const before = searches().length;
    expect(screen.getByTestId('mods-tab').getAttribute('data-tab')).toBe('installed');
    const box = screen.getByTestId('mods-search');
    for (const text of ['z', 'zo', 'zoo']) {
      await fireEvent.input(box, { target: { value: text } });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(screen.getByTestId('mods-tab').getAttribute('data-tab')).toBe('browse');
    expect(searches().length).toBe(before);
    await vi.advanceTimersByTimeAsync(119);
    expect(searches().length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(searches().slice(before).map((c) => (c.args.query as { q: string }).q)).toEqual(['zoo']);
    // Emptied without keystrokes: the catalogue is searched again without the text.
    void clearWithoutKeys(box);
    await vi.advanceTimersByTimeAsync(220);
    expect(searches().slice(before).map((c) => (c.args.query as { q: string }).q)).toEqual(['zoo', '']);
  });

  it('loads the next page when the footer comes within 400 px and ends with "That’s everything"', async () => {
    let next: unknown = page(mods('a', 20), 25);
    host.on('mods_search', () => next);
    host.on('mods_updates', [update('a1')]);
    host.on('mods_installed', [installedMod('a1'), installedMod('a2')]);
    const view = render(ModsView);
    await modsStore.search();
    await flush();
    expect(screen.getAllByTestId('mod-card')).toHaveLength(20);
    expect(FakeObserver.last?.options.rootMargin).toBe('400px');
    expect(screen.getByTestId('mods-footer').textContent).not.toContain('That’s everything');
    // An installed mod with an update offers the update, another one shows it is installed.
    const card = (slug: string) => screen.getAllByTestId('mod-card').find((c) => c.getAttribute('data-slug') === slug)!;
    expect(card('a1').querySelector('[data-testid="mod-update"]')).not.toBeNull();
    expect(card('a2').querySelector('[data-testid="mod-installed"]')).not.toBeNull();
    expect(card('a3').querySelector('[data-testid="mod-install"]')).not.toBeNull();

    next = page(mods('b', 5), 25, 2);
    FakeObserver.last!.appear();
    await vi.waitFor(() => expect(screen.getAllByTestId('mod-card')).toHaveLength(25));
    expect(searches().at(-1)!.args.query).toMatchObject({ page: 2 });
    expect(screen.getByTestId('mods-footer').textContent).toContain('That’s everything');
    view.unmount();
  });

  it('keeps the list on a failed page and asks again only when the footer comes back', async () => {
    host.on('mods_search', page(mods('a', 20), 40));
    host.on('mods_updates', []);
    render(ModsView);
    await modsStore.search();
    await flush();
    const observer = FakeObserver.last!;
    host.on('mods_search', () => { throw apiError({ kind: 'network', message: 'offline' }); });
    observer.appear();
    await vi.waitFor(() => expect(modsStore.error).toBe('offline'));
    await flush(); await flush();
    expect([searches().length, FakeObserver.last, screen.getAllByTestId('mod-card').length]).toEqual([2, observer, 20]);
    observer.appear();
    await flush();
    expect(searches().length).toBe(3);
  });

  it('shows the load failure with Retry only while no results are on screen', async () => {
    host.on('mods_search', () => { throw apiError({ kind: 'network', message: 'The service cannot be reached' }); });
    host.on('mods_updates', []);
    render(ModsView);
    await modsStore.search();
    await flush();
    const empty = screen.getByTestId('empty-state');
    expect(empty.textContent).toContain('Mods could not be loaded');
    expect(empty.textContent).toContain('The service cannot be reached');
    host.on('mods_search', page([mod('zoom')], 1));
    await fireEvent.click(screen.getByText('Retry'));
    await vi.waitFor(() => expect(screen.getAllByTestId('mod-card')).toHaveLength(1));
  });

  it('asks for the installed mods and updates again when the target profile changes, not when its record is reloaded', async () => {
    host.on('mods_search', page([], 0));
    host.on('mods_updates', []);
    render(ModsView);
    await flush();
    const asked = () => host.calls.filter((c) => c.name === 'mods_updates').map((c) => c.args.profile_id);
    expect(asked()).toEqual(['default']);
    profilesStore.list = profilesStore.list.map((p) => ({ ...p }));
    await flush();
    expect(asked()).toEqual(['default']);
    modsStore.profileId = 'pvp';
    await flush();
    expect(asked()).toEqual(['default', 'pvp']);
    expect(host.argsOf('mods_installed')).toEqual({ profile_id: 'pvp' });
    modsStore.profileId = null;
  });

  it('lists a package that cannot be read under its file name with the reason', async () => {
    host.on('mods_search', page([], 0));
    host.on('mods_updates', []);
    const big = installedMod('huge.qelmm', {
      slug: null, name: 'huge.qelmm', version: '', file_name: 'huge.qelmm', source: 'local', installed_at: 0,
      unreadable: 'mod package is too large',
    });
    host.on('mods_installed', [installedMod('fine'), big]);
    render(ModsView);
    router.go('mods', 'installed');
    await vi.waitFor(() => expect(screen.getAllByTestId('installed-mod')).toHaveLength(2));
    const reasons = screen.getAllByTestId('installed-unreadable');
    expect(reasons.map((r) => r.textContent)).toEqual(['mod package is too large']);
    expect(reasons[0].closest('[data-testid="installed-mod"]')?.getAttribute('data-id')).toBe('huge.qelmm');
  });

  it('two packages with one id: a row each by its file, both busy while the removal of the id runs', async () => {
    host.on('mods_search', page([], 0));
    host.on('mods_updates', []);
    let list = [installedMod('chat', { name: 'Better Chat' }), installedMod('zoom', { name: 'Zoom', file_name: 'zoom-2.0.3.qelmm' }),
      installedMod('zoom', { name: 'Zoom', slug: null, source: 'local', file_name: 'zoom-copy.qelmm' })];
    host.on('mods_installed', () => list);
    const removal = host.hold('mod_remove');
    render(ModsView);
    router.go('mods', 'installed');
    const rows = () => screen.queryAllByTestId('installed-mod');
    await vi.waitFor(() => expect(rows()).toHaveLength(3));
    expect(rows().map((r) => [r.dataset.id, r.dataset.file])).toEqual(
      [['chat', 'chat-1.0.0.qelmm'], ['zoom', 'zoom-2.0.3.qelmm'], ['zoom', 'zoom-copy.qelmm']]);
    expect(screen.getByTestId('mods-tab').textContent).toContain('3');

    const removeOf = (row: HTMLElement) => row.querySelector<HTMLButtonElement>('[data-testid="installed-remove"]')!;
    const copy = removeOf(rows()[2]);
    copy.focus();
    await fireEvent.click(copy);
    await flush();
    expect(rows().map((r) => removeOf(r).disabled)).toEqual([false, true, true]);
    expect(host.argsOf('mod_remove')).toEqual({ profile_id: 'default', id: 'zoom', force: false });

    // The core removes every file recorded under the id: both rows go, the focus to the row before them.
    list = list.slice(0, 1);
    removal[0].release(['Zoom']);
    await vi.waitFor(() => expect(rows()).toHaveLength(1));
    await flush();
    expect([document.activeElement, toastList()]).toEqual([rows()[0], [['success', 'Removed', 'Zoom']]]);
  });

  it('follows the route to the updates tab and updates from there', async () => {
    host.on('mods_search', page([], 0));
    host.on('mods_updates', [update('zoom')]);
    host.on('mod_update', null);
    render(ModsView);
    router.go('mods', 'updates');
    await vi.waitFor(() => expect(screen.getAllByTestId('update-row')).toHaveLength(1));
    expect(screen.getByTestId('update-row').textContent).toContain('1.0.0 → 1.1.0');
    await fireEvent.click(screen.getByTestId('update-one'));
    await vi.waitFor(() => expect(screen.queryAllByTestId('update-row')).toHaveLength(0));
    expect(host.argsOf('mod_update')).toEqual({ profile_id: 'default', slug: 'zoom' });
    expect(screen.getByTestId('empty-state').textContent).toContain('Everything is up to date');
  });
});

describe('the frame around the mods', () => {
  it('searches from the title bar, marks the rail and leads from the bell to the updates', async () => {
    host.on('mods_search', page([], 0));
    modsStore.category = 'hud';
    modsStore.updates = [];
    router.go('home');
    render(TitleBarSearch);
    await fireEvent.click(screen.getByTestId('titlebar-search'));
    const box = screen.getByTestId('titlebar-search-input');
    await fireEvent.input(box, { target: { value: '  zoom ' } });
    await fireEvent.submit(box.closest('form')!);
    expect([modsStore.query, modsStore.category, router.view]).toEqual(['zoom', null, 'mods']);
    expect(host.argsOf('mods_search')).toMatchObject({ query: { q: 'zoom', category: null, page: 1 } });

    render(Sidebar);
    render(NotificationsMenu);
    const dot = () => screen.getByTestId('nav-mods').querySelector('.dot');
    expect(dot()).toBeNull();
    modsStore.updates = [update('zoom')];
    await flush();
    expect(dot()).not.toBeNull();
    await fireEvent.click(screen.getByTestId('notifications-bell'));
    await fireEvent.click(await vi.waitFor(() => screen.getByText('1 mod update available')));
    expect([router.view, router.param]).toEqual(['mods', 'updates']);
  });
});
