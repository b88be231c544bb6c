import { beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { SessionStore, sessionStore } from '../stores/session.svelte';
import { appInfoStore } from '../stores/appInfo.svelte';
import { toasts } from '../stores/toasts.svelte';
import SignInScreen from '../views/auth/SignInScreen.svelte';
import TwoFactorScreen from '../views/auth/TwoFactorScreen.svelte';
import VerifyEmailScreen from '../views/auth/VerifyEmailScreen.svelte';
import { flush, installFakeHost } from './fakeHost';

const me = { id: 'u1', email: 'a@b.c', display_name: 'Alex', email_verified: true, two_factor_enabled: false, minecraft: [], early_supporter: false };

beforeEach(() => {
  toasts.items = [];
  appInfoStore.online = true;
  sessionStore.signedOutLocally();
  sessionStore.backToLogin();
});

describe('SessionStore.restore', () => {
  it.each([
    ['a user', () => ({ user: me, offline: false }), 'signed_in', true],
    ['offline', () => ({ user: null, offline: true }), 'offline', false],
    ['signed out', () => ({ user: null, offline: false }), 'signed_out', true],
    ['a network failure', () => { throw { kind: 'network', message: 'down' }; }, 'offline', false],
    ['another failure', () => { throw { kind: 'keychain', message: 'locked' }; }, 'signed_out', true],
  ])('answered with %s', async (_n, answer, status, online) => {
    installFakeHost().on('auth_restore', answer);
    const s = new SessionStore();
    await s.restore();
    expect(s.status).toBe(status);
    expect(appInfoStore.online).toBe(online);
  });
});

describe('SessionStore.login', () => {
  it('asks for a code, then re-throws a wrong code', async () => {
    const host = installFakeHost().on('auth_login', () => { throw { kind: 'two_factor_required', message: 'code needed' }; });
    const s = new SessionStore();
    await s.login('a@b.c', 'pw');
    expect([s.screen, s.pending]).toEqual(['two_factor', { email: 'a@b.c', password: 'pw', restore: false }]);
    host.on('auth_login', () => { throw { kind: 'api', status: 401, code: 'invalid_two_factor', message: 'That code is not valid' }; });
    await expect(s.login('a@b.c', 'pw', '123456')).rejects.toMatchObject({ message: 'That code is not valid' });
    expect(s.screen).toBe('two_factor');
  });

  it('goes to verification for an unverified address, keeping the trimmed e-mail', async () => {
    installFakeHost().on('auth_login', () => { throw { kind: 'api', status: 403, code: 'email_not_verified', message: 'verify' }; });
    const s = new SessionStore();
    await s.login('  a@b.c ', 'pw', null, true);
    expect([s.screen, s.verifyEmail, s.pending?.restore]).toEqual(['verify', 'a@b.c', true]);
  });

  it('signs in, forgets the pending password and welcomes a kept account back', async () => {
    const host = installFakeHost().on('auth_login', me);
    appInfoStore.markOffline();
    const s = new SessionStore();
    s.pending = { email: 'a@b.c', password: 'pw', restore: true };
    await s.login('a@b.c', 'pw', null, true);
    expect(host.argsOf('auth_login')).toEqual({ email: 'a@b.c', password: 'pw', two_factor_code: null, restore: true });
    expect([s.signedIn, s.pending, appInfoStore.online]).toEqual([true, null, true]);
    expect(toasts.items.at(-1)!.title).toBe('Welcome back - your account will not be deleted');
  });
});

describe('signing out', () => {
  it('shows the expiry toast only when the event ends a signed-in session', async () => {
    const host = installFakeHost().on('auth_restore', { user: me, offline: false });
    const s = new SessionStore();
    await s.init();
    expect(s.signedIn).toBe(true);
    host.emit('auth://signed-out');
    expect([s.status, s.user, s.screen]).toEqual(['signed_out', null, 'login']);
    expect(toasts.items.map((t) => t.title)).toEqual(['Your session expired - please sign in again']);
    host.emit('auth://signed-out');
    expect(toasts.items).toHaveLength(1);
  });

  it('leaves the page signed out even when the core fails to forget the session', async () => {
    installFakeHost().on('auth_logout', () => { throw { kind: 'keychain', message: 'locked' }; });
    const s = new SessionStore();
    s.user = me; s.status = 'signed_in';
    await expect(s.logout()).rejects.toMatchObject({ kind: 'keychain' });
    expect([s.status, s.user]).toEqual(['signed_out', null]);
  });
});

describe('sign-in screens', () => {
  it('shows the rate-limit text with the delay, and offers offline mode on a network failure', async () => {
    const host = installFakeHost().on('auth_login', () => { throw { kind: 'rate_limited', message: 'x', retry_after: 30 }; });
    let offline = 0;
    render(SignInScreen, { onoffline: () => offline++ });
    const submit = screen.getByTestId('signin-submit') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    await fireEvent.input(screen.getByTestId('signin-email'), { target: { value: 'a@b.c' } });
    await fireEvent.input(screen.getByTestId('signin-password'), { target: { value: 'pw' } });
    expect(submit.disabled).toBe(false);
    await fireEvent.click(submit);
    await flush();
    expect(screen.getByTestId('signin-error').textContent).toBe('Too many attempts. Wait a minute and try again. (30s)');

    host.on('auth_login', () => { throw { kind: 'rate_limited', message: 'x', retry_after: null }; });
    await fireEvent.click(submit);
    await flush();
    expect(screen.getByTestId('signin-error').textContent).toBe('Too many attempts. Wait a minute and try again.');

    host.on('auth_login', () => { throw { kind: 'network', message: 'Could not reach the Qelm service' }; });
    await fireEvent.click(submit);
    await flush();
    expect(screen.getByTestId('signin-error').textContent).toBe('Could not reach the Qelm service');
    await fireEvent.click(screen.getByTestId('signin-offline'));
    expect(offline).toBe(1);
  });

  it.each([
    ['password screen', 'signin', null, async () => {
      render(SignInScreen, { onoffline: () => {} });
      await fireEvent.input(screen.getByTestId('signin-email'), { target: { value: 'a@b.c' } });
      await fireEvent.input(screen.getByTestId('signin-password'), { target: { value: 'pw' } });
    }],
    ['two-factor code screen', 'twofa', '123456', async () => {
      sessionStore.pending = { email: 'a@b.c', password: 'pw', restore: false };
      sessionStore.setScreen('two_factor');
      render(TwoFactorScreen);
      await fireEvent.input(screen.getByTestId('twofa-code'), { target: { value: '123 456' } });
    }],
  ])('offers to keep an account pending deletion on the %s, sending the same sign-in again with restore', async (_n, form, code, open) => {
    const host = installFakeHost().on('auth_login', (a) => {
      if (!a.restore) throw { kind: 'api', status: 403, code: 'account_pending_deletion', message: 'This account is scheduled for deletion' };
      return me;
    });
    await open();
    expect(screen.queryByTestId(`${form}-keep`)).toBeNull();
    await fireEvent.click(screen.getByTestId(`${form}-submit`));
    await flush();
    expect(screen.getByText('This account is scheduled for deletion')).toBeTruthy();
    await fireEvent.click(screen.getByTestId(`${form}-keep`));
    await flush();
    expect(host.calls.filter((c) => c.name === 'auth_login').map((c) => c.args)).toEqual([false, true].map((restore) =>
      ({ email: 'a@b.c', password: 'pw', two_factor_code: code, restore })));
    expect(sessionStore.signedIn).toBe(true);
    expect(toasts.items.map((t) => t.title)).toEqual(['Welcome back - your account will not be deleted']);
  });

  it('sends the two-factor code without white space and shows a refusal under the field', async () => {
    const host = installFakeHost().on('auth_login', () => { throw { kind: 'api', message: 'That code is not valid' }; });
    sessionStore.pending = { email: 'a@b.c', password: 'pw', restore: false };
    sessionStore.setScreen('two_factor');
    render(TwoFactorScreen);
    expect(document.activeElement).toBe(screen.getByTestId('twofa-code'));
    const submit = screen.getByTestId('twofa-submit') as HTMLButtonElement;
    await fireEvent.input(screen.getByTestId('twofa-code'), { target: { value: '12 34 5' } });
    expect(submit.disabled).toBe(true);
    await fireEvent.input(screen.getByTestId('twofa-code'), { target: { value: ' 123 456 ' } });
    await fireEvent.click(submit);
    await flush();
    expect(host.argsOf('auth_login')!.two_factor_code).toBe('123456');
    expect(screen.getByTestId('field-error').textContent).toBe('That code is not valid');
    expect(sessionStore.screen).toBe('two_factor');
  });

  it('never sends a password that was cleared without keystrokes', async () => {
    const host = installFakeHost().on('auth_login', me);
    render(SignInScreen, { onoffline: () => {} });
    const submit = screen.getByTestId('signin-submit') as HTMLButtonElement;
    const password = screen.getByTestId('signin-password') as HTMLInputElement;
    await fireEvent.input(screen.getByTestId('signin-email'), { target: { value: 'a@b.c' } });
    // Emptied by a script (no event at all), then by a clear that only fires change, then by
    // one that only blurs: each time the button follows the field.
    for (const clear of [() => {}, () => fireEvent.change(password), () => fireEvent.blur(password)]) {
      await fireEvent.input(password, { target: { value: 'old secret' } });
      expect(submit.disabled).toBe(false);
      password.value = '';
      await clear();
      await flush();
      expect(submit.disabled).toBe(true);
    }
    await fireEvent.submit(screen.getByTestId('signin-form'));
    await flush();
    expect(host.names()).toEqual([]);
  });

  it.each([
    ['the secret store', { kind: 'keychain', message: 'the secret store did not answer within 30 s' }],
    ['the network', { kind: 'network', message: 'Could not reach the Qelm service' }],
  ])('shows a failure of %s on the code screen as the form\'s error, not the field\'s', async (_n, failure) => {
    installFakeHost().on('auth_login', () => { throw failure; });
    sessionStore.pending = { email: 'a@b.c', password: 'pw', restore: false };
    sessionStore.setScreen('two_factor');
    render(TwoFactorScreen);
    await fireEvent.input(screen.getByTestId('twofa-code'), { target: { value: '123456' } });
    await fireEvent.click(screen.getByTestId('twofa-submit'));
    await flush();
    expect(screen.getByTestId('form-error').textContent).toContain(failure.message);
    expect(screen.queryByTestId('field-error')).toBeNull();
  });

  it('retries the sign-in after verification and says when it is still not verified', async () => {
    const host = installFakeHost().on('auth_login', () => { throw { kind: 'api', code: 'email_not_verified', message: 'verify' }; });
    sessionStore.pending = { email: 'a@b.c', password: 'pw', restore: false };
    sessionStore.verifyEmail = 'a@b.c';
    sessionStore.setScreen('verify');
    render(VerifyEmailScreen);
    await fireEvent.click(screen.getByTestId('verify-done'));
    await flush();
    expect(host.names()).toEqual(['auth_login']);
    expect(screen.getByTestId('field-error').textContent).toBe('Not verified yet - check your inbox (and spam folder).');

    host.on('auth_verify_email', null).on('auth_login', me);
    await fireEvent.input(screen.getByTestId('verify-code'), { target: { value: ' abcd ' } });
    await fireEvent.click(screen.getByTestId('verify-done'));
    await flush();
    expect(host.argsOf('auth_verify_email')).toEqual({ token: 'abcd' });
    expect(sessionStore.signedIn).toBe(true);
  });
});
