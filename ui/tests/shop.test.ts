import { beforeEach, describe, expect, it } from 'vitest';
import { formatMoney, priceFor, shopStore, yearlySavingPct } from '../stores/shop.svelte';
import { cosmeticsStore } from '../stores/cosmetics.svelte';
import { toasts } from '../stores/toasts.svelte';
import type { ShopProduct, ShopSubscription } from '../lib/types';
import { apiError, installFakeHost } from './fakeHost';

const product = (over: Partial<ShopProduct> = {}): ShopProduct => ({
  id: 'p', kind: 'cosmetic', cosmetic_ids: [], name: 'P', description: '', price_cents: 999, qelm_plus_only: false,
  qelm_plus_discount_pct: 0, featured: false, preview_key: null, rarity: '', new: false, ...over,
});
const sub = (monthly: number, yearly: number): ShopSubscription =>
  ({ id: 's', name: 'Qelm+', price_monthly_cents: monthly, price_yearly_cents: yearly, perks: [] });
const plus = { qelm_plus: { active: true, since: null, until: null, source: 'test' }, owned_cosmetics: ['cape_x'] };

beforeEach(() => {
  toasts.items = [];
  shopStore.reset();
  cosmeticsStore.reset();
});

describe('prices', () => {
  it.each([
    [999, 20, true, 799],
    [999, 20, false, 999],
    [999, 0, true, 999],
    [1000, 15, true, 850],
  ])('%i cents with %i %% off for a subscriber (%s) costs %i', (price, off, isPlus, want) => {
    expect(priceFor(product({ price_cents: price, qelm_plus_discount_pct: off }), isPlus)).toBe(want);
  });

  it.each([
    [sub(499, 4990), 17],
    [sub(499, 7000), 0],
    [sub(0, 4990), 0],
    [sub(-5, 4990), 0],
    [null, 0],
  ])('yearly saving of %o is %i %%', (s, want) => expect(yearlySavingPct(s)).toBe(want));

  it.each([
    [1250, 'EUR', 'en', '€12.50'],
    [1250, '', 'en', '€12.50'],
    [1250, 'EURO', 'en', '12.50 EURO'],
    [1250, 'e1', 'de', '12.50 e1'],
  ])('%i cents in %o (%s) read %s', (cents, currency, lang, want) => {
    expect(formatMoney(cents, currency, lang)).toBe(want);
  });

  it('follows the subscription once entitlements say so', async () => {
    installFakeHost().on('me_entitlements', plus);
    expect(shopStore.priceFor(product({ qelm_plus_discount_pct: 20 }))).toBe(999);
    await shopStore.loadEntitlements();
    expect(shopStore.plus).toBe(true);
    expect(shopStore.priceFor(product({ qelm_plus_discount_pct: 20 }))).toBe(799);
  });
});

describe('ownership and entitlements', () => {
  it('a product is owned only when it lists cosmetics and all of them are owned', () => {
    cosmeticsStore.mine = { owned: ['a', 'b'], equipped: {} };
    expect(shopStore.owns(product({ cosmetic_ids: ['a', 'b'] }))).toBe(true);
    expect(shopStore.owns(product({ cosmetic_ids: ['a', 'c'] }))).toBe(false);
    expect(shopStore.owns(product({ cosmetic_ids: [] }))).toBe(false);
  });

  it('hands entitled cosmetics to the locker; a failure puts the defaults back and leaves the locker; reset clears both', async () => {
    installFakeHost().on('me_entitlements', plus);
    await shopStore.loadEntitlements();
    expect(cosmeticsStore.owns('cape_x')).toBe(true);
    installFakeHost().on('me_entitlements', () => { throw apiError({ kind: 'network', message: 'offline' }); });
    await shopStore.loadEntitlements();
    expect(shopStore.plus).toBe(false);
    expect(shopStore.entitlements.owned_cosmetics).toEqual([]);
    expect(cosmeticsStore.extraOwned).toEqual(['cape_x']);
    shopStore.reset();
    expect(cosmeticsStore.extraOwned).toEqual([]);
  });

  it('loads the catalogue once unless forced', async () => {
    const host = installFakeHost().on('shop_catalog', { currency: 'USD', subscription: null, products: [] }).on('shop_payment_methods', []);
    await shopStore.load(true);
    await shopStore.load();
    expect(host.names().filter((n) => n === 'shop_catalog')).toHaveLength(1);
    expect(shopStore.money(1250)).toBe('$12.50');
    expect(shopStore.loading).toBe(false);
    await shopStore.load(true);
    expect(host.names().filter((n) => n === 'shop_catalog')).toHaveLength(2);
  });
});

describe('checkout', () => {
  it('sends the choice over nulls plus the method, then reloads entitlements and cosmetics', async () => {
    const host = installFakeHost().on('shop_checkout', { status: 'ok' }).on('me_entitlements', plus)
      .on('cosmetics_catalog', []).on('cosmetics_mine', { owned: [], equipped: {} });
    expect(await shopStore.checkout({ product_id: 'bundle_1' }, 'card')).toBe('ok');
    expect(host.argsOf('shop_checkout')).toEqual({ product_id: 'bundle_1', subscription: null, method: 'card' });
    expect(host.names().slice(1).sort()).toEqual(['cosmetics_catalog', 'cosmetics_mine', 'me_entitlements']);
    expect(shopStore.plus).toBe(true);
    await shopStore.checkout({ subscription: 'qelm_plus_yearly' }, 'paypal');
    expect(host.argsOf('shop_checkout')).toEqual({ product_id: null, subscription: 'qelm_plus_yearly', method: 'paypal' });
  });

  it.each([
    ['code payments_coming_soon', { kind: 'api', status: 400, code: 'payments_coming_soon', message: 'Soon' }, 'coming_soon', []],
    ['status 503', { kind: 'api', status: 503, message: 'Unavailable' }, 'coming_soon', []],
    ['any other failure', { kind: 'api', status: 402, code: 'card_declined', message: 'Declined' }, 'error', ['Declined']],
  ])('%s', async (_n, err, outcome, shown) => {
    const host = installFakeHost().on('shop_checkout', () => { throw apiError(err); });
    expect(await shopStore.checkout({ product_id: 'p' }, 'card')).toBe(outcome);
    expect(toasts.items.map((t) => t.title)).toEqual(shown);
    expect(host.names()).toEqual(['shop_checkout']);
  });
});
