import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import FriendsView from '../views/friends/FriendsView.svelte';
import FriendsSidebar from '../views/friends/FriendsSidebar.svelte';
import HomeView from '../views/home/HomeView.svelte';
import NotificationsMenu from '../components/chrome/NotificationsMenu.svelte';
import { FriendsStore, friendsStore } from '../stores/friends.svelte';
import { sortFriends } from '../lib/friends';
import { router } from '../stores/app.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { gameStore } from '../stores/game.svelte';
import { mcAccountsStore } from '../stores/mcAccounts.svelte';
import { modals } from '../stores/modals.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { Friend, FriendRequest, ProfileView } from '../lib/types';
import { profile, settings } from './fixtures';
import { clearWithoutKeys, flush, installFakeHost, type FakeHost } from './fakeHost';

const friend = (id: string, status = 'online', over: Partial<Friend> = {}): Friend => ({
  id, display_name: id, minecraft_uuid: null, minecraft_name: null, avatar_url: null,
  presence: { status, server: null, since: null }, since: null, ...over,
});
const request = (id: string, userId: string, direction = 'incoming'): FriendRequest => ({
  id, direction, user: { id: userId, display_name: userId }, created_at: null,
});
const titles = () => toasts.items.map((t) => t.title);

beforeEach(() => {
  toasts.items = [];
  modals.stack = [];
  settingsStore.value = settings();
  sessionStore.status = 'signed_in';
  sessionStore.user = { id: 'me', display_name: 'Me' } as never;
  friendsStore.reset();
});

describe('FriendsStore events', () => {
  async function store(host: FakeHost) {
    const s = new FriendsStore();
    await s.init();
    host.on('friends_get', { friends: [friend('ann'), friend('bob', 'offline')], requests: [request('r1', 'cid')], blocked: [] });
    await s.load();
    return s;
  }

  it.each([
    ['a request already listed', { type: 'friend_request', request: request('r1', 'cid') }, ['ann', 'bob'], ['r1'], []],
    ['an outgoing request', { type: 'friend_request', request: request('r2', 'dan', 'outgoing') }, ['ann', 'bob'], ['r1', 'r2'], []],
    ['an incoming request', { type: 'friend_request', request: request('r3', 'eve') }, ['ann', 'bob'], ['r1', 'r3'], ['eve sent you a friend request']],
    ['an accepted request of a listed friend', { type: 'friend_accepted', friend: friend('ann', 'offline') }, ['bob', 'ann'], ['r1'], []],
    ['an accepted request of a newcomer', { type: 'friend_accepted', friend: friend('cid', 'offline') }, ['ann', 'bob', 'cid'], [], []],
    ['presence for a stranger', { type: 'presence', user_id: 'zed', presence: { status: 'in_game', server: 'x', since: null } }, ['ann', 'bob'], ['r1'], []],
    ['a friend removed', { type: 'friend_removed', user_id: 'ann' }, ['bob'], ['r1'], []],
    ['an unknown type', { type: 'session_revoked' }, ['ann', 'bob'], ['r1'], []],
  ])('%s', async (_n, event, friends, requests, toastTitles) => {
    const host = installFakeHost();
    const s = await store(host);
    const before = s.friends;
    host.emit('friends://event', event);
    expect(s.friends.map((f) => f.id)).toEqual(friends);
    expect(s.requests.map((r) => r.id)).toEqual(requests);
    expect(titles()).toEqual(toastTitles);
    if (event.type === 'presence' || event.type === 'session_revoked') expect(s.friends).toBe(before);
  });

  it('gives a friend a new presence and leaves the others alone', async () => {
    const host = installFakeHost();
    const s = await store(host);
    const bob = s.friends[1];
    host.emit('friends://event', { type: 'presence', user_id: 'ann', presence: { status: 'in_game', server: 'play.example.org', since: null } });
    expect(s.friends[0].presence).toEqual({ status: 'in_game', server: 'play.example.org', since: null });
    expect(s.friends[1]).toBe(bob);
    expect(s.onlineCount).toBe(1);
  });

  it('numbers invites from 1 with the page time and names the inviter in the toast', async () => {
    const host = installFakeHost();
    const s = await store(host);
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    host.emit('friends://event', { type: 'invite', from: { id: 'ann', display_name: 'ann' }, server: 'play.example.org' });
    host.emit('friends://event', { type: 'invite', from: { id: 'bob', display_name: 'bob' }, server: null });
    vi.restoreAllMocks();
    expect(s.invites.map((i) => [i.id, i.server, i.at])).toEqual([[1, 'play.example.org', 1234], [2, null, 1234]]);
    expect(toasts.items.map((t) => [t.kind, t.title, t.body])).toEqual([
      ['info', 'ann invited you to play', 'play.example.org'], ['info', 'bob invited you to play', undefined]]);
    s.dismissInvite(1);
    expect(s.invites.map((i) => i.id)).toEqual([2]);
  });

  it('takes the connection state whole, keeps the lists on a failed load and the connection on reset', async () => {
    const host = installFakeHost();
    const s = await store(host);
    host.emit('friends://connection', { state: 'connecting', retry_in_secs: 4 });
    expect(s.connection).toEqual({ state: 'connecting', retry_in_secs: 4 });
    host.on('friends_get', () => { throw { kind: 'network', message: 'offline' }; });
    s.loading = true;
    await s.load();
    expect([s.friends.length, s.requests.length, s.loading, toasts.items.length]).toEqual([2, 1, false, 0]);
    s.reset();
    expect([s.friends, s.requests, s.blocked, s.invites, s.loading]).toEqual([[], [], [], [], true]);
    expect(s.connection.state).toBe('connecting');
  });
});

describe('FriendsStore own changes', () => {
  it.each([
    ['accepting an incoming request', request('r1', 'ann'), true, 'friend_answer', { id: 'r1', accept: true }],
    ['declining an incoming request', request('r1', 'ann'), false, 'friend_answer', { id: 'r1', accept: false }],
    ['cancelling an outgoing request, whatever the flag', request('r2', 'bob', 'outgoing'), true, 'friend_cancel', { id: 'r2' }],
  ])('%s sends the right command and reloads', async (_n, req, accept, command, args) => {
    const host = installFakeHost().on('friend_answer', null).on('friend_cancel', null).on('friends_get', { friends: [], requests: [], blocked: [] });
    await friendsStore.answer(req, accept);
    expect(host.names()).toEqual([command, 'friends_get']);
    expect(host.argsOf(command)).toEqual(args);
  });

  it('shows a failed answer as a toast and keeps the lists', async () => {
    const host = installFakeHost().on('friend_answer', () => { throw { kind: 'network', message: 'The service cannot be reached' }; });
    friendsStore.requests = [request('r1', 'ann')];
    await friendsStore.answer(friendsStore.requests[0], true);
    expect(host.names()).toEqual(['friend_answer']);
    expect(titles()).toEqual(['The service cannot be reached']);
    expect(friendsStore.requests.map((r) => r.id)).toEqual(['r1']);
  });

  it('blocks from the row menu only after the confirmation with its body, then reloads', async () => {
    const host = installFakeHost().on('friend_block', null).on('friends_get', { friends: [], requests: [], blocked: [{ id: 'ann', display_name: 'ann' }] });
    friendsStore.friends = [friend('ann')];
    friendsStore.loading = false;
    render(FriendsView);
    await fireEvent.click(screen.getByTestId('friend-actions'));
    await fireEvent.click(screen.getByTestId('friend-block'));
    expect(modals.stack[0].props).toMatchObject({ title: 'Block ann?', confirmLabel: 'Block', danger: true,
      body: 'They will be removed from your friends and can’t send you requests or invites.' });
    modals.stack[0].resolve(true);
    modals.stack = [];
    await flush(); await flush();
    expect(host.names()).toEqual(['friend_block', 'friends_get']);
    expect(host.argsOf('friend_block')).toEqual({ user_id: 'ann', block: true });
    expect(friendsStore.blocked.map((b) => b.id)).toEqual(['ann']);
  });
});

describe('friends order', () => {
  it('puts players in game first, then online, away and offline, and equal statuses by name', () => {
    const list = [friend('Otto', 'offline'), friend('zoe', 'online'), friend('Ida', 'in_game'), friend('Ada', 'online'),
      friend('Bea', 'away'), friend('ärger', 'offline'), friend('Mia', 'gone')];
    expect(sortFriends(list, 'en').map((f) => f.id)).toEqual(['Ida', 'Ada', 'zoe', 'Bea', 'ärger', 'Mia', 'Otto']);
    expect(list[0].id).toBe('Otto');
  });
});

describe('friends view', () => {
  it('shows the core refusal under the add field and refuses a blank name itself', async () => {
    const host = installFakeHost().on('friends_get', { friends: [], requests: [], blocked: [] })
      .on('friend_request', () => { throw { kind: 'invalid', message: 'Enter a Qelm display name (3-16 letters, digits or underscores)' }; });
    friendsStore.loading = false;
    router.go('friends', 'add');
    render(FriendsView);
    await flush();
    const input = screen.getByTestId('friends-add-input') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.maxLength).toBe(32);
    const submit = screen.getByTestId('friends-add-submit') as HTMLButtonElement;
    await fireEvent.input(input, { target: { value: '   ' } });
    expect(submit.disabled).toBe(true);
    await fireEvent.input(input, { target: { value: ' a b ' } });
    await fireEvent.click(submit);
    await flush(); await flush();
    expect(host.argsOf('friend_request')).toEqual({ name: 'a b' });
    expect(screen.getByRole('alert').textContent).toBe('Enter a Qelm display name (3-16 letters, digits or underscores)');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    router.go('home');
  });

  it('has tabs of one tab stop that arrows, Home and End move through, each naming the panel it shows', async () => {
    installFakeHost();
    friendsStore.friends = [friend('ann'), friend('bob')];
    friendsStore.loading = false;
    render(FriendsView);
    const rows = () => screen.queryAllByTestId('friend-select').length;
    // The search filters until it is emptied, by keystrokes or not.
    await fireEvent.input(screen.getByTestId('friends-search'), { target: { value: 'AN' } });
    expect(rows()).toBe(1);
    await clearWithoutKeys(screen.getByTestId('friends-search'));
    expect(rows()).toBe(2);

    const tabs = screen.getAllByRole('tab');
    const panel = screen.getByRole('tabpanel');
    tabs[0].focus();
    for (const [key, to] of [['ArrowRight', 1], ['ArrowRight', 2], ['ArrowRight', 0], ['ArrowLeft', 2], ['Home', 0], ['End', 2]] as const) {
      await fireEvent.keyDown(document.activeElement!, { key });
      await flush();
      const shown = `${key} to tab ${to}`;
      expect(tabs.map((t) => t.getAttribute('aria-selected')), shown).toEqual([0, 1, 2].map((i) => String(i === to)));
      expect(tabs.map((t) => t.tabIndex), shown).toEqual([0, 1, 2].map((i) => (i === to ? 0 : -1)));
      expect(document.activeElement, shown).toBe(tabs[to]);
      expect(tabs[to].getAttribute('aria-controls'), shown).toBe(panel.id);
      expect(panel.getAttribute('aria-labelledby'), shown).toBe(tabs[to].id);
    }
    expect(screen.getByText('Nobody is blocked')).toBeTruthy();
  });

  it('drops the detail panel when the selected friend is removed, and only after the confirmation', async () => {
    const host = installFakeHost().on('friend_remove', null);
    await friendsStore.init();
    friendsStore.friends = [friend('ann', 'in_game', { presence: { status: 'in_game', server: 'play.example.org', since: null } }), friend('bob')];
    friendsStore.loading = false;
    render(FriendsView);
    await fireEvent.click(screen.getAllByTestId('friend-select')[0]);
    expect(screen.getByTestId('friend-detail-name').textContent).toBe('ann');
    await fireEvent.click(screen.getByTestId('friend-detail-remove'));
    expect(modals.stack[0].props.title).toBe('Remove ann from your friends?');
    modals.stack[0].resolve(false);
    modals.stack = [];
    await flush();
    expect(host.names()).not.toContain('friend_remove');
    expect(screen.getByTestId('friend-detail-name').textContent).toBe('ann');
    // Gone by an event from elsewhere: the panel follows the list.
    host.emit('friends://event', { type: 'friend_removed', user_id: 'ann' });
    await flush();
    expect(screen.queryByTestId('friend-detail-name')).toBeNull();
    expect(screen.getByText('Select a friend')).toBeTruthy();
  });

  it('draws a peer name made of markup as text', async () => {
    friendsStore.friends = [friend('x', 'online', { display_name: '<img src=x onerror=alert(1)>' })];
    friendsStore.loading = false;
    render(FriendsSidebar);
    expect(screen.getByTestId('friend-name').textContent).toBe('<img src=x onerror=alert(1)>');
    expect(screen.getByTestId('friends-sidebar').querySelector('img[src="x"]')).toBeNull();
  });
});

describe('friends sidebar on the home view', () => {
  it('flips friends_sidebar_open with the hide and show buttons and saves it', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('settings_set', (a) => a.settings);
    friendsStore.loading = false;
    friendsStore.requests = [request('r1', 'cid')];
    friendsStore.friends = [friend('ann'), friend('bob', 'offline')];
    render(HomeView);
    expect(screen.getByTestId('friends-pending').textContent!.trim()).toBe('1 pending request');
    expect(screen.getByTestId('home-friends-online').textContent!.trim()).toBe('1 friend online');
    await fireEvent.click(screen.getByTestId('friends-hide'));
    await vi.advanceTimersByTimeAsync(300);
    expect((host.argsOf('settings_set')!.settings as { friends_sidebar_open: boolean }).friends_sidebar_open).toBe(false);
    expect(screen.queryByTestId('friends-sidebar')).toBeNull();
    await fireEvent.click(screen.getByTestId('friends-show'));
    await vi.advanceTimersByTimeAsync(300);
    expect((host.argsOf('settings_set')!.settings as { friends_sidebar_open: boolean }).friends_sidebar_open).toBe(true);
    expect(screen.getByTestId('friends-sidebar')).toBeTruthy();
  });
});

describe('an invite joined from the bell', () => {
  beforeEach(() => {
    appInfoStore.info = { mock: false, ms_configured: false } as never;
    mcAccountsStore.list = [];
    gameStore.running = [];
    gameStore.launching = null;
    profilesStore.list = [profile({ quick_join: 'home.example' })];
  });

  async function joinFromBell(host: FakeHost) {
    host.on('profile_update', (a) => ({ ...profile(), ...(a.input as object) }));
    friendsStore.invites = [{ id: 7, from: { id: 'ann', display_name: 'ann' }, server: 'play.example.org', at: 1 }];
    render(NotificationsMenu);
    await fireEvent.click(screen.getByTestId('notifications-bell'));
    await fireEvent.click(screen.getByTestId('invite-join'));
    for (let i = 0; i < 6; i++) await flush();
    return host.calls.filter((c) => c.name === 'profile_update').map((c) => (c.args.input as ProfileView).quick_join);
  }

  it('puts the earlier quick_join back after a failed launch and keeps the invite', async () => {
    const host = installFakeHost().on('game_launch', () => { throw { kind: 'io', message: 'no java' }; });
    expect(await joinFromBell(host)).toEqual(['play.example.org', 'home.example']);
    expect(friendsStore.invites.map((i) => i.id)).toEqual([7]);
    expect(titles()).toEqual(['The game could not be started']);
    expect(profilesStore.list[0].quick_join).toBe('home.example');
  });

  it('launches into the server, puts the earlier quick_join back and dismisses the invite', async () => {
    const host = installFakeHost().on('game_launch', { instance_id: 'i1' }).on('channel_info', null);
    expect(await joinFromBell(host)).toEqual(['play.example.org', 'home.example']);
    expect(host.names()).toContain('game_launch');
    expect(friendsStore.invites).toEqual([]);
  });
});
