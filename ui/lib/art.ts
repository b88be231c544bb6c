import { httpsAsset } from './assets';
import { fnv1aHash } from './format';

// Pictures under assets/art are found by their logical name ("cover-26-2", "avatar-5").
const files = import.meta.glob('../assets/art/*.{webp,png,svg}', { eager: true, query: '?url', import: 'default' }) as Record<string, string>;

const ART: Record<string, string> = {};
for (const [path, url] of Object.entries(files)) {
  const name = path.split('/').pop()!.replace(/\.[a-z0-9]+$/, '');
  ART[name] = url;
}

export function artByName(name: string): string | null { return ART[name] ?? null; }

/** Members of a family (avatar, cover, news, server), sorted by name as text. */
export function artFamily(family: string): string[] {
  return Object.keys(ART).filter((n) => n.startsWith(family + '-')).sort();
}

export function coverForVersion(version?: string | null, art: Record<string, string> = ART): string | null {
  const has = (n: string) => (n in art ? n : null);
  if (version) {
    const exact = has('cover-' + version.replace(/\./g, '-'));
    if (exact) return art[exact];
    const two = version.split('.').slice(0, 2).join('-');
    const short = has('cover-' + two);
    if (short) return art[short];
    return art['cover-snapshot'] ?? null;
  }
  const numbered = Object.keys(art).filter((n) => /^cover-\d/.test(n)).sort();
  const last = numbered.at(-1);
  return last ? art[last] : (art['cover-snapshot'] ?? null);
}

export function newsArtFor(key: string): string | null {
  const fam = artFamily('news');
  return fam.length ? ART[fam[fnv1aHash(key) % fam.length]] : null;
}

/** A server card's picture, the same for an address whatever its letter case. */
export function serverArtFor(address: string): string | null {
  const fam = artFamily('server');
  return fam.length ? ART[fam[fnv1aHash(address.toLowerCase()) % fam.length]] : null;
}

/**
 * A picture address from the service, or null when the page may not load it: https as it is,
 * http moved to https, a root-relative path from the app's own files (the mock's pictures);
 * anything else counts as missing. "//" and "/\" are host-relative, not root-relative.
 */
export function servicePicture(url: unknown): string | null {
  if (typeof url === 'string' && url.startsWith('/') && url[1] !== '/' && url[1] !== '\\') return url;
  return httpsAsset(url);
}

export function avatarArtFor(name: string): string | null {
  const fam = artFamily('avatar');
  return fam.length ? ART[fam[fnv1aHash(name || '?') % 8 % fam.length]] : null;
}
