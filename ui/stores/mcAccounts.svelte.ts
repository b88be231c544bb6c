// Minecraft accounts on this computer, the Microsoft sign-in in progress and the gate before the
// main layout. `select` and `remove` fail to their callers, which show the toast.
import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import { listenEvent } from '../lib/events';
import type { McAccount } from '../lib/types';
import { translate } from '../i18n/index.svelte';
import { appInfoStore } from './appInfo.svelte';
import { sessionStore } from './session.svelte';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export type SignInStage = 'browser' | 'exchanging' | 'xbox' | 'done';

export class McAccountsStore {
  list = $state.raw<McAccount[]>([]);
  signIn = $state<SignInStage | null>(null);
  busy = $state<string | null>(null);
  gateSkipped = $state(false);
  lastError = $state<string | null>(null);

  msAvailable = $derived(appInfoStore.info !== null && (appInfoStore.info.ms_configured || appInfoStore.info.mock));
  selected = $derived.by(() => {
    const uuid = settingsStore.value?.selected_account ?? null;
    return this.list.find((a) => a.uuid === uuid) ?? this.list[0] ?? null;
  });
  gateNeeded = $derived(this.msAvailable && this.selected === null && !this.gateSkipped);

  isLinked(uuid: string): boolean {
    return sessionStore.user?.minecraft?.some((m) => m.uuid === uuid) ?? false;
  }

  async init(): Promise<void> {
    await listenEvent('ms://status', (stage) => {
      // Only a sign-in this page started shows its stages.
      if (this.signIn !== null && typeof stage === 'string') this.signIn = stage as SignInStage;
    });
    await this.load();
  }

  async load(): Promise<void> {
    const list = await commandTable.mcAccounts();
    this.list = Array.isArray(list) ? list : [];
  }

  requireSignIn(): void { this.gateSkipped = false; }

  async add(): Promise<McAccount | null> {
    const info = appInfoStore.info;
    if (info !== null && !info.ms_configured && !info.mock) {
      toasts.info(translate('accounts.not_configured'), translate('accounts.coming_soon_body'));
      return null;
    }
    this.signIn = 'browser';
    this.lastError = null;
    try {
      const account = await commandTable.mcAddAccount();
      await this.load();
      await settingsStore.load().catch(() => {});
      toasts.success(translate('accounts.added', { name: account.name }));
      return account;
    } catch (e) {
      const err = AppError.from(e);
      if (err.kind !== 'cancelled') {
        this.lastError = err.message;
        toasts.error(err, translate('accounts.add_failed'));
      }
      return null;
    } finally {
      this.signIn = null;
    }
  }

  async cancelSignIn(): Promise<void> {
    await commandTable.mcCancelSignIn().catch(() => {});
    this.signIn = null;
  }

  async select(uuid: string): Promise<void> {
    settingsStore.adopt(await commandTable.mcSelectAccount(uuid));
  }

  async remove(uuid: string): Promise<void> {
    settingsStore.adopt(await commandTable.mcRemoveAccount(uuid));
    await this.load();
  }

  async link(uuid: string): Promise<void> {
    this.busy = uuid;
    try {
      sessionStore.setUser(await commandTable.mcLink(uuid));
      toasts.success(translate('accounts.linked'));
    } catch (e) {
      toasts.error(e, translate('accounts.link_failed'));
    } finally {
      this.busy = null;
    }
  }

  async unlink(uuid: string): Promise<void> {
    this.busy = uuid;
    try {
      sessionStore.setUser(await commandTable.mcUnlink(uuid));
    } catch (e) {
      toasts.error(e);
    } finally {
      this.busy = null;
    }
  }
}

export const mcAccountsStore = new McAccountsStore();
