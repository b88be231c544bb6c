"""The page <-> core bridge in the real window: commands, events, who may call, the
security policy and the navigation lock."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop("bridge", env={"LANGUAGE": "de_DE:en", "LANG": "fr_FR.UTF-8"})
        # The desktop's browser: a stand-in that writes down what it was asked to open.
        shim_dir = cls.desktop.install_opener()
        try:
            cls.wd = cls.desktop.webdriver(env={"PATH": shim_dir + ":" + os.environ["PATH"], "QELM_MOCK": "1"})
            cls.start_page()
        except BaseException:
            cls.desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()
        cls.desktop.close()

    @classmethod
    def start_page(cls):
        cls.wd.execute("window.qelmTest.record();")
        cls.wd.call_ok("__ready")

    def events(self):
        return self.wd.execute("return window.qelmTest.events;")

    def emit(self, *events, **opts):
        body = {"op": "emit", "events": [{"event": n, "payload": p} for n, p in events]}
        return self.wd.call("__test", body, **opts)

    def opened(self):
        return self.desktop.opened()

    # ---- commands -----------------------------------------------------------------

    def test_command_answers_its_value(self):
        r = self.wd.call("app_info")
        self.assertEqual(r["status"], 200)
        self.assertTrue(r["type"].startswith("application/json"))
        info = json.loads(r["body"])
        self.assertEqual(info["version"], "0.1.19")
        self.assertIn("start_minimized", info)

    def test_an_answer_written_in_pieces_arrives_whole(self):
        # The profile listing hands its answer on in pieces, a profile at a time.
        r = self.wd.call("profiles_list")
        self.assertEqual(r["status"], 200)
        self.assertTrue(r["type"].startswith("application/json"))
        profiles = json.loads(r["body"])
        self.assertEqual([p["id"] for p in profiles], ["default"])

    def test_answers_of_each_kind(self):
        cases = [
            # A value, an error record and a plain text, each answered from a worker thread.
            ({"op": "answer", "value": {"b": [1, "two"], "a": None}}, 200, "application/json",
             {"b": [1, "two"], "a": None}),
            ({"op": "answer", "error": "That name is taken"}, 400, "application/json",
             {"kind": "invalid", "message": "That name is taken"}),
            ({"op": "answer", "text": "invalid args `x` for command `y`: z"}, 400, "text/plain",
             "invalid args `x` for command `y`: z"),
        ]
        for body, status, kind, answer in cases:
            with self.subTest(body=body):
                r = self.wd.call("__test", body)
                self.assertEqual(r["status"], status)
                self.assertTrue(r["type"].startswith(kind), r)
                self.assertEqual(json.loads(r["body"]) if kind == "application/json" else r["body"], answer)

    def test_bodies_arrive_whole_and_oversized_ones_run_nothing(self):
        # About the size of the largest argument the page sends (a picture as Base64).
        r = self.wd.execute_async(r"""
            const text = 'é\u2028"\\'.repeat(700000);
            window.qelmTest.call('__test', {op: 'answer', value: text})
              .then(r => done({status: r.status, same: r.status === 200 && JSON.parse(r.body) === text}));""")
        self.assertEqual(r, {"status": 200, "same": True})

        start = len(self.events())
        r = self.wd.execute_async("""
            window.qelmTest.call('__test', {op: 'emit', events: [{event: 'test://oversized', payload: null}],
                                           padding: 'x'.repeat(17 << 20)}).then(r => done(r.status));""")
        self.assertEqual(r, 413)
        self.assertEqual(self.emit(("test://marker", None))["status"], 200)
        got = wait_until(lambda: (e := self.events()[start:]) and e, what="marker")
        self.assertEqual(got, [["test://marker", None]])

    def test_command_errors_arrive_as_records_or_plain_text(self):
        cases = [
            ("open_url", {"url": "http://example.org/"}, None, 400, "application/json",
             {"kind": "invalid", "message": "Only https links can be opened"}),
            ("no_such_command", {}, None, 400, "text/plain", "Command no_such_command not found"),
            ("open_url", {}, None, 400, "text/plain",
             "invalid args `url` for command `open_url`: command open_url missing required key url"),
            # A body that is not JSON is a raw payload: only a command without arguments takes it.
            ("open_url", None, "\x00not json", 400, "text/plain",
             "invalid args `url` for command `open_url`: command open_url expected a value for key url "
             "but the IPC call used a bytes payload"),
            ("app_info", None, "\x00not json", 200, "application/json", None),
        ]
        for command, args, raw, status, kind, answer in cases:
            with self.subTest(command=command, args=args, raw=raw):
                r = self.wd.call(command, args, **({"raw": raw} if raw is not None else {}))
                self.assertEqual(r["status"], status, r)
                self.assertTrue(r["type"].startswith(kind), r)
                if answer is not None:
                    self.assertEqual(json.loads(r["body"]) if kind == "application/json" else r["body"], answer)

    def test_a_command_that_reports_progress_reaches_the_page(self):
        # The mock update: twenty progress events, then its answer.
        start = len(self.events())
        r = self.wd.call("update_install")
        self.assertEqual(r["status"], 400)
        self.assertEqual(json.loads(r["body"])["message"],
                         "Mock mode: the update was simulated, nothing was installed.")
        got = wait_until(lambda: len(e := self.events()[start:]) >= 20 and e, what="progress events")
        self.assertEqual(got, [["update://progress", {"downloaded": k * 1_000_000, "total": 20_000_000}]
                               for k in range(1, 21)])

    # ---- events -------------------------------------------------------------------

    def test_events_reach_the_page_in_order(self):
        start = len(self.events())
        sent = [
            ("test://one", {"n": 1, "text": "line\u2028separator"}),
            ("test://two", None),
            ("game://log", {"lines": [{"stream": "stdout", "text": "</script> \"quoted\""}]}),
            ("app://navigate", "friends"),
        ]
        self.assertEqual(self.emit(*sent)["status"], 200)
        got = wait_until(lambda: (e := self.events()[start:]) and len(e) >= len(sent) and e, what="events")
        self.assertEqual([tuple(e) for e in got], [(n, p) for n, p in sent])

    def test_events_wait_until_the_page_is_ready(self):
        # A new document is not ready until it says so: what the core sends meanwhile waits.
        self.wd.execute("window.oldDocument = true; location.reload();")
        wait_until(lambda: self.wd.try_execute("return !window.oldDocument;"), what="the new document")
        self.wait_for_app_page()
        self.assertEqual(self.emit(("test://early", 1), ("test://early", 2))["status"], 200)
        self.wd.execute("window.qelmTest.record();")
        # A call answered after them: events sent before it would have come by now.
        self.wd.window("state")
        self.assertEqual(self.events(), [])
        self.wd.call_ok("__ready")
        got = wait_until(lambda: len(self.events()) >= 2 and self.events(), what="queued events")
        self.assertEqual(got, [["test://early", 1], ["test://early", 2]])

    # ---- who may call -------------------------------------------------------------

    def test_callers_other_than_the_top_frame_run_nothing(self):
        key = self.wd.execute("return window.__QELM_IPC_KEY__;")
        emit = {"op": "emit", "events": [{"event": "test://refused", "payload": None}]}
        fetch_in_frame = """
            const [body, key] = [arguments[0], arguments[1]];
            const headers = {'Content-Type': 'application/json'};
            if (key) headers['X-Qelm-Key'] = key;
            fetch('ipc://localhost/__test', {method: 'POST', headers, body: JSON.stringify(body)})
              .then(r => done({status: r.status, key: typeof window.__QELM_IPC_KEY__}),
                    e => done({error: String(e), key: typeof window.__QELM_IPC_KEY__}));"""

        opened_before = len(self.opened())
        self.assertEqual(self.wd.call("open_url", {"url": "https://example.org/refused"}, key="0" * 64)["status"], 403)
        self.assertEqual(self.wd.call("open_url", {"url": "https://example.org/refused"}, key=None)["status"], 403)
        refusals = {
            "wrong key": self.wd.call("__test", emit, key="0" * 64),
            "no key": self.wd.call("__test", emit, key=None),
            "key of another length": self.wd.call("__test", emit, key=key[:-1]),
            "GET": self.wd.call("__test", emit, method="GET"),
        }
        # A frame of the app's own origin does not get the key.
        self.wd.switch_to_frame(self.wd.find("#plain"))
        refusals["plain frame"] = self.wd.execute_async(fetch_in_frame, emit, None)
        self.wd.switch_to_frame(None)
        # A frame of another origin is refused even with the right key.
        self.wd.switch_to_frame(self.wd.find("#sandboxed"))
        refusals["other origin"] = self.wd.execute_async(fetch_in_frame, emit, key)
        self.wd.switch_to_frame(None)

        expected = {"wrong key": 403, "no key": 403, "key of another length": 403, "GET": 405,
                    "plain frame": 403, "other origin": 403}
        for case, status in expected.items():
            with self.subTest(case=case):
                r = refusals[case]
                # A refusal the page cannot read (blocked by the answer's origin rule) is fine too.
                self.assertTrue(r.get("status") == status or ("error" in r and case == "other origin"), r)
        self.assertEqual(refusals["plain frame"]["key"], "undefined")

        # The queue is in order: once the marker arrives, any refused event would have come first.
        start = len(self.events())
        self.assertEqual(self.emit(("test://marker", None))["status"], 200)
        got = wait_until(lambda: (e := self.events()[start:]) and e, what="marker")
        self.assertEqual(got, [["test://marker", None]])
        self.assertNotIn(["test://refused", None], self.events())
        # A real command with a side effect: refused ones opened nothing, an accepted one does.
        self.assertEqual(self.wd.call("open_url", {"url": "https://example.org/accepted"})["status"], 200)
        wait_until(lambda: len(self.opened()) > opened_before, what="the accepted link")
        self.assertEqual(self.opened()[opened_before:], ["https://example.org/accepted"])

    def test_files_dropped_on_the_window_reach_the_page_with_their_paths(self):
        self.wd.window("show")
        wait_until(lambda: self.wd.window("state")["visible"], what="shown")
        files = [self.desktop.path("mods/first mod.qelmm"), self.desktop.path("mods/second.qelmm")]
        os.makedirs(self.desktop.path("mods"))
        for f in files:
            open(f, "w").close()
        source = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), *files],
                                  env=self.desktop.env, stdout=subprocess.PIPE, start_new_session=True)
        self.desktop.procs.append((source, True))
        self.assertEqual(source.stdout.readline().strip(), b"ready")

        def drag(*end):
            start = len(self.events())
            r = self.desktop.run(["xdotool", "mousemove", "100", "100", "mousedown", "1", "sleep", "0.2",
                                  "mousemove", "130", "130", "sleep", "0.2", "mousemove", "500", "400", "sleep", "0.3",
                                  "mousemove", "700", "450", "sleep", "0.3", *end, "sleep", "0.3", "mouseup", "1"])
            self.assertEqual(r.returncode, 0, r.stderr)
            drops = lambda: [e[1] for e in self.events()[start:] if e[0] == "window://file-drop"]  # noqa: E731
            wait_until(lambda: any(e["type"] in ("drop", "leave") for e in drops()), what="the end of the drag")
            time.sleep(0.5)
            return drops()

        # Carried over the window and back: the page sees it come and go.
        self.assertEqual(drag("mousemove", "100", "100"), [{"type": "enter", "paths": []}, {"type": "leave", "paths": []}])
        # Dropped: the paths, and no leave before them.
        self.assertEqual(drag(), [{"type": "enter", "paths": []}, {"type": "drop", "paths": files}])
        source.terminate()
        self.wd.window("hide")

    def test_key_and_languages_are_fixed_for_the_page(self):
        r = self.wd.execute("""
            const before = window.__QELM_IPC_KEY__;
            try { window.__QELM_IPC_KEY__ = 'x'; } catch (e) {}
            return {same: window.__QELM_IPC_KEY__ === before, length: before.length,
                    listed: Object.keys(window).includes('__QELM_IPC_KEY__'),
                    langs: window.__QELM_LANGS__};""")
        self.assertEqual(r, {"same": True, "length": 64, "listed": False, "langs": ["de-DE", "en", "fr-FR"]})

    # ---- the policy and the navigation lock ---------------------------------------

    def test_pages_carry_the_security_policy(self):
        r = self.wd.execute_async("""
            Promise.all(['/index.html', '/no/such/page'].map(p => fetch(p).then(async r => ({
                type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy'),
                nosniff: r.headers.get('X-Content-Type-Options'), entry: (await r.text()).includes('end-to-end page')}))))
              .then(done);""")
        for page in r:
            self.assertEqual(page["type"], "text/html; charset=utf-8")
            self.assertEqual(page["nosniff"], "nosniff")
            self.assertTrue(page["entry"])  # unknown paths answer the entry page
            csp = page["csp"]
            self.assertTrue(csp.startswith("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';"))
            self.assertIn("connect-src 'self' ipc: https://textures.minecraft.net", csp)
            self.assertIn("frame-src https:", csp)
            self.assertIn("form-action 'none'", csp)
            self.assertNotIn("nonce", csp)

    def test_permission_requests_are_refused(self):
        asks = {
            "notifications": "Notification.requestPermission().then(done, e => done('error ' + e));",
            "location": "navigator.geolocation.getCurrentPosition(() => done('granted'),"
                        " e => done(e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code));",
        }
        # A page that is not on screen may be asked later, so the window is shown meanwhile.
        self.wd.window("show")
        wait_until(lambda: self.wd.window("state")["visible"], what="shown")
        for what, script in asks.items():
            with self.subTest(what=what):
                self.assertEqual(self.wd.execute_async(script), "denied")
        self.wd.window("hide")

    def test_policy_blocks_other_hosts(self):
        r = self.wd.execute_async("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.violatedDirective));
            fetch('https://elsewhere.invalid/x').then(() => 'loaded', e => 'blocked')
              .then(outcome => setTimeout(() => done({outcome, seen}), 200));""")
        self.assertEqual(r["outcome"], "blocked")
        self.assertIn("connect-src", r["seen"])

    def test_the_view_never_leaves_the_app(self):
        before = len(self.opened())
        # A script that tries to take the window elsewhere gets the app back.
        self.wd.execute("location.href = 'https://example.org/away';")
        time.sleep(1.5)
        self.wait_for_app_page()
        self.assertEqual(len(self.opened()), before)
        # Links the player clicks open in the browser, in this window or a new one.
        self.wd.execute("""
            for (const [id, target] of [['same', ''], ['blank', '_blank']]) {
              const a = document.createElement('a');
              a.id = id; a.href = 'https://example.org/' + id; a.textContent = id; a.target = target;
              a.style = 'display:block;padding:10px;font-size:20px';
              document.body.prepend(a);
            }""")
        self.wd.click(self.wd.find("#blank"))
        self.wd.click(self.wd.find("#same"))
        wait_until(lambda: len(self.opened()) >= before + 2, what="the browser being asked")
        self.assertEqual(sorted(self.opened()[before:]), ["https://example.org/blank", "https://example.org/same"])
        self.wait_for_app_page()
        self.start_page()

    def wait_for_app_page(self):
        wait_until(lambda: self.wd.url().startswith("qelm://localhost/") and self.wd.try_execute(
            "return location.href.startsWith('qelm://localhost/') && !!window.qelmTest "
            "&& document.readyState === 'complete';"), what="the app page")

    # ---- window requests ----------------------------------------------------------

    def test_window_requests(self):
        self.wd.window("show")
        wait_until(lambda: self.wd.window("state")["visible"], what="shown")
        self.wd.window("hide")
        wait_until(lambda: not self.wd.window("state")["visible"], what="hidden")
        for body in ({"op": "fly"}, {"op": "start_resize", "edge": "middle"}, {"nothing": 1}):
            with self.subTest(body=body):
                r = self.wd.call("__window", body)
                self.assertEqual(r["status"], 400)
                self.assertTrue(r["type"].startswith("text/plain"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
