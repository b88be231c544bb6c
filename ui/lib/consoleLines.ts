// Which log lines the console draws, and in which colour.
import type { LogLine } from './types';

export const SHOWN_LINES = 800;
export const FOLLOW_SLACK_PX = 24;

/**
 * While following, only the newest lines that can fill the view are drawn (a 12 px line is at least 12 px
 * tall), so a flood of output lays out a screenful instead of the whole cut; leaving follow draws the rest.
 */
export const followLines = (clientHeight: number) => Math.ceil(clientHeight / 12) + 20;

/** Filters all stored lines first, so a filter can bring older matching lines into view. */
export function shownLines(all: LogLine[], filter: string): LogLine[] {
  const q = filter.trim().toLowerCase();
  const hits = q === '' ? all : all.filter((l) => l.text.toLowerCase().includes(q));
  return hits.length > SHOWN_LINES ? hits.slice(hits.length - SHOWN_LINES) : hits;
}

/**
 * How the drawn lines become the shown ones by dropping some from the top and adding some at the bottom,
 * which is how a growing log moves; null when they do not line up that way and need drawing afresh.
 * Lines are compared by identity: each arriving line is its own object.
 */
export function lineDelta(drawn: readonly LogLine[], shown: readonly LogLine[]): { drop: number; add: LogLine[] } | null {
  if (drawn.length === 0) return { drop: 0, add: shown.slice() };
  const drop = shown.length === 0 ? -1 : drawn.indexOf(shown[0]);
  if (drop < 0) return null;
  const kept = drawn.length - drop;
  if (kept > shown.length) return null;
  for (let i = 0; i < kept; i++) if (drawn[drop + i] !== shown[i]) return null;
  return { drop, add: shown.slice(kept) };
}

export function lineTone(l: LogLine): 'err' | 'launcher' | 'warn' | 'out' {
  if (l.stream === 'err') return 'err';
  if (l.stream === 'launcher') return 'launcher';
  return l.text.includes('WARN') ? 'warn' : 'out';
}

export const nearBottom = (el: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK_PX;
