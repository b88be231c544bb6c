// A core for the first screens: a player signed in (or about to sign in) with no Minecraft account.
import { expect } from 'vitest';
import { FakeHost, installFakeHost } from './fakeHost';
import { waitLimit } from './limits';

const info = { version: '0.1.19', mock: false, dev_tools: true, domain: 'qelm.example', web_base: 'https://qelm.example', platform: 'linux-x86_64',
  ms_configured: true, updater_configured: false, release_key_configured: false, start_minimized: false, updates_by_system: false, package_repository: false };
const me = { id: 'u', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, over_16: true, minecraft: [], early_supporter: false };

// `signedIn`: a session to restore at start; `answered`: the privacy prompt was answered already.
export function firstScreensCore(signedIn: boolean, answered: boolean): FakeHost {
  return installFakeHost()
    .on('app_info', info)
    .on('settings_get', { language: 'system', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: null, consent_prompt_answered: answered })
    .on('auth_restore', { user: signedIn ? me : null, offline: false }).on('auth_login', me)
    .on('mc_accounts', []).on('profiles_list', []).on('games_running', []).on('news_get', { items: [], cached: false, fetched_at: 0 })
    .on('friends_get', { friends: [], requests: [], blocked: [] })
    .on('consents_get', { policy_version: '2026-09-01', ads_personalisation: false, analytics: false, marketing_emails: false, updated_at: null })
    .on('ads_config', { enabled: false, slots: [], frame_url: null, house_ads: [] });
}

// Views load on demand, which takes long on a busy machine: the wait guards against a hang only,
// and ends before the test's own limit so that its failure names the condition.
export async function until(cond: () => boolean, limitMs = waitLimit) {
  for (const end = Date.now() + limitMs; !cond() && Date.now() < end;) await new Promise((r) => setTimeout(r, 5));
  expect(cond()).toBe(true);
}

// Once it shows, the page loads the views it holds back; a test file that ends before them would
// close its environment under a load still on its way. Each file that draws the page waits for them.
export const viewsLoaded = () => Promise.all([
  import('../components/chrome/TitleBarTools.svelte'), import('../views/auth/AuthScreen.svelte'),
  import('../components/chrome/AppLayout.svelte'), import('../views/auth/VerifyEmailScreen.svelte'),
  import('../views/home/GameConsole.svelte'), import('../components/chrome/DropOverlay.svelte'),
  import('../views/accounts/MicrosoftGate.svelte'),
]);
