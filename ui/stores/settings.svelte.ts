import { commandTable } from '../lib/commands';
import type { LauncherSettings } from '../lib/types';
import { languageStore } from '../i18n/index.svelte';
import { toasts } from './toasts.svelte';

const SAVE_DELAY_MS = 250;
const QUERY = '(prefers-reduced-motion: reduce)';

export class SettingsStore {
  value = $state<LauncherSettings | null>(null);
  systemReducedMotion = $state(false);
  reduceMotion = $derived.by(() => {
    const mode = this.value?.reduce_motion ?? 'system';
    return mode === 'on' || (mode === 'system' && this.systemReducedMotion);
  });

  #timer: ReturnType<typeof setTimeout> | null = null;
  // Counts local changes, so the answer of a save that a later change overtook is dropped.
  #changes = 0;

  constructor() {
    if (typeof window !== 'undefined' && typeof window.matchMedia === 'function') {
      const mq = window.matchMedia(QUERY);
      this.systemReducedMotion = mq.matches;
      mq.addEventListener?.('change', (e) => { this.systemReducedMotion = e.matches; this.apply(); });
    }
  }

  async load(answer: Promise<LauncherSettings> = commandTable.settingsGet()): Promise<void> {
    this.value = await answer;
    this.#changes++;
    this.apply();
  }

  adopt(settings: LauncherSettings): void {
    this.value = settings;
    this.#changes++;
    this.apply();
  }

  update(patch: Partial<LauncherSettings>): void {
    if (this.value === null) return;
    this.value = { ...this.value, ...patch };
    this.#changes++;
    this.apply();
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => { this.#timer = null; void this.save(); }, SAVE_DELAY_MS);
  }

  async save(): Promise<void> {
    if (this.value === null) return;
    const sentAt = this.#changes;
    try {
      const saved = await commandTable.settingsSet($state.snapshot(this.value) as LauncherSettings);
      if (sentAt === this.#changes) this.value = saved;
    } catch (e) {
      toasts.error(e);
    }
  }

  apply(): void {
    const v = this.value;
    if (v === null) return;
    const root = document.documentElement;
    root.style.fontSize = `${v.ui_scale}%`;
    root.setAttribute('data-reduce-motion', this.reduceMotion ? 'true' : 'false');
    languageStore.set(v.language);
  }
}

export const settingsStore = new SettingsStore();
