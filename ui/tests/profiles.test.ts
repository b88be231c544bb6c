import { beforeEach, describe, expect, it } from 'vitest';
import { buildInput, filterProfiles, formOf, inputOf, newProfileInput, overlay, parseEnv, sortProfiles } from '../lib/profileForm';
import { ProfilesStore } from '../stores/profiles.svelte';
import { McAccountsStore } from '../stores/mcAccounts.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { McAccount } from '../lib/types';
import { profile, settings } from './fixtures';
import { flush, installFakeHost } from './fakeHost';

describe('environment text', () => {
  it.each([
    ['A=1\n# note\n\nB = two words', { A: '1', B: ' two words' }],
    ['  X=a=b  \nX=later', { X: 'later' }],
    ['', {}],
    ['=x', null],
    ['A=1\nno equals', null],
  ])('%j', (text, env) => { expect(parseEnv(text)).toEqual(env); });
});

describe('editor input', () => {
  const form = (over = {}) => ({ ...formOf(newProfileInput('beta', { name: 'x' })), ...over });

  it('starts a new profile from the defaults and the default channel', () => {
    expect(newProfileInput(null)).toMatchObject({ icon: 'eye', channel: 'stable', build_variant: 'vanilla', width: 1280, height: 720, memory_mb: null });
    expect(newProfileInput('beta', { minecraft_version: '26.3' })).toMatchObject({ channel: 'beta', minecraft_version: '26.3' });
  });

  it.each([
    ['blank sizes fall back', { width: '', height: 'abc' }, { width: 1280, height: 720 }],
    ['zero falls back', { width: '0', height: '600' }, { width: 1280, height: 600 }],
    ['memory blank is automatic', { memory: ' ' }, { memory_mb: null }],
    ['memory number', { memory: '4096' }, { memory_mb: 4096 }],
    ['texts trimmed or null', { name: '  Pvp ', game_dir: '  ', quick_join: ' a.example ', minecraft_version: '', ui_mode: '' },
      { name: 'Pvp', game_dir: null, quick_join: 'a.example', minecraft_version: null, ui_mode: null }],
  ])('%s', (_n, over, expected) => {
    const r = buildInput(form(over));
    expect('input' in r && r.input).toMatchObject(expected);
  });

  it.each([['4g', 'memory'], ['12.5', 'memory'], ['=x', 'env']])('refuses %s and sends nothing', (text, error) => {
    const over = error === 'env' ? { env: text } : { memory: text };
    expect(buildInput(form(over))).toEqual({ error });
  });

  it('sends the keys in the order the core reads them', () => {
    const r = buildInput(form());
    expect('input' in r && Object.keys(r.input)).toEqual(['name', 'icon', 'channel', 'minecraft_version', 'game_dir',
      'build_variant', 'width', 'height', 'fullscreen', 'extra_args', 'env', 'memory_mb', 'quick_join', 'ui_mode']);
  });
});

describe('profile grid', () => {
  const list = [
    profile({ id: 'default', name: 'Default', last_played: null }),
    profile({ id: 'a', name: 'beta tests', minecraft_version: '1.21.4', last_played: 50 }),
    profile({ id: 'b', name: 'Alpha', last_played: 50 }),
    profile({ id: 'c', name: 'alpha', last_played: 90 }),
  ];
  it('finds by name or by Minecraft version', () => {
    expect(filterProfiles(list, ' 1.21 ').map((p) => p.id)).toEqual(['a']);
    expect(filterProfiles(list, 'ALPHA').map((p) => p.id)).toEqual(['b', 'c']);
    expect(filterProfiles(list, '').length).toBe(4);
  });
  it('sorts by recent play or by name, equal keys in store order', () => {
    expect(sortProfiles(list, 'recent', 'en').map((p) => p.id)).toEqual(['c', 'a', 'b', 'default']);
    expect(sortProfiles(list, 'name', 'en').map((p) => p.id)).toEqual(['b', 'c', 'a', 'default']);
  });
});

describe('ProfilesStore', () => {
  it('selects the setting, else the first, and replaces one entry on update', async () => {
    const host = installFakeHost().on('profiles_list', [profile({ id: 'default' }), profile({ id: 'p2' })])
      .on('profile_update', (a) => ({ ...profile({ id: 'p2' }), ...(a.input as object) }));
    settingsStore.value = settings({ selected_profile: 'gone' });
    const s = new ProfilesStore();
    await s.load();
    expect(s.selected?.id).toBe('default');
    await s.retarget(s.list[1], { channel: 'beta', minecraft_version: null });
    expect(s.list[1].channel).toBe('beta');
    expect(host.names().filter((n) => n === 'profiles_list').length).toBe(1);
  });
});

describe('ProfilesStore answers in any order', () => {
  // The core reads a listing and writes a change when asked; the answers are let go step by step.
  // Whatever the order, the store ends with what the disk holds.
  it.each([
    ['a listing asked before a change and answered after it', ['list', 'change', 'changed', 'listed 1']],
    ['a listing answered while a change is under way', ['change', 'list', 'listed 1', 'changed']],
    ['the older of two listings around a change answered last', ['list', 'change', 'list', 'listed 2', 'changed', 'listed 1']],
    ['the older of two listings around a change by the core answered last', ['list', 'played', 'list', 'listed 2', 'listed 1']],
    ['a listing asked after a change answered', ['change', 'changed', 'played', 'list', 'listed 1']],
  ])('%s', async (_n, steps) => {
    let disk = profile({ quick_join: 'play.example' });
    const lists: (() => void)[] = [];
    const changes: (() => void)[] = [];
    installFakeHost()
      .on('profiles_list', () => { const read = [disk]; return new Promise((r) => lists.push(() => r(read))); })
      .on('profile_update', (a) => {
        const saved = (disk = { ...disk, ...(a.input as object) });
        return new Promise((r) => changes.push(() => r(saved)));
      });
    const s = new ProfilesStore();
    s.list = [disk];
    for (const step of steps) {
      if (step === 'list') void s.load();
      else if (step === 'change') void s.update('p1', overlay(inputOf(disk), { quick_join: 'home.example' }));
      else if (step === 'played') disk = { ...disk, last_played: 99 };
      else if (step === 'changed') changes.shift()!();
      else lists[Number(step.split(' ')[1]) - 1]();
      await flush();
    }
    expect(s.list).toEqual([disk]);
  });
});

const acct = (uuid: string, over: Partial<McAccount> = {}): McAccount => ({ uuid, name: uuid.toUpperCase(), skin_url: null, added_at: 1, needs_reauth: false, mock: true, ...over });

describe('McAccountsStore', () => {
  beforeEach(() => {
    toasts.items = [];
    settingsStore.value = settings();
    appInfoStore.info = { version: '0.1.19', mock: true, dev_tools: true, domain: '', web_base: '', platform: '', ms_configured: false, updater_configured: false, release_key_configured: false, start_minimized: false, updates_by_system: false, package_repository: false };
    sessionStore.signedOutLocally();
  });

  it('counts the first account as selected when the setting names none of them', () => {
    const s = new McAccountsStore();
    s.list = [acct('a'), acct('b')];
    settingsStore.value = settings({ selected_account: 'stale' });
    expect([s.selected?.uuid, s.gateNeeded]).toEqual(['a', false]);
    s.list = [];
    expect(s.gateNeeded).toBe(true);
    s.gateSkipped = true;
    expect(s.gateNeeded).toBe(false);
    appInfoStore.info = { ...appInfoStore.info!, mock: false };
    s.requireSignIn();
    expect(s.gateNeeded).toBe(false);
  });

  it('takes sign-in stages only while its own sign-in runs', async () => {
    const host = installFakeHost().on('mc_accounts', []).on('settings_get', settings({ selected_account: 'a' }));
    const held = host.hold('mc_add_account');
    const s = new McAccountsStore();
    await s.init();
    host.emit('ms://status', 'xbox');
    expect(s.signIn).toBeNull();
    const adding = s.add();
    expect(s.signIn).toBe('browser');
    host.emit('ms://status', 'xbox');
    expect(s.signIn).toBe('xbox');
    host.on('mc_accounts', [acct('a')]);
    await flush();
    held[0].release(acct('a'));
    expect((await adding)?.uuid).toBe('a');
    expect([s.signIn, s.list.length, settingsStore.value?.selected_account]).toEqual([null, 1, 'a']);
    expect(toasts.items.map((t) => t.title)).toEqual(['A added']);
  });

  it.each([
    ['cancelled', null, []],
    ['invalid', 'All mock accounts are already added', ['Microsoft sign-in failed']],
  ])('a %s sign-in', async (kind, lastError, titles) => {
    installFakeHost().on('mc_add_account', () => { throw { kind, message: 'All mock accounts are already added' }; });
    const s = new McAccountsStore();
    expect(await s.add()).toBeNull();
    expect([s.lastError, s.signIn]).toEqual([lastError, null]);
    expect(toasts.items.map((t) => t.title)).toEqual(titles);
  });

  it('refuses to add without Microsoft sign-in outside mock mode', async () => {
    const host = installFakeHost();
    appInfoStore.info = { ...appInfoStore.info!, mock: false };
    expect(await new McAccountsStore().add()).toBeNull();
    expect(host.names()).toEqual([]);
    expect(toasts.items[0].title).toBe('Microsoft sign-in is coming soon.');
  });
});
