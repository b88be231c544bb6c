// The open-source packages the launcher is built from, as the about section lists them.
import { searchText } from '../../i18n/index.svelte';

export interface Licence { name: string; version: string; license: string; source: 'npm' | 'debian' }

export const LICENCES: readonly Licence[] = [
  { name: 'svelte', version: '5.60.2', license: 'MIT', source: 'npm' },
  { name: 'three', version: '0.156.1', license: 'MIT', source: 'npm' },
  { name: 'skinview3d', version: '3.4.2', license: 'MIT', source: 'npm' },
  { name: '@fontsource-variable/inter', version: '5.3.0', license: 'OFL-1.1', source: 'npm' },
  { name: 'libgtk-3-0', version: '3.24.38', license: 'LGPL-2.1-or-later', source: 'debian' },
  { name: 'libwebkit2gtk-4.1-0', version: '2.50.6', license: 'LGPL-2.1, BSD-2-Clause', source: 'debian' },
  { name: 'libglib2.0-0', version: '2.74.6', license: 'LGPL-2.1-or-later', source: 'debian' },
  { name: 'libcurl4', version: '7.88.1', license: 'curl', source: 'debian' },
  { name: 'libssl3', version: '3.0.19', license: 'Apache-2.0', source: 'debian' },
  { name: 'nlohmann-json3', version: '3.11.2', license: 'MIT', source: 'debian' },
  { name: 'libicu72', version: '72.1', license: 'ICU', source: 'debian' },
  { name: 'libfmt9', version: '9.1.0', license: 'MIT', source: 'debian' },
  { name: 'libboost1.81', version: '1.81.0', license: 'BSL-1.0', source: 'debian' },
  { name: 'libsecret-1-0', version: '0.20.5', license: 'LGPL-2.1-or-later', source: 'debian' },
  { name: 'libzip4', version: '1.7.3', license: 'BSD-3-Clause', source: 'debian' },
];

/** The entries whose name holds the filter text, in any letter case. */
export function filterLicences(list: readonly Licence[], filter: string): Licence[] {
  const f = searchText(filter);
  return list.filter((l) => searchText(l.name).includes(f));
}
