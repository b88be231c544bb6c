"""The real front end's window chrome under a window manager, driven by real X input: the
title bar moves and maximises the window, the main menu opens the community link, files
dragged onto the window show the drop overlay, a dialog keeps the keyboard focus from what
lies behind it, and the notifications menu is used by keys alone; and what the player sees of
the sign-up check box and of a rail tooltip under the console drawer and the settings overlay, read
from the screen."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, keep_screenshot, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
def option(name, default=None):
    for i, a in enumerate(sys.argv):
        if a == name and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
    return default


COMMUNITY_URL = option("--community-url", "https://qelm.example/community")

# The account of the mock service's fixtures (two friend requests pending); the mock accepts the password.
FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"

# Where the page's focus is: inside the open dialog, on a toast (they stand above dialogs), behind
# the dialog, or nowhere (the page body); with the focused element's label and a mark of its own.
FOCUS_PLACE = """
const a = document.activeElement, layer = document.querySelector('[aria-modal="true"]');
const place = !a || a === document.body ? 'body' : layer && layer.contains(a) ? 'dialog'
  : a.closest('[data-above-modals]') ? 'toast' : 'behind';
if (a && !a.dataset.mark) a.dataset.mark = String(document.querySelectorAll('[data-mark]').length + 1);
return [place, a ? (a.getAttribute('aria-label') || a.textContent.trim() || a.tagName).slice(0, 40) : '', a ? a.dataset.mark : ''];
"""


def geometry(d, wid):
    """(x, y, width, height) of a window, frame excluded."""
    out = d.run(["xdotool", "getwindowgeometry", "--shell", str(wid)]).stdout.decode()
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


# The theme's raised and primary colours (controls, a switch that is on).
RAISED, PRIMARY = (0x25, 0x27, 0x2E), (0x1D, 0xB9, 0x54)
# The game console drawer's background.
DRAWER = (0x0D, 0x0F, 0x13)

RECT = "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.x, r.y, r.width, r.height];"


def near(colour, want, slack=3):
    return all(abs(a - b) <= slack for a, b in zip(colour, want))


def moved_by(after, before, dx, dy, slack=10):
    return abs(after[0] - before[0] - dx) <= slack and abs(after[1] - before[1] - dy) <= slack


MENU_ITEMS = """
return [...document.querySelectorAll('[data-testid="notifications-menu"] [role="menuitem"]')]
  .map((e) => [e.getAttribute('aria-label') || e.textContent.trim(), e.disabled, e === document.activeElement]);
"""


class FrontEndWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Desktop("frontend-window", window_manager=True, secret_service=True)
        # Answered earlier: the privacy prompt after the first sign-in is not what these tests look at.
        cls.d.write_settings({"consent_prompt_answered": True})
        # The desktop's browser: a stand-in that writes down what it was asked to open.
        shims = cls.d.install_opener()
        try:
            cls.wd = cls.d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_MOCK": "1",
                                          "PATH": shims + ":" + os.environ["PATH"]})
            # The page shows the window by itself once it has started.
            cls.wd.wait_for('[data-testid="titlebar"]')
            cls.wd.wait_for('[data-testid="auth-screen"]')
            cls.wid = wait_until(lambda: cls.d.visible_windows() and cls.d.visible_windows()[0], what="the window")
            # Shown by the page, and given the focus with it.
            try:
                cls.focused_at_start = wait_until(
                    lambda: "_NET_WM_STATE_FOCUSED" in cls.d.window_state(cls.wid), timeout=30, what="focus")
            except AssertionError:
                cls.focused_at_start = False
        except BaseException:
            cls.d.dump_logs()
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()
        cls.d.close()

    def tearDown(self):
        self.assertEqual(self.d.page_console_errors(), [], "errors in the page console")

    def run_ok(self, args):
        r = self.d.run(args)
        self.assertEqual(r.returncode, 0, r.stderr)

    def opened(self):
        return self.d.opened()

    def keys(self, *names):
        """Real key presses into the launcher's window, which gets the X focus first."""
        self.run_ok(["xdotool", "windowactivate", "--sync", str(self.wid)])
        self.run_ok(["xdotool", "key", "--delay", "100", *names])

    def focus_after(self, before):
        """Where the focus is once it has moved away from `before` (or after a while, where it stayed)."""
        try:
            return wait_until(lambda: (lambda now: now != before and now)(self.wd.execute(FOCUS_PLACE)),
                              timeout=5, what="the focus to move")
        except AssertionError:
            return self.wd.execute(FOCUS_PLACE)

    def maximized(self):
        return "_NET_WM_STATE_MAXIMIZED_VERT" in self.d.window_state(self.wid)

    def title_bar_point(self):
        """A screen point on an empty part of the title bar (a drag region)."""
        x, y, w, _ = geometry(self.d, self.wid)
        local = (w // 2, 20)
        on_region = self.wd.execute(
            "const e = document.elementFromPoint(arguments[0], arguments[1]);"
            "return !!e && e.hasAttribute('data-drag-region');", *local)
        self.assertTrue(on_region, "no drag region at the middle of the title bar")
        return x + local[0], y + local[1]

    def test_the_page_shows_the_window_with_the_focus(self):
        self.assertTrue(self.focused_at_start, self.d.window_state(self.wid))

    def test_title_bar_moves_the_window_and_double_click_maximises(self):
        self.run_ok(["xdotool", "windowmove", "--sync", str(self.wid), "40", "40"])
        before = geometry(self.d, self.wid)
        x, y = self.title_bar_point()

        # A press with a small wobble is not a move yet; a drag moves the window with the pointer.
        self.run_ok(["xdotool", "mousemove", str(x), str(y), "mousedown", "1", "sleep", "0.2",
                     "mousemove", str(x + 2), str(y + 1), "sleep", "0.5"])
        self.assertEqual(geometry(self.d, self.wid)[:2], before[:2])
        self.run_ok(["xdotool", "mousemove", str(x + 60), str(y + 40), "sleep", "0.5",
                     "mousemove", str(x + 120), str(y + 80), "sleep", "0.5", "mouseup", "1"])
        # Followed the pointer all the way, not only its first steps.
        wait_until(lambda: moved_by(geometry(self.d, self.wid), before, 120, 80), timeout=30,
                   what=f"the window 120, 80 px away from {before[:2]} (at {geometry(self.d, self.wid)[:2]})")
        self.assertFalse(self.maximized())

        # A double click on the title bar maximises, another one restores. Each pair starts well
        # after the double-click time (400 ms), or its clicks would count as the third and fourth.
        for want in (True, False):
            x, y = self.title_bar_point()
            self.run_ok(["xdotool", "mousemove", str(x), str(y), "sleep", "1", "click", "--repeat", "2",
                         "--delay", "80", "1"])
            wait_until(lambda: self.maximized() == want, timeout=30,
                       what="maximised" if want else "restored")
            # Maximised, the edges offer no resizing; restored, they do again.
            wait_until(lambda: self.wd.execute("return document.querySelectorAll('.edge').length;") == (0 if want else 8),
                       what="the resize edges to follow")
            label = self.wd.attribute(self.wd.wait_for('[data-testid="window-maximize"]'), "aria-label")
            self.assertEqual(label, "Restore" if want else "Maximize")

    def test_main_menu_opens_the_community_link_of_the_build(self):
        for item in ("menu-discord", "menu-report-bug"):
            self.wd.click(self.wd.wait_for('[data-testid="main-menu-trigger"]'))
            self.wd.click(self.wd.wait_for(f'[data-testid="{item}"]'))
        wait_until(lambda: self.opened() == [COMMUNITY_URL, COMMUNITY_URL],
                   what=f"the community link opened twice (so far {self.opened()})")

    def test_a_dialog_keeps_the_focus_from_what_lies_behind_it(self):
        self.wd.click(self.wd.wait_for('[data-testid="main-menu-trigger"]'))
        wait_until(lambda: self.wd.execute("return !!document.activeElement.closest('[data-testid=\"main-menu\"]');"),
                   what="the focus in the main menu")
        # Up from the first item wraps round to the last (Terms of service), then Privacy policy.
        self.keys("Up", "Up", "Return")
        self.wd.wait_for('[data-testid="legal-dialog"]')
        # Whatever happens below, the next test finds no dialog.
        self.addCleanup(lambda: self.wd.execute(
            "document.querySelector('[data-testid=\"legal-dialog\"] [data-dialog-close]')?.click();"))
        behind = self.wd.execute("return [...document.querySelectorAll('button, input, a[href]')]"
                                 ".filter((e) => !e.closest('[aria-modal]') && !e.closest('[data-above-modals]'))"
                                 ".every((e) => e.closest('[inert]'));")
        self.assertTrue(behind, "a control behind the dialog is not inert")
        # Shift+Tab (and Tab) round and round: the focus stays in the dialog.
        where = self.wd.execute(FOCUS_PLACE)
        seen = [where]
        for key in ["shift+Tab"] * 6 + ["Tab"] * 6:
            self.keys(key)
            where = self.focus_after(where)
            seen.append(where)
        self.assertEqual([p for p, _, _ in seen if p != "dialog"], [], seen)
        # It went round: every control of the dialog had the focus, more than once.
        marks = [m for p, _, m in seen if p == "dialog"]
        self.assertGreaterEqual(len(set(marks)), 2, seen)
        # The focus falls to the page body (as when the focused control goes away), and Escape still
        # closes the dialog and hands the focus back to the menu's trigger.
        self.wd.execute("document.activeElement.blur();")
        wait_until(lambda: self.wd.execute(FOCUS_PLACE)[0] == "body", what="the focus on the page body")
        self.keys("Escape")
        wait_until(lambda: not self.wd.find_all('[data-testid="legal-dialog"]'), what="Escape to close the dialog")
        wait_until(lambda: self.wd.execute("return document.activeElement === document.querySelector(arguments[0]);",
                                           '[data-testid="main-menu-trigger"]'), what="the focus back on the menu's trigger")
        self.assertEqual(self.wd.find_all('[inert]'), [])

    def test_files_dragged_onto_the_window_show_the_overlay_and_only_packages_are_taken(self):
        note = self.d.path("drop/notes.txt")
        os.makedirs(os.path.dirname(note))
        open(note, "w").close()
        source = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), note],
                                  env=self.d.env, stdout=subprocess.PIPE, start_new_session=True)
        self.d.procs.append((source, True))
        self.assertEqual(source.stdout.readline().strip(), b"ready")
        source.stdout.close()
        src = wait_until(lambda: self.d.visible_windows("^qelm drag source$") and
                         self.d.visible_windows("^qelm drag source$")[0], what="the drag source")
        self.run_ok(["xdotool", "windowactivate", "--sync", str(src)])
        sx, sy, sw, sh = geometry(self.d, src)
        lx, ly, lw, lh = geometry(self.d, self.wid)
        # Out of the source and over the middle of the launcher (away from the source window).
        tx, ty = lx + lw * 3 // 4, ly + lh // 2
        self.run_ok(["xdotool", "mousemove", str(sx + sw // 2), str(sy + sh // 2), "mousedown", "1", "sleep", "0.2",
                     "mousemove", str(sx + sw // 2 + 30), str(sy + sh // 2 + 30), "sleep", "0.3",
                     "mousemove", str(tx - 40), str(ty), "sleep", "0.3", "mousemove", str(tx), str(ty)])
        try:
            self.wd.wait_for('[data-testid="drop-overlay"]', timeout=30)
        finally:
            self.run_ok(["xdotool", "mousemove", str(tx + 10), str(ty + 10), "sleep", "0.3", "mouseup", "1"])
        toast = self.wd.wait_for('[data-testid="toast"][data-kind="warning"]', timeout=30)
        self.assertIn("Only .qelmm mod packages can be dropped here", self.wd.text(toast))
        wait_until(lambda: not self.wd.find_all('[data-testid="drop-overlay"]'), what="the overlay to go")
        source.terminate()

    def seen_at(self, name, x, y):
        """The colour the page shows at (x, y), from a screenshot kept as an artifact."""
        return self.d.pixel(keep_screenshot(self.wd, name), int(x), int(y))

    def test_sign_up_check_box_is_drawn_in_the_theme(self):
        wd = self.wd
        wd.click(wd.wait_for('[data-testid="signin-register"]'))
        self.addCleanup(lambda: wd.execute("document.querySelector('[data-testid=\"back-to-login\"]')?.click();"))
        box = '[data-testid="register-accept"]'
        wd.wait_for(box)
        # The pointer rests on the card's empty margin, so the box is not drawn hovered.
        wx, wy, _, _ = geometry(self.d, self.wid)
        x, y, _, _ = wd.execute(RECT, '[data-testid="register-form"]')
        self.run_ok(["xdotool", "mousemove", str(wx + int(x) + 4), str(wy + int(y) + 4)])
        # Inside its border, away from the tick: the raised colour of every control, the switch's
        # primary once ticked; never the engine's own white box.
        x, y, _, _ = wd.execute(RECT, box)
        seen = self.seen_at("register-check-off.png", x + 3, y + 3)
        self.assertTrue(near(seen, RAISED), f"the empty check box shows {seen}, not the raised colour {RAISED}")
        wd.click(wd.find(box))
        self.assertTrue(wd.property(wd.find(box), "checked"))
        seen = self.seen_at("register-check-on.png", x + 3, y + 3)
        self.assertTrue(near(seen, PRIMARY), f"the ticked check box shows {seen}, not the primary colour {PRIMARY}")

    def test_the_notifications_menu_by_keys_alone(self):
        """Signed in (the last test to need the sign-in screen comes before, by name)."""
        wd = self.wd
        wd.click(wd.wait_for('[data-testid="signin-email"]'))
        wd.type(wd.find('[data-testid="signin-email"]'), FIXTURE_EMAIL)
        wd.type(wd.find('[data-testid="signin-password"]'), PASSWORD)
        wd.click(wd.find('[data-testid="signin-submit"]'))
        wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
        wd.wait_for('[data-testid="main-layout"]')
        bell = '[data-testid="notifications-bell"]'
        wait_until(lambda: wd.find_all('[data-testid="notifications-count"]'), what="the friend requests on the bell")
        # The mock's update, offered at start, is installed at once by itself (simulated, a second or two,
        # its item busy and so skipped by the keys meanwhile): run alone, this test gets here that early.
        wait_until(lambda: wd.execute("const b = document.querySelector('[data-testid=\"banner-message\"]');"
                                      "return !!b && !b.disabled && b.textContent.includes('0.2.0');"),
                   what="the update's automatic install to end")
        wd.execute("document.querySelector(arguments[0]).focus();", bell)
        self.keys("Return")
        wd.wait_for('[data-testid="notifications-menu"]')
        # The first item has the focus; Down walks every item and wraps round.
        labels = []
        for step in range(6):
            labels.append(wait_until(lambda: wd.execute(
                "const a = document.activeElement;"
                "return a.closest('[data-testid=\"notifications-menu\"]') && a.getAttribute('role') === 'menuitem'"
                " && (a.getAttribute('aria-label') || a.textContent.trim());"), timeout=30, what="a focused menu item"))
            wd.execute("document.activeElement.dataset.walked = arguments[0];", str(step))
            self.keys("Down")
            wait_until(lambda: wd.execute("return document.activeElement.dataset.walked !== arguments[0];", str(step)), timeout=30,
                       what=f"Down to move the focus (walked {labels}, menu {wd.execute(MENU_ITEMS)})")
        # The mock offers a launcher update and two friend requests.
        self.assertEqual(labels, ["Install & restart", "Accept", "Decline", "Accept", "Decline", "Install & restart"])
        # Escape closes it, the focus back on the bell.
        self.keys("Escape")
        wait_until(lambda: not wd.find_all('[data-testid="notifications-menu"]'), what="Escape to close the menu")
        wait_until(lambda: wd.execute("return document.activeElement === document.querySelector(arguments[0]);", bell),
                   what="the focus back on the bell")
        # Return on Accept answers the request: the menu stays open with the focus in it.
        self.keys("Return")
        wait_until(lambda: wd.execute("return document.activeElement.textContent.trim() === 'Install & restart';"),
                   what="the first item focused in the opened menu")
        self.keys("Down")
        wait_until(lambda: wd.execute("return document.activeElement.getAttribute('aria-label') === 'Accept';"),
                   what="Accept focused")
        self.keys("Return")
        wait_until(lambda: len(wd.find_all('[data-testid="notification-friend_request"]')) == 1, what="one request answered")
        # The answered row went with its buttons: the focus stays in the menu, never on the page body.
        wait_until(lambda: wd.execute("return !!document.activeElement.closest('[data-testid=\"notifications-menu\"]');"),
                   what="the focus kept in the menu")
        self.keys("Escape")
        wait_until(lambda: not wd.find_all('[data-testid="notifications-menu"]'), what="the menu closed")

    def test_with_a_rail_tooltip_shown_the_console_drawer_covers_it(self):
        """Signed in (after the notifications test, by name)."""
        wd = self.wd
        wd.wait_for('[data-testid="main-layout"]')
        # The console drawer, opened by its real shortcut, lies over the foot of the rail.
        self.keys("ctrl+grave")
        wd.wait_for('[data-testid="game-console"]')
        self.addCleanup(lambda: wd.execute("document.querySelector('[data-testid=\"console-close\"]')?.click();"))
        # The rail's last entry, Settings, reached by a real Tab: its tooltip shows for the keyboard.
        entry, tip = '[data-testid="nav-settings"]', '[data-testid="nav-settings"] [role="tooltip"]'
        wd.execute("document.querySelector('[data-testid=\"nav-new-profile\"]').focus();")
        self.keys("Tab")
        wait_until(lambda: wd.execute("const e = document.querySelector(arguments[0]);"
                                      "return e === document.activeElement && e.matches(':focus-visible');", entry),
                   what="Settings focused from the keyboard")
        wait_until(lambda: wd.execute("return getComputedStyle(document.querySelector(arguments[0])).opacity === '1';", tip),
                   what="the tooltip shown")
        # A point of the tooltip's own background, well inside the drawer's log.
        x, y, w, h = wd.execute(RECT, tip)
        point = (x + 3, y + h / 2)
        dx, dy, dw, dh = wd.execute(RECT, '[data-testid="console-log"]')
        self.assertTrue(dx + 8 < point[0] < dx + dw - 8 and dy + 8 < point[1] < dy + dh - 8,
                        f"the tooltip at {point} is not over the drawer's log {(dx, dy, dw, dh)}")
        seen = self.seen_at("rail-tooltip-console.png", *point)
        self.assertTrue(near(seen, DRAWER), f"the drawer shows {seen} there, not its background {DRAWER}: the tooltip is drawn over it")

    def test_with_a_rail_tooltip_shown_the_settings_overlay_covers_it(self):
        """Signed in (after the notifications test, by name)."""
        wd = self.wd
        wd.wait_for('[data-testid="main-layout"]')
        entry, tip = '[data-testid="nav-friends"]', '[data-testid="nav-friends"] [role="tooltip"]'
        # The real pointer rests on the rail's friends entry: its tooltip shows.
        wx, wy, _, _ = geometry(self.d, self.wid)
        x, y, w, h = wd.execute(RECT, entry)
        self.run_ok(["xdotool", "mousemove", str(wx + int(x + w / 2)), str(wy + int(y + h / 2))])
        wait_until(lambda: wd.execute("return getComputedStyle(document.querySelector(arguments[0])).opacity === '1';", tip),
                   what="the tooltip shown under the pointer")
        # A point of the tooltip's own background, left of its text.
        x, y, w, h = wd.execute(RECT, tip)
        point = (x + 3, y + h / 2)
        seen = self.seen_at("rail-tooltip.png", *point)
        self.assertTrue(near(seen, RAISED), f"the tooltip shows {seen}, not its raised background {RAISED}")
        # Ctrl+8 opens the settings over the rail, the pointer still where it was.
        self.keys("ctrl+8")
        wd.wait_for('[data-testid="settings-overlay"]')
        self.addCleanup(lambda: wd.execute("document.querySelector('[data-testid=\"settings-close\"]')?.click();"))
        seen = self.seen_at("rail-tooltip-settings.png", *point)
        self.assertFalse(near(seen, RAISED, slack=6), f"the tooltip is still drawn over the settings ({seen})")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
