"""The game console under a flood of log lines, in the real window (private Xvfb, bus and
keyring), mock mode.

A mock game runs with the console open on it. In one run: 10 s idle, then 10 s in which a
"game://log" batch of 400 lines arrives every 60 ms through the page's event entry point
(window.__qelmDispatch, the function the shell calls). Animation frames are timed in the page
the whole time. It prints the p95 frame interval of the flood against the idle one (goal at
most 2x) and the resident memory of all launcher processes (web and network processes
included) after the flood against before it (goal at most 1.15x).

  bench/ui_log_flood.sh              (uses build/qelm-launcher)
"""

import os
import statistics
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "tests", "e2e"))
from harness import Desktop, start_mock_frontend, wait_until  # noqa: E402
from startup import descendants, memory_kib  # noqa: E402
from test_views import sign_in  # noqa: E402

PHASE_MS = 10_000
BATCH_LINES = 400
BATCH_EVERY_MS = 60
FRAME_GOAL = 2.0
MEMORY_GOAL = 1.15

# Keeps the instance id of the game that starts, as the shell's events name it.
WATCH_START = """
const deliver = window.__qelmDispatch;
window.__qelmDispatch = (name, payload) => {
  if (name === 'game://state' && payload?.state === 'running') window.qelmInstance = payload.instance_id;
  return deliver(name, payload);
};"""

# One phase: frame intervals for `ms`, and with `flood` the batches delivered meanwhile.
PHASE = """
const [ms, flood, instance, size, every] = arguments;
const frames = [];
let last = null, running = true, batches = 0, timer = null;
const frame = (t) => { if (last !== null) frames.push(t - last); last = t; if (running) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
if (flood) {
  timer = setInterval(() => {
    const lines = [];
    for (let i = 0; i < size; i++) {
      const n = batches * size + i;
      lines.push(i % 40 === 0
        ? { text: `[Render thread/WARN] flood ${n}: chunk section rebuilt late (tick ${batches})`, stream: 'out' }
        : i % 97 === 0
          ? { text: `flood ${n}: java.lang.IllegalStateException at net.qelm.client.Render.draw(Render.java:${n % 900})`, stream: 'err' }
          : { text: `[Server thread/INFO] flood ${n}: Saving chunks for level 'ServerLevel[world]'/minecraft:overworld (${batches})`, stream: 'out' });
    }
    window.__qelmDispatch('game://log', { instance_id: instance, lines });
    batches++;
  }, every);
}
setTimeout(() => {
  if (timer) clearInterval(timer);
  // Two more frames, so the last batch is drawn before the phase ends.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    running = false;
    done({ frames, batches, shown: document.querySelectorAll('[data-testid="console-line"]').length });
  }));
}, ms);"""


def p95(values):
    return statistics.quantiles(values, n=20)[-1]


def launcher_memory_mib(d):
    pid = d.name_owner_pid()
    rss, _, names = memory_kib(descendants(pid))
    return rss / 1024, names


def main():
    binary = os.environ.get("QELM_LAUNCHER", os.path.join(os.path.dirname(ROOT), "build", "qelm-launcher"))
    if not os.path.exists(binary):
        raise SystemExit(f"no launcher at {binary}: run scripts/build first")
    os.environ["QELM_LAUNCHER"] = binary
    with Desktop("ui-log-flood", secret_service=True) as d:
        d.write_settings({"auto_update": False, "open_console_on_launch": True, "consent_prompt_answered": True})
        wd = start_mock_frontend(d)
        try:
            wd.set_script_timeout(PHASE_MS * 3)
            sign_in(wd)
            wd.click(wd.wait_for('[data-testid="ms-gate-sign-in"]'))
            wd.wait_for('[data-testid="view-home"]')
            wd.execute(WATCH_START)
            launch = wd.wait_for('[data-testid="launch-button"]')
            wait_until(lambda: wd.property(launch, "disabled") is False, what="the launch button")
            wd.click(launch)
            instance = wait_until(lambda: wd.execute("return window.qelmInstance ?? null;"), timeout=60,
                                  what="the mock game")
            wd.wait_for('[data-testid="game-console"]')
            # The mock game's start lines come within 2 s; let them land.
            wd.execute_async("setTimeout(done, 3000);")

            idle = wd.execute_async(PHASE, PHASE_MS, False, instance, BATCH_LINES, BATCH_EVERY_MS)
            before, names_before = launcher_memory_mib(d)
            flood = wd.execute_async(PHASE, PHASE_MS, True, instance, BATCH_LINES, BATCH_EVERY_MS)
            after, names_after = launcher_memory_mib(d)
            still_running = bool(wd.find_all('[data-testid="console-stop"]'))
        finally:
            wd.quit()

    idle_p95, flood_p95 = p95(idle["frames"]), p95(flood["frames"])
    frame_ratio = flood_p95 / idle_p95
    memory_ratio = after / before
    print(f"game console log flood, Xvfb, mock mode: {flood['batches']} batches of {BATCH_LINES} lines every "
          f"{BATCH_EVERY_MS} ms for {PHASE_MS / 1000:.0f} s ({flood['batches'] * BATCH_LINES} lines), "
          f"{flood['shown']} lines drawn at the end; the game {'still ran' if still_running else 'had ENDED'}")
    print(f"  frames   idle: {len(idle['frames'])}, p95 {idle_p95:6.1f} ms, median {statistics.median(idle['frames']):6.1f} ms")
    print(f"  frames  flood: {len(flood['frames'])}, p95 {flood_p95:6.1f} ms, median {statistics.median(flood['frames']):6.1f} ms, "
          f"max {max(flood['frames']):6.1f} ms")
    print(f"  p95 flood / idle  {frame_ratio:5.2f} x (goal at most {FRAME_GOAL:.1f}) {'met' if frame_ratio <= FRAME_GOAL else 'NOT met'}")
    print(f"  RSS before the flood {before:7.1f} MiB ({', '.join(names_before)})")
    print(f"  RSS after the flood  {after:7.1f} MiB ({', '.join(names_after)})")
    print(f"  after / before    {memory_ratio:5.2f} x (goal at most {MEMORY_GOAL:.2f}) "
          f"{'met' if memory_ratio <= MEMORY_GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
