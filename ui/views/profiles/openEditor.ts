// One way into the profile editor, for the launch panel, its menu, the profiles view and the rail.
import type { ProfileInput, ProfileView } from '../../lib/types';
import { modals } from '../../stores/modals.svelte';

export async function openProfileEditor(profile: ProfileView | null, initial: Partial<ProfileInput> = {}): Promise<ProfileView | undefined> {
  // The editor's code loads with its first use, not with the page.
  const { default: ProfileEditorDialog } = await import('./ProfileEditorDialog.svelte');
  return modals.open<ProfileView>(ProfileEditorDialog, { profile, initial });
}
