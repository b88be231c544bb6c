import { beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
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
import AccountMenu from '../views/accounts/AccountMenu.svelte';
import LaunchButton from '../views/home/LaunchButton.svelte';
import ModsView from '../views/mods/ModsView.svelte';
import FriendsView from '../views/friends/FriendsView.svelte';
import ProfilesView from '../views/profiles/ProfilesView.svelte';
import { beneathLayers, handsBackTo, landingRow, mainRegion, modalLayer } from '../lib/focus';
import { tabPanel } from '../lib/tabs';
import { toasts } from '../stores/toasts.svelte';
import { mcAccountsStore } from '../stores/mcAccounts.svelte';
import { openProfileEditor } from '../views/profiles/openEditor';
import { modals } from '../stores/modals.svelte';
import { router } from '../stores/app.svelte';
import { friendsStore } from '../stores/friends.svelte';
import { gameStore } from '../stores/game.svelte';
import { modsStore } from '../stores/mods.svelte';
import { notifications } from '../stores/notifications.svelte';
import { profilesStore } from '../stores/profiles.svelte';
import { savedServersStore } from '../stores/servers.svelte';
import { sessionStore } from '../stores/session.svelte';
import { settingsStore } from '../stores/settings.svelte';
import { updaterStore } from '../stores/updater.svelte';
import { me, profile, settings } from './fixtures';
import { clearWithoutKeys, flush, installFakeHost, type FakeHost } from './fakeHost';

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

  it('a dialog opened from a dialog: when the outer one goes first, the inner one hands back to the outer one\'s opener', async () => {
    render(ModalHost);
    const view = region('view');
    const opener = pageButton('Open settings dialog', view);
    opener.focus();
    const outer = modals.confirm({ title: 'Outer' });
    await flush();
    const outerId = modals.stack[0].id;
    screen.getByTestId('confirm-ok').focus();
    const inner = modals.confirm({ title: 'Inner' });
    await flush();
    expect(active()?.closest('[data-testid="confirm-dialog"]')?.textContent).toContain('Inner');
    modals.close(outerId, false);
    await flush();
    expect(await outer).toBe(false);
    await escape();
    expect(await inner).toBe(false);
    expect(active()).toBe(opener);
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

  it('the console drawer opened from the running-games button, the focus then in the title bar and a click in the drawer', async () => {
    const bar = document.body.appendChild(document.createElement('header'));
    bar.setAttribute('data-titlebar', '');
    const running = pageButton('1 running', bar);
    const controls = bar.appendChild(document.createElement('div'));
    controls.setAttribute('data-window-controls', '');
    const minimize = pageButton('Minimize', controls);
    const view = region('view');
    render(GameConsole);
    running.focus();
    gameStore.showConsole();
    await flush();
    // Tab to the window's Minimize, then a click into the drawer.
    minimize.focus();
    screen.getByTestId('console-filter').focus();
    await escape();
    expect(gameStore.consoleOpen).toBe(false);
    expect(active()).toBe(running);
    expect(active()).not.toBe(view);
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


  it('a confirmation whose opener is busy while it is open: back to the opener once it is usable, never its neighbour', async () => {
    render(ModalHost);
    const view = region('view');
    const [, remove] = ['Update', 'Remove', 'Details'].map((l) => pageButton(l, view));
    remove.focus();
    const answer = modals.confirm({ title: 'Other mods need this one' });
    await flush();
    remove.disabled = true;
    await escape();
    expect(await answer).toBe(false);
    // Held where no key does anything while the removal is still busy.
    expect(active()).toBe(view);
    remove.disabled = false;
    await vi.waitFor(() => expect(active()).toBe(remove));
  });

  it('a confirmation opened while its opener is already busy: back to the opener once it is usable', async () => {
    render(ModalHost);
    const view = region('view');
    const [, remove] = ['Update', 'Remove', 'Details'].map((l) => pageButton(l, view));
    remove.focus();
    remove.disabled = true;
    await vi.waitFor(() => expect(active()).toBe(view));
    const answer = modals.confirm({ title: 'Other mods need this one' });
    await flush();
    await escape();
    expect(await answer).toBe(false);
    expect(active()).toBe(view);
    remove.disabled = false;
    await vi.waitFor(() => expect(active()).toBe(remove));
  });
});

describe('a row of a list that goes with the focused control', () => {
  // Three rows named A, B and C in each list, kept by a stand-in core that drops the one acted on.
  const names = ['Alpha', 'Bravo', 'Charlie'];
  const user = (n: string) => ({ id: `u-${n}`, display_name: n });
  const mod = (n: string) => ({ id: n, slug: n, name: n, version: '1.0.0', file_name: `${n}.qelmm`, dependency: false, source: 'catalog', installed_at: 1 });
  const drop = <T,>(list: T[], gone: (x: T) => boolean) => { list.splice(list.findIndex(gone), 1); };
  // Each list: how it is drawn into the view, the test id of its rows and of the action that takes a row
  // away, and the role its rows have as what they are (a plain box is named as one whole, a group).
  const lists: [string, (host: FakeHost, view: HTMLElement) => void, string, string, string][] = [
    ['friend requests declined', (host, view) => {
      const requests = names.map((n) => ({ id: `r-${n}`, direction: 'incoming', user: user(n), created_at: 1 }));
      host.on('friend_answer', (a) => drop(requests, (r) => r.id === a.id)).on('friends_get', () => ({ friends: [], requests: [...requests], blocked: [] }));
      friendsStore.requests = [...requests] as never;
      router.go('friends', 'requests');
      render(FriendsView, { target: view });
    }, 'friend-request', 'friend-decline', 'group'],
    ['blocked players unblocked', (host, view) => {
      const blocked = names.map(user);
      host.on('friend_block', (a) => drop(blocked, (b) => b.id === a.user_id)).on('friends_get', () => ({ friends: [], requests: [], blocked: [...blocked] }));
      friendsStore.blocked = [...blocked] as never;
      router.go('friends');
      render(FriendsView, { target: view });
      return fireEvent.click(screen.getByTestId('friends-tab-blocked'));
    }, 'friend-blocked', 'friend-unblock', 'group'],
    ['local mods removed', (host, view) => {
      const mods = names.map(mod);
      host.on('mods_installed', () => [...mods]).on('mods_updates', []).on('mods_search', { items: [], page: 1, per_page: 20, total: 0 })
        .on('mod_remove', (a) => { drop(mods, (m) => m.id === a.id); return [a.id]; });
      router.go('mods', 'installed');
      render(ModsView, { target: view });
    }, 'installed-mod', 'installed-remove', 'listitem'],
    ['mod updates applied', (host, view) => {
      const updates = names.map((n) => ({ id: n, slug: n, name: n, current: '1.0.0', latest: '1.1.0' }));
      host.on('mods_installed', []).on('mods_updates', () => [...updates]).on('mods_search', { items: [], page: 1, per_page: 20, total: 0 })
        .on('mod_update', (a) => { drop(updates, (u) => u.slug === a.slug); return null; });
      router.go('mods', 'updates');
      render(ModsView, { target: view });
    }, 'update-row', 'update-one', 'listitem'],
    ['saved servers removed', (_host, view) => {
      savedServersStore.list = names.map((n) => ({ id: `id-${n}`, name: n, address: `${n.toLowerCase()}.example` }));
      render(ServersView, { target: view });
    }, 'server-card', 'server-remove', 'article'],
  ];

  beforeEach(() => {
    sessionStore.status = 'signed_in';
    sessionStore.user = { id: 'me', display_name: 'Me' } as never;
    friendsStore.loading = false;
    profilesStore.list = [profile()];
    settingsStore.value = settings({ selected_profile: 'p1' });
    modsStore.installed = [];
    modsStore.updates = [];
  });

  it.each(lists)('%s: the row now in its place takes the focus as a whole, an empty list hands on to its region', async (_name, mount, row, action) => {
    const view = region('view');
    await mount(installFakeHost(), view);
    await vi.waitFor(() => expect(screen.getAllByTestId(row)).toHaveLength(3));
    // The middle row goes: the one after it; the last row goes: the one before it; the only one goes: the view.
    for (const [at, left, lands] of [[1, 2, 'Charlie'], [1, 1, 'Alpha'], [0, 0, null]] as const) {
      const button = screen.getAllByTestId(row)[at].querySelector<HTMLElement>(`[data-testid="${action}"]`)!;
      button.focus();
      await fireEvent.click(button);
      await vi.waitFor(() => expect(screen.queryAllByTestId(row)).toHaveLength(left));
      await flush();
      if (lands === null) {
        expect(active()).toBe(view);
      } else {
        const now = screen.getAllByTestId(row).find((r) => r.textContent!.includes(lands))!;
        expect([active(), (active() as HTMLElement).tabIndex, active()!.getAttribute('aria-label')], `after ${left + 1} rows`).toEqual([now, -1, lands]);
      }
    }
  });

  it.each(lists)('%s: each row keeps the role of what it is, so its list stays a list', async (_name, mount, row, _action, role) => {
    await mount(installFakeHost(), region('view'));
    await vi.waitFor(() => expect(screen.getAllByTestId(row)).toHaveLength(3));
    const roles = ['group', 'listitem', 'article'];
    const rows = [...document.querySelectorAll<HTMLElement>('[data-focus-row]')];
    expect(rows.map((r) => [r.dataset.testid, roles.filter((x) => screen.queryAllByRole(x).includes(r))])).toEqual(rows.map(() => [row, [role]]));
    if (role === 'listitem') expect(screen.getByRole('list').children).toHaveLength(3);
  });

  // Two lists drawn into one box, a heading between them, as this PC's accounts above those linked
  // from elsewhere. Each case: the row whose action has the focus, then steps of rows of the first
  // list that go at once and where the focus lands (null: the region), and whether the first list
  // draws its empty note once it has no row.
  const beside: [string, string, [string[], string | null][], boolean][] = [
    ['its last row, one by one until none is left', 'A3', [[['A3'], 'A2'], [['A2'], 'A1'], [['A1'], null]], false],
    ['its last two rows at once, from the last', 'A3', [[['A2', 'A3'], 'A1']], false],
    ['its last two rows at once, from the first of them', 'A2', [[['A2', 'A3'], 'A1']], false],
    ['its first two rows at once, from the second: the row now in its place', 'A2', [[['A1', 'A2'], 'A3']], false],
    ['every row at once, from the first', 'A1', [[['A1', 'A2', 'A3'], null]], false],
    ['every row at once, from the last', 'A3', [[['A1', 'A2', 'A3'], null]], false],
    ['every row at once, its empty note drawn in their place', 'A3', [[['A1', 'A2', 'A3'], null]], true],
    ['every row at once, from the first, its empty note drawn', 'A1', [[['A1', 'A2', 'A3'], null]], true],
  ];

  it.each(beside)('two lists in one box, rows of the first go (%s): the focus stays in the first list or goes to its region, never to the second', async (_n, focused, steps, note) => {
    const view = region('view');
    const box = view.appendChild(document.createElement('section'));
    const rows = new Map<string, HTMLElement>();
    const heading = document.createElement('h3');
    heading.textContent = 'Linked elsewhere';
    for (const name of ['A1', 'A2', 'A3', heading, 'B1', 'B2']) {
      if (typeof name !== 'string') { box.appendChild(name); continue; }
      const row = box.appendChild(document.createElement('div'));
      landingRow(row, name);
      pageButton(`Remove ${name}`, row);
      rows.set(name, row);
    }
    const where = (e: Element | null) => (e === view ? null : e?.getAttribute('aria-label') ?? e?.outerHTML);
    rows.get(focused)!.querySelector('button')!.focus();
    for (const [gone, lands] of steps) {
      for (const name of gone) rows.get(name)!.remove();
      if (note && !['A1', 'A2', 'A3'].some((n) => rows.get(n)!.isConnected)) box.insertBefore(document.createElement('p'), heading).textContent = 'No accounts';
      await flush();
      expect(where(active()), `${gone.join(', ')} gone`).toBe(lands);
    }
  });
});

describe('a list re-sorted under the focus', () => {
  // Four friends online, in name order; the presence feed re-sorts them at any moment, which
  // moves their rows, and a moved row drops the focus on its way.
  const names = ['Alpha', 'Bravo', 'Charlie', 'Delta'];
  const friend = (n: string) => ({ id: `u-${n}`, display_name: n, minecraft_uuid: null, minecraft_name: null, avatar_url: null,
    presence: { status: 'online', server: null, since: null }, since: null });
  const presence = (host: FakeHost, n: string, status: string) =>
    host.emit('friends://event', { type: 'presence', user_id: `u-${n}`, presence: { status, server: null, since: null } });
  const order = () => screen.getAllByTestId('friend-row').map((r) => r.getAttribute('aria-label'));
  const rowOf = (n: string) => screen.getAllByTestId('friend-row').find((r) => r.getAttribute('aria-label') === n)!;
  const actionsOf = (n: string) => rowOf(n).querySelector<HTMLElement>('[data-testid="friend-actions"]')!;

  async function friendsView(host: FakeHost): Promise<void> {
    sessionStore.status = 'signed_in';
    sessionStore.user = { id: 'me', display_name: 'Me' } as never;
    await friendsStore.init();
    host.on('friends_get', () => ({ friends: friendsStore.friends, requests: [], blocked: [] }));
    friendsStore.friends = names.map(friend) as never;
    friendsStore.loading = false;
    router.go('friends');
    render(ModalHost);
    render(FriendsView, { target: region('view') });
  }

  it('keeps the focus on the control or the row that had it, and Escape from its menu goes back to its trigger', async () => {
    const host = installFakeHost();
    await friendsView(host);
    // Bravo first (in game), then last (offline): its row moves up and down.
    for (const [at, status, now] of [
      ['actions', 'in_game', ['Bravo', 'Alpha', 'Charlie', 'Delta']], ['actions', 'offline', ['Alpha', 'Charlie', 'Delta', 'Bravo']],
      ['row', 'in_game', ['Bravo', 'Alpha', 'Charlie', 'Delta']], ['row', 'away', ['Alpha', 'Charlie', 'Delta', 'Bravo']],
    ] as const) {
      const el = at === 'row' ? rowOf('Bravo') : actionsOf('Bravo');
      el.focus();
      presence(host, 'Bravo', status);
      await flush();
      expect([order(), active()], `${at}, ${status}`).toEqual([now, el]);
    }

    // Re-sorted while its menu is open, and again right after Escape closed it.
    actionsOf('Bravo').focus();
    await fireEvent.click(actionsOf('Bravo'));
    await flush();
    expect(active()?.getAttribute('role')).toBe('menuitem');
    presence(host, 'Bravo', 'in_game');
    await flush();
    await escape();
    expect(active()).toBe(actionsOf('Bravo'));
    presence(host, 'Bravo', 'offline');
    await flush();
    expect([order().at(-1), active()]).toEqual(['Bravo', actionsOf('Bravo')]);
  });

  it('blocking one friend after another from their menus: the row now in its place keeps the focus as the feed re-sorts it', async () => {
    const host = installFakeHost().on('friend_block', (a) => {
      friendsStore.friends = friendsStore.friends.filter((f) => f.id !== a.user_id);
      return null;
    });
    await friendsView(host);
    for (const [blocked, lands] of [['Bravo', 'Charlie'], ['Charlie', 'Delta']]) {
      actionsOf(blocked).focus();
      await fireEvent.click(actionsOf(blocked));
      await flush();
      const item = screen.getByTestId('friend-block');
      item.focus();
      await fireEvent.click(item);
      const ok = await vi.waitFor(() => screen.getByTestId('confirm-ok'));
      ok.focus();
      await fireEvent.click(ok);
      await vi.waitFor(() => expect(order()).not.toContain(blocked));
      await flush();
      expect([active(), (active() as HTMLElement).tabIndex], `${blocked} blocked`).toEqual([rowOf(lands), -1]);
      // The feed moves the row that just took the focus to the top, and back.
      for (const status of ['in_game', 'online']) {
        presence(host, lands, status);
        await flush();
        expect(active(), `${lands} ${status}`).toBe(rowOf(lands));
      }
    }
    expect(order()).toEqual(['Alpha', 'Delta']);
  });
});

// A view's main region, as the gates and the main layout name theirs.
function region(label: string, parent: Element = document.body): HTMLElement {
  const r = parent.appendChild(document.createElement('div'));
  r.dataset.label = label;
  mainRegion(r);
  return r;
}

// The settings overlay open at `section` over a main layout that holds a view's region.
function openSettingsOverLayout(section: string): void {
  const layout = document.body.appendChild(document.createElement('div'));
  layout.setAttribute('data-layer-scope', '');
  region('view', layout);
  router.go('home');
  router.go('settings', section);
  render(SettingsOverlay, { target: layout });
}

describe('the Minecraft accounts in the settings', () => {
  // A removed account that is linked to the Qelm account is drawn again in the list of accounts
  // linked from elsewhere, below the local ones: a row of another list, never where the focus lands.
  const account = (name: string) => ({ uuid: `uuid-${name}`, name, skin_url: null, added_at: 1, needs_reauth: false, mock: true });
  const cases: [string, string[], string, string, string | null][] = [
    // name, local accounts (the first selected), the row acted on, its action, where the focus lands (null: the overlay)
    ['the last local one removed', ['AlexCrafts'], 'AlexCrafts', 'Remove from this PC', null],
    ['the second of two removed', ['Steve', 'AlexCrafts'], 'AlexCrafts', 'Remove from this PC', 'Steve'],
    ['the first of two removed', ['AlexCrafts', 'Steve'], 'AlexCrafts', 'Remove from this PC', 'Steve'],
    // "Use" goes from its row, which stays: the row, not "Unlink" beside where it stood.
    ['one put to use', ['Steve', 'AlexCrafts'], 'AlexCrafts', 'Use', 'AlexCrafts'],
  ];

  it.each(cases)('%s', async (_n, names, acted, action, lands) => {
    let local = names.map(account);
    settingsStore.value = settings({ selected_account: local[0].uuid });
    sessionStore.status = 'signed_in';
    sessionStore.user = me({ minecraft: local.map((a) => ({ uuid: a.uuid, name: a.name })) });
    installFakeHost()
      .on('mc_accounts', () => [...local])
      .on('mc_remove_account', (a) => { local = local.filter((x) => x.uuid !== a.uuid); return settings({ selected_account: local[0]?.uuid ?? null }); })
      .on('mc_select_account', (a) => settings({ selected_account: a.uuid as string }));
    await mcAccountsStore.load();
    render(ModalHost);
    openSettingsOverLayout('minecraft');
    const rows = () => screen.queryAllByTestId('mc-account-row');
    await vi.waitFor(() => expect(rows()).toHaveLength(names.length));
    const row = rows().find((r) => r.getAttribute('aria-label') === acted)!;
    const button = [...row.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent!.trim()) === action)!;
    button.focus();
    await fireEvent.click(button);
    if (action.startsWith('Remove')) {
      await vi.waitFor(() => screen.getByTestId('confirm-ok'));
      await fireEvent.click(screen.getByTestId('confirm-ok'));
      await vi.waitFor(() => expect(rows()).toHaveLength(names.length - 1));
    } else {
      await vi.waitFor(() => expect(row.querySelectorAll('button')).toHaveLength(2));
    }
    await flush();
    const a = active() as HTMLElement;
    if (lands === null) expect([a.dataset.testid, a.getAttribute('aria-label')]).toEqual(['settings-overlay', 'Settings']);
    else expect([a.dataset.testid, a.getAttribute('aria-label'), a.tabIndex]).toEqual(['mc-account-row', lands, -1]);
  });
});

describe('a view that replaces another', () => {
  // The window's own controls stand in the title bar beside every view.
  function titleBar() {
    const bar = document.body.appendChild(document.createElement('div'));
    return ['Minimize', 'Maximize', 'Close'].map((l) => pageButton(l, bar));
  }

  it.each([
    ['the new view is there when the old one goes', true],
    ['the new view comes after the old one has gone', false],
  ])('hands the focus to the new view\'s main region, never to a window control: %s', async (_n, at_once) => {
    titleBar();
    const signIn = region('sign-in');
    const submit = pageButton('Sign in', signIn);
    submit.focus();
    let main: HTMLElement | null = at_once ? region('main') : null;
    signIn.remove();
    await flush();
    if (!main) {
      expect(active()).toBe(document.body);
      main = region('main');
    }
    await vi.waitFor(() => expect(active()).toBe(main));
  });

  it('a dialog that opened by itself as the view changed hands the focus to the new view when it closes', async () => {
    render(ModalHost);
    titleBar();
    const signIn = region('sign-in');
    pageButton('Sign in', signIn).focus();
    signIn.remove();
    const main = region('main');
    const answer = modals.confirm({ title: 'Your privacy choices' });
    await flush();
    await fireEvent.click(screen.getByTestId('confirm-ok'));
    expect(await answer).toBe(true);
    await flush();
    expect(active()).toBe(main);
  });

  it('a control removed from a view that stays, with nothing in its place: to the view, never a control beside it or outside it', async () => {
    const [, , close] = titleBar();
    const view = region('view');
    const only = pageButton('Remove', view);
    const first = pageButton('Remove first', view);
    first.focus();
    first.remove();
    await vi.waitFor(() => expect(active()).toBe(view));
    only.focus();
    only.remove();
    await vi.waitFor(() => expect(active()).toBe(view));
    expect(active()).not.toBe(close);
  });
});

describe('a control busy for a moment keeps the focus', () => {
  // The busy control turns disabled and the engine drops its focus (jsdom keeps it on a disabled control, so the
  // test drops it first), then it is usable again at the time given.
  it.each([
    ['before the hand-off runs', 'microtask'],
    ['after the hand-off ran', 'later'],
  ])('in a dialog, usable again %s', async (_n, when) => {
    render(ConfirmDialog, { title: 'Crash', close: () => {} });
    const panel = screen.getByTestId('confirm-dialog');
    const copy = screen.getByTestId('confirm-ok') as HTMLButtonElement;
    copy.focus();
    copy.blur();
    copy.disabled = true;
    if (when === 'microtask') {
      await Promise.resolve();
      copy.disabled = false;
    } else {
      await vi.waitFor(() => expect(active()).toBe(panel));
      copy.disabled = false;
    }
    await vi.waitFor(() => expect(active()).toBe(copy));
  });

  it('in a view: held at the view\'s region, back once usable; a press on an empty spot is left alone', async () => {
    const view = region('view');
    const verify = pageButton('Verify files', view);
    verify.focus();
    verify.blur();
    verify.disabled = true;
    await vi.waitFor(() => expect(active()).toBe(view));
    verify.disabled = false;
    await vi.waitFor(() => expect(active()).toBe(verify));
    // The player moved on meanwhile: the focus stays where they put it.
    const other = pageButton('Other', view);
    verify.blur();
    verify.disabled = true;
    await vi.waitFor(() => expect(active()).toBe(view));
    other.focus();
    verify.disabled = false;
    await flush();
    expect(active()).toBe(other);
    // The body chosen by a click away from every control is not taken back.
    other.blur();
    await flush();
    expect(active()).toBe(document.body);
  });
});

describe('Tab within a modal layer', () => {
  // As WebKitGTK sends them: Shift+Tab comes as an unnamed key in Tab's place.
  const tab = async (shift = false) => {
    await fireEvent.keyDown(active() ?? document.body, shift ? { key: 'Unidentified', code: 'Tab', shiftKey: true } : { key: 'Tab', code: 'Tab' });
    await flush();
  };

  it('goes round the dialog\'s controls and never to a toast, which still takes a click', async () => {
    toasts.items = [];
    render(ToastHost);
    const id = toasts.push({ kind: 'info', title: 'Saved', timeout: 0 });
    await flush();
    render(ConfirmDialog, { title: 'Sure?', close: () => {} });
    const panel = screen.getByTestId('confirm-dialog');
    const controls = [...panel.querySelectorAll<HTMLElement>('button')];
    const [first, last] = [controls[0], controls[controls.length - 1]];
    const dismiss = screen.getByLabelText('Dismiss');
    for (const [from, shift, to] of [[last, false, first], [first, true, last], [dismiss, false, first], [dismiss, true, last]] as const) {
      (from as HTMLElement).focus();
      await tab(shift);
      expect(active(), `${from.textContent || from.getAttribute('aria-label')} ${shift ? 'Shift+Tab' : 'Tab'}`).toBe(to);
    }
    // Between the ends the browser's own order moves on.
    first.focus();
    const e = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    first.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
    await fireEvent.click(dismiss);
    expect(toasts.items.map((t) => t.id)).not.toContain(id);
  });

  // A dialog whose list's rows take the focus as a whole: the first and the last thing in it are rows
  // with no control of their own after them.
  function dialogOfRows() {
    const dialog = document.body.appendChild(document.createElement('div'));
    dialog.setAttribute('role', 'dialog');
    dialog.tabIndex = -1;
    const layer = modalLayer(dialog);
    onTestFinished(() => layer.destroy());
    const row = (name: string) => {
      const r = dialog.appendChild(document.createElement('div'));
      landingRow(r, name);
      return r;
    };
    const device = row('This device');
    const close = pageButton('Close', dialog);
    const phone = row('Phone');
    const revoke = pageButton('Revoke', phone);
    const browser = row('Browser');
    return { dialog, device, phone, browser, close, revoke };
  }

  it('goes round from a row it landed on, the first or the last thing in the dialog, or from the dialog itself', async () => {
    const outside = pageButton('Main menu');
    const { dialog, device, browser, close, revoke } = dialogOfRows();
    for (const [from, shift, to] of [[browser, false, close], [device, true, revoke], [dialog, true, revoke]] as const) {
      from.focus();
      await tab(shift);
      expect(active(), `${from.getAttribute('aria-label') ?? 'the dialog'} ${shift ? 'Shift+Tab' : 'Tab'}`).toBe(to);
    }
    expect(active()).not.toBe(outside);
  });

  it('leaves the browser\'s own order to a row or the dialog with a control of the dialog still ahead', async () => {
    const { dialog, device, phone } = dialogOfRows();
    for (const [from, shift] of [[device, false], [phone, true], [phone, false], [dialog, false]] as const) {
      from.focus();
      const e = new KeyboardEvent('keydown', { key: 'Tab', code: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
      from.dispatchEvent(e);
      expect(e.defaultPrevented, `${from.getAttribute('aria-label') ?? 'the dialog'} ${shift ? 'Shift+Tab' : 'Tab'}`).toBe(false);
    }
  });

  it('in the settings overlay, from the current device\'s row the focus landed on once the others were signed out', async () => {
    sessionStore.status = 'signed_in';
    sessionStore.user = me();
    let sessions = [
      { id: 's1', user_agent: 'Qelm Launcher', last_used_at: 1, current: true },
      { id: 's2', user_agent: 'Firefox', last_used_at: 1, current: false },
    ];
    installFakeHost().on('auth_sessions', () => sessions).on('auth_session_revoke', (a) => { sessions = sessions.filter((x) => x.id !== a.id); return null; });
    const titleBarMenu = pageButton('Main menu');
    openSettingsOverLayout('security');
    const revoke = await vi.waitFor(() => screen.getByTestId('security-revoke'));
    revoke.focus();
    await fireEvent.click(revoke);
    await vi.waitFor(() => expect(screen.queryByTestId('security-revoke')).toBeNull());
    await flush();
    const row = screen.getByTestId('security-session');
    expect([active(), row.getAttribute('aria-label'), row.tabIndex]).toEqual([row, 'Qelm Launcher', -1]);
    const overlay = screen.getByTestId('settings-overlay');
    const controls = [...overlay.querySelectorAll<HTMLElement>('input, button')].filter((e) => !(e as HTMLButtonElement).disabled);
    await tab();
    expect(active()).toBe(controls[0]);
    row.focus();
    await tab(true);
    expect(overlay.contains(active())).toBe(true);
    expect(active()).not.toBe(titleBarMenu);
  });
});

describe('the console drawer', () => {
  it('lies beneath the settings overlay and dialogs: inert while one is open, awake once it closes', async () => {
    const layout = document.body.appendChild(document.createElement('div'));
    layout.setAttribute('data-layer-scope', '');
    const drawer = document.body.appendChild(document.createElement('section'));
    const filter = drawer.appendChild(document.createElement('input'));
    const handle = beneathLayers(drawer);
    filter.focus();
    router.go('home');
    router.go('settings', 'general');
    const overlay = render(SettingsOverlay, { target: layout });
    expect(drawer.closest('[inert]')).not.toBeNull();
    overlay.unmount();
    expect(drawer.hasAttribute('inert')).toBe(false);
    render(ModalHost);
    const answer = modals.confirm({ title: 'Sure?' });
    await flush();
    expect(drawer.hasAttribute('inert')).toBe(true);
    await escape();
    await answer;
    expect(drawer.hasAttribute('inert')).toBe(false);
    handle.destroy();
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

  it('a request answered from it hands the focus to the menu, never to the next request\'s Accept', async () => {
    const requests = ['Kim', 'Sam'].map((n) => ({ id: `r-${n}`, direction: 'incoming', user: { id: n, display_name: n } }));
    installFakeHost().on('friend_answer', (a) => { requests.splice(requests.findIndex((r) => r.id === a.id), 1); })
      .on('friends_get', () => ({ friends: [], requests: [...requests], blocked: [] }));
    friendsStore.requests = [...requests] as never;
    render(NotificationsMenu);
    const bell = screen.getByTestId('notifications-bell');
    bell.focus();
    await fireEvent.click(bell);
    await flush();
    const decline = screen.getAllByLabelText('Decline')[0];
    decline.focus();
    await fireEvent.click(decline);
    await vi.waitFor(() => expect(screen.getAllByLabelText('Decline')).toHaveLength(1));
    await flush();
    expect(active()).toBe(screen.getByTestId('notifications-menu'));
    await fireEvent.keyDown(active()!, { key: 'ArrowDown' });
    expect(active()?.getAttribute('aria-label')).toBe('Accept');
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

describe('every menu follows the menu-button pattern', () => {
  beforeEach(() => {
    installFakeHost().on('mods_search', { items: [], total: 0 }).on('mods_updates', []).on('mods_installed', [])
      .on('game_versions', []).on('channel_info', null).on('update_check', null);
    // A version of its own beside "Latest", so the version menu has two items.
    profilesStore.list = [profile({ minecraft_version: '26.1' }), profile({ id: 'p2', name: 'Creative' })];
    profilesStore.loaded = true;
    settingsStore.value = settings({ selected_profile: 'p1' });
    mcAccountsStore.list = [{ uuid: 'u', name: 'Steve', skin_url: null, added_at: 1, needs_reauth: false, mock: true }];
    updaterStore.available = { version: '0.2.0' };
    friendsStore.requests = [{ id: 'r1', user: { id: 'u', display_name: 'Kim' } }];
    mcAccountsStore.signIn = null;
  });

  const signingIn = () => { mcAccountsStore.signIn = 'browser'; render(AccountMenu); };
  // Each menu: how it is drawn, its trigger, the choices it shows as checked (one per group of
  // choices) and a control that must be one of its items.
  const menus: [string, () => void, string, string[], string?][] = [
    ['main', () => render(MainMenu, { inApp: true }), 'main-menu-trigger', []],
    ['account', () => render(AccountMenu), 'account-menu-button', ['Steve']],
    ['account while signing in', signingIn, 'account-menu-button', ['Steve'], 'account-cancel-sign-in'],
    ['bell', () => render(NotificationsMenu), 'notifications-bell', []],
    ['launch switch', () => render(LaunchButton), 'launch-switch', ['Minecraft 26.1', 'Survival']],
    ['mods tab', () => render(ModsView), 'mods-tab', ['Browse']],
    ['mods sort', () => render(ModsView), 'mods-sort', ['Relevance']],
    ['mods profile', () => render(ModsView), 'mods-profile', ['Survival']],
    ['versions sort', () => render(ProfilesView), 'profiles-sort', ['Recently played']],
    ['versions version', () => render(ProfilesView), 'profile-version-menu', ['Minecraft 26.1']],
  ];

  it.each(menus)('the %s menu', async (_name, mount, testid, checked, holds) => {
    mount();
    await flush();
    const trigger = screen.getByTestId(testid);
    const menu = () => document.querySelector<HTMLElement>('[role="menu"]');
    // Every control in the menu, whatever it says it is: each must be an item the arrows reach.
    const items = () => [...menu()!.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]')]
      .filter((el) => !el.matches(':disabled'));
    // Shift+Tab as WebKitGTK sends it: an unnamed key in Tab's place.
    const key = async (k: string, shift = false) => {
      await fireEvent.keyDown(active()!, shift ? { key: 'Unidentified', code: k, shiftKey: true } : { key: k, code: k });
      await flush();
    };
    const open = async () => { trigger.focus(); await fireEvent.click(trigger); await flush(); expect(menu()).not.toBeNull(); };
    expect([trigger.getAttribute('aria-haspopup'), trigger.getAttribute('aria-expanded')]).toEqual(['menu', 'false']);

    await open();
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    const list = items();
    expect(list.length).toBeGreaterThan(1);
    expect(list.filter((el) => !/^menuitem(radio)?$/.test(el.getAttribute('role') ?? '')).map((el) => el.outerHTML)).toEqual([]);
    // One stop in the Tab order: its trigger, none of its items.
    expect(list.filter((el) => el.tabIndex >= 0)).toEqual([]);
    expect(active()).toBe(list[0]);
    const last = list[list.length - 1];
    for (const [k, to] of [['ArrowDown', list[1]], ['End', last], ['ArrowDown', list[0]], ['ArrowUp', last], ['Home', list[0]]] as const) {
      await key(k);
      expect(active(), k).toBe(to);
    }
    // The arrows reach every item, one after the other.
    for (const el of list.slice(1)) {
      await key('ArrowDown');
      expect(active()).toBe(el);
    }
    if (holds) expect(list).toContain(screen.getByTestId(holds));
    // A choice says whether it is the chosen one, not only by its check mark.
    const radios = list.filter((el) => el.getAttribute('role') === 'menuitemradio');
    expect(radios.map((el) => el.getAttribute('aria-checked')).filter((c) => c !== 'true' && c !== 'false')).toEqual([]);
    expect(radios.filter((el) => el.getAttribute('aria-checked') === 'true').map((el) => el.textContent!.trim()))
      .toEqual(checked.map((c) => expect.stringContaining(c)));
    expect(list.filter((el) => el.querySelector('.check')).every((el) => el.getAttribute('aria-checked') === 'true')).toBe(true);
    // Escape from any item closes it onto its trigger.
    await key('End');
    await key('Escape');
    expect([menu(), active(), trigger.getAttribute('aria-expanded')]).toEqual([null, trigger, 'false']);

    // Tab and Shift+Tab close it and go on from the trigger.
    for (const shift of [false, true]) {
      await open();
      await key('ArrowDown');
      await key('Tab', shift);
      expect([menu(), active()]).toEqual([null, trigger]);
    }

    // The focus leaving for a control elsewhere closes it, and so does a press outside.
    const elsewhere = pageButton('elsewhere');
    await open();
    elsewhere.focus();
    await flush();
    expect(menu()).toBeNull();
    await open();
    await fireEvent.pointerDown(document.body);
    await flush();
    expect(menu()).toBeNull();
  });

  it("cancels the account menu's sign-in by keys and hands the focus to the item drawn in its place", async () => {
    const host = installFakeHost().on('mc_cancel_sign_in', null);
    mcAccountsStore.signIn = 'browser';
    render(AccountMenu);
    const trigger = screen.getByTestId('account-menu-button');
    trigger.focus();
    await fireEvent.click(trigger);
    await flush();
    await fireEvent.keyDown(active()!, { key: 'End' });
    for (let i = 0; i < 3 && active() !== screen.getByTestId('account-cancel-sign-in'); i++) await fireEvent.keyDown(active()!, { key: 'ArrowUp' });
    expect(active()).toBe(screen.getByTestId('account-cancel-sign-in'));
    await fireEvent.click(active()!);
    await flush();
    await flush();
    expect([host.names(), mcAccountsStore.signIn]).toEqual([['mc_cancel_sign_in'], null]);
    expect(active()).toBe(screen.getByTestId('account-add'));
  });

  it('keeps the focus inside a menu whose focused item turns disabled, where its keys still work', async () => {
    gameStore.running = [];
    render(MainMenu, { inApp: true });
    const trigger = screen.getByTestId('main-menu-trigger');
    trigger.focus();
    await fireEvent.click(trigger);
    await flush();
    const item = (label: string) => [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((e) => e.textContent!.includes(label))!;
    const restart = item('Restart launcher');
    restart.focus();
    // A game starts: restarting is no longer offered.
    gameStore.running = [{ instance_id: 'i', profile_id: 'p1', profile_name: 'Survival', pid: 1, started_at: 1 }];
    await flush();
    expect(restart.matches(':disabled')).toBe(true);
    expect(active()).toBe(item('Settings'));
    await fireEvent.keyDown(active()!, { key: 'Home' });
    expect(active()?.textContent).toContain('About');
    await escape();
    expect([document.querySelector('[role="menu"]'), active()]).toEqual([null, trigger]);
    gameStore.running = [];
  });
});

describe('the hand-off chain', () => {
  const el = (tag: string, parent: Element, text = '', attrs: Record<string, string> = {}) => {
    const e = parent.appendChild(document.createElement(tag));
    e.textContent = text;
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e as HTMLElement;
  };
  // The title bar with the window's controls, first in the page as in the window.
  function titleBar() {
    const bar = el('header', document.body, '', { 'data-titlebar': '' });
    const menu = el('button', bar, 'Qelm Client');
    const controls = el('div', bar, '', { 'data-window-controls': '' });
    return { menu, close: el('button', controls, 'Close') };
  }
  const wasBody: string[] = [];
  // Every moment the body has the focus: a focus lost without a successor, and after each change of the page.
  const onBody = (e?: FocusEvent | MutationRecord[]) => {
    if (e instanceof FocusEvent && e.relatedTarget) return;
    if (document.activeElement === document.body) wasBody.push('body');
  };
  beforeEach(() => { wasBody.length = 0; });

  // Each row: the page, the control with the focus, what changes it (maybe in steps), and where the focus must be.
  const rows: [string, (view: HTMLElement) => { focused: HTMLElement; steps: (() => HTMLElement)[]; done?: () => void }][] = [
    ['a switch redrawn after its toggle, with the others', (view) => {
      const card = el('div', view);
      const rows = () => ['Ads', 'Analytics', 'E-mails'].map((l) => { const r = el('div', card); el('span', r, l); return el('button', r, l, { role: 'switch' }); });
      const [, analytics] = rows();
      const note = el('p', card, 'Last changed');
      return { focused: analytics, steps: [() => {
        for (const r of [...card.children].slice(0, 3)) r.remove();
        const again = rows();
        for (const s of again) card.insertBefore(s.parentElement!, note);
        return again[1];
      }] };
    }],
    ['"Install" busy, then become "Installed"', (view) => {
      const actions = el('div', el('article', view));
      el('button', actions, 'View', { tabindex: '-1' });
      const install = el('button', actions, 'Install') as HTMLButtonElement;
      return { focused: install, steps: [
        () => { install.disabled = true; return view; },
        () => { install.remove(); return el('button', actions, 'Installed'); },
      ] };
    }],
    ['a button become a spinner, a line and Cancel, and back', (view) => {
      const add = el('div', view);
      const button = el('button', add, 'Add Microsoft account');
      return { focused: button, steps: [
        () => { add.replaceChildren(); el('span', add, '…'); el('span', add, 'Continue in your browser…'); return el('button', add, 'Cancel'); },
        () => { add.replaceChildren(); return el('button', add, 'Add Microsoft account'); },
      ] };
    }],
    ['a form\'s button become a progress bar', (view) => {
      const section = el('section', view);
      el('code', section, '/data');
      const buttons = el('div', section);
      el('button', buttons, 'Open');
      const form = el('div', section);
      el('input', form);
      const move = el('button', el('div', form), 'Move data');
      return { focused: move, steps: [() => {
        form.remove();
        const progress = el('div', section);
        const bar = el('div', progress, '', { role: 'progressbar', tabindex: '-1' });
        el('span', progress, 'Moving data...');
        return bar;
      }] };
    }],
    ['a control that went alone, another sliding into its place: its layer, not the one that slid', (view) => {
      const dialog = el('div', view, '', { role: 'dialog', tabindex: '-1' });
      const layer = modalLayer(dialog);
      const footer = el('footer', dialog);
      const cancel = el('button', footer, 'Cancel');
      el('button', footer, 'Delete');
      return { focused: cancel, steps: [() => { cancel.remove(); return dialog; }], done: () => layer.destroy() };
    }],
  ];

  it.each(rows)('%s', async (_name, page) => {
    const { close } = titleBar();
    const view = region('view');
    const { focused, steps, done } = page(view);
    focused.focus();
    document.addEventListener('focusout', onBody);
    const watch = new MutationObserver(onBody);
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });
    for (const [i, step] of steps.entries()) {
      const want = step();
      // Handed on before anything else runs: no moment on the body, no timer.
      await Promise.resolve();
      expect(active(), `step ${i + 1}`).toBe(want);
    }
    watch.disconnect();
    document.removeEventListener('focusout', onBody);
    done?.();
    expect(wasBody).toEqual([]);
    expect(active()).not.toBe(close);
  });

  it('a menu whose trigger went with its view: to the view\'s main region', async () => {
    titleBar();
    const layout = document.body.appendChild(document.createElement('div'));
    el('button', layout, 'rail');
    const view = region('view', layout);
    let home = el('div', view);
    const trigger = el('button', home, 'Switch profile');
    const menu = el('div', document.body, '', { role: 'menu', tabindex: '-1' });
    handsBackTo(menu, trigger);
    const item = el('button', menu, 'Manage profiles', { role: 'menuitem' });
    item.focus();
    menu.remove();
    home.remove();
    home = el('div', view);
    el('button', home, 'New profile');
    await flush();
    expect(active()).toBe(view);
  });

  it.each([
    ['the new view there at once', true],
    ['the new view loaded later', false],
  ])('a layout replaced by a gate, the focus in the rail beside its region: to the gate, never the title bar (%s)', async (_n, atOnce) => {
    const { menu, close } = titleBar();
    const layout = el('div', document.body);
    const rail = el('button', el('nav', layout), 'Launchpad');
    const view = region('view', layout);
    el('button', view, 'Launch');
    rail.focus();
    layout.remove();
    let gate = atOnce ? region('gate') : null;
    await flush();
    gate ??= region('gate');
    await flush();
    expect(active()).toBe(gate);
    expect([menu, close]).not.toContain(active());
  });

  // The gate that replaces the layout: its first control is where the focus goes from a surface that went with the layout.
  function gate() {
    const g = region('gate');
    el('h1', g, 'Sign in with Microsoft to play');
    const first = el('button', g, 'Sign in with Microsoft');
    el('button', g, 'Skip for now');
    return first;
  }

  it.each([
    ['the gate there when the overlay goes', true],
    ['the gate drawn after the overlay went', false],
  ])('the settings overlay, opened from a title-bar button, gone with the layout a gate replaced: to the gate\'s first control, never the opener (%s)', async (_n, atOnce) => {
    const bar = titleBar();
    const running = el('button', bar.menu.parentElement!, '0 running');
    const layout = el('div', document.body, '', { 'data-layer-scope': '' });
    el('button', region('view', layout), 'Launch');
    running.focus();
    const overlay = el('div', layout, '', { role: 'dialog', tabindex: '-1' });
    const layer = modalLayer(overlay, { level: 0, scope: '[data-layer-scope]' });
    let gone = false;
    onTestFinished(() => { if (!gone) layer.destroy(); });
    const remove = el('button', overlay, 'Remove from this PC');
    remove.focus();
    // As the page's framework replaces a screen: its elements go first, then its actions end.
    layout.remove();
    let first = atOnce ? gate() : null;
    layer.destroy();
    gone = true;
    first ??= gate();
    await flush();
    expect(active()).toBe(first);
  });

  it('a dialog open while the view beneath it was replaced: when it closes, to the new view\'s first control, never its opener', async () => {
    const { menu } = titleBar();
    render(ModalHost);
    const view = region('view');
    el('button', view, 'Launch');
    menu.focus();
    const answer = modals.confirm({ title: 'Remove AlexCrafts?' });
    await flush();
    view.remove();
    const first = gate();
    await flush();
    expect(active()?.closest('[data-testid="confirm-dialog"]')).not.toBeNull();
    await escape();
    expect(await answer).toBe(false);
    expect(active()).toBe(first);
  });

  it('a window control is never given back, a title-bar button a surface was opened from is', async () => {
    const { menu, close } = titleBar();
    const view = region('view');
    render(ModalHost);
    close.focus();
    const answer = modals.confirm({ title: 'Crashed' });
    await flush();
    await escape();
    await answer;
    expect(active()).toBe(view);

    // The console drawer opened by itself at a launch: back to Launch, wherever the focus went meanwhile.
    const launch = el('button', view, 'Launch');
    launch.focus();
    render(GameConsole);
    gameStore.consoleOpen = true;
    await flush();
    menu.focus();
    screen.getByTestId('console-filter').focus();
    await escape();
    expect(gameStore.consoleOpen).toBe(false);
    expect(active()).toBe(launch);

    // Asked for again from a title-bar button while it is open: back to that button.
    gameStore.consoleOpen = true;
    await flush();
    menu.focus();
    gameStore.showConsole();
    await flush();
    launch.focus();
    screen.getByTestId('console-filter').focus();
    await escape();
    expect(active()).toBe(menu);
  });

  it('the settings overlay closing gives the focus back to the region that held it', async () => {
    const layout = document.body.appendChild(document.createElement('div'));
    layout.setAttribute('data-layer-scope', '');
    const view = region('view', layout);
    el('button', view, 'Welcome');
    view.focus();
    router.go('home');
    router.go('settings', 'general');
    const overlay = render(SettingsOverlay, { target: layout });
    expect(active()).toBe(screen.getByTestId('settings-overlay'));
    await escape();
    overlay.unmount();
    expect(active()).toBe(view);
  });

  it('an empty tab panel is in the Tab order; one with a control in it is not, and keeps a focus it has', async () => {
    const panel = el('div', document.body, '', { role: 'tabpanel' });
    el('p', panel, 'Nobody is blocked');
    const handle = tabPanel(panel);
    expect(panel.tabIndex).toBe(0);
    panel.focus();
    el('button', panel, 'Unblock');
    await flush();
    expect([panel.tabIndex, active()]).toEqual([-1, panel]);
    handle.destroy();
  });
});
