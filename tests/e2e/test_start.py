"""Process start: without a display, the first-run login entry, the restart, and a start in German."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, WebDriver, free_port, launcher_path, start_mock_frontend, wait_until  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def alive(pid):
    """Running (an ended process that nobody has reaped yet counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


class StartTest(unittest.TestCase):
    def test_without_a_display_it_says_so(self):
        with Desktop("headless") as d:
            r = d.run([launcher_path()], env={"DISPLAY": "", "QELM_DEV": "1"})
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"no display available", r.stderr)
            self.assertIsNone(d.name_owner_pid())

    def test_automation_it_does_not_allow_ends_the_start_with_the_variable_named(self):
        allow = b"QELM_TEST_AUTOMATION=1"
        with Desktop("automation-refused") as d:
            # As WebKitWebDriver starts it: the driver must not be left waiting for ever.
            port = free_port()
            log = d.path("webdriver.log")
            with open(log, "wb") as out:
                driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env={**d.env, "QELM_DEV": "1"},
                                          stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            d.procs.append((driver, True))
            wd = WebDriver(port)
            wait_until(wd.ready, timeout=30, what="WebKitWebDriver")
            # The session may never answer; the launcher's line is what counts.
            threading.Thread(target=lambda: self.try_session(wd), daemon=True).start()
            wait_until(lambda: allow in open(log, "rb").read(), timeout=60, what="the launcher naming the variable")

            # Its exit status says it did not start.
            r = d.run([launcher_path()], env={"QELM_DEV": "1", "WEBKIT_INSPECTOR_SERVER": "127.0.0.1:9"})
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)
            self.assertIn(allow, r.stderr)
            self.assertIsNone(d.name_owner_pid())

    @staticmethod
    def try_session(wd):
        try:
            wd.new_session(launcher_path(), [])
        except Exception:  # refused or cut off: either way no session
            pass

    def test_an_unusable_application_folder_stops_the_start(self):
        with Desktop("no-app-folder") as d:
            # The data home is a file: no application folder can be made under it.
            with open(d.path("data-file"), "w") as f:
                f.write("x")
            launcher = d.launch(env={"XDG_DATA_HOME": d.path("data-file")})
            self.assertEqual(launcher.wait(timeout=60), -signal.SIGABRT)
            self.assertIn("File error", launcher.log())
            self.assertFalse(d.main_window_visible())

    def test_first_start_adds_a_login_entry_that_survives_odd_paths(self):
        with Desktop("autostart") as d:
            # A copy of the launcher in a folder whose name needs quoting in an Exec line.
            folder = d.path('odd "dir" with $pace & `ticks`')
            os.makedirs(folder)
            binary = os.path.join(folder, "qelm-launcher")
            shutil.copy2(launcher_path(), binary)
            entry = os.path.join(d.env["XDG_CONFIG_HOME"], "autostart", "org.qelm.launcher.desktop")
            settings = os.path.join(d.app_dir(), "settings.json")
            # The command runner on the same fresh home cannot write the entry, so it leaves
            # the first-run step to the launcher.
            cli = os.path.join(folder, "qelm-cli")
            shutil.copy2(os.path.join(os.path.dirname(launcher_path()), "qelm-cli"), cli)
            subprocess.run([cli, "app_info"], env=d.env, check=True, capture_output=True, timeout=60)
            self.assertFalse(os.path.exists(entry))
            self.assertFalse(os.path.exists(settings))
            launcher = d.launch("--minimized", binary=binary)
            wait_until(lambda: os.path.exists(entry), what="the login entry")
            info = Gio.DesktopAppInfo.new_from_filename(entry)
            self.assertIsNotNone(info)
            ok, argv = GLib.shell_parse_argv(info.get_commandline())
            self.assertTrue(ok)
            self.assertEqual(argv, [binary, "--minimized"])
            self.assertEqual(info.get_name(), "Qelm Client")
            self.assertTrue(launcher.alive())
            # The choice is applied once: the settings remember it.
            wait_until(lambda: os.path.exists(settings), what="settings.json")
            with open(settings) as f:
                self.assertIs(json.load(f)["autostart_applied"], True)
            # The web view keeps its data in the application folder.
            wait_until(lambda: os.path.isdir(os.path.join(d.app_dir(), "webview")), what="the web view's folder")

    def test_restart_twice_leaves_one_launcher_with_the_same_arguments(self):
        with Desktop("restart") as d:
            # Run as an AppImage would: its program runs from its mount (APPDIR), and a restart starts
            # the file APPIMAGE names, which notes each start and runs the program in its mount.
            mount = d.path("mount")
            os.makedirs(mount)
            program = os.path.join(mount, "qelm-launcher")
            shutil.copy2(launcher_path(), program)
            appimage, starts = d.path("Qelm Client.AppImage"), d.path("appimage-starts")
            with open(appimage, "w") as f:
                f.write(f'#!/bin/sh\necho started >> {shlex.quote(starts)}\nexec {shlex.quote(program)} "$@"\n')
            os.chmod(appimage, 0o755)
            first = d.launch("--minimized", "two words", binary=program, env={"APPIMAGE": appimage, "APPDIR": mount})
            wait_until(lambda: d.name_owner_pid() == first.pid, what="the first instance")
            pids = [first.pid]
            try:
                for restarts in range(1, 3):
                    self.assertEqual(d.activate_action("test-restart").returncode, 0)
                    new = wait_until(lambda: (p := d.name_owner_pid()) and p not in pids and p, what="the new launcher")
                    wait_until(lambda: not alive(pids[-1]), what="the old launcher to end")
                    pids.append(new)
                    self.assertEqual(cmdline(new)[1:], ["--minimized", "two words"])
                    self.assertEqual(os.readlink(f"/proc/{new}/exe"), program)
                    with open(starts) as f:
                        self.assertEqual(f.read(), "started\n" * restarts)
                self.assertEqual(first.wait(timeout=30), 0)
                self.assertTrue(d.settled())
                self.assertEqual(d.name_owner_pid(), pids[-1])
                self.assertEqual([p for p in pids if alive(p)], [pids[-1]])
            finally:
                for p in pids[1:]:
                    if alive(p):
                        os.kill(p, signal.SIGTERM)

    def test_a_start_in_austrian_german_shows_no_text_before_its_german(self):
        # The page as it stands: its language, the window's first control and the sign-in's heading.
        probe = """const m = document.querySelector('[data-testid="window-minimize"]');
                   const s = document.querySelector('[data-testid="signin-form"] h1');
                   return [document.documentElement.lang, m && m.getAttribute('aria-label'), s && s.textContent.trim()];"""
        with Desktop("german", env={"LANGUAGE": "de_AT"}) as d:
            wd = start_mock_frontend(d)
            try:
                # From the first look the driver gets until the sign-in shows: no language but German, no
                # English label. How early that first look comes depends on the machine.
                seen = []
                def signed_in_screen():
                    now = wd.execute(probe)
                    if not seen or seen[-1] != now:
                        seen.append(now)
                    return now[2]
                wait_until(signed_in_screen, interval=0.01, what="the sign-in screen")
                self.assertEqual([s for s in seen if s[0] not in ("", "de") or s[1] not in (None, "Minimieren")], [], seen)
                self.assertEqual(seen[-1], ["de", "Minimieren", "Willkommen zurück"], seen)
            finally:
                wd.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
