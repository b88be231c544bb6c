// The launcher section's data-folder card: the current folder, the change form with its
// validation, and the move's progress. Lives while the section is shown.
import { commandTable } from '../../lib/commands';
import { AppError } from '../../lib/errors';
import { listenEvent } from '../../lib/events';
import { TypingPause } from '../../lib/typingPause';
import type { DataDirInfo, DataDirProgress } from '../../lib/types';
import { translate } from '../../i18n/index.svelte';
import { toasts } from '../../stores/toasts.svelte';

/** How long typing in the path field rests before the path is checked. */
export const VALIDATE_PAUSE_MS = 250;

export class DataFolderState {
  info = $state<DataDirInfo | null>(null);
  formOpen = $state(false);
  typed = $state('');
  target = $state<DataDirInfo | null>(null);
  error = $state<string | null>(null);
  progress = $state<DataDirProgress | null>(null);
  // From the press until the launcher restarts: "done" is followed by the restart, not by a form to use again.
  moveRunning = $derived(this.progress !== null && this.progress.phase !== 'failed');
  canChange = $derived(this.info !== null && !this.moveRunning && !this.info.moving);
  // Only the answer to the newest input counts.
  #validation = 0;
  // A check asks the file system and the free-space query: once typing rests, not at every key.
  #typing = new TypingPause(VALIDATE_PAUSE_MS);

  /** Loads the folder and follows the move's progress; answers what ends both. */
  async open(): Promise<() => void> {
    const off = await listenEvent('datadir://progress', (p) => this.onProgress(p as DataDirProgress));
    try {
      this.info = await commandTable.dataDirInfo();
    } catch (e) {
      toasts.error(e);
    }
    return () => { off(); this.#typing.cancel(); };
  }

  onProgress(p: DataDirProgress): void {
    this.progress = p;
    if (p.phase === 'done') toasts.success(translate('settings.data_folder_done'));
    else if (p.phase === 'failed') toasts.push({ kind: 'error', title: translate('settings.data_folder_failed'), body: p.error ?? undefined });
  }

  toggleForm(): void {
    this.formOpen = !this.formOpen;
    this.typed = '';
    this.target = null;
    this.error = null;
    this.#validation++;
    this.#typing.cancel();
  }

  input(text: string): void {
    this.typed = text;
    this.target = null;
    this.error = null;
    const mine = ++this.#validation;
    this.#typing.cancel();
    if (text.trim() !== '') this.#typing.restart(() => void this.#validate(text, mine));
  }

  async #validate(text: string, mine: number): Promise<void> {
    try {
      const answer = await commandTable.dataDirValidate(text);
      if (mine === this.#validation) this.target = answer;
    } catch (e) {
      if (mine === this.#validation) this.error = AppError.from(e).message;
    }
  }

  async move(): Promise<void> {
    const target = this.target;
    if (target === null) return;
    this.progress = { phase: 'checking', done_bytes: 0, total_bytes: 0, error: null };
    try {
      await commandTable.dataDirMove(target.path);
    } catch (e) {
      this.progress = null;
      toasts.error(e, translate('settings.data_folder_failed'));
    }
  }

  async openFolder(): Promise<void> {
    if (this.info === null) return;
    try {
      await commandTable.openPath(this.info.path);
    } catch (e) {
      toasts.error(e);
    }
  }
}
