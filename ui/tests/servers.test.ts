import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ServersView from '../views/servers/ServersView.svelte';
import { fnv1aHash } from '../lib/format';
import type { Friend } from '../lib/types';
import { friendsStore } from '../stores/friends.svelte';
import { gameStore } from '../stores/game.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import {
  friendsServers, readSavedServers, SavedServersStore, savedServersStore, SERVERS_KEY,
} from '../stores/servers.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import { profile, settings } from './fixtures';
import { clearWithoutKeys, flush, installFakeHost } from './fakeHost';

/** A page storage that can be told to refuse reads or writes. */
class MemoryStorage implements Storage {
  data = new Map<string, string>();
  refuse = { get: false, set: false };
  get length() { return this.data.size; }
  clear() { this.data.clear(); }
  key(i: number) { return [...this.data.keys()][i] ?? null; }
  getItem(k: string) { if (this.refuse.get) throw new Error('SecurityError'); return this.data.get(k) ?? null; }
  setItem(k: string, v: string) { if (this.refuse.set) throw new Error('QuotaExceededError'); this.data.set(k, v); }
  removeItem(k: string) { this.data.delete(k); }
}

const friend = (id: string, status: string, server: string | null = null): Friend =>
  ({ id, display_name: `Name ${id}`, avatar_url: null, presence: { status, server, since: null } });

describe('reading the saved servers', () => {
  const A = { id: '1-a', name: 'A', address: 'a.example' };
  it.each([
    ['no key', null, []],
    ['an empty list', '[]', []],
    ['an object instead of a list', JSON.stringify({ address: 'a.example' }), []],
    ['broken JSON', '[{"address": "a.example"', []],
    ['a JSON text', '"a.example"', []],
    ['JSON null', 'null', []],
    ['entries without a text address dropped', JSON.stringify([A, { name: 'B' }, { address: 5 }, null, 'c.example', [A], { address: null }]), [A]],
  ])('%s', (_n, raw, expected) => {
    expect(readSavedServers(raw)).toEqual(expected);
  });

  it('fills in a missing id and name, so the entry can be drawn and removed on its own', () => {
    const [a, b] = readSavedServers(JSON.stringify([{ address: 'x.example' }, { address: 'y.example', id: 7, name: '' }]));
    expect(a.name).toBe('x.example');
    expect(b.name).toBe('y.example');
    expect(a.id).toMatch(new RegExp(`^${fnv1aHash('x.example')}-[0-9a-z]+$`));
    const store = new SavedServersStore(null);
    store.list = [a, b];
    store.remove(a.id);
    expect(store.list.map((s) => s.address)).toEqual(['y.example']);
  });
});

describe('SavedServersStore', () => {
  it('adds trimmed entries under their own id, the address as the name, once per address ignoring case', () => {
    vi.useFakeTimers({ now: 1_765_000_000_000 });
    const storage = new MemoryStorage();
    const store = new SavedServersStore(storage);
    store.add('  ', '  Play.Example.org  ');
    expect(store.list).toEqual([{ id: `${fnv1aHash('Play.Example.org')}-${(1_765_000_000_000).toString(36)}`, name: 'Play.Example.org', address: 'Play.Example.org' }]);
    expect(store.list[0].id).toMatch(/^[0-9]+-[0-9a-z]+$/);
    const stored = storage.getItem(SERVERS_KEY);

    store.add('Other name', 'play.example.org');
    store.add('Blank', '   ');
    expect(store.list).toHaveLength(1);
    expect(storage.getItem(SERVERS_KEY)).toBe(stored);

    store.add(' Mine ', 'mine.example:25570');
    expect(store.list.map((s) => s.name)).toEqual(['Play.Example.org', 'Mine']);
    expect(new SavedServersStore(storage).list).toEqual(store.list);
  });

  it('removes by id and saves; unreadable or refusing storage gives an empty list and no failure', () => {
    const storage = new MemoryStorage();
    storage.setItem(SERVERS_KEY, JSON.stringify([{ id: '1-a', name: 'A', address: 'a' }, { id: '2-b', name: 'B', address: 'b' }]));
    const store = new SavedServersStore(storage);
    store.remove('1-a');
    expect(JSON.parse(storage.getItem(SERVERS_KEY)!)).toEqual([{ id: '2-b', name: 'B', address: 'b' }]);

    storage.refuse.set = true;
    store.add('', 'c');
    expect(store.list.map((s) => s.address)).toEqual(['b', 'c']);
    storage.refuse.get = true;
    expect(new SavedServersStore(storage).list).toEqual([]);
  });

  it('overwrites unreadable stored data with the next change', () => {
    const storage = new MemoryStorage();
    storage.setItem(SERVERS_KEY, '{"not": "a list"}');
    const store = new SavedServersStore(storage);
    store.add('', 'a.example');
    expect(JSON.parse(storage.getItem(SERVERS_KEY)!).map((s: { address: string }) => s.address)).toEqual(['a.example']);
  });
});

describe('friends\' servers', () => {
  it('groups in-game friends by server ignoring case, keeps the first spelling, most friends first', () => {
    const groups = friendsServers([
      friend('1', 'in_game', 'solo.example'),
      friend('2', 'in_game', 'Play.Example.org'),
      friend('3', 'online', 'play.example.org'),
      friend('4', 'in_game', null),
      friend('5', 'in_game', ''),
      friend('6', 'in_game', 'play.example.ORG'),
      friend('7', 'in_game', 'tie.example'),
      { id: '8', display_name: 'No presence' },
    ]);
    expect(groups.map((g) => [g.server, g.friends.map((f) => f.id)])).toEqual([
      ['Play.Example.org', ['2', '6']], ['solo.example', ['1']], ['tie.example', ['7']]]);
  });
});

describe('ServersView', () => {
  beforeEach(() => {
    toasts.items = [];
    settingsStore.value = settings();
    profilesStore.list = [profile()];
    gameStore.launching = null;
    gameStore.running = [];
    friendsStore.friends = [];
    savedServersStore.list = [];
  });

  it('shows friends\' servers as one card per server and saves through the form, which closes also on a duplicate', async () => {
    installFakeHost();
    friendsStore.friends = [friend('1', 'in_game', 'play.example.org'), friend('3', 'in_game', 'mc.example.net'), friend('2', 'in_game', 'PLAY.example.org')];
    render(ServersView);
    const [card, alone] = screen.getAllByTestId('friends-server-card');
    expect(screen.getByText('Where your friends are playing')).toBeTruthy();
    // Each count in its own number.
    expect([card, alone].map((c) => c.querySelector('[data-testid="server-friends-here"]')!.textContent)).toEqual(['2 friends here', '1 friend here']);
    expect(card.querySelector('[data-testid="server-remove"]')).toBeNull();
    expect(screen.getByText('No servers saved yet')).toBeTruthy();

    for (const address of ['Play.Example.org', 'play.example.org']) {
      await fireEvent.click(screen.getByTestId('servers-add'));
      const save = screen.getByTestId('servers-save') as HTMLButtonElement;
      expect(save.disabled).toBe(true);
      await fireEvent.input(screen.getByTestId('servers-address'), { target: { value: address } });
      expect(save.disabled).toBe(false);
      await fireEvent.click(save);
      expect(screen.queryByTestId('servers-form')).toBeNull();
    }
    expect([...screen.getAllByTestId('server-card')].map((c) => c.querySelector('[data-testid="server-name"]')!.textContent))
      .toEqual(['Play.Example.org']);

    await fireEvent.input(screen.getByTestId('servers-search'), { target: { value: '  nothing ' } });
    expect(screen.getByText('No server matches')).toBeTruthy();
    await clearWithoutKeys(screen.getByTestId('servers-search'));
    expect(screen.getAllByTestId('server-card')).toHaveLength(1);
    await fireEvent.input(screen.getByTestId('servers-search'), { target: { value: ' EXAMPLE ' } });
    expect(screen.getAllByTestId('server-card')).toHaveLength(1);
  });

  it('opens the add form with the focus on its first field, whether pressed by the pointer or by a key', async () => {
    installFakeHost();
    render(ServersView);
    const add = screen.getByTestId('servers-add');
    add.focus();
    // Return and Space on a button reach it as a click.
    await fireEvent.click(add);
    await flush();
    expect(document.activeElement).toBe(screen.getByTestId('servers-name'));
  });

  it('copies the address with a toast, removes, and plays through quick join', async () => {
    const host = installFakeHost().on('profile_update', (a) => ({ ...profile(), ...(a.input as object) })).on('game_launch', null)
      .on('channel_info', null);
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (s: string) => { written.push(s); } }, configurable: true });
    savedServersStore.list = [{ id: '1-a', name: 'home', address: 'home.example:25570' }];
    render(ServersView);
    expect(screen.getByText('H')).toBeTruthy();

    await fireEvent.click(screen.getByTestId('server-copy'));
    await flush();
    expect(written).toEqual(['home.example:25570']);
    expect(toasts.items.map((t) => [t.kind, t.title, t.body])).toEqual([['success', 'Address copied', 'home.example:25570']]);

    await fireEvent.click(screen.getByTestId('server-play'));
    await flush(); await flush(); await flush();
    expect(host.calls.filter((c) => c.name === 'profile_update').map((c) => (c.args.input as { quick_join: unknown }).quick_join))
      .toEqual(['home.example:25570', null]);
    expect(host.names()).toContain('game_launch');

    await fireEvent.click(screen.getByTestId('server-remove'));
    expect(screen.queryAllByTestId('server-card')).toHaveLength(0);
  });

  it('keeps play disabled while a launch is in flight or the selected profile runs, and does nothing without a profile', async () => {
    const host = installFakeHost();
    savedServersStore.list = [{ id: '1-a', name: 'home', address: 'home.example' }];
    render(ServersView);
    const play = () => screen.getByTestId('server-play') as HTMLButtonElement;
    expect(play().disabled).toBe(false);
    gameStore.launching = 'other';
    await flush();
    expect(play().disabled).toBe(true);
    gameStore.launching = null;
    gameStore.running = [{ instance_id: 'i1', profile_id: 'p1', profile_name: 'Survival', pid: 1, started_at: 1 }];
    await flush();
    expect(play().disabled).toBe(true);

    gameStore.running = [];
    profilesStore.list = [];
    await flush();
    await fireEvent.click(play());
    await flush();
    expect(host.calls).toEqual([]);
  });
});
