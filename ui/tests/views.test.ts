import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import PlayerCount from '../views/home/PlayerCount.svelte';
import GameConsole from '../views/home/GameConsole.svelte';
import CrashDialog from '../views/home/CrashDialog.svelte';
import LaunchButton from '../views/home/LaunchButton.svelte';
import ProfileEditorDialog from '../views/profiles/ProfileEditorDialog.svelte';
import ProfilesView from '../views/profiles/ProfilesView.svelte';
import MicrosoftGate from '../views/accounts/MicrosoftGate.svelte';
import { followLines } from '../lib/consoleLines';
import { languageStore } from '../i18n/index.svelte';
import { fetchPlayerCount, PLAYER_COUNT_URL } from '../lib/playerCount';
import { gameStore } from '../stores/game.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { mcAccountsStore } from '../stores/mcAccounts.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { ChannelStatus } from '../lib/types';
import { profile, settings } from './fixtures';
import { clearWithoutKeys, flush, installFakeHost } from './fakeHost';

beforeEach(() => {
  toasts.items = [];
  settingsStore.value = settings();
  gameStore.logs = {};
  gameStore.running = [];
  gameStore.progress = null;
  gameStore.consoleInstance = null;
  gameStore.consoleOpen = false;
});

describe('PlayerCount', () => {
  const answer = (body: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(body), { status }));

  it.each([
    ['numbers', () => answer({ online: 1234, peak: 5678 }), true],
    ['a text count', () => answer({ online: '12', peak: 40 }), false],
    ['a non-2xx status', () => answer({ online: 1, peak: 2 }, 503), false],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('with %s', async (_n, reply, shown) => {
    const fetcher = vi.fn(reply);
    vi.stubGlobal('fetch', fetcher);
    render(PlayerCount);
    await flush(); await flush();
    expect(fetcher).toHaveBeenCalledWith('https://api.qelm.example/v1/stats/players', expect.objectContaining({ headers: { accept: 'application/json' } }));
    const el = screen.queryByTestId('player-count');
    expect(el !== null).toBe(shown);
    if (shown) expect(el!.textContent).toMatch(/1,234 online\s*·\s*peak 5,678/);
    vi.unstubAllGlobals();
  });

  it('asks again every 30 s and stops when it goes', async () => {
    vi.useFakeTimers();
    const fetcher = vi.fn(() => Promise.resolve(new Response('{"online":1,"peak":2}')));
    vi.stubGlobal('fetch', fetcher);
    const view = render(PlayerCount);
    expect(fetcher).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fetcher).toHaveBeenCalledTimes(2);
    view.unmount();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(fetcher).toHaveBeenCalledTimes(2);
    expect(PLAYER_COUNT_URL).toBe('https://api.qelm.example/v1/stats/players');
    vi.unstubAllGlobals();
  });

  // A host as the page's fetch sees it: nothing until the request is stopped, as a real fetch does.
  const silent = (_url: unknown, init?: RequestInit) => new Promise<Response>((_ok, fail) => {
    init!.signal!.addEventListener('abort', () => fail(new DOMException('stopped', 'AbortError')));
  });
  // A body handed out as it is read: `first`, then `total` bytes of spaces in pieces of at most
  // `piece` bytes, then an end or nothing more; counting what was read and whether it was cut.
  // Pieces far below the 16 KiB cap, so only the running total can pass it.
  function streamed(first: string, total: number, then: 'end' | 'silence', piece = 1024) {
    const seen = { read: 0, cut: false };
    const body = new ReadableStream<Uint8Array>({
      start(c) { if (first) c.enqueue(new TextEncoder().encode(first)); },
      pull(c) {
        if (seen.read >= total) return then === 'end' ? c.close() : new Promise(() => {});
        const n = Math.min(piece, total - seen.read);
        seen.read += n;
        c.enqueue(new Uint8Array(n).fill(0x20));
      },
      cancel() { seen.cut = true; },
    }, { highWaterMark: 0 });
    return { seen, reply: () => Promise.resolve(new Response(body)) };
  }

  it.each([
    ['a host that never answers', () => ({ fetcher: silent, seen: null })],
    ['a host that sends its headers and then nothing', () => { const s = streamed('{"online":', 0, 'silence'); return { fetcher: s.reply, seen: s.seen }; }],
  ])('gives up on %s at its time limit', async (_n, host) => {
    vi.useFakeTimers();
    const { fetcher, seen } = host();
    let result: unknown = 'open';
    void fetchPlayerCount(fetcher as typeof fetch).then((r) => { result = r; });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(result).toBe('open');
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeNull();
    if (seen) expect(seen.cut).toBe(true);
  });

  it('stops reading an answer of 10 MiB in 1 KiB pieces just past its cap of 16 KiB', async () => {
    const { seen, reply } = streamed('', 10 * 1024 * 1024, 'end');
    expect(await fetchPlayerCount(reply)).toBeNull();
    expect(seen.cut).toBe(true);
    expect(seen.read).toBeGreaterThan(16 * 1024 - 1024);
    expect(seen.read).toBeLessThanOrEqual(16 * 1024 + 1024);
  });

  it.each([
    ['of 16 KiB is read whole', 16 * 1024, { online: 1, peak: 2, peak_at: null }],
    ['one byte over 16 KiB is refused', 16 * 1024 + 1, null],
  ])('an answer %s', async (_n, size, expected) => {
    const json = '{"online":1,"peak":2}';
    const { reply } = streamed(json, size - json.length, 'end');
    expect(await fetchPlayerCount(reply)).toEqual(expected);
  });

  it('never sends a second request while one is open, from the refresh or another view', async () => {
    vi.useFakeTimers();
    const fetcher = vi.fn(silent);
    vi.stubGlobal('fetch', fetcher);
    const views = [render(PlayerCount), render(PlayerCount)];
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fetcher).toHaveBeenCalledTimes(1);
    // Once it has ended at its limit of 30 s, the next refresh asks again.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fetcher).toHaveBeenCalledTimes(2);
    for (const v of views) v.unmount();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetcher).toHaveBeenCalledTimes(2);
    vi.unstubAllGlobals();
  });
});

const nextFrame = () => new Promise((done) => requestAnimationFrame(() => done(null)));

describe('GameConsole', () => {
  it('filters all stored lines before the cut, colours them, copies everything and closes on Escape', async () => {
    installFakeHost();
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (s: string) => { written.push(s); } }, configurable: true });
    const lines = [{ text: '[Render thread/INFO] Vulkan ready', stream: 'out' }, { text: '[main/WARN] low memory', stream: 'out' },
      { text: '[main/WARN] on err', stream: 'err' }, { text: '[mock] Launching', stream: 'launcher' },
      ...Array.from({ length: 1000 }, (_, i) => ({ text: `tick ${i} warn`, stream: 'out' }))];
    gameStore.logs = { i1: lines };
    gameStore.consoleInstance = 'i1';
    gameStore.consoleOpen = true;
    render(GameConsole);
    await nextFrame();
    // Following draws only the newest lines that fill the view; scrolling up draws the whole cut.
    const texts = () => screen.getAllByTestId('console-line').map((l) => l.textContent);
    expect(texts()).toEqual(lines.slice(-followLines(0)).map((l) => l.text));
    expect(screen.getByTestId('console-ended')).toBeTruthy();
    const log = screen.getByTestId('console-log');
    Object.defineProperties(log, { scrollHeight: { value: 9000, configurable: true }, clientHeight: { value: 0, configurable: true },
      scrollTop: { value: 100, writable: true, configurable: true } });
    await fireEvent.scroll(log);
    await nextFrame();
    expect(texts()).toEqual(lines.slice(-800).map((l) => l.text));
    await fireEvent.input(screen.getByRole('searchbox', { name: 'Filter log…' }), { target: { value: ' vulkan ' } });
    await nextFrame();
    expect(texts()).toEqual(['[Render thread/INFO] Vulkan ready']);
    await fireEvent.input(screen.getByTestId('console-filter'), { target: { value: '[main' } });
    await nextFrame();
    expect(screen.getAllByTestId('console-line').map((l) => l.className.split(' ').filter((c) => ['warn', 'err', 'out'].includes(c))))
      .toEqual([['warn'], ['err']]);
    await fireEvent.input(screen.getByTestId('console-filter'), { target: { value: 'nothing matches' } });
    await nextFrame();
    expect(screen.getByText('No output yet')).toBeTruthy();
    expect(screen.queryAllByTestId('console-line')).toHaveLength(0);
    await clearWithoutKeys(screen.getByTestId('console-filter'));
    await fireEvent.click(screen.getByTestId('console-follow'));
    await nextFrame();
    expect(texts()).toEqual(lines.slice(-followLines(0)).map((l) => l.text));
    expect(log.scrollTop).toBe(9000);
    await fireEvent.click(screen.getByTestId('console-copy'));
    await flush();
    expect(written[0].split('\n')).toHaveLength(1004);
    await fireEvent.keyDown(screen.getByTestId('game-console'), { key: 'Escape' });
    expect(gameStore.consoleOpen).toBe(false);
  });

  it('shows an empty drawer without "Game ended" when no game was chosen', () => {
    gameStore.consoleOpen = true;
    render(GameConsole);
    expect(screen.queryByTestId('console-ended')).toBeNull();
    expect(screen.getByText('No output yet')).toBeTruthy();
  });
});

describe('CrashDialog', () => {
  it('names a missing exit code "?", and shows a refused copy but not a refused "Show file"', async () => {
    const host = installFakeHost().on('crash_report_read', () => { throw { kind: 'invalid', message: 'Not a crash report' }; })
      .on('open_path', () => { throw { kind: 'invalid', message: 'That path is not managed by the launcher' }; });
    render(CrashDialog, { event: { instance_id: 'i', profile_id: 'p', state: 'crashed', exit_code: null, crash_report: '/x/<b>crash</b>.txt' },
      profileName: 'Crash test', openConsole: () => {}, close: () => {} });
    expect(screen.getByText('Crash test exited with code ?')).toBeTruthy();
    expect(screen.getByTestId('crash-path').textContent).toBe('/x/<b>crash</b>.txt');
    await fireEvent.click(screen.getByTestId('crash-show-file'));
    await flush();
    expect(toasts.items).toEqual([]);
    await fireEvent.click(screen.getByTestId('crash-copy'));
    await flush(); await flush();
    expect(toasts.items.map((t) => [t.kind, t.title])).toEqual([['error', 'Not a crash report']]);
    expect(host.argsOf('open_path')).toEqual({ path: '/x/<b>crash</b>.txt' });
  });

  it('starts the clipboard write inside the click, with the report still being read', async () => {
    const held = installFakeHost().hold('crash_report_read');
    const written: Blob[] = [];
    let writes = 0;
    vi.stubGlobal('ClipboardItem', class { constructor(public parts: Record<string, Promise<Blob>>) {} });
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
      write: async (items: { parts: Record<string, Promise<Blob>> }[]) => { writes++; written.push(await items[0].parts['text/plain']); },
    } });
    render(CrashDialog, { event: { instance_id: 'i', profile_id: 'p', state: 'crashed', exit_code: 101, crash_report: '/g/crash-reports/c.txt' },
      profileName: 'Crash test', openConsole: () => {}, close: () => {} });
    await fireEvent.click(screen.getByTestId('crash-copy'));
    await flush();
    expect([writes, written.length]).toEqual([1, 0]);
    held[0].release('---- Qelm Client Crash Report (mock) ----\n');
    await flush(); await flush();
    expect([written[0].type, await written[0].text()]).toEqual(['text/plain', '---- Qelm Client Crash Report (mock) ----\n']);
    expect(toasts.items.map((t) => t.title)).toEqual(['Crash report copied']);

    // A refused read is shown with the core's own message, not the clipboard's.
    await fireEvent.click(screen.getByTestId('crash-copy'));
    await flush();
    held[1].fail({ kind: 'invalid', message: 'Not a crash report' });
    await flush(); await flush();
    expect(toasts.items.map((t) => t.title)).toEqual(['Crash report copied', 'Not a crash report']);
    vi.unstubAllGlobals();
  });
});

describe('LaunchButton', () => {
  it('draws a blocked launch dimmed and disabled, and the progress card with its cancel', async () => {
    installFakeHost();
    profilesStore.list = [profile()];
    gameStore.channels = { stable: { channel: 'stable', minecraft_version: '26.3', latest_version: null, installed_version: null, download_size: 0, update_available: false, offline: true } };
    render(LaunchButton);
    const button = screen.getByTestId('launch-button') as HTMLButtonElement;
    expect([button.disabled, button.classList.contains('blocked')]).toEqual([true, true]);
    expect(screen.getByTestId('launch-subline').textContent).toContain('Offline · nothing installed yet');
    gameStore.progress = { profile_id: 'p1', phase: 'extracting', done_bytes: 30, total_bytes: 60, files_done: 1, files_total: 2, bytes_per_sec: 0 };
    await flush();
    expect(screen.getByTestId('install-phase').textContent).toBe('Preparing game files…');
    expect(screen.getByTestId('install-percent').textContent).toBe('50%');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBeNull();
  });
});

describe('LaunchButton texts', () => {
  afterEach(() => { languageStore.set('en'); });
  const MB = 1024 * 1024;

  it.each([
    ['en', '323 MB / 408 MB · 112 MB/s · 1s left', '323 MB / 408 MB'],
    ['de', '323 MB / 408 MB · 112 MB/s · noch 1 s', '323 MB / 408 MB'],
  ])('reads the install progress line in %s with a space on both sides of every dot', async (lang, line, without) => {
    installFakeHost();
    languageStore.set(lang);
    profilesStore.list = [profile()];
    gameStore.progress = { profile_id: 'p1', phase: 'downloading', done_bytes: 323 * MB, total_bytes: 408 * MB, files_done: 1, files_total: 2, bytes_per_sec: 112 * MB };
    render(LaunchButton);
    expect(screen.getByTestId('install-bytes').textContent).toBe(line);
    gameStore.progress = { ...gameStore.progress, bytes_per_sec: 0 };
    await flush();
    expect(screen.getByTestId('install-bytes').textContent).toBe(without);
  });

  it.each([
    ['will install', {}, 'Qelm Client 26.3 installieren · 46.0 MB'],
    ['will update', { installed_version: '0.2.9', update_available: true }, 'Auf Qelm Client 0.3.0 aktualisieren'],
  ])('says in German what the button %s does, as an action', (_n, over: Partial<ChannelStatus>, line) => {
    installFakeHost();
    languageStore.set('de');
    profilesStore.list = [profile()];
    gameStore.channels = { stable: { channel: 'stable', minecraft_version: '26.3', latest_version: '0.3.0', installed_version: null, download_size: 46 * MB, update_available: false, offline: false, ...over } };
    render(LaunchButton);
    expect(screen.getByTestId('launch-subline').textContent).toBe(line);
  });
});

describe('ProfileEditorDialog', () => {
  const open = (p = profile({ id: 'default' })) => {
    let closed: unknown = 'open';
    render(ProfileEditorDialog, { profile: p, close: (r?: unknown) => { closed = r; } });
    return () => closed;
  };

  it.each([
    ['=x', '', 'Each environment line must look like KEY=value'],
    ['A=1', '4g', 'Memory must be between 512 MB and 64 GB'],
  ])('refuses the environment %j with memory %j and sends nothing', async (env, memory, message) => {
    const host = installFakeHost().on('game_versions', []);
    open();
    await fireEvent.input(screen.getByTestId('profile-env'), { target: { value: env } });
    await fireEvent.input(screen.getByTestId('profile-memory'), { target: { value: memory } });
    await fireEvent.click(screen.getByTestId('profile-save'));
    await flush();
    expect(screen.getByTestId('profile-error').textContent).toBe(message);
    expect(host.names()).not.toContain('profile_update');
  });

  it('saves the parsed environment and offers no delete for the default profile', async () => {
    const host = installFakeHost().on('game_versions', []).on('channel_info', null)
      .on('profile_update', (a) => ({ ...profile({ id: 'default' }), ...(a.input as object) }));
    const closed = open();
    expect(screen.queryByTestId('profile-delete')).toBeNull();
    await fireEvent.input(screen.getByTestId('profile-env'), { target: { value: 'A=1\n# note\n\nB = two words' } });
    await fireEvent.input(screen.getByTestId('profile-memory'), { target: { value: '4096' } });
    await fireEvent.click(screen.getByTestId('profile-save'));
    await flush(); await flush();
    expect(host.argsOf('profile_update')).toMatchObject({ id: 'default', input: { env: { A: '1', B: ' two words' }, memory_mb: 4096 } });
    expect((closed() as { id: string }).id).toBe('default');
  });

  it('creates one profile when the form is sent again while the first save runs', async () => {
    const host = installFakeHost().on('game_versions', []).on('channel_info', null).on('profiles_list', [])
      .on('profile_select', null);
    const pending = host.hold('profile_create');
    let closed: unknown = 'open';
    render(ProfileEditorDialog, { profile: null, initial: { name: 'Skyblock' }, close: (r?: unknown) => { closed = r; } });
    const form = screen.getByTestId('profile-save').closest('[role="dialog"]')!.querySelector('form')!;
    await fireEvent.submit(form);
    await fireEvent.submit(form);
    await flush();
    expect(pending).toHaveLength(1);
    pending[0].release(profile({ id: 'new', name: 'Skyblock' }));
    await flush(); await flush();
    expect(host.names().filter((n) => n === 'profile_create')).toHaveLength(1);
    expect((closed as { id: string }).id).toBe('new');
  });

  it('saves an environment emptied without keystrokes as none', async () => {
    const host = installFakeHost().on('game_versions', []).on('channel_info', null)
      .on('profile_update', (a) => ({ ...profile({ id: 'default' }), ...(a.input as object) }));
    open(profile({ id: 'default', env: { A: '1' } }));
    await clearWithoutKeys(screen.getByTestId('profile-env'));
    await fireEvent.click(screen.getByTestId('profile-save'));
    await flush(); await flush();
    expect(host.argsOf('profile_update')).toMatchObject({ input: { env: {} } });
  });
});

describe('ProfilesView', () => {
  it('filters the profiles by the search until it is emptied, by keystrokes or not', async () => {
    installFakeHost().on('game_versions', []).on('channel_info', null);
    profilesStore.list = [profile({ id: 'a', name: 'Survival' }), profile({ id: 'b', name: 'Creative' })];
    profilesStore.loaded = true;
    render(ProfilesView);
    const search = screen.getByRole('searchbox', { name: 'Search your profiles…' });
    await fireEvent.input(search, { target: { value: 'surv' } });
    expect(screen.getAllByTestId('profile-card')).toHaveLength(1);
    await clearWithoutKeys(search);
    expect(screen.getAllByTestId('profile-card')).toHaveLength(2);
    profilesStore.list = [];
    profilesStore.loaded = false;
  });

  it('names each card\'s first stop, its cover, by the profile before its tags', async () => {
    installFakeHost().on('game_versions', []).on('channel_info', null);
    profilesStore.list = [profile({ id: 'a', name: 'Survival' }), profile({ id: 'b', name: 'Creative', minecraft_version: '1.21.4', channel: 'beta' })];
    profilesStore.loaded = true;
    gameStore.running = [{ instance_id: 'i1', profile_id: 'b', profile_name: 'Creative', pid: 7, started_at: 1 }] as never;
    render(ProfilesView);
    const first = screen.getAllByTestId('profile-card').map((c) => within(c).getAllByRole('button')[0]);
    expect(first).toEqual([screen.getByRole('button', { name: 'Survival, Latest' }), screen.getByRole('button', { name: 'Creative, 1.21.4, Beta, PLAYING' })]);
    profilesStore.list = [];
    profilesStore.loaded = false;
  });
});

describe('MicrosoftGate', () => {
  it.each([[true, ['mc_add_account', 'mc_accounts', 'settings_get', 'mc_link']], [false, ['mc_add_account', 'mc_accounts', 'settings_get']]])(
    'links the new account at once only when signed in (%s)', async (signedIn, calls) => {
      const me = { id: 'u', email: 'a@b.c', display_name: 'A', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };
      appInfoStore.info = { version: '', mock: true, dev_tools: true, domain: '', web_base: '', platform: '', ms_configured: false, updater_configured: false, release_key_configured: false, start_minimized: false, updates_by_system: false, package_repository: false };
      const account = { uuid: 'a', name: 'Steve', skin_url: null, added_at: 1, needs_reauth: false, mock: true };
      const host = installFakeHost().on('mc_add_account', account).on('mc_accounts', [account]).on('settings_get', settings({ selected_account: 'a' }))
        .on('mc_link', { ...me, minecraft: [{ uuid: 'a', name: 'Steve' }] });
      if (signedIn) { sessionStore.user = me; sessionStore.status = 'signed_in'; } else sessionStore.signedOutLocally();
      render(MicrosoftGate);
      expect(screen.getByText('Your Microsoft tokens never leave this PC.')).toBeTruthy();
      await fireEvent.click(screen.getByTestId('ms-gate-sign-in'));
      for (let i = 0; i < 5; i++) await flush();
      expect(host.names()).toEqual(calls);
      expect(mcAccountsStore.gateNeeded).toBe(false);
    });
});
