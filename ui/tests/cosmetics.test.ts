import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import CosmeticsView from '../views/cosmetics/CosmeticsView.svelte';
import { cosmeticsStore, previewInputs, slotOf } from '../stores/cosmetics.svelte';
import { sessionStore } from '../stores/session.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { Cosmetic, Json, MyCosmetics } from '../lib/types';
import { apiError, clearWithoutKeys, flush, installFakeHost } from './fakeHost';

const cosmetic = (id: string, kind: string, over: Partial<Cosmetic> = {}): Cosmetic => ({
  id, name: id, kind, slot: '', rarity: '', asset_url: null, preview_url: null, texture_url: null, emissive_url: null,
  model_url: null, render: null, color: null, description: '', ...over,
});

const CATALOG = [
  cosmetic('cape_a', 'cape'), cosmetic('cape_b', 'cape'), cosmetic('cape_anim', 'animated_cape'),
  cosmetic('hat_a', 'hat'), cosmetic('odd', 'sash'),
];
const me = { id: 'u', email: 'a@b.c', display_name: 'A', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };

function seed(mine: MyCosmetics, catalog = CATALOG) {
  cosmeticsStore.reset();
  cosmeticsStore.catalog = catalog;
  cosmeticsStore.mine = mine;
  cosmeticsStore.loading = false;
}

beforeEach(() => {
  toasts.items = [];
  cosmeticsStore.reset();
  // jsdom has no WebGL; the preview shows its fallback text.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

describe('slots', () => {
  it.each([
    [{ slot: 'back', kind: 'cape' }, 'back'],
    [{ slot: '', kind: 'animated_cape' }, 'cape'],
    [{ slot: '', kind: 'wings' }, 'wings'],
  ])('%o goes in %s', (c, slot) => expect(slotOf(c)).toBe(slot));
});

describe('toggle', () => {
  const owned = ['cape_a', 'cape_b', 'hat_a'];

  it('shows the change at once, sends the whole map and then takes the answer', async () => {
    seed({ owned, equipped: { cape: 'cape_a', hat: 'hat_a' } });
    const host = installFakeHost();
    const pending = host.hold('cosmetics_equip');
    const run = cosmeticsStore.toggle(CATALOG[1]);
    expect(cosmeticsStore.mine.equipped).toEqual({ cape: 'cape_b', hat: 'hat_a' });
    expect(cosmeticsStore.saving).toBe(true);
    await flush();
    expect(host.argsOf('cosmetics_equip')).toEqual({ equipped: { cape: 'cape_b', hat: 'hat_a' } });
    pending[0].release({ owned, equipped: { cape: 'cape_b' } });
    await run;
    expect(cosmeticsStore.mine.equipped).toEqual({ cape: 'cape_b' });
    expect(cosmeticsStore.saving).toBe(false);
  });

  it('unequips an equipped cosmetic: its slot leaves the map', async () => {
    seed({ owned, equipped: { cape: 'cape_a', hat: 'hat_a' } });
    const host = installFakeHost().on('cosmetics_equip', (a) => ({ owned, equipped: a.equipped as Json }));
    await cosmeticsStore.toggle(CATALOG[0]);
    expect(host.argsOf('cosmetics_equip')).toEqual({ equipped: { hat: 'hat_a' } });
    expect(cosmeticsStore.equipped('cape')).toBeNull();
  });

  it('puts the kept set back on failure and shows the message', async () => {
    const before = { owned, equipped: { cape: 'cape_a' } };
    seed(before);
    installFakeHost().on('cosmetics_equip', () => { throw apiError({ kind: 'api', message: 'Not owned' }); });
    await cosmeticsStore.toggle(CATALOG[3]);
    expect(cosmeticsStore.mine).toBe(before);
    expect(cosmeticsStore.saving).toBe(false);
    expect(toasts.items.map((t) => t.title)).toEqual(['Not owned']);
  });

  it('ignores a second click while a change runs, and cosmetics not owned', async () => {
    seed({ owned, equipped: {} });
    const host = installFakeHost();
    const pending = host.hold('cosmetics_equip');
    const first = cosmeticsStore.toggle(CATALOG[0]);
    await cosmeticsStore.toggle(CATALOG[3]);
    await cosmeticsStore.toggle(CATALOG[2]);
    await flush();
    expect(host.names()).toEqual(['cosmetics_equip']);
    pending[0].release({ owned, equipped: { cape: 'cape_a' } });
    await first;
    await cosmeticsStore.toggle(CATALOG[2]); // not owned
    expect(host.names()).toEqual(['cosmetics_equip']);
  });

  it('counts cosmetics owned through entitlements', async () => {
    seed({ owned: [], equipped: {} });
    cosmeticsStore.extraOwned = ['cape_anim'];
    const host = installFakeHost().on('cosmetics_equip', { owned: [], equipped: { cape: 'cape_anim' } });
    await cosmeticsStore.toggle(CATALOG[2]);
    expect(host.argsOf('cosmetics_equip')).toEqual({ equipped: { cape: 'cape_anim' } });
  });
});

describe('load and reset', () => {
  it('loads both lists together; a failure keeps the old ones and ends loading', async () => {
    installFakeHost().on('cosmetics_catalog', CATALOG).on('cosmetics_mine', { owned: ['hat_a'], equipped: {} });
    await cosmeticsStore.load();
    expect(cosmeticsStore.catalog).toHaveLength(5);
    expect(cosmeticsStore.loading).toBe(false);
    installFakeHost().on('cosmetics_catalog', []).on('cosmetics_mine', () => { throw apiError({ kind: 'network', message: 'offline' }); });
    cosmeticsStore.loading = true;
    await cosmeticsStore.load();
    expect(cosmeticsStore.catalog).toHaveLength(5);
    expect(cosmeticsStore.loading).toBe(false);
    expect(toasts.items.map((t) => t.title)).toEqual(['offline']);
  });

  it('a reset forgets the set, and answers still on their way for the previous account are dropped', async () => {
    seed({ owned: ['cape_a'], equipped: { cape: 'cape_a' } });
    cosmeticsStore.extraOwned = ['hat_a'];
    const host = installFakeHost();
    const equip = host.hold('cosmetics_equip');
    const mine = host.hold('cosmetics_mine');
    host.on('cosmetics_catalog', CATALOG);
    const toggling = cosmeticsStore.toggle(CATALOG[0]);
    cosmeticsStore.reset();
    expect(cosmeticsStore.mine).toEqual({ owned: [], equipped: {} });
    expect([cosmeticsStore.loading, cosmeticsStore.saving, cosmeticsStore.extraOwned, cosmeticsStore.catalog]).toEqual([true, false, [], []]);
    await flush();
    equip[0].release({ owned: ['cape_a'], equipped: {} });
    await toggling;
    expect(cosmeticsStore.mine).toEqual({ owned: [], equipped: {} });
    const loading = cosmeticsStore.load();
    cosmeticsStore.reset();
    await flush();
    mine[0].release({ owned: ['cape_a'], equipped: {} });
    await loading;
    expect([cosmeticsStore.catalog, cosmeticsStore.loading]).toEqual([[], true]);
  });
});

describe('what the preview is given', () => {
  const wings = cosmetic('w', 'wings'), wings3d = cosmetic('w3', 'wings', { model_url: 'https://cdn/w.glb' });
  const cape = cosmetic('c', 'cape'), hat = cosmetic('h', 'hat');
  const halo = cosmetic('halo', 'halo', { render: { effects: [{ type: 'sparkle' }] } });
  const hatBadRender = cosmetic('h2', 'hat', { render: [1, 2] as Json });
  const pet = cosmetic('p', 'pet'), emote = cosmetic('e', 'emote');
  const at = (m: Record<string, Cosmetic>) => (s: string) => m[s] ?? null;

  it.each([
    ['wings without a model and no cape: elytra', { wings }, 'cape', wings, 'elytra'],
    ['wings without a model and a cape: the cape', { wings, cape }, 'cape', cape, 'cape'],
    ['wings without a model and a cape, wings tab: elytra', { wings, cape }, 'wings', wings, 'elytra'],
    ['wings with a model never drawn as elytra', { wings: wings3d }, 'wings', null, 'cape'],
    ['nothing on the back', { hat }, 'cape', null, 'cape'],
  ])('%s', (_n, eq, tab, back, backAs) => {
    const got = previewInputs(at(eq), tab);
    expect(got.back).toBe(back);
    expect(got.backAs).toBe(backAs);
  });

  it('models and tiles: a hat without model or effects is a tile; pets and emotes are tiles', () => {
    const got = previewInputs(at({ wings: wings3d, hat, halo, pet, emote, cape }), 'cape');
    expect(got.models.map((c) => c.id)).toEqual(['w3', 'halo']);
    expect(got.tiles.map((c) => c.id)).toEqual(['h', 'p', 'e']);
    expect(previewInputs(at({ hat: hatBadRender }), 'cape').tiles.map((c) => c.id)).toEqual(['h2']);
  });

  it('the wings shown as elytra are not a tile as well', () => {
    expect(previewInputs(at({ wings }), 'cape').tiles).toEqual([]);
    expect(previewInputs(at({ wings, cape }), 'cape').tiles.map((c) => c.id)).toEqual(['w']);
  });
});

describe('CosmeticsView', () => {
  const signIn = () => { sessionStore.user = me; sessionStore.status = 'signed_in'; };
  const tabs = () => screen.queryAllByRole('tab').map((t) => t.textContent?.replace(/\d+$/, '').trim());

  it('signed out shows the hint only', () => {
    sessionStore.signedOutLocally();
    render(CosmeticsView);
    expect(screen.getByText('Cosmetics need a Qelm account')).toBeTruthy();
    expect(screen.queryByRole('tab')).toBeNull();
  });

  it('loads once, lists tabs with owned cosmetics, never an unknown slot, and toggles from a card', async () => {
    signIn();
    const host = installFakeHost().on('cosmetics_catalog', CATALOG)
      .on('cosmetics_mine', { owned: ['cape_a', 'cape_anim', 'odd'], equipped: { cape: 'cape_a' } })
      .on('cosmetics_equip', (a) => ({ owned: ['cape_a', 'cape_anim', 'odd'], equipped: a.equipped as Json }));
    render(CosmeticsView);
    await flush(); await flush();
    expect(host.names().sort()).toEqual(['cosmetics_catalog', 'cosmetics_mine']);
    expect(tabs()).toEqual(['Capes']);
    expect(screen.getByRole('tab').textContent).toContain('2');
    expect(screen.queryByText('odd')).toBeNull();
    expect(screen.getByText('Animated')).toBeTruthy();
    // The preview is a module of its own that the view loads on its first visit; under load that
    // takes longer than a look-up's own wait, so the test waits for the module itself.
    await import('../views/cosmetics/PlayerPreview3D.svelte');
    expect(await screen.findByText('3D preview needs WebGL.')).toBeTruthy();
    expect(screen.getByTestId('equipped-cape').textContent).toContain('cape_a');
    const card = screen.getAllByTestId('cosmetic-card').find((c) => c.dataset.id === 'cape_a')!;
    expect(card.getAttribute('aria-pressed')).toBe('true');
    await fireEvent.click(card);
    await flush();
    expect(host.argsOf('cosmetics_equip')).toEqual({ equipped: {} });
    expect(screen.getByTestId('equipped-cape').textContent).toContain('None');
  });

  it('with nothing owned lists all eleven slots and the empty locker', async () => {
    signIn();
    seed({ owned: [], equipped: {} });
    render(CosmeticsView);
    await flush();
    expect(tabs()).toHaveLength(11);
    expect(screen.getByText('Your locker is empty')).toBeTruthy();
  });

  it('filters by the trimmed search, ignoring case', async () => {
    signIn();
    seed({ owned: ['cape_a', 'cape_b'], equipped: {} }, [cosmetic('cape_a', 'cape', { name: 'Aurora Cape' }), cosmetic('cape_b', 'cape', { name: 'Meadow' })]);
    render(CosmeticsView);
    await fireEvent.input(screen.getByTestId('cosmetics-search'), { target: { value: '  AURORA ' } });
    expect(screen.getAllByTestId('cosmetic-card').map((c) => c.dataset.id)).toEqual(['cape_a']);
    await fireEvent.input(screen.getByTestId('cosmetics-search'), { target: { value: 'zzz' } });
    expect(screen.getByText('Nothing here yet')).toBeTruthy();
    await clearWithoutKeys(screen.getByTestId('cosmetics-search'));
    expect(screen.getAllByTestId('cosmetic-card').map((c) => c.dataset.id)).toEqual(['cape_a', 'cape_b']);
  });
});
