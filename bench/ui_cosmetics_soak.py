"""The cosmetics view in the real window, in mock mode, under a private desktop (Xvfb, session bus,
Secret Service, HOME).

Signs in with the fixtures' account, then enters the cosmetics view and goes back home 30 times:
each visit makes the 3D viewer, draws it, and disposes it (the canvas and its WebGL context pass
from one viewer to the next). Then it stays on the cosmetics view for 10 s with auto-rotate on.
Prints:
- the resident memory (RSS summed over the launcher and all its processes, web process included;
  PSS beside it) after visit 30 against after visit 3 (goal at most 1.10x);
- the p95 interval between animation frames on the cosmetics view against the home view, measured
  in the same run (goal at most 2x).

  bench/ui_cosmetics_soak.sh [VISITS]   (default 30; uses build/qelm-launcher)

WebKit's settings from the environment reach the launcher (WEBKIT_DISABLE_DMABUF_RENDERER=1, for
one: under Xvfb the default renderer paces animation frames at about one a second).
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from harness import CONTROL, Desktop, start_mock_frontend, type_over, wait_until  # noqa: E402
from startup import descendants, memory_kib  # noqa: E402

MEMORY_GOAL = 1.10
FRAME_GOAL = 2.0
SETTLE_S = 2.0
STAY_S = 10.0
HOME_S = 5.0

# Animation-frame intervals over a while, as the page sees them; p95 in ms.
FRAME_P95 = """
const seconds = arguments[0];
const gaps = [];
let last = null;
const end = performance.now() + seconds * 1000;
function tick(now) {
  if (last !== null) gaps.push(now - last);
  last = now;
  if (now < end) requestAnimationFrame(tick);
  else {
    gaps.sort((a, b) => a - b);
    done({ p95: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.95))], frames: gaps.length });
  }
}
requestAnimationFrame(tick);
"""


def memory(d):
    time.sleep(SETTLE_S)
    rss, pss, names = memory_kib(descendants(d.name_owner_pid()))
    return rss / 1024, pss / 1024, names


def visit(wd):
    wd.press(CONTROL, "6")
    wd.wait_for('[data-testid="cosmetics-grid"]')
    wd.wait_for('canvas[aria-label="3D player preview"]')
    if wd.find_all('[data-testid="preview-no-webgl"]'):
        raise SystemExit("the preview has no WebGL here")
    # Let the viewer draw a few frames before it goes.
    wd.execute_async("let n = 0; (function f() { if (++n > 10) done(); else requestAnimationFrame(f); })();")
    wd.press(CONTROL, "1")
    wd.wait_for('[data-testid="view-home"]')


def main():
    visits = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    binary = os.environ.get("QELM_LAUNCHER", os.path.join(ROOT, "build", "qelm-launcher"))
    if not os.path.exists(binary):
        raise SystemExit(f"no launcher at {binary}: run scripts/build first")
    os.environ["QELM_LAUNCHER"] = binary
    with Desktop("cosmetics-soak", secret_service=True) as d:
        d.write_settings({"auto_update": False, "consent_prompt_answered": True})
        wd = start_mock_frontend(d)
        try:
            type_over(wd, '[data-testid="signin-email"]', "alex.morgan@example.com")
            type_over(wd, '[data-testid="signin-password"]', "correct horse battery")
            wd.click(wd.wait_for('[data-testid="signin-submit"]'))
            wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
            wd.wait_for('[data-testid="view-home"]')
            wd.set_script_timeout(int((STAY_S + 30) * 1000))
            home = wd.execute_async(FRAME_P95, HOME_S)
            early = None
            started = time.time()
            for i in range(1, visits + 1):
                visit(wd)
                if i == 3:
                    early = memory(d)
                    print(f"after visit  3: RSS {early[0]:7.1f} MiB, PSS {early[1]:7.1f} MiB ({', '.join(early[2])})", flush=True)
            late = memory(d)
            print(f"after visit {visits}: RSS {late[0]:7.1f} MiB, PSS {late[1]:7.1f} MiB ({', '.join(late[2])}); "
                  f"{visits} visits in {time.time() - started:.1f} s", flush=True)

            wd.press(CONTROL, "6")
            wd.wait_for('[data-testid="cosmetics-grid"]')
            wd.click(wd.wait_for('[data-testid="view-cosmetics"] [role="switch"]'))
            wait_until(lambda: wd.attribute(wd.find('[data-testid="view-cosmetics"] [role="switch"]'), "aria-checked") == "true",
                       what="auto-rotate on")
            stay = wd.execute_async(FRAME_P95, STAY_S)
        finally:
            wd.quit()

    ratio = late[0] / early[0]
    frames = stay["p95"] / home["p95"]
    webkit = " ".join(f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("WEBKIT_")) or "WebKit defaults"
    print(f"\nqelm-launcher cosmetics soak, Xvfb, mock mode, {visits} visits, {webkit}")
    print(f"  RSS after visit {visits} / after visit 3: {ratio:.3f}x (goal at most {MEMORY_GOAL:.2f}x) "
          f"{'ok' if ratio <= MEMORY_GOAL else 'OVER'}; PSS {late[1] / early[1]:.3f}x")
    print(f"  p95 frame interval: cosmetics {stay['p95']:.1f} ms ({stay['frames']} frames in {STAY_S:.0f} s, auto-rotate), "
          f"home {home['p95']:.1f} ms ({home['frames']} frames in {HOME_S:.0f} s): {frames:.2f}x "
          f"(goal at most {FRAME_GOAL:.1f}x) {'ok' if frames <= FRAME_GOAL else 'OVER'}")


if __name__ == "__main__":
    main()
