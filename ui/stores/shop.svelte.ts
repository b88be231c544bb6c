// The shop; its view is not built (the shop is switched off at build time).
export class ShopStore { reset(): void {} }

export const shopStore = new ShopStore();
