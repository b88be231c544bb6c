"""The Qelm account in the real window: the privacy prompt after the first sign-in (mock mode),
the house advertisement against a small stand-in service on 127.0.0.1, and the account and
security sections (devices, two-factor setup, the profile picture) in mock mode. Each test has
its own desktop; a screenshot of each end state is kept in the artifacts folder."""

import json
import os
import subprocess
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CONTROL, ESCAPE, Desktop, keep_screenshot, quit_launcher, start_mock_frontend, toast_texts as toast_titles,
    type_over, wait_until)

FIXTURE_EMAIL = "alex.morgan@example.com"
PASSWORD = "correct horse battery"
HOUSE_LINK = "https://qelm.example/plus"
CLI = None


def option(name):
    for i, a in enumerate(sys.argv):
        if a == name and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
    return None


def cli(d, command, args=None, mock=True):
    """The launcher's own command through qelm-cli, on the same data folder."""
    env = dict(d.env, QELM_DEV="1")
    if mock:
        env["QELM_MOCK"] = "1"
    r = subprocess.run([CLI, command, json.dumps(args or {})], env=env, capture_output=True, text=True, timeout=60)
    line = json.loads(r.stdout.strip().splitlines()[-1])
    if "ok" not in line:
        raise AssertionError(f"{command}: {r.stdout} {r.stderr}")
    return line["ok"]


def sign_in(wd, email=FIXTURE_EMAIL, password=PASSWORD):
    type_over(wd, '[data-testid="signin-email"]', email)
    type_over(wd, '[data-testid="signin-password"]', password)
    wd.click(wd.wait_for('[data-testid="signin-submit"]'))


def skip_minecraft_gate(wd):
    """Past the Minecraft sign-in gate, where it shows (the mock has Microsoft sign-in, a plain service not)."""
    wait_until(lambda: wd.find_all('[data-testid="ms-gate-skip"]') or wd.find_all('[data-testid="view-home"]'),
               what="the gate or the home view")
    for skip in wd.find_all('[data-testid="ms-gate-skip"]'):
        wd.click(skip)
    return wd.wait_for('[data-testid="view-home"]')


def page_text(wd):
    return wd.execute("return document.body.innerText;")


# A PNG made in the page and dropped on the picture editor as a person's drop would arrive.
DROP_PNG = """
const [side, noisy] = [arguments[0], arguments[1]];
const canvas = document.createElement('canvas');
canvas.width = side; canvas.height = side;
const ctx = canvas.getContext('2d');
const img = ctx.createImageData(side, side);
if (noisy) {
  // Random pixels do not compress: a large file.
  for (let i = 0; i < img.data.length; i += 65536) crypto.getRandomValues(img.data.subarray(i, i + 65536));
  for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
} else {
  for (let i = 0; i < img.data.length; i += 4) img.data.set([29, 185, 84, 255], i);
}
ctx.putImageData(img, 0, 0);
canvas.toBlob((blob) => {
  const file = new File([blob], 'picture.png', { type: 'image/png' });
  const dt = new DataTransfer();
  dt.items.add(file);
  const target = document.querySelector('[data-testid="avatar-editor"]');
  for (const type of ['dragenter', 'dragover', 'drop']) {
    const event = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
    if (!event.dataTransfer) Object.defineProperty(event, 'dataTransfer', { value: dt });
    target.dispatchEvent(event);
  }
  done(file.size);
}, 'image/png');
"""


class StandInService:
    """Answers what the launcher asks on sign-in, and one house advertisement."""

    def __init__(self):
        self.requests = []
        self.me = {"id": "u-ada", "email": "ada@example.com", "display_name": "Ada", "email_verified": True,
                   "two_factor_enabled": False, "over_16": True, "created_at": "2026-01-05T10:00:00Z",
                   "minecraft": []}
        self.consents = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null") if length else None
                path = self.path.split("?")[0]
                service.requests.append((self.command, path, body))
                status, answer = service.route(self.command, path, body)
                self.answer(status, answer)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def consents_answer(self):
        return {"current_policy_version": "2026-09-01", "personalised_ads_allowed": True, "consents": self.consents}

    def route(self, method, path, body):
        if (method, path) == ("POST", "/auth/login"):
            return 200, {"user": self.me, "access_token": "at-1", "refresh_token": "rt-1", "expires_in": 3600}
        if (method, path) == ("GET", "/me"):
            return 200, self.me
        if (method, path) == ("GET", "/me/consents"):
            return 200, self.consents_answer()
        if (method, path) == ("PUT", "/me/consents"):
            self.consents = [{"purpose": p, "granted": bool(body.get(p)), "policy_version": "2026-09-01",
                              "at": "2026-12-14T03:00:00Z"}
                             for p in ("ads_personalisation", "analytics", "marketing_email")]
            return 200, self.consents_answer()
        if (method, path) == ("GET", "/ads/config"):
            return 200, {"enabled": True, "slots": [{"id": "launcher_sidebar", "enabled": True, "width": 300,
                                                     "height": 250}],
                         "frame_url": None, "personalised_requires_consent": True,
                         "house_ads": [{"id": "house-1", "image_url": "/mock/house-ad.svg", "link_url": HOUSE_LINK,
                                        "alt": "Qelm Plus"}]}
        if (method, path) == ("GET", "/health"):
            return 200, {"status": "ok"}
        return 404, {"error": "not_found", "message": "not here"}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AccountTest(unittest.TestCase):
    def test_privacy_prompt_after_the_first_sign_in_and_never_again(self):
        with Desktop("account-consent", secret_service=True) as d:
            d.write_settings({"auto_update": False})
            wd = start_mock_frontend(d)
            try:
                sign_in(wd)
                dialog = wd.wait_for('[data-testid="consent-dialog"]')
                self.assertIn("Your privacy choices", wd.text(dialog))
                wd.press_seen(ESCAPE)
                self.assertTrue(wd.find_all('[data-testid="consent-dialog"]'), "Escape closed the first-run prompt")
                self.assertNotIn("Ads keep Qelm free", page_text(wd))
                self.assertFalse(cli(d, "settings_get")["consent_prompt_answered"])

                wd.click(wd.wait_for('[data-testid="consent-accept"]'))
                wait_until(lambda: not wd.find_all('[data-testid="consent-dialog"]'), what="the prompt to close")
                wait_until(lambda: cli(d, "settings_get")["consent_prompt_answered"], what="the answer saved")
                skip_minecraft_gate(wd)
                # The mock answers no house ads: no card.
                wd.execute_async("setTimeout(done, 1500);")
                self.assertEqual(wd.find_all('[data-testid="ad-slot"]'), [])
                self.assertNotIn("Ads keep Qelm free", page_text(wd))
                keep_screenshot(wd, "account-consent.png")
            finally:
                quit_launcher(d, wd)

            # The next start restores the session: no prompt.
            wd = start_mock_frontend(d)
            try:
                skip_minecraft_gate(wd)
                wd.execute_async("setTimeout(done, 2000);")
                self.assertEqual(wd.find_all('[data-testid="consent-dialog"]'), [])
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")

    def test_house_ad_from_a_stand_in_service(self):
        service = StandInService()
        try:
            with Desktop("account-house-ad", secret_service=True) as d:
                d.write_settings({"auto_update": False})
                shims = d.install_opener()
                wd = d.webdriver(env={"QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None, "QELM_API_BASE": service.base,
                                      "PATH": shims + ":" + os.environ["PATH"]})
                try:
                    sign_in(wd, "ada@example.com", "a long password")
                    wd.wait_for('[data-testid="consent-dialog"]')
                    wd.click(wd.wait_for('[data-testid="consent-accept"]'))
                    wait_until(lambda: not wd.find_all('[data-testid="consent-dialog"]'), what="the prompt to close")
                    put = [b for m, p, b in service.requests if (m, p) == ("PUT", "/me/consents")]
                    self.assertEqual(put, [{"ads_personalisation": True, "analytics": True, "marketing_email": False}])
                    skip_minecraft_gate(wd)

                    button = wd.wait_for('[data-testid="ad-house"]')
                    self.assertEqual(wd.attribute(button, "aria-label"), "Qelm Plus")
                    loaded = lambda: wd.execute(  # noqa: E731
                        "const i = document.querySelector('[data-testid=\"ad-house\"] img');"
                        "return i && i.complete && i.naturalWidth > 0 ? i.getAttribute('src') : null;")
                    self.assertEqual(wait_until(loaded, what="the house ad's picture"), "/mock/house-ad.svg")
                    self.assertIn("Ads keep Qelm free", wd.text(wd.find('[data-testid="ad-slot"]')))
                    self.assertEqual(wd.find_all('[data-testid="ad-frame"]'), [])

                    wd.click(button)
                    wait_until(lambda: d.opened() == [HOUSE_LINK], what=f"the link opened (so far {d.opened()})")

                    wd.click(wd.wait_for('[data-testid="ad-why"]'))
                    reason = wd.wait_for('[data-testid="ads-reason"]')
                    self.assertEqual(wd.text(reason), "This is our own (house) ad - no ad network is involved.")
                    keep_screenshot(wd, "account-house-ad.png")
                    wd.click(wd.wait_for('[data-testid="ads-ok"]'))
                finally:
                    quit_launcher(d, wd)
                self.assertEqual(d.page_console_errors(), [], "errors in the page console")
        finally:
            service.close()

    def test_devices_two_factor_and_picture(self):
        with Desktop("account-security", secret_service=True) as d:
            # Answered earlier: the prompt has its own test.
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            wd = start_mock_frontend(d)
            try:
                sign_in(wd)
                skip_minecraft_gate(wd)
                wd.press(CONTROL, "8")
                wd.wait_for('[data-testid="settings-overlay"]')
                self.assertIn("Qelm account", wd.text(wd.wait_for('[data-testid="settings-overlay"]')))

                # The picture: a 3 MB PNG is refused in the page; a 64 x 64 one is taken.
                wd.wait_for('[data-testid="avatar-editor"]')
                size = wd.execute_async(DROP_PNG, 1024, True)
                self.assertGreater(size, 2 * 1024 * 1024)
                error = wd.wait_for('[data-testid="avatar-error"]')
                self.assertEqual(wd.text(error), "That picture is larger than 2 MB.")
                self.assertEqual(wd.find_all('[data-testid="avatar-save"]'), [])
                wd.execute_async(DROP_PNG, 64, False)
                wd.click(wd.wait_for('[data-testid="avatar-save"]'))
                try:
                    wait_until(lambda: any("Profile picture updated" in t for t in toast_titles(wd)), timeout=30,
                               what="the picture saved")
                except AssertionError:
                    keep_screenshot(wd, "account-picture-failed.png")
                    raise AssertionError(f"no picture saved; the section reads {page_text(wd)[-800:]!r}")
                wd.wait_for('[data-testid="avatar-remove"]')

                wd.click(wd.wait_for('[data-testid="settings-section-security"]'))
                # The devices: this one without "Sign out", and two others.
                rows = lambda: wd.find_all('[data-testid="security-session"]')  # noqa: E731
                wait_until(lambda: len(rows()) == 3, what="three devices")
                self.assertEqual(len(wd.find_all('[data-testid="security-this-device"]')), 1)
                self.assertIn("This device", wd.text(rows()[0]))
                self.assertEqual(len(wd.find_all('[data-testid="security-revoke"]')), 2)
                wd.click(wd.find_all('[data-testid="security-revoke"]')[0])
                wait_until(lambda: len(rows()) == 2, what="one device signed out")

                # Two-factor setup: password, secret, code, recovery codes.
                wd.click(wd.wait_for('[data-testid="security-twofa-setup"]'))
                type_over(wd, '[data-testid="twofa-password"]', PASSWORD)
                wd.click(wd.wait_for('[data-testid="twofa-start"]'))
                self.assertEqual(wd.text(wd.wait_for('[data-testid="twofa-secret"]')), "KQ4TGMRSNB2HEZLA")
                # The code field has the focus: the code is typed straight away.
                wait_until(lambda: wd.execute("return document.activeElement?.dataset.testid;") == "twofa-code",
                           what="the focus on the code field")
                wd.keys("123 456")
                wd.click(wd.wait_for('[data-testid="twofa-enable"]'))
                wd.wait_for('[data-testid="twofa-codes"]')
                codes = wd.execute("return [...document.querySelectorAll('[data-testid=\"twofa-codes\"] code')]"
                                   ".map((c) => c.textContent);")
                self.assertEqual(len(codes), 10)
                self.assertEqual((codes[0], codes[-1]), ("WD5T-HU3G-2R", "YK6G-RE3W-9T"))
                wd.press_seen(ESCAPE)
                self.assertTrue(wd.find_all('[data-testid="twofa-dialog"]'), "Escape closed the recovery codes")
                keep_screenshot(wd, "account-twofa-codes.png")
                wd.click(wd.wait_for('[data-testid="twofa-done"]'))
                wait_until(lambda: not wd.find_all('[data-testid="twofa-dialog"]'), what="the dialog to close")
                self.assertEqual(wd.text(wd.wait_for('[data-testid="security-twofa-on"]')),
                                 "Two-factor authentication is on")
                keep_screenshot(wd, "account-security.png")
            finally:
                quit_launcher(d, wd)
            self.assertEqual(d.page_console_errors(), [], "errors in the page console")


if __name__ == "__main__":
    CLI = option("--cli")
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if a.startswith("AccountTest")], verbosity=2)
