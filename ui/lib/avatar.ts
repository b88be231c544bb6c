// The profile picture's checks in the page, and the texts for the service's refusals.
import { AppError } from './errors';

export const AVATAR_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
export const AVATAR_MAX_BYTES = 2 * 1024 * 1024;
export const AVATAR_MIN_PX = 16;

export interface PictureSize { width: number; height: number }
export type PictureCheck = { ok: true } | { ok: false; error: string };

/** Type, then size, then decoding, then the smallest edge: a bad file stops before any upload. */
export async function checkPicture(file: Blob, measure: (file: Blob) => Promise<PictureSize>): Promise<PictureCheck> {
  if (!AVATAR_TYPES.includes(file.type)) return { ok: false, error: 'settings.avatar_err_type' };
  if (file.size > AVATAR_MAX_BYTES) return { ok: false, error: 'settings.avatar_err_size' };
  let size: PictureSize;
  try { size = await measure(file); } catch { return { ok: false, error: 'settings.avatar_err_read' }; }
  if (!(size.width >= AVATAR_MIN_PX && size.height >= AVATAR_MIN_PX)) return { ok: false, error: 'settings.avatar_err_small' };
  return { ok: true };
}

const CODE_TEXTS: Record<string, string> = {
  avatar_unsupported_format: 'settings.avatar_err_type',
  avatar_too_small: 'settings.avatar_err_small',
  avatar_too_large: 'settings.avatar_err_dims',
  avatar_invalid: 'settings.avatar_err_read',
  avatar_storage_unavailable: 'settings.avatar_err_unavailable',
  payload_too_large: 'settings.avatar_err_size',
};

/** The dictionary key for a refusal, or null when the error's own message is shown. */
export function avatarErrorKey(error: unknown): string | null {
  const e = AppError.from(error);
  if (e.code && Object.hasOwn(CODE_TEXTS, e.code)) return CODE_TEXTS[e.code];
  if (e.kind === 'rate_limited') return 'settings.avatar_err_rate';
  return null;
}

/** The file as base64, reporting the read share (0..1) while the total is known. */
export function readBase64(file: Blob, progress: (share: number | null) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onprogress = (e) => progress(e.lengthComputable && e.total > 0 ? e.loaded / e.total : null);
    reader.onload = () => {
      const text = String(reader.result ?? '');
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

/** The picture's pixel size, decoded by the page. */
export async function measurePicture(file: Blob): Promise<PictureSize> {
  const bitmap = await createImageBitmap(file);
  const size = { width: bitmap.width, height: bitmap.height };
  bitmap.close();
  return size;
}
