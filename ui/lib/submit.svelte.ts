// What every form does on submit: one attempt at a time, busy while it runs, and its failure
// kept for the view to show.
import { AppError } from './errors';

/** Failures that are not about what was typed: the form shows them as its own error. */
const GENERAL_KINDS = new Set(['network', 'keychain', 'io', 'internal', 'not_configured']);

export function isGeneralFailure(e: AppError): boolean {
  return GENERAL_KINDS.has(e.kind);
}

export class Submit {
  busy = $state(false);
  /** Which attempt runs, for a form that starts more than one kind; null while none runs. */
  attempt = $state<string | null>(null);
  error = $state<AppError | null>(null);

  /** The failure's text wherever the view shows it, else null. */
  message = $derived(this.error?.message ?? null);

  /** The failure's text when it belongs under the form's field, else null. */
  fieldError = $derived(this.error !== null && !isGeneralFailure(this.error) ? this.error.message : null);
  /** The failure's text when it is one of the whole form, else null. */
  formError = $derived(this.error !== null && isGeneralFailure(this.error) ? this.error.message : null);
  /** The service keeps the account only when the sign-in is sent again asking to keep it. */
  pendingDeletion = $derived(this.error?.code === 'account_pending_deletion');

  /** Runs `action` unless one is running; answers whether it succeeded. */
  async run(action: () => Promise<void>, attempt = 'submit'): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.attempt = attempt;
    this.error = null;
    try {
      await action();
      return true;
    } catch (err) {
      this.error = AppError.from(err);
      return false;
    } finally {
      this.busy = false;
      this.attempt = null;
    }
  }

  /** Shows a failure of the view's own making (not thrown by a command). */
  fail(message: string): void {
    this.error = new AppError({ kind: 'invalid', message });
  }

  /** Forgets the last failure, as when the form is closed or opened again. */
  clear(): void {
    this.error = null;
  }
}
