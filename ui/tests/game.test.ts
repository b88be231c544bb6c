import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { render, screen } from '@testing-library/svelte';
import ToastHost from '../components/ToastHost.svelte';
import { appendLines, GameStore, gameStore, LOG_KEEP } from '../stores/game.svelte';
import { UpdaterStore } from '../stores/updater.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { mcAccountsStore } from '../stores/mcAccounts.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import { modals } from '../stores/modals.svelte';
import { followSelectedProfile } from '../stores/startup.svelte';
import { etaText, launchView, percentText, barValue } from '../lib/launch';
import type { AppInfo, ChannelStatus, InstallProgress, ProfileView } from '../lib/types';
import { profile, settings } from './fixtures';
import { flush, installFakeHost } from './fakeHost';

const status = (over: Partial<ChannelStatus> = {}): ChannelStatus => ({
  channel: 'stable', minecraft_version: '26.3', latest_version: '0.3.0', installed_version: null,
  download_size: 46 * 1024 * 1024, update_available: false, offline: false, ...over,
});

const prog = (over: Partial<InstallProgress> = {}): InstallProgress => ({
  profile_id: 'p1', phase: 'downloading', done_bytes: 0, total_bytes: 100, files_done: 0, files_total: 1, bytes_per_sec: 0, ...over,
});

const info = (over: Partial<AppInfo> = {}): AppInfo => ({
  version: '0.1.19', mock: true, dev_tools: true, domain: 'x', web_base: 'https://x', platform: 'linux-x86_64',
  ms_configured: false, updater_configured: false, release_key_configured: false, start_minimized: false, updates_by_system: false, package_repository: false, ...over,
});

beforeEach(() => {
  toasts.items = [];
  modals.stack = [];
  settingsStore.value = settings();
  appInfoStore.info = info();
  mcAccountsStore.list = [];
  mcAccountsStore.gateSkipped = false;
  profilesStore.list = [profile()];
});

describe('launch control', () => {
  const P = profile();
  it.each([
    ['no profile', null, null, '', false],
    ['no status yet', P, null, 'Qelm Client', false],
    ['offline with a build', P, status({ offline: true, installed_version: '0.2.9' }), 'Offline · Qelm Client 0.2.9', false],
    ['offline without a build', P, status({ offline: true }), 'Offline · nothing installed yet', true],
    ['no release', P, status({ latest_version: null }), 'No release yet. Check back soon.', true],
    ['will update', P, status({ installed_version: '0.2.9', update_available: true }), 'Updates to Qelm Client 0.3.0', false],
    ['beta installed', P, status({ channel: 'beta', installed_version: '0.3.0' }), 'Qelm Client 26.3 · Beta', false],
    ['installed', profile({ minecraft_version: '26.2' }), status({ installed_version: '0.3.0' }), 'Qelm Client 26.2', false],
    ['will install', P, status(), 'Installs Qelm Client 26.3 · 46.0 MB', false],
  ])('%s', (_n, p, s, line, blocked) => {
    const v = launchView(p, s, null, null, false);
    expect([v.subLine, v.blocked, v.face]).toEqual([line, blocked, 'launch']);
  });

  it('shows exactly one face: progress of this profile, then playing, then the button', () => {
    const P2 = profile({ id: 'p2' });
    expect(launchView(P, status(), prog(), null, true).face).toBe('installing');
    expect(launchView(P2, status(), prog(), null, false).face).toBe('launch');
    // A final phase while the launch still runs is "starting" again.
    const done = launchView(P, status(), prog({ phase: 'done' }), 'p1', false);
    expect([done.face, done.starting]).toEqual(['launch', true]);
    expect(launchView(P, status(), null, null, true).face).toBe('playing');
  });

  it.each([
    ['total 0', prog({ total_bytes: 0, done_bytes: 5, bytes_per_sec: 10 }), '', null],
    ['rate 0', prog({ done_bytes: 50 }), '50%', ''],
    ['done above total', prog({ done_bytes: 150, bytes_per_sec: 1 }), '100%', '0s left'],
    ['seconds rounded up', prog({ done_bytes: 0, total_bytes: 101, bytes_per_sec: 2 }), '0%', '51s left'],
    ['minutes rounded up', prog({ done_bytes: 0, total_bytes: 6100, bytes_per_sec: 100 }), '0%', '2 min left'],
  ])('percentage and time left with %s', (_n, p, pct, eta) => {
    expect(percentText(p)).toBe(pct);
    if (eta !== null) expect(etaText(p)).toBe(eta);
  });

  it('draws a measurable bar only while bytes are counted', () => {
    expect(barValue(prog({ phase: 'extracting', done_bytes: 50 }))).toBeNull();
    expect(barValue(prog({ phase: 'runtime', done_bytes: 50 }))).toBe(0.5);
    expect(barValue(prog({ phase: 'downloading', done_bytes: 500 }))).toBe(1);
  });
});

describe('GameStore events', () => {
  it('clears a finished install after 600 ms, but never a newer one', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('games_running', []);
    const g = new GameStore();
    await g.init();
    host.emit('install://progress', prog({ phase: 'done' }));
    vi.advanceTimersByTime(300);
    const newer = prog({ phase: 'manifest' });
    host.emit('install://progress', newer);
    vi.advanceTimersByTime(400);
    expect(g.progress).toBe(newer);
    expect(g.installing).toBe(true);
    host.emit('install://progress', prog({ phase: 'failed' }));
    expect(g.installing).toBe(false);
    vi.advanceTimersByTime(600);
    expect(g.progress).toBeNull();
  });

  it('reloads the versions list of the installed channel when an install ends, and only then', async () => {
    const entry = (installed: string | null) => ({ version: '0.3.0', minecraft_version: '26.3', installed_version: installed, download_size: 1 });
    let answer = [entry(null)];
    const host = installFakeHost().on('games_running', []).on('game_versions', () => answer);
    const g = new GameStore();
    await g.init();
    await g.loadVersions('stable');
    answer = [entry('0.3.0')];
    for (const phase of ['downloading', 'failed', 'cancelled']) host.emit('install://progress', prog({ phase }));
    host.emit('install://progress', prog({ profile_id: 'unknown', phase: 'done' }));
    await flush();
    expect(host.calls.filter((c) => c.name === 'game_versions')).toHaveLength(1);
    host.emit('install://progress', prog({ phase: 'done' }));
    await vi.waitFor(() => expect(g.versions.stable?.[0].installed_version).toBe('0.3.0'));
    expect(host.argsOf('game_versions')).toEqual({ channel: 'stable' });
  });

  it('keeps the newest 3000 lines per instance', () => {
    const g = new GameStore();
    const lines = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({ text: `l${from + i}`, stream: 'out' }));
    g.onLog({ instance_id: 'i1', lines: lines(3000) });
    g.onLog({ instance_id: 'i1', lines: lines(50, 3000) });
    const kept = g.logs.i1;
    expect([kept.length, kept[0].text, kept.at(-1)!.text]).toEqual([LOG_KEEP, 'l50', 'l3049']);
    expect(appendLines([], lines(5000)).length).toBe(LOG_KEEP);
  });

  it('takes a log answer only while the instance still has no lines', async () => {
    const host = installFakeHost();
    const held = host.hold('game_log');
    const g = new GameStore();
    const pending = g.loadLog('i1');
    g.onLog({ instance_id: 'i1', lines: [{ text: 'live', stream: 'out' }] });
    await flush();
    held[0].release([{ text: 'old', stream: 'out' }]);
    await pending;
    expect(g.logs.i1.map((l) => l.text)).toEqual(['live']);
  });

  it('follows the running state, and opens the crash dialog with the profile name', async () => {
    const host = installFakeHost().on('games_running', [{ instance_id: 'i1', profile_id: 'p1', profile_name: 'Survival', pid: 7, started_at: 1 }])
      .on('profiles_list', [profile()]);
    settingsStore.value = settings({ open_console_on_launch: true });
    const g = new GameStore();
    await g.init();
    host.emit('game://state', { instance_id: 'i1', profile_id: 'p1', state: 'running', exit_code: null, crash_report: null });
    await flush();
    expect([g.running.length, g.consoleInstance, g.consoleOpen]).toEqual([1, 'i1', true]);
    expect(host.names()).toContain('profiles_list');
    host.emit('game://state', { instance_id: 'i1', profile_id: 'p1', state: 'crashed', exit_code: 101, crash_report: null });
    expect(g.running).toEqual([]);
    expect(modals.stack[0].props.profileName).toBe('Survival');
  });
});

describe('GameStore running list', () => {
  // The core lists a game until just after it announced its end, and a list is read when asked.
  const game = { instance_id: 'i1', profile_id: 'p1', profile_name: 'Survival', pid: 7, started_at: 1 };
  const state = (s: string) => ({ instance_id: 'i1', profile_id: 'p1', state: s, exit_code: null, crash_report: null });
  it.each([
    ['a list read before the end answered after it', ['running', 'exited', 'answer 1'], []],
    ['a list read before the start answered after a newer one', ['refresh', 'running', 'answer 2', 'answer 1'], ['i1']],
  ])('%s', async (_n, steps, expected) => {
    let listed: unknown[] = [];
    const answers: (() => void)[] = [];
    const host = installFakeHost().on('profiles_list', [profile()])
      .on('games_running', () => { const read = listed; return new Promise((r) => answers.push(() => r(read))); });
    const g = new GameStore();
    void g.init();
    await flush();
    answers.shift()!();
    for (const step of steps) {
      if (step === 'refresh') void g.refreshRunning();
      else if (step === 'running') { listed = [game]; host.emit('game://state', state('running')); }
      else if (step === 'exited') host.emit('game://state', state('exited'));
      else answers[Number(step.split(' ')[1]) - 1]();
      await flush();
    }
    expect(g.running.map((r) => r.instance_id)).toEqual(expected);
  });
});

describe('GameStore.launch', () => {
  const failWith = (kind: string, message = 'nope') => () => { throw { kind, message }; };

  it.each([
    ['no_minecraft_account', true, null, true],
    ['no_minecraft_account', false, { kind: 'warning', title: 'Add a Minecraft account first', action: 'Add Microsoft account' }, false],
    ['reauth_required', false, { kind: 'warning', title: 'Sign in to Steve again', action: 'Sign in again' }, false],
    ['not_configured', false, { kind: 'error', title: 'This build is not fully configured', body: 'Sign in to Steve again' }, false],
    ['game', false, { kind: 'error', title: 'The game could not be started', body: 'Sign in to Steve again' }, false],
  ])('routes %s (Microsoft sign-in available: %s)', async (kind, ms, toast, gate) => {
    installFakeHost().on('game_launch', failWith(kind, 'Sign in to Steve again'));
    appInfoStore.info = info({ mock: ms, ms_configured: false });
    mcAccountsStore.list = [{ uuid: 'u', name: 'Steve', skin_url: null, added_at: 1, needs_reauth: false, mock: true }];
    mcAccountsStore.gateSkipped = true;
    const g = new GameStore();
    await g.launch('p1');
    expect(g.launching).toBeNull();
    expect(mcAccountsStore.gateSkipped).toBe(!gate);
    const t = toasts.items[0];
    expect(t ? { kind: t.kind, title: t.title, ...(t.body && kind !== 'no_minecraft_account' ? { body: t.body } : {}), ...(t.action ? { action: t.action.label } : {}) } : null)
      .toEqual(toast);
  });

  it('opens the gate instead of launching when sign-in is available and no account is selected', async () => {
    const host = installFakeHost();
    appInfoStore.info = info({ mock: true });
    mcAccountsStore.gateSkipped = true;
    await new GameStore().launch('p1');
    expect(host.names()).not.toContain('game_launch');
    expect(mcAccountsStore.gateNeeded).toBe(true);
  });

  it('ignores a second launch while one is in flight', async () => {
    appInfoStore.info = info({ mock: false });
    const host = installFakeHost();
    const held = host.hold('game_launch');
    const g = new GameStore();
    const first = g.launch('p1');
    await g.launch('p1');
    await flush();
    expect(held.length).toBe(1);
    held[0].release('i1');
    await first;
    expect(g.launching).toBeNull();
  });
});

describe('GameStore.install', () => {
  it.each([
    ['an install', false, () => ({ channel: 'stable', version: '0.3.0' }), ['success: Qelm Client 0.3.0 is installed'], true],
    ['a verification', true, () => ({ channel: 'stable', version: '0.3.0' }), ['success: All game files verified'], true],
    ['a failed install', false, () => { throw { kind: 'network', message: 'Download failed: connection reset' }; },
      ['error: Installation failed Download failed: connection reset'], false],
  ])('tells the outcome of %s in the page', async (_n, verify, answer, shown, refreshed) => {
    const host = installFakeHost().on('game_install', answer).on('channel_info', status()).on('game_versions', []);
    render(ToastHost);
    await gameStore.install('p1', verify);
    await flush();
    expect(host.argsOf('game_install')).toEqual({ profile_id: 'p1', verify });
    expect(screen.queryAllByTestId('toast').map((t) => `${t.dataset.kind}: ${t.textContent!.replace(/\s+/g, ' ').replace('Dismiss', '').trim()}`))
      .toEqual(shown);
    expect(host.names().includes('game_versions')).toBe(refreshed);
  });
});

describe('GameStore.onProgress', () => {
  // The versions list marks installed builds: an install that ends refreshes the list of its
  // profile's channel, but only when that list was ever loaded (nothing shows one never asked for).
  it.each([
    ['done, channel loaded', 'done', 'stable', 1],
    ['done, channel never loaded', 'done', 'beta', 0],
    ['failed, channel loaded', 'failed', 'stable', 0],
  ] as const)('an install that ended: %s', async (_n, phase, loaded, reloads) => {
    const host = installFakeHost().on('game_versions', []);
    profilesStore.list = [profile({ id: 'p1', channel: 'stable' })];
    const g = new GameStore();
    g.versions = { [loaded]: [] };
    g.onProgress({ profile_id: 'p1', phase, done_bytes: 1, total_bytes: 1, files_done: 1, files_total: 1, bytes_per_sec: 0 } as InstallProgress);
    await flush();
    expect(host.calls.filter((c) => c.name === 'game_versions').map((c) => c.args)).toEqual(Array(reloads).fill({ channel: 'stable' }));
  });
});

describe('GameStore.quickJoin', () => {
  it('puts back the earlier quick_join after a failed launch and keeps an edit made meanwhile', async () => {
    appInfoStore.info = info({ mock: false });
    profilesStore.list = [profile({ quick_join: 'home.example' })];
    const host = installFakeHost().on('profile_update', (a) => ({ ...profile(), ...(a.input as object) }));
    const held = host.hold('game_launch');
    host.on('profile_update', (a) => ({ ...profile(), ...(a.input as object) }));
    const pending = gameStore.quickJoin('play.example:25565');
    await flush();
    // The player renames the profile while the game starts.
    profilesStore.list = [{ ...profilesStore.list[0], name: 'Renamed' }];
    held[0].fail({ kind: 'invalid', message: 'Invalid server address: play.example:25565' });
    await pending;
    const updates = host.calls.filter((c) => c.name === 'profile_update').map((c) => c.args.input as ProfileView);
    expect(updates.map((u) => u.quick_join)).toEqual(['play.example:25565', 'home.example']);
    expect(updates[1].name).toBe('Renamed');
    expect(Object.keys(updates[1])).toEqual(['name', 'icon', 'channel', 'minecraft_version', 'game_dir', 'build_variant',
      'width', 'height', 'fullscreen', 'extra_args', 'env', 'memory_mb', 'quick_join', 'ui_mode']);
    expect(toasts.items.map((t) => t.title)).toEqual(['The game could not be started']);
  });
});

describe('UpdaterStore', () => {
  it('installs automatically once per version in a page life', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('update_check', { version: '0.2.0', current_version: '0.1.19', notes: '', date: null })
      .on('update_install', () => { throw { kind: 'invalid', message: 'Mock mode: the update was simulated, nothing was installed.' }; });
    gameStore.running = [];
    gameStore.progress = null;
    const u = new UpdaterStore();
    await u.init();
    await u.tick();
    expect(toasts.items.map((t) => t.title)).toEqual(['Mock mode: the update was simulated, nothing was installed.']);
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(60_000);
    expect(host.names().filter((n) => n === 'update_install').length).toBe(1);
    await u.install();
    expect(host.names().filter((n) => n === 'update_install').length).toBe(2);
  });

  it('does not install while a game runs, and says so only when asked', async () => {
    const host = installFakeHost().on('update_check', null);
    gameStore.running = [{ instance_id: 'i', profile_id: 'p1', profile_name: 'x', pid: 1, started_at: 1 }];
    const u = new UpdaterStore();
    u.available = { version: '0.2.0' };
    await u.tick();
    expect(host.names()).not.toContain('update_install');
    u.available = null;
    await u.check(true);
    expect(toasts.items).toEqual([]);
    await u.check(false);
    expect(toasts.items[0].title).toBe('You’re on the latest version');
    gameStore.running = [];
  });
});

describe('selected profile reaction', () => {
  it('asks channel_info again only when id, channel or version change', async () => {
    const host = installFakeHost().on('channel_info', status()).on('game_versions', []);
    profilesStore.list = [profile(), profile({ id: 'p2', minecraft_version: '26.2' })];
    settingsStore.value = settings({ selected_profile: 'p1' });
    vi.useFakeTimers();
    const stop = followSelectedProfile();
    flushSync();
    for (let i = 0; i < 20; i++) { settingsStore.update({ ui_scale: 90 + i }); flushSync(); }
    expect(host.names().filter((n) => n === 'channel_info').length).toBe(1);
    settingsStore.value = settings({ selected_profile: 'p2' });
    flushSync();
    expect(host.argsOf('channel_info')).toEqual({ channel: 'stable', minecraft_version: '26.2' });
    expect(host.names().filter((n) => n === 'channel_info').length).toBe(2);
    stop();
  });
});
