"""Friends in the real window in mock mode: an invite from the mock feed that arrives while
the window is hidden opens the friends view when the window is next shown and focused."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, wait_until  # noqa: E402


class FriendsTest(unittest.TestCase):
    def test_an_invite_while_hidden_opens_the_friends_view_on_the_next_focus(self):
        with Desktop("friends", window_manager=True, secret_service=True) as d:
            wd = d.webdriver(env={"QELM_MOCK": "1"})
            try:
                wd.execute("window.qelmTest.record();")
                wd.call_ok("__ready")
                events = lambda: wd.execute("return window.qelmTest.events;")  # noqa: E731
                # The start's fallback shows the window; then the player hides it.
                wait_until(lambda: wd.window("state")["visible"], timeout=20, what="the window")
                wd.window("hide")
                wait_until(lambda: not wd.window("state")["visible"], what="hidden")

                r = wd.call("auth_login", {"email": "alex.morgan@example.com", "password": "correct horse",
                                           "two_factor_code": None, "restore": False})
                self.assertEqual(r.get("status"), 200, r)
                wait_until(lambda: any(e[0] == "friends://connection" and e[1]["state"] == "online"
                                       for e in events()), timeout=20, what="the feed online")
                wait_until(lambda: any(e[0] == "friends://event" and e[1]["type"] == "invite" for e in events()),
                           timeout=40, interval=0.5, what="the feed's invite")
                self.assertFalse(wd.window("state")["visible"])
                self.assertNotIn(["app://navigate", "friends"], events())

                wd.window("show")
                wait_until(lambda: ["app://navigate", "friends"] in events(), timeout=20, what="the jump")
                # A call answered after it: a second jump would have come by now.
                wd.window("state")
                self.assertEqual(events().count(["app://navigate", "friends"]), 1)
                self.assertTrue(wd.window("state")["focused"])
            except BaseException:
                d.dump_logs()
                raise
            finally:
                wd.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
