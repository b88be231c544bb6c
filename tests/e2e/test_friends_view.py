"""The friends sidebar, the friends view and the mock feed's invite in the real window, in mock
mode: counts right after sign-in, the requests tab, the add form's refusals, and the bell's
"Join" that starts the selected profile and leaves its own quick_join in its file again. A
screenshot of each end state is kept in the artifacts folder."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, start_mock_frontend as start, type_over, wait_until  # noqa: E402
import test_views as views  # noqa: E402

EARLIER_JOIN = "home.example.net"
INPUT_KEYS = ("name", "icon", "channel", "minecraft_version", "game_dir", "build_variant", "width", "height",
              "fullscreen", "extra_args", "env", "memory_mb", "quick_join", "ui_mode")

# Toasts last four seconds; the page keeps every title it showed, so none is missed between looks.
RECORD_TOASTS = """
window.__toastLog = [];
const seen = new WeakSet();
new MutationObserver(() => {
  for (const t of document.querySelectorAll('[data-testid="toast"]')) {
    if (!seen.has(t)) { seen.add(t); window.__toastLog.push(t.innerText); }
  }
}).observe(document.body, { childList: true, subtree: true });
"""


def default_profile(d):
    return next(p for p in views.cli(d, "profiles_list") if p["id"] == "default")


def default_profile_file(d):
    return next(json.load(open(p)) for p in views.profile_files(d) if os.path.basename(p) == "default.json")


def texts(wd, css):
    return wd.execute(f"return [...document.querySelectorAll('{css}')].map((e) => e.innerText);")


class FriendsViewTest(unittest.TestCase):
    def test_sidebar_requests_add_form_and_the_invite_joined_from_the_bell(self):
        with Desktop("friends-view", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            p = default_profile(d)
            views.cli(d, "profile_update", {"id": "default", "input": {k: p.get(k) for k in INPUT_KEYS} | {"quick_join": EARLIER_JOIN}})
            wd = start(d)
            try:
                views.sign_in(wd)
                wd.click(wd.wait_for('[data-testid="ms-gate-sign-in"]'))
                wd.wait_for('[data-testid="view-home"]')
                wd.execute(RECORD_TOASTS)

                # Read before the mock feed's first random status change, about 9 s after sign-in.
                sidebar = '[data-testid="friends-sidebar"]'
                wait_until(lambda: wd.find_all('[data-testid="friends-pending"]'), what="the loaded sidebar")
                head = wd.text(wd.find(f'{sidebar} header'))
                self.assertIn("Friends", head)
                self.assertIn("(4 online)", head)
                self.assertEqual(wd.text(wd.find('[data-testid="friends-pending"]')), "2 pending requests")
                self.assertEqual(wd.text(wd.find('[data-testid="home-friends-online"]')), "4 friends online")
                self.assertEqual(len(wd.find_all(f'{sidebar} [data-testid="friend-row"]')), 7)
                self.assertEqual(len(wd.find_all('[data-testid="nav-friends"] .dot')), 1)
                wait_until(lambda: wd.attribute(wd.find('[data-testid="friends-connection"]'), "title") ==
                           "Live presence connected", what="the connected dot")
                views.keep_screenshot(wd, "friends-sidebar.png")

                wd.click(wd.find('[data-testid="friends-pending"]'))
                wd.wait_for('[data-testid="view-friends"]')
                self.assertEqual(texts(wd, '[data-testid="breadcrumb"] li:not(.sep)'), ["Friends", "Requests"])
                self.assertEqual(wd.attribute(wd.find('[data-testid="friends-tab-requests"]'), "aria-selected"), "true")
                lines = [line.split(" · ")[0] for line in texts(wd, '[data-testid="friend-request-line"]')]
                self.assertEqual(lines, ["Wants to be friends", "Wants to be friends", "Request sent"])

                wd.click(wd.find('[data-testid="friends-tab-friends"]'))
                wd.click(wd.wait_for('[data-testid="friends-add-toggle"]'))
                type_over(wd, 'input[data-testid="friends-add-input"]', "a b")
                wd.click(wd.find('[data-testid="friends-add-submit"]'))
                self.assertEqual(wd.text(wd.wait_for('[data-testid="friends-add-error"]')),
                                 "Enter a Qelm display name (3-16 letters, digits or underscores)")
                type_over(wd, 'input[data-testid="friends-add-input"]', "   ")
                self.assertTrue(wd.property(wd.find('[data-testid="friends-add-submit"]'), "disabled"))
                views.keep_screenshot(wd, "friends-add-form.png")

                # The mock feed invites about 18 s after sign-in.
                wait_until(lambda: any("invited you to play" in t for t in wd.execute("return window.__toastLog;")),
                           timeout=60, what="the invite toast")
                wd.click(wd.wait_for('[data-testid="notifications-bell"]'))
                join = wd.wait_for('[data-testid="invite-join"]')
                self.assertIn("play.example.org", wd.text(wd.find('[data-testid="notification-invite"]')))
                wd.click(join)
                wait_until(lambda: wd.text(wd.find('[data-testid="running-games"]')).startswith("1 running"),
                           what="the selected profile running")
                wait_until(lambda: not wd.find_all('[data-testid="notification-invite"]'), what="the invite dismissed")
                wait_until(lambda: default_profile_file(d).get("quick_join") == EARLIER_JOIN,
                           what="the earlier quick_join back in the profile's file")
                self.assertEqual(default_profile(d)["quick_join"], EARLIER_JOIN)
                views.keep_screenshot(wd, "friends-invite-joined.png")
            finally:
                views.quit_launcher(d, wd)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
