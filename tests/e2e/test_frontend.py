"""The real front end in the real window, in mock mode, with a private Secret Service: the
sign-in screen, a refused password, signing in (with a two-factor code where the mock asks for
one, for an account pending deletion that is kept), the home view, the search boxes' focus,
switching the language to German, and the session restored on the next start. A screenshot of
the signed-in window is kept in the artifacts folder."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CONTROL, ESCAPE, Desktop, WebDriverError, artifacts_dir, start_mock_frontend as start, toast_texts, type_over,
    wait_until)

# The account of the mock service's fixtures; the mock accepts every password but one.
FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"
REFUSED_PASSWORD = "badpw"

NAV_TITLES = {
    "en": {"home": "Launchpad", "profiles": "Versions", "mods": "Mods", "servers": "Servers",
           "friends": "Friends", "cosmetics": "Cosmetics", "settings": "Settings"},
    # German, with the English text where the German dictionary has none.
    "de": {"home": "Start", "profiles": "Profile", "mods": "Mods", "servers": "Servers",
           "friends": "Freunde", "cosmetics": "Kosmetik", "settings": "Einstellungen"},
}




def sign_in(wd, email, password):
    type_over(wd, '[data-testid="signin-email"]', email)
    type_over(wd, '[data-testid="signin-password"]', password)
    wd.click(wd.wait_for('[data-testid="signin-submit"]'))


def past_minecraft_gate(wd):
    """Signed in without a Minecraft account, the gate comes first; this test skips it."""
    wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
    return wd.wait_for('[data-testid="main-layout"]')


def nav_titles(wd):
    return {view: wd.attribute(wd.wait_for(f'[data-testid="nav-{view}"]'), "aria-label") for view in NAV_TITLES["en"]}


def settings_open(wd):
    return bool(wd.find_all('[data-testid="settings-overlay"]'))


def escape_closes_settings(wd, how):
    """The overlay, however it was opened, closes on Escape at once: no click into it first."""
    wd.wait_for('[data-testid="settings-overlay"]', what=f"the settings opened by {how}")
    wd.press(ESCAPE)
    wait_until(lambda: not settings_open(wd), what=f"Escape to close the settings opened by {how}")


def focus_ring(wd, field):
    """Whether `field` has the focus, and the outline its frame draws."""
    return wd.execute("const f = document.querySelector(arguments[0]);"
                      "return [document.activeElement === f, getComputedStyle(f.parentElement).outlineStyle];", field)


def quit_launcher(d, wd):
    """Ends the WebDriver session, which closes the launcher, and waits until it is gone."""
    wd.quit()
    wait_until(lambda: d.name_owner_pid() is None, timeout=60, what="the launcher to end")


class FrontEndTest(unittest.TestCase):
    def test_sign_in_home_language_and_restored_session(self):
        with Desktop("frontend", secret_service=True) as d:
            # Answered earlier: the privacy prompt after the first sign-in has its own test.
            d.write_settings({"consent_prompt_answered": True})
            wd = start(d)
            try:
                # Signed out: the sign-in screen, with the mock's hint.
                panel = wd.wait_for('[data-testid="auth-screen"] [data-screen]')
                self.assertEqual(wd.attribute(panel, "data-screen"), "login")
                self.assertIn("badpw", wd.text(wd.wait_for('[data-testid="auth-mock-hint"]')))
                self.assertEqual(wd.find_all('[data-testid="main-layout"]'), [])
                wait_until(d.main_window_visible, what="the window")

                # The refused password: the core's sentence, and still the sign-in screen.
                sign_in(wd, FIXTURE_EMAIL, REFUSED_PASSWORD)
                error = wd.wait_for('[data-testid="signin-error"]')
                self.assertEqual(wd.text(error), "Wrong email or password")
                self.assertEqual(wd.find_all('[data-testid="main-layout"]'), [])
                self.assertFalse(wd.find_all('[data-testid="signin-offline"]'))

                # The fixtures' account: home, in English.
                sign_in(wd, FIXTURE_EMAIL, PASSWORD)
                past_minecraft_gate(wd)
                wd.wait_for('[data-testid="view-home"]')
                self.assertEqual(wd.find_all('[data-testid="auth-screen"]'), [])
                self.assertEqual(nav_titles(wd), NAV_TITLES["en"])
                self.assertEqual(wd.attribute(wd.wait_for('[data-testid="nav-home"]'), "aria-current"), "page")
                self.keep_screenshot(d, wd, "signed-in.png")

                # Each search box shows the keyboard focus on its frame, as the field draws none.
                wd.click(wd.wait_for('[data-testid="titlebar-search"]'))
                self.assertEqual(focus_ring(wd, '[data-testid="titlebar-search-input"]'), [True, "solid"])
                for key, field in (("2", "profiles-search"), ("3", "mods-search"), ("4", "servers-search"),
                                   ("5", "friends-search")):
                    wd.press(CONTROL, key)
                    wd.click(wd.wait_for(f'[data-testid="{field}"]'))
                    self.assertEqual(focus_ring(wd, f'[data-testid="{field}"]'), [True, "solid"], field)
                wd.press(CONTROL, "1")

                # The settings by the keyboard, the rail and the main menu: Escape closes each.
                wd.press(CONTROL, "8")
                escape_closes_settings(wd, "Ctrl+8")
                wd.click(wd.wait_for('[data-testid="nav-settings"]'))
                escape_closes_settings(wd, "the rail")
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.click(wd.wait_for('[data-testid="menu-settings"]'))
                escape_closes_settings(wd, "the main menu")

                # German, chosen in the settings overlay reached from the main menu.
                wd.click(wd.wait_for('[data-testid="main-menu-trigger"]'))
                wd.click(wd.wait_for('[data-testid="menu-settings"]'))
                wd.wait_for('[data-testid="settings-overlay"]')
                wd.click(wd.wait_for('[data-testid="settings-section-general"]'))
                wd.click(wd.wait_for('[data-testid="settings-language"] option[value="de"]'))
                wait_until(lambda: nav_titles(wd) == NAV_TITLES["de"], what="German navigation titles")
                self.assertEqual(wd.execute("return document.documentElement.lang;"), "de")
                self.assertEqual(wd.attribute(wd.wait_for('[data-testid="nav-rail"]'), "aria-label"), "Hauptnavigation")
                crumb = lambda: wd.text(wd.wait_for('[data-testid="breadcrumb"]')).split("/")[0].strip()  # noqa: E731
                self.assertEqual(crumb(), "Einstellungen")
                # Saved by the core, not only shown.
                wait_until(lambda: self.saved_language(d) == "de", what="the saved language")
                wd.click(wd.wait_for('[data-testid="settings-close"]'))
                wait_until(lambda: not wd.find_all('[data-testid="settings-overlay"]'), what="the overlay to close")
                self.assertEqual(crumb(), "Start")
                self.keep_screenshot(d, wd, "signed-in-de.png")
            finally:
                quit_launcher(d, wd)

            # The next start finds the session in the Secret Service: straight home, in German.
            # Back to English through the rail's settings item.
            wd = start(d)
            try:
                past_minecraft_gate(wd)
                self.assertEqual(wd.find_all('[data-testid="auth-screen"]'), [])
                wait_until(lambda: nav_titles(wd) == NAV_TITLES["de"], what="German navigation titles")
                wd.click(wd.wait_for('[data-testid="nav-settings"]'))
                wd.wait_for('[data-testid="settings-overlay"]')
                wd.click(wd.wait_for('[data-testid="settings-section-general"]'))
                wd.click(wd.wait_for('[data-testid="settings-language"] option[value="en"]'))
                wait_until(lambda: nav_titles(wd) == NAV_TITLES["en"], what="English navigation titles")
                wait_until(lambda: self.saved_language(d) == "en", what="the saved language")
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")

    def test_two_factor_code_for_an_account_pending_deletion(self):
        with Desktop("frontend-2fa", secret_service=True) as d:
            # Answered earlier: the privacy prompt after the first sign-in has its own test.
            d.write_settings({"consent_prompt_answered": True})
            wd = start(d)
            try:
                # The mock asks this address for a code, then says the account is pending deletion.
                sign_in(wd, "alex.2fa.deleted@example.com", PASSWORD)
                wd.wait_for('[data-testid="auth-screen"] [data-screen="two_factor"]')
                self.assertEqual(wd.find_all('[data-testid="signin-error"]'), [])
                code = wd.wait_for('[data-testid="twofa-code"]')
                submit = wd.wait_for('[data-testid="twofa-submit"]')
                wd.type(code, "123 45")
                self.assertTrue(wd.property(submit, "disabled"), "a five-digit code could be sent")
                wd.type(code, "6")
                wait_until(lambda: not wd.property(submit, "disabled"), what="the verify button")
                wd.click(submit)
                keep = wd.wait_for('[data-testid="twofa-keep"]')
                self.assertEqual(wd.text(wd.wait_for('[data-testid="field-error"]')), "This account is scheduled for deletion")
                self.assertEqual(wd.text(keep), "Keep my account (cancel the deletion)")
                wd.click(keep)
                past_minecraft_gate(wd)
                self.assertEqual(nav_titles(wd), NAV_TITLES["en"])
                wait_until(lambda: "Welcome back - your account will not be deleted" in "".join(toast_texts(wd)),
                           what="the account kept")
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")

    # ---- helpers ---------------------------------------------------------------

    def saved_language(self, d):
        try:
            with open(os.path.join(d.app_dir(), "settings.json")) as f:
                return json.load(f).get("language")
        except (FileNotFoundError, ValueError):
            return None

    def keep_screenshot(self, d, wd, name):
        """The window as it is on the X screen, once the page has drawn a frame after the last
        change (fonts loaded, no animation half-way)."""
        wd.execute_async("document.fonts.ready.then(() => requestAnimationFrame(() => setTimeout(done, 400)));")
        wid = wait_until(lambda: d.visible_windows() and d.visible_windows()[0], what="the window")
        path = os.path.join(artifacts_dir(), name)
        r = d.run(["/usr/bin/import", "-window", str(wid), path])
        if r.returncode != 0:  # the page alone, as WebDriver sees it
            try:
                with open(path, "wb") as f:
                    f.write(wd.screenshot())
            except WebDriverError as err:
                raise AssertionError(f"no screenshot: {r.stderr.decode()} / {err}") from err
        print(f"screenshot: {path}")
        return path


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
