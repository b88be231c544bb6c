// Launcher self-update as far as the frame needs it (menu check, banner, bell).
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import { translate } from '../i18n/index.svelte';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export interface UpdateInfo { version: string; current_version?: string; notes?: string | null; date?: string | null }

export class UpdaterStore {
  available = $state<UpdateInfo | null>(null);
  progress = $state<{ downloaded: number; total: number | null } | null>(null);
  checking = $state(false);
  installing = $state(false);
  #timer: ReturnType<typeof setInterval> | null = null;

  async init(): Promise<void> {
    await listenEvent('update://progress', (p) => { this.progress = p as { downloaded: number; total: number | null }; });
    if (this.#timer === null) this.#timer = setInterval(() => void this.tick(), 60_000);
  }

  async tick(): Promise<void> {
    if (!settingsStore.value?.auto_update || this.checking || this.installing) return;
    await this.check(true);
  }

  async check(silent = true): Promise<void> {
    this.checking = true;
    try {
      const info = (await commandTable.updateCheck()) as UpdateInfo | null;
      this.available = info && typeof info === 'object' && info.version ? info : null;
      if (!silent && this.available === null) toasts.info(translate('updates.latest'));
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
    }
  }
}

export const updaterStore = new UpdaterStore();
