import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { ModalStack, modals } from '../stores/modals.svelte';
import ConfirmDialog from '../components/ConfirmDialog.svelte';
import { notifications } from '../stores/notifications.svelte';
import NotificationsMenu from '../components/chrome/NotificationsMenu.svelte';
import SettingsOverlay from '../views/settings/SettingsOverlay.svelte';
import Sidebar from '../components/chrome/Sidebar.svelte';
import ModalHost from '../components/ModalHost.svelte';
import theme from '../styles/theme.css?raw';
import { friendsStore } from '../stores/friends.svelte';
import { modsStore } from '../stores/mods.svelte';
import { updaterStore } from '../stores/updater.svelte';
import { handleShortcut, rootState } from '../stores/startup.svelte';
import { dropRule } from '../stores/startupLater.svelte';
import { router } from '../stores/app.svelte';
import { toasts } from '../stores/toasts.svelte';
import { flush, installFakeHost } from './fakeHost';
import { installDragRegions, onWindowResized, toggleMaximizeWindow } from '../lib/window';

function key(k: string, ctrl = true): KeyboardEvent {
  return new KeyboardEvent('keydown', { key: k, ctrlKey: ctrl, cancelable: true });
}

describe('ModalStack', () => {
  it('completes each entry with its close result and answers confirm only for true', async () => {
    const s = new ModalStack();
    const a = s.open(ConfirmDialog, { title: 'a' });
    const b = s.confirm({ title: 'b' });
    expect(s.open_count).toBe(2);
    s.close(s.stack[1].id, true);
    s.close(s.stack[0].id, 'done');
    s.close(999, 'ignored');
    expect(await a).toBe('done');
    expect(await b).toBe(true);
    const c = s.confirm({ title: 'c' });
    s.close(s.stack[0].id, 'yes');
    expect(await c).toBe(false);
  });
});

describe('ConfirmDialog', () => {
  it('needs the exact text, ignoring surrounding spaces but not case', async () => {
    let result: boolean | null = null;
    render(ConfirmDialog, { title: 'Delete?', typeToConfirm: 'DELETE', danger: true, close: (r: boolean) => (result = r) });
    const ok = screen.getByTestId('confirm-ok') as HTMLButtonElement;
    const input = screen.getByTestId('confirm-input');
    expect(document.activeElement).toBe(input);
    for (const [text, enabled] of [['delete', false], ['DELET', false], ['  DELETE ', true]] as const) {
      await fireEvent.input(input, { target: { value: text } });
      expect(ok.disabled).toBe(!enabled);
    }
    await fireEvent.keyDown(screen.getByTestId('confirm-dialog'), { key: 'Escape' });
    expect(result).toBe(false);
    await fireEvent.click(ok);
    expect(result).toBe(true);
  });
});

describe('NotificationsStore', () => {
  const modUpdates = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `m${i}`, slug: `s${i}`, name: 'M', current: '1', latest: '2' }));
  beforeEach(() => { friendsStore.reset(); modsStore.updates = []; updaterStore.available = null; notifications.seen = new Set(); });

  it('counts items by key, so new requests and a changed mod count are unseen again', () => {
    friendsStore.requests = [{ id: 'r1', user: { id: 'u' } }];
    modsStore.updates = modUpdates(3);
    updaterStore.available = { version: '0.2.0' };
    expect(notifications.items.map((i) => i.key)).toEqual(['update:0.2.0', 'fr:r1', 'mods:3']);
    expect(notifications.unseen).toBe(3);
    notifications.markAllSeen();
    expect(notifications.unseen).toBe(0);
    friendsStore.requests = [...friendsStore.requests, { id: 'r2', user: { id: 'v' } }];
    expect(notifications.unseen).toBe(1);
    modsStore.updates = modUpdates(4);
    expect(notifications.unseen).toBe(2);
    friendsStore.requests = [...friendsStore.requests, { id: 'r3', direction: 'outgoing' }];
    expect(notifications.unseen).toBe(2);
  });
});

describe('menus and overlays', () => {
  beforeEach(() => { friendsStore.reset(); modals.stack = []; notifications.seen = new Set(); });

  it('marks what the opened notifications menu shows as seen without an effect feeding itself', async () => {
    friendsStore.requests = [{ id: 'r1', user: { id: 'u' } }];
    render(NotificationsMenu);
    await fireEvent.click(screen.getByTestId('notifications-bell'));
    await flush();
    expect(notifications.unseen).toBe(0);
  });

  it('takes the focus when the settings overlay opens, so Escape closes it at once, and gives it back', async () => {
    const opener = document.body.appendChild(document.createElement('button'));
    opener.focus();
    router.go('home');
    router.go('settings', 'general');
    const view = render(SettingsOverlay);
    const overlay = screen.getByTestId('settings-overlay');
    expect(document.activeElement).toBe(overlay);
    // Not while a dialog is open above it.
    modals.stack = [{ id: 1, component: ConfirmDialog, props: {}, resolve: () => {} }];
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(router.view).toBe('settings');
    modals.stack = [];
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect([router.view, router.base]).toEqual(['home', 'home']);
    view.unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe('rail tooltips', () => {
  // The page's own theme; a tooltip's showing on hover is the engine's, seen in the window test.
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    modals.stack = [];
    sheet = document.head.appendChild(document.createElement('style'));
    sheet.textContent = theme;
    return () => { sheet.remove(); modals.stack = []; };
  });

  it.each([
    ['the settings overlay', () => { router.go('settings', 'launcher'); render(SettingsOverlay); }],
    ['a dialog', () => { render(ModalHost); void modals.confirm({ title: 'Sure?' }); }],
  ])('none shows from the rail beneath %s', async (_n, open) => {
    router.go('home');
    render(Sidebar);
    const tip = screen.getByTestId('nav-friends').querySelector<HTMLElement>('[role="tooltip"]')!;
    expect(getComputedStyle(tip).visibility).toBe('visible');
    open();
    await flush();
    expect(tip.closest('[inert]')).not.toBeNull();
    expect(getComputedStyle(tip).visibility).toBe('hidden');
  });
});

describe('shortcuts and drops', () => {
  beforeEach(() => { modals.stack = []; router.go('home'); toasts.items = []; });

  it('navigates with Ctrl+number, ignores the shop but still prevents the key, and rests while a dialog is open', () => {
    installFakeHost();
    const e3 = key('3');
    handleShortcut(e3);
    expect([router.view, e3.defaultPrevented]).toEqual(['mods', true]);
    const e7 = key('7');
    handleShortcut(e7);
    expect([router.view, e7.defaultPrevented]).toEqual(['mods', true]);
    handleShortcut(key('8'));
    expect(router.view).toBe('settings');
    handleShortcut(key('1', false));
    expect(router.view).toBe('settings');
    void modals.open(ConfirmDialog, { title: 'x' });
    const blocked = key('1');
    handleShortcut(blocked);
    expect([router.view, blocked.defaultPrevented]).toEqual(['settings', false]);
  });

  it('hands .qelmm packages on and warns when nothing dropped is one', () => {
    const imported: string[][] = [];
    modsStore.importFiles = async (p: string[]) => { imported.push(p); };
    dropRule([], true);
    expect(rootState.dragging).toBe(true);
    dropRule(['/a/x.QELMM', '/a/notes.txt', '/b/y.qelmm'], false);
    expect(imported).toEqual([['/a/x.QELMM', '/b/y.qelmm']]);
    expect(rootState.dragging).toBe(false);
    dropRule(['/a/notes.txt'], false);
    expect(toasts.items.map((t) => [t.kind, t.title])).toEqual([['warning', 'Only .qelmm mod packages can be dropped here']]);
    dropRule([], false);
    expect(toasts.items).toHaveLength(1);
  });
});

describe('main menu and legal documents', () => {
  it('offers only the public items outside the app', async () => {
    const { default: MainMenu } = await import('../components/chrome/MainMenu.svelte');
    installFakeHost();
    render(MainMenu, { inApp: false });
    await fireEvent.click(screen.getByTestId('main-menu-trigger'));
    const labels = [...document.querySelectorAll('[role="menuitem"]')].map((e) => e.textContent!.trim());
    expect(labels).toEqual(['Check for updates', 'Support', 'Discord', 'Report a bug', 'Privacy policy', 'Terms of service']);
  });

  it('shows the document, or the failure in its place with a close button', async () => {
    const { default: LegalDocDialog } = await import('../components/chrome/LegalDocDialog.svelte');
    const host = installFakeHost().on('legal_get', { kind: 'terms', version: '3', published_at: '2026-02-01T00:00:00Z', url: null, body_markdown: '## Terms\nBe **kind**.' });
    const first = render(LegalDocDialog, { kind: 'terms', close: () => {} });
    await new Promise((r) => setTimeout(r, 0));
    expect(host.argsOf('legal_get')).toEqual({ kind: 'terms' });
    expect(document.querySelector('.md strong')!.textContent).toBe('kind');
    expect(screen.getByText('Version 3 · Feb 1, 2026')).toBeTruthy();
    first.unmount();
    host.on('legal_get', () => { throw { kind: 'network', message: 'Could not reach the Qelm service' }; });
    render(LegalDocDialog, { kind: 'privacy', close: () => {} });
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByTestId('legal-error').textContent).toBe('Could not reach the Qelm service');
    expect(screen.getByText('Close', { selector: 'button span' })).toBeTruthy();
  });
});

describe('drag regions', () => {
  function setUp() {
    const host = installFakeHost();
    document.body.innerHTML = '<header data-drag-region><span id="plain">title</span></header>';
    const off = installDragRegions(document);
    const region = document.querySelector('header')!;
    const mouse = (type: string, target: Element, init: MouseEventInit) =>
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
    // Reads of the window state aside.
    const ops = () => host.windowOps.map((o) => o.op).filter((o) => o !== 'state');
    return { host, off, region, mouse, ops };
  }

  it('moves the window only once the held pointer has travelled 4 px, and only once per press', async () => {
    const { off, region, mouse, ops } = setUp();
    expect(mouse('mousedown', region, { button: 0, buttons: 1, detail: 1, clientX: 100, clientY: 10 })).toBe(false);
    mouse('mousemove', region, { buttons: 1, clientX: 102, clientY: 12 }); // under 4 px
    await flush();
    expect(ops()).toEqual([]);
    mouse('mousemove', region, { buttons: 1, clientX: 104, clientY: 10 });
    mouse('mousemove', region, { buttons: 1, clientX: 140, clientY: 30 });
    await flush();
    expect(ops()).toEqual(['start_drag']);
    off();
  });

  it('keeps a double click for maximise: no move starts from its presses', async () => {
    const { host, off, region, mouse, ops } = setUp();
    mouse('mousedown', region, { button: 0, buttons: 1, detail: 1, clientX: 50, clientY: 10 });
    mouse('mouseup', region, { button: 0, buttons: 0, detail: 1, clientX: 50, clientY: 10 });
    mouse('mousedown', region, { button: 0, buttons: 1, detail: 2, clientX: 51, clientY: 10 });
    // A shaky second press is still no move.
    mouse('mousemove', region, { buttons: 1, clientX: 58, clientY: 10 });
    mouse('mouseup', region, { button: 0, buttons: 0, detail: 2, clientX: 58, clientY: 10 });
    let heard = 0;
    const offResized = await onWindowResized(() => heard++);
    mouse('dblclick', region, { button: 0, detail: 2, clientX: 58, clientY: 10 });
    host.windowState.maximized = true; // as the window manager does
    await vi.waitFor(() => expect(heard).toBe(1));
    expect(ops()).toEqual(['toggle_maximize']);
    offResized();
    off();
  });

  it('tells resize watchers once a maximise toggle took effect, also when the size stayed the same', async () => {
    const host = installFakeHost();
    let heard = 0;
    const off = await onWindowResized(() => heard++);
    const toggled = toggleMaximizeWindow();
    await flush();
    expect(heard).toBe(0);
    host.windowState.maximized = true;
    await toggled;
    expect(heard).toBe(1);
    window.dispatchEvent(new Event('resize'));
    expect(heard).toBe(2);
    off();
    await toggleMaximizeWindow();
    window.dispatchEvent(new Event('resize'));
    expect(heard).toBe(2);
  });

  it('ignores other buttons, released buttons, children without the attribute and removed listeners', async () => {
    const { off, region, mouse, ops } = setUp();
    const child = document.getElementById('plain')!;
    mouse('mousedown', region, { button: 2, buttons: 2, detail: 1, clientX: 0, clientY: 0 });
    mouse('mousemove', region, { buttons: 2, clientX: 40, clientY: 0 });
    mouse('mousedown', child, { button: 0, buttons: 1, detail: 1, clientX: 0, clientY: 0 });
    mouse('mousemove', child, { buttons: 1, clientX: 40, clientY: 0 });
    mouse('dblclick', child, { button: 0, detail: 2 });
    // Released outside the page: the next move sees no button and forgets the press.
    mouse('mousedown', region, { button: 0, buttons: 1, detail: 1, clientX: 0, clientY: 0 });
    mouse('mousemove', region, { buttons: 0, clientX: 40, clientY: 0 });
    mouse('mousemove', region, { buttons: 1, clientX: 80, clientY: 0 });
    off();
    mouse('mousedown', region, { button: 0, buttons: 1, detail: 1, clientX: 0, clientY: 0 });
    mouse('mousemove', region, { buttons: 1, clientX: 40, clientY: 0 });
    mouse('dblclick', region, { button: 0, detail: 2 });
    await flush();
    expect(ops()).toEqual([]);
  });
});
