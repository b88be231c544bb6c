import { afterEach, describe, expect, it, vi } from 'vitest';
import enTexts from '../i18n/en.json';
import deTexts from '../i18n/de.json';
import { formatCompactNumber, formatDate, formatRelativeTime, languageStore, translate, type Text } from '../i18n/index.svelte';

const en: Record<string, Text> = enTexts;
const de: Record<string, Text> = deTexts;
// Every form of a text: the text itself, or each of its plural forms.
const forms = (t: Text) => (typeof t === 'string' ? [t] : Object.values(t));
const placeholders = (s: string) => [...new Set(s.match(/\{\w+\}/g) ?? [])].sort();
const allPlaceholders = (t: Text) => [...new Set(forms(t).flatMap(placeholders))].sort();

afterEach(() => { languageStore.set('en'); delete window.__QELM_LANGS__; });

describe('dictionaries', () => {
  it('hold 690 English and 241 German keys, German a subset with the same placeholders', () => {
    expect(Object.keys(en)).toHaveLength(690);
    expect(Object.keys(de)).toHaveLength(241);
    for (const k of Object.keys(de)) {
      expect(en[k], k).toBeDefined();
      expect(allPlaceholders(de[k]), k).toEqual(allPlaceholders(en[k]));
    }
    for (const [k, v] of Object.entries(en)) {
      expect(k).toMatch(/^[a-z0-9]+\.[a-z0-9_]+$/);
      for (const f of forms(v)) {
        expect(f.trim(), k).not.toBe('');
        expect(f, k).not.toContain("'");
      }
    }
  });

  it('give a text with a count one form per plural category of its language, each with the same placeholders', () => {
    for (const [lang, dict] of [['en', en], ['de', de]] as const) {
      const categories = [...new Intl.PluralRules(lang).resolvedOptions().pluralCategories].sort();
      for (const [k, v] of Object.entries(dict)) {
        if (typeof v === 'string') continue;
        expect(Object.keys(v).sort(), `${lang} ${k}`).toEqual(categories);
        expect(new Set(Object.values(v).map((f) => placeholders(f).join())).size, `${lang} ${k}`).toBe(1);
      }
    }
  });

  it('name Linux, the platform the launcher runs on: no text speaks of Windows or gives a drive-letter path', () => {
    for (const dict of [en, de]) {
      expect(Object.entries(dict).filter(([, v]) => forms(v).some((f) => /\bWindows\b|\b[A-Z]:\\/.test(f)))).toEqual([]);
    }
  });
});

describe('translate', () => {
  it('falls back to English, then to the key, and fills placeholders once', () => {
    languageStore.set('de');
    expect(translate('nav.servers')).toBe('Servers');
    expect(translate('nav.friends')).toBe('Freunde');
    expect(translate('no.such_key')).toBe('no.such_key');
    languageStore.set('en');
    expect(translate('titlebar.instances', { count: 3 })).toBe('3 running');
    expect(translate('titlebar.instances')).toBe('{count} running');
    expect(translate('titlebar.instances', { count: 12345, other: 'x' })).toBe('12345 running');
    expect(translate('legal.version', { version: '{date}', date: 'May 1' })).toBe('Version {date} · May 1');
  });

  // A count takes the plural form of the language whose text is shown: English rules for a text German lacks.
  it.each([
    ['en', 'servers.friends_here', 1, '1 friend here'], ['en', 'servers.friends_here', 0, '0 friends here'],
    ['en', 'servers.friends_here', 2, '2 friends here'], ['de', 'servers.friends_here', 1, '1 friend here'],
    ['en', 'home.mod_count', 1, '1 mod'], ['de', 'home.mod_count', 1, '1 Mod'], ['de', 'home.mod_count', 3, '3 Mods'],
    ['en', 'home.friends_online_short', 1, 'friend online'], ['en', 'home.friends_online_short', 4, 'friends online'],
    ['de', 'titlebar.running', 1, '1 läuft'], ['de', 'titlebar.running', 2, '2 laufen'], ['en', 'titlebar.running', 1, '1 running'],
    ['en', 'friends.pending_count', 1, '1 pending request'], ['en', 'notifications.mod_updates', 1, '1 mod update available'],
    ['en', 'notifications.mod_updates', 12, '12 mod updates available'],
    ['en', 'profiles.build_mods_ignored', 1, 'This profile has 1 mod installed, but it runs Vanilla - mods only load in Modded.'],
    ['en', 'friends.online_count', 1, '1 online'], ['de', 'home.unread', 1, '1 ungelesen'],
  ])('in %s, %s with count %d reads %j', (lang, key, count, want) => {
    languageStore.set(lang);
    expect(translate(key, { count })).toBe(want);
  });

  it('fills a count into the detail of a profile, and keeps the placeholder of a count not given', () => {
    expect(translate('versions.detail', { channel: 'Stable', build: 'Modded', count: 1 }))
      .toBe('Stable channel · Modded build · 1 mod. Profiles keep their own game folder, mods and options.');
    expect(translate('servers.friends_here')).toBe('{count} friends here');
  });

  it.each([
    ['system', ['de-AT', 'en'], 'de'],
    ['system', ['fr-FR'], 'en'],
    ['system', [], 'en'], // no list from the launcher: the web view's own preference
    ['de', ['fr'], 'de'],
    ['xx', ['de'], 'en'],
  ])('language %s with environment %j gives %s', (setting, langs, want) => {
    window.__QELM_LANGS__ = langs as string[];
    languageStore.set(setting);
    expect(languageStore.lang).toBe(want);
    expect(document.documentElement.lang).toBe(languageStore.lang);
  });
});

describe('formatters', () => {
  it('formats relative times with half-up rounding in both directions', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-06-15T12:00:00Z'));
    const now = Date.now() / 1000;
    const day = 86400;
    expect(formatRelativeTime(now - 90)).toBe('1 minute ago');
    expect(formatRelativeTime(now + 90)).toBe('in 2 minutes');
    expect(formatRelativeTime(now + 300)).toBe('in 5 minutes');
    expect(formatRelativeTime(now - 45 * day)).toBe('last month');
    expect(formatRelativeTime(now - 400 * day)).toBe('last year');
    expect(formatRelativeTime(now - day)).toBe('yesterday');
    expect(formatRelativeTime(now)).toBe('now');
    expect(formatRelativeTime('2026-06-15T11:00:00Z')).toBe('1 hour ago');
    expect(formatRelativeTime('not a date')).toBe('');
    expect(formatRelativeTime('')).toBe('');
    expect(formatRelativeTime(null)).toBe('');
  });

  it('formats dates and compact numbers in the current language', () => {
    expect(formatDate('2026-09-01T10:00:00Z')).toBe('Sep 1, 2026');
    expect(formatDate('')).toBe('');
    expect(formatCompactNumber(12345)).toBe('12.3K');
    languageStore.set('de');
    expect(formatDate('2026-09-01T10:00:00Z')).toBe('1. Sept. 2026');
  });
});

describe('the order of names', () => {
  // What a dictionary lists, whatever the case and accents: the Versions view's Name sort in both languages.
  const names = ['Zebra', 'ÉMILE', 'apple', 'Qelm 26.3', 'crash A', 'İstanbul', 'éclair', 'Ärger'];
  const dictionary = ['apple', 'Ärger', 'crash A', 'éclair', 'ÉMILE', 'İstanbul', 'Qelm 26.3', 'Zebra'];

  // The engine's default locale as the process gives it, made before any module of the page loads (a
  // collator made at load time would miss it): under LANG=C.UTF-8, as the window tests run, the POSIX
  // collation, which puts every capital first; under a Turkish one, "I" lower-cased to a dotless "ı".
  function processLocale(locale: string): () => void {
    const Real = Intl.Collator;
    const { localeCompare, toLocaleLowerCase } = String.prototype;
    const chosen = (locales?: string | string[]) => (locales === undefined || (Array.isArray(locales) && locales.length === 0) ? locale : locales);
    const Collator = function (locales?: string | string[], options?: Intl.CollatorOptions) { return new Real(chosen(locales), options); };
    Object.assign(Collator, { supportedLocalesOf: Real.supportedLocalesOf });
    Intl.Collator = Collator as unknown as typeof Intl.Collator;
    String.prototype.localeCompare = function (this: string, that: string, locales?: string | string[], options?: Intl.CollatorOptions) {
      return localeCompare.call(this, that, chosen(locales), options);
    };
    String.prototype.toLocaleLowerCase = function (this: string, locales?: string | string[]) { return toLocaleLowerCase.call(this, chosen(locales)); };
    vi.resetModules();
    return () => {
      Intl.Collator = Real;
      Object.assign(String.prototype, { localeCompare, toLocaleLowerCase });
      vi.resetModules();
    };
  }

  it('is the page language\'s dictionary order in every list, never the process locale\'s', async () => {
    const restore = processLocale('en-US-u-va-posix');
    try {
      expect([...names].sort(new Intl.Collator().compare).slice(-3), 'the stand-in process locale').toEqual(['apple', 'crash A', 'éclair']);
      const { sortProfiles } = await import('../lib/profileForm');
      const { sortFriends } = await import('../lib/friends');
      const { countryOptions } = await import('../lib/register');
      const { nameCollator } = await import('../i18n/index.svelte');
      const { profile } = await import('./fixtures');
      for (const lang of ['en', 'de']) {
        const profiles = names.map((name, i) => profile({ id: `p${i}`, name }));
        expect(sortProfiles(profiles, 'name', lang).map((p) => p.name), lang).toEqual(dictionary);
        const friends = names.map((name) => ({ id: name, display_name: name, avatar_url: null, presence: null, since: null }));
        expect(sortFriends(friends, lang).map((f) => f.display_name), lang).toEqual(dictionary);
        const labels = countryOptions(lang).map((c) => c.label);
        expect(labels, lang).toEqual([...labels].sort(nameCollator(lang).compare));
        expect(nameCollator(lang).resolvedOptions().locale, lang).toBe(lang);
      }
      // Åland is listed among the A's, not after Zimbabwe.
      const english = countryOptions('en').map((c) => c.label);
      expect(english.indexOf('Åland Islands')).toBeLessThan(english.indexOf('Belgium'));
    } finally {
      restore();
    }
  });

  it('keeps names equal but for case and accents in the order given', async () => {
    const { sortProfiles } = await import('../lib/profileForm');
    const { profile } = await import('./fixtures');
    const list = ['Eclair', 'éclair', 'ECLAIR', 'apple'].map((name, i) => profile({ id: `p${i}`, name }));
    expect(sortProfiles(list, 'name', 'en').map((p) => p.name)).toEqual(['apple', 'Eclair', 'éclair', 'ECLAIR']);
  });

  it('lower-cases a search by the page language, never the process locale', async () => {
    const restore = processLocale('tr-TR');
    try {
      expect('LIBICU'.toLocaleLowerCase(), 'the stand-in process locale').toBe('lıbıcu');
      const { filterLicences, LICENCES } = await import('../views/settings/licences');
      const { matchingSections, visibleSections } = await import('../views/settings/sections');
      expect(filterLicences(LICENCES, 'LIBICU').map((l) => l.name)).toEqual(['libicu72']);
      expect(matchingSections(visibleSections(true), 'PRIVACY', (key) => key).map((s) => s.key)).toEqual(['privacy']);
    } finally {
      restore();
    }
  });
});
