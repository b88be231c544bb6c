import { describe, expect, it, vi } from 'vitest';
import { SettingsStore } from '../stores/settings.svelte';
import { languageStore } from '../i18n/index.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { LauncherSettings } from '../lib/types';
import { flush, installFakeHost } from './fakeHost';

const base = (over: Partial<LauncherSettings> = {}): LauncherSettings => ({
  language: 'en', on_launch: 'keep_open', default_channel: 'stable', concurrent_downloads: 8, reduce_motion: 'off',
  ui_scale: 100, friends_sidebar_open: true, share_server_address: false, open_console_on_launch: false,
  consent_prompt_answered: false, selected_profile: null, selected_account: null, mock_mode: false, auto_update: true,
  read_news: [], ui_mode: 'qelm', start_with_windows: true, run_in_background: true, autostart_applied: false, ...over,
});

describe('SettingsStore', () => {
  it('applies every step of a slider drag at once and saves once, 250 ms after the last', async () => {
    vi.useFakeTimers();
    const host = installFakeHost().on('settings_get', base()).on('settings_set', (a) => a.settings);
    const s = new SettingsStore();
    s.update({ ui_scale: 120 }); // nothing before the first load
    expect(s.value).toBeNull();
    await s.load();
    for (let v = 101; v <= 130; v++) {
      s.update({ ui_scale: v });
      vi.advanceTimersByTime(100);
    }
    expect(document.documentElement.style.fontSize).toBe('130%');
    expect(host.names().filter((n) => n === 'settings_set')).toHaveLength(0);
    vi.advanceTimersByTime(150);
    await vi.runAllTimersAsync();
    const saves = host.calls.filter((c) => c.name === 'settings_set');
    expect(saves).toHaveLength(1);
    expect((saves[0].args.settings as LauncherSettings).ui_scale).toBe(130);
  });

  it('drops the answer of a save that a later change overtook', async () => {
    const host = installFakeHost().on('settings_get', base());
    const held = host.hold('settings_set');
    const s = new SettingsStore();
    await s.load();
    const saving = s.save();
    await flush();
    s.update({ language: 'de' });
    held[0].release(base({ language: 'en' }));
    await saving;
    expect(s.value!.language).toBe('de');
    // Without a later change the core's normalised record is taken.
    const again = s.save();
    await flush();
    held[1].release(base({ language: 'de', ui_scale: 90 }));
    await again;
    expect(s.value!.ui_scale).toBe(90);
  });

  it('keeps the page version and shows a toast when saving fails', async () => {
    installFakeHost().on('settings_get', base()).on('settings_set', () => { throw { kind: 'io', message: 'disk full' }; });
    const s = new SettingsStore();
    await s.load();
    s.update({ ui_scale: 110 });
    await s.save();
    expect(s.value!.ui_scale).toBe(110);
    expect(toasts.items.at(-1)!.title).toBe('disk full');
  });

  it('applies scale, reduced motion and language to the root element', async () => {
    installFakeHost().on('settings_get', base({ ui_scale: 90, reduce_motion: 'system', language: 'de' }));
    const s = new SettingsStore();
    await s.load();
    const root = document.documentElement;
    expect([root.style.fontSize, root.getAttribute('data-reduce-motion'), root.lang, languageStore.lang]).toEqual(['90%', 'false', 'de', 'de']);
    s.systemReducedMotion = true;
    s.apply();
    expect(root.getAttribute('data-reduce-motion')).toBe('true');
    s.adopt(base({ reduce_motion: 'off' }));
    expect(root.getAttribute('data-reduce-motion')).toBe('false');
    s.adopt(base({ reduce_motion: 'on' }));
    s.systemReducedMotion = false;
    s.apply();
    expect(root.getAttribute('data-reduce-motion')).toBe('true');
    languageStore.set('en');
  });
});
