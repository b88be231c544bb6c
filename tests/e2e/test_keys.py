"""The keyboard in the real window, in mock mode, by WebDriver key actions: a sign-in, the first-run
privacy dialog and the Microsoft gate passed by keys leave the focus in the new view (never on a
window control of the title bar or the page body, so the next Enter neither hides nor closes the
window); every menu opens, moves and closes by keys; Tab goes round a dialog and never to a toast;
the console drawer lies beneath the settings overlay."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CONTROL, ESCAPE, Desktop, start_mock_frontend as start, toast_texts, wait_until  # noqa: E402

FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"
TAB, ENTER, SHIFT, SPACE = "\ue004", "\ue007", "\ue008", "\ue00d"
HOME, END, UP, DOWN = "\ue011", "\ue010", "\ue013", "\ue015"

# Where the focus is: its test id (or label), and what it stands in.
FOCUS = """
const a = document.activeElement;
if (!a || a === document.body) return {at: 'body'};
return {
  id: a.dataset.testid || a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40) || a.tagName,
  titleBar: !!a.closest('[data-testid="titlebar"]'),
  region: a.closest('[data-main-region]')?.dataset.testid || (a.closest('[data-main-region]') ? 'view' : null),
  dialog: a.closest('[role="dialog"]')?.dataset.testid ?? null,
  menu: !!a.closest('[role="menu"]'),
  toast: !!a.closest('[data-above-modals]'),
  mark: a.dataset.keysMark ?? null,
};
"""

# The tabbable controls of the element matching arguments[0], in order.
TABBABLE = ("[...document.querySelector(arguments[0]).querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]"
            ".filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)")
# Marks each of them with its place and focuses the one at arguments[1] (-1 the last).
FOCUS_NTH = "const all = " + TABBABLE + "; all.forEach((e, i) => { e.dataset.keysMark = String(i); }); all.at(arguments[1]).focus();"


def focus(wd):
    return wd.execute(FOCUS)


def tab_to(wd, testid, limit=20):
    """Real Tab presses until the control with this test id has the focus."""
    for _ in range(limit):
        if focus(wd).get("id") == testid:
            return
        wd.press_seen(TAB)
    raise AssertionError(f"Tab never reached {testid} (at {focus(wd)})")


class KeysTest(unittest.TestCase):
    def settled_in_view(self, d, wd, region):
        """The focus is in the new view (its main region or a control in it), and Enter there does no harm."""
        where = wait_until(lambda: (lambda f: f.get("at") != "body" and f)(focus(wd)), timeout=20,
                           what="the focus off the page body")
        self.assertFalse(where["titleBar"], where)
        self.assertEqual(where["region"], region, where)
        wd.press_seen(ENTER)
        self.assertTrue(d.settled())
        self.assertIsNotNone(d.name_owner_pid(), "Enter ended the launcher")
        self.assertTrue(d.main_window_visible(), "Enter hid the window")
        return where

    def sign_in_by_keys(self, wd):
        wd.wait_for('[data-testid="signin-email"]')
        wait_until(lambda: focus(wd).get("id") == "signin-email", what="the e-mail field focused first")
        wd.keys(FIXTURE_EMAIL)
        wd.press_seen(TAB)
        self.assertEqual(focus(wd).get("id"), "signin-password")
        wd.keys(PASSWORD)
        wd.press_seen(ENTER)

    def test_sign_in_the_privacy_dialog_and_the_gate_by_keys(self):
        for answer, gate in (("consent-accept", "ms-gate-skip"), ("consent-reject", "ms-gate-sign-in")):
            with self.subTest(answer=answer, gate=gate), Desktop(f"keys-{answer}", secret_service=True) as d:
                d.write_settings({"auto_update": False, "run_in_background": False})
                wd = start(d)
                try:
                    self.sign_in_by_keys(wd)
                    wd.wait_for('[data-testid="consent-dialog"]')
                    wait_until(lambda: focus(wd).get("dialog") == "consent-dialog", what="the focus in the privacy dialog")
                    tab_to(wd, answer)
                    wd.press_seen(ENTER)
                    wait_until(lambda: not wd.find_all('[data-testid="consent-dialog"]'), what="the dialog to close")
                    # Given back to the gate that replaced the sign-in form, not to the window's Close.
                    self.settled_in_view(d, wd, "ms-gate")

                    tab_to(wd, gate)
                    wd.press_seen(ENTER)
                    wd.wait_for('[data-testid="main-layout"]')
                    self.settled_in_view(d, wd, "view")
                    self.assertEqual(d.page_console_errors(), [], "errors in the page console")
                finally:
                    wd.quit()

    def open_menu(self, wd, trigger, key):
        wd.execute("document.querySelector(arguments[0]).focus();", trigger)
        wd.press_seen(key)
        wd.wait_for('[role="menu"]')
        return wait_until(lambda: (lambda r: r if r[0] == 0 else None)(wd.execute(
            "const items = [...document.querySelectorAll('[role=\"menu\"] [role^=\"menuitem\"]:not(:disabled)')];"
            "return [items.indexOf(document.activeElement), items.length];")), timeout=30, what="the menu's first item focused")

    def test_menus_dialogs_and_the_console_by_keys(self):
        with Desktop("keys-menus", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            wd = start(d)
            try:
                self.sign_in_by_keys(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="main-layout"]')
                self.check_menus(wd)
                self.check_dialog_cycle_with_a_toast(wd)
                self.check_console_beneath_the_overlay(wd)
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                wd.quit()

    def check_menus(self, wd):
        menus = [(None, "main-menu-trigger", ENTER), (None, "account-menu-button", SPACE),
                 (None, "notifications-bell", ENTER), ("1", "launch-switch", SPACE),
                 ("3", "mods-tab", ENTER), ("3", "mods-sort", SPACE), ("3", "mods-profile", ENTER),
                 ("2", "profiles-sort", SPACE), ("2", "profile-version-menu", ENTER)]
        index = ("const items = [...document.querySelectorAll('[role=\"menu\"] [role^=\"menuitem\"]:not(:disabled)')];"
                 "return items.indexOf(document.activeElement);")
        for view, testid, key in menus:
            with self.subTest(menu=testid):
                if view:
                    wd.press_seen(CONTROL, view)
                trigger = f'[data-testid="{testid}"]'
                t = wd.wait_for(trigger)
                self.assertEqual(wd.attribute(t, "aria-haspopup"), "menu")
                self.assertEqual(wd.attribute(t, "aria-expanded"), "false")

                _, count = self.open_menu(wd, trigger, key)
                self.assertEqual(wd.attribute(t, "aria-expanded"), "true")
                for k, want in ((DOWN, 1 % count), (END, count - 1), (HOME, 0), (UP, count - 1), (DOWN, 0), (END, count - 1)):
                    wd.press_seen(k)
                    self.assertEqual(wd.execute(index), want, k)
                # Escape from the last item: closed, back on the trigger.
                wd.press_seen(ESCAPE)
                self.assertEqual(wd.find_all('[role="menu"]'), [])
                self.assertEqual(focus(wd).get("id"), testid)
                self.assertEqual(wd.attribute(t, "aria-expanded"), "false")

                # Tab and Shift+Tab close it and go on from the trigger, to the control after or before it.
                for keys, side in (((TAB,), "after"), ((SHIFT, TAB), "before")):
                    self.open_menu(wd, trigger, key)
                    wd.press_seen(DOWN)
                    wd.press_seen(*keys)
                    self.assertEqual(wd.find_all('[role="menu"]'), [])
                    where = wd.execute(
                        "const a = document.activeElement, t = document.querySelector(arguments[0]);"
                        "if (!a || a === document.body || a === t) return a === t ? 'trigger' : 'body';"
                        "return a.compareDocumentPosition(t) & Node.DOCUMENT_POSITION_PRECEDING ? 'after' : 'before';", trigger)
                    # Shift+Tab from the page's first control wraps round to its end, as the browser does.
                    first = wd.execute("return " + TABBABLE + "[0] === document.querySelector(arguments[1]);", "body", trigger)
                    self.assertEqual(where, "after" if first else side, (keys, focus(wd)))

    def check_dialog_cycle_with_a_toast(self, wd):
        trigger = '[data-testid="main-menu-trigger"]'
        self.open_menu(wd, trigger, ENTER)
        for _ in range(20):
            if wd.execute("return document.activeElement.textContent.trim();") == "Privacy policy":
                break
            wd.press_seen(DOWN)
        wd.press_seen(ENTER)
        wd.wait_for('[data-testid="legal-dialog"]')
        dialog = '[data-testid="legal-dialog"]'
        # Each round raises a toast (a dropped file that is no package), then Tab from the dialog's last
        # control and Shift+Tab from its first; a round counts once the toast was there all along.
        for _ in range(5):
            wd.execute("window.__qelmDispatch('window://file-drop', {type: 'drop', paths: ['/tmp/notes.txt']});")
            wait_until(lambda: wd.find_all('[data-testid="toast"]'), what="a toast")
            ends = []
            for keys, start in (((TAB,), -1), ((SHIFT, TAB), 0)):
                wd.execute(FOCUS_NTH, dialog, start)
                wd.press_seen(*keys)
                ends.append(focus(wd))
            if wd.find_all('[data-testid="toast"]'):
                break
        else:
            self.fail("no toast stayed for a whole round")
        count = wd.execute(f"return {TABBABLE}.length;", dialog)
        self.assertGreater(count, 1)
        self.assertEqual([(f["dialog"], f["toast"], f["mark"]) for f in ends],
                         [("legal-dialog", False, "0"), ("legal-dialog", False, str(count - 1))], ends)
        # The toast still takes a click.
        before = len(toast_texts(wd))
        wd.click(wd.find('[data-testid="toast"] [aria-label="Dismiss"]'))
        wait_until(lambda: len(toast_texts(wd)) < before, what="the toast dismissed")
        self.assertTrue(wd.find_all(dialog))
        wd.press_seen(ESCAPE)
        wait_until(lambda: not wd.find_all(dialog), what="Escape to close the dialog")
        wait_until(lambda: focus(wd).get("id") == "main-menu-trigger", what="the focus back on the menu's trigger")

    def check_console_beneath_the_overlay(self, wd):
        wd.press_seen(CONTROL, "`")
        drawer = '[data-testid="game-console"]'
        wd.wait_for(drawer)
        inert = "return !!document.querySelector(arguments[0]).closest('[inert]');"
        wd.press_seen(CONTROL, "8")
        wd.wait_for('[data-testid="settings-overlay"]')
        self.assertTrue(wd.execute(inert, drawer), "the drawer is not inert")
        wd.click(wd.wait_for('[data-testid="settings-section-privacy"]'))
        # The overlay's lowest control lies over the drawer's area: a click there reaches it.
        delete = wd.wait_for('[data-testid="privacy-delete"]')
        wd.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'end'});", '[data-testid="privacy-delete"]')
        covered = wd.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                             "return r.bottom > document.querySelector(arguments[1]).getBoundingClientRect().top;",
                             '[data-testid="privacy-delete"]', drawer)
        self.assertTrue(covered, "the control does not lie over the drawer; the check would prove nothing")
        wd.click(delete)
        wd.wait_for('[data-testid="delete-account-dialog"]')
        wd.press_seen(ESCAPE)
        wait_until(lambda: focus(wd).get("id") == "privacy-delete", what="the focus back on the delete button")
        # Tab from the overlay's last control and Shift+Tab from its first stay within it.
        overlay = '[data-testid="settings-overlay"]'
        for keys, start in (((TAB,), -1), ((SHIFT, TAB), 0)):
            wd.execute(FOCUS_NTH, overlay, start)
            wd.press_seen(*keys)
            self.assertEqual(focus(wd).get("dialog"), "settings-overlay", focus(wd))
        wd.press_seen(ESCAPE)
        wait_until(lambda: not wd.find_all(overlay), what="Escape to close the overlay")
        self.assertFalse(wd.execute(inert, drawer), "the drawer stayed inert")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
