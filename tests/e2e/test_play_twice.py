""""Play on this server" pressed twice, 100 ms apart, in the real window in mock mode, with the build
already installed so the game starts at once: the second press does nothing, and once the game has
ended the profile holds the server it held before, so a later ordinary Play joins no other."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, cli, quit_launcher, start_mock_frontend, type_over, wait_until  # noqa: E402
from test_play import RECORD_TOASTS  # noqa: E402
from test_views import sign_in  # noqa: E402

EARLIER = "home.example"
ADDRESS = "play.example.org"
INPUT_KEYS = ("name", "icon", "channel", "minecraft_version", "game_dir", "build_variant", "width", "height",
              "fullscreen", "extra_args", "env", "memory_mb", "quick_join", "ui_mode")

# The presses go through the page, so the second comes 100 ms after the first whatever the
# WebDriver's own pace, and a disabled button ignores them as it does a player's. Until the title bar
# shows the game running, the button is pressed again at any moment it can be: a start that frees it
# too early meets a press, however long the machine takes.
PRESS_TWICE = """
const play = () => document.querySelector('[data-testid="server-play"]');
const shown = () => document.querySelector('[data-testid="running-games"]').classList.contains('active');
const again = new MutationObserver(() => {
  if (shown()) again.disconnect();
  else if (play() && !play().disabled) play().click();
});
again.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'class'] });
play().click();
setTimeout(() => { play().click(); done(); }, 100);
"""


def the_profile(d):
    return cli(d, "profiles_list")[0]


class PlayTwiceTest(unittest.TestCase):
    def test_two_presses_of_play_on_this_server_start_one_game_and_leave_quick_join_as_it_was(self):
        with Desktop("play-twice", secret_service=True) as d:
            d.use_own_data_root()
            d.write_settings({"auto_update": False, "open_console_on_launch": False, "consent_prompt_answered": True})
            p = the_profile(d)
            cli(d, "profile_update", {"id": p["id"], "input": dict({k: p.get(k) for k in INPUT_KEYS}, quick_join=EARLIER)})
            cli(d, "game_install", {"profile_id": p["id"], "verify": False})
            wd = start_mock_frontend(d)
            try:
                sign_in(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-sign-in"]'))
                wd.wait_for('[data-testid="view-home"]')
                wd.click(wd.wait_for('[data-testid="nav-servers"]'))
                wd.click(wd.wait_for('[data-testid="servers-add"]'))
                type_over(wd, 'input[data-testid="servers-address"]', ADDRESS)
                wd.click(wd.wait_for('[data-testid="servers-save"]'))
                wait_until(lambda: not wd.find_all('[data-testid="servers-form"]'), what="the form to close")
                play = wd.wait_for('[data-testid="server-play"]')
                self.assertFalse(wd.property(play, "disabled"))

                wd.execute(RECORD_TOASTS)
                wd.execute_async(PRESS_TWICE)
                wait_until(lambda: wd.execute("return document.querySelector('[data-testid=\"running-games\"]')"
                                              ".classList.contains('active');"), what="the game shown running")
                wd.click(wd.wait_for('[data-testid="nav-home"]'))
                wd.click(wd.wait_for('[data-testid="launch-stop"]', timeout=60))
                # The launch control is usable again once the start is over and the game has ended.
                wait_until(lambda: wd.execute("const b = document.querySelector('[data-testid=\"launch-button\"]');"
                                              "return b !== null && !b.disabled;"), what="the launch button usable again")
                self.assertEqual(the_profile(d)["quick_join"], EARLIER)
                # The second press did nothing: no launch was refused.
                shown = wd.execute("return window.qelmToasts;")
                self.assertEqual([t for t in shown if "already running" in t], [], shown)
            finally:
                quit_launcher(d, wd)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
