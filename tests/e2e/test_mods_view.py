"""The mods view in the real window, in mock mode: browsing the mock catalogue to its end,
installing a mod with its dependencies, removing one that others need, installing an older
version and updating it, packages dropped on the window the way the shell hands drops to the
page, and two packages with one id, a row each. Effects are read through qelm-cli; a screenshot
of each end state is kept."""

import json
import os
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    ESCAPE, Desktop, cli, keep_screenshot, quit_launcher, start_mock_frontend as start, toast_texts, type_over, wait_until)

FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"
ENTER = "\ue007"


def installed(d):
    return {m["slug"] or m["id"]: m for m in cli(d, "mods_installed", {"profile_id": "default"})}


def wait_toast(wd, *parts):
    return wait_until(lambda: next((t for t in toast_texts(wd) if all(p in t for p in parts)), None),
                      what=f"a toast with {parts}")


def signed_in_mods_view(d):
    d.write_settings({"auto_update": False, "consent_prompt_answered": True})
    wd = start(d)
    type_over(wd, '[data-testid="signin-email"]', FIXTURE_EMAIL)
    type_over(wd, '[data-testid="signin-password"]', PASSWORD)
    wd.click(wd.wait_for('[data-testid="signin-submit"]'))
    wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
    wd.wait_for('[data-testid="main-layout"]')
    wd.click(wd.wait_for('[data-testid="nav-mods"]'))
    wd.wait_for('[data-testid="view-mods"]')
    return wd


def card_slugs(wd):
    return wd.execute("return [...document.querySelectorAll('[data-testid=\"mod-card\"]')].map((c) => c.dataset.slug);")


def press(wd, css):
    """Clicks a button of the scrolled list from the page: WebDriver would scroll it under the sticky toolbar."""
    wd.wait_for(css)
    wd.execute("document.querySelector(arguments[0]).click();", css)


def pick_tab(wd, tab):
    wd.click(wd.wait_for('[data-testid="mods-tab"]'))
    wd.click(wd.wait_for(f'[data-testid="mods-tab-{tab}"]'))
    wait_until(lambda: wd.attribute(wd.find('[data-testid="mods-tab"]'), "data-tab") == tab, what=f"the {tab} tab")


def write_package(path, mod_id, version, name):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("qelm.mod.json", json.dumps({"schemaVersion": 1, "id": mod_id, "version": version, "name": name}))
        z.writestr("main.lua", "function init() end\n")


class ModsViewTest(unittest.TestCase):
    def test_browse_install_remove_and_update(self):
        with Desktop("mods-view", secret_service=True) as d:
            wd = signed_in_mods_view(d)
            try:
                # The first page, then pages 2 and 3 as the footer comes into reach.
                wait_until(lambda: len(card_slugs(wd)) == 20, what="the first 20 cards")
                self.assertEqual(wd.find_all('[data-testid="mods-footer"] [role="status"]'), [])
                end = "return document.querySelector('[data-testid=\"mods-footer\"]').textContent;"

                def scrolled_to_end():
                    wd.execute("const s = document.querySelector('[data-testid=\"mods-scroll\"]'); s.scrollTop = s.scrollHeight;")
                    return "That’s everything" in wd.execute(end)
                wait_until(scrolled_to_end, interval=0.3, what="the end of the catalogue")
                slugs = card_slugs(wd)
                self.assertEqual(len(slugs), 60)
                self.assertEqual(len(set(slugs)), 60)
                self.assertEqual([s for s in slugs if s.startswith("zoom")], ["zoom", "zoom-2", "zoom-3"])
                names = wd.execute("return [...document.querySelectorAll('[data-testid=\"mod-card-name\"]')].map((n) => n.textContent);")
                self.assertEqual(names[20:22], [names[0] + " II", names[1] + " II"])
                self.assertEqual(names[40], names[0] + " III")

                # Waypoints brings its two dependencies.
                press(wd, '[data-testid="mod-card"][data-slug="waypoints"] [data-testid="mod-install"]')
                text = wait_toast(wd, "Installed into Qelm Client")
                mods = wait_until(lambda: len(installed(d)) == 3 and installed(d), what="three installed mods")
                self.assertEqual(set(mods), {"waypoints", "minimap", "qelm-lib"})
                self.assertEqual(sorted(s for s, m in mods.items() if m["dependency"]), ["minimap", "qelm-lib"])
                for m in mods.values():
                    self.assertIn(m["name"], text)
                wd.wait_for('[data-testid="mod-card"][data-slug="waypoints"] [data-testid="mod-installed"]')

                pick_tab(wd, "installed")
                wait_until(lambda: len(wd.find_all('[data-testid="installed-mod"]')) == 3, what="three rows")
                self.assertEqual(len(wd.find_all('[data-testid="badge-dependency"]')), 2)

                # Removing what others need asks first; declining (by keys) changes nothing.
                remove_lib = '[data-testid="installed-mod"][data-id="qelm-lib"] [data-testid="installed-remove"]'
                toasts_before = toast_texts(wd)
                wd.execute("document.querySelector(arguments[0]).focus();", remove_lib)
                wd.press(ENTER)
                dialog = wd.wait_for('[data-testid="confirm-dialog"]')
                self.assertIn("Other mods need this one", wd.text(dialog))
                self.assertIn("Removing it will stop them from loading.", wd.text(dialog))
                wd.press(ESCAPE)
                wait_until(lambda: not wd.find_all('[data-testid="confirm-dialog"]'), what="the dialog to close")
                # The removal has ended once its button is usable again, and the focus is back on it
                # (it was busy while the dialog was open), not on a neighbour such as the profile picker.
                wait_until(lambda: wd.execute("const b = document.querySelector(arguments[0]);"
                                              "return !b.disabled && document.activeElement === b;", remove_lib),
                           what="the focus back on the usable Remove")
                self.assertEqual(len(installed(d)), 3)
                self.assertEqual([t for t in toast_texts(wd) if t not in toasts_before], [])

                # So the next Enter asks again.
                wd.press(ENTER)
                ok = wd.wait_for('[data-testid="confirm-ok"]')
                self.assertEqual(wd.property(ok, "textContent").strip(), "Remove anyway")
                wd.click(ok)
                wait_toast(wd, "Removed")
                wait_until(lambda: "qelm-lib" not in installed(d), what="qelm-lib removed")

                # An older zoom from the detail dialog's versions; the update shows on the next visit.
                pick_tab(wd, "browse")
                press(wd, '[data-testid="mod-card"][data-slug="zoom"] [data-testid="mod-view"]')
                wd.wait_for('[data-testid="mod-detail"]')
                wd.execute("[...document.querySelectorAll('[data-testid=\"mod-detail\"] [role=\"tab\"]')]"
                           ".find((t) => t.textContent.startsWith('Versions')).click();")
                wd.click(wd.wait_for('[data-testid="mod-version"][data-version="2.0.3"] [data-testid="mod-version-install"]'))
                wait_until(lambda: installed(d).get("zoom", {}).get("version") == "2.0.3", what="zoom 2.0.3")
                wd.click(wd.wait_for('[data-testid="mod-detail"] [data-dialog-close]'))
                wait_until(lambda: not wd.find_all('[data-testid="mod-detail"]'), what="the dialog to close")
                self.assertEqual(wd.find_all('[data-testid="nav-mods"] .dot'), [])

                wd.click(wd.wait_for('[data-testid="nav-home"]'))
                wd.wait_for('[data-testid="view-home"]')
                wd.click(wd.wait_for('[data-testid="nav-mods"]'))
                wd.wait_for('[data-testid="nav-mods"] .dot')
                wd.click(wd.wait_for('[data-testid="notifications-bell"]'))
                item = wait_until(lambda: next((b for b in wd.find_all('[data-testid="notifications-menu"] button')
                                                if wd.text(b) == "1 mod update available"), None),
                                  what="the mod-update item")
                wd.click(item)
                wait_until(lambda: wd.attribute(wd.find('[data-testid="mods-tab"]'), "data-tab") == "updates",
                           what="the updates tab")
                press(wd, '[data-testid="update-row"][data-id="zoom"] [data-testid="update-one"]')
                wait_until(lambda: installed(d).get("zoom", {}).get("version") == "2.1.0", what="zoom 2.1.0")
                wait_until(lambda: not wd.find_all('[data-testid="nav-mods"] .dot'), what="the red dot to go")
                keep_screenshot(wd, "mods-view.png")
            finally:
                quit_launcher(d, wd)

    def test_dropped_package_is_imported_and_a_text_file_is_refused(self):
        with Desktop("mods-drop", secret_service=True) as d:
            wd = signed_in_mods_view(d)
            try:
                package = d.path("drop/drop-test.qelmm")
                note = d.path("drop/notes.txt")
                os.makedirs(os.path.dirname(package))
                write_package(package, "drop-test", "1.0.0", "Drop Test")
                with open(note, "w") as f:
                    f.write("not a mod\n")

                deliver = "window.__qelmDispatch('window://file-drop', arguments[0]);"
                wd.execute(deliver, {"type": "enter"})
                overlay = wd.wait_for('[data-testid="drop-overlay"]')
                self.assertIn("Drop to install", wd.text(overlay))
                self.assertIn("Adds the .qelmm packages to Qelm Client", wd.text(overlay))
                wd.execute(deliver, {"type": "drop", "paths": [package]})
                wait_until(lambda: not wd.find_all('[data-testid="drop-overlay"]'), what="the overlay to go")
                wait_toast(wd, "added to Qelm Client")
                mods = installed(d)
                self.assertEqual(list(mods), ["drop-test"])
                self.assertEqual(mods["drop-test"]["source"], "local")
                pick_tab(wd, "installed")
                wd.wait_for('[data-testid="installed-mod"][data-id="drop-test"]')

                wd.execute(deliver, {"type": "drop", "paths": [note]})
                wait_toast(wd, "Only .qelmm mod packages can be dropped here")
                self.assertEqual(list(installed(d)), ["drop-test"])
                keep_screenshot(wd, "mods-drop.png")
            finally:
                quit_launcher(d, wd)

    def test_two_packages_with_one_id_are_a_row_each(self):
        with Desktop("mods-twins", secret_service=True) as d:
            game_dir = next(p for p in cli(d, "profiles_list") if p["id"] == "default")["resolved_game_dir"]
            mods_dir = os.path.join(game_dir, "mods")
            os.makedirs(mods_dir, exist_ok=True)
            for file_name, version in (("twin-1.0.0.qelmm", "1.0.0"), ("twin-copy.qelmm", "2.0.0")):
                write_package(os.path.join(mods_dir, file_name), "twin", version, "Twin")
            files = lambda: sorted(m["file_name"] for m in cli(d, "mods_installed", {"profile_id": "default"}))  # noqa: E731
            self.assertEqual(files(), ["twin-1.0.0.qelmm", "twin-copy.qelmm"])
            wd = signed_in_mods_view(d)
            try:
                pick_tab(wd, "installed")
                rows = "return [...document.querySelectorAll('[data-testid=\"installed-mod\"]')].map((r) => r.dataset.file).sort();"
                wait_until(lambda: wd.execute(rows) == files(), what="a row for each package")
                self.assertIn("2", wd.text(wd.find('[data-testid="mods-tab"]')))
                self.assertEqual(d.page_console_errors(), [])

                # Remove from the copy's row, by keys: the core is asked for the id, and the rows follow what it lists.
                wd.execute("document.querySelector('[data-file=\"twin-copy.qelmm\"] [data-testid=\"installed-remove\"]').focus();")
                wd.press(ENTER)
                wait_toast(wd, "Removed")
                wait_until(lambda: wd.execute(rows) == files(), what="the rows the core lists")
                self.assertLess(len(files()), 2)
                self.assertNotEqual(wd.execute("return document.activeElement === document.body;"), True)
                self.assertEqual(d.page_console_errors(), [])
                keep_screenshot(wd, "mods-twins.png")
            finally:
                quit_launcher(d, wd)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
