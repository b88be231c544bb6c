import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import AccountSettings from '../views/settings/AccountSettings.svelte';
import AvatarEditor from '../views/settings/AvatarEditor.svelte';
import SecuritySettings from '../views/settings/SecuritySettings.svelte';
import TwoFactorSetupDialog from '../views/settings/TwoFactorSetupDialog.svelte';
import { avatarErrorKey, checkPicture } from '../lib/avatar';
import { translate } from '../i18n/index.svelte';
import { sessionStore } from '../stores/session.svelte';
import { toasts } from '../stores/toasts.svelte';
import { me } from './fixtures';
import { apiError, flush, installFakeHost } from './fakeHost';
import { pngFile, readPngSize } from './pictures';

const settle = async (n = 6) => { for (let i = 0; i < n; i++) await flush(); };
const toastTitles = () => toasts.items.map((t) => t.title);

beforeEach(() => {
  toasts.items = [];
  sessionStore.user = me();
  sessionStore.status = 'signed_in';
});

describe('the picture checks', () => {
  it.each([
    ['a 3 MB PNG', () => pngFile('big.png', 64, 64, 3_000_000), 'That picture is larger than 2 MB.', false],
    ['a 10 x 40 PNG', () => pngFile('thin.png', 10, 40), 'That picture is too small - use at least 16x16 pixels.', true],
    ['a text file typed text/plain', () => new File(['hello'], 'notes.png', { type: 'text/plain' }), 'That file is not a PNG, JPEG, WebP or GIF image.', false],
    ['a text file claiming to be a PNG', () => new File(['hello'], 'fake.png', { type: 'image/png' }), 'That image could not be read. Try another file.', true],
    ['a 16 x 16 PNG', () => pngFile('ok.png', 16, 16), null, true],
    ['exactly 2 MiB', () => new File([new Uint8Array(2 * 1024 * 1024)], 'x.webp', { type: 'image/webp' }), 'That image could not be read. Try another file.', true],
  ])('%s', async (_n, make, text, decoded) => {
    const measure = vi.fn(readPngSize);
    const result = await checkPicture(make(), measure);
    expect(result.ok ? null : translate(result.error)).toBe(text);
    expect(measure).toHaveBeenCalledTimes(decoded ? 1 : 0);
  });

  it.each([
    [{ kind: 'api', code: 'avatar_unsupported_format', message: 'x' }, 'That file is not a PNG, JPEG, WebP or GIF image.'],
    [{ kind: 'api', code: 'avatar_too_small', message: 'x' }, 'That picture is too small - use at least 16x16 pixels.'],
    [{ kind: 'api', code: 'avatar_too_large', message: 'x' }, 'That picture is too large - at most 4096x4096 pixels.'],
    [{ kind: 'api', code: 'avatar_invalid', message: 'x' }, 'That image could not be read. Try another file.'],
    [{ kind: 'api', code: 'avatar_storage_unavailable', message: 'x' }, 'Picture uploads are unavailable right now. Try again later.'],
    [{ kind: 'api', code: 'payload_too_large', message: 'x' }, 'That picture is larger than 2 MB.'],
    [{ kind: 'rate_limited', message: 'x' }, 'You changed your picture a lot recently. Try again later.'],
    [{ kind: 'rate_limited', code: 'avatar_too_small', message: 'x' }, 'That picture is too small - use at least 16x16 pixels.'],
    [{ kind: 'api', code: 'toString', message: 'Server said no' }, null],
    [{ kind: 'network', message: 'Could not reach the service' }, null],
  ])('the service code %j', (err, text) => {
    const key = avatarErrorKey(err);
    expect(key === null ? null : translate(key)).toBe(text);
  });
});

describe('AvatarEditor', () => {
  let urls: string[];
  beforeEach(() => {
    urls = [];
    let n = 0;
    vi.stubGlobal('createImageBitmap', async (f: Blob) => ({ ...(await readPngSize(f)), close() {} }));
    URL.createObjectURL = vi.fn(() => { const u = `blob:test/${++n}`; urls.push(u); return u; });
    URL.revokeObjectURL = vi.fn((u: string) => { urls = urls.filter((x) => x !== u); });
  });
  afterEach(() => vi.unstubAllGlobals());

  async function choose(file: File) {
    const input = screen.getByTestId('avatar-input') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await fireEvent.change(input);
    await settle();
  }

  it('refuses a bad file before anything is sent, and the chooser is reset each time', async () => {
    const host = installFakeHost();
    render(AvatarEditor);
    const input = screen.getByTestId('avatar-input') as HTMLInputElement;
    const reset = vi.spyOn(input, 'value', 'set');
    await choose(pngFile('big.png', 64, 64, 3_000_000));
    expect(screen.getByTestId('avatar-error').textContent).toBe('That picture is larger than 2 MB.');
    await choose(pngFile('thin.png', 10, 40));
    expect(screen.getByTestId('avatar-error').textContent).toBe('That picture is too small - use at least 16x16 pixels.');
    expect(reset).toHaveBeenCalledWith('');
    expect(reset).toHaveBeenCalledTimes(2);
    expect(host.calls).toEqual([]);
    expect(urls).toEqual([]);
  });

  it('uploads the base64 text, shows the answer and releases the preview', async () => {
    const host = installFakeHost().on('avatar_upload', me({ avatar_url: 'https://cdn.example/a.png' }));
    render(AvatarEditor);
    await choose(pngFile('a.png', 64, 64));
    expect(screen.getByText('Preview')).toBeTruthy();
    expect(urls).toHaveLength(1);
    // Choosing again replaces the preview and releases the earlier address.
    await choose(pngFile('b.png', 32, 32));
    expect(urls).toEqual(['blob:test/2']);
    await fireEvent.click(screen.getByTestId('avatar-save'));
    await settle(20);
    const sent = Uint8Array.from(atob(String(host.argsOf('avatar_upload')!.data_base64)), (c) => c.charCodeAt(0));
    expect(await readPngSize(new Blob([sent]))).toEqual({ width: 32, height: 32 });
    expect(sessionStore.user!.avatar_url).toBe('https://cdn.example/a.png');
    expect(toastTitles()).toEqual(['Profile picture updated']);
    expect(urls).toEqual([]);
    expect(screen.getByText('Remove picture')).toBeTruthy();
  });

  it('maps a refusal through the code table and keeps the preview', async () => {
    installFakeHost().on('avatar_upload', () => { throw apiError({ kind: 'api', code: 'avatar_too_large', status: 422 }); });
    const view = render(AvatarEditor);
    await choose(pngFile('a.png', 64, 64));
    await fireEvent.click(screen.getByTestId('avatar-save'));
    await settle(20);
    expect(screen.getByTestId('avatar-error').textContent).toBe('That picture is too large - at most 4096x4096 pixels.');
    expect(screen.getByTestId('avatar-save')).toBeTruthy();
    view.unmount();
    expect(urls).toEqual([]);
  });

  it('keeps the drop highlight until the pointer really leaves, and takes the dropped file', async () => {
    installFakeHost();
    render(AvatarEditor);
    const editor = screen.getByTestId('avatar-editor');
    const dt = { types: ['Files'], files: [pngFile('thin.png', 10, 40)] };
    await fireEvent.dragEnter(editor, { dataTransfer: dt });
    await fireEvent.dragEnter(editor.querySelector('.side')!, { dataTransfer: dt });
    await fireEvent.dragLeave(editor.querySelector('.side')!, { dataTransfer: dt });
    expect(screen.getByText('Drop an image here')).toBeTruthy();
    await fireEvent.dragLeave(editor, { dataTransfer: dt });
    expect(screen.queryByText('Drop an image here')).toBeNull();
    await fireEvent.dragEnter(editor, { dataTransfer: dt });
    await fireEvent.drop(editor, { dataTransfer: dt });
    await settle();
    expect(screen.queryByText('Drop an image here')).toBeNull();
    expect(screen.getByTestId('avatar-error').textContent).toBe('That picture is too small - use at least 16x16 pixels.');
  });
});

describe('AccountSettings', () => {
  it('saves the display name only when the trimmed text differs, and sends it trimmed', async () => {
    const host = installFakeHost().on('me_update', (a) => me({ display_name: String(a.display_name) }));
    render(AccountSettings);
    const field = screen.getByTestId('account-display-name') as HTMLInputElement;
    const save = screen.getByTestId('account-save-name') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await fireEvent.input(field, { target: { value: '  Alex ' } });
    expect(save.disabled).toBe(true);
    await fireEvent.input(field, { target: { value: ' Alex_2 ' } });
    expect(save.disabled).toBe(false);
    await fireEvent.click(save);
    await settle();
    expect(host.argsOf('me_update')).toEqual({ display_name: 'Alex_2' });
    expect(sessionStore.user!.display_name).toBe('Alex_2');
    expect(toastTitles()).toEqual(['Saved']);
  });

  it('shows the service message under the field', async () => {
    installFakeHost().on('me_update', () => { throw apiError({ kind: 'invalid', message: 'That name is taken' }); });
    render(AccountSettings);
    await fireEvent.input(screen.getByTestId('account-display-name'), { target: { value: 'taken_name' } });
    await fireEvent.click(screen.getByTestId('account-save-name'));
    await settle();
    expect(screen.getByTestId('field-error').textContent).toBe('That name is taken');
  });

  it('a sign-out the secret store refuses still signs out here and says why', async () => {
    installFakeHost().on('auth_logout', () => { throw apiError({ kind: 'keychain', message: 'The keyring is locked' }); });
    render(AccountSettings);
    await fireEvent.click(screen.getByTestId('account-sign-out'));
    await settle();
    expect(sessionStore.status).toBe('signed_out');
    expect(toastTitles()).toEqual(['The keyring is locked']);
  });
});

describe('TwoFactorSetupDialog', () => {
  it('password, then secret and code without white space, then the codes; no dismissing at the end', async () => {
    const setup = { secret: 'KQ4TGMRSNB2HEZLA', otpauth_url: 'otpauth://totp/x', qr_svg: 'data:image/svg+xml;base64,PHN2Zz48c2NyaXB0Pjwvc2NyaXB0Pjwvc3ZnPg==' };
    const host = installFakeHost().on('auth_2fa_enable', setup).on('auth_2fa_verify', { recovery_codes: ['AAAA-1', 'BBBB-2'] })
      .on('me_get', me({ two_factor_enabled: true }));
    const closed = vi.fn();
    const log = vi.spyOn(console, 'log');
    render(TwoFactorSetupDialog, { close: closed });
    const password = screen.getByTestId('twofa-password') as HTMLInputElement;
    expect(document.activeElement).toBe(password);
    expect((screen.getByTestId('twofa-start') as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(password, { target: { value: 'hunter22' } });
    await fireEvent.click(screen.getByTestId('twofa-start'));
    await settle();
    expect(host.argsOf('auth_2fa_enable')).toEqual({ password: 'hunter22' });
    expect(screen.getByTestId('twofa-secret').textContent).toBe('KQ4TGMRSNB2HEZLA');
    const qr = screen.getByAltText('QR code for your authenticator app');
    expect(qr.tagName).toBe('IMG');
    expect(qr.getAttribute('src')).toBe(setup.qr_svg);
    expect(document.querySelector('svg script')).toBeNull();

    const code = screen.getByTestId('twofa-code') as HTMLInputElement;
    expect(document.activeElement).toBe(code);
    await fireEvent.input(code, { target: { value: '123 45' } });
    expect((screen.getByTestId('twofa-enable') as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(code, { target: { value: '123 456' } });
    await fireEvent.click(screen.getByTestId('twofa-enable'));
    await settle();
    expect(host.argsOf('auth_2fa_verify')).toEqual({ code: '123456' });
    expect(screen.getByTestId('twofa-codes').textContent).toBe('AAAA-1BBBB-2');
    expect(sessionStore.user!.two_factor_enabled).toBe(true);
    expect(toastTitles()).toEqual(['Two-factor authentication is on']);

    await fireEvent.keyDown(screen.getByTestId('twofa-dialog'), { key: 'Escape' });
    expect(screen.queryByLabelText('Close')).toBeNull();
    expect(closed).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByTestId('twofa-done'));
    expect(closed).toHaveBeenCalledTimes(1);
    expect(log.mock.calls.flat().join(' ')).not.toMatch(/KQ4TGMRSNB2HEZLA|AAAA-1/);
  });

  it('a refused password shows the message and stays on the password step', async () => {
    installFakeHost().on('auth_2fa_enable', () => { throw apiError({ kind: 'unauthorized', message: 'Wrong password' }); });
    render(TwoFactorSetupDialog, { close: () => {} });
    const password = screen.getByTestId('twofa-password') as HTMLInputElement;
    await fireEvent.input(password, { target: { value: 'nope' } });
    await fireEvent.click(screen.getByTestId('twofa-start'));
    await settle();
    expect(screen.getByTestId('field-error').textContent).toBe('Wrong password');
    expect(screen.queryByTestId('twofa-secret')).toBeNull();
  });
});

describe('SecuritySettings', () => {
  const sessions = [
    { id: 's_1', user_agent: 'Qelm Launcher 0.1.19 / linux', last_used_at: new Date().toISOString(), current: true },
    { id: 's_2', user_agent: 'Mozilla/5.0 Firefox', last_used_at: null, current: false },
    { id: 's_3', user_agent: null, last_used_at: null, current: false },
  ];

  it('lists the devices; this one without "Sign out"; a revocation removes its row, a failure says why', async () => {
    let fail = false;
    const host = installFakeHost().on('auth_sessions', sessions)
      .on('auth_session_revoke', () => { if (fail) throw apiError({ kind: 'api', message: 'Could not sign out' }); return null; });
    render(SecuritySettings);
    await settle();
    const rows = screen.getAllByTestId('security-session');
    expect(rows.map((r) => r.querySelector('.agent')!.textContent)).toEqual(['Qelm Launcher 0.1.19 / linux', 'Mozilla/5.0 Firefox', 'Unknown device']);
    expect(rows[0].textContent).toContain('This device');
    expect(rows[0].querySelector('[data-testid="security-revoke"]')).toBeNull();
    expect(screen.getAllByTestId('security-revoke')).toHaveLength(2);
    await fireEvent.click(screen.getAllByTestId('security-revoke')[0]);
    await settle();
    expect(host.argsOf('auth_session_revoke')).toEqual({ id: 's_2' });
    expect(screen.getAllByTestId('security-session')).toHaveLength(2);
    fail = true;
    await fireEvent.click(screen.getByTestId('security-revoke'));
    await settle();
    expect(screen.getAllByTestId('security-session')).toHaveLength(2);
    expect(toastTitles()).toEqual(['Could not sign out']);
  });

  it('asks for the devices again when the player signs in while it shows', async () => {
    const host = installFakeHost().on('auth_sessions', sessions);
    render(SecuritySettings);
    await settle();
    sessionStore.signedOutLocally();
    await settle();
    sessionStore.user = me();
    sessionStore.status = 'signed_in';
    await settle();
    expect(host.names().filter((n) => n === 'auth_sessions')).toHaveLength(2);
  });

  it('turning two-factor off sends the code as typed, then clears and closes the form', async () => {
    sessionStore.user = me({ two_factor_enabled: true });
    const host = installFakeHost().on('auth_sessions', []).on('auth_2fa_disable', null).on('me_get', me({ two_factor_enabled: false }));
    render(SecuritySettings);
    await fireEvent.click(screen.getByTestId('security-twofa-off'));
    const submit = screen.getByTestId('security-disable-submit') as HTMLButtonElement;
    await fireEvent.input(screen.getByTestId('security-disable-password'), { target: { value: 'hunter22' } });
    expect(submit.disabled).toBe(true);
    await fireEvent.input(screen.getByTestId('security-disable-code'), { target: { value: '123 456' } });
    await fireEvent.click(submit);
    await settle();
    expect(host.argsOf('auth_2fa_disable')).toEqual({ password: 'hunter22', code: '123 456' });
    expect(toastTitles()).toEqual(['Two-factor authentication is off']);
    expect(screen.getByTestId('security-twofa-setup')).toBeTruthy();
  });

  it('sends the reset e-mail to the account address', async () => {
    const host = installFakeHost().on('auth_sessions', []).on('auth_password_forgot', null);
    render(SecuritySettings);
    await fireEvent.click(screen.getByTestId('security-send-reset'));
    await settle();
    expect(host.argsOf('auth_password_forgot')).toEqual({ email: 'alex@example.com' });
    expect(toasts.items.map((t) => [t.title, t.body])).toEqual([['Reset email sent', 'alex@example.com']]);
  });
});
