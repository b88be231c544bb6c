// The settings overlay's sections and the rules that pick and filter them.
import { searchText } from '../../i18n/index.svelte';

export interface SectionEntry { key: string; icon: string; signedInOnly?: boolean }

export const SECTIONS: readonly SectionEntry[] = [
  { key: 'account', icon: 'user' },
  { key: 'minecraft', icon: 'gamepad' },
  { key: 'security', icon: 'lock', signedInOnly: true },
  { key: 'general', icon: 'sliders' },
  { key: 'launcher', icon: 'rocket' },
  { key: 'privacy', icon: 'shield' },
  { key: 'about', icon: 'info' },
];

export function visibleSections(signedIn: boolean): SectionEntry[] {
  return SECTIONS.filter((s) => signedIn || !s.signedInOnly);
}

/** The section a route parameter names, if it is shown; else the account section. */
export function activeSection(visible: readonly SectionEntry[], param: string | null): string {
  return visible.some((s) => s.key === param) ? param! : 'account';
}

/** The sections whose label, in the interface language, holds the trimmed search text. */
export function matchingSections(visible: readonly SectionEntry[], query: string, label: (key: string) => string): SectionEntry[] {
  const q = searchText(query.trim());
  if (q === '') return [...visible];
  return visible.filter((s) => searchText(label(s.key)).includes(q));
}
