import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SettingsOverlay from '../views/settings/SettingsOverlay.svelte';
import LauncherSection from '../views/settings/LauncherSection.svelte';
import PrivacySettings from '../views/settings/PrivacySettings.svelte';
import DeleteAccountDialog from '../views/settings/DeleteAccountDialog.svelte';
import AboutSettings from '../views/settings/AboutSettings.svelte';
import ModalHost from '../components/ModalHost.svelte';
import MainMenu from '../components/chrome/MainMenu.svelte';
import AccountMenu from '../views/accounts/AccountMenu.svelte';
import { DataFolderState, VALIDATE_PAUSE_MS } from '../views/settings/dataFolder.svelte';
import { deleteAllowed } from '../views/settings/deleteAccount';
import { filterLicences, LICENCES } from '../views/settings/licences';
import { router } from '../stores/app.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { consentStore } from '../stores/consent.svelte';
import { friendsStore } from '../stores/friends.svelte';
import { cosmeticsStore } from '../stores/cosmetics.svelte';
import { modals } from '../stores/modals.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import { languageStore } from '../i18n/index.svelte';
import type { AppInfo, ConsentsView, LauncherSettings, Me } from '../lib/types';
import { settings } from './fixtures';
import { apiError, clearWithoutKeys, flush, installFakeHost } from './fakeHost';

const me = (over: Partial<Me> = {}): Me => ({
  id: 'u1', email: 'alex@example.com', display_name: 'Alex', email_verified: true, two_factor_enabled: false,
  over_16: true, minecraft: [], early_supporter: false, ...over,
});

const appInfo = (over: Partial<AppInfo> = {}): AppInfo => ({
  version: '0.1.19', mock: false, dev_tools: false, domain: 'qelm.example', web_base: 'https://qelm.example',
  platform: 'linux-x86_64', ms_configured: false, updater_configured: false, release_key_configured: false,
  start_minimized: false, updates_by_system: false, package_repository: false, ...over,
});

const consents = (over: Partial<ConsentsView> = {}): ConsentsView => ({
  policy_version: '2026-01', ads_personalisation: false, analytics: true, marketing_emails: false,
  updated_at: '2026-03-05T10:00:00Z', ...over,
});

function signIn(user: Me | null) {
  sessionStore.user = user;
  sessionStore.status = user ? 'signed_in' : 'signed_out';
}

const listed = () => screen.queryAllByTestId(/^settings-section-/).map((b) => b.getAttribute('data-testid')!.slice('settings-section-'.length));

beforeEach(() => {
  toasts.items = [];
  modals.stack = [];
  settingsStore.value = settings();
  appInfoStore.info = appInfo();
  languageStore.set('en');
  consentStore.consents = null;
  router.go('home');
});

describe('SettingsOverlay', () => {
  it('offers security only while signed in and shows the account section for a hidden or unknown parameter', async () => {
    installFakeHost();
    for (const [user, param, shown, active] of [
      [null, 'security', ['account', 'minecraft', 'general', 'launcher', 'privacy', 'about'], 'account'],
      [me(), 'security', ['account', 'minecraft', 'security', 'general', 'launcher', 'privacy', 'about'], 'security'],
      [me(), 'nowhere', ['account', 'minecraft', 'security', 'general', 'launcher', 'privacy', 'about'], 'account'],
    ] as const) {
      signIn(user);
      router.go('settings', param);
      const view = render(SettingsOverlay);
      expect(listed()).toEqual(shown);
      expect(screen.getByTestId(`settings-section-${active}`).getAttribute('aria-current')).toBe('page');
      expect(screen.getByTestId(`settings-body-${active}`)).toBeTruthy();
      view.unmount();
    }
    signIn(null);
  });

  it('searches the labels in the interface language and shows the section titles', async () => {
    installFakeHost();
    router.go('settings', 'general');
    render(SettingsOverlay);
    expect(screen.getByTestId('settings-title').textContent).toBe('General Settings');
    await fireEvent.input(screen.getByTestId('settings-search'), { target: { value: ' GEN ' } });
    expect(listed()).toEqual(['general']);
    await clearWithoutKeys(screen.getByTestId('settings-search'));
    expect(listed()).toHaveLength(6);
    await fireEvent.input(screen.getByTestId('settings-search'), { target: { value: ' GEN ' } });
    languageStore.set('de');
    await fireEvent.input(screen.getByTestId('settings-search'), { target: { value: 'KONT' } });
    expect(listed()).toEqual(['account', 'minecraft']);
    await fireEvent.input(screen.getByTestId('settings-search'), { target: { value: '  ' } });
    expect(listed()).toHaveLength(6);
    expect(screen.getByText('Qelm Client')).toBeTruthy();
  });

  it('closes from the backdrop but not from a click inside, and Escape with the delete dialog open closes only the dialog', async () => {
    installFakeHost();
    signIn(me());
    router.go('settings', 'privacy');
    render(SettingsOverlay);
    render(ModalHost);
    await fireEvent.click(screen.getByTestId('settings-title'));
    expect(router.view).toBe('settings');
    await fireEvent.click(screen.getByTestId('privacy-delete'));
    expect(modals.open_count).toBe(1);
    await fireEvent.keyDown(screen.getByTestId('delete-confirm'), { key: 'Escape' });
    expect([modals.open_count, router.view]).toEqual([0, 'settings']);
    await fireEvent.click(screen.getByTestId('settings-backdrop'));
    expect(router.view).toBe('home');
    signIn(null);
  });

  it('closes on Escape wherever the focus is, the page body included, unless a field used the key', async () => {
    installFakeHost();
    const outside = document.body.appendChild(document.createElement('button'));
    for (const [name, target, used, closes] of [
      ['page body', () => document.body, false, true],
      ['search box', () => screen.getByTestId('settings-search'), false, true],
      ['control outside the overlay', () => outside, false, true],
      ['field that used the key', () => outside, true, false],
    ] as const) {
      router.go('settings', 'general');
      const view = render(SettingsOverlay);
      const el = target();
      el.focus();
      if (el === document.body) (document.activeElement as HTMLElement).blur();
      const key = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      if (used) key.preventDefault();
      el.dispatchEvent(key);
      expect(router.view, name).toBe(closes ? 'home' : 'settings');
      view.unmount();
    }
    outside.remove();
  });
});

describe('GeneralSettings', () => {
  it('applies size, language and motion at once and saves the size as a number', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('settings_set', (a) => a.settings);
    router.go('settings', 'general');
    render(SettingsOverlay);
    const scale = screen.getByTestId('settings-ui-scale') as HTMLSelectElement;
    expect([...scale.options].map((o) => o.textContent)).toEqual(['90%', '100%', '110%', '120%', '130%']);
    await fireEvent.change(scale, { target: { value: '110' } });
    expect(document.documentElement.style.fontSize).toBe('110%');
    await fireEvent.change(screen.getByTestId('settings-language'), { target: { value: 'de' } });
    expect(document.documentElement.lang).toBe('de');
    await fireEvent.change(screen.getByTestId('settings-motion'), { target: { value: 'on' } });
    expect(document.documentElement.getAttribute('data-reduce-motion')).toBe('true');
    expect(host.names()).not.toContain('settings_set');
    await vi.advanceTimersByTimeAsync(250);
    const saved = host.argsOf('settings_set')!.settings as LauncherSettings;
    expect([saved.ui_scale, saved.language, saved.reduce_motion]).toEqual([110, 'de', 'on']);
    languageStore.set('en');
  });
});

describe('data folder', () => {
  const info = { path: '/home/a/.local/share/org.qelm.launcher', default_path: '/home/a/.local/share/org.qelm.launcher', free_bytes: 5 * 1024 ** 3, moving: false };

  it('asks the core once typing rests, for the path as it then stands, and not for a path emptied or left meanwhile', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('data_dir_validate', (a) => ({ ...info, path: a.path, free_bytes: 1024 }));
    const asked = () => host.calls.filter((c) => c.name === 'data_dir_validate').map((c) => c.args.path);
    const f = new DataFolderState();
    f.toggleForm();
    const path = '/mnt/games/qelm-data';
    for (let i = 1; i <= path.length; i++) {
      f.input(path.slice(0, i));
      await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS / 2);
    }
    expect(asked()).toEqual([]);
    await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
    expect([asked(), f.target?.path]).toEqual([[path], path]);

    // Typed, then emptied or the form closed before typing rested: nothing more is asked.
    for (const leave of [() => f.input(''), () => f.toggleForm()]) {
      f.input('/mnt/other');
      leave();
      await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS * 2);
    }
    expect(asked()).toEqual([path]);
  });

  it('keeps only the newest validation, so Move moves to the path shown, and clears the target and error without asking the core for an empty field', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('data_dir_move', null);
    const held = host.hold('data_dir_validate');
    const f = new DataFolderState();
    f.toggleForm();
    // Each typed, and asked for once typing rested: the older answer comes last, a failure or a success.
    const older = [
      (c: (typeof held)[number]) => c.fail(apiError({ kind: 'invalid', message: 'That is already the data folder' })),
      (c: (typeof held)[number]) => c.release({ ...info, path: '/mnt/stale', free_bytes: 1 }),
    ];
    for (const [row, answerOlder] of older.entries()) {
      const [a, b] = [`/mnt/a${row}`, `/mnt/ab${row}`];
      for (const path of [a, b]) {
        f.input(path);
        await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
      }
      const [first, second] = held.slice(-2);
      second.release({ ...info, path: b, free_bytes: 1024 });
      await vi.advanceTimersByTimeAsync(0);
      answerOlder(first);
      await vi.advanceTimersByTimeAsync(0);
      expect({ row, target: f.target?.path, error: f.error }).toEqual({ row, target: b, error: null });
      await f.move();
      expect({ row, moved: host.argsOf('data_dir_move') }).toEqual({ row, moved: { path: b } });
      f.progress = null;
    }

    f.input('relative/dir');
    await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
    held.at(-1)!.fail(apiError({ kind: 'invalid', message: 'Enter a full path, e.g. /mnt/games/QelmClient-data' }));
    await vi.advanceTimersByTimeAsync(0);
    expect([f.target, f.error]).toEqual([null, 'Enter a full path, e.g. /mnt/games/QelmClient-data']);
    const before = host.calls.length;
    f.input('   ');
    await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
    expect([f.target, f.error, host.calls.length]).toEqual([null, null, before]);
  });

  it('shows "checking" at once, drops the progress on a refused move, and shows progress events only while open', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const host = installFakeHost().on('data_dir_info', info).on('data_dir_validate', (a) => ({ ...info, path: a.path, free_bytes: 2048 }))
      .on('data_dir_move', () => Promise.reject(apiError({ kind: 'conflict', message: 'Close the game before moving the data folder' })));
    router.go('settings', 'launcher');
    const view = render(SettingsOverlay);
    await flush(); await flush();
    expect(screen.getByTestId('data-folder-path').textContent).toBe(info.path);
    expect(screen.getByText('5.0 GB free')).toBeTruthy();
    await fireEvent.click(screen.getByTestId('data-folder-change'));
    const move = screen.getByTestId('data-folder-move') as HTMLButtonElement;
    expect(move.disabled).toBe(true);
    await fireEvent.input(screen.getByTestId('data-folder-input'), { target: { value: '/mnt/new' } });
    await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
    await flush(); await flush();
    expect(host.argsOf('data_dir_validate')).toEqual({ path: '/mnt/new' });
    expect(screen.getByText(/2\.0 KB free/)).toBeTruthy();
    await fireEvent.click(move);
    expect(host.argsOf('data_dir_move')).toEqual({ path: '/mnt/new' });
    await flush(); await flush();
    expect(screen.queryByTestId('data-folder-progress')).toBeNull();
    expect(toasts.items.map((t) => [t.title, t.body])).toEqual([
      ['Moving the data failed - nothing was changed', 'Close the game before moving the data folder']]);

    host.emit('datadir://progress', { phase: 'copying', done_bytes: 0, total_bytes: 0, error: null });
    await flush();
    const bar = screen.getByTestId('data-folder-progress');
    expect(bar.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBeNull();
    expect(bar.textContent!.trim()).toBe('Moving data...');
    expect((screen.getByTestId('data-folder-change') as HTMLButtonElement).disabled).toBe(true);
    host.emit('datadir://progress', { phase: 'switching', done_bytes: 512, total_bytes: 1024, error: null });
    await flush();
    expect(screen.getByTestId('data-folder-progress').textContent).toMatch(/Switching folder\.\.\. 512 B \/ 1\.0 KB/);
    view.unmount();
    toasts.items = [];
    host.emit('datadir://progress', { phase: 'failed', done_bytes: 0, total_bytes: 0, error: 'Not enough free space' });
    expect(toasts.items).toEqual([]);
  });

  it('stays busy from the press until the restart: "done" brings back neither the form nor "Change...", "failed" does', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const host = installFakeHost().on('data_dir_info', info).on('data_dir_validate', (a) => ({ ...info, path: a.path, free_bytes: 2048 }))
      .on('data_dir_move', null);
    router.go('settings', 'launcher');
    render(SettingsOverlay);
    await flush(); await flush();
    const change = () => (screen.getByTestId('data-folder-change') as HTMLButtonElement).disabled ? 'disabled' : 'enabled';
    const form = () => (screen.queryByTestId('data-folder-input') ? 'form' : 'no form');
    await fireEvent.click(screen.getByTestId('data-folder-change'));
    await fireEvent.input(screen.getByTestId('data-folder-input'), { target: { value: '/mnt/new' } });
    await vi.advanceTimersByTimeAsync(VALIDATE_PAUSE_MS);
    await flush(); await flush();
    await fireEvent.click(screen.getByTestId('data-folder-move'));
    await flush();
    const seen: [string, string, string][] = [['pressed', form(), change()]];
    for (const phase of ['copying', 'switching', 'cleaning', 'done', 'failed'] as const) {
      host.emit('datadir://progress', { phase, done_bytes: 1024, total_bytes: 1024, error: phase === 'failed' ? 'Not enough free space' : null });
      await flush();
      seen.push([phase, form(), change()]);
    }
    expect(seen).toEqual([['pressed', 'no form', 'disabled'], ['copying', 'no form', 'disabled'], ['switching', 'no form', 'disabled'],
      ['cleaning', 'no form', 'disabled'], ['done', 'no form', 'disabled'], ['failed', 'form', 'enabled']]);
  });

  it('names the platform it runs on: the switch starts at login and the example path is a Linux one, in both languages', async () => {
    installFakeHost().on('data_dir_info', info);
    for (const [lang, login] of [['en', 'Start Qelm when you log in'], ['de', 'Qelm bei der Anmeldung starten']]) {
      languageStore.set(lang);
      const view = render(LauncherSection);
      expect(screen.getByRole('switch', { name: login })).toBeTruthy();
      await flush(); await flush();
      await fireEvent.click(screen.getByTestId('data-folder-change'));
      const field = screen.getByTestId('data-folder-input');
      const hint = document.getElementById(field.getAttribute('aria-describedby')!)!.textContent!;
      expect([field.getAttribute('placeholder'), hint.includes('/mnt/games/QelmClient-data')], lang).toEqual(['/mnt/games/QelmClient-data', true]);
      expect(view.container.textContent, lang).not.toMatch(/Windows|[A-Z]:\\/);
      view.unmount();
    }
    languageStore.set('en');
  });

  it('switches mock mode, then reloads the settings, the session, the accounts and the profiles', async () => {
    const host = installFakeHost().on('data_dir_info', info).on('set_mock_mode', (a) => appInfo({ dev_tools: true, mock: a.enabled as boolean }))
      .on('settings_get', settings({ mock_mode: true })).on('auth_restore', { user: null, offline: false })
      .on('mc_accounts', []).on('profiles_list', []);
    appInfoStore.info = appInfo({ dev_tools: true });
    render(LauncherSection);
    expect(screen.getByText('API: qelm.example · linux-x86_64')).toBeTruthy();
    await fireEvent.click(screen.getByRole('switch', { name: 'Mock mode' }));
    await vi.waitFor(() => expect(toasts.items.map((t) => t.title)).toEqual(['Mock mode on']));
    expect(host.names().filter((n) => n !== 'data_dir_info')).toEqual(['set_mock_mode', 'settings_get', 'auth_restore', 'mc_accounts', 'profiles_list']);
    expect([host.argsOf('set_mock_mode'), appInfoStore.info!.mock, settingsStore.value!.mock_mode]).toEqual([{ enabled: true }, true, true]);
    expect(screen.getByRole('switch', { name: 'Mock mode' }).getAttribute('aria-checked')).toBe('true');
  });

  it('disables "Check for updates" without an updater unless mock mode is on; where the system updates the launcher, only says so', async () => {
    installFakeHost().on('data_dir_info', info);
    const bySystem = { updates_by_system: true, package_repository: true };
    const autoUpdate = 'Check for launcher updates automatically';
    const shown = () => {
      const check = screen.queryByTestId('settings-check-updates') as HTMLButtonElement | null;
      return [check === null ? 'no button' : check.disabled ? 'disabled' : 'enabled', screen.queryByRole('switch', { name: autoUpdate }) !== null,
        ['settings-updater-off', 'settings-updates-by-system'].filter((id) => screen.queryByTestId(id) !== null)];
    };
    for (const [over, want] of [
      [{}, ['disabled', true, ['settings-updater-off']]], [{ mock: true }, ['enabled', true, []]], [{ updater_configured: true }, ['enabled', true, []]],
      [{ ...bySystem, mock: true }, ['no button', false, ['settings-updates-by-system']]],
      [{ ...bySystem, updater_configured: true }, ['no button', false, ['settings-updates-by-system']]],
      [bySystem, ['no button', false, ['settings-updates-by-system']]],
    ] as const) {
      appInfoStore.info = appInfo(over);
      const view = render(LauncherSection);
      expect(shown(), JSON.stringify(over)).toEqual(want);
      view.unmount();
    }
    // Nor does the main menu offer a check of its own.
    for (const [over, offered] of [[{ updater_configured: true }, true], [{ ...bySystem, updater_configured: true }, false]] as const) {
      appInfoStore.info = appInfo(over);
      const menu = render(MainMenu, { inApp: true });
      await fireEvent.click(screen.getByTestId('main-menu-trigger'));
      expect(screen.queryByTestId('menu-check-updates') !== null, JSON.stringify(over)).toBe(offered);
      menu.unmount();
    }
    appInfoStore.info = appInfo(bySystem);
    languageStore.set('de');
    render(LauncherSection);
    expect(screen.getByTestId('settings-updates-by-system').textContent).toBe('Dieser Launcher wird mit den Paketen deines Systems aktualisiert.');
  });

  it('says the system updates a package install only where its package names a repository, else whoever installed it', () => {
    installFakeHost().on('data_dir_info', info);
    for (const [language, repository, sentence] of [
      ['en', true, 'This launcher is updated with the packages of your system.'],
      ['en', false, 'This launcher is updated by whoever installed it.'],
      ['de', false, 'Dieser Launcher wird von dem aktualisiert, der ihn installiert hat.']] as const) {
      languageStore.set(language);
      appInfoStore.info = appInfo({ updates_by_system: true, package_repository: repository });
      const view = render(LauncherSection);
      expect(screen.getByTestId('settings-updates-by-system').textContent).toBe(sentence);
      view.unmount();
    }
  });
});

describe('privacy', () => {
  it('saves all three consents at once, keeps the stored ones after a refusal and holds ads off under 16', async () => {
    const host = installFakeHost().on('settings_get', settings({ consent_prompt_answered: true }))
      .on('consents_set', (a) => ({ ...(a.update as object), updated_at: '2026-04-01T00:00:00Z' }));
    signIn(me());
    consentStore.consents = consents();
    const view = render(PrivacySettings);
    expect(screen.getByTestId('consents-updated').textContent!.trim()).toBe('Last changed Mar 5, 2026 (policy 2026-01)');
    const switches = () => (screen.getAllByRole('switch') as HTMLButtonElement[]).slice(0, 3);
    await fireEvent.click(switches()[2]);
    await flush(); await flush();
    expect(host.argsOf('consents_set')).toEqual({ update: { ads_personalisation: false, analytics: true, marketing_emails: true, policy_version: '2026-01' } });
    expect(consentStore.consents!.marketing_emails).toBe(true);

    host.on('consents_set', () => Promise.reject(apiError({ kind: 'network', message: 'offline' })));
    await fireEvent.click(switches()[1]);
    await flush(); await flush(); await flush();
    expect(consentStore.consents!.analytics).toBe(true);
    expect(switches().map((s) => s.getAttribute('aria-checked'))).toEqual(['false', 'true', 'true']);
    view.unmount();

    signIn(me({ over_16: false }));
    consentStore.consents = consents({ updated_at: null });
    render(PrivacySettings);
    expect(switches()[0].disabled).toBe(true);
    expect(screen.getByTestId('consents-updated').textContent!.trim()).toBe('You haven’t made a choice yet.');
    signIn(null);
  });

  it('exports with a "Show file" action that opens the written file', async () => {
    const path = '/home/a/Downloads/qelm-data-export-2026-12-14.json';
    const host = installFakeHost().on('data_export', path).on('open_path', null);
    signIn(me());
    render(PrivacySettings);
    await fireEvent.click(screen.getByTestId('privacy-export'));
    await flush(); await flush();
    const toast = toasts.items.at(-1)!;
    expect([toast.kind, toast.title, toast.body, toast.action?.label]).toEqual(['success', 'Your data was saved', path, 'Show file']);
    toast.action!.run();
    await flush();
    expect(host.argsOf('open_path')).toEqual({ path });
    signIn(null);
  });
});

describe('account deletion', () => {
  it.each([
    ['delete', 'pw', false, '', false],
    [' DELETE ', 'pw', false, '', true],
    ['DELETE', '', false, '', false],
    ['DELETE', 'pw', true, '123 45', false],
    ['DELETE', 'pw', true, ' 123 456 ', true],
  ])('confirm %j, password %j, code shown %s with %j: allowed %s', (confirm, password, codeShown, code, allowed) => {
    expect(deleteAllowed(confirm, password, codeShown, code)).toBe(allowed);
  });

  it('shows the code field when the service asks for it, sends the code without spaces and signs out on success', async () => {
    const host = installFakeHost()
      .on('account_delete', () => Promise.reject(apiError({ kind: 'two_factor_required', message: 'Enter your two-factor code' })));
    signIn(me());
    friendsStore.requests = [{ id: 'r1' }];
    cosmeticsStore.mine = { owned: ['cape_a'], equipped: { cape: 'cape_a' } };
    let closed: unknown = 'open';
    render(DeleteAccountDialog, { close: (r?: unknown) => { closed = r; } });
    expect(screen.queryByTestId('delete-code')).toBeNull();
    await fireEvent.input(screen.getByTestId('delete-confirm'), { target: { value: ' DELETE ' } });
    await fireEvent.input(screen.getByTestId('delete-password'), { target: { value: 'hunter2' } });
    await fireEvent.click(screen.getByTestId('delete-submit'));
    await flush(); await flush();
    expect(host.argsOf('account_delete')).toEqual({ password: 'hunter2', two_factor_code: null });
    expect(screen.getByTestId('delete-code')).toBeTruthy();
    expect(screen.getAllByTestId('field-error').map((e) => e.textContent)).toEqual(['Enter your two-factor code']);
    expect((screen.getByTestId('delete-submit') as HTMLButtonElement).disabled).toBe(true);

    host.on('account_delete', { scheduled_for: '2026-12-21T09:00:00Z' });
    await fireEvent.input(screen.getByTestId('delete-code'), { target: { value: '123 456' } });
    vi.useFakeTimers();
    await fireEvent.click(screen.getByTestId('delete-submit'));
    await vi.advanceTimersByTimeAsync(0);
    expect(host.argsOf('account_delete')).toEqual({ password: 'hunter2', two_factor_code: '123456' });
    expect([closed, sessionStore.status, sessionStore.user, friendsStore.requests]).toEqual([true, 'signed_out', null, []]);
    expect(cosmeticsStore.mine).toEqual({ owned: [], equipped: {} });
    expect(toasts.items.map((t) => [t.title, t.body])).toEqual([['Account deletion scheduled', 'Your account will be deleted on Dec 21, 2026.']]);
    await vi.advanceTimersByTimeAsync(11_900);
    expect(toasts.items).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(toasts.items).toHaveLength(0);
  });

  it('shows the code field at once for an account with two-factor authentication', () => {
    installFakeHost();
    signIn(me({ two_factor_enabled: true }));
    render(DeleteAccountDialog, { close: () => {} });
    expect(screen.getByTestId('delete-code')).toBeTruthy();
    signIn(null);
  });
});

describe('about', () => {
  it('lists fifteen packages, filters by any part of a name in any case, and opens the community link', async () => {
    const host = installFakeHost().on('open_url', null);
    expect(LICENCES).toHaveLength(15);
    expect(filterLicences(LICENCES, 'WEBKIT').map((l) => l.name)).toEqual(['libwebkit2gtk-4.1-0']);
    render(AboutSettings);
    expect(screen.getByTestId('about-version').textContent).toBe('Version 0.1.19 · linux-x86_64');
    await fireEvent.input(screen.getByTestId('licence-filter'), { target: { value: 'THree' } });
    expect(screen.getAllByTestId('licence-row').map((r) => r.textContent)).toEqual(['npm:three0.156.1MIT']);
    await clearWithoutKeys(screen.getByTestId('licence-filter'));
    expect(screen.getAllByTestId('licence-row')).toHaveLength(15);
    await fireEvent.click(screen.getByTestId('about-report-bug'));
    await flush();
    expect(host.argsOf('open_url')).toEqual({ url: 'https://qelm.example/community' });
  });
});

describe('menus reach their sections', () => {
  it('opens about, licences and settings from the main menu, and the Minecraft accounts from the account menu', async () => {
    installFakeHost();
    render(MainMenu, { inApp: true });
    for (const [label, param] of [['About Qelm Client', 'about'], ['Open-source licences', 'about'], ['Settings', null]] as const) {
      router.go('home');
      await fireEvent.click(screen.getByTestId('main-menu-trigger'));
      await fireEvent.click(screen.getByText(label));
      await flush();
      expect([router.view, router.param]).toEqual(['settings', param]);
    }
    router.go('home');
    render(AccountMenu);
    await fireEvent.click(screen.getByTestId('account-menu-button'));
    await fireEvent.click(screen.getByText('Manage accounts'));
    expect([router.view, router.param]).toEqual(['settings', 'minecraft']);
  });
});
