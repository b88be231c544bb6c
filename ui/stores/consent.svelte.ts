// The privacy consents, and whether the first-run prompt is due.
import { commandTable } from '../lib/commands';

export class ConsentStore {
  loaded = $state(false);
  promptNeeded = $state(false);
  async load(): Promise<void> {
    await commandTable.consentsGet();
    this.loaded = true;
  }
}

export const consentStore = new ConsentStore();
