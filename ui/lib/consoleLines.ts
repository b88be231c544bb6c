// Which log lines the console draws, and in which colour.
import type { LogLine } from './types';

export const SHOWN_LINES = 800;
export const FOLLOW_SLACK_PX = 24;

/** Filters all stored lines first, so a filter can bring older matching lines into view. */
export function shownLines(all: LogLine[], filter: string): LogLine[] {
  const q = filter.trim().toLowerCase();
  const hits = q === '' ? all : all.filter((l) => l.text.toLowerCase().includes(q));
  return hits.length > SHOWN_LINES ? hits.slice(hits.length - SHOWN_LINES) : hits;
}

export function lineTone(l: LogLine): 'err' | 'launcher' | 'warn' | 'out' {
  if (l.stream === 'err') return 'err';
  if (l.stream === 'launcher') return 'launcher';
  return l.text.includes('WARN') ? 'warn' : 'out';
}

export const nearBottom = (el: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK_PX;
