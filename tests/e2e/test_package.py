"""The Debian package's launcher, unpacked (dpkg-deb -x) into a folder the launcher cannot write, as
a package install stands for a player: its window's class is its menu entry's, its data lives in the
application folder, it offers no updates of its own, its login entry names its command, the tray
works and a second start from the menu hands over to the first."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, quit_launcher, wait_until  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

APP_ID = "org.qelm.launcher"


def package_file():
    """The one package in the folder given with --package-dir."""
    folder = sys.argv[sys.argv.index("--package-dir") + 1]
    found = glob.glob(os.path.join(folder, "qelm-launcher_*.deb"))
    if len(found) != 1:
        raise SystemExit(f"expected one package in {folder}, found {found}")
    return found[0]


def read_entry(path):
    """A desktop entry's keys, and the command line it starts (these entries take no arguments)."""
    entry = GLib.KeyFile()
    entry.load_from_file(path, GLib.KeyFileFlags.NONE)
    keys = {k: entry.get_string("Desktop Entry", k) for k in entry.get_keys("Desktop Entry")[0]}
    ok, argv = GLib.shell_parse_argv(keys["Exec"])
    if not ok or any(a.startswith("%") for a in argv):
        raise AssertionError(f"{path}: unexpected Exec line {keys['Exec']!r}")
    return keys, argv


def desktop_starts(path):
    """Whether a desktop starts the entry at all: GLib passes over one whose TryExec names no program."""
    try:
        return Gio.DesktopAppInfo.new_from_filename(path) is not None
    except TypeError:  # PyGObject's answer to a constructor that returned NULL
        return False


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(v.decode().split("=", 1) for v in f.read().split(b"\0") if b"=" in v)


class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="qelm-e2e-package-tree-")
        subprocess.run(["dpkg-deb", "-x", package_file(), self.tree], check=True)
        self.lib = os.path.join(self.tree, "usr/lib/qelm-launcher")
        self.command = os.path.join(self.tree, "usr/bin/qelm-launcher")
        # As a package install leaves the launcher's folder to a player: not writable. Root may write
        # any folder, so as root the launcher runs without that right.
        os.chmod(self.lib, 0o555)
        self.unprivileged = []
        if os.geteuid() == 0:
            self.unprivileged = ["/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"]
            if subprocess.run(self.unprivileged + ["/bin/true"]).returncode != 0:
                self.skipTest("setpriv cannot take root's right to write any folder here")

    def tearDown(self):
        os.chmod(self.lib, 0o755)
        shutil.rmtree(self.tree, ignore_errors=True)

    def start(self, d, argv, path=None):
        """A launcher started with `argv` as a player's session would (the command found in PATH)."""
        program = shutil.which(argv[0], path=path) if "/" not in argv[0] else argv[0]
        self.assertIsNotNone(program, argv)
        line = self.unprivileged + [program, *argv[1:]]
        return d.launch(*line[1:], binary=line[0], env={"PATH": path} if path else None)

    def test_the_unpacked_package_runs_as_an_installed_launcher(self):
        menu_entry = os.path.join(self.tree, "usr/share/applications", APP_ID + ".desktop")
        menu, menu_argv = read_entry(menu_entry)
        with Desktop("package", tray_host=True) as d:
            # No data folder chosen beforehand: the start chooses it.
            os.remove(os.path.join(d.app_dir(), "data_location.json"))
            line = self.unprivileged + [self.command]
            wd = d.webdriver(*line[1:], binary=line[0])
            try:
                wd.execute("window.qelmTest.record();")
                wd.call_ok("__ready")
                pid = d.name_owner_pid()
                self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(self.lib, "qelm-launcher"))
                # Without a configured service the command starts the mock service.
                self.assertEqual(environ(pid).get("QELM_MOCK"), "1")
                info = wd.call_ok("app_info")
                # Its package names no repository: whoever installed it updates it.
                self.assertEqual((info["mock"], info["updates_by_system"], info["package_repository"]),
                                 (True, True, False))

                # Its file cannot be replaced: no update is offered, none installed, nothing fetched.
                self.assertIsNone(wd.call_ok("update_check"))
                start = len(wd.execute("return window.qelmTest.events;"))
                r = wd.call("update_install")
                self.assertEqual((r["status"], json.loads(r["body"])),
                                 (400, {"kind": "not_found", "message": "No update available"}))
                self.assertEqual(wd.call("__test", {"op": "emit", "events": [{"event": "test://marker",
                                                                              "payload": None}]})["status"], 200)
                got = wait_until(lambda: (e := wd.execute("return window.qelmTest.events;")[start:]) and e,
                                 what="the marker")
                self.assertEqual(got, [["test://marker", None]])

                # The portable folder's probe failed: the data lives in the application folder.
                self.assertEqual(wd.call_ok("data_dir_info")["path"], d.app_dir())
                with open(os.path.join(d.app_dir(), "data_location.json")) as f:
                    self.assertEqual(json.load(f), {"path": d.app_dir()})
                self.assertEqual(sorted(os.listdir(self.lib)), ["qelm-launcher"])

                # The window's class is the one the menu entry names, both its name and its class part,
                # and so is the class of the window that leads the launcher's windows.
                wd.window("show")
                wid = wait_until(d.visible_windows, what="the window")[0]
                leader = d.run(["xprop", "-id", str(wid), "WM_CLIENT_LEADER"]).stdout.decode()
                found = re.search(r"window id # (0x[0-9a-f]+)", leader)
                self.assertIsNotNone(found, leader)
                for window in (wid, int(found.group(1), 16)):
                    wm_class = d.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout.decode()
                    self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [menu["StartupWMClass"]] * 2, wm_class)

                # The login entry starts the package's command, which prepares the environment, and
                # only while that command is there.
                login_entry = os.path.join(d.env["XDG_CONFIG_HOME"], "autostart", APP_ID + ".desktop")
                wait_until(lambda: os.path.exists(login_entry), what="the login entry")
                login, login_argv = read_entry(login_entry)
                self.assertEqual(login_argv, [self.command, "--minimized"])
                self.assertEqual(login.get("TryExec"), self.command)
                # With the command gone, as after the package's removal, a desktop passes over the entry.
                self.assertTrue(desktop_starts(login_entry))
                os.rename(self.command, self.command + ".removed")
                try:
                    self.assertFalse(desktop_starts(login_entry))
                finally:
                    os.rename(self.command + ".removed", self.command)

                items = len(wait_until(d.tray_items, what="the tray item"))

                # A second start from the menu hands over to the first and ends.
                path = os.path.dirname(self.command) + ":" + d.env["PATH"]
                second = self.start(d, menu_argv, path=path)
                self.assertEqual(second.wait(timeout=120), 0, second.log())
                self.assertTrue(d.settled())
                self.assertEqual(d.name_owner_pid(), pid)
            finally:
                quit_launcher(d, wd)

            # The login entry starts the launcher in the tray.
            at_login = self.start(d, login_argv)
            wait_until(lambda: d.name_owner_pid() == at_login.pid, timeout=120, what="the launcher from the login entry")
            self.assertEqual(environ(at_login.pid).get("QELM_MOCK"), "1")
            wait_until(lambda: len(d.tray_items()) > items, what="its tray item")
            self.assertTrue(d.settled())
            self.assertFalse(d.main_window_visible())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
