// The privacy consents, and whether the first-run prompt is due.
import { commandTable } from '../lib/commands';
import type { ConsentsView, ConsentUpdate } from '../lib/types';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export class ConsentStore {
  loaded = $state(false);
  promptNeeded = $state(false);
  consents = $state<ConsentsView | null>(null);
  saving = $state(false);

  async load(): Promise<void> {
    this.consents = await commandTable.consentsGet();
    this.loaded = true;
  }

  /** Saves all three choices; a failure leaves the stored consents as they were. */
  async save(update: ConsentUpdate): Promise<boolean> {
    this.saving = true;
    try {
      const version = this.consents?.policy_version || (await commandTable.legalGet('privacy')).version;
      this.consents = await commandTable.consentsSet({ ...update, policy_version: version });
      await settingsStore.load();
      return true;
    } catch (e) {
      toasts.error(e);
      return false;
    } finally {
      this.saving = false;
    }
  }
}

export const consentStore = new ConsentStore();
