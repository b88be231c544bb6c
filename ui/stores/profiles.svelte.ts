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

  async load(): Promise<void> {
    const list = await commandTable.profilesList();
    this.list = Array.isArray(list) ? list : [];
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
