// What the frame reads of the mods: pending updates, the search the title bar starts and the
// target of dropped packages. The mods view extends it.
import { listenEvent } from '../lib/events';

export class ModsStore {
  updates = $state<unknown[]>([]);
  query = $state('');
  category = $state<string | null>(null);
  targetProfileName = $state('');

  async init(): Promise<void> { await listenEvent('mods://changed', () => {}); }
  async search(): Promise<void> {}
  // The mods view installs dropped packages; until then drops are only counted.
  async importFiles(_paths: string[]): Promise<void> {}
}

export const modsStore = new ModsStore();
