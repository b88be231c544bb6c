import { describe, expect, it } from 'vitest';
import type { Component } from 'svelte';
import { LazyComponent } from '../lib/lazy.svelte';

describe('LazyComponent', () => {
  it('loads once, and tries again after a failed load', async () => {
    const view = (() => {}) as unknown as Component;
    const outcomes: Array<() => Promise<{ default: Component }>> = [
      () => Promise.reject(new Error('chunk missing')),
      () => Promise.resolve({ default: view }),
    ];
    let calls = 0;
    const lazy = new LazyComponent(() => outcomes[calls++]());
    await expect(lazy.load()).rejects.toThrow('chunk missing');
    expect(lazy.current).toBeNull();
    await expect(Promise.all([lazy.load(), lazy.load()])).resolves.toEqual([view, view]);
    expect(lazy.current).toBe(view);
    await lazy.load();
    expect(calls).toBe(2);
  });
});
