// The shop: catalogue, payment methods, entitlements, prices and checkout. No view uses it while
// the shop is switched off at build time; only `reset` runs then.
import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import type { Entitlements, PaymentMethod, ShopCatalog, ShopProduct, ShopSubscription } from '../lib/types';
import { languageStore } from '../i18n/index.svelte';
import { cosmeticsStore } from './cosmetics.svelte';
import { toasts } from './toasts.svelte';

export type CheckoutOutcome = 'ok' | 'coming_soon' | 'error';
export type CheckoutChoice = { product_id: string } | { subscription: string };

const defaultEntitlements = (): Entitlements => ({
  qelm_plus: { active: false, since: null, until: null, source: null },
  owned_cosmetics: [],
});

export function yearlySavingPct(sub: ShopSubscription | null): number {
  if (!sub || sub.price_monthly_cents <= 0) return 0;
  return Math.max(0, Math.round((1 - sub.price_yearly_cents / (sub.price_monthly_cents * 12)) * 100));
}

export function priceFor(product: ShopProduct, plus: boolean): number {
  const off = product.qelm_plus_discount_pct;
  if (!plus || !off) return product.price_cents;
  return Math.round((product.price_cents * (100 - off)) / 100);
}

export function formatMoney(cents: number, currency: string, lang: string): string {
  const code = currency || 'EUR';
  try {
    return new Intl.NumberFormat(lang, { style: 'currency', currency: code }).format(cents / 100);
  } catch {
    return `${(cents / 100).toFixed(2)} ${code}`;
  }
}

export class ShopStore {
  catalog = $state.raw<ShopCatalog | null>(null);
  methods = $state.raw<PaymentMethod[]>([]);
  entitlements = $state.raw<Entitlements>(defaultEntitlements());
  loading = $state(true);
  #loaded = false;

  plus = $derived(this.entitlements.qelm_plus.active === true);
  yearlySavingPct = $derived(yearlySavingPct(this.catalog?.subscription ?? null));

  owns(product: ShopProduct): boolean {
    return product.cosmetic_ids.length > 0 && product.cosmetic_ids.every((id) => cosmeticsStore.owns(id));
  }

  priceFor(product: ShopProduct): number { return priceFor(product, this.plus); }

  money(cents: number): string { return formatMoney(cents, this.catalog?.currency ?? '', languageStore.lang); }

  async load(force = false): Promise<void> {
    if (this.#loaded && !force) return;
    this.loading = true;
    try {
      const [catalog, methods] = await Promise.all([commandTable.shopCatalog(), commandTable.shopPaymentMethods()]);
      this.catalog = catalog;
      this.methods = methods;
      this.#loaded = true;
    } catch (e) {
      toasts.error(e);
    } finally {
      this.loading = false;
    }
  }

  async loadEntitlements(): Promise<void> {
    try {
      const ent = await commandTable.meEntitlements();
      this.entitlements = ent;
      cosmeticsStore.extraOwned = ent.owned_cosmetics;
    } catch {
      this.entitlements = defaultEntitlements();
    }
  }

  reset(): void {
    this.entitlements = defaultEntitlements();
    cosmeticsStore.extraOwned = [];
  }

  async checkout(choice: CheckoutChoice, method: string): Promise<CheckoutOutcome> {
    try {
      await commandTable.shopCheckout(choice, { method });
    } catch (e) {
      const err = AppError.from(e);
      if (err.code === 'payments_coming_soon' || err.status === 503) return 'coming_soon';
      toasts.error(err);
      return 'error';
    }
    await Promise.all([this.loadEntitlements(), cosmeticsStore.load()]);
    return 'ok';
  }
}

export const shopStore = new ShopStore();
