// Starting a profile's game from any control that starts it, against a core whose answers come as
// late as a busy launcher's: one game per start, every such control busy from the press until the
// page knows the game runs, and a quick join's address gone from the profile once the game ends.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import NotificationsMenu from '../components/chrome/NotificationsMenu.svelte';
import FriendsView from '../views/friends/FriendsView.svelte';
import LaunchButton from '../views/home/LaunchButton.svelte';
import ProfileCard from '../views/profiles/ProfileCard.svelte';
import ServerCard from '../views/servers/ServerCard.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { friendsStore } from '../stores/friends.svelte';
import { gameStore } from '../stores/game.svelte';
import { mcAccountsStore } from '../stores/mcAccounts.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { ProfileInput, ProfileView, RunningGameInfo } from '../lib/types';
import { profile, settings } from './fixtures';
import { installFakeHost } from './fakeHost';

const ADDRESS = 'play.example:25565';
const EARLIER = 'home.example';

/** One profile on the core's disk and room for one game. A change lands when asked and answers
 *  40 ms later; a listing reads when asked and answers 120 ms later; a launch starts the game when
 *  asked (its "running" event at once) and answers 40 ms later; the running list is read when asked
 *  and answers 150 ms later. */
let instances = 0;

function lateCore(stored: ProfileView) {
  let disk = stored;
  // Fresh for every game, as the core's are.
  let instance = '';
  let games: RunningGameInfo[] = [];
  const joined: (string | null)[] = [];
  const later = <T>(ms: number, value: T) => new Promise<T>((r) => setTimeout(() => r(value), ms));
  const host = installFakeHost()
    .on('profile_update', (a) => later(40, (disk = { ...disk, ...(a.input as ProfileInput) })))
    .on('profiles_list', () => later(120, [disk]))
    .on('games_running', () => later(150, games))
    .on('channel_info', null)
    .on('game_launch', (a) => {
      if (games.length) return Promise.reject({ kind: 'conflict', message: `${disk.name} is already running` });
      joined.push(disk.quick_join);
      instance = `i${++instances}`;
      games = [{ instance_id: instance, profile_id: String(a.profile_id), profile_name: disk.name, pid: 1, started_at: 1 }];
      host.emit('game://state', { instance_id: instance, profile_id: a.profile_id, state: 'running', exit_code: null, crash_report: null });
      return later(40, instance);
    });
  return {
    host,
    stored: () => disk,
    /** The quick_join each started game was given. */
    joined,
    updates: () => host.calls.filter((c) => c.name === 'profile_update').map((c) => (c.args.input as ProfileInput).quick_join),
    end() {
      games = [];
      host.emit('game://state', { instance_id: instance, profile_id: disk.id, state: 'exited', exit_code: 0, crash_report: null });
    },
  };
}

const byId = (id: string) => screen.queryByTestId(id) as HTMLButtonElement | null;
// A control that is gone has made way for the playing face or closed with its menu: it starts nothing.
const busy = (id: string) => byId(id)?.disabled ?? true;

async function started(core: ReturnType<typeof lateCore>) {
  profilesStore.list = [core.stored()];
  const ready = gameStore.init();
  await vi.advanceTimersByTimeAsync(150);
  await ready;
}

beforeEach(() => {
  vi.useFakeTimers();
  toasts.items = [];
  settingsStore.value = settings();
  appInfoStore.info = { mock: false, ms_configured: false } as never;
  mcAccountsStore.list = [];
  sessionStore.status = 'signed_in';
  sessionStore.user = { id: 'me', display_name: 'Me' } as never;
  friendsStore.reset();
  gameStore.launching = null;
  gameStore.running = [];
});

describe('Play on this server pressed twice', () => {
  it('starts one game and leaves quick_join as it was once the game ends', async () => {
    const core = lateCore(profile({ quick_join: EARLIER }));
    await started(core);
    render(ServerCard, { name: 'home', address: ADDRESS });

    await fireEvent.click(byId('server-play')!);
    const free: number[] = [];
    for (let t = 10; t <= 400; t += 10) {
      await vi.advanceTimersByTimeAsync(10);
      if (!busy('server-play')) free.push(t);
      if (t === 100) await fireEvent.click(byId('server-play')!);
    }
    core.end();
    await vi.advanceTimersByTimeAsync(400);

    expect(core.stored().quick_join).toBe(EARLIER);
    // The record the next press takes its earlier value from, after every late answer came in.
    expect(profilesStore.byId('p1')!.quick_join).toBe(EARLIER);
    expect(core.joined).toEqual([ADDRESS]);
    expect(core.updates()).toEqual([ADDRESS, EARLIER]);
    expect(free, 'moments the button could start again while the game was starting or running').toEqual([]);
    expect(busy('server-play')).toBe(false);
    expect(toasts.items).toEqual([]);

    // A later ordinary Play starts the game without the server.
    void gameStore.launch('p1');
    await vi.advanceTimersByTimeAsync(400);
    expect(core.joined).toEqual([ADDRESS, EARLIER]);
  });
});

describe('every control that starts a profile', () => {
  const CONTROLS = ['launch-button', 'profile-play', 'server-play', 'friend-join', 'invite-join'];
  const INVITE = { id: 7, from: { id: 'ann', display_name: 'ann' }, server: ADDRESS, at: 1 };

  async function renderAll() {
    friendsStore.friends = [{
      id: 'ann', display_name: 'ann', minecraft_uuid: null, minecraft_name: null, avatar_url: null,
      presence: { status: 'in_game', server: ADDRESS, since: null }, since: null,
    }];
    friendsStore.loading = false;
    friendsStore.invites = [INVITE];
    render(LaunchButton);
    render(ProfileCard, { profile: profilesStore.list[0] });
    render(ServerCard, { name: 'home', address: ADDRESS });
    render(FriendsView);
    await fireEvent.click(screen.getAllByTestId('friend-select')[0]);
    render(NotificationsMenu);
    await openBell();
  }

  async function openBell() {
    if (!byId('invite-join')) await fireEvent.click(screen.getByTestId('notifications-bell'));
  }

  it.each(CONTROLS)('pressing %s keeps them all busy until the game runs, and starts one game', async (pressed) => {
    const core = lateCore(profile({ quick_join: EARLIER }));
    await started(core);
    await renderAll();
    for (const id of CONTROLS) expect(busy(id), `${id} before the press`).toBe(false);

    await fireEvent.click(byId(pressed)!);
    // The invite's menu closes as it joins; open again, its Join must not start a second game.
    await openBell();
    const free = new Set<string>();
    for (let t = 10; t <= 400; t += 10) {
      await vi.advanceTimersByTimeAsync(10);
      for (const id of CONTROLS) if (!busy(id)) free.add(`${id} at ${t} ms`);
      if (t === 100) for (const id of CONTROLS) if (byId(id)) await fireEvent.click(byId(id)!);
    }
    expect([...free]).toEqual([]);
    expect(core.joined.length).toBe(1);

    core.end();
    await vi.advanceTimersByTimeAsync(400);
    // A joined invite is gone; another one comes.
    if (pressed === 'invite-join') expect(friendsStore.invites).toEqual([]);
    friendsStore.invites = [INVITE];
    await openBell();
    for (const id of CONTROLS) expect(busy(id), `${id} after the game ended`).toBe(false);
    expect(core.stored().quick_join).toBe(EARLIER);
  });
});
