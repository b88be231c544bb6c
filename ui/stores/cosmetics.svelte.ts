// The cosmetics catalogue and the player's own set (owned and equipped), and equipping.
import { commandTable } from '../lib/commands';
import { effectsOf } from '../lib/preview/render';
import type { Cosmetic, MyCosmetics } from '../lib/types';
import { toasts } from './toasts.svelte';

export const SLOTS = ['cape', 'wings', 'hat', 'halo', 'ears', 'back', 'shoulder_pet', 'aura', 'trail', 'emote', 'pet'] as const;
export type Slot = (typeof SLOTS)[number];

export function slotOf(c: Pick<Cosmetic, 'slot' | 'kind'>): string {
  if (c.slot) return c.slot;
  return c.kind === 'animated_cape' ? 'cape' : c.kind;
}

const emptySet = (): MyCosmetics => ({ owned: [], equipped: {} });

export class CosmeticsStore {
  catalog = $state.raw<Cosmetic[]>([]);
  mine = $state.raw<MyCosmetics>(emptySet());
  loading = $state(true);
  saving = $state(false);
  extraOwned = $state.raw<string[]>([]);
  // Answers to requests made before a reset belong to the previous account.
  #generation = 0;
  #pending: Promise<void> | null = null;

  owns(id: string): boolean {
    return this.mine.owned.includes(id) || this.extraOwned.includes(id);
  }

  equipped(slot: string): Cosmetic | null {
    const id = this.mine.equipped[slot];
    return id === undefined ? null : this.catalog.find((c) => c.id === id) ?? null;
  }

  isEquipped(c: Cosmetic): boolean {
    return this.mine.equipped[slotOf(c)] === c.id;
  }

  load(): Promise<void> {
    this.#pending ??= this.#load().finally(() => { this.#pending = null; });
    return this.#pending;
  }

  async #load(): Promise<void> {
    const gen = this.#generation;
    try {
      const [catalog, mine] = await Promise.all([commandTable.cosmeticsCatalog(), commandTable.cosmeticsMine()]);
      if (gen !== this.#generation) return;
      this.catalog = catalog;
      this.mine = mine;
    } catch (e) {
      if (gen === this.#generation) toasts.error(e);
    } finally {
      if (gen === this.#generation) this.loading = false;
    }
  }

  async toggle(c: Cosmetic): Promise<void> {
    if (!this.owns(c.id) || this.saving) return;
    const gen = this.#generation;
    const slot = slotOf(c);
    const next = { ...this.mine.equipped };
    if (next[slot] === c.id) delete next[slot];
    else next[slot] = c.id;
    const kept = this.mine;
    this.mine = { ...kept, equipped: next };
    this.saving = true;
    try {
      const answer = await commandTable.cosmeticsEquip(next);
      if (gen === this.#generation) this.mine = answer;
    } catch (e) {
      if (gen === this.#generation) {
        this.mine = kept;
        toasts.error(e);
      }
    } finally {
      if (gen === this.#generation) this.saving = false;
    }
  }

  /** Forgets the signed-in player's set, so the next account starts from nothing. */
  reset(): void {
    this.#generation++;
    this.#pending = null;
    this.catalog = [];
    this.mine = emptySet();
    this.loading = true;
    this.saving = false;
    this.extraOwned = [];
  }
}

export const cosmeticsStore = new CosmeticsStore();

/** What the 3D preview draws for an equipped set. */
export interface PreviewInputs { back: Cosmetic | null; backAs: 'cape' | 'elytra'; models: Cosmetic[]; tiles: Cosmetic[] }

const MODEL_SLOTS = ['wings', 'hat', 'halo', 'ears', 'back', 'shoulder_pet', 'aura', 'trail'] as const;

export function previewInputs(equipped: (slot: string) => Cosmetic | null, activeTab: string): PreviewInputs {
  const wings = equipped('wings'), cape = equipped('cape');
  let back: Cosmetic | null = null;
  let backAs: 'cape' | 'elytra' = 'cape';
  if (wings && !wings.model_url && (activeTab === 'wings' || !cape)) {
    back = wings;
    backAs = 'elytra';
  } else if (cape) back = cape;
  const models = MODEL_SLOTS.map(equipped).filter((c): c is Cosmetic => c !== null && (!!c.model_url || effectsOf(c).length > 0));
  const tiles = [...MODEL_SLOTS, 'pet', 'emote'].map(equipped)
    .filter((c): c is Cosmetic => c !== null && !models.includes(c) && c !== back);
  return { back, backAs, models, tiles };
}
