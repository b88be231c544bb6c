// The player's game profiles and the selected one; errors of these operations reach the caller.
import { commandTable } from '../lib/commands';
import { inputOf, overlay } from '../lib/profileForm';
import type { ProfileInput, ProfileView } from '../lib/types';
import { settingsStore } from './settings.svelte';

export class ProfilesStore {
  list = $state.raw<ProfileView[]>([]);
  loaded = $state(false);
  selected = $derived.by(() => {
    const id = settingsStore.value?.selected_profile ?? null;
    return this.list.find((p) => p.id === id) ?? this.list[0] ?? null;
  });

  // Each command runs as a task of its own, so answers come back in any order. A listing may have
  // read a profile before a change of it landed: a profile whose change answered after the listing
  // was asked keeps the record that change answered; a listing older than the one shown is dropped.
  #tick = 0;
  #listShown = 0;
  #changedAt = new Map<string, number>();

  async load(): Promise<void> {
    const asked = ++this.#tick;
    const list = await commandTable.profilesList();
    if (asked < this.#listShown) return;
    this.#listShown = asked;
    const fresh = Array.isArray(list) ? list : [];
    this.list = fresh.map((p) => ((this.#changedAt.get(p.id) ?? 0) > asked && this.byId(p.id)) || p);
    this.loaded = true;
  }

  byId(id: string): ProfileView | null { return this.list.find((p) => p.id === id) ?? null; }

  async select(id: string): Promise<void> {
    settingsStore.adopt(await commandTable.profileSelect(id));
  }

  async create(input: ProfileInput): Promise<ProfileView> {
    const created = await commandTable.profileCreate(input);
    await this.load();
    return created;
  }

  async update(id: string, input: ProfileInput): Promise<ProfileView> {
    const saved = await commandTable.profileUpdate(id, input);
    this.#changedAt.set(id, ++this.#tick);
    this.list = this.list.map((p) => (p.id === id ? saved : p));
    return saved;
  }

  retarget(profile: ProfileView, changes: Partial<ProfileInput>): Promise<ProfileView> {
    return this.update(profile.id, overlay(inputOf(profile), changes));
  }

  async duplicate(id: string): Promise<ProfileView> {
    const copy = await commandTable.profileDuplicate(id);
    await this.load();
    return copy;
  }

  async remove(id: string, deleteFiles: boolean): Promise<void> {
    settingsStore.adopt(await commandTable.profileDelete(id, deleteFiles));
    await this.load();
  }
}

export const profilesStore = new ProfilesStore();
