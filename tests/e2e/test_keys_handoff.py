"""Where the focus goes, in the real window by real keys in mock mode, when what held it goes: every
view that replaces another in both directions (layout and Microsoft gate, layout and sign-in, the
settings overlay closing, a menu item that changes the view) leaves it in the new view's main region
or layer, never on a title-bar control or the page body, and the next Enter neither hides nor closes
the window; a switch redrawn after Space, a busy control replaced or usable again, and an empty tab
panel keep it, with no moment on the page body (a listener in the page records every one). A row of
a list that goes with the focused control (a declined request, a blocked friend, a removed mod, an
unblocked player, an applied update, a removed Minecraft account) hands the focus to the row now in its
place, or to the view or the settings once the list is empty, never to one of that row's actions nor to
a row of another list, so a second Enter does nothing; a friends list the presence feed re-sorts keeps
the focus on the row, or the row's menu trigger, that had it, and Escape from the row's menu goes back
to its trigger; an action gone from a row that stays hands it to that row;
Tab and Shift+Tab from a row the focus landed on in the settings (a Minecraft account, this device once
the others were signed out) stay in the settings. The gate that replaces the layout under the settings
(the last Minecraft account removed) takes the focus on its first control, never the title-bar button
the settings were opened from, and the gate raised under the console drawer closes the drawer and
takes the focus on its first control too, as the sign-in form does when the session ends under a
dialog, which goes with the layout; a start onto the Microsoft gate puts the focus in the gate, and
the body never holds it from the sign-in form through the privacy dialog to the gate, not even in a
sample every 2 ms."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CONTROL, ESCAPE, Desktop, cli, quit_launcher, start_mock_frontend as start, wait_until  # noqa: E402
import test_keys as keys  # noqa: E402
from test_settings import page_call  # noqa: E402
from test_keys import DOWN, ENTER, SHIFT, SPACE, TAB, focus  # noqa: E402

# Records every moment the page body has the focus: a focus lost with nowhere to go, and the state after
# each change of the page (a removed or disabled control leaves no focus event in every engine). Both
# run after the page's own handlers of the same moment.
BODY_WATCH = """
if (!window.__bodyWatch) {
  window.__bodyWatch = true;
  window.__bodyFocus = [];
  const note = (why) => {
    const a = document.activeElement;
    if (!a || a === document.body) window.__bodyFocus.push(why);
  };
  window.addEventListener('focusout', (e) => { if (!e.relatedTarget) note('focusout'); });
  new MutationObserver(() => note('change')).observe(document.documentElement,
    {subtree: true, childList: true, attributes: true, attributeFilter: ['disabled']});
}
window.__bodyFocus = [];
"""

# The tabbable controls of the page in order, and the index of the focused one.
TAB_ORDER = ("const all = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]"
             ".filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') && e.getClientRects().length > 0);")


# Samples the focus every 2 ms from now on, beside the listener above: a moment on the body a key could reach.
BODY_SAMPLES = """
window.__bodySamples = [];
clearInterval(window.__bodySampler);
window.__bodySampler = setInterval(() => {
  if (document.activeElement === document.body) window.__bodySamples.push(Math.round(performance.now()));
}, 2);
"""

# What has the focus: a row of a list (its name), the view's main region, or a control.
LANDING = """
const a = document.activeElement;
if (!a || a === document.body) return {at: 'body'};
return {
  row: a.hasAttribute('data-focus-row') ? a.getAttribute('aria-label') : null,
  region: a.hasAttribute('data-main-region'),
  control: a.tagName === 'BUTTON' || a.getAttribute('role') === 'button' || a.matches('input, select, textarea, a[href]'),
  tabIndex: a.tabIndex,
};
"""

# Around the element that has the focus, in the layer arguments[0] names: marks the layer's tabbable control
# after it ('next', the first one past the last) and before it ('prev', the last one before the first).
MARK_AROUND = TAB_ORDER.replace("document.querySelectorAll", "document.querySelector(arguments[0]).querySelectorAll") + """
const a = document.activeElement;
const after = all.filter((e) => a.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
const before = all.filter((e) => a.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING);
(after[0] ?? all[0]).dataset.keysMark = 'next';
(before[before.length - 1] ?? all[all.length - 1]).dataset.keysMark = 'prev';
"""

# The controls matching arguments[0] that something else lies over, where a click would land.
COVERED = """
return [...document.querySelectorAll(arguments[0])].filter((b) => {
  const r = b.getBoundingClientRect();
  return !b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
}).map((b) => b.dataset.testid || b.textContent.trim());
"""

# What lies where a click on the element matching arguments[0] would land.
WHAT_OVER = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
return e ? e.outerHTML.slice(0, 120) : null;
"""

# The mock service's friends by name (its fixtures), for the presence feed's events.
FRIEND_IDS = {"BlockBuilder": "u_101", "Skyla_M": "u_102", "RedstoneRex": "u_103", "quiet_fox": "u_104",
              "PixelPaula": "u_105", "Tom_Delve": "u_106", "Mira_Stone": "u_107"}

# The names of the rows of a list, in order.
ROW_NAMES = "return [...document.querySelectorAll(arguments[0])].map((r) => r.getAttribute('aria-label'));"


def press_until(wd, want, keys_=(TAB,), limit=60):
    """Presses keys until the focus is on the control `want` names (its test id, label or text)."""
    for _ in range(limit):
        if focus(wd).get("id") == want:
            return
        wd.press_seen(*keys_)
    raise AssertionError(f"never reached {want} (at {focus(wd)})")


class HandOffTest(unittest.TestCase):
    sign_in_by_keys = keys.KeysTest.sign_in_by_keys
    settled_in_view = keys.KeysTest.settled_in_view
    open_menu = keys.KeysTest.open_menu

    def settled_in_layer(self, d, wd, layer):
        """The focus is in the layer that stands over the new view, and Enter there does no harm."""
        where = wait_until(lambda: (lambda f: f.get("dialog") == layer and f)(focus(wd)), timeout=20,
                           what=f"the focus in {layer}")
        self.assertFalse(where["titleBar"], where)
        wd.press_seen(ENTER)
        self.assertTrue(d.settled())
        self.assertIsNotNone(d.name_owner_pid(), "Enter ended the launcher")
        self.assertTrue(d.main_window_visible(), "Enter hid the window")

    def watch_body(self, wd):
        wd.execute(BODY_WATCH)

    def assert_never_body(self, wd, what):
        self.assertEqual(wd.execute("return window.__bodyFocus;"), [], f"the page body had the focus: {what}")

    def settings_section(self, wd, section):
        """The settings overlay by Ctrl+8, then the section by keys."""
        wd.press_seen(CONTROL, "8")
        wd.wait_for('[data-testid="settings-overlay"]')
        wait_until(lambda: focus(wd).get("dialog") == "settings-overlay", what="the focus in the overlay")
        press_until(wd, f"settings-section-{section}")
        wd.press_seen(ENTER)
        wd.wait_for(f'[data-testid="settings-body-{section}"]')

    def pick(self, wd, trigger, label, key=SPACE):
        """Opens a menu by keys and picks the item with this label by the arrows."""
        self.open_menu(wd, trigger, key)
        for _ in range(30):
            if wd.execute("return document.activeElement.textContent.trim();").startswith(label):
                wd.press_seen(ENTER)
                return
            wd.press_seen(DOWN)
        self.fail(f"no item {label}")

    def test_every_view_replacement_both_ways(self):
        with Desktop("keys-views", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True, "run_in_background": False})
            wd = start(d)
            try:
                # Sign-in → gate (no Minecraft account yet).
                self.sign_in_by_keys(wd)
                wd.wait_for('[data-testid="ms-gate"]')
                self.settled_in_view(d, wd, "ms-gate")

                # Gate → layout: an account added by keys.
                keys.tab_to(wd, "ms-gate-sign-in")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="main-layout"]', timeout=30)
                self.settled_in_view(d, wd, "view")

                # Layout → gate: the last Minecraft account removed in Settings by keys, the settings opened by
                # Ctrl+8 with the focus on the title bar's running-games button. The gate replaces the layout
                # under the overlay: the focus goes to the gate's first control, never back to that button.
                wd.execute("document.querySelector('[data-testid=\"running-games\"]').focus();")
                self.assertEqual(focus(wd).get("id"), "running-games")
                self.settings_section(wd, "minecraft")
                press_until(wd, "Remove from this PC")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="confirm-dialog"]')
                press_until(wd, "confirm-ok")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="ms-gate"]')
                where = wait_until(lambda: (lambda f: f.get("id") == "ms-gate-sign-in" and f)(focus(wd)), timeout=20,
                                   what=f"the focus on the gate's first control (at {focus(wd)})")
                self.assertEqual((where["region"], where["titleBar"]), ("ms-gate", False), where)
                self.assertTrue(d.settled())
                self.assertEqual(focus(wd), where, "the focus moved on from the gate's first control")

                # Gate → layout: skipped. The layout comes back with the settings overlay it had open, and
                # the focus is in that layer; closing it hands the focus to the view.
                keys.tab_to(wd, "ms-gate-skip")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="main-layout"]')
                self.settled_in_layer(d, wd, "settings-overlay")
                wd.press_seen(ESCAPE)
                wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
                self.settled_in_view(d, wd, "view")

                # Layout → gate: Ctrl+Enter without an account, a rail button focused.
                wd.execute("document.querySelector('[data-testid=\"nav-home\"]').focus();")
                self.assertEqual(focus(wd).get("id"), "nav-home")
                wd.press_seen(CONTROL, ENTER)
                wd.wait_for('[data-testid="ms-gate"]')
                self.settled_in_view(d, wd, "ms-gate")
                keys.tab_to(wd, "ms-gate-skip")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="main-layout"]')
                self.settled_in_view(d, wd, "view")

                # Layout → gate under the console drawer: the console opened from "0 running" by keys, then
                # Ctrl+Enter without an account. The drawer goes with the layout, so nothing covers the gate's
                # buttons, and the gate's first control takes the focus, never that button.
                wd.execute("document.querySelector('[data-testid=\"running-games\"]').focus();")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="game-console"]')
                self.assertEqual(focus(wd).get("id"), "running-games")
                wd.press_seen(CONTROL, ENTER)
                wd.wait_for('[data-testid="ms-gate"]')
                where = wait_until(lambda: (lambda f: f.get("id") == "ms-gate-sign-in" and f)(focus(wd)), timeout=20,
                                   what=f"the focus on the gate's first control (at {focus(wd)})")
                self.assertEqual((where["region"], where["titleBar"]), ("ms-gate", False), where)
                wait_until(lambda: not wd.find_all('[data-testid="game-console"]'), what="the console closed")
                self.assertEqual(wd.execute(COVERED, '[data-testid="ms-gate"] button'), [])
                keys.tab_to(wd, "ms-gate-skip")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="main-layout"]')
                self.settled_in_view(d, wd, "view")

                # A menu item that changes the view: "Manage profiles" from the launch switch's menu.
                wd.press_seen(CONTROL, "1")
                wd.wait_for('[data-testid="launch-switch"]')
                self.pick(wd, '[data-testid="launch-switch"]', "Manage profiles")
                wd.wait_for('[data-testid="view-profiles"]')
                self.settled_in_view(d, wd, "view")

                # The settings overlay closing: back to the region, then to the control that held the focus.
                for held in ("view", "nav-mods"):
                    if held == "view":
                        wd.execute("document.querySelector('[data-main-region]').focus();")
                    else:
                        wd.execute("document.querySelector('[data-testid=\"nav-mods\"]').focus();")
                    before = focus(wd)
                    wd.press_seen(CONTROL, "8")
                    wd.wait_for('[data-testid="settings-overlay"]')
                    wait_until(lambda: focus(wd).get("dialog") == "settings-overlay", what="the focus in the overlay")
                    wd.press_seen(ESCAPE)
                    wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
                    wait_until(lambda: focus(wd) == before, timeout=30, what=f"the focus back on {before}")

                # Layout → sign-in: signed out from the account menu.
                self.pick(wd, '[data-testid="account-menu-button"]', "Sign out")
                wd.wait_for('[data-testid="auth-screen"]')
                self.settled_in_view(d, wd, "auth-screen")

                # Sign-in → layout (the gate was skipped for this page).
                self.sign_in_by_keys(wd)
                wd.wait_for('[data-testid="main-layout"]')
                self.settled_in_view(d, wd, "view")

                # Layout → sign-in: the account deleted from Settings → Privacy by keys.
                self.settings_section(wd, "privacy")
                press_until(wd, "privacy-delete")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="delete-account-dialog"]')
                wait_until(lambda: focus(wd).get("id") == "delete-confirm", what="the confirmation field focused")
                wd.keys("DELETE")
                wd.press_seen(TAB)
                press_until(wd, "delete-password")
                wd.keys(keys.PASSWORD)
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="auth-screen"]')
                self.settled_in_view(d, wd, "auth-screen")
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                wd.quit()

    def test_switches_busy_controls_and_an_empty_tab_panel(self):
        with Desktop("keys-busy", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True, "open_console_on_launch": True})
            wd = start(d)
            try:
                self.sign_in_by_keys(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="main-layout"]')
                self.watch_body(wd)
                self.check_privacy_switches(wd)
                self.check_add_account(wd)
                self.check_install_and_restart(wd)
                wd.press_seen(ESCAPE)
                self.check_empty_tab_panel(wd)
                self.check_mod_install(wd)
                self.check_launch_and_the_console(wd)
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                wd.quit()

    def check_privacy_switches(self, wd):
        self.settings_section(wd, "privacy")
        switches = wd.execute("return [...document.querySelectorAll('[data-testid=\"settings-overlay\"] [role=\"switch\"]')]"
                              ".map((s) => s.getAttribute('aria-label'));")
        self.assertEqual(len(switches), 4, switches)
        press_until(wd, switches[0])
        for label in switches:
            with self.subTest(switch=label):
                state = ("return [...document.querySelectorAll('[role=\"switch\"]')].filter((s) => s.getAttribute('aria-label') === arguments[0])"
                         ".map((s) => [s.getAttribute('aria-checked'), s.disabled])[0];")
                was = wd.execute(state, label)[0]
                self.assertEqual(focus(wd).get("id"), label)
                wd.execute(BODY_WATCH)
                wd.press_seen(SPACE)
                wait_until(lambda: wd.execute(state, label) == ["false" if was == "true" else "true", False],
                           timeout=20, what=f"{label} switched and saved")
                wait_until(lambda: focus(wd).get("id") == label, timeout=30, what=f"the focus on {label}")
                self.assert_never_body(wd, label)
                after = wd.execute(TAB_ORDER + "return all[all.indexOf(document.activeElement) + 1].getAttribute('aria-label')"
                                   " || all[all.indexOf(document.activeElement) + 1].textContent.trim();")
                wd.press_seen(TAB)
                self.assertEqual(focus(wd).get("id"), after)

    def check_add_account(self, wd):
        wd.press_seen(ESCAPE)
        wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
        self.settings_section(wd, "minecraft")
        press_until(wd, "Add Microsoft account")
        wd.execute(BODY_WATCH)
        wd.press_seen(ENTER)
        wait_until(lambda: focus(wd).get("id") == "Cancel", timeout=30, what="the focus on the sign-in's Cancel")
        wait_until(lambda: wd.find_all('[data-testid="mc-account-row"]'), timeout=30, what="the account added")
        wait_until(lambda: focus(wd).get("id") == "Add Microsoft account", timeout=30, what="the focus back on Add")
        self.assert_never_body(wd, "Add Microsoft account")

    def check_install_and_restart(self, wd):
        wd.press_seen(ESCAPE)
        wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
        self.settings_section(wd, "launcher")
        press_until(wd, "settings-check-updates")
        wd.execute(BODY_WATCH)
        wd.press_seen(ENTER)
        # The check's button, busy, then become "Install & restart".
        wait_until(lambda: focus(wd).get("id") == "Install & restart", timeout=20, what="the focus on Install & restart")
        wd.press_seen(ENTER)
        wait_until(lambda: wd.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0] && b.disabled);",
                                      "Install & restart"), timeout=30, what="the install busy")
        wait_until(lambda: (lambda f: f.get("id") == "Install & restart" and not wd.execute(
            "return document.activeElement.disabled;"))(focus(wd)), timeout=20, what="the focus back on the usable Install & restart")
        self.assert_never_body(wd, "Install & restart")

    def check_empty_tab_panel(self, wd):
        wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
        wd.press_seen(CONTROL, "5")
        wd.wait_for('[data-testid="friends-tab-blocked"]')
        wd.execute(BODY_WATCH)
        wd.execute("document.querySelector('[data-testid=\"friends-tab-friends\"]').focus();")
        press_until(wd, "friends-tab-blocked", keys_=("\ue014",))
        wait_until(lambda: "Nobody is blocked" in wd.execute("return document.querySelector('[data-testid=\"friends-panel\"]').textContent;"),
                   what="the empty blocked list")
        wd.press_seen(TAB)
        self.assertEqual(focus(wd).get("id"), "friends-panel")
        self.assertFalse(focus(wd)["titleBar"])
        self.assert_never_body(wd, "the empty tab panel")

    def check_mod_install(self, wd):
        wd.press_seen(CONTROL, "3")
        wd.wait_for('[data-testid="mod-install"]')
        wd.execute("document.querySelector('[data-testid=\"mod-install\"]').closest('article').dataset.keysMark = 'card';"
                   "document.querySelector('[data-testid=\"mod-install\"]').focus();")
        wd.execute(BODY_WATCH)
        wd.press_seen(ENTER)
        wait_until(lambda: wd.execute("const a = document.activeElement;"
                                      "return a.dataset.testid === 'mod-installed' && !a.disabled && !!a.closest('[data-keys-mark=\"card\"]');"),
                   timeout=30, what="the focus on the card's Installed")
        self.assert_never_body(wd, "Install → Installed")

    def check_launch_and_the_console(self, wd):
        wd.press_seen(CONTROL, "1")
        wd.wait_for('[data-testid="launch-button"]')
        wd.execute("document.querySelector('[data-testid=\"launch-button\"]').focus();")
        wd.execute(BODY_WATCH)
        wd.press_seen(ENTER)
        # Busy, installing, then playing: the focus goes along with the launch control.
        wd.wait_for('[data-testid="launch-playing"]', timeout=120)
        wait_until(lambda: focus(wd).get("id") == "launch-playing", timeout=30, what="the focus on the playing face")
        self.assert_never_body(wd, "the launch")
        # The console opened by itself at the launch; entered from the running-games button, Escape goes back there.
        wd.wait_for('[data-testid="game-console"]')
        wd.execute("document.querySelector('[data-testid=\"running-games\"]').focus();")
        wd.press_seen(ENTER)
        wd.click(wd.wait_for('[data-testid="console-filter"]'))
        self.assertEqual(focus(wd).get("id"), "console-filter")
        wd.press_seen(ESCAPE)
        wait_until(lambda: not wd.find_all('[data-testid="game-console"]'), what="the console closed")
        self.assertEqual(focus(wd).get("id"), "running-games")


class RowHandOffTest(unittest.TestCase):
    sign_in_by_keys = keys.KeysTest.sign_in_by_keys
    settled_in_view = keys.KeysTest.settled_in_view
    open_menu = keys.KeysTest.open_menu
    settings_section = HandOffTest.settings_section
    pick = HandOffTest.pick

    def landing(self, wd):
        return wd.execute(LANDING)

    def take_away(self, wd, rows, action, names_left, want, confirm=False, layer=None):
        """Enter on the row's action (the focus is on it; with `confirm`, then on the confirmation's OK), and
        once that action is gone: the row named `want` (None: the view's region, or the layer `layer`) has
        the focus, never an action, and a second Enter there changes nothing."""
        self.assertEqual(focus(wd).get("id"), action)
        wd.execute("document.activeElement.dataset.keysGone = '';")
        wd.press_seen(ENTER)
        if confirm:
            wd.wait_for('[data-testid="confirm-dialog"]')
            press_until(wd, "confirm-ok")
            wd.press_seen(ENTER)
        wait_until(lambda: wd.execute(ROW_NAMES, rows) == names_left and not wd.find_all("[data-keys-gone]"), timeout=30,
                   what=f"{action} gone, the rows {names_left}")
        where = wait_until(lambda: (lambda f: f.get("at") != "body" and f)(self.landing(wd)), timeout=30, what="the focus off the body")
        if want is None and layer is not None:
            self.assertEqual(focus(wd).get("id"), layer, where)
        elif want is None:
            self.assertTrue(where["region"], where)
        else:
            self.assertEqual((where["row"], where["tabIndex"]), (want, -1), where)
        self.assertFalse(where["control"], where)
        wd.press_seen(ENTER)
        self.assertEqual(wd.execute("return document.querySelectorAll(arguments[0] + ' :disabled').length;", rows), 0,
                         "a second Enter started something on a row")
        self.assertEqual(wd.execute(ROW_NAMES, rows), names_left, "a second Enter acted on a row")
        self.assertEqual(self.landing(wd), where)

    def tab_from_the_row(self, wd, layer):
        """From the row the focus landed on, Tab and Shift+Tab stay in the layer: to its next control in the
        page's order, round to its first past its last, and to the one before, round to its last."""
        row = self.landing(wd)["row"]
        self.assertIsNotNone(row, self.landing(wd))
        for keys_, want in (((TAB,), "next"), ((SHIFT, TAB), "prev")):
            with self.subTest(row=row, keys=want):
                wd.execute("[...document.querySelectorAll('[data-keys-mark]')].forEach((e) => delete e.dataset.keysMark);"
                           "[...document.querySelectorAll('[data-focus-row]')].find((r) => r.getAttribute('aria-label') === arguments[0]).focus();", row)
                self.assertEqual(self.landing(wd)["row"], row)
                wd.execute(MARK_AROUND, f'[data-testid="{layer}"]')
                wd.press_seen(*keys_)
                where = focus(wd)
                self.assertEqual((where["dialog"], where["titleBar"], where["mark"]), (layer, False, want), where)

    def take_two(self, wd, rows, action, count, what):
        """Of `count` rows, takes the first away by keys, then the one that took its place; answers their names."""
        names = wait_until(lambda: (lambda n: len(n) == count and n)(wd.execute(ROW_NAMES, rows)), what=f"{count} {what}")
        wd.execute(BODY_WATCH)
        self.to_action(wd, names[0], rows, action)
        self.take_away(wd, rows, action, names[1:], names[1])
        press_until(wd, action)
        self.take_away(wd, rows, action, names[2:], names[2] if count > 2 else None)
        self.assert_never_body(wd, what)
        return names

    def resort(self, wd, name, status):
        """The presence feed's event for the friend `name`, as the shell delivers it: the list re-sorts, and
        the friend's row moves, dropping the focus on its way; once the list stands, it has it again."""
        rows = '[data-testid="friend-row"]'
        before = wd.execute(ROW_NAMES, rows)
        wd.execute("window.__qelmDispatch('friends://event', {type: 'presence', user_id: arguments[0],"
                   " presence: {status: arguments[1], server: null, since: null}});", FRIEND_IDS[name], status)
        wait_until(lambda: wd.execute(ROW_NAMES, rows) != before, what=f"{name} {status}: the list re-sorted")

    def block_two_as_the_list_resorts(self, wd):
        """Blocks the first friend by keys, then the one that took its place, while the presence feed moves the
        row under the focus: under its menu's trigger, with its menu open (Escape still goes back to the trigger),
        and under the row the focus landed on once the blocked one went."""
        rows = '[data-testid="friend-row"]'
        label = "return document.activeElement.getAttribute('aria-label');"
        wd.execute(BODY_WATCH)
        for _ in (1, 2):
            names = wd.execute(ROW_NAMES, rows)
            first, trigger = names[0], f'[aria-label="Actions for {names[0]}"]'
            self.to_action(wd, first, rows, "friend-actions")
            for status in ("offline", "in_game"):
                self.resort(wd, first, status)
                self.assertEqual(wd.execute(label), f"Actions for {first}", status)
            self.open_menu(wd, trigger, ENTER)
            self.resort(wd, first, "away")
            wd.press_seen(ESCAPE)
            wait_until(lambda: not wd.find_all('[role="menu"]'), what="the menu closed")
            self.assertEqual(wd.execute(label), f"Actions for {first}")
            self.resort(wd, first, "in_game")
            self.assertEqual(wd.execute(label), f"Actions for {first}")

            self.pick(wd, trigger, "Block", key=ENTER)
            wd.wait_for('[data-testid="confirm-dialog"]')
            press_until(wd, "confirm-ok")
            wd.press_seen(ENTER)
            wait_until(lambda: first not in wd.execute(ROW_NAMES, rows), what=f"{first} blocked")
            landed = wait_until(lambda: self.landing(wd).get("row"), what="the focus on a row")
            self.assertIn(landed, names[1:])
            for status in ("offline", "in_game"):
                self.resort(wd, landed, status)
                self.assertEqual(self.landing(wd).get("row"), landed, status)
        self.assert_never_body(wd, "the friends blocked as the list re-sorted")

    def to_action(self, wd, row_name, rows, action):
        """From the row named `row_name`, real Tabs to its action."""
        wd.execute("[...document.querySelectorAll(arguments[0])].find((r) => r.getAttribute('aria-label') === arguments[1]).focus();",
                   rows, row_name)
        press_until(wd, action)

    def test_each_list_hands_the_focus_to_a_row_never_an_action(self):
        with Desktop("keys-rows", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            # Three mods with an update each (they need qelm-lib), and three that nothing needs.
            for slug, version in (("zoom", "2.0.3"), ("armor-hud", "1.1.5"), ("better-chat", "2.2.1"),
                                  ("fps-display", None), ("chunk-borders", None), ("freelook", None)):
                cli(d, "mod_install", {"profile_id": "default", "slug": slug, "version": version})
            wd = start(d)
            try:
                self.sign_in_by_keys(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="main-layout"]')
                wd.execute(BODY_WATCH)

                # Friend requests: two declined by keys, one after the other.
                wd.press_seen(CONTROL, "5")
                wd.click(wd.wait_for('[data-testid="friends-tab-requests"]'))
                names = self.take_two(wd, '[data-testid="friend-request"]', "friend-decline", 3, "requests")
                self.assertEqual(names, ["CaveDiver", "Lumen_Jo", "OakenShield"])

                # Blocked players: two blocked one after the other by keys from their rows' menus, then unblocked.
                wd.click(wd.find('[data-testid="friends-tab-friends"]'))
                self.block_two_as_the_list_resorts(wd)
                wd.click(wd.find('[data-testid="friends-tab-blocked"]'))
                self.take_two(wd, '[data-testid="friend-blocked"]', "friend-unblock", 2, "blocked players")

                # Installed mods: two removed by keys.
                wd.press_seen(CONTROL, "3")
                wd.click(wd.wait_for('[data-testid="mods-tab"]'))
                wd.click(wd.wait_for('[data-testid="mods-tab-installed"]'))
                mods = '[data-testid="installed-mod"]'
                before = wait_until(lambda: (lambda n: len(n) == 7 and n)(wd.execute(ROW_NAMES, mods)), what="seven installed mods")
                # Two mods that nothing needs, one standing right after the other (or before it, at the end).
                free = {"fps-display", "chunk-borders", "freelook"}
                nxt = lambda i: before[i + 1] if i + 1 < len(before) else before[i - 1]  # noqa: E731
                first = next((i for i, n in enumerate(before) if n in free and nxt(i) in free), None)
                self.assertIsNotNone(first, before)
                wd.execute(BODY_WATCH)
                self.to_action(wd, before[first], mods, "installed-remove")
                left = before[:first] + before[first + 1:]
                self.take_away(wd, mods, "installed-remove", left, left[min(first, len(left) - 1)])
                landed = self.landing(wd)["row"]
                press_until(wd, "installed-remove")
                after = [n for n in left if n != landed]
                self.take_away(wd, mods, "installed-remove", after, after[min(left.index(landed), len(after) - 1)])
                self.assert_never_body(wd, "the installed mods")
                self.assertEqual(len(cli(d, "mods_installed", {"profile_id": "default"})), 5)

                # Updates: two applied by keys.
                wd.click(wd.find('[data-testid="mods-tab"]'))
                wd.click(wd.wait_for('[data-testid="mods-tab-updates"]'))
                self.take_two(wd, '[data-testid="update-row"]', "update-one", 3, "updates")
                versions = {m["slug"]: m["version"] for m in cli(d, "mods_installed", {"profile_id": "default"})}
                self.assertEqual(sum(1 for s, v in (("zoom", "2.0.3"), ("armor-hud", "1.1.5"), ("better-chat", "2.2.1"))
                                     if versions.get(s) == v), 1, versions)

                # Minecraft accounts in the settings, two added by keys. "Use" goes from its row, which stays:
                # that row. The last local account removed is listed again below, as linked from another PC: the
                # emptied list hands the focus to the settings, never to that other list's row.
                accounts = '[data-testid="mc-account-row"]'
                self.settings_section(wd, "minecraft")
                for n in (1, 2):
                    press_until(wd, "Add Microsoft account")
                    wd.press_seen(ENTER)
                    wait_until(lambda: len(wd.execute(ROW_NAMES, accounts)) == n, timeout=30, what=f"{n} accounts added")
                self.assertEqual(wd.execute(ROW_NAMES, accounts), ["AlexCrafts", "NightMiner_42"])
                wd.execute(BODY_WATCH)
                self.to_action(wd, "NightMiner_42", accounts, "Use")
                self.take_away(wd, accounts, "Use", ["AlexCrafts", "NightMiner_42"], "NightMiner_42")
                self.tab_from_the_row(wd, "settings-overlay")
                self.to_action(wd, "NightMiner_42", accounts, "Remove from this PC")
                self.take_away(wd, accounts, "Remove from this PC", ["AlexCrafts"], "AlexCrafts", confirm=True)
                self.tab_from_the_row(wd, "settings-overlay")
                self.to_action(wd, "AlexCrafts", accounts, "Remove from this PC")
                self.take_away(wd, accounts, "Remove from this PC", [], None, confirm=True, layer="settings-overlay")
                self.assertEqual(wd.execute(ROW_NAMES, '[data-testid="settings-overlay"] [data-focus-row]'), ["AlexCrafts"], "the account linked elsewhere")
                self.assert_never_body(wd, "the Minecraft accounts")

                # The other devices signed out in Security by keys: the focus lands on this device's row, the
                # last thing in the settings, and Tab and Shift+Tab from there stay in the settings.
                wd.press_seen(ESCAPE)
                wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
                sessions = '[data-testid="security-session"]'
                self.settings_section(wd, "security")
                names = wait_until(lambda: (lambda n: len(n) == 3 and n)(wd.execute(ROW_NAMES, sessions)), what="three devices")
                wd.execute(BODY_WATCH)
                self.to_action(wd, names[0], sessions, "security-revoke")
                self.take_away(wd, sessions, "security-revoke", [names[0], names[2]], names[2])
                press_until(wd, "security-revoke")
                self.take_away(wd, sessions, "security-revoke", [names[0]], names[0])
                self.assertEqual(wd.execute("return document.activeElement.querySelector('[data-testid=\"security-this-device\"]') !== null;"), True)
                self.tab_from_the_row(wd, "settings-overlay")
                self.assert_never_body(wd, "the devices")
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                wd.quit()

    def assert_never_body(self, wd, what):
        self.assertEqual(wd.execute("return window.__bodyFocus;"), [], f"the page body had the focus: {what}")

    def test_sign_in_privacy_dialog_and_gate_never_leave_the_focus_on_the_body(self):
        with Desktop("keys-first", secret_service=True) as d:
            d.write_settings({"auto_update": False, "run_in_background": False})
            wd = start(d)
            try:
                wd.wait_for('[data-testid="signin-email"]')
                wd.execute(BODY_WATCH)
                wd.execute(BODY_SAMPLES)
                self.sign_in_by_keys(wd)
                wd.wait_for('[data-testid="consent-dialog"]')
                wait_until(lambda: focus(wd).get("dialog") == "consent-dialog", what="the focus in the privacy dialog")
                keys.tab_to(wd, "consent-accept")
                wd.press_seen(ENTER)
                wait_until(lambda: not wd.find_all('[data-testid="consent-dialog"]'), what="the dialog to close")
                wait_until(lambda: focus(wd).get("region") == "ms-gate", timeout=20, what="the focus in the gate")
                samples = wd.execute("clearInterval(window.__bodySampler); return window.__bodySamples.length;")
                self.assertEqual(samples, 0, "a 2 ms sample saw the page body")
                self.assertEqual(wd.execute("return window.__bodyFocus;"), [], "the page body had the focus")
            finally:
                wd.quit()

    def test_a_start_onto_the_gate_puts_the_focus_in_it(self):
        with Desktop("keys-start", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            wd = start(d)
            try:
                self.sign_in_by_keys(wd)
                wd.wait_for('[data-testid="ms-gate"]')
            finally:
                quit_launcher(d, wd)

            # Started again, still signed in and without a Minecraft account: the gate, with the focus in it.
            wd = start(d)
            try:
                wd.wait_for('[data-testid="ms-gate"]')
                where = wait_until(lambda: (lambda f: f.get("region") == "ms-gate" and f)(focus(wd)), timeout=20,
                                   what="the focus in the gate at start")
                self.assertFalse(where["titleBar"], where)
                wd.press_seen(TAB)
                where = focus(wd)
                self.assertEqual((where.get("region"), where.get("titleBar")), ("ms-gate", False), where)
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                wd.quit()

    def test_a_session_ended_under_a_dialog_closes_it_and_the_sign_in_form_takes_the_focus(self):
        with Desktop("keys-expired", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            # The test hooks let the core say the session ended, as a refused refresh does.
            wd = d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_MOCK": "1"})
            try:
                self.sign_in_by_keys(wd)
                wd.wait_for('[data-testid="ms-gate"]')
                keys.tab_to(wd, "ms-gate-skip")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="main-layout"]')
                # The profile editor, opened by keys over the layout.
                wd.execute("document.querySelector('[data-testid=\"profile-options\"]').focus();")
                wd.press_seen(ENTER)
                wd.wait_for('[data-testid="profile-editor"]')
                wait_until(lambda: focus(wd).get("dialog") == "profile-editor", what="the focus in the editor")

                page_call(wd, "__test", {"op": "emit", "events": [{"event": "auth://signed-out"}]})
                wd.wait_for('[data-testid="auth-screen"]')
                # The editor went with the layout: nothing hides the form that has the focus.
                wait_until(lambda: not wd.find_all('[data-testid="profile-editor"]'), what="the editor to close")
                wait_until(lambda: focus(wd).get("id") == "signin-email", timeout=20,
                           what=f"the focus on the e-mail field (at {focus(wd)})")
                # Once the form has come in, nothing lies over its fields.
                fields = '[data-testid="signin-form"] input'
                wait_until(lambda: wd.execute(COVERED, fields) == [],
                           what=f"nothing over the sign-in fields ({wd.execute(WHAT_OVER, fields)})")
                self.assertEqual(focus(wd).get("id"), "signin-email")
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                quit_launcher(d, wd)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
