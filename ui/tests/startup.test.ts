import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import App from '../App.svelte';
import { dispatchEvent, listenerCount } from '../lib/bridge';
import { router } from '../stores/app.svelte';
import { sessionStore } from '../stores/session.svelte';
import { toasts } from '../stores/toasts.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { askFirstAnswers, rootState } from '../stores/startup.svelte';
import { modals } from '../stores/modals.svelte';
import { consentStore } from '../stores/consent.svelte';
import { cosmeticsStore } from '../stores/cosmetics.svelte';
import { shopStore } from '../stores/shop.svelte';
import { FakeHost, installFakeHost } from './fakeHost';
import { LANGUAGES, languageStore, type Text } from '../i18n/index.svelte';
import { until, viewsLoaded } from './firstScreens';
import entryPage from '../index.html?raw';

afterAll(viewsLoaded);

const info = (over = {}) => ({
  version: '0.1.19', mock: true, dev_tools: true, domain: 'qelm.example', web_base: 'https://qelm.example', platform: 'linux-x86_64',
  ms_configured: false, updater_configured: false, release_key_configured: false, start_minimized: false, updates_by_system: false, package_repository: false, ...over,
});

function core(over: { info?: unknown; user?: unknown } = {}): FakeHost {
  return installFakeHost()
    .on('app_info', over.info ?? info())
    .on('settings_get', { language: 'system', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: null })
    .on('auth_restore', { user: over.user ?? null, offline: false })
    .on('mc_accounts', [{ uuid: 'u1', name: 'Steve', skin_url: null, added_at: 1, needs_reauth: false, mock: true }]).on('profiles_list', []).on('games_running', []).on('news_get', { items: [], cached: false, fetched_at: 0 })
    .on('friends_get', { friends: [], requests: [], blocked: [] }).on('consents_get', {});
}

describe('start-up', () => {
  it('shows the window, subscribes before saying ready, and lands on the sign-in gate', async () => {
    const host = core();
    const EVENTS = ['auth://signed-out', 'ms://status', 'install://progress', 'game://log', 'game://state',
      'friends://connection', 'friends://event', 'mods://changed', 'update://progress', 'app://navigate'];
    let unheard: string[] | null = null;
    const ready = host.ready.bind(host);
    host.ready = () => {
      // Whatever the core queued until now is delivered right after this call: every store must listen already.
      unheard = EVENTS.filter((e) => listenerCount(e) === 0);
      ready();
    };
    render(App);
    await until(() => rootState.ready);
    expect(host.windowOps.filter((o) => o.op === 'show')).toHaveLength(1);
    expect(host.readyCount).toBe(1);
    expect(unheard).toEqual([]);
    expect(host.names().slice(0, 2).sort()).toEqual(['app_info', 'settings_get']);
    // The news are asked for once, after the start-up stores are ready.
    await until(() => host.names().includes('news_get'));
    const names = host.names();
    expect(names.filter((n) => n === 'news_get')).toHaveLength(1);
    expect(names.indexOf('news_get')).toBeGreaterThan(Math.max(...['auth_restore', 'mc_accounts', 'profiles_list', 'games_running'].map((n) => names.indexOf(n))));
    await until(() => !!screen.queryByTestId('auth-screen'));
    expect(screen.getByTestId('auth-mock-hint')).toBeTruthy();
    expect(screen.queryByTestId('nav-back')).toBeNull();
    // A late event reaches the store that subscribed.
    sessionStore.status = 'signed_in';
    dispatchEvent('auth://signed-out', null);
    expect(sessionStore.status).toBe('signed_out');
  });
});

describe('start-up variants', () => {
  it('takes the first answers asked for before the mount, asking each once', async () => {
    rootState.ready = false;
    const host = core();
    void askFirstAnswers();
    render(App);
    await until(() => rootState.ready);
    expect(host.names().filter((n) => n === 'app_info' || n === 'settings_get').sort()).toEqual(['app_info', 'settings_get']);
    expect(host.windowOps.filter((o) => o.op === 'show')).toHaveLength(1);
  });

  it('stays hidden when started minimized', async () => {
    rootState.ready = false;
    const host = core({ info: info({ start_minimized: true }) });
    render(App);
    await until(() => rootState.ready);
    expect(host.windowOps.filter((o) => o.op === 'show')).toHaveLength(0);
  });

  it('still shows the window and goes on when app_info fails', async () => {
    rootState.ready = false;
    appInfoStore.info = null;
    toasts.items = [];
    const host = core({ info: undefined });
    host.on('app_info', () => { throw { kind: 'internal', message: 'no info' }; });
    render(App);
    await until(() => rootState.ready);
    expect(host.windowOps.filter((o) => o.op === 'show')).toHaveLength(1);
    expect(toasts.items.map((t) => t.title)).toContain('no info');
  });

  it('opens the main layout when signed in and follows app://navigate', async () => {
    rootState.ready = false;
    const me = { id: 'u', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };
    const host = core({ user: me });
    render(App);
    await until(() => !!screen.queryByTestId('main-layout'));
    await until(() => host.names().includes('friends_get') && host.names().includes('consents_get'));
    await fireEvent.click(screen.getByTestId('nav-mods'));
    expect(router.base).toBe('mods');
    host.emit('app://navigate', 'friends');
    host.emit('app://navigate', 'nowhere');
    expect(router.base).toBe('friends');
    await until(() => screen.getByTestId('breadcrumb').textContent!.trim() === 'Friends');
  });
});

describe('the privacy prompt', () => {
  it('opens by itself once per page life, after start-up, for a signed-in player who has not answered', async () => {
    rootState.ready = false;
    modals.stack = [];
    consentStore.consents = null;
    const me = { id: 'u', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, over_16: true, minecraft: [], early_supporter: false };
    const host = core({ user: me })
      .on('settings_get', { language: 'system', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: null, consent_prompt_answered: false })
      .on('consents_get', { policy_version: '2026-09-01', ads_personalisation: false, analytics: false, marketing_emails: false, updated_at: null })
      .on('ads_config', { enabled: false, slots: [], frame_url: null, house_ads: [] });
    render(App);
    await until(() => !!screen.queryByTestId('consent-dialog'));
    expect(rootState.ready).toBe(true);
    expect(screen.getByTestId('consent-dialog').querySelector('[data-dialog-close]')).toBeNull();
    // Closed without an answer: a reload of the account and its consents does not ask again.
    modals.close(modals.stack[0].id, false);
    await until(() => !screen.queryByTestId('consent-dialog'));
    sessionStore.setUser({ ...me, display_name: 'Alex2' });
    await until(() => host.names().filter((n) => n === 'consents_get').length === 2);
    await new Promise((r) => setTimeout(r, 50));
    expect(consentStore.promptNeeded).toBe(true);
    expect(screen.queryByTestId('consent-dialog')).toBeNull();
  });
});

describe('the language at start', () => {
  const [en, de] = ['en', 'de'].map((code) => LANGUAGES.find((l) => l.code === code)!.dict);
  // Texts of a key one dictionary has in its own words, the other's words never (each plural form a text).
  const forms = (t: Text) => (typeof t === 'string' ? [t] : Object.values(t));
  const onlyIn = (a: Record<string, Text>, b: Record<string, Text>) => {
    const theirs = new Set(Object.values(b).flatMap(forms));
    return new Set(Object.keys(de).flatMap((k) => forms(a[k])).filter((v) => !theirs.has(v)));
  };
  const [englishOnly, germanOnly] = [onlyIn(en, de), onlyIn(de, en)];
  // Every text of the page as it stands: its text nodes and the names and hints of its elements.
  function texts(): string[] {
    const out: string[] = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent!.trim()) out.push(n.textContent!.trim());
    for (const e of document.body.querySelectorAll('[aria-label], [title], [placeholder]'))
      for (const a of ['aria-label', 'title', 'placeholder']) if (e.getAttribute(a)) out.push(e.getAttribute(a)!);
    return out;
  }
  beforeEach(() => {
    window.__QELM_LANGS__ = ['de-AT', 'en'];
    languageStore.lang = 'en';
    languageStore.known = false;
    // The root element as the entry page gives it, before any script ran.
    const root = document.documentElement;
    for (const a of [...root.attributes]) root.removeAttribute(a.name);
    for (const a of new DOMParser().parseFromString(entryPage, 'text/html').documentElement.attributes) root.setAttribute(a.name, a.value);
    return () => { delete window.__QELM_LANGS__; languageStore.set('en'); };
  });

  it.each([
    ['the settings follow the environment', (s: { release: (v: unknown) => void }) => s.release({ language: 'system', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: null }), 'de', 'Minimieren'],
    ['the settings cannot be read', (s: { fail: (e: unknown) => void }) => s.fail({ kind: 'internal', message: 'no settings' }), 'de', 'Minimieren'],
    ['the settings say English', (s: { release: (v: unknown) => void }) => s.release({ language: 'en', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: null }), 'en', 'Minimize'],
  ] as const)('answered late (%s): no language and no text before, and from the first one on only its language', async (_n, answer, lang, minimize) => {
    rootState.ready = false;
    rootState.shown = false;
    const held = core().hold('settings_get');
    // Each state of the page the engine could paint: the page as it stands after every change.
    const seen: string[][] = [];
    const watch = new MutationObserver(() => seen.push(texts()));
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    render(App);
    await until(() => held.length === 1 && !!screen.queryByTestId('splash'));
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 5));
    expect([seen.flat(), document.documentElement.getAttribute('lang')]).toEqual([[], null]);
    answer(held[0] as never);
    await until(() => !!screen.queryByTestId('auth-screen'));
    watch.disconnect();
    const first = seen.findIndex((s) => s.length > 0);
    expect([document.documentElement.getAttribute('lang'), seen[first]]).toEqual([lang, expect.arrayContaining([minimize])]);
    const wrong = lang === 'de' ? englishOnly : germanOnly;
    expect(seen.flat().filter((s) => wrong.has(s))).toEqual([]);
  });
});

describe('language select', () => {
  it('switches the page language at once and saves it', async () => {
    rootState.ready = false;
    const me = { id: 'u', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };
    const host = core({ user: me }).on('settings_set', (a) => a.settings);
    render(App);
    await until(() => !!screen.queryByTestId('main-layout'));
    router.go('settings', 'general');
    await until(() => !!screen.queryByTestId('settings-language'));
    await fireEvent.change(screen.getByTestId('settings-language'), { target: { value: 'de' } });
    await until(() => screen.getByTestId('nav-friends').getAttribute('aria-label') === 'Freunde');
    await until(() => host.names().includes('settings_set'));
    expect((host.argsOf('settings_set')!.settings as { language: string }).language).toBe('de');
    router.closeSettings();
  });
});

describe('signing out', () => {
  it('clears the locker and the entitlements of the account that left', async () => {
    rootState.ready = false;
    const me = { id: 'u', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };
    core({ user: me });
    render(App);
    await until(() => !!screen.queryByTestId('main-layout'));
    cosmeticsStore.catalog = [];
    cosmeticsStore.mine = { owned: ['cape_a'], equipped: { cape: 'cape_a' } };
    cosmeticsStore.loading = false;
    shopStore.entitlements = { qelm_plus: { active: true }, owned_cosmetics: ['hat_b'] };
    cosmeticsStore.extraOwned = ['hat_b'];
    dispatchEvent('auth://signed-out', null);
    await until(() => !!screen.queryByTestId('auth-screen'));
    expect([cosmeticsStore.mine, cosmeticsStore.loading, cosmeticsStore.extraOwned, shopStore.plus])
      .toEqual([{ owned: [], equipped: {} }, true, [], false]);
  });
});
