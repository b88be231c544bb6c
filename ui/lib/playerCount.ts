// The service's player count, fetched by the page itself from an address written in at build time.
export const PLAYER_COUNT_URL = `${__QELM_PLAYER_COUNT_ORIGIN__}/v1/stats/players`;
export const PLAYER_COUNT_REFRESH_MS = 30_000;

export interface PlayerCount { online: number; peak: number; peak_at: string | number | null }

/** The count, or null when it cannot be shown (any failure, or numbers that are not numbers). */
export async function fetchPlayerCount(fetcher: typeof fetch = fetch): Promise<PlayerCount | null> {
  try {
    const res = await fetcher(PLAYER_COUNT_URL, { headers: { accept: 'application/json' } });
    if (!res.ok) return null;
    const body = (await res.json()) as Record<string, unknown> | null;
    if (!body || typeof body.online !== 'number' || typeof body.peak !== 'number') return null;
    const at = body.peak_at;
    return { online: body.online, peak: body.peak, peak_at: typeof at === 'string' || typeof at === 'number' ? at : null };
  } catch {
    return null;
  }
}
