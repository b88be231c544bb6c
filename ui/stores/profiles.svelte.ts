// Minimal profile list for the frame (selected profile, launch shortcut); the profiles view fills it out.
import { commandTable } from '../lib/commands';
import { settingsStore } from './settings.svelte';

export interface ProfileView { id: string; name: string; channel?: string | null; minecraft_version?: string | null; [k: string]: unknown }

export class ProfilesStore {
  profiles = $state<ProfileView[]>([]);
  selected = $derived.by(() => {
    const id = settingsStore.value?.selected_profile ?? null;
    return this.profiles.find((p) => p.id === id) ?? null;
  });

  async load(): Promise<void> {
    const list = await commandTable.profilesList();
    this.profiles = Array.isArray(list) ? (list as unknown as ProfileView[]) : [];
  }
}

export const profilesStore = new ProfilesStore();
