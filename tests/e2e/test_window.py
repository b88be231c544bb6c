"""The main window in a real desktop: the 3 s fallback, starting minimized, the second start
and what closing the window does."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, launcher_path, wait_until  # noqa: E402

SHOTS = os.environ.get("QELM_E2E_SHOTS")  # keep screenshots here when set


class WindowTest(unittest.TestCase):
    def test_window_appears_by_itself_when_the_page_never_shows_it(self):
        # The end-to-end page never shows the window: only the fallback can.
        with Desktop("fallback") as d:
            started = time.monotonic()
            launcher = d.launch()
            wait_until(d.main_window_visible, timeout=20, interval=0.05, what="the window")
            self.assertGreaterEqual(time.monotonic() - started, 3.0, "shown before the fallback's 3 s")
            self.assertTrue(launcher.alive())
            # It renders: the page's green banner comes on screen, and before it only the
            # window's own dark background (never white).
            shot = os.path.join(SHOTS or d.path(), "fallback-window.png")
            seen = []

            def banner():
                seen.append(d.pixel(d.screenshot(shot), 640, 20))
                return seen[-1] == (0x2E, 0x7D, 0x32)

            wait_until(banner, timeout=20, interval=0.3, what="the page on screen")
            # Until the window first paints, the screen still shows the bare black root there.
            painted = seen[next(i for i, p in enumerate(seen) if p != (0, 0, 0)):]
            self.assertTrue(all(p in ((7, 9, 13), (0x2E, 0x7D, 0x32)) for p in painted), seen)

    def test_minimized_start_and_second_starts(self):
        with Desktop("second-start") as d:
            first = d.launch("--minimized")
            wait_until(lambda: d.name_owner_pid() == first.pid, what="the first instance")
            # Past the fallback's 3 s: a timer's deadline, which no event announces.
            time.sleep(5)
            self.assertFalse(d.main_window_visible(), "a minimized start showed the window")

            # A start at login while running changes nothing.
            r = d.run([first.proc.args[0], "--minimized"], env={"QELM_DEV": "1", "QELM_TEST_PAGE": "1"})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(d.settled())
            self.assertFalse(d.main_window_visible())

            # Any other start hands over its arguments and folder, ends with 0 and raises the
            # window; it builds nothing of its own.
            other = d.path("some folder")
            os.makedirs(other)
            start = time.monotonic()
            r = d.run([first.proc.args[0], "--flag", "two words"], cwd=other,
                      env={"XDG_DATA_HOME": d.path("second-data"), "XDG_CONFIG_HOME": d.path("second-config")})
            self.assertEqual(r.returncode, 0, r.stderr)
            # A guard against a hand-over that never ends; on two cores busy with other work it
            # takes tens of seconds.
            self.assertLess(time.monotonic() - start, 50)
            wait_until(d.main_window_visible, what="the raised window")
            self.assertTrue(first.alive())
            self.assertEqual(d.name_owner_pid(), first.pid)
            self.assertFalse(os.path.exists(d.path("second-data")))
            self.assertFalse(os.path.exists(d.path("second-config")))

    def test_a_second_start_needs_no_display(self):
        with Desktop("no-display") as d:
            first = d.launch("--minimized")
            wait_until(lambda: d.name_owner_pid() == first.pid, what="the first instance")
            env = {"DISPLAY": ""}
            r = d.run([first.proc.args[0]], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(d.main_window_visible, what="the raised window")

    def close_with_window_manager(self, d):
        wid = wait_until(lambda: d.visible_windows() and d.visible_windows()[0], what="the window")
        r = d.run(["xdotool", "windowactivate", "--sync", str(wid)])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = d.run(["xdotool", "key", "--clearmodifiers", "alt+F4"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_close_hides_while_running_in_background(self):
        with Desktop("close-hides", window_manager=True, tray_host=True) as d:
            launcher = d.launch()
            # Hidden only once the tray shows the way back.
            wait_until(d.tray_items, what="the tray item")
            self.close_with_window_manager(d)
            wait_until(lambda: not d.main_window_visible(), what="the hidden window")
            # A second start brings it back: the same launcher, which did not quit meanwhile.
            r = d.run([launcher.proc.args[0]])
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_until(d.main_window_visible, what="the window again")
            self.assertTrue(launcher.alive())
            self.assertEqual(d.name_owner_pid(), launcher.pid)

    def test_close_quits_without_running_in_background_or_without_a_tray_icon(self):
        # Running in the background but with no icon on a panel (no panel, or no tray library),
        # a hidden window could not be brought back: close quits, and the launcher says why once.
        cases = [("off", {"run_in_background": False}, {}, True, None),
                 ("no-panel", {}, {}, False, "no tray icon is shown"),
                 ("no-library", {}, {"QELM_TEST_TRAY_LIBRARY": "libqelm-no-such-indicator.so.1"}, False, "no tray icon")]
        for name, settings, env, panel, notice in cases:
            with self.subTest(name), Desktop(f"close-quits-{name}", window_manager=True, tray_host=panel) as d:
                d.write_settings(settings)
                launcher = d.launch(env=env)
                if panel:
                    wait_until(d.tray_items, what="the tray item")
                self.close_with_window_manager(d)
                self.assertEqual(launcher.wait(timeout=30), 0)
                self.assertIsNone(d.name_owner_pid())
                if notice:
                    log = launcher.log()
                    self.assertEqual(log.count(notice), 1, log)
                    self.assertIn("closing the window quits the launcher", log)


class WindowManagerTest(unittest.TestCase):
    """The page's window requests under a real window manager."""

    def test_page_moves_sizes_and_minimises_the_window(self):
        with Desktop("window-manager", window_manager=True, tray_host=True) as d:
            wd = d.webdriver()
            try:
                wd.window("show")
                wd_state = lambda: wd.window("state")  # noqa: E731
                wait_until(lambda: wd_state()["visible"] and wd_state()["focused"], what="shown and focused")
                wid = d.visible_windows()[0]

                # Never smaller than 1024 x 680.
                d.run(["xdotool", "windowsize", "--sync", str(wid), "600", "400"])
                wait_until(lambda: geometry(d, wid)[2:] >= (1024, 680), what="the window at its least size or more")

                wd.window("toggle_maximize")
                wait_until(lambda: wd_state()["maximized"], what="maximised")
                self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", d.window_state(wid))
                wd.window("toggle_maximize")
                wait_until(lambda: not wd_state()["maximized"], what="restored")

                # Dragged by the page while the button is held.
                d.run(["xdotool", "windowmove", "--sync", str(wid), "50", "50"])
                before = geometry(d, wid)
                d.run(["xdotool", "mousemove", str(before[0] + 300), str(before[1] + 10), "mousedown", "1"])
                wd.window("start_drag")
                d.run(["xdotool", "mousemove", str(before[0] + 340), str(before[1] + 70), "sleep", "0.3",
                       "mousemove", str(before[0] + 380), str(before[1] + 130), "sleep", "0.3", "mouseup", "1"])
                wait_until(lambda: geometry(d, wid)[:2] != before[:2], what="the window to move")
                after = geometry(d, wid)
                self.assertAlmostEqual(after[0] - before[0], 80, delta=10)
                self.assertAlmostEqual(after[1] - before[1], 120, delta=10)

                # Minimised by the page; a second start brings it back.
                wd.window("minimize")
                wait_until(lambda: wd_state()["minimized"], what="minimised")
                r = d.run([launcher_path()])
                self.assertEqual(r.returncode, 0, r.stderr)
                wait_until(lambda: not wd_state()["minimized"] and wd_state()["visible"], what="unminimised")

                # Friend requests while the window was away: its next focus jumps to the friends
                # page once, however many came.
                wd.execute("window.qelmTest.record();")
                wd.call_ok("__ready")
                wd.window("minimize")
                wait_until(lambda: wd_state()["minimized"], what="minimised")
                for _ in range(2):
                    wd.call_ok("__test", {"op": "pending_friends"})
                events = lambda: wd.execute("return window.qelmTest.events;")  # noqa: E731
                self.assertEqual(events(), [])
                for _ in range(2):
                    self.assertEqual(d.run([launcher_path()]).returncode, 0)
                    wait_until(lambda: wd_state()["focused"], what="focused")
                    wd.window("minimize")
                    wait_until(lambda: not wd_state()["focused"], what="unfocused")
                wait_until(lambda: events() == [["app://navigate", "friends"]], what="one jump to the friends page")

                # The page's close is the close button's: running in the background, it hides.
                wd.window("close")
                wait_until(lambda: not wd_state()["visible"], what="hidden by close")
                self.assertEqual(wd.call_ok("app_info")["version"], "0.1.19")
            finally:
                wd.quit()


def geometry(d, wid):
    """(x, y, width, height) of a window, frame excluded."""
    out = d.run(["xdotool", "getwindowgeometry", "--shell", str(wid)]).stdout.decode()
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
