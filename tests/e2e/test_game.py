#!/usr/bin/env python3
"""A mock game from the real window: the after-launch setting "hide" hides the window at
the launch, and stopping the game brings it back."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, wait_until  # noqa: E402


class GameWindowTest(unittest.TestCase):
    def test_hidden_at_launch_and_shown_again_after_the_game_is_stopped(self):
        with Desktop("game", window_manager=True) as d:
            d.write_settings({"on_launch": "hide"})
            wd = d.webdriver(env={"QELM_MOCK": "1"})
            try:
                wd.execute("window.qelmTest.record();")
                wd.call_ok("__ready")
                # Shown at once, as the page does, the window may be hidden at the launch before the start's
                # 3 s fallback comes, which then leaves it hidden.
                wd.window("show")
                wait_until(lambda: wd.window("state")["visible"], what="the window shown")
                wd.call_ok("mc_add_account")
                instance = wd.call_ok("game_launch", {"profile_id": "default"})
                wait_until(lambda: not wd.window("state")["visible"], what="the window hidden at the launch")
                self.assertFalse(d.main_window_visible())
                wd.call_ok("game_kill", {"instance_id": instance})
                wait_until(lambda: wd.window("state")["visible"], what="the window back after the game")
                wait_until(d.main_window_visible, what="the window mapped again")
                states = [payload["state"] for name, payload in wd.execute("return window.qelmTest.events;")
                          if name == "game://state"]
                self.assertEqual(states, ["running", "killed"])
            finally:
                wd.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
