// The announcement banner's dismissed messages ("update:" + version, "news:" + id). They last
// for the page's life: the banner goes with the main layout behind a gate screen or a sign-out
// and comes back, its dismissals must not go with it.
export class BannerDismissals {
  keys = $state.raw<string[]>([]);

  has(key: string): boolean { return this.keys.includes(key); }
  dismiss(key: string): void { if (!this.has(key)) this.keys = [...this.keys, key]; }
}

export const bannerDismissals = new BannerDismissals();
