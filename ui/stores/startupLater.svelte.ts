// The start-up's second half, loaded with its own script once the window is shown: the stores no
// first frame shows, what follows the signed-in user, and the rule for files dropped on the window.
import { untrack } from 'svelte';
import { translate } from '../i18n/index.svelte';
import { consentStore } from './consent.svelte';
import { cosmeticsStore } from './cosmetics.svelte';
import { friendsStore } from './friends.svelte';
import { modals } from './modals.svelte';
import { modsStore } from './mods.svelte';
import { newsStore } from './news.svelte';
import { sessionStore } from './session.svelte';
import { shopStore } from './shop.svelte';
import { rootState } from './startup.svelte';
import { toasts } from './toasts.svelte';

/** Subscribes these stores and starts their first loads; the start-up waits for them before the page says ready. */
export function initStores(): Promise<void>[] {
  return [friendsStore.init(), modsStore.init()];
}

export function loadNews(): void {
  void newsStore.load().catch(() => {});
}

/**
 * Friends and consents follow the signed-in user; signing out clears them, and the shop's and
 * cosmetics' hold on that account. The privacy prompt opens by itself at most once, after start-up.
 */
export function followSession(): () => void {
  let consentPrompted = false;
  return $effect.root(() => {
    $effect(() => {
      const status = sessionStore.status;
      const user = sessionStore.user;
      untrack(() => {
        if (status === 'signed_in' && user) {
          void friendsStore.load().catch(() => {});
          void consentStore.load().catch(() => {});
        } else if (status === 'signed_out') {
          friendsStore.reset();
          shopStore.reset();
          cosmeticsStore.reset();
        }
      });
    });
    $effect(() => {
      if (consentPrompted || !rootState.ready || !consentStore.promptNeeded || consentStore.consents === null) return;
      consentPrompted = true;
      untrack(() => void import('../views/consent/ConsentDialog.svelte').then((m) => modals.open(m.default, { firstRun: true })));
    });
  });
}

export function dropRule(paths: string[], dragging: boolean): void {
  rootState.dragging = dragging;
  const packages = paths.filter((p) => p.toLowerCase().endsWith('.qelmm'));
  if (packages.length > 0) void modsStore.importFiles(packages);
  else if (paths.length > 0) toasts.warning(translate('mods.drop_only_qelmm'));
}
