// The mod catalogue search, and the installed mods and updates of one target profile. Every
// operation reports its own failures (toasts or `error`); none throws to a view.
import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import { listenEvent } from '../lib/events';
import type { InstalledMod, ModSummary, ModsPage, ModUpdate, ModVersion, ProfileView } from '../lib/types';
import { translate } from '../i18n/index.svelte';
import { modals } from './modals.svelte';
import { profilesStore } from './profiles.svelte';
import { toasts } from './toasts.svelte';

export const PAGE_SIZE = 20;
export const SEARCH_DEBOUNCE_MS = 220;
export const SENTINEL_MARGIN_PX = 400;
export const CATEGORIES = ['library', 'utility', 'qol', 'hud', 'pvp', 'map', 'graphics', 'performance', 'social', 'fun'] as const;
export const SORTS = ['relevance', 'downloads', 'updated', 'newest'] as const;
export type ModSort = (typeof SORTS)[number];
export type ModsTab = 'browse' | 'installed' | 'updates';

export class ModsStore {
  query = $state('');
  category = $state<string | null>(null);
  sort = $state<ModSort>('relevance');
  results = $state.raw<ModSummary[]>([]);
  total = $state(0);
  loading = $state(false);
  error = $state<string | null>(null);
  profileId = $state<string | null>(null);
  installed = $state.raw<InstalledMod[]>([]);
  updates = $state.raw<ModUpdate[]>([]);
  busy = $state.raw<Record<string, true>>({});

  #page = 0;
  #request = 0;
  #searched = false;
  #subscribed = false;
  // A page that added no new slug ends the paging: results that repeat can never reach `total`.
  #stalled = $state(false);

  hasMore = $derived(this.results.length < this.total && !this.#stalled);
  targetProfile = $derived.by((): ProfileView | null =>
    (this.profileId !== null ? profilesStore.byId(this.profileId) : null) ?? profilesStore.selected);

  installedFor(key: string): InstalledMod | null {
    return this.installed.find((m) => m.slug === key || m.id === key) ?? null;
  }

  /**
   * Whether an installed package is busy: a removal or an update of its id, which acts on every
   * package that carries it.
   */
  busyFor(mod: InstalledMod): boolean {
    return this.busy[mod.id] === true;
  }

  async init(): Promise<void> {
    if (this.#subscribed) return;
    this.#subscribed = true;
    await listenEvent('mods://changed', (id) => {
      if (id === this.targetProfile?.id) void this.loadInstalled();
      // Profile cards show mod counts.
      void profilesStore.load().catch(() => {});
    });
  }

  async ensureSearched(): Promise<void> {
    if (!this.#searched) await this.search();
  }

  async search(): Promise<void> {
    this.#searched = true;
    const request = ++this.#request;
    this.#page = 1;
    this.loading = true;
    this.error = null;
    try {
      const page = await this.#ask(1);
      if (request !== this.#request) return;
      this.results = page.items;
      this.total = page.total;
      this.#stalled = false;
    } catch (e) {
      if (request === this.#request) this.error = AppError.from(e).message;
    } finally {
      if (request === this.#request) this.loading = false;
    }
  }

  async more(): Promise<void> {
    if (this.loading || !this.hasMore) return;
    const request = this.#request;
    const wanted = this.#page + 1;
    this.loading = true;
    try {
      const page = await this.#ask(wanted);
      if (request !== this.#request) return;
      this.#page = typeof page.page === 'number' ? page.page : wanted;
      const seen = new Set(this.results.map((m) => m.slug));
      const fresh = page.items.filter((m) => !seen.has(m.slug) && seen.add(m.slug));
      this.results = [...this.results, ...fresh];
      this.total = page.total;
      this.#stalled = fresh.length === 0;
    } catch (e) {
      if (request === this.#request) this.error = AppError.from(e).message;
    } finally {
      if (request === this.#request) this.loading = false;
    }
  }

  async #ask(page: number): Promise<ModsPage> {
    const query = { q: this.query, category: this.category, sort: this.sort, page, per_page: PAGE_SIZE };
    const answer = await commandTable.modsSearch(query);
    return { ...answer, items: Array.isArray(answer?.items) ? answer.items : [], total: Number(answer?.total) || 0 };
  }

  async loadInstalled(): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    try {
      const list = await commandTable.modsInstalled(target.id);
      // An answer for a profile that is no longer the target would show the wrong mods.
      if (this.targetProfile?.id === target.id) this.installed = Array.isArray(list) ? list : [];
    } catch (e) {
      toasts.error(e);
    }
  }

  async checkUpdates(): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    let list: ModUpdate[] = [];
    try {
      const answer = await commandTable.modsUpdates(target.id);
      if (Array.isArray(answer)) list = answer;
    } catch {
      // Updates are a hint; a failure shows none.
    }
    if (this.targetProfile?.id === target.id) this.updates = list;
  }

  async install(slug: string, version: string | null = null): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    this.#setBusy(slug, true);
    try {
      const answer = await commandTable.modInstall(target.id, slug, version);
      const names = (answer?.installed ?? []).map((m) => m.name).join(', ');
      toasts.success(translate('mods.installed_into', { profile: target.name }), names);
      await this.loadInstalled();
    } catch (e) {
      toasts.error(e, translate('mods.install_failed'));
    } finally {
      this.#setBusy(slug, false);
    }
  }

  // The core removes every package recorded under the id, so every row of it is busy meanwhile.
  async remove(mod: InstalledMod): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    this.#setBusy(mod.id, true);
    try {
      let removed: string[];
      try {
        removed = await commandTable.modRemove(target.id, mod.id, false);
      } catch (e) {
        const err = AppError.from(e);
        if (err.kind !== 'conflict') throw err;
        const confirmed = await modals.confirm({
          title: translate('mods.remove_required_title'),
          body: err.message + '. ' + translate('mods.remove_required_body'),
          confirmLabel: translate('mods.remove_anyway'),
          danger: true,
        });
        if (!confirmed) return;
        removed = await commandTable.modRemove(target.id, mod.id, true);
      }
      toasts.success(translate('mods.removed'), (Array.isArray(removed) ? removed : []).join(', '));
      this.updates = this.updates.filter((u) => u.id !== mod.id);
      await this.loadInstalled();
    } catch (e) {
      toasts.error(e);
    } finally {
      this.#setBusy(mod.id, false);
    }
  }

  async update(entry: ModUpdate): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    this.#setBusy(entry.id, true);
    try {
      await commandTable.modUpdate(target.id, entry.slug);
      this.updates = this.updates.filter((u) => u.id !== entry.id);
      await this.loadInstalled();
    } catch (e) {
      toasts.error(e, translate('mods.update_failed'));
    } finally {
      this.#setBusy(entry.id, false);
    }
  }

  async updateAll(): Promise<void> {
    for (const entry of [...this.updates]) await this.update(entry);
  }

  async importFiles(paths: string[]): Promise<void> {
    const target = this.targetProfile;
    if (!target) return;
    for (const path of paths) {
      try {
        const mod = await commandTable.modImport(target.id, path);
        toasts.success(translate('mods.imported', { name: mod?.name ?? '', profile: target.name }));
      } catch (e) {
        toasts.error(e, translate('mods.import_failed'));
      }
    }
    await this.loadInstalled();
  }

  // A new map on every change, so every view that reads `busy` sees it.
  #setBusy(key: string, on: boolean): void {
    const next = { ...this.busy };
    if (on) next[key] = true;
    else delete next[key];
    this.busy = next;
  }
}

export const modsStore = new ModsStore();

// Requirements every mod has; the detail dialog does not list them.
const IMPLIED_REQUIREMENTS = new Set(['minecraft', 'qelm', 'tovrik']);

/** "name requirement" per dependency of the newest version (the first listed). */
export function requirementsOf(versions: ModVersion[]): string[] {
  const depends = versions[0]?.metadata?.depends;
  if (!depends || typeof depends !== 'object') return [];
  return Object.entries(depends)
    .filter(([name]) => !IMPLIED_REQUIREMENTS.has(name))
    .map(([name, req]) => `${name} ${Array.isArray(req) ? req.join(' | ') : (req ?? '')}`.trimEnd());
}
