"""The views soak: the real window in mock mode, signed in, cycles ROUNDS times through home,
mods (scrolled to its end), servers and friends with Ctrl+1, 3, 4 and 5, each step waiting for
the view to be drawn. Timers, observers and subscriptions that outlive their views show up as
memory that grows and rounds that slow down.

It prints the resident memory of all launcher processes (web and network processes included)
after round 50 against after round 5 (goal at most 1.10 x), and the mean time of rounds 46-50
against rounds 1-5 (goal at most 1.2 x).

  bench/ui_views_soak.sh [ROUNDS]     (default 50; uses build/qelm-launcher)
"""

import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "tests", "e2e"))
sys.path.insert(0, ROOT)
from harness import CONTROL, Desktop, start_mock_frontend  # noqa: E402
from startup import descendants, memory_kib  # noqa: E402
from test_views import sign_in as sign_in_page  # noqa: E402

MEMORY_GOAL = 1.10
TIME_GOAL = 1.2
SETTLE_S = 2.0
STEPS = (("1", "home"), ("3", "mods"), ("4", "servers"), ("5", "friends"))

# Resolves once the view is in the page and two frames have been drawn after it.
DRAWN = """
const [sel] = arguments;
const look = () => document.querySelector(sel)
  ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))
  : setTimeout(look, 10);
look();
"""

# Scrolls every scrolling box of the mods view to its bottom until nothing grows for 600 ms
# (the list has loaded all its pages), at most 20 s.
SCROLL_TO_END = """
const root = document.querySelector('[data-testid="view-mods"]');
const started = performance.now();
let last = -1, still = 0;
const boxes = () => [root, ...root.querySelectorAll('*')].filter((e) => {
  const o = getComputedStyle(e).overflowY;
  return (o === 'auto' || o === 'scroll') && e.scrollHeight > e.clientHeight;
});
const step = () => {
  let total = 0;
  for (const b of boxes()) { b.scrollTop = b.scrollHeight; total += b.scrollHeight; }
  still = total === last ? still + 1 : 0;
  last = total;
  if (still >= 6 || performance.now() - started > 20000) done(total);
  else setTimeout(step, 100);
};
step();
"""


def sign_in(wd):
    sign_in_page(wd)
    wd.click(wd.wait_for('[data-testid="ms-gate-skip"]'))
    wd.wait_for('[data-testid="view-home"]')


def one_round(wd):
    start = time.perf_counter()
    for key, view in STEPS:
        wd.press(CONTROL, key)
        wd.execute_async(DRAWN, f'[data-testid="view-{view}"]')
        if view == "mods":
            wd.execute_async(SCROLL_TO_END)
    return time.perf_counter() - start


def resident_mib(d):
    pid = d.name_owner_pid()
    rss, _, names = memory_kib(descendants(pid))
    return rss / 1024, names


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    if rounds < 10:
        raise SystemExit("at least 10 rounds: the first and last five are compared")
    binary = os.environ.get("QELM_LAUNCHER", os.path.join(os.path.dirname(ROOT), "build", "qelm-launcher"))
    if not os.path.exists(binary):
        raise SystemExit(f"no launcher at {binary}: run scripts/build first")
    os.environ["QELM_LAUNCHER"] = binary
    times, memory = [], {}
    with Desktop("views-soak", secret_service=True) as d:
        d.write_settings({"auto_update": False, "consent_prompt_answered": True})
        wd = start_mock_frontend(d)
        try:
            wd.set_script_timeout(60_000)
            sign_in(wd)
            for i in range(1, rounds + 1):
                times.append(one_round(wd))
                if i in (5, rounds):
                    time.sleep(SETTLE_S)
                    memory[i] = resident_mib(d)
                    print(f"round {i:3d}: {times[-1] * 1000:7.1f} ms, RSS {memory[i][0]:6.1f} MiB "
                          f"(by process, MiB: {', '.join(memory[i][1])})", flush=True)
                elif i % 10 == 0:
                    print(f"round {i:3d}: {times[-1] * 1000:7.1f} ms", flush=True)
        finally:
            wd.quit()

    first, last = statistics.mean(times[:5]), statistics.mean(times[-5:])
    mem_ratio = memory[rounds][0] / memory[5][0]
    time_ratio = last / first
    print(f"\nviews soak, {rounds} rounds of home, mods (to its end), servers, friends; Xvfb, mock mode")
    print(f"  RSS after round {rounds} / after round 5   {memory[rounds][0]:6.1f} / {memory[5][0]:6.1f} MiB = "
          f"{mem_ratio:5.2f} x (goal at most {MEMORY_GOAL:.2f}) {'met' if mem_ratio <= MEMORY_GOAL else 'NOT met'}")
    print(f"  mean round {rounds - 4}-{rounds} / rounds 1-5       {last * 1000:7.1f} / {first * 1000:7.1f} ms = "
          f"{time_ratio:5.2f} x (goal at most {TIME_GOAL:.1f}) {'met' if time_ratio <= TIME_GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
