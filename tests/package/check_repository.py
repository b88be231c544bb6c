"""The project's apt repository as apt sees it, with nothing installed on the machine: keys made
here, packages of this build (scripts/package --build-dir) naming a repository that
scripts/repository makes and a server on 127.0.0.1 serves, and apt with its own state, cache and
configuration, reading the package's own source, keyring and pin."""

import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.path.abspath(sys.argv[sys.argv.index("--build-dir") + 1])
KEYRING = "usr/share/keyrings/qelm-launcher-archive-keyring.pgp"
SOURCE = "etc/apt/sources.list.d/qelm-launcher.sources"
PIN = "etc/apt/preferences.d/qelm-launcher.pref"


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def checked(*args, **kw):
    r = run(*args, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{args} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def all_made(lines, **kw):
    """Runs the command lines at once, each its output kept, and fails with the first that failed."""
    running = [subprocess.Popen(line, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
               for line in lines]
    for p, out in [(p, p.communicate()[0]) for p in running]:
        if p.returncode != 0:
            raise AssertionError(f"{p.args} failed ({p.returncode}):\n{out}")


def stop(p):
    if p.poll() is None:
        p.kill()
    p.wait()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class RepositoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qelm-repository-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        # The server serves whatever `served` leads to: the repository, or a forged one in its place.
        cls.served = cls.path("served")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=cls.served))
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}"

        cls.project = cls.key("project", passphrase="open sesame")
        cls.other = cls.key("other")
        # The release before and the release after, from the same build; the package carries the
        # certificate only. The one names the repository by the options, the other by the build's
        # values, as a release build does: this build's launcher and cache, with the two values set.
        # The one is given the certificate, the other the secret key, whose passphrase it never needs.
        release_build = cls.path("release-build")
        os.mkdir(release_build)
        os.symlink(os.path.join(BUILD_DIR, "qelm-launcher"), os.path.join(release_build, "qelm-launcher"))
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
        for name, value in (("QELM_APT_REPOSITORY:STRING", cls.url),
                            ("QELM_APT_SIGNING_KEY:FILEPATH", cls.project + ".protected")):
            cache, found = re.subn(rf"^{name}=.*$", lambda _: f"{name}={value}", cache, flags=re.MULTILINE)
            if found != 1:
                raise AssertionError(f"the build's cache holds no {name}")
        with open(os.path.join(release_build, "CMakeCache.txt"), "w") as f:
            f.write(cache)
        package = os.path.join(CHECKOUT, "scripts/package")
        all_made([[package, "--build-dir", BUILD_DIR, "--out", cls.path("0.1.19"), "--repository", cls.url,
                   "--signing-key", cls.project + ".pgp", "--version", "0.1.19"],
                  [package, "--build-dir", release_build, "--out", cls.path("0.1.20"), "--version", "0.1.20"]])
        cls.old = cls.path("0.1.19", "qelm-launcher_0.1.19_amd64.deb")
        cls.new = cls.path("0.1.20", "qelm-launcher_0.1.20_amd64.deb")
        # The package checks on the earlier release, with a home of their own, run beside everything
        # below: the test that reads their answer sorts last.
        cls.checks_home = cls.path("home")
        os.mkdir(cls.checks_home)
        with open(cls.path("checks.log"), "w") as log:
            cls.checks = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "check_package.py"), "--package-dir", cls.path("0.1.19"),
                 "--version", "0.1.19", "--repository", cls.url], stdout=log, stderr=subprocess.STDOUT,
                env=os.environ | {"HOME": cls.checks_home})
        cls.addClassCleanup(stop, cls.checks)
        # Another package in the same repository, which the pin must keep from being installed.
        extra = cls.path("extra", "DEBIAN")
        os.makedirs(extra)
        with open(os.path.join(extra, "control"), "w") as f:
            f.write("Package: qelm-extra\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@qelm.example>\n"
                    "Description: not the launcher\n shipped beside it\n")
        checked("dpkg-deb", "--root-owner-group", "--build", os.path.dirname(extra), cls.path("qelm-extra_1.0_all.deb"))
        # The same repository signed by the key as it is and under its passphrase, and a forged one.
        # None of them leaves a keyring in the home.
        cls.home = cls.path("scripts-home")
        os.mkdir(cls.home)
        all_made([[os.path.join(CHECKOUT, "scripts/repository"), "--signing-key", *key, "--out", cls.path(name),
                   cls.new, cls.path("qelm-extra_1.0_all.deb")]
                  for name, key in (("repository", [cls.project + ".secret"]),
                                    ("protected", [cls.project + ".protected", "--passphrase-file",
                                                   cls.project + ".passphrase"]),
                                    ("forged", [cls.other + ".secret"]))], env=os.environ | {"HOME": cls.home})

        # The installed release, as dpkg would have unpacked it.
        cls.tree = cls.path("installed")
        checked("dpkg-deb", "-x", cls.old, cls.tree)
        cls.make_apt()

    @classmethod
    def path(cls, *parts):
        return os.path.join(cls.dir, *parts)

    @classmethod
    def key(cls, name, passphrase=None):
        """A throwaway signing key in a keyring of its own: NAME.secret and its certificate NAME.pgp; with
        a passphrase also NAME.protected, the same secret key protected by it, and NAME.passphrase."""
        home = cls.path("gnupg-" + name)
        os.mkdir(home, 0o700)
        gpg = ["gpg", "--homedir", home, "--batch", "--quiet"]
        checked(*gpg, "--passphrase", "", "--quick-generate-key", f"Qelm {name} <{name}@qelm.example>", "ed25519",
                "sign", "never")
        base = cls.path(name)
        checked(*gpg, "--output", base + ".secret", "--export-secret-keys")
        checked(*gpg, "--output", base + ".pgp", "--export")
        if passphrase is not None:
            loopback = [*gpg, "--pinentry-mode", "loopback"]
            checked(*loopback, "--passphrase-fd", "0", "--passwd", f"{name}@qelm.example", input=passphrase + "\n")
            checked(*loopback, "--passphrase", passphrase, "--output", base + ".protected", "--export-secret-keys")
            with open(base + ".passphrase", "w") as f:
                f.write(passphrase + "\n")
        checked("gpgconf", "--homedir", home, "--kill", "gpg-agent")
        return base

    def serve(self, name):
        link = self.path("served.new")
        os.symlink(self.path(name), link)
        os.replace(link, self.served)

    @classmethod
    def make_apt(cls):
        """A state, cache and configuration of apt's for this test alone: the installed release in its
        status, and the package's own source with its keyring where the package put it (here, in the
        unpacked tree). apt reads this configuration first (APT_CONFIG), and it names the folders of the
        rest: nothing of the machine's /etc/apt applies, and none of its hooks runs (after an update, a
        refresh of the machine's AppStream catalogue, a call to PackageKit)."""
        cls.apt_root = cls.path("apt")
        for folder in ("state/lists/partial", "cache/archives/partial", "etc/apt.conf.d", "etc/sources.list.d",
                       "etc/preferences.d", "etc/trusted.gpg.d", "log"):
            os.makedirs(os.path.join(cls.apt_root, folder))
        folders = {"Dir::State": "state", "Dir::State::status": "status", "Dir::Cache": "cache", "Dir::Log": "log",
                   "Dir::Etc": "etc"}
        # Nothing is locked on the machine. As root apt downloads as its own user, which may not
        # enter these folders: the download runs as their owner.
        settings = {key: os.path.join(cls.apt_root, value) for key, value in folders.items()} | \
            {"Debug::NoLocking": "1"} | ({"APT::Sandbox::User": "root"} if os.geteuid() == 0 else {})
        cls.apt_config = os.path.join(cls.apt_root, "apt.conf")
        with open(cls.apt_config, "w") as f:
            f.write("".join(f'{key} "{value}";\n' for key, value in settings.items()))
        control = checked("dpkg-deb", "-f", cls.old)
        with open(os.path.join(cls.apt_root, "status"), "w") as f:
            f.write("Package: qelm-launcher\nStatus: install ok installed\n" +
                    "".join(line + "\n" for line in control.splitlines() if not line.startswith("Package:")))
        with open(os.path.join(cls.tree, SOURCE)) as f:
            source = f.read()
        if f"Signed-By: /{KEYRING}\n" not in source:
            raise AssertionError(f"the package's source names another keyring:\n{source}")
        with open(os.path.join(cls.apt_root, "etc/sources.list.d", os.path.basename(SOURCE)), "w") as f:
            f.write(source.replace("/" + KEYRING, os.path.join(cls.tree, KEYRING)))
        open(os.path.join(cls.apt_root, "etc/sources.list"), "w").close()

    def apt(self, *args, pin=True):
        """apt-get or apt-cache (args[0]) in this test's own apt, with the package's pin or without it."""
        pins = os.path.join(self.apt_root, "etc/preferences.d", os.path.basename(PIN))
        if pin:
            shutil.copy(os.path.join(self.tree, PIN), pins)
        elif os.path.exists(pins):
            os.remove(pins)
        return run(*args, env=os.environ | {"APT_CONFIG": self.apt_config})

    def update(self):
        # What an earlier update fetched goes first: each test sees only what its own update verified.
        shutil.rmtree(os.path.join(self.apt_root, "state/lists"))
        os.makedirs(os.path.join(self.apt_root, "state/lists/partial"))
        return self.apt("apt-get", "update")

    def policy(self, package, pin=True):
        """apt-cache policy of the package: its installed version and candidate (none for a package apt
        does not know), and the whole answer."""
        r = self.apt("apt-cache", "policy", package, pin=pin)
        self.assertEqual(r.returncode, 0, r.stderr)
        fields = dict(line.strip().split(": ", 1) for line in r.stdout.splitlines()[1:3])
        return fields.get("Installed"), fields.get("Candidate"), r.stdout

    def test_update_verifies_the_repository_and_offers_the_next_release_from_it(self):
        for repository in ("repository", "protected"):
            with self.subTest(repository):
                self.serve(repository)
                r = self.update()
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("W:", r.stderr)
                installed, candidate, answer = self.policy("qelm-launcher")
                self.assertEqual((installed, candidate), ("0.1.19", "0.1.20"), answer)
                # Its version has the launcher's pin; apt shows the repository's own, which holds for the rest.
                self.assertRegex(answer, rf"\n +0\.1\.20 500\n +-1 {self.url} stable/main amd64 Packages\n")
                # The repository's root holds the certificate the package ships.
                with open(self.path(repository, "qelm-launcher-archive-keyring.pgp"), "rb") as a, \
                        open(os.path.join(self.tree, KEYRING), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        # The next release names the repository as this one does.
        newer = self.path("0.1.20-tree")
        checked("dpkg-deb", "-x", self.new, newer)
        for name in (KEYRING, SOURCE, PIN):
            with open(os.path.join(newer, name), "rb") as a, open(os.path.join(self.tree, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_a_repository_signed_by_another_key_is_refused_and_nothing_of_it_offered(self):
        self.serve("forged")
        r = self.update()
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("NO_PUBKEY", r.stdout + r.stderr)
        self.assertIn("is not signed", r.stderr)
        for package in ("qelm-launcher", "qelm-extra"):
            self.assertNotIn(self.url, self.policy(package)[2])
        self.assertEqual(self.policy("qelm-launcher")[:2], ("0.1.19", "0.1.19"))

    def test_the_pin_lets_the_repository_ship_the_launcher_alone(self):
        self.serve("repository")
        self.assertEqual(self.update().returncode, 0)
        installed, candidate, answer = self.policy("qelm-extra")
        self.assertEqual((installed, candidate), ("(none)", "(none)"), answer)
        self.assertIn(f"-1 {self.url} stable/main amd64 Packages", answer)
        r = self.apt("apt-get", "--simulate", "install", "qelm-extra")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("has no installation candidate", r.stderr)
        # The launcher from it stays the candidate.
        self.assertEqual(self.policy("qelm-launcher")[:2], ("0.1.19", "0.1.20"))
        # Without the pin apt would install the other package from it.
        self.assertEqual(self.policy("qelm-extra", pin=False)[1], "1.0")

    def test_the_scripts_refuse_what_would_not_make_a_sound_source_or_repository(self):
        package = [os.path.join(CHECKOUT, "scripts/package"), "--build-dir", BUILD_DIR, "--out", "refused"]
        repository = [os.path.join(CHECKOUT, "scripts/repository"), "--signing-key"]
        key = ["--signing-key", self.project + ".pgp"]
        # A file of two keys, as exporting a whole keyring makes: the package would trust both.
        for kind in ("pgp", "secret"):
            with open(self.path(f"two.{kind}"), "wb") as two:
                for name in (self.project, self.other):
                    with open(f"{name}.{kind}", "rb") as f:
                        two.write(f.read())
        with open(self.path("wrong.passphrase"), "w") as f:
            f.write("open sesame!\n")
        not_plain = "not a plain http or https address"
        rows = [
            ("credentials in the address", package + ["--repository", "https://user:secret@qelm.example/apt"] + key,
             not_plain),
            ("a field of its own in the source", package + ["--repository", self.url + "\nTypes: deb-src"] + key,
             not_plain),
            ("another scheme", package + ["--repository", "ftp://qelm.example/apt"] + key, not_plain),
            ("a repository without its key", package + ["--repository", self.url], "needs the key that signs it"),
            ("a key without a repository", package + key, "without a repository"),
            ("a version that is a path", package + ["--version", "0.1.20/../../x"], "not a package version"),
            ("a certificate file of two keys",
             package + ["--repository", self.url, "--signing-key", self.path("two.pgp")], "holds 2 OpenPGP keys"),
            ("a repository signed from a file of two keys",
             repository + [self.path("two.secret"), "--out", "refused", self.new], "holds 2 OpenPGP keys"),
            ("a repository signed with a certificate",
             repository + [self.project + ".pgp", "--out", "refused", self.new], "holds no secret key"),
            ("a repository in a folder that holds files",
             repository + [self.project + ".secret", "--out", self.path("0.1.19"), self.new], "already holds files"),
            # Without a terminal nobody can be asked for the passphrase.
            ("a repository signed by a key whose passphrase is not given",
             repository + [self.project + ".protected", "--out", "refused", self.new],
             "is protected by a passphrase: give it in a file with --passphrase-file FILE"),
            ("a repository signed by a key with a wrong passphrase",
             repository + [self.project + ".protected", "--passphrase-file", self.path("wrong.passphrase"),
                           "--out", "refused", self.new], "was not unlocked"),
        ]
        # The rows run at once, each in a folder of its own, where `refused` is the folder it would make.
        running = []
        for n, (what, line, said) in enumerate(rows):
            folder = self.path("rows", str(n))
            os.makedirs(folder)
            running.append((what, said, folder, subprocess.Popen(
                line, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, env=os.environ | {"HOME": self.home})))
        for what, said, folder, p in running:
            out, err = p.communicate()
            with self.subTest(what):
                self.assertEqual(p.returncode, 1, out + err)
                self.assertIn(said, err)
                refused = os.path.join(folder, "refused")
                self.assertFalse(os.path.exists(refused) and os.listdir(refused))
        self.assertEqual(os.listdir(self.path("0.1.19")), ["qelm-launcher_0.1.19_amd64.deb"])
        self.assertEqual(os.listdir(self.home), [])

    def test_with_the_repository_named_the_package_passes_the_package_checks(self):
        self.checks.wait()
        with open(self.path("checks.log")) as f:
            self.assertEqual(self.checks.returncode, 0, f.read())
        # The checks leave their home as they found it (no keyring of the user's made).
        self.assertEqual(os.listdir(self.checks_home), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
