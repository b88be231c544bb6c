// The launcher's own update: availability, download progress and the automatic install.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import type { UpdateInfo } from '../lib/types';
import { translate } from '../i18n/index.svelte';
import { gameStore } from './game.svelte';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export type { UpdateInfo };
export const TICK_MS = 60_000;

export class UpdaterStore {
  available = $state<UpdateInfo | null>(null);
  progress = $state<{ downloaded: number; total: number | null } | null>(null);
  checking = $state(false);
  installing = $state(false);
  timer: ReturnType<typeof setInterval> | null = null;
  // A failed automatic install is not tried again for the same version in this page's life.
  #triedAutomatically = new Set<string>();

  canRestart = $derived(gameStore.running.length === 0 && !gameStore.installing && gameStore.launching === null);

  async init(): Promise<void> {
    await listenEvent('update://progress', (p) => { this.progress = p as { downloaded: number; total: number | null }; });
    if (this.timer === null) this.timer = setInterval(() => void this.tick(), TICK_MS);
  }

  async tick(): Promise<void> {
    if (!settingsStore.value?.auto_update || this.installing || this.checking) return;
    if (this.available === null) await this.check(true);
    const version = this.available?.version;
    if (!version || !this.canRestart || this.#triedAutomatically.has(version)) return;
    this.#triedAutomatically.add(version);
    await this.install();
  }

  async check(silent = true): Promise<void> {
    this.checking = true;
    try {
      const info = await commandTable.updateCheck();
      this.available = info && typeof info === 'object' && info.version ? info : null;
      if (!silent && this.available === null) toasts.success(translate('updates.latest'));
    } catch (e) {
      if (!silent) toasts.error(e);
    } finally {
      this.checking = false;
    }
  }

  async install(): Promise<void> {
    this.installing = true;
    try {
      await commandTable.updateInstall();
    } catch (e) {
      toasts.error(e);
    } finally {
      this.installing = false;
      this.progress = null;
    }
  }
}

export const updaterStore = new UpdaterStore();
