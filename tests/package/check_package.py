"""The Debian package that scripts/package builds, checked with Debian's own tools: lintian,
desktop-file-validate and appstreamcli; its exact file list, its control data and what removing it
leaves behind. With --repository URL, the package is one that names the project's apt repository
at URL: its keyring, source and pin are checked as well."""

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


def argument(name, default=None):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv or default is None else default


VERSION = argument("--version")
REPOSITORY = argument("--repository", "")
KEYRING = "usr/share/keyrings/qelm-launcher-archive-keyring.pgp"
SOURCE = "etc/apt/sources.list.d/qelm-launcher.sources"
PIN = "etc/apt/preferences.d/qelm-launcher.pref"
# What a package that names the repository holds besides the launcher.
REPOSITORY_FILES = {KEYRING, SOURCE, PIN, "usr/share/lintian/overrides/qelm-launcher"}


def stanzas(path):
    """The records of a deb822 file (sources, preferences), each a dict of its fields, comments left out."""
    with open(path) as f:
        text = "".join(line for line in f if not line.startswith("#"))
    records = []
    for block in text.strip().split("\n\n"):
        record = {}
        for line in block.splitlines():
            key, value = line.split(":", 1)
            record[key] = (record[key] + "\n" if key in record else "") + value.strip()
        records.append(record)
    return records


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
        beside = {name: "-rw-r--r--" for name in REPOSITORY_FILES} if REPOSITORY else {}
        self.assertEqual(files, beside | {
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
        # removal would keep: dpkg removes exactly the files listed above. A package that names the
        # repository has the source and the pin as configuration files, and the scripts that take
        # them out of apt's sight on removal (tried in a root of its own below).
        control = tempfile.mkdtemp(prefix="qelm-package-control-")
        try:
            subprocess.run(["dpkg-deb", "--control", self.deb, control], check=True)
            if not REPOSITORY:
                self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])
                return
            self.assertEqual(sorted(os.listdir(control)), ["conffiles", "control", "md5sums", "postrm", "preinst"])
            with open(os.path.join(control, "conffiles")) as f:
                self.assertEqual(f.read().splitlines(), ["/" + PIN, "/" + SOURCE])
            with open(os.path.join(control, "md5sums")) as f:
                self.assertFalse([line for line in f if " etc/" in line])
        finally:
            shutil.rmtree(control)

    def test_installing_removing_and_purging_it_leave_nothing_of_it_and_keep_the_rest(self):
        # dpkg in a root of its own, its maintainer scripts run there ($DPKG_ROOT) with nothing of
        # the machine touched. The package's dependencies are not installed there.
        root = tempfile.mkdtemp(prefix="qelm-package-root-")
        try:
            os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
            os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
            open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            # The administrator's own source and preferences, which nothing of the package touches.
            theirs = {"etc/apt/sources.list.d/debian.sources": "Types: deb\n", "etc/apt/preferences.d/theirs": "x\n"}
            for name, text in theirs.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--log=/dev/null"]
            if os.geteuid() != 0:
                dpkg.append("--force-not-root")

            def do(*args):
                r = run(*dpkg, *args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            def files():
                found = set()
                for folder, _, names in os.walk(root):
                    found |= {os.path.relpath(os.path.join(folder, n), root) for n in names}
                return {f for f in found if not f.startswith("var/lib/dpkg/")}

            ours = {line.split(None, 5)[5].removeprefix("./")
                    for line in run("dpkg-deb", "--contents", self.deb).stdout.splitlines() if not line.startswith("d")}
            do("--install", self.deb)
            self.assertEqual(files(), set(theirs) | ours)

            # Removed: its source and pin are out of apt's sight (apt passes over ".dpkg-remove") and
            # its keyring is gone; the administrator's files stay.
            do("--remove", "qelm-launcher")
            set_aside = {SOURCE + ".dpkg-remove", PIN + ".dpkg-remove"} if REPOSITORY else set()
            self.assertEqual(files(), set(theirs) | set_aside)
            if REPOSITORY:
                # A reinstall names the repository again, with the administrator's change to the
                # source kept, as dpkg keeps a changed configuration file.
                with open(os.path.join(root, SOURCE + ".dpkg-remove"), "a") as f:
                    f.write("Enabled: no\n")
                do("--install", self.deb)
                self.assertEqual(files(), set(theirs) | ours)
                with open(os.path.join(root, SOURCE)) as f:
                    self.assertTrue(f.read().endswith("Enabled: no\n"))
                do("--remove", "qelm-launcher")

            # Purged: nothing of it stays, and the administrator's files are as they were.
            do("--purge", "qelm-launcher")
            self.assertEqual(files(), set(theirs))
            for name, text in theirs.items():
                with open(os.path.join(root, name)) as f:
                    self.assertEqual(f.read(), text)
        finally:
            shutil.rmtree(root)

    @unittest.skipUnless(REPOSITORY, "the package names no repository")
    def test_its_source_names_the_repository_with_its_keyring_and_its_pin_lets_it_ship_the_launcher_alone(self):
        # The certificate is binary, as apt reads a keyring, and holds one key.
        keyring = os.path.join(self.tree, KEYRING)
        with open(keyring, "rb") as f:
            self.assertFalse(f.read().startswith(b"-----BEGIN"))
        # gpg makes a keyring of its own where it is pointed: a throwaway one, not the user's.
        home = tempfile.mkdtemp(prefix="qelm-package-gnupg-")
        try:
            keys = run("gpg", "--homedir", home, "--show-keys", "--with-colons", keyring)
        finally:
            shutil.rmtree(home)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        self.assertEqual(len([line for line in keys.stdout.splitlines() if line.startswith("pub:")]), 1)

        self.assertEqual(stanzas(os.path.join(self.tree, SOURCE)), [{
            "Types": "deb", "URIs": REPOSITORY, "Suites": "stable", "Components": "main",
            "Signed-By": "/" + KEYRING}])
        host = re.match(r"https?://([^/:]+)", REPOSITORY).group(1)
        pins = [{k: v for k, v in record.items() if k != "Explanation"}
                for record in stanzas(os.path.join(self.tree, PIN))]
        self.assertEqual(pins, [
            {"Package": "qelm-launcher", "Pin": f'origin "{host}"', "Pin-Priority": "500"},
            {"Package": "*", "Pin": f'origin "{host}"', "Pin-Priority": "-1"}])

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
