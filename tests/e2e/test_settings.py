"""The settings overlay in the real window, in mock mode: the general section applied at once,
the language and the section search, the data folder moved to a new place with the launcher
restarting by itself and the move's form busy from the press until then, its texts naming Linux; a
launcher in a folder it cannot write, as a package install, that offers no update of its own; then
the privacy section's export and account deletion, the about section, and the shop shortcut that
goes nowhere.
Effects are read through qelm-cli and the files; a screenshot of each flow's end state is kept in
the artifacts folder."""

import datetime
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import CONTROL, ELEMENT_KEY, ESCAPE, Desktop, WebDriverError, artifacts_dir, launcher_path, type_over, wait_until  # noqa: E402
import test_views as views  # noqa: E402
from harness import cli, keep_screenshot, quit_launcher, toast_texts as toast_titles  # noqa: E402
from test_views import sign_in  # noqa: E402

# The first start asks nothing of the player but what these flows are about.
SEEDED = {"auto_update": False, "consent_prompt_answered": True}
PASSWORD = views.PASSWORD


def start(d, env=None):
    return d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_MOCK": "1", **(env or {})})


def signed_in(d, wd):
    sign_in(wd)
    wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
    wd.wait_for('[data-testid="main-layout"]')


def listed_sections(wd):
    return wd.execute("return [...document.querySelectorAll('[data-testid^=\"settings-section-\"]')]"
                      ".map((b) => b.dataset.testid.slice('settings-section-'.length));")


def open_section(wd, key):
    """Opens a section of the overlay, clicking its row again while the body has not come: under
    load a click can land while the list is still being laid out."""
    def opened():
        if wd.find_all(f'[data-testid="settings-body-{key}"]'):
            return True
        wd.click(wd.wait_for(f'[data-testid="settings-section-{key}"]'))
        return False
    wait_until(opened, interval=0.5, what=f"the {key} section")


def field_error(wd):
    return wd.execute("return document.querySelector('[data-testid=\"settings-data-folder\"] [data-testid=\"field-error\"]')"
                      "?.textContent.trim() ?? null;")


def page_text(wd):
    return wd.try_execute("return document.body.innerText;") or ""


def page_call(wd, command, args):
    """A command through the page's own bridge, for state that lives in the running launcher's mock."""
    r = wd.execute_async(
        "fetch('ipc://localhost/' + arguments[0], {method: 'POST', headers: {'Content-Type': 'application/json',"
        " 'X-Qelm-Key': window.__QELM_IPC_KEY__}, body: JSON.stringify(arguments[1])})"
        ".then(async (r) => done({status: r.status, body: await r.text()}), (e) => done({status: 0, body: String(e)}));",
        command, args)
    if r["status"] != 200:
        raise AssertionError(f"{command}: {r}")
    return json.loads(r["body"] or "null")


def window_screenshot(d, wid, name):
    """A window as the X screen shows it, once its page has drawn more than a blank fill."""
    path = os.path.join(artifacts_dir(), name)

    def drawn():
        d.run(["/usr/bin/import", "-window", str(wid), path])
        colours = d.run(["/usr/bin/convert", path, "-format", "%k", "info:"]).stdout.decode().strip()
        return colours.isdigit() and int(colours) > 50
    wait_until(drawn, timeout=60, interval=1, what="the new window's page")
    print(f"screenshot: {path}")


# Presses "Move data" and notes the data-folder card after every change from then on: whether the form is
# there, whether "Change..." and "Move data" take a press, and whether it says the data moved. Answers the
# notes once it does, a moment the launcher outlives by about a second before its restart.
MOVE_WATCH = """
const card = document.querySelector('[data-testid="settings-data-folder"]');
const seen = [];
const enabled = (css) => { const b = card.querySelector(css); return !!b && !b.disabled; };
const note = () => {
  seen.push({form: !!card.querySelector('[data-testid="data-folder-input"]'), change: enabled('[data-testid="data-folder-change"]'),
             move: enabled('[data-testid="data-folder-move"]'), done: card.textContent.includes('Data moved - restarting the launcher')});
  if (seen[seen.length - 1].done) { watch.disconnect(); done(seen); }
};
const watch = new MutationObserver(note);
watch.observe(card, {subtree: true, childList: true, attributes: true, characterData: true});
card.querySelector('[data-testid="data-folder-move"]').click();
"""


def disabled(wd, css):
    return wd.property(wd.wait_for(css), "disabled")


class SettingsTest(unittest.TestCase):
    def test_general_language_search_and_data_folder_move_with_restart(self):
        with Desktop("settings-general", secret_service=True) as d:
            d.write_settings(SEEDED)
            # A data folder of this desktop's own, with something in each of its entries.
            old = d.path("old-data")
            for rel in ("builds/stable/0.1.0/client.jar", "shared/assets/index.json", "cache/news-mock.json"):
                os.makedirs(os.path.dirname(os.path.join(old, rel)), exist_ok=True)
                with open(os.path.join(old, rel), "w") as f:
                    f.write("{}")
            with open(os.path.join(d.app_dir(), "data_location.json"), "w") as f:
                json.dump({"path": old}, f)
            wd = start(d)
            restarted = None
            try:
                signed_in(d, wd)
                wd.press(CONTROL, "8")
                overlay = wd.wait_for('[data-testid="settings-overlay"]')
                self.assertIn("Qelm account", wd.text(overlay))

                # General: the size applies at once and is saved as a number.
                open_section(wd, "general")
                wd.click(wd.wait_for('[data-testid="settings-ui-scale"] option[value="110"]'))
                self.assertEqual(wd.execute("return document.documentElement.style.fontSize;"), "110%")
                wait_until(lambda: cli(d, "settings_get")["ui_scale"] == 110, timeout=20, what="ui_scale 110 saved")

                wd.click(wd.wait_for('[data-testid="settings-language"] option[value="de"]'))
                crumb = lambda: wd.text(wd.wait_for('[data-testid="breadcrumb"]')).split("/")[0].strip()  # noqa: E731
                wait_until(lambda: crumb() == "Einstellungen", what="the German breadcrumb")
                self.assertEqual(wd.execute("return document.documentElement.lang;"), "de")
                wd.click(wd.wait_for('[data-testid="settings-language"] option[value="en"]'))
                wait_until(lambda: crumb() == "Settings", what="the English breadcrumb")
                type_over(wd, '[data-testid="settings-search"]', "gen")
                wait_until(lambda: listed_sections(wd) == ["general"], what="only General listed")
                type_over(wd, '[data-testid="settings-search"]', "")

                # A pressed menu item goes away with its menu: the focus goes back to the menu's trigger
                # in the title bar, never to the page body, and Escape from there closes the overlay.
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.click(wd.wait_for('[data-testid="menu-licences"]'))
                wd.wait_for('[data-testid="settings-body-about"]')
                wait_until(lambda: wd.execute("return document.activeElement === document.querySelector(arguments[0]);",
                                              '[data-testid="main-menu-trigger"]'), what="the focus on the menu's trigger")
                wd.press(ESCAPE)
                wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="Escape to close the overlay")
                wd.press(CONTROL, "8")

                # Launcher: the data folder's validation, then a real move.
                self.assertEqual(cli(d, "data_dir_info")["path"], old)
                entries = sorted(os.listdir(old))
                target = d.path("new-data")
                os.makedirs(target)
                open_section(wd, "launcher")
                # Read as text: WebDriver counts the clipped path line as not displayed.
                wait_until(lambda: wd.execute("return document.querySelector('[data-testid=\"data-folder-path\"]')"
                                              "?.textContent;") == old, what="the current folder")
                wd.click(wd.wait_for('[data-testid="data-folder-change"]'))
                # What a Linux player reads names Linux: the start at login, and a Linux path as the example.
                field = wd.wait_for('[data-testid="data-folder-input"]')
                hint = wd.execute("return document.getElementById(arguments[0].getAttribute('aria-describedby')).textContent;",
                                  {ELEMENT_KEY: field})
                self.assertEqual((wd.attribute(field, "placeholder"), "e.g. /mnt/games/QelmClient-data." in hint),
                                 ("/mnt/games/QelmClient-data", True), hint)
                self.assertIn("Start Qelm when you log in", wd.text(wd.wait_for('[data-testid="settings-launcher-card"]')))
                self.assertNotRegex(page_text(wd), r"Windows|[A-Z]:\\")
                for typed, message in (("relative/dir", "Enter a full path, e.g. /mnt/games/QelmClient-data"),
                                       (old, "That is already the data folder")):
                    type_over(wd, '[data-testid="data-folder-input"]', typed)
                    wait_until(lambda: field_error(wd) == message, what=repr(message))
                    self.assertTrue(disabled(wd, '[data-testid="data-folder-move"]'))
                type_over(wd, '[data-testid="data-folder-input"]', target)
                wait_until(lambda: not disabled(wd, '[data-testid="data-folder-move"]'), what="Move data enabled")
                self.assertIsNone(field_error(wd))
                keep_screenshot(wd, "settings-launcher.png")
                before = d.name_owner_pid()
                # Pressed, and the card as it stands after each change until "Data moved", which the restart
                # follows: never the form again, nor an enabled "Change..." or "Move data".
                wd.set_script_timeout(80_000)
                seen = wd.execute_async(MOVE_WATCH)
                self.assertTrue(seen and seen[-1]["done"], seen)
                self.assertEqual([s for s in seen if s["form"] or s["change"] or s["move"]], [], "the form came back before the restart")

                # The core restarts the launcher by itself; the new one runs without the driver.
                restarted = wait_until(lambda: (p := d.name_owner_pid()) and p != before and p, timeout=60,
                                       what="the restarted launcher")
                wait_until(lambda: d.visible_windows(), timeout=60, what="the new window (xdotool)")
                # The page that asked for the move is gone with its process: the screen shows the new window.
                window_screenshot(d, d.visible_windows()[0], "settings-data-moved.png")
                self.assertEqual(os.path.realpath(cli(d, "data_dir_info")["path"]), os.path.realpath(target))
                for e in entries:
                    self.assertTrue(os.path.exists(os.path.join(target, e)), f"{e} not moved")
                    self.assertFalse(os.path.exists(os.path.join(old, e)), f"{e} left behind")
            finally:
                try:
                    wd.quit()
                except (OSError, WebDriverError):
                    pass
                if restarted:
                    os.kill(restarted, 15)
                    wait_until(lambda: d.name_owner_pid() is None, timeout=60, what="the restarted launcher to end")

    def test_a_launcher_the_system_updates_offers_no_update_of_its_own(self):
        with Desktop("settings-by-system", secret_service=True) as d:
            d.write_settings(SEEDED)
            # A copy of the launcher in a folder it cannot write, as a package install leaves it. Root may
            # write any folder, so as root the launcher runs without that right.
            folder = d.path("installed")
            os.makedirs(folder)
            program = os.path.join(folder, "qelm-launcher")
            shutil.copy2(launcher_path(), program)
            os.chmod(folder, 0o555)
            line = [program]
            if os.geteuid() == 0:
                line = ["/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", program]
                if subprocess.run(line[:-1] + ["/bin/true"]).returncode != 0:
                    os.chmod(folder, 0o755)
                    self.skipTest("setpriv cannot take root's right to write any folder here")
            wd = d.webdriver(*line[1:], binary=line[0], env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_MOCK": "1"})
            try:
                signed_in(d, wd)
                wd.press(CONTROL, "8")
                open_section(wd, "launcher")
                # Only the sentence: no switch for automatic updates, no button to look for one.
                sentence = wd.wait_for('[data-testid="settings-updates-by-system"]')
                # No repository's keyring stands beside this copy, as beside a package that names none.
                self.assertEqual(wd.text(sentence), "This launcher is updated by whoever installed it.")
                self.assertEqual(wd.find_all('[data-testid="settings-check-updates"]'), [])
                self.assertNotIn("Check for launcher updates automatically", page_text(wd))
                self.assertIn("Start Qelm when you log in", page_text(wd))
                # Nor does the main menu offer a look of its own.
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.wait_for('[data-testid="menu-about"]')
                self.assertEqual(wd.find_all('[data-testid="menu-check-updates"]'), [])
                keep_screenshot(wd, "settings-updates-by-system.png")
            finally:
                quit_launcher(d, wd)
                os.chmod(folder, 0o755)

    def test_export_delete_about_and_the_shop_shortcut(self):
        with Desktop("settings-privacy", secret_service=True) as d:
            d.write_settings(SEEDED)
            # The desktop's own Downloads folder, as a desktop session names it.
            os.makedirs(d.env["XDG_CONFIG_HOME"], exist_ok=True)
            with open(os.path.join(d.env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
            shims = d.install_opener()
            wd = start(d, {"PATH": shims + ":" + os.environ["PATH"]})
            try:
                signed_in(d, wd)
                # About, and Ctrl+7 that changes nothing.
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.click(wd.wait_for('[data-testid="menu-about"]'))
                about = wd.wait_for('[data-testid="about-version"]')
                self.assertTrue(wd.text(about).startswith("Version 0.1.19 · "), wd.text(about))
                self.assertEqual(len(wd.find_all('[data-testid="licence-row"]')), 15)
                wd.press(CONTROL, "7")
                keep_screenshot(wd, "settings-about.png")
                self.assertTrue(wd.find_all('[data-testid="settings-body-about"]'))
                self.assertEqual(wd.attribute(wd.wait_for('[data-testid="settings-section-about"]'), "aria-current"), "page")

                # The export, and its file shown.
                open_section(wd, "privacy")
                wd.click(wd.wait_for('[data-testid="privacy-export"]'))
                wait_until(lambda: any("Your data was saved" in t for t in toast_titles(wd)), what="the export toast")
                day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
                files = glob.glob(os.path.join(d.env["HOME"], "Downloads", "qelm-data-export-*.json"))
                self.assertEqual([os.path.basename(f) for f in files], [f"qelm-data-export-{day}.json"])
                with open(files[0]) as f:
                    self.assertEqual(json.load(f)["format_version"], 1)
                wd.execute("[...document.querySelectorAll('[data-testid=\"toast\"] button')]"
                           ".find((b) => b.textContent.trim() === 'Show file').click();")
                wait_until(lambda: d.opened(), what="the file manager to be asked")
                self.assertIn(os.path.dirname(files[0]), d.opened()[-1])

                # The delete button's rule, without two-factor authentication.
                wd.click(wd.wait_for('[data-testid="privacy-delete"]'))
                self.assertEqual(wd.find_all('[data-testid="delete-code"]'), [])
                type_over(wd, '[data-testid="delete-confirm"]', "delete")
                type_over(wd, '[data-testid="delete-password"]', PASSWORD)
                self.assertTrue(disabled(wd, '[data-testid="delete-submit"]'))
                type_over(wd, '[data-testid="delete-confirm"]', " DELETE ")
                wait_until(lambda: not disabled(wd, '[data-testid="delete-submit"]'), what="the delete button")
                wd.execute("[...document.querySelectorAll('[data-testid=\"delete-account-dialog\"] button')]"
                           ".find((b) => b.textContent.trim() === 'Cancel').click();")
                wait_until(lambda: not wd.find_all('[data-testid="delete-account-dialog"]'), what="the dialog to close")

                # Two-factor authentication turned on in this launcher's mock; the page started again.
                page_call(wd, "auth_2fa_enable", {"password": PASSWORD})
                page_call(wd, "auth_2fa_verify", {"code": "123456"})
                # Looked for only in the new document: a look while the old one unloads fails.
                wd.execute("window.oldDocument = true; location.reload();")
                wait_until(lambda: wd.try_execute("return !window.oldDocument;"), what="the new document")
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="main-layout"]')
                wd.press(CONTROL, "8")
                # The list gains its signed-in sections once the restored session is read; a click
                # before that can land on the row that moved under the pointer.
                wd.wait_for('[data-testid="settings-section-security"]')
                open_section(wd, "privacy")
                wd.click(wd.wait_for('[data-testid="privacy-delete"]'))
                wd.wait_for('[data-testid="delete-code"]')
                type_over(wd, '[data-testid="delete-confirm"]', "DELETE")
                type_over(wd, '[data-testid="delete-password"]', PASSWORD)
                self.assertTrue(disabled(wd, '[data-testid="delete-submit"]'))
                type_over(wd, '[data-testid="delete-code"]', "123 456")
                wait_until(lambda: not disabled(wd, '[data-testid="delete-submit"]'), what="the delete button")
                wd.click(wd.wait_for('[data-testid="delete-submit"]'))
                wait_until(lambda: any("Account deletion scheduled" in t for t in toast_titles(wd)), what="the deletion toast")
                wait_until(lambda: "Sign in to your Qelm account." in page_text(wd), what="the sign-in screen")
                keep_screenshot(wd, "settings-deleted.png")
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
