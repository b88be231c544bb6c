"""The cosmetics view in the real window, in mock mode: the 3D player preview draws (WebGL in the
web view), again on a second visit, equipping from the locker, and the shop's shortcut that changes
nothing. A screenshot of the end state is kept in the artifacts folder."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (  # noqa: E402
    CONTROL, Desktop, keep_screenshot, start_mock_frontend as start, wait_until)
from test_views import sign_in  # noqa: E402

CANVAS = 'canvas[aria-label="3D player preview"]'


def sign_in_past_gate(wd):
    sign_in(wd)
    wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
    wd.wait_for('[data-testid="main-layout"]')


def colours_in(png, rect):
    """How many distinct colours the area holds (1 for a blank area)."""
    x, y, w, h = (int(round(v)) for v in rect)
    r = subprocess.run(["/usr/bin/convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:"],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"convert failed: {r.stderr}")
    return int(r.stdout.strip())


def equipped_line(wd, slot):
    return wd.execute(f"return document.querySelector('[data-testid=\"equipped-{slot}\"]')?.innerText ?? null;")


class CosmeticsTest(unittest.TestCase):
    def test_preview_draws_and_the_cape_unequips_and_equips(self):
        with Desktop("cosmetics", secret_service=True) as d:
            d.write_settings({"auto_update": False, "consent_prompt_answered": True})
            wd = start(d)
            try:
                sign_in_past_gate(wd)
                wd.press(CONTROL, "6")
                wd.wait_for('[data-testid="view-cosmetics"]')
                wd.wait_for('[data-testid="cosmetics-grid"]')
                wd.wait_for(CANVAS)
                self.assertEqual(wd.find_all('[data-testid="preview-no-webgl"]'), [])
                self.assertEqual(wd.text(wd.find('[data-testid="preview-name"]')), "Steve")

                # The drawn default skin is on the canvas: the area is not one flat colour.
                rect = wd.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                  "return [r.x, r.y, r.width, r.height];", CANVAS)
                self.assertGreater(rect[2] * rect[3], 100 * 100)
                shot = keep_screenshot(wd, "cosmetics-preview.png")
                self.assertGreater(colours_in(shot, rect), 20, "the preview area is blank")

                # The fixtures' equipped cape: pressing it unequips it, pressing it again equips it.
                self.assertIn("Founder Cape", equipped_line(wd, "cape"))
                card = '[data-testid="cosmetic-card"][data-id="cape_founder"]'
                self.assertEqual(wd.attribute(wd.wait_for(card), "aria-pressed"), "true")
                wd.click(wd.find(card))
                wait_until(lambda: "None" in (equipped_line(wd, "cape") or ""), what="the cape to be unequipped")
                wait_until(lambda: wd.attribute(wd.find(card), "aria-pressed") == "false", what="the card to let go")
                wait_until(lambda: not wd.execute("return !!document.querySelector('[data-testid=\"equipped-list\"] button:disabled');"),
                           what="the change to be saved")
                wd.click(wd.find(card))
                wait_until(lambda: "Founder Cape" in (equipped_line(wd, "cape") or ""), what="the cape to be equipped again")
                wait_until(lambda: wd.attribute(wd.find(card), "aria-pressed") == "true", what="the card to be pressed")
                # The shop is switched off: its shortcut leaves the view as it is.
                wd.press_seen(CONTROL, "7")
                self.assertTrue(wd.find_all('[data-testid="view-cosmetics"]'))
                keep_screenshot(wd, "cosmetics-equipped.png")

                # Back on the view, a new viewer draws on the same canvas and context as the last.
                wd.execute("document.querySelector(arguments[0]).dataset.seen = 'yes';", CANVAS)
                wd.press(CONTROL, "1")
                wd.wait_for('[data-testid="view-home"]')
                wd.press(CONTROL, "6")
                wd.wait_for(CANVAS)
                self.assertEqual(wd.execute("return document.querySelector(arguments[0]).dataset.seen;", CANVAS), "yes")
                wd.execute_async("let n = 0; (function f() { if (++n > 10) done(); else requestAnimationFrame(f); })();")
                shot = keep_screenshot(wd, "cosmetics-preview-again.png")
                self.assertGreater(colours_in(shot, rect), 20, "the preview area is blank on the second visit")
            finally:
                wd.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
