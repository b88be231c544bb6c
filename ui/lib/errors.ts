export type ErrorKind =
  | 'network' | 'unauthorized' | 'two_factor_required' | 'api' | 'rate_limited' | 'keychain' | 'io'
  | 'integrity' | 'microsoft' | 'xbox' | 'reauth_required' | 'no_minecraft_account' | 'not_found'
  | 'conflict' | 'invalid' | 'game' | 'cancelled' | 'not_configured' | 'internal';

export interface ErrorRecord {
  kind: ErrorKind | string;
  message: string;
  status?: number;
  code?: string;
  retry_after?: number | null;
}

/** Every failure the page sees, whatever threw it. */
export class AppError extends Error {
  kind: string;
  status?: number;
  code?: string;
  retry_after?: number | null;

  constructor(rec: ErrorRecord) {
    super(String(rec.message));
    this.name = 'AppError';
    this.kind = String(rec.kind);
    if (rec.status !== undefined) this.status = rec.status;
    if (rec.code !== undefined) this.code = rec.code;
    if (rec.retry_after !== undefined) this.retry_after = rec.retry_after;
  }

  static from(value: unknown): AppError {
    if (value instanceof AppError) return value;
    if (value !== null && typeof value === 'object' && 'kind' in value && 'message' in value) {
      return new AppError(value as ErrorRecord);
    }
    const message = value instanceof Error ? value.message : String(value);
    return new AppError({ kind: 'internal', message });
  }
}

export const NOT_IN_HOST = 'Not running inside the Qelm launcher';
