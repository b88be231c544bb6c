// The root component's start-up sequence and shortcuts, kept apart from the markup.
import { untrack } from 'svelte';
import { currentHost } from '../lib/bridge';
import { listenEvent, onFileDrop } from '../lib/events';
import { showAndFocusWindow } from '../lib/window';
import { languageStore } from '../i18n/index.svelte';
import { router } from './app.svelte';
import { appInfoStore } from './appInfo.svelte';
import { gameStore } from './game.svelte';
import { modals } from './modals.svelte';
import { profilesStore } from './profiles.svelte';
import { isView, VIEWS } from './router.svelte';
import { sessionStore } from './session.svelte';
import { settingsStore } from './settings.svelte';
import { mcAccountsStore } from './mcAccounts.svelte';
import { toasts } from './toasts.svelte';
import { updaterStore } from './updater.svelte';
import { askFirstAnswers, takeFirstAnswers } from './firstAnswers';

class RootState {
  ready = $state(false);
  /** The window is asked to show (or stays hidden as asked): what the first screen does not show may load now. */
  shown = $state(false);
  dragging = $state(false);
}
export const rootState = new RootState();

// The page's entry asks before it mounts, so the start-up finds the answers in and shows the
// window right after the mount; the start-up asks itself when nobody did.
export { askFirstAnswers };

/** Runs once at mount; answers the clean-up for the two subscriptions the root owns. */
export async function startUp(): Promise<() => void> {
  const offNavigate = await listenEvent('app://navigate', (view) => { if (isView(view)) router.go(view); });

  const first = await takeFirstAnswers();
  // Settings that could not be read leave the language as the setting's default would: the environment's.
  if (!languageStore.known) languageStore.set('system');
  const failed = first.find((r) => r.status === 'rejected') as PromiseRejectedResult | undefined;
  if (failed) toasts.error(failed.reason);

  // Shown directly: animation frames do not run while the window is hidden.
  if (appInfoStore.info?.start_minimized !== true) void showAndFocusWindow();
  rootState.shown = true;

  const inits = [sessionStore.init(), mcAccountsStore.init(), profilesStore.load(), gameStore.init(), updaterStore.init()];
  // The rest of the start-up has its own script, loaded now that the window is out.
  const later = await import('./startupLater.svelte');
  inits.push(...later.initStores());
  const offSession = later.followSession();
  // Every store has subscribed by now; events the core queued may come in.
  currentHost().ready();
  await Promise.allSettled(inits);
  rootState.ready = true;

  later.loadNews();
  if (settingsStore.value?.auto_update) void updaterStore.tick();
  const offSelected = followSelectedProfile();

  const offDrop = await onFileDrop(later.dropRule);
  return () => { offNavigate(); offDrop(); offSelected(); offSession(); };
}

class SelectedProfile {
  // A text, so a settings change that leaves id, channel and version alone does not count as a change.
  key = $derived.by(() => {
    const p = profilesStore.selected;
    return p ? `${p.id}|${p.channel}|${p.minecraft_version ?? ''}` : '';
  });
}

/** Keeps the selected profile's channel status and its channel's versions current. */
export function followSelectedProfile(): () => void {
  const watch = new SelectedProfile();
  return $effect.root(() => {
    $effect(() => {
      if (watch.key === '') return;
      untrack(() => {
        const p = profilesStore.selected;
        if (!p) return;
        void gameStore.refreshProfile(p);
        if (!(p.channel in gameStore.versions)) void gameStore.loadVersions(p.channel);
      });
    });
  });
}

export function handleShortcut(e: KeyboardEvent): void {
  if (modals.open_count > 0 || e.key === 'Escape' || !(e.ctrlKey || e.metaKey)) return;
  if (/^[1-8]$/.test(e.key)) {
    e.preventDefault();
    router.go(VIEWS[Number(e.key) - 1]);
  } else if (e.key === '`' || e.code === 'Backquote') {
    e.preventDefault();
    gameStore.consoleOpen = !gameStore.consoleOpen;
  } else if (e.key === 'Enter') {
    e.preventDefault();
    const p = profilesStore.selected;
    if (p) void gameStore.launch(p.id);
  }
}

const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);

/** The web view's context menu only appears on text fields. */
export function suppressContextMenu(e: MouseEvent): void {
  const el = e.target as HTMLElement | null;
  if (el instanceof HTMLInputElement && !NON_TEXT_INPUTS.has(el.type)) return;
  if (el instanceof HTMLTextAreaElement || el?.isContentEditable) return;
  e.preventDefault();
}
