// Interface texts by key, placeholders as names in curly braces. Kept as JSON: the page parses a
// dictionary faster as data than as a script's object literal.
//
// A text with a count is, under its one key, an object of its language's plural forms (the categories
// of `Intl.PluralRules`, "other" always there): {"one": "{count} mod", "other": "{count} mods"}. The
// `count` parameter picks the form, by the rules of the language whose text is shown.
import enTexts from './en.json';
import deTexts from './de.json';

type PluralForms = { other: string } & Partial<Record<Intl.LDMLPluralRule, string>>;
export type Text = string | PluralForms;

const en: Record<string, Text> = enTexts;
const de: Record<string, Text> = deTexts;

export interface Language { code: string; label: string; dict: Record<string, Text> }

export const LANGUAGES: Language[] = [
  { code: 'en', label: 'English', dict: en },
  { code: 'de', label: 'Deutsch', dict: de },
];

/** The environment's preferred language: what the launcher passed in, else the web view's own. */
export function preferredLanguage(): string {
  const given = typeof window !== 'undefined' ? window.__QELM_LANGS__ : undefined;
  if (Array.isArray(given) && given.length > 0 && typeof given[0] === 'string') return given[0];
  const nav = typeof navigator !== 'undefined' ? (navigator.languages?.[0] ?? navigator.language) : '';
  return nav || 'en';
}

class LanguageStore {
  lang = $state('en');
  /** Set once the settings decide the language (or cannot be read): until then the page shows no text. */
  known = $state(false);

  set(value: string): void {
    let code = value === 'system' ? preferredLanguage().slice(0, 2).toLowerCase() : value;
    if (!LANGUAGES.some((l) => l.code === code)) code = 'en';
    this.lang = code;
    this.known = true;
    if (typeof document !== 'undefined') document.documentElement.lang = code;
  }
}

export const languageStore = new LanguageStore();

// One set of plural rules per language, made once.
const pluralRules = new Map<string, Intl.PluralRules>();

/** The form of `forms` for `count` in `lang`; "other" where the count is not a number or the form is missing. */
function pluralForm(forms: PluralForms, count: unknown, lang: string): string {
  if (typeof count !== 'number') return forms.other;
  let rules = pluralRules.get(lang);
  if (!rules) pluralRules.set(lang, (rules = new Intl.PluralRules(lang)));
  return forms[rules.select(count)] ?? forms.other;
}

/** Looks a text up in the current language, then English, then shows the key itself. */
export function translate(key: string, params?: Record<string, unknown>): string {
  const own = LANGUAGES.find((l) => l.code === languageStore.lang) ?? LANGUAGES[0];
  const [found, lang] = own.dict[key] !== undefined ? [own.dict[key], own.code] : [en[key], 'en'];
  const text = found === undefined ? key : typeof found === 'string' ? found : pluralForm(found, params?.count, lang);
  if (!params) return text;
  // One pass over the original text, so a value holding "{x}" is never substituted again.
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole);
}

export const t = translate;

function toDate(value: unknown): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const d = typeof value === 'number' ? new Date(value * 1000) : new Date(String(value));
  return Number.isNaN(d.getTime()) ? null : d;
}

// Exact halves go upwards (-1.5 -> -1, 1.5 -> 2), as Math.round does.
const roundHalfUp = (x: number) => Math.round(x);

export function formatRelativeTime(value: unknown): string {
  if (typeof value !== 'number' && typeof value !== 'string') return '';
  const d = toDate(value);
  if (!d) return '';
  const diff = (d.getTime() - Date.now()) / 1000;
  const abs = Math.abs(diff);
  const day = 86400;
  let amount: number;
  let unit: Intl.RelativeTimeFormatUnit;
  if (abs < 60) { amount = roundHalfUp(diff); unit = 'second'; }
  else if (abs < 3600) { amount = roundHalfUp(diff / 60); unit = 'minute'; }
  else if (abs < day) { amount = roundHalfUp(diff / 3600); unit = 'hour'; }
  else if (abs < 30 * day) { amount = roundHalfUp(diff / day); unit = 'day'; }
  else if (abs < 365 * day) { amount = roundHalfUp(diff / (30 * day)); unit = 'month'; }
  else { amount = roundHalfUp(diff / (365 * day)); unit = 'year'; }
  return new Intl.RelativeTimeFormat(languageStore.lang, { numeric: 'auto' }).format(amount + 0, unit);
}

export function formatDate(value: unknown): string {
  if (typeof value !== 'number' && typeof value !== 'string') return '';
  const d = toDate(value);
  if (!d) return '';
  return new Intl.DateTimeFormat(languageStore.lang, { year: 'numeric', month: 'short', day: 'numeric' }).format(d);
}

// One collator per language, made once: names are compared in every sort of every list.
const collators = new Map<string, Intl.Collator>();

/**
 * The page's order of names: the dictionary order of its own language, letters first and their case
 * and accents only after, so "apple" comes before "Ärger" and "Zebra" last. Never the process
 * locale's: under LANG=C the engine's default collator is the POSIX one, which puts every capital
 * first. Names equal but for case and accents compare equal, so a stable sort keeps them as given.
 */
export function nameCollator(lang: string = languageStore.lang): Intl.Collator {
  let collator = collators.get(lang);
  if (!collator) {
    collator = new Intl.Collator(lang, { usage: 'sort', sensitivity: 'base' });
    collators.set(lang, collator);
  }
  return collator;
}

/** Text as a search compares it: lower case by the page language's rules, never the process locale's. */
export function searchText(text: string, lang: string = languageStore.lang): string {
  return text.toLocaleLowerCase(lang);
}

export function formatCompactNumber(value: number): string {
  return new Intl.NumberFormat(languageStore.lang, { notation: 'compact', maximumFractionDigits: 1 }).format(value);
}
