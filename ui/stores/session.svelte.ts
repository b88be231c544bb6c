import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import { listenEvent } from '../lib/events';
import type { Me, RegisterRequest } from '../lib/types';
import { translate } from '../i18n/index.svelte';
import { appInfoStore } from './appInfo.svelte';
import { toasts } from './toasts.svelte';

export type SessionStatus = 'loading' | 'signed_in' | 'signed_out' | 'offline';
export type AuthScreenName = 'login' | 'register' | 'forgot' | 'reset' | 'two_factor' | 'verify';
export interface PendingLogin { email: string; password: string; restore: boolean }

export class SessionStore {
  status = $state<SessionStatus>('loading');
  user = $state<Me | null>(null);
  screen = $state<AuthScreenName>('login');
  // Holds the password only in memory, only while a sign-in waits for a code or a verification.
  pending = $state<PendingLogin | null>(null);
  verifyEmail = $state<string | null>(null);
  signedIn = $derived(this.status === 'signed_in' && this.user !== null);

  async init(): Promise<void> {
    await listenEvent('auth://signed-out', () => {
      if (this.status === 'signed_in') toasts.info(translate('auth.session_expired'));
      this.user = null;
      this.pending = null;
      this.status = 'signed_out';
      this.screen = 'login';
    });
    await this.restore();
  }

  async restore(): Promise<void> {
    try {
      const ans = await commandTable.authRestore();
      if (ans && ans.user) {
        this.user = ans.user;
        this.status = 'signed_in';
      } else if (ans && ans.offline) {
        this.status = 'offline';
        appInfoStore.markOffline();
      } else {
        this.status = 'signed_out';
      }
    } catch (e) {
      if (AppError.from(e).kind === 'network') {
        this.status = 'offline';
        appInfoStore.markOffline();
      } else {
        this.status = 'signed_out';
      }
    }
  }

  async login(email: string, password: string, code: string | null = null, restore = false): Promise<void> {
    try {
      const me = await commandTable.authLogin(email, password, code, restore);
      this.user = me;
      this.pending = null;
      this.verifyEmail = null;
      this.status = 'signed_in';
      this.screen = 'login';
      appInfoStore.markOnline();
      if (restore) toasts.success(translate('auth.restored'));
    } catch (err) {
      const e = AppError.from(err);
      if (e.kind === 'two_factor_required' && !code) {
        this.pending = { email, password, restore };
        this.screen = 'two_factor';
        return;
      }
      if (e.code === 'email_not_verified') {
        this.pending = { email, password, restore };
        this.verifyEmail = email.trim();
        this.screen = 'verify';
        return;
      }
      throw e;
    }
  }

  async register(request: RegisterRequest): Promise<void> {
    await commandTable.authRegister(request);
    this.pending = { email: request.email, password: request.password, restore: false };
    this.verifyEmail = request.email.trim();
    this.screen = 'verify';
    toasts.success(translate('auth.registered'));
  }

  async refreshMe(): Promise<void> {
    try {
      this.user = await commandTable.meGet();
    } catch (e) {
      if (AppError.from(e).kind === 'network') appInfoStore.markOffline();
    }
  }

  setUser(me: Me): void { this.user = me; }

  backToLogin(): void {
    this.pending = null;
    this.verifyEmail = null;
    this.screen = 'login';
  }

  async logout(): Promise<void> {
    try {
      await commandTable.authLogout();
    } finally {
      this.signedOutLocally();
    }
  }

  signedOutLocally(): void {
    this.user = null;
    this.status = 'signed_out';
    this.screen = 'login';
  }

  continueOffline(): void { this.status = 'offline'; }

  setScreen(screen: AuthScreenName): void { this.screen = screen; }
}

export const sessionStore = new SessionStore();
