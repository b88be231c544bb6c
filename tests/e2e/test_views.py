"""The home, profiles and Minecraft-account views in the real window, in mock mode: the
Microsoft gate and the account menu, the profile editor against the profile files, the Name sort
in the page's language (the system's, German, English) under LANG=C.UTF-8, the player
count that cannot reach its address, and the launcher update check with its banner. Each test
has its own desktop; a screenshot of each end state is kept in the artifacts folder."""

import glob
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CONTROL, ESCAPE, Desktop, cli, keep_screenshot, quit_launcher, start_mock_frontend as start, toast_texts,
    type_over, wait_until)

FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"
UPDATE_BANNER = "Qelm Client 0.2.0 is ready - click to restart and update"




# Profile names whose order tells a dictionary's from the POSIX one, which puts every capital first.
SORT_NAMES = ["Zebra", "ÉMILE", "apple", "Qelm 26.3", "crash A", "İstanbul", "éclair", "Ärger"]
# With the default profile, "Qelm Client".
DICTIONARY = ["apple", "Ärger", "crash A", "éclair", "ÉMILE", "İstanbul", "Qelm 26.3", "Qelm Client", "Zebra"]


# The home column's content and visible widths, the right edge of the profile options' button and of the column.
HOME_FIT = """
const column = document.querySelector('[data-testid="view-home"]').firstElementChild;
const edge = column.getBoundingClientRect().left + column.clientWidth;
return {column: [column.scrollWidth, column.clientWidth], edge,
        gear: document.querySelector('[data-testid="profile-options"]').getBoundingClientRect().right};
"""


def sign_in(wd):
    type_over(wd, '[data-testid="signin-email"]', FIXTURE_EMAIL)
    type_over(wd, '[data-testid="signin-password"]', PASSWORD)
    wd.click(wd.wait_for('[data-testid="signin-submit"]'))


def home_without_account(d):
    """The launcher started, signed in and past the Microsoft gate, on the home view."""
    d.write_settings({"auto_update": False, "consent_prompt_answered": True})
    wd = start(d)
    try:
        sign_in(wd)
        wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
        wd.wait_for('[data-testid="view-home"]')
    except BaseException:
        quit_launcher(d, wd)
        raise
    return wd


def profile_files(d):
    return sorted(glob.glob(os.path.join(d.app_dir(), "**", "profiles", "*.json"), recursive=True))


class ViewsTest(unittest.TestCase):
    def test_gate_adds_the_first_account_and_the_menu_runs_out_of_mock_accounts(self):
        with Desktop("views-gate", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            wd = start(d)
            try:
                sign_in(wd)
                wd.wait_for('[data-testid="ms-gate"]')
                self.assertIn("Your Microsoft tokens never leave this PC.", wd.text(wd.find('[data-testid="ms-gate"]')))
                wd.click(wd.wait_for('[data-testid="ms-gate-sign-in"]'))
                wd.wait_for('[data-testid="main-layout"]')
                wait_until(lambda: any(" added" in t for t in toast_texts(wd)), what="the added toast")
                first = cli(d, "mc_accounts")[0]
                self.assertEqual(cli(d, "settings_get")["selected_account"], first["uuid"])

                for expected in (" added", "Microsoft sign-in failed"):
                    if not wd.find_all('[data-testid="account-add"]'):
                        wd.click(wd.wait_for('[data-testid="account-menu-button"]'))
                    wd.click(wd.wait_for('[data-testid="account-add"]'))
                    wait_until(lambda: any(expected in t for t in toast_texts(wd) if "AlexCrafts" not in t),
                               what=f"the toast {expected!r}")
                wait_until(lambda: any("Microsoft sign-in failed" in t for t in toast_texts(wd)), what="the failure toast")
                self.assertTrue(any("All mock accounts are already added" in t for t in toast_texts(wd)))
                self.assertEqual(len(cli(d, "mc_accounts")), 2)
                keep_screenshot(wd, "views-accounts.png")
            finally:
                quit_launcher(d, wd)

    def test_the_name_sort_follows_the_page_language_not_the_process_locale(self):
        # Every desktop runs the launcher under LANG=C.UTF-8, as the window tests do.
        with Desktop("views-sort", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            for name in SORT_NAMES:
                cli(d, "profile_create", {"input": {"name": name}})
            wd = start(d)
            try:
                sign_in(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="main-layout"]')
                # What the page would meet without a language of its own: capitals first.
                self.assertEqual(wd.execute("return new Intl.Collator().resolvedOptions().locale;"), "en-US-u-va-posix")
                wd.press(CONTROL, "2")
                wd.click(wd.wait_for('[data-testid="profiles-sort"]'))
                wd.execute("[...document.querySelectorAll('[role=\"menu\"] [role^=\"menuitem\"]')]"
                           ".find((i) => i.textContent.trim() === 'Name').click();")
                names = "return [...document.querySelectorAll('[data-testid=\"profile-card\"] .name')].map((n) => n.textContent);"
                for language in ("system", "de", "en"):
                    with self.subTest(language=language):
                        if language != "system":
                            wd.press(CONTROL, "8")
                            wd.click(wd.wait_for('[data-testid="settings-section-general"]'))
                            wd.click(wd.wait_for(f'[data-testid="settings-language"] option[value="{language}"]'))
                            wait_until(lambda: wd.execute("return document.documentElement.lang;") == language,
                                       what=f"the page in {language}")
                            wd.press(ESCAPE)
                            wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay closed")
                        else:
                            self.assertEqual(wd.execute("return document.documentElement.lang;"), "en")
                        self.assertEqual(wd.execute("return document.querySelector('[data-testid=\"profiles-sort\"]').textContent.trim();"), "Name")
                        wait_until(lambda: wd.execute(names) == DICTIONARY, timeout=20,
                                   what=f"the dictionary order in {language} (listed: {wd.execute(names)})")
                keep_screenshot(wd, "views-name-sort.png")
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
            finally:
                quit_launcher(d, wd)

    def test_the_home_view_fits_the_smallest_window(self):
        with Desktop("views-small", secret_service=True) as d:
            wd = home_without_account(d)
            try:
                # The window's least size, the friends sidebar open beside the home column.
                self.assertEqual(wd.set_window_size(1024, 680), (1024, 680))
                wait_until(lambda: wd.execute("return innerWidth;") == 1024, what="the page at the window's width")
                wd.wait_for('[data-testid="friends-sidebar"]')
                # The column never scrolls sideways, and the profile options' button lies whole inside it.
                fit = wd.execute(HOME_FIT)
                self.assertLessEqual(fit["column"][0], fit["column"][1], fit)
                self.assertLessEqual(fit["gear"], fit["edge"], fit)
                keep_screenshot(wd, "views-home-small.png")
            finally:
                quit_launcher(d, wd)

    def test_profile_editor_against_the_profile_files(self):
        with Desktop("views-editor", secret_service=True) as d:
            wd = home_without_account(d)
            try:
                # The built-in default address cannot be reached here: no player count.
                wd.execute_async("setTimeout(done, 3000);")
                self.assertEqual(wd.find_all('[data-testid="player-count"]'), [])

                before = profile_files(d)
                wd.click(wd.wait_for('[data-testid="nav-new-profile"]'))
                type_over(wd, '[data-testid="profile-name"] input, input[data-testid="profile-name"]', "Editor test")
                type_over(wd, '[data-testid="profile-env"]', "=x")
                wd.click(wd.wait_for('[data-testid="profile-save"]'))
                self.assertEqual(wd.text(wd.wait_for('[data-testid="profile-error"]')),
                                 "Each environment line must look like KEY=value")
                self.assertEqual(profile_files(d), before)

                type_over(wd, '[data-testid="profile-env"]', "\ue007".join(["A=1", "# note", "", "B = two words"]))
                type_over(wd, '[data-testid="profile-memory"] input, input[data-testid="profile-memory"]', "4g")
                wd.click(wd.wait_for('[data-testid="profile-save"]'))
                wait_until(lambda: wd.text(wd.wait_for('[data-testid="profile-error"]')) ==
                           "Memory must be between 512 MB and 64 GB", what="the memory message")
                self.assertEqual(profile_files(d), before)

                type_over(wd, '[data-testid="profile-memory"] input, input[data-testid="profile-memory"]', "4096")
                wd.click(wd.wait_for('[data-testid="profile-save"]'))
                wait_until(lambda: not wd.find_all('[data-testid="profile-editor"]'), what="the editor to close")
                made = [json.load(open(p)) for p in profile_files(d) if p not in before]
                saved = [p for p in made if p.get("name") == "Editor test"]
                self.assertEqual(len(saved), 1, made)
                self.assertEqual(saved[0]["env"], {"A": "1", "B": " two words"})
                self.assertEqual(saved[0]["memory_mb"], 4096)

                # The new profile is selected; its editor duplicates it.
                wd.click(wd.wait_for('[data-testid="profile-options"]'))
                wd.click(wd.wait_for('[data-testid="profile-duplicate"]'))
                wait_until(lambda: "Editor test (copy)" in [p["name"] for p in cli(d, "profiles_list")], what="the copy")

                # The default profile's editor has no delete button.
                cli_default = [p for p in cli(d, "profiles_list") if p["id"] == "default"]
                self.assertEqual(len(cli_default), 1)
                wd.click(wd.wait_for('[data-testid="nav-profiles"]'))
                wd.wait_for('[data-testid="view-profiles"]')
                cards = wd.find_all('[data-testid="profile-card"] button.cover')
                names = wd.execute("return [...document.querySelectorAll('[data-testid=\"profile-card\"] button.name')]"
                                   ".map((b) => b.textContent.trim());")
                wd.click(cards[names.index(cli_default[0]["name"])])
                wait_until(lambda: cli(d, "settings_get")["selected_profile"] == "default", what="the default profile")
                wd.click(wd.wait_for('[data-testid="profile-edit"]'))
                wd.wait_for('[data-testid="profile-editor"]')
                self.assertEqual(wd.find_all('[data-testid="profile-delete"]'), [])
                keep_screenshot(wd, "views-editor.png")
            finally:
                quit_launcher(d, wd)

    def test_check_for_updates_brings_the_banner_and_the_simulated_install_fails(self):
        with Desktop("views-update", secret_service=True) as d:
            wd = home_without_account(d)
            try:
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.click(wd.wait_for('[data-testid="menu-check-updates"]'))
                banner = "return document.querySelector('[data-testid=\"banner-message\"]')?.textContent.trim() ?? null;"
                wait_until(lambda: wd.execute(banner) == UPDATE_BANNER, what="the update banner")
                wd.execute("document.querySelector('[data-testid=\"banner-message\"]').click();")
                wait_until(lambda: any("Mock mode: the update was simulated, nothing was installed." in t
                                       for t in toast_texts(wd)), what="the simulated update's failure")
                keep_screenshot(wd, "views-update.png")

                # Closed, the update banner stays closed for the page's life, also after signing out
                # and in again (the gate was skipped once for the page's life).
                wd.click(wd.wait_for('[data-testid="announcement-banner"] button[aria-label="Close"]'))
                wait_until(lambda: wd.execute(banner) != UPDATE_BANNER, what="the update banner closed")
                shown = wd.execute(banner)
                wd.click(wd.wait_for('[data-testid="account-menu-button"]'))
                wd.click(wd.wait_for('[data-testid="account-sign-out"]'))
                sign_in(wd)
                wd.wait_for('[data-testid="main-layout"]')
                self.assertEqual(wd.execute(banner), shown)
            finally:
                quit_launcher(d, wd)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
