"""The Debian package that scripts/package builds, checked with Debian's own tools: lintian,
desktop-file-validate and appstreamcli; its exact file list, its control data and what removing it
leaves behind."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

APP_ID = "org.qelm.launcher"
# Lintian warnings the package keeps, each explained in the README.
KEPT_WARNINGS = {"no-manual-page"}


def argument(name):
    return sys.argv[sys.argv.index(name) + 1]


VERSION = argument("--version")


def package_file():
    folder = argument("--package-dir")
    found = glob.glob(os.path.join(folder, "qelm-launcher_*.deb"))
    if len(found) != 1:
        raise SystemExit(f"expected one package in {folder}, found {found}")
    return found[0]


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = package_file()
        cls.tree = tempfile.mkdtemp(prefix="qelm-package-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tree], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_its_name_and_version_are_the_projects(self):
        self.assertEqual(os.path.basename(self.deb), f"qelm-launcher_{VERSION}_amd64.deb")
        self.assertEqual([self.field(f) for f in ("Package", "Version", "Architecture")],
                         ["qelm-launcher", VERSION, "amd64"])

    def test_it_holds_exactly_the_launcher_its_entry_icons_metadata_and_documents(self):
        listing = run("dpkg-deb", "--contents", self.deb).stdout.splitlines()
        entries = {}
        for line in listing:
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            entries[name.removeprefix("./").rstrip("/")] = (mode, owner)
        files = {name: mode for name, (mode, owner) in entries.items() if not mode.startswith("d")}
        self.assertEqual(files, {
            "usr/bin/qelm-launcher": "-rwxr-xr-x",
            "usr/lib/qelm-launcher/qelm-launcher": "-rwxr-xr-x",
            f"usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
            "usr/share/icons/hicolor/32x32/apps/org.qelm.launcher.png": "-rw-r--r--",
            "usr/share/icons/hicolor/128x128/apps/org.qelm.launcher.png": "-rw-r--r--",
            "usr/share/icons/hicolor/256x256/apps/org.qelm.launcher.png": "-rw-r--r--",
            f"usr/share/metainfo/{APP_ID}.metainfo.xml": "-rw-r--r--",
            "usr/share/doc/qelm-launcher/copyright": "-rw-r--r--",
            "usr/share/doc/qelm-launcher/changelog.gz": "-rw-r--r--",
        })
        # Only the folders that hold them, all root's, as every file is.
        folders = {name for name, (mode, _) in entries.items() if mode.startswith("d")}
        parents = {""}
        for name in files:
            while name:
                name = os.path.dirname(name)
                parents.add(name)
        self.assertEqual(folders, parents)
        self.assertEqual({owner for _, owner in entries.values()}, {"root/root"})
        self.assertEqual({mode for name, (mode, _) in entries.items() if name in folders}, {"drwxr-xr-x"})

        # Each icon is as large as its folder says.
        for size in (32, 128, 256):
            with open(os.path.join(self.tree, f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"), "rb") as f:
                head = f.read(24)
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (size, size))

    def test_removing_it_removes_every_file_it_installed_and_nothing_else(self):
        # No maintainer script that could make or keep a file, and no configuration file that a
        # removal would keep: dpkg removes exactly the files listed above.
        control = tempfile.mkdtemp(prefix="qelm-package-control-")
        try:
            subprocess.run(["dpkg-deb", "--control", self.deb, control], check=True)
            self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])
        finally:
            shutil.rmtree(control)

    def test_its_dependencies_come_from_the_program_and_the_libraries_it_opens(self):
        depends = [d.split()[0] for d in self.field("Depends").split(", ")]
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsecret-1-0", "libc6"):
            self.assertIn(needed, depends)
        # libcurl and the tray library are opened at run time, not through the loader.
        self.assertIn("libcurl4", depends)
        self.assertEqual([d.split()[0] for d in self.field("Recommends").split(", ")], ["libayatana-appindicator3-1"])
        # Each with the version dpkg-shlibdeps found.
        self.assertTrue(all(re.fullmatch(r"\S+ \(>= [^)]+\)", d) for d in self.field("Depends").split(", ")),
                        self.field("Depends"))
        self.assertTrue(self.field("Installed-Size").isdigit())

    def test_lintian_finds_no_error_and_only_the_kept_warnings(self):
        r = run("lintian", "--fail-on", "error", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tags = re.findall(r"^([EW]): qelm-launcher: (\S+)", r.stdout, re.MULTILINE)
        self.assertEqual([t for t in tags if t[0] == "E"], [], r.stdout)
        self.assertEqual({t for kind, t in tags} - KEPT_WARNINGS, set(), r.stdout)

    def test_the_menu_entry_is_valid_and_names_the_command_icon_and_window_class(self):
        path = os.path.join(self.tree, "usr/share/applications", APP_ID + ".desktop")
        r = run("desktop-file-validate", path)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(path) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual({k: entry.get(k) for k in ("Name", "Exec", "Icon", "Categories", "StartupWMClass",
                                                    "StartupNotify", "Type")},
                         {"Name": "Qelm Client", "Exec": "qelm-launcher", "Icon": APP_ID, "Categories": "Game;",
                          "StartupWMClass": APP_ID, "StartupNotify": "true", "Type": "Application"})
        self.assertTrue(entry.get("Comment"))
        self.assertTrue(os.access(os.path.join(self.tree, "usr/bin", entry["Exec"]), os.X_OK))

    def test_the_appstream_metadata_is_valid_and_describes_this_release(self):
        path = os.path.join(self.tree, "usr/share/metainfo", APP_ID + ".metainfo.xml")
        r = run("appstreamcli", "validate", "--no-net", path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        root = ET.parse(path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), APP_ID)
        for tag in ("name", "summary", "project_license", "metadata_license"):
            self.assertTrue((root.findtext(tag) or "").strip(), tag)
        self.assertTrue(root.findall("description/p"))
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", APP_ID + ".desktop"))
        self.assertIsNotNone(root.find("content_rating[@type='oars-1.1']"))
        release = root.find("releases/release")
        self.assertEqual(release.get("version"), VERSION)
        self.assertRegex(release.get("date"), r"^\d{4}-\d{2}-\d{2}$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
