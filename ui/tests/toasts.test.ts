import { describe, expect, it, vi } from 'vitest';
import { ToastStore } from '../stores/toasts.svelte';
import { AppError } from '../lib/errors';

describe('ToastStore', () => {
  it('keeps five, expires info after 4 s and errors after 7 s, and keeps zero-timeout toasts', () => {
    vi.useFakeTimers();
    const s = new ToastStore();
    const ids = [1, 2, 3, 4, 5, 6].map((n) => s.info(`t${n}`));
    expect(s.items.map((t) => t.title)).toEqual(['t2', 't3', 't4', 't5', 't6']);
    expect(ids).toEqual([1, 2, 3, 4, 5, 6]);
    vi.advanceTimersByTime(3999);
    expect(s.items).toHaveLength(5);
    vi.advanceTimersByTime(1);
    expect(s.items).toHaveLength(0);

    s.error(new AppError({ kind: 'io', message: 'disk full' }));
    s.push({ kind: 'warning', title: 'sticky', timeout: 0 });
    vi.advanceTimersByTime(6999);
    expect(s.items.map((t) => t.title)).toEqual(['disk full', 'sticky']);
    vi.advanceTimersByTime(1);
    expect(s.items.map((t) => t.title)).toEqual(['sticky']);
    vi.advanceTimersByTime(60_000);
    expect(s.items).toHaveLength(1);
  });

  it('shows failures with or without a title and never a cancelled one', () => {
    const s = new ToastStore();
    expect(s.error({ kind: 'cancelled', message: 'stopped' })).toBe(-1);
    expect(s.items).toHaveLength(0);
    s.error({ kind: 'network', message: 'offline' }, 'Install failed');
    s.error('plain');
    expect(s.items.map((t) => [t.kind, t.title, t.body])).toEqual([
      ['error', 'Install failed', 'offline'],
      ['error', 'plain', undefined],
    ]);
  });
});
