// The confirmations in front of removing and blocking, shared by the row menu and the detail panel.
import { translate } from '../../i18n/index.svelte';
import { copyText } from '../../lib/clipboard';
import type { FriendUser } from '../../lib/types';
import { friendsStore } from '../../stores/friends.svelte';
import { modals } from '../../stores/modals.svelte';
import { toasts } from '../../stores/toasts.svelte';

/** Answers whether the player confirmed; the removal itself reports its own failure. */
export async function confirmRemove(friend: FriendUser): Promise<boolean> {
  const name = friend.display_name ?? '';
  const ok = await modals.confirm({ title: translate('friends.remove_title', { name }), confirmLabel: translate('friends.remove'), danger: true });
  if (ok) await friendsStore.remove(friend);
  return ok;
}

export async function confirmBlock(friend: FriendUser): Promise<boolean> {
  const name = friend.display_name ?? '';
  const ok = await modals.confirm({
    title: translate('friends.block_title', { name }), body: translate('friends.block_body'),
    confirmLabel: translate('friends.block'), danger: true,
  });
  if (ok) await friendsStore.block(friend, true);
  return ok;
}

export function copyServer(address: string): void {
  copyText(address).catch((e) => toasts.error(e));
}
