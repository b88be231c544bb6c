// The player's privacy choices and the advertising configuration, and the ad slot's form.
import { commandTable } from '../lib/commands';
import { adModeOf, type ConsentValues } from '../lib/ads';
import type { AdsConfig, ConsentsView } from '../lib/types';
import { sessionStore } from './session.svelte';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export class ConsentStore {
  consents = $state<ConsentsView | null>(null);
  ads = $state<AdsConfig | null>(null);
  saving = $state(false);

  promptNeeded = $derived(sessionStore.signedIn && settingsStore.value !== null
    && settingsStore.value.consent_prompt_answered === false);

  adMode = $derived(adModeOf({
    ads: this.ads,
    promptAnswered: settingsStore.value?.consent_prompt_answered === true,
    personalisation: this.consents?.ads_personalisation === true,
    over16: sessionStore.user?.over_16 === true,
  }));

  /** Both answers are awaited; a failed one leaves its field as it was. */
  async load(): Promise<void> {
    const [consents, ads] = await Promise.allSettled([commandTable.consentsGet(), commandTable.adsConfig()]);
    if (consents.status === 'fulfilled') this.consents = consents.value;
    if (ads.status === 'fulfilled') this.ads = ads.value;
  }

  async save(update: ConsentValues): Promise<boolean> {
    this.saving = true;
    try {
      let version = this.consents?.policy_version ?? '';
      if (!version) version = (await commandTable.legalGet('privacy')).version;
      const answer = await commandTable.consentsSet({ ...update, policy_version: version });
      this.consents = answer;
      // The core records in the settings that the prompt was answered.
      await settingsStore.load().catch(() => {});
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
