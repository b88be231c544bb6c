"""Playing from the real window, in mock mode: the install progress, the running game's console
with its filter, copy and stop, a crashing profile's dialog, and the automatic update that is
tried once in a page's life. The clipboard is read back with xclip; "Show file" reaches a
stand-in opener. A screenshot of each end state is kept in the artifacts folder."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CONTROL, Desktop, type_over, wait_until  # noqa: E402
from harness import cli, keep_screenshot, quit_launcher  # noqa: E402
from test_views import sign_in  # noqa: E402

ENTER = "\ue007"

LAUNCHER_LINE = "[mock] Launching qelm.exe (stable 0.3.0)"
CLIENT_LINE = "[main/INFO] Qelm Client 0.3.0 (Minecraft 26.3) starting"
SIMULATED_UPDATE = "Mock mode: the update was simulated, nothing was installed."
# The automatic update tick repeats every 60 s from the page's start.
TICK_S = 60

# Writes down every toast the page shows, once each, for the whole page life; the ones already
# on screen count too.
RECORD_TOASTS = """
window.qelmToasts = [];
const seen = new WeakSet();
const take = () => document.querySelectorAll('[data-testid="toast"]').forEach((t) => {
  if (!seen.has(t)) { seen.add(t); window.qelmToasts.push(t.textContent.trim()); }
});
take();
new MutationObserver(take).observe(document.body, { childList: true, subtree: true });
"""


def clipboard(d):
    r = d.run(["xclip", "-o", "-selection", "clipboard"], timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def console_lines(wd):
    return wd.execute("return [...document.querySelectorAll('[data-testid=\"console-line\"]')].map((l) => l.textContent);")


def color_of(wd, text):
    """The drawn colour of the console line with exactly this text, and the accent colour as drawn."""
    return wd.execute("""
        const line = [...document.querySelectorAll('[data-testid="console-line"]')].find((l) => l.textContent === arguments[0]);
        const probe = document.createElement('span');
        probe.style.color = 'var(--accent)';
        document.body.append(probe);
        const accent = getComputedStyle(probe).color;
        probe.remove();
        return [line ? getComputedStyle(line).color : null, accent];""", text)


def text_of(wd, testid):
    return wd.execute(f"return document.querySelector('[data-testid=\"{testid}\"]')?.innerText.trim() ?? null;")


class PlayTest(unittest.TestCase):
    def test_install_play_console_stop_then_a_crash_and_one_automatic_update(self):
        with Desktop("play", secret_service=True) as d:
            shims = d.install_opener()
            data_root = d.use_own_data_root()
            d.write_settings({"auto_update": True, "open_console_on_launch": False, "consent_prompt_answered": True})
            wd = d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_MOCK": "1",
                                  "PATH": shims + ":" + os.environ["PATH"]})
            try:
                wd.execute(RECORD_TOASTS)
                sign_in(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-sign-in"]'))
                wd.wait_for('[data-testid="view-home"]')
                self.play_console_and_stop(d, wd, data_root)
                self.crash_dialog(d, wd)
                self.one_automatic_update_per_page_life(wd)
            finally:
                quit_launcher(d, wd)

    def play_console_and_stop(self, d, wd, data_root):
        subline = wait_until(lambda: (text_of(wd, "launch-subline") or "").startswith("Installs") and
                             text_of(wd, "launch-subline"), what="the install sub-line")
        self.assertEqual(subline, "Installs Qelm Client 26.3 · 46.0 MB")
        self.assertEqual(wd.text(wd.find('[data-testid="launch-button"] .big')), "LAUNCH GAME")
        wd.click(wd.find('[data-testid="launch-button"]'))

        card = wait_until(lambda: wd.execute("""
            const q = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent.trim();
            const phase = q('install-phase');
            return phase === 'Downloading' ? [phase, q('install-percent'), q('install-cancel')] : null;"""),
            timeout=30, interval=0.05, what="the download's progress card")
        self.assertRegex(card[1], r"^\d{1,3}%$")
        self.assertEqual(card[2], "Cancel")
        wait_until(lambda: "PLAYING" in (text_of(wd, "launch-playing") or ""), what="the playing face")
        with open(os.path.join(data_root, "installed.json")) as f:
            installed = json.load(f)["channels"]
        self.assertEqual([(b["mock"], b["version"], b["minecraft_version"]) for b in installed.values()],
                         [(True, "0.3.0", "26.3")], installed)

        # Ctrl+` opens the console; the launcher's own line is drawn in the accent colour.
        wd.press(CONTROL, "`")
        drawer = wd.wait_for('[data-testid="game-console"]')
        self.assertIn("Game console", wd.text(drawer))
        wait_until(lambda: CLIENT_LINE in console_lines(wd), what="the client's start line")
        wait_until(lambda: len(console_lines(wd)) >= 11, what="the launcher line and the ten start lines")
        self.assertEqual(console_lines(wd)[0], LAUNCHER_LINE)
        line_color, accent = color_of(wd, LAUNCHER_LINE)
        self.assertEqual(line_color, accent)
        self.assertNotEqual(color_of(wd, CLIENT_LINE)[0], accent)

        type_over(wd, '[data-testid="console-filter"]', "Vulkan")
        wait_until(lambda: len(console_lines(wd)) == 1, what="the filter to leave one line")
        self.assertIn("Vulkan", console_lines(wd)[0])

        # Copy takes every line of the game, not only the filtered one.
        wd.click(wd.find('[data-testid="console-copy"]'))
        copied = wait_until(lambda: (clipboard(d) or "").startswith(LAUNCHER_LINE) and clipboard(d),
                            timeout=20, what="the log on the clipboard").split("\n")
        type_over(wd, '[data-testid="console-filter"]', "")
        everything = wait_until(lambda: len(console_lines(wd)) >= len(copied) and console_lines(wd),
                                what="every line drawn again")
        self.assertGreaterEqual(len(copied), 11)
        self.assertEqual(copied, everything[:len(copied)])
        keep_screenshot(wd, "play-console.png")

        wd.click(wd.find('[data-testid="console-stop"]'))
        wait_until(lambda: text_of(wd, "console-ended") == "Game ended", what="Game ended")
        wait_until(lambda: wd.find_all('[data-testid="launch-button"]'), what="the launch button again")
        self.assertEqual(wd.text(wd.find('[data-testid="launch-button"] .big')), "LAUNCH GAME")
        wd.click(wd.find('[data-testid="console-close"]'))
        wait_until(lambda: not wd.find_all('[data-testid="game-console"]'), what="the console to close")

    def crash_dialog(self, d, wd):
        wd.click(wd.wait_for('[data-testid="nav-new-profile"]'))
        type_over(wd, '[data-testid="profile-name"] input, input[data-testid="profile-name"]', "Crash test")
        wd.click(wd.wait_for('[data-testid="profile-save"]'))
        wait_until(lambda: not wd.find_all('[data-testid="profile-editor"]'), what="the editor to close")
        crash_profile = [p for p in cli(d, "profiles_list") if p["name"] == "Crash test"][0]
        wait_until(lambda: cli(d, "settings_get")["selected_profile"] == crash_profile["id"], what="the new profile selected")

        launch = wd.wait_for('[data-testid="launch-button"]')
        wait_until(lambda: wd.property(launch, "disabled") is False, what="the launch button enabled")
        wd.click(launch)
        dialog = wd.wait_for('[data-testid="crash-dialog"]', timeout=60)
        shown = wd.text(dialog)
        for expected in ("Qelm Client crashed", "Crash test exited with code 101", "A crash report was written to:"):
            self.assertIn(expected, shown)
        report = text_of(wd, "crash-path")
        folder = os.path.join(crash_profile["resolved_game_dir"], "crash-reports")
        self.assertEqual(os.path.dirname(report), folder)
        self.assertRegex(os.path.basename(report), r"^crash-mock-\d+\.txt$")
        self.assertTrue(os.path.isfile(report))

        # By keys: the button is busy only for a moment, and the focus stays with it, never on the page body.
        wd.execute("document.querySelector('[data-testid=\"crash-copy\"]').focus();")
        wd.press(ENTER)
        wait_until(lambda: (clipboard(d) or "").startswith("---- Qelm Client Crash Report (mock) ----"),
                   timeout=20, what="the crash report on the clipboard")
        wait_until(lambda: wd.execute("const b = document.querySelector('[data-testid=\"crash-copy\"]');"
                                      "return !b.disabled && document.activeElement === b;"),
                   timeout=20, what="the focus back on the usable Copy report")
        before = len(d.opened())
        wd.click(wd.find('[data-testid="crash-show-file"]'))
        wait_until(lambda: len(d.opened()) > before, what="the opener to be asked")
        self.assertEqual([re.sub(r"^file://", "", o) for o in d.opened()[before:]], [folder])
        keep_screenshot(wd, "play-crash.png")

    def one_automatic_update_per_page_life(self, wd):
        # The start-up tick tried the update once; wait past the next minute's tick, which finds no
        # game running, and past that tick's install had it run again.
        wait_until(lambda: wd.execute("return performance.now();") > (TICK_S + 10) * 1000,
                   timeout=TICK_S + 20, interval=0.5, what="the page's second update tick")
        shown = wd.execute("return window.qelmToasts;")
        self.assertEqual(sum(SIMULATED_UPDATE in t for t in shown), 1, shown)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
