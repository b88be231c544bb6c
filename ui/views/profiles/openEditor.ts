// One way into the profile editor, for the launch panel, its menu, the profiles view and the rail.
import type { ProfileInput, ProfileView } from '../../lib/types';
import { modals } from '../../stores/modals.svelte';
import ProfileEditorDialog from './ProfileEditorDialog.svelte';

export function openProfileEditor(profile: ProfileView | null, initial: Partial<ProfileInput> = {}): Promise<ProfileView | undefined> {
  return modals.open<ProfileView>(ProfileEditorDialog, { profile, initial });
}
