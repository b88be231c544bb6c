// Registration form rules: minimum age by country, name and password checks, the choice lists.
import { nameCollator } from '../i18n/index.svelte';

const MIN_AGE: Record<string, number> = {
  AT: 14, BG: 14, CY: 14, IT: 14, LT: 14, ES: 14,
  CZ: 15, FR: 15, GR: 15, SI: 15,
  DE: 16, HR: 16, HU: 16, IE: 16, LU: 16, NL: 16, PL: 16, RO: 16, SK: 16, LI: 16,
};

export function minimumAge(country: string): number {
  return Math.max(13, MIN_AGE[country] ?? 13);
}

/** Age from years alone: a birthday later in the year is assumed. */
export function ageFrom(birthYear: number, currentYear: number): number {
  return currentYear - birthYear - 1;
}

export function tooYoung(birthYear: number, country: string, currentYear: number): boolean {
  return birthYear > 0 && ageFrom(birthYear, currentYear) < minimumAge(country);
}

export const DISPLAY_NAME = /^[A-Za-z0-9_]{3,16}$/;
export const displayNameValid = (name: string) => DISPLAY_NAME.test(name.trim());
export const MIN_PASSWORD = 10;

export function currentUtcYear(now: Date = new Date()): number { return now.getUTCFullYear(); }

/** The current year and the 99 before it, newest first. */
export function birthYears(currentYear: number): number[] {
  return Array.from({ length: 100 }, (_, i) => currentYear - i);
}

export const COUNTRY_CODES = (
  'AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ ' +
  'CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR ' +
  'GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP ' +
  'KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT ' +
  'MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW ' +
  'SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG ' +
  'UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW'
).split(' ');

/** Countries labelled in the interface language and sorted by label; the code where no name is known. */
export function countryOptions(lang: string): { value: string; label: string }[] {
  let names: Intl.DisplayNames | null = null;
  try { names = new Intl.DisplayNames([lang], { type: 'region' }); } catch { names = null; }
  const collator = nameCollator(lang);
  return COUNTRY_CODES
    .map((code) => {
      let label = code;
      try { label = names?.of(code) ?? code; } catch { label = code; }
      return { value: code, label };
    })
    .sort((a, b) => collator.compare(a.label, b.label));
}
