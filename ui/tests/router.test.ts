import { describe, expect, it } from 'vitest';
import { Router, initialView, VIEWS } from '../stores/router.svelte';

describe('Router', () => {
  it('keeps at most 30 entries and restores views and parameters both ways', () => {
    const r = new Router();
    const visited: [string, string][] = [];
    for (let i = 0; i < 31; i++) {
      const param = `p${i}`;
      r.go('mods', param);
      visited.push(['mods', param]);
    }
    let backs = 0;
    while (r.canBack) { r.back(); backs++; }
    expect(backs).toBe(30);
    expect([r.view, r.param]).toEqual(['mods', 'p0']);
    r.forward(); r.forward();
    expect([r.view, r.param]).toEqual(['mods', 'p2']);
    expect(r.canForward).toBe(true);
    r.go('friends');
    expect(r.canForward).toBe(false);
  });

  it('adds history only for a real change and never enters the shop', () => {
    const r = new Router();
    r.go('home');
    expect(r.canBack).toBe(false);
    r.go('shop');
    expect(r.view).toBe('home');
    expect(r.canBack).toBe(false);
    r.go('mods', 'installed');
    r.go('mods', 'installed');
    r.go('mods', 'updates');
    r.back();
    expect(r.param).toBe('installed');
    r.back();
    expect([r.view, r.canBack]).toEqual(['home', false]);
  });

  it('draws settings over the last other view and closes back to it', () => {
    const r = new Router();
    r.go('friends');
    r.go('settings', 'about');
    expect([r.view, r.base]).toEqual(['settings', 'friends']);
    r.go('mods'); // as "app://navigate" does while the overlay is open
    expect([r.view, r.base]).toEqual(['mods', 'mods']);
    r.go('settings');
    r.closeSettings();
    expect([r.view, r.base, r.canBack]).toEqual(['mods', 'mods', true]);
    r.closeSettings();
    expect(r.view).toBe('mods');
  });

  it('picks the first view from the address only outside the launcher', () => {
    expect(initialView(true, '?view=mods')).toBe('home');
    expect(initialView(false, '?view=mods')).toBe('mods');
    expect(initialView(false, '?view=shop')).toBe('home');
    expect(initialView(false, '?view=bogus')).toBe('home');
    const r = new Router(initialView(false, '?view=settings'));
    expect([r.view, r.base]).toEqual(['settings', 'home']);
    expect(VIEWS).toHaveLength(8);
  });
});
