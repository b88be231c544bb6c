import { afterEach, describe, expect, it, vi } from 'vitest';
import enTexts from '../i18n/en.json';
import deTexts from '../i18n/de.json';
import { formatCompactNumber, formatDate, formatRelativeTime, languageStore, translate } from '../i18n/index.svelte';

const en: Record<string, string> = enTexts;
const de: Record<string, string> = deTexts;
const placeholders = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();

afterEach(() => { languageStore.set('en'); delete window.__QELM_LANGS__; });

describe('dictionaries', () => {
  it('hold 689 English and 240 German keys, German a subset with the same placeholders', () => {
    expect(Object.keys(en)).toHaveLength(689);
    expect(Object.keys(de)).toHaveLength(240);
    for (const k of Object.keys(de)) {
      expect(en[k], k).toBeDefined();
      expect(placeholders(de[k]), k).toEqual(placeholders(en[k]));
    }
    for (const [k, v] of Object.entries(en)) {
      expect(k).toMatch(/^[a-z0-9]+\.[a-z0-9_]+$/);
      expect(v.trim(), k).not.toBe('');
      expect(v, k).not.toContain("'");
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
