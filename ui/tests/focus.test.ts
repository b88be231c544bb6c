import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import Dialog from '../components/Dialog.svelte';
import ConfirmDialog from '../components/ConfirmDialog.svelte';
import ModalHost from '../components/ModalHost.svelte';
import ToastHost from '../components/ToastHost.svelte';
import MainMenu from '../components/chrome/MainMenu.svelte';
import NotificationsMenu from '../components/chrome/NotificationsMenu.svelte';
import TitleBarSearch from '../components/chrome/TitleBarSearch.svelte';
import SettingsOverlay from '../views/settings/SettingsOverlay.svelte';
import GameConsole from '../views/home/GameConsole.svelte';
import ServersView from '../views/servers/ServersView.svelte';
import { openProfileEditor } from '../views/profiles/openEditor';
import { modals } from '../stores/modals.svelte';
import { router } from '../stores/app.svelte';
import { friendsStore } from '../stores/friends.svelte';
import { gameStore } from '../stores/game.svelte';
import { modsStore } from '../stores/mods.svelte';
import { notifications } from '../stores/notifications.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { savedServersStore } from '../stores/servers.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { updaterStore } from '../stores/updater.svelte';
import { profile, settings } from './fixtures';
import { clearWithoutKeys, flush, installFakeHost } from './fakeHost';

// A control of the page outside whatever the test opens.
function pageButton(label: string, parent: Element = document.body): HTMLButtonElement {
  const b = parent.appendChild(document.createElement('button'));
  b.textContent = label;
  return b;
}

// Escape pressed wherever the focus is, as the keyboard sends it.
async function escape(at: Element = document.activeElement ?? document.body) {
  await fireEvent.keyDown(at, { key: 'Escape' });
  await flush();
}

const active = () => document.activeElement;

beforeEach(() => {
  document.body.innerHTML = '';
  modals.stack = [];
  settingsStore.value = settings();
  friendsStore.reset();
  updaterStore.available = null;
  notifications.seen = new Set();
  gameStore.consoleOpen = false;
});

describe('a modal layer', () => {
  it('makes everything behind an open dialog inert but the toasts, hears Escape from the page body, and wakes the page again', async () => {
    const root = document.body.appendChild(document.createElement('div'));
    const before = pageButton('behind', root);
    const outer = pageButton('outside');
    before.focus();
    render(ToastHost, { target: root });
    let closed = 0;
    const dialog = render(ConfirmDialog, { target: root, props: { title: 'Sure?', close: () => { closed++; dialog.unmount(); } } });
    const inert = () => [before, outer, screen.getByTestId('toasts')].map((e) => e.closest('[inert]') !== null);
    expect(inert()).toEqual([true, true, false]);
    // The focus fell out of the dialog (a pressed control went away): Escape still reaches it.
    (active() as HTMLElement).blur();
    expect(active()).toBe(document.body);
    await escape(document.body);
    expect(closed).toBe(1);
    expect(inert()).toEqual([false, false, false]);
    expect(active()).toBe(before);
  });

  it('gives the focus back to the opener when Escape closes a dialog from a toast', async () => {
    const before = pageButton('behind');
    const toast = document.body.appendChild(document.createElement('div'));
    toast.setAttribute('data-above-modals', '');
    const dismiss = pageButton('Dismiss', toast);
    before.focus();
    const dialog = render(ConfirmDialog, { props: { title: 'Sure?', close: () => dialog.unmount() } });
    dismiss.focus();
    expect(active()).toBe(dismiss);
    await escape();
    expect(screen.queryByText('Sure?')).toBeNull();
    expect(active()).toBe(before);
  });

  it('keeps a dialog that cannot be dismissed open; of stacked dialogs only the top one hears Escape, the lower one is inert', async () => {
    const onclose = vi.fn();
    render(Dialog, { title: 'Must answer', dismissable: false, onclose, testid: 'stuck' });
    await escape();
    expect(onclose).not.toHaveBeenCalled();
    expect(screen.getByTestId('stuck').closest('[inert]')).toBeNull();

    render(ModalHost);
    const first = modals.confirm({ title: 'first' });
    await flush();
    const lower = screen.getByTestId('confirm-dialog');
    const second = modals.confirm({ title: 'second' });
    await flush();
    expect(lower.closest('[inert]')).not.toBeNull();
    expect(screen.getByTestId('stuck').closest('[inert]')).not.toBeNull();
    await escape();
    expect(await second).toBe(false);
    expect(modals.stack.map((e) => e.props.title)).toEqual(['first']);
    expect(lower.closest('[inert]')).toBeNull();
    await escape();
    expect(await first).toBe(false);
    expect(onclose).not.toHaveBeenCalled();
  });

  it('hands the focus to the dialog when the focused control turns busy or goes away, never to the body', async () => {
    const closed = vi.fn();
    render(ConfirmDialog, { title: 'Delete?', typeToConfirm: 'DELETE', close: closed });
    const panel = screen.getByTestId('confirm-dialog');
    const input = screen.getByTestId('confirm-input');
    await fireEvent.input(input, { target: { value: 'DELETE' } });
    const ok = screen.getByTestId('confirm-ok');
    ok.focus();
    await fireEvent.input(input, { target: { value: 'DELET' } });
    await vi.waitFor(() => expect(active()).toBe(panel));

    const cancel = screen.getByText('Cancel').closest('button')!;
    cancel.focus();
    cancel.remove();
    await vi.waitFor(() => expect(active()).toBe(panel));
    await escape();
    expect(closed).toHaveBeenCalledWith(false);
  });

  it('the settings overlay makes the main layout behind it inert, not the title bar, and gives the focus back', async () => {
    const titleBar = pageButton('title bar');
    const layout = document.body.appendChild(document.createElement('div'));
    layout.setAttribute('data-layer-scope', '');
    const rail = pageButton('rail', layout);
    const target = layout.appendChild(document.createElement('div'));
    rail.focus();
    router.go('home');
    router.go('settings', 'general');
    const overlay = render(SettingsOverlay, { target });
    expect([rail, titleBar].map((e) => e.closest('[inert]') !== null)).toEqual([true, false]);
    // A menu of the title bar still works over it, and hands the focus back to its trigger.
    installFakeHost().on('update_check', null);
    render(MainMenu, { inApp: false });
    const trigger = screen.getByTestId('main-menu-trigger');
    await fireEvent.click(trigger);
    await flush();
    await fireEvent.click(active()!);
    await vi.waitFor(() => expect(active()).toBe(trigger));
    screen.getByTestId('settings-search').focus();
    await escape(document.body);
    expect(router.view).toBe('home');
    overlay.unmount(); // as the layout does once the route has changed
    expect(active()).toBe(rail);
    expect(rail.closest('[inert]')).toBeNull();
  });
});

describe('the focus goes back to what opened a surface', () => {
  beforeEach(() => {
    installFakeHost().on('game_versions', []).on('channel_info', null).on('update_check', null).on('legal_get', () => new Promise(() => {}));
  });

  it.each(['Escape', 'Cancel'])('the profile editor closed with %s', async (how) => {
    render(ModalHost);
    const opener = pageButton('New profile');
    opener.focus();
    const done = openProfileEditor(null);
    await vi.waitFor(() => expect(screen.getByTestId('profile-editor')).toBeTruthy());
    expect(active()).toBe(screen.getByTestId('profile-name'));
    if (how === 'Escape') await escape();
    else await fireEvent.click(screen.getByText('Cancel'));
    await done;
    await flush();
    expect(active()).toBe(opener);
  });

  it('a menu item picked from the keyboard, also one that opens a dialog', async () => {
    render(ModalHost);
    render(MainMenu, { inApp: false });
    const trigger = screen.getByTestId('main-menu-trigger');
    for (const item of ['Check for updates', 'Privacy policy']) {
      trigger.focus();
      await fireEvent.click(trigger);
      await flush();
      expect(active()?.textContent).toContain('Check for updates');
      const chosen = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((e) => e.textContent!.includes(item))!;
      chosen.focus();
      await fireEvent.click(chosen);
      await flush();
      if (item === 'Privacy policy') {
        expect(modals.stack).toHaveLength(1);
        await escape();
      }
      expect(active()).toBe(trigger);
    }
  });

  it('the title-bar search closed with Escape', async () => {
    render(TitleBarSearch);
    await fireEvent.click(screen.getByTestId('titlebar-search'));
    await flush();
    expect(active()).toBe(screen.getByTestId('titlebar-search-input'));
    await escape();
    expect(active()).toBe(screen.getByTestId('titlebar-search'));
  });

  it('the console drawer closed with Escape or its close button', async () => {
    render(GameConsole);
    const opener = pageButton('1 running');
    for (const close of ['Escape', 'console-close']) {
      opener.focus();
      gameStore.consoleOpen = true;
      await flush();
      screen.getByTestId('console-filter').focus();
      if (close === 'Escape') await escape();
      else { screen.getByTestId(close).focus(); await fireEvent.click(screen.getByTestId(close)); await flush(); }
      expect(gameStore.consoleOpen).toBe(false);
      expect(active()).toBe(opener);
    }
  });

  it('a removed saved server: to the next card', async () => {
    profilesStore.list = [profile()];
    savedServersStore.list = [{ id: '1-a', name: 'home', address: 'home.example' }, { id: '2-b', name: 'work', address: 'work.example' }];
    render(ServersView);
    const remove = screen.getAllByTestId('server-remove')[0];
    remove.focus();
    await fireEvent.click(remove);
    expect(screen.getAllByTestId('server-card')).toHaveLength(1);
    await vi.waitFor(() => expect(active()).toBe(screen.getByTestId('server-copy')));
  });

  it('a confirmation whose opener was disabled meanwhile: to the opener\'s neighbour', async () => {
    render(ModalHost);
    const [before, remove, after] = ['Update', 'Remove', 'Details'].map((l) => pageButton(l));
    remove.focus();
    const answer = modals.confirm({ title: 'Other mods need this one' });
    await flush();
    remove.disabled = true;
    await escape();
    expect(await answer).toBe(false);
    expect(active()).toBe(after);
    expect(before.disabled).toBe(false);
  });
});

describe('the notifications menu from the keyboard', () => {
  it('focuses the first item on open, walks the items with the arrows, and Escape closes it onto the bell', async () => {
    updaterStore.available = { version: '0.2.0' };
    friendsStore.invites = [{ id: 1, from: { display_name: 'Sam' }, server: 'play.example', at: 1 }];
    friendsStore.requests = [{ id: 'r1', user: { id: 'u', display_name: 'Kim' } }];
    render(NotificationsMenu);
    const bell = screen.getByTestId('notifications-bell');
    bell.focus();
    await fireEvent.click(bell);
    await flush();
    const walked: string[] = [];
    for (let i = 0; i < 5; i++) {
      const el = active() as HTMLElement;
      walked.push(el.getAttribute('aria-label') ?? el.textContent!.trim());
      await fireEvent.keyDown(el, { key: 'ArrowDown' });
    }
    expect(walked).toEqual(['Install & restart', 'Join', 'Accept', 'Decline', 'Install & restart']);
    // On the second item now; up twice wraps round to the last.
    for (let i = 0; i < 2; i++) await fireEvent.keyDown(active()!, { key: 'ArrowUp' });
    expect(active()?.getAttribute('aria-label')).toBe('Decline');
    await escape();
    expect(screen.queryByTestId('notifications-menu')).toBeNull();
    expect(active()).toBe(bell);
  });

  it('takes the focus when empty too, so Escape closes it', async () => {
    render(NotificationsMenu);
    const bell = screen.getByTestId('notifications-bell');
    bell.focus();
    await fireEvent.click(bell);
    await flush();
    expect(active()).toBe(screen.getByTestId('notifications-menu'));
    await escape();
    expect(screen.queryByTestId('notifications-menu')).toBeNull();
    expect(active()).toBe(bell);
  });
});

describe('the title-bar search', () => {
  it('never submits text that a scripted clear emptied', async () => {
    installFakeHost().on('mods_search', { items: [], total: 0 });
    modsStore.query = 'before';
    router.go('home');
    render(TitleBarSearch);
    await fireEvent.click(screen.getByTestId('titlebar-search'));
    await flush();
    const input = screen.getByTestId('titlebar-search-input');
    await fireEvent.input(input, { target: { value: 'minimap' } });
    await clearWithoutKeys(input);
    await fireEvent.submit(input.closest('form')!);
    expect([modsStore.query, router.view]).toEqual(['before', 'home']);
  });
});
