// The service's player count, fetched by the page itself from an address written in at build time.
// It is the one request that does not go through the core's client, so it carries that client's
// bounds itself: a time limit, a cap on what it reads, and never a second request while one is open.
export const PLAYER_COUNT_URL = `${__QELM_PLAYER_COUNT_ORIGIN__}/v1/stats/players`;
export const PLAYER_COUNT_REFRESH_MS = 30_000;
// For the whole request, not only a pause in it: the answer is a few dozen bytes, so a trickle that
// keeps a stall limit happy could hold it open for hours below the cap.
export const PLAYER_COUNT_LIMIT_MS = 30_000;
export const PLAYER_COUNT_MAX_BYTES = 16 * 1024;

export interface PlayerCount { online: number; peak: number; peak_at: string | number | null }

let open: Promise<PlayerCount | null> | null = null;

/**
 * The count, or null when it cannot be shown (any failure, a time-out, an answer past the cap, or
 * numbers that are not numbers). A call while a request is open shares that request's answer.
 */
export function fetchPlayerCount(fetcher: typeof fetch = fetch): Promise<PlayerCount | null> {
  open ??= ask(fetcher).finally(() => { open = null; });
  return open;
}

async function ask(fetcher: typeof fetch): Promise<PlayerCount | null> {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), PLAYER_COUNT_LIMIT_MS);
  try {
    const res = await fetcher(PLAYER_COUNT_URL, { headers: { accept: 'application/json' }, signal: stop.signal });
    if (!res.ok || !res.body) return null;
    const text = await readCapped(res.body, stop.signal);
    const body = text === null ? null : (JSON.parse(text) as Record<string, unknown> | null);
    if (!body || typeof body.online !== 'number' || typeof body.peak !== 'number') return null;
    const at = body.peak_at;
    return { online: body.online, peak: body.peak, peak_at: typeof at === 'string' || typeof at === 'number' ? at : null };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
}

/** The body as text, or null once it runs past the cap or the request is stopped. */
async function readCapped(body: ReadableStream<Uint8Array>, stop: AbortSignal): Promise<string | null> {
  const reader = body.getReader();
  // A body that stops sending ends its wait here, whatever the stream does with the abort.
  const cut = () => { void reader.cancel().catch(() => {}); };
  stop.addEventListener('abort', cut);
  const parts: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (stop.aborted) return null;
      if (done) break;
      size += value.byteLength;
      if (size > PLAYER_COUNT_MAX_BYTES) { cut(); return null; }
      parts.push(value);
    }
  } finally {
    stop.removeEventListener('abort', cut);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { all.set(p, at); at += p.byteLength; }
  return new TextDecoder().decode(all);
}
