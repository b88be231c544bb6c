import { beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import AdSlotCard from '../views/consent/AdSlotCard.svelte';
import ConsentDialog from '../views/consent/ConsentDialog.svelte';
import ModalHost from '../components/ModalHost.svelte';
import { adFrameUrl, consentValues, type AdMode } from '../lib/ads';
import type { AdsConfig } from '../lib/types';
import { consentStore } from '../stores/consent.svelte';
import { modals } from '../stores/modals.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { toasts } from '../stores/toasts.svelte';
import { me, settings } from './fixtures';
import { apiError, flush, installFakeHost } from './fakeHost';

const FRAME = 'https://ads.example/slot?x=1';
const HOUSE = { id: 'h1', image_url: 'http://cdn.example/house.png', link_url: 'https://qelm.example/plus', alt: 'Qelm Plus' };
const config = (over: Partial<AdsConfig> = {}): AdsConfig => ({
  enabled: true, slots: [{ id: 'launcher_sidebar', enabled: true }], frame_url: null, house_ads: [HOUSE], ...over,
});
const consents = (over = {}) => ({
  policy_version: '2026-01', ads_personalisation: false, analytics: false, marketing_emails: false, updated_at: null, ...over,
});

function signIn(over16 = true, answered = true) {
  sessionStore.user = me({ over_16: over16 });
  sessionStore.status = 'signed_in';
  settingsStore.value = settings({ consent_prompt_answered: answered });
}

beforeEach(() => {
  toasts.items = [];
  modals.stack = [];
  consentStore.consents = null;
  consentStore.ads = null;
  consentStore.saving = false;
  signIn();
});

describe('adMode', () => {
  it.each<[string, Partial<AdsConfig> | null, { answered?: boolean; personalised?: boolean; over16?: boolean }, AdMode]>([
    ['no configuration', null, {}, 'none'],
    ['ads switched off', { enabled: false }, {}, 'none'],
    ['the prompt never answered, a frame configured', { frame_url: FRAME }, { answered: false }, 'none'],
    ['the slot missing', { slots: [{ id: 'other', enabled: true }], frame_url: FRAME }, {}, 'none'],
    ['the slot disabled', { slots: [{ id: 'launcher_sidebar', enabled: false }] }, {}, 'none'],
    ['a frame, personalisation granted, over 16', { frame_url: FRAME }, { personalised: true }, 'network_personalised'],
    ['a frame, personalisation granted, not over 16', { frame_url: FRAME }, { personalised: true, over16: false }, 'network_npa'],
    ['a frame, personalisation refused', { frame_url: FRAME }, {}, 'network_npa'],
    ['a plain-http frame and one house ad', { frame_url: 'http://ads.example/slot' }, {}, 'network_npa'],
    ['no frame, one house ad', {}, {}, 'house'],
    ['no frame, no house ad', { house_ads: [] }, {}, 'none'],
  ])('%s', (_name, ads, o, mode) => {
    signIn(o.over16 ?? true, o.answered ?? true);
    consentStore.ads = ads === null ? null : config(ads);
    consentStore.consents = consents({ ads_personalisation: o.personalised ?? false });
    expect(consentStore.adMode).toBe(mode);
  });

  it('follows a change of choices at once', () => {
    consentStore.ads = config({ frame_url: FRAME });
    consentStore.consents = consents();
    expect(consentStore.adMode).toBe('network_npa');
    consentStore.consents = consents({ ads_personalisation: true });
    expect(consentStore.adMode).toBe('network_personalised');
  });
});

describe('promptNeeded', () => {
  it('needs a signed-in player with loaded settings that have not answered', () => {
    signIn(true, false);
    expect(consentStore.promptNeeded).toBe(true);
    settingsStore.value = settings({ consent_prompt_answered: true });
    expect(consentStore.promptNeeded).toBe(false);
    settingsStore.value = null;
    expect(consentStore.promptNeeded).toBe(false);
    settingsStore.value = settings();
    sessionStore.signedOutLocally();
    expect(consentStore.promptNeeded).toBe(false);
  });
});

describe('the frame address', () => {
  it.each<[string, string, AdMode, string | null]>([
    ['sets both parameters', FRAME, 'network_npa', 'https://ads.example/slot?x=1&slot=launcher_sidebar&npa=1'],
    ['replaces existing ones', 'https://ads.example/f?slot=other&npa=1&z=2', 'network_personalised',
      'https://ads.example/f?slot=launcher_sidebar&npa=0&z=2'],
    ['never embeds plain http', 'http://ads.example/f', 'network_npa', null],
    ['never embeds a relative address', '/ads/frame', 'network_npa', null],
  ])('%s', (_n, url, mode, expected) => {
    expect(adFrameUrl(url, mode)).toBe(expected);
  });
});

describe('the choice table', () => {
  const on = { ads_personalisation: true, analytics: true, marketing_emails: true };
  const off = { ads_personalisation: false, analytics: false, marketing_emails: false };
  it.each([
    ['accept', true, off, { ads_personalisation: true, analytics: true, marketing_emails: false }],
    ['accept', false, off, { ads_personalisation: false, analytics: true, marketing_emails: false }],
    ['reject', true, on, off],
    ['custom', true, on, on],
    ['custom', false, on, { ads_personalisation: false, analytics: true, marketing_emails: true }],
  ] as const)('%s, over 16 %s', (choice, over16, switches, expected) => {
    expect(consentValues(choice, over16, switches)).toEqual(expected);
  });
});

describe('ConsentStore', () => {
  it('keeps what it had when a load fails', async () => {
    consentStore.ads = config();
    installFakeHost().on('consents_get', consents({ analytics: true }))
      .on('ads_config', () => { throw apiError({ kind: 'network' }); });
    await consentStore.load();
    expect(consentStore.consents?.analytics).toBe(true);
    expect(consentStore.ads).toEqual(config());
  });

  it('takes the privacy document version when the consents carry none, and reloads the settings', async () => {
    consentStore.consents = consents({ policy_version: '' });
    const host = installFakeHost().on('legal_get', { kind: 'privacy', version: '2026-03', published_at: null, url: null, body_markdown: '' })
      .on('consents_set', (a) => consents({ ...(a.update as object) }))
      .on('settings_get', settings({ consent_prompt_answered: true }));
    expect(await consentStore.save({ ads_personalisation: false, analytics: true, marketing_emails: false })).toBe(true);
    expect(host.argsOf('consents_set')).toEqual({ update: { ads_personalisation: false, analytics: true, marketing_emails: false, policy_version: '2026-03' } });
    expect(host.names()).toEqual(['legal_get', 'consents_set', 'settings_get']);
    expect(consentStore.consents?.policy_version).toBe('2026-03');
    expect(consentStore.promptNeeded).toBe(false);
    expect(consentStore.saving).toBe(false);
  });

  it('a failed save keeps the consents and tells why', async () => {
    consentStore.consents = consents();
    installFakeHost().on('consents_set', () => { throw apiError({ kind: 'api', message: 'Service unavailable' }); });
    expect(await consentStore.save({ ads_personalisation: true, analytics: true, marketing_emails: false })).toBe(false);
    expect(consentStore.consents).toEqual(consents());
    expect(toasts.items.map((t) => t.title)).toEqual(['Service unavailable']);
    expect(consentStore.saving).toBe(false);
  });
});

describe('ConsentDialog', () => {
  it('first run: Escape leaves it open; "Accept all" saves and closes with true', async () => {
    consentStore.consents = consents();
    const host = installFakeHost().on('consents_set', (a) => consents({ ...(a.update as object) })).on('settings_get', settings({ consent_prompt_answered: true }));
    const closed: unknown[] = [];
    render(ConsentDialog, { firstRun: true, close: (r: boolean) => closed.push(r) });
    expect(screen.queryByRole('switch')).toBeNull();
    await fireEvent.keyDown(screen.getByTestId('consent-dialog'), { key: 'Escape' });
    expect(screen.queryByLabelText('Close')).toBeNull();
    expect(closed).toEqual([]);
    await fireEvent.click(screen.getByTestId('consent-accept'));
    for (let i = 0; i < 4; i++) await flush();
    expect(host.argsOf('consents_set')).toEqual({ update: { ads_personalisation: true, analytics: true, marketing_emails: false, policy_version: '2026-01' } });
    expect(closed).toEqual([true]);
  });

  it('on request: starts customising, personalised ads locked for an account under 16, dismissing gives false', async () => {
    signIn(false);
    consentStore.consents = consents({ ads_personalisation: true, marketing_emails: true });
    const host = installFakeHost().on('consents_set', (a) => consents({ ...(a.update as object) })).on('settings_get', settings());
    const closed: unknown[] = [];
    const view = render(ConsentDialog, { firstRun: false, close: (r: boolean) => closed.push(r) });
    const [ads, , emails] = screen.getAllByRole('switch');
    expect(ads.hasAttribute('disabled')).toBe(true);
    expect(screen.getByText('Not available for accounts under 16.')).toBeTruthy();
    expect(emails.getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(screen.getByTestId('consent-save'));
    for (let i = 0; i < 4; i++) await flush();
    expect(host.argsOf('consents_set')).toEqual({ update: { ads_personalisation: false, analytics: false, marketing_emails: true, policy_version: '2026-01' } });
    expect(closed).toEqual([true]);
    view.unmount();

    render(ConsentDialog, { firstRun: false, close: (r: boolean) => closed.push(r) });
    await fireEvent.keyDown(screen.getByTestId('consent-dialog'), { key: 'Escape' });
    expect(closed).toEqual([true, false]);
  });
});

describe('AdSlotCard', () => {
  it('is not drawn while the mode is none', () => {
    consentStore.ads = config({ enabled: false });
    render(AdSlotCard);
    expect(screen.queryByTestId('ad-slot')).toBeNull();
    expect(screen.queryByText('Ads keep Qelm free')).toBeNull();
  });

  it('the house ad: a picture button that opens its link, and the house reason', async () => {
    consentStore.ads = config({ frame_url: 'http://ads.example/plain' });
    consentStore.consents = consents();
    const host = installFakeHost().on('open_url', null);
    render(AdSlotCard);
    render(ModalHost);
    expect(screen.queryByTestId('ad-frame')).toBeNull();
    const button = screen.getByRole('button', { name: 'Qelm Plus' });
    expect(button.querySelector('img')!.getAttribute('src')).toBe('https://cdn.example/house.png');
    expect(button.querySelector('img')!.getAttribute('alt')).toBe('Qelm Plus');
    expect(screen.getByText('Ads keep Qelm free')).toBeTruthy();
    await fireEvent.click(button);
    await flush();
    expect(host.calls).toEqual([{ name: 'open_url', args: { url: 'https://qelm.example/plus' } }]);

    consentStore.ads = config();
    await flush();
    await fireEvent.click(screen.getByTestId('ad-why'));
    expect(screen.getByTestId('ads-reason').textContent).toBe('This is our own (house) ad - no ad network is involved.');
  });

  it('a network frame: sandboxed, lazy, no referrer, with the slot and npa set', async () => {
    signIn(false);
    consentStore.ads = config({ frame_url: 'https://ads.example/f?npa=0' });
    consentStore.consents = consents({ ads_personalisation: true });
    render(AdSlotCard);
    render(ModalHost);
    const frame = screen.getByTestId('ad-frame');
    expect(frame.getAttribute('src')).toBe('https://ads.example/f?npa=1&slot=launcher_sidebar');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-popups allow-popups-to-escape-sandbox');
    expect(frame.getAttribute('loading')).toBe('lazy');
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(frame.getAttribute('title')).toBe('Advertisement');
    expect(screen.queryByRole('button', { name: 'Qelm Plus' })).toBeNull();
    await fireEvent.click(screen.getByTestId('ad-why'));
    expect(screen.getByTestId('ads-reason').textContent).toBe('Accounts under 16 only ever see non-personalised ads.');
    await fireEvent.click(screen.getByTestId('ads-change'));
    expect(screen.getByTestId('consent-dialog')).toBeTruthy();
    expect(screen.queryByTestId('ads-info-dialog')).toBeNull();
  });
});
