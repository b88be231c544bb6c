// The advertising rules: which form the one ad slot takes, its frame address and the values
// each privacy choice saves.
import type { AdsConfig, ConsentUpdate } from './types';

export const AD_SLOT = 'launcher_sidebar';
export const AD_FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-popups allow-popups-to-escape-sandbox';

export type AdMode = 'none' | 'house' | 'network_npa' | 'network_personalised';

export interface AdInputs {
  ads: AdsConfig | null;
  promptAnswered: boolean;
  personalisation: boolean;
  over16: boolean;
}

export function adModeOf({ ads, promptAnswered, personalisation, over16 }: AdInputs): AdMode {
  // Nothing shows before the privacy choices were answered once.
  if (!ads || ads.enabled !== true || !promptAnswered) return 'none';
  if (!(ads.slots ?? []).some((s) => s.id === AD_SLOT && s.enabled === true)) return 'none';
  if (ads.frame_url) return personalisation && over16 ? 'network_personalised' : 'network_npa';
  return (ads.house_ads ?? []).length > 0 ? 'house' : 'none';
}

/** The frame's address with the slot and the personalisation flag set, or null unless https. */
export function adFrameUrl(frameUrl: string | null | undefined, mode: AdMode): string | null {
  if (typeof frameUrl !== 'string' || !frameUrl.startsWith('https://')) return null;
  let url: URL;
  try { url = new URL(frameUrl); } catch { return null; }
  url.searchParams.set('slot', AD_SLOT);
  url.searchParams.set('npa', mode === 'network_personalised' ? '0' : '1');
  return url.toString();
}

export type ConsentChoice = 'accept' | 'reject' | 'custom';
export type ConsentValues = ConsentUpdate;

/** What a choice saves; personalised ads only ever for an account over 16, news e-mails only when switched on. */
export function consentValues(choice: ConsentChoice, over16: boolean, switches: ConsentValues): ConsentValues {
  switch (choice) {
    case 'accept': return { ads_personalisation: over16, analytics: true, marketing_emails: false };
    case 'reject': return { ads_personalisation: false, analytics: false, marketing_emails: false };
    case 'custom': return {
      ads_personalisation: over16 && switches.ads_personalisation,
      analytics: switches.analytics,
      marketing_emails: switches.marketing_emails,
    };
  }
}
