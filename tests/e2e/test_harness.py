"""The harness's polls against a stand-in WebDriver on 127.0.0.1: an element that goes while a poll
looks at it (a list being redrawn) makes the poll try again; every other error ends it at once. And
in a real window, on the launcher's end-to-end page: a screenshot of a page at rest, a click that meets a
toast over its element."""

import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ELEMENT_KEY, Desktop, WebDriver, WebDriverError, cli, wait_until  # noqa: E402


class StandIn(http.server.ThreadingHTTPServer):
    """Answers each path from its own queue of (status, value); the last answer of a queue stays."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.answers = {}
        self.asked = []

    def answer(self, path):
        self.asked.append(path)
        queue = self.answers.get(path) or [(404, {"error": "unknown command", "message": path})]
        return queue.pop(0) if len(queue) > 1 else queue[0]


class Handler(http.server.BaseHTTPRequestHandler):
    def _reply(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        status, value = self.server.answer(self.path)
        body = json.dumps({"value": value}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _reply

    def log_message(self, *_):
        pass


def err(code):
    return (404, {"error": code, "message": code, "stacktrace": ""})


ROWS = [{ELEMENT_KEY: "row-1"}, {ELEMENT_KEY: "row-2"}]
FIND_ALL = "/session/s/elements"
FIND = "/session/s/element"
TEXT = "/session/s/element/row-1/text"
DISPLAYED = "/session/s/element/row-1/displayed"


class PollTest(unittest.TestCase):
    def setUp(self):
        self.server = StandIn()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.wd = WebDriver(self.server.server_address[1])
        self.wd.session = "s"

    def test_an_element_gone_while_a_poll_looks_makes_it_try_again(self):
        # Each case: the answers the stand-in gives in turn, the poll, and what it answers.
        text = lambda: self.wd.text(self.wd.find_all('[data-testid="row"]')[0])  # noqa: E731
        cases = [
            ("a search meets a row being redrawn", {FIND_ALL: [err("stale element reference"), (200, ROWS)]},
             lambda: self.wd.find_all('[data-testid="row"]'), ["row-1", "row-2"]),
            ("a row found a moment ago is stale when read", {FIND_ALL: [(200, ROWS)],
                                                             TEXT: [err("stale element reference"), (200, "Alpha")]},
             text, "Alpha"),
            ("a row found a moment ago is no longer known", {FIND_ALL: [(200, ROWS)],
                                                             TEXT: [err("no such element"), (200, "Alpha")]},
             text, "Alpha"),
            ("waiting for a shown element whose first match went", {FIND_ALL: [(200, ROWS)],
                                                                    DISPLAYED: [err("stale element reference"), (200, True)]},
             lambda: self.wd.wait_for('[data-testid="row"]', timeout=60), "row-1"),
        ]
        for name, answers, poll, want in cases:
            with self.subTest(name):
                self.server.answers = answers
                self.server.asked = []
                # The limit only guards against a hang: the second try answers.
                self.assertEqual(wait_until(poll, timeout=60, interval=0.01, what=name), want)

    def test_every_other_error_ends_the_poll_at_once(self):
        cases = [
            ("a search that matches nothing", {FIND: [err("no such element"), (200, ROWS[0])]},
             lambda: self.wd.find('[data-testid="row"]')),
            ("a selector the page refuses", {FIND_ALL: [err("invalid selector"), (200, ROWS)]},
             lambda: self.wd.find_all("[[")),
            ("a window that closed", {FIND_ALL: [err("no such window"), (200, ROWS)]},
             lambda: self.wd.find_all('[data-testid="row"]')),
            ("a script that threw", {"/session/s/execute/sync": [err("javascript error"), (200, True)]},
             lambda: self.wd.execute("return x.y;")),
        ]
        for name, answers, poll in cases:
            with self.subTest(name):
                self.server.answers = answers
                self.server.asked = []
                with self.assertRaises(WebDriverError) as caught:
                    wait_until(poll, timeout=600, interval=0.01, what=name)
                self.assertFalse(caught.exception.element_gone)
                self.assertEqual(len(self.server.asked), 1, self.server.asked)

    def test_an_element_that_keeps_going_times_the_poll_out_naming_why(self):
        self.server.answers = {FIND_ALL: [err("stale element reference")]}
        # The limit is the subject here: a poll that never succeeds ends once it has passed.
        with self.assertRaises(AssertionError) as caught:
            wait_until(lambda: self.wd.find_all("li"), timeout=0.2, interval=0.01, what="the rows")
        self.assertIn("waiting for the rows", str(caught.exception))
        self.assertIn("stale element reference", str(caught.exception))


class DesktopTest(unittest.TestCase):
    def test_desktops_keep_their_data_apart(self):
        # Window tests run side by side: one's install must never meet another's in a shared data folder.
        with Desktop("data-one") as one, Desktop("data-two") as two:
            for d in (one, two):
                with self.subTest(d.name):
                    path = cli(d, "data_dir_info")["path"]
                    self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(d.root) + os.sep), path)

    def test_the_display_keeps_its_state_when_its_last_client_leaves(self):
        # A display that started afresh whenever its last client left would drop a client connecting
        # meanwhile; what a client left on the root window is the sign that it did not.
        with Desktop("display") as d:
            r = d.run(["xprop", "-root", "-f", "QELM_E2E_MARK", "8s", "-set", "QELM_E2E_MARK", "kept"])
            self.assertEqual(r.returncode, 0, r.stderr)
            for _ in range(10):
                r = d.run(["xprop", "-root", "QELM_E2E_MARK"])
                self.assertIn(b'"kept"', r.stdout, r.stdout + r.stderr)
                time.sleep(0.2)


class RealWindowTest(unittest.TestCase):
    """The launcher's end-to-end page in a real window."""

    @classmethod
    def setUpClass(cls):
        cls.d = Desktop("harness")
        try:
            cls.wd = cls.d.webdriver()
            # The end-to-end page never shows the window: the launcher's fallback does.
            wait_until(cls.d.main_window_visible, what="the window")
        except BaseException:
            cls.d.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()
        cls.d.close()

    def test_a_page_at_rest_is_taken_as_it_is_and_left_as_it_was(self):
        d, wd = self.d, self.wd
        width, height = wd.execute("return [innerWidth, innerHeight];")
        page = wd.execute("return document.documentElement.outerHTML;")
        for name in ("first.png", "second.png"):
            # Its last frame painted a while ago, nothing left to paint.
            wd.execute_async("requestAnimationFrame(() => setTimeout(done, 400));")
            path = d.path(name)
            with open(path, "wb") as f:
                f.write(wd.screenshot())
            # The banner, and the page's own background in the corner that kept the frames coming.
            self.assertEqual(d.pixel(path, width // 2, 20), (0x2E, 0x7D, 0x32))
            self.assertEqual(d.pixel(path, width - 1, height - 1), (0x0D, 0x0E, 0x12))
        self.assertEqual(wd.execute("return document.documentElement.outerHTML;"), page)

    def test_a_click_waits_for_a_toast_over_its_element_and_nothing_else(self):
        wd = self.wd
        # A button, and over it a cover: a toast as the front end draws one, gone after 2 s, or another layer.
        cover = """
            document.querySelectorAll('.harness-case').forEach((e) => e.remove());
            const button = document.createElement('button');
            button.className = 'harness-case';
            button.textContent = 'Go';
            button.style.cssText = 'position: fixed; left: 100px; top: 300px; width: 120px; height: 40px;';
            button.onclick = () => { button.dataset.clicked = String(!!document.querySelector('.harness-cover')); };
            const cover = document.createElement('div');
            cover.className = 'harness-case harness-cover';
            if (arguments[0]) cover.dataset.testid = 'toast';
            cover.textContent = 'Mira_Stone invited you to play';
            cover.style.cssText = 'position: fixed; left: 60px; top: 290px; width: 300px; height: 60px; background: #333;';
            document.body.append(button, cover);
            if (arguments[0]) setTimeout(() => cover.remove(), 2000);
            return button;"""
        self.addCleanup(lambda: wd.execute("document.querySelectorAll('.harness-case').forEach((e) => e.remove());"))
        for toast in (True, False):
            with self.subTest(toast=toast):
                button = wd.execute(cover, toast)[ELEMENT_KEY]
                if toast:
                    wd.click(button)
                    # Clicked once the toast had gone, never through it.
                    self.assertEqual(wd.attribute(button, "data-clicked"), "false")
                else:
                    with self.assertRaises(WebDriverError) as caught:
                        wd.click(button)
                    self.assertEqual(caught.exception.code, "element click intercepted")
                    self.assertIsNone(wd.attribute(button, "data-clicked"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
