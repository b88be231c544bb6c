"""The news panel and the servers view in the real window, in mock mode: the read state kept in
the settings and the link handed to the desktop's browser, the mock's pictures free of text of their
own; friends' servers with their count in its number and a saved server that outlives a restart of
the launcher. Screenshots of the end states go to the artifacts folder."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, cli, keep_screenshot, quit_launcher, type_over, wait_until  # noqa: E402
import test_views as views  # noqa: E402

# The mock feed's first random status change comes about 9 s after sign-in.
FEED_QUIET_SECS = 9


def start(d, shims):
    return d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_MOCK": "1",
                            "PATH": shims + ":" + os.environ["PATH"]})


def text_of(wd, css):
    """The trimmed text of the first match, or None; read in one go while the page redraws."""
    return wd.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null;", css)


def saved_cards(wd):
    return wd.execute("return [...document.querySelectorAll('[data-testid=\"server-card\"] [data-testid=\"server-name\"]')]"
                      ".map((n) => n.textContent.trim());")


def stored_servers(wd):
    return json.loads(wd.execute("return localStorage.getItem('qelm.servers');") or "null")


class NewsAndServersTest(unittest.TestCase):
    def test_news_read_state_and_servers_kept_across_a_restart(self):
        with Desktop("news-servers", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            shims = d.install_opener()
            wd = start(d, shims)
            try:
                views.sign_in(wd)
                signed_in = time.monotonic()
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.wait_for('[data-testid="view-home"]')

                # Friends' servers first, before the feed moves anyone.
                wd.click(wd.wait_for('[data-testid="nav-servers"]'))
                card = wd.wait_for('[data-testid="friends-server-card"]', timeout=FEED_QUIET_SECS)
                self.assertLess(time.monotonic() - signed_in, FEED_QUIET_SECS, "looked too late for the fixtures' presence")
                self.assertEqual(text_of(wd, '[data-testid="friends-servers"] h2'), "Where your friends are playing")
                self.assertEqual(len(wd.find_all('[data-testid="friends-server-card"]')), 1)
                self.assertEqual(wd.text(card).count("1 friend here"), 1)

                # One address, then the same in other letters: one card, the first spelling.
                for address in ("Play.Example.org", "play.example.org"):
                    wd.click(wd.wait_for('[data-testid="servers-add"]'))
                    type_over(wd, 'input[data-testid="servers-address"]', address)
                    wd.click(wd.wait_for('[data-testid="servers-save"]'))
                    wait_until(lambda: not wd.find_all('[data-testid="servers-form"]'), what="the form to close")
                wait_until(lambda: saved_cards(wd) == ["Play.Example.org"], what="one saved card")
                stored = stored_servers(wd)
                self.assertEqual(len(stored), 1, stored)
                self.assertEqual((stored[0]["name"], stored[0]["address"]), ("Play.Example.org", "Play.Example.org"))
                self.assertRegex(stored[0]["id"], r"^[0-9]+-[0-9a-z]+$")

                # The news panel: the mock's six items, the first with its embedded picture.
                wd.click(wd.wait_for('[data-testid="nav-home"]'))
                wd.wait_for('[data-testid="news-card"]')
                self.assertEqual(text_of(wd, '[data-testid="news-panel"] h2'), "Latest news")
                unread = lambda: text_of(wd, '[data-testid="news-unread-count"]')  # noqa: E731
                self.assertEqual(unread(), "(6 unread)")
                first = '[data-testid="news-card"]'
                self.assertEqual(wd.execute("return document.querySelector(arguments[0]).dataset.id;", first), "n1")
                picture = first + ' [data-testid="news-picture"]'
                # Written as the mock gives it, loaded from the app's own files.
                self.assertEqual(wd.execute("return document.querySelector(arguments[0]).getAttribute('src');", picture),
                                 "/mock/news-1.svg")
                self.assertEqual(wd.attribute(wd.find(picture), "src"), "qelm://localhost/mock/news-1.svg")
                wd.execute("document.querySelector(arguments[0]).scrollIntoView();", picture)
                wait_until(lambda: wd.execute("const i = document.querySelector(arguments[0]);"
                                              "return i.complete && i.naturalWidth > 0;", picture),
                           what="the embedded picture to load")
                # The card lays its title over the lower part of the picture: the mock's art, as the launcher
                # serves it, draws no text of its own there.
                served = wd.execute_async(
                    "Promise.all([1, 2, 3, 4, 5, 6].map((n) => fetch('/mock/news-' + n + '.svg').then((r) => r.text())))"
                    ".then((all) => done(all.map((s) => { const d = new DOMParser().parseFromString(s, 'image/svg+xml');"
                    " return d.documentElement.tagName + ' ' + d.querySelectorAll('text, tspan, textPath, foreignObject').length; })),"
                    " (e) => done(String(e)));")
                self.assertEqual(served, ["svg 0"] * 6)

                wd.click(wd.find(first))
                wait_until(lambda: unread() == "(5 unread)", what="five unread")
                wait_until(lambda: cli(d, "settings_get")["read_news"] == ["n1"], what="n1 saved as read")
                wait_until(lambda: d.opened(), what="the browser to be asked")
                self.assertEqual(d.opened(), ["https://qelm.example/news/n1"])

                # Again: the link opens again; the read state and the count stay.
                wd.click(wd.find(first))
                wait_until(lambda: len(d.opened()) == 2, what="the link asked for again")
                self.assertEqual(d.opened()[1], "https://qelm.example/news/n1")
                self.assertEqual(unread(), "(5 unread)")
                # The page saves its whole settings record: once a later change is saved, what it
                # holds of the news read is saved with it.
                wd.click(wd.wait_for('[data-testid="friends-hide"]'))
                wait_until(lambda: cli(d, "settings_get")["friends_sidebar_open"] is False, what="the later change saved")
                self.assertEqual(cli(d, "settings_get")["read_news"], ["n1"])
                keep_screenshot(wd, "news-read.png")
            finally:
                quit_launcher(d, wd)

            # The page's storage lives in the application folder: the card is back after a restart.
            wd = start(d, shims)
            try:
                wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
                wd.click(wd.wait_for('[data-testid="nav-servers"]'))
                wd.wait_for('[data-testid="server-card"]')
                self.assertEqual(saved_cards(wd), ["Play.Example.org"])
                self.assertTrue(re.match(r"^[0-9]+-[0-9a-z]+$", stored_servers(wd)[0]["id"]))
                wd.execute("document.querySelector('[data-testid=\"server-card\"]').scrollIntoView({block: 'end'});")
                wait_until(lambda: wd.execute("return [...document.querySelectorAll('[data-testid=\"view-servers\"] img')]"
                                              ".every((i) => i.complete && i.naturalWidth > 0);"),
                           what="the servers view's pictures")
                keep_screenshot(wd, "servers-after-restart.png")
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
