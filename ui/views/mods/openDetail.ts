// One way into a mod's detail dialog, for the catalogue cards and the installed rows.
import type { ModSummary } from '../../lib/types';
import { modals } from '../../stores/modals.svelte';
import ModDetailDialog from './ModDetailDialog.svelte';

export function openModDetail(slug: string, summary: ModSummary | null = null): Promise<unknown> {
  return modals.open(ModDetailDialog, { slug, summary });
}
