"""End-to-end test support: a private desktop per test and the real launcher in it.

Each `Desktop` has its own Xvfb (display number chosen by Xvfb itself), its own session
bus, its own HOME and XDG folders, and optionally metacity. Processes started here are
ended by their own ids when the desktop closes; the folder is removed.

WebDriver: `Desktop.webdriver()` starts WebKitWebDriver on a free port and opens a session
on the launcher binary; `WebDriver` speaks the W3C protocol over plain HTTP.
"""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
HERE = os.path.dirname(os.path.abspath(__file__))
# How WebKit writes a page console error to the launcher's standard output in development mode.
CONSOLE_ERROR = re.compile(r"^CONSOLE \S+ ERROR .*$", re.MULTILINE)
BUS_CONFIG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support",
                          "private-session-bus.conf")


def launcher_path():
    path = os.environ.get("QELM_LAUNCHER")
    if not path:
        for i, a in enumerate(sys.argv):
            if a == "--launcher" and i + 1 < len(sys.argv):
                path = sys.argv[i + 1]
    if not path or not os.path.exists(path):
        raise SystemExit("give the launcher with --launcher PATH or QELM_LAUNCHER")
    return os.path.abspath(path)


def artifacts_dir():
    """Where a test keeps what it leaves for people to look at (--artifacts DIR); made on demand."""
    path = None
    for i, a in enumerate(sys.argv):
        if a == "--artifacts" and i + 1 < len(sys.argv):
            path = sys.argv[i + 1]
    path = path or os.environ.get("QELM_E2E_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "qelm-e2e-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def wait_until(predicate, timeout=60.0, interval=0.1, what="condition"):
    """Polls until predicate() is truthy; answers its value or fails after `timeout` seconds.

    A poll looks at the page while it is being redrawn: an element that went while the predicate
    looked at it (`WebDriverError.element_gone`) is a moment of that redraw, so the poll tries again.
    Every other error ends the poll at once."""
    deadline = time.monotonic() + timeout
    gone = None
    while True:
        try:
            value = predicate()
        except WebDriverError as err:
            if not err.element_gone:
                raise
            value, gone = None, err
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}"
                                 + (f" (last: {gone})" if gone else ""))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def _kill(proc, group=False):
    """Ends a process we started; with `group`, also what it started (web processes and
    the like), which may outlive it."""
    if proc is None:
        return
    if group:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    elif proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    if group:
        deadline = time.monotonic() + 10
        while _group_alive(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Launcher:
    """A launcher process started directly (not through WebDriver)."""

    def __init__(self, desktop, proc, log_path):
        self.desktop = desktop
        self.proc = proc
        self.log_path = log_path

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc.poll() is None


class Desktop:
    def __init__(self, name, window_manager=False, env=None, secret_service=False, tray_host=False):
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"qelm-e2e-{name}-")
        self.procs = []  # (Popen, killed as a group)
        self.files = []
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith(("QELM_", "XDG_", "DBUS_", "WAYLAND_")) or k in ("DISPLAY", "APPIMAGE", "APPDIR", "WEBKIT_INSPECTOR_SERVER"):
                del self.env[k]
        home = self.path("home")
        runtime = self.path("runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env.update(
            HOME=home,
            XDG_DATA_HOME=self.path("home/.local/share"),
            XDG_CONFIG_HOME=self.path("home/.config"),
            XDG_CACHE_HOME=self.path("home/.cache"),
            XDG_RUNTIME_DIR=runtime,
            NO_AT_BRIDGE="1",
            GTK_A11Y="none",
            LANG="C.UTF-8",
        )
        self.env.pop("LANGUAGE", None)
        self.env.pop("LC_ALL", None)
        self.env.pop("LC_MESSAGES", None)
        if env:
            self.env.update(env)
        # A first start would keep its data beside the binary, shared by every test that runs it.
        self.use_own_data_root()
        try:
            self._start_display()
            self._start_bus()
            if secret_service:
                self._start_secret_service()
            if window_manager:
                self._start_window_manager()
            if tray_host:
                self._start_tray_host()
        except BaseException:
            self.dump_logs()
            self.close()
            raise

    # ---- setup -----------------------------------------------------------------

    def path(self, rel=""):
        return os.path.join(self.root, rel)

    def _log_file(self, name):
        f = open(self.path(name), "wb")
        self.files.append(f)
        return f

    def app_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "org.qelm.launcher")

    def install_opener(self):
        """Puts a stand-in `xdg-open` that writes down what it was asked to open into a
        folder of its own, and answers that folder for the launcher's PATH."""
        shims = self.path("bin")
        os.makedirs(shims, exist_ok=True)
        self.opened_log = self.path("opened.log")
        shim = os.path.join(shims, "xdg-open")
        with open(shim, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"{}\"\n".format(self.opened_log))
        os.chmod(shim, 0o755)
        return shims

    def opened(self):
        """What the stand-in opener was asked to open so far, in order."""
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def write_settings(self, settings):
        os.makedirs(self.app_dir(), exist_ok=True)
        with open(os.path.join(self.app_dir(), "settings.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def use_own_data_root(self):
        """Points the launcher's data folder into this desktop (the pointer file a data move
        writes), so no folder beside the binary is shared between runs; answers the folder. Every
        desktop starts so."""
        root = self.path("data")
        os.makedirs(self.app_dir(), exist_ok=True)
        with open(os.path.join(self.app_dir(), "data_location.json"), "w") as f:
            json.dump({"path": root}, f)
        return root

    def _start_display(self):
        r, w = os.pipe()
        # Without -noreset the server starts afresh whenever its last client leaves, and drops a
        # client that connects meanwhile: metacity started as a poll's xprop leaves, or a launcher
        # started as the one before it ends, could not open the display.
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=self._log_file("xvfb.log"),
            start_new_session=True)
        os.close(w)
        self.procs.append((proc, True))
        data = b""
        deadline = time.monotonic() + 30
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise RuntimeError("Xvfb did not report its display")
            chunk = os.read(r, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended early")
            data += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + data.decode().strip()

    def _start_bus(self):
        r, w = os.pipe()
        proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={BUS_CONFIG}", "--nofork", f"--print-address={w}"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        self.procs.append((proc, True))
        with os.fdopen(r) as f:
            address = f.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not report its address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _start_secret_service(self):
        """A fresh gnome-keyring on the desktop's bus, its login keyring unlocked, in the
        desktop's HOME. Without a display a keyring prompt fails at once instead of waiting."""
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=self._log_file("keyring.log"), start_new_session=True)
        self.procs.append((proc, True))
        proc.stdin.write(b"throwaway-test-password")
        proc.stdin.close()
        wait_until(lambda: b"boolean true" in self.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]).stdout,
            timeout=90, what="the Secret Service")

    def _start_window_manager(self):
        proc = subprocess.Popen(["metacity", "--replace"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=self._log_file("metacity.log"), start_new_session=True)
        self.procs.append((proc, True))
        # metacity owns the window-manager selection once it manages the screen.
        wait_until(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True).stdout,
            timeout=90, what="metacity")

    def _start_tray_host(self):
        """A stand-in desktop panel on the bus; `tray_items()` lists what registered with it."""
        self.tray_log = self.path("tray-items.txt")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_tray_host.py"), self.tray_log],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=self._log_file("tray-host.log"),
                                start_new_session=True)
        self.procs.append((proc, True))
        wait_until(lambda: b"boolean true" in self.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"]).stdout,
            what="the stand-in panel")

    def tray_items(self):
        """("<owner>", "<object path>") of every item registered with the stand-in panel."""
        try:
            with open(self.tray_log) as f:
                return [tuple(line.split()) for line in f.read().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    def page_console_errors(self):
        """Every error line the page wrote to its console, in any launcher of this desktop."""
        for f in self.files:
            f.flush()
        found = []
        for name in sorted(os.listdir(self.root)):
            if name.startswith(("launcher-", "webdriver-")) and name.endswith(".log"):
                with open(self.path(name), "rb") as f:
                    found += CONSOLE_ERROR.findall(f.read().decode("utf-8", "replace"))
        return found

    # ---- processes -------------------------------------------------------------

    def run(self, args, env=None, cwd=None, timeout=60):
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.run(args, env=e, cwd=cwd, capture_output=True, timeout=timeout)

    def launch(self, *args, env=None, binary=None, cwd=None):
        e = dict(self.env)
        e.update(QELM_DEV="1", QELM_TEST_PAGE="1", QELM_TEST_HOOKS="1")
        if env:
            e.update(env)
        for k, v in list(e.items()):
            if v is None:
                del e[k]
        log = f"launcher-{len(self.procs)}.log"
        proc = subprocess.Popen([binary or launcher_path(), *args], env=e, cwd=cwd or self.root,
                                stdout=self._log_file(log), stderr=subprocess.STDOUT, start_new_session=True)
        log = self.path(log)
        self.procs.append((proc, True))
        return Launcher(self, proc, log)

    def webdriver(self, *args, env=None, binary=None):
        """A WebDriver session on the launcher (or on `binary` with `args`)."""
        e = dict(self.env)
        e.update(QELM_DEV="1", QELM_TEST_PAGE="1", QELM_TEST_HOOKS="1", QELM_TEST_AUTOMATION="1")
        if env:
            e.update(env)
        for k, v in list(e.items()):
            if v is None:
                del e[k]
        last_error = None
        for attempt in range(1, 4):
            if last_error is not None:
                # A retry can hide an intermittent fault: say so in the test's output.
                print(f"RETRIED launcher start {attempt} of 3 in desktop {self.name!r}: {last_error}", flush=True)
            port = free_port()
            log = f"webdriver-{port}.log"
            proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=e, stdout=self._log_file(log),
                                    stderr=subprocess.STDOUT, start_new_session=True)
            log = self.path(log)
            self.procs.append((proc, True))
            try:
                wd = WebDriver(port)
                wait_until(wd.ready, timeout=30, what="WebKitWebDriver")
                wd.new_session(binary or launcher_path(), list(args))
                wd.log_path = log
                return wd
            except Exception as err:  # a port taken in between, or a slow start
                last_error = err
                _kill(proc, group=True)
        raise RuntimeError(f"no WebDriver session: {last_error}")

    # ---- the screen ------------------------------------------------------------

    def visible_windows(self, name="^Qelm Client$"):
        r = self.run(["xdotool", "search", "--onlyvisible", "--name", name])
        return [int(x) for x in r.stdout.split()]

    def main_window_visible(self):
        return bool(self.visible_windows())

    def window_state(self, wid):
        r = self.run(["xprop", "-id", str(wid), "_NET_WM_STATE"])
        return r.stdout.decode()

    def screenshot(self, out_path):
        r = self.run(["/usr/bin/import", "-window", "root", out_path])
        if r.returncode != 0:
            raise AssertionError(f"screenshot failed: {r.stderr.decode()}")
        return out_path

    def pixel(self, png_path, x, y):
        r = self.run(["/usr/bin/convert", png_path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                      f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"])
        return tuple(int(v) for v in r.stdout.decode().split(","))

    # ---- the bus ---------------------------------------------------------------

    def name_owner_pid(self, name="org.qelm.launcher"):
        r = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                      f"string:{name}"])
        if r.returncode != 0:
            return None
        for tok in r.stdout.split():
            if tok.isdigit():
                return int(tok)
        return None

    def settled(self):
        """Answers once the running launcher's main loop has handled what came before: a call that
        loop answers. So a check that something did not happen needs no fixed sleep."""
        r = self.run(["gdbus", "call", "--session", "--dest", "org.qelm.launcher", "--object-path",
                      "/org/qelm/launcher", "--method", "org.gtk.Actions.List"])
        return r.returncode == 0

    def activate_action(self, action):
        return self.run(["gdbus", "call", "--session", "--dest", "org.qelm.launcher", "--object-path",
                         "/org/qelm/launcher", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"])

    def close(self):
        for proc, group in reversed(self.procs):
            _kill(proc, group=group)
        self.procs.clear()
        for f in self.files:
            f.close()
        self.files.clear()
        if os.environ.get("QELM_E2E_KEEP"):
            print(f"kept {self.root}")
        else:
            # Something may still be writing into it for a moment: remove until it is gone.
            def removed():
                shutil.rmtree(self.root, ignore_errors=True)
                return not os.path.exists(self.root)
            try:
                wait_until(removed, timeout=10, interval=0.2, what=f"{self.root} removed")
            except AssertionError:
                print(f"left {self.root}")

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump_logs()
        self.close()

    def dump_logs(self):
        """Prints the end of every log of this desktop (for a failing test's report)."""
        for f in self.files:
            f.flush()
        for name in sorted(os.listdir(self.root)):
            if name.endswith(".log"):
                with open(self.path(name), "rb") as f:
                    tail = f.read()[-4000:].decode("utf-8", "replace")
                print(f"---- {name} ----\n{tail}", file=sys.stderr)


# WebDriver key codes the front-end tests type.
END, BACKSPACE, ESCAPE, CONTROL = "\ue010", "\ue003", "\ue00c", "\ue009"


def start_mock_frontend(d):
    """The real front end against the mock service."""
    return d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_MOCK": "1"})


def type_over(wd, field, text):
    """Replaces what a field holds, keystroke by keystroke as a person would."""
    element = wd.wait_for(field)
    old = wd.property(element, "value") or ""
    wd.type(element, END + BACKSPACE * len(old) + text)


def cli_path():
    """qelm-cli, given with --cli PATH."""
    for i, a in enumerate(sys.argv):
        if a == "--cli" and i + 1 < len(sys.argv):
            return os.path.abspath(sys.argv[i + 1])
    raise SystemExit("give qelm-cli with --cli PATH")


def cli(d, command, args=None):
    """The launcher's own command through qelm-cli, on the desktop's data folder, in mock mode."""
    env = dict(d.env, QELM_DEV="1", QELM_MOCK="1")
    r = subprocess.run([cli_path(), command, json.dumps(args or {})], env=env, capture_output=True, text=True,
                       timeout=60)
    line = json.loads(r.stdout.strip().splitlines()[-1])
    if "ok" not in line:
        raise AssertionError(f"{command}: {r.stdout} {r.stderr}")
    return line["ok"]


def toast_texts(wd):
    # Read in one go: a toast may expire between finding it and reading it.
    return wd.execute("return [...document.querySelectorAll('[data-testid=\"toast\"]')].map((t) => t.innerText);")


def keep_screenshot(wd, name):
    """The page as WebDriver sees it, once fonts and animations have settled, kept as an artifact."""
    wd.execute_async("document.fonts.ready.then(() => requestAnimationFrame(() => setTimeout(done, 400)));")
    path = os.path.join(artifacts_dir(), name)
    try:
        with open(path, "wb") as f:
            f.write(wd.screenshot())
    except WebDriverError as err:
        raise AssertionError(f"no screenshot: {err}") from err
    print(f"screenshot: {path}")
    return path


def quit_launcher(d, wd):
    """Ends the WebDriver session, which closes the launcher, and waits until it is gone."""
    wd.quit()
    wait_until(lambda: d.name_owner_pid() is None, timeout=60, what="the launcher to end")


# A request about an element found earlier (/session/ID/element/ELEMENT/text), not a search.
_ABOUT_ELEMENT = re.compile(r"^/session/[^/]+/element/(?!active(?:/|$))[^/]+/(?!elements?$)")


# WebKit takes a screenshot once the page has painted its next frame, and a page at rest paints
# none: the screenshot waits until something on the page changes, for ever if nothing does. While
# one is asked for, a transparent pixel changes its colour on every frame, so a frame is always
# painted and nothing on screen differs.
_PAINT_MARK_ON = """
const mark = document.createElement('div');
mark.id = 'qelm-e2e-paint-mark';
mark.setAttribute('aria-hidden', 'true');
mark.style.cssText = 'position: fixed; right: 0; bottom: 0; width: 1px; height: 1px; pointer-events: none;';
document.documentElement.appendChild(mark);
let odd = false;
const flip = () => {
  if (!mark.isConnected) return;
  odd = !odd;
  mark.style.backgroundColor = odd ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)';
  requestAnimationFrame(flip);
};
requestAnimationFrame(flip);
"""
_PAINT_MARK_OFF = "document.getElementById('qelm-e2e-paint-mark')?.remove();"

# The text of the toast that lies over the middle of an element (where a click lands), or null.
_TOAST_OVER = """
const r = arguments[0].getBoundingClientRect();
const toast = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('[data-testid="toast"]');
return toast ? toast.innerText.trim() || 'a toast' : null;
"""


class WebDriverError(Exception):
    """An error answer; `code` is the protocol's error code ("stale element reference", ...)."""

    def __init__(self, message, code=None, path=""):
        super().__init__(message)
        self.code = code
        # The element was there a moment ago and is gone now: the page redrew it.
        self.element_gone = code == "stale element reference" or (
            code == "no such element" and bool(_ABOUT_ELEMENT.match(path)))


class WebDriver:
    """The few W3C WebDriver calls the tests use."""

    def __init__(self, port):
        self.port = port
        self.session = None
        self.log_path = None

    def _call(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            payload = json.loads(resp.read() or b"{}")
        except TimeoutError as err:
            raise TimeoutError(f"{method} {path}: no answer in {timeout} s") from err
        finally:
            conn.close()
        value = payload.get("value")
        if resp.status >= 400:
            raise WebDriverError(f"{method} {path}: {resp.status} {value}",
                                 value.get("error") if isinstance(value, dict) else None, path)
        return value

    def ready(self):
        try:
            return self._call("GET", "/status", timeout=5).get("ready", False)
        except (OSError, WebDriverError, ValueError):
            return False

    def new_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self._call("POST", "/session", caps, timeout=90)
        self.session = value["sessionId"]

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self._call("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def try_execute(self, script, *args):
        """As `execute`, but None while the page is between documents."""
        try:
            return self.execute(script, *args)
        except WebDriverError:
            return None

    def execute_async(self, script, *args):
        """`script` ends by calling `done(value)`; `done` is its last argument."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self._call("POST", self._s("/execute/async"), {"script": wrapped, "args": list(args)}, timeout=90)

    def set_script_timeout(self, ms):
        self._call("POST", self._s("/timeouts"), {"script": ms})

    def find(self, css):
        value = self._call("POST", self._s("/element"), {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def find_all(self, css):
        value = self._call("POST", self._s("/elements"), {"using": "css selector", "value": css})
        return [v[ELEMENT_KEY] for v in value]

    def wait_for(self, css, timeout=60, what=None):
        """The first element matching `css` that is displayed, once there is one."""
        def shown():
            for element in self.find_all(css):
                if self._call("GET", self._s(f"/element/{element}/displayed")):
                    return element
            return None
        return wait_until(shown, timeout=timeout, interval=0.2, what=what or css)

    def click(self, element):
        """Clicks an element as a player would. A toast stands above everything for a few seconds, and the
        mock's friends feed sends one of its own accord: a click that meets one over the element waits
        until it has gone, as a player would. Anything else over it fails the click."""
        while True:
            try:
                self._call("POST", self._s(f"/element/{element}/click"), {})
                return
            except WebDriverError as err:
                toast = err.code == "element click intercepted" and self.execute(_TOAST_OVER, {ELEMENT_KEY: element})
                if not toast:
                    raise
            print(f"a toast lay over the element to click ({toast!r}): clicked once it had gone", flush=True)
            wait_until(lambda: not self.execute(_TOAST_OVER, {ELEMENT_KEY: element}), what="the toast over the element to go")

    def type(self, element, text):
        """Types `text` into a field as keystrokes."""
        self._call("POST", self._s(f"/element/{element}/value"), {"text": text})

    def text(self, element):
        return self._call("GET", self._s(f"/element/{element}/text"))

    def attribute(self, element, name):
        return self._call("GET", self._s(f"/element/{element}/attribute/{name}"))

    def property(self, element, name):
        return self._call("GET", self._s(f"/element/{element}/property/{name}"))

    def press(self, *keys):
        """Presses keys together on whatever has the focus (modifiers first), then lets go."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._key_actions(down + up)

    def press_seen(self, *keys):
        """As `press`, and returns once the page has had the keys' release, which comes after the key-down
        handlers and what they changed: so a check that a key did nothing needs no sleep."""
        self.execute("window.__keysSeen = false;"
                     "window.addEventListener('keyup', () => { window.__keysSeen = true; }, {once: true, capture: true});")
        self.press(*keys)
        wait_until(lambda: self.execute("return window.__keysSeen;"), timeout=30, what=f"the page to see {keys}")

    def keys(self, text):
        """Types `text` key by key into whatever has the focus, as a person would."""
        self._key_actions([{"type": t, "value": k} for k in text for t in ("keyDown", "keyUp")])

    def _key_actions(self, actions):
        self._call("POST", self._s("/actions"), {"actions": [{"type": "key", "id": "keys", "actions": actions}]})

    def switch_to_frame(self, element=None):
        frame = None if element is None else {ELEMENT_KEY: element}
        self._call("POST", self._s("/frame"), {"id": frame})

    def navigate(self, url):
        self._call("POST", self._s("/url"), {"url": url})

    def url(self):
        return self._call("GET", self._s("/url"))

    def set_window_size(self, width, height):
        """Sizes the launcher's window as a player would drag it; answers the size it took."""
        rect = self._call("POST", self._s("/window/rect"), {"width": width, "height": height})
        return rect["width"], rect["height"]

    def screenshot(self):
        """The page as WebDriver sees it (PNG bytes)."""
        self.execute(_PAINT_MARK_ON)
        try:
            return base64.b64decode(self._call("GET", self._s("/screenshot")))
        finally:
            self.try_execute(_PAINT_MARK_OFF)

    def quit(self):
        if self.session:
            try:
                self._call("DELETE", self._s(""), timeout=30)
            except (OSError, WebDriverError):
                pass
            self.session = None

    # ---- the bridge, as the page sees it ---------------------------------------

    def call(self, command, args=None, **opts):
        """Runs the test page's bridge call: {status, type, body} or {error}."""
        return self.execute_async(
            "window.qelmTest.call(arguments[0], arguments[1], arguments[2]).then(done);",
            command, args if args is not None else {}, opts)

    def call_ok(self, command, args=None):
        r = self.call(command, args)
        if r.get("status") != 200:
            raise AssertionError(f"{command}: {r}")
        return json.loads(r["body"])

    def window(self, op, **extra):
        return self.call_ok("__window", {"op": op, **extra})
