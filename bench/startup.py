"""Start-up of the real launcher in a private desktop (Xvfb, session bus, HOME), mock mode.

For each run: the time from starting the process to the page's first `app_info` answer, to the
moment the launcher maps its window, and to the window seen on screen from outside (a poll
with xdotool every 20 ms, so up to a poll late), all printed by the launcher when
QELM_TRACE_STARTUP is set in a development run; and, once the page has settled, the resident
memory of the launcher with all its processes (web and network processes included): RSS summed,
and PSS, which counts shared pages once. The first run is a first start on an empty HOME; the
others start again in the same HOME.

Each launcher run is paired with a run of the start-up floor (a bare GTK window with one web
view that shows its window and prints "ready" once its page's script ran, built from floor.c of
the floor folder) on the same display, so both see the same load; the summary prints the
launcher's figures against the floor's: the window shown over the floor's ready time, both the
program's own word (goal at most 1.2), the window seen from outside over the same, and PSS above
the floor's (goal at most 40 MiB). With QELM_STARTUP_BASELINE naming another launcher binary
(say a build of main), that one runs in every round too, before or after the first by turns, and
gets the same summary: the two compare under the same load.

  bench/startup.sh [RUNS]            (default 10; uses build/qelm-launcher, or QELM_LAUNCHER)
  QELM_STARTUP_FLOOR=DIR             the floor folder (default ../shared/bench/startup-floor beside
                                     the checkout, or beside the main checkout of a worktree)
  QELM_STARTUP_BASELINE=FILE         a second launcher to run in the same rounds
"""

import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Desktop, _group_alive, wait_until  # noqa: E402
from floors import floor_folder  # noqa: E402

SETTLE_S = 3.0
WINDOW_GOAL = 1.2  # the launcher's window over the floor's ready time
PSS_GOAL_MIB = 40.0  # the launcher's PSS above the floor's


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pids):
    """RSS and PSS summed over the processes, and each process's RSS and PSS in MiB by name."""
    rss = pss = 0
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                text = f.read()
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        one = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
        one_pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
        rss += one
        pss += one_pss
        names.append(f"{name} {one / 1024:.0f}/{one_pss / 1024:.0f}")
    return rss, pss, names


def ended(pid):
    """Waits for the web and network processes of a run to end too: while they live they share
    library pages with the next run's and lower its PSS."""
    wait_until(lambda: not _group_alive(pid), timeout=30, interval=0.02, what="the run's processes to end")


def one_run(desktop, binary):
    env = {"QELM_DEV": "1", "QELM_MOCK": "1", "QELM_TRACE_STARTUP": "1",
           "QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None}
    start = time.time()
    launcher = desktop.launch(env=env, binary=binary)

    def moment(what):
        m = re.search(what + r" at (\d+\.\d+)", launcher.log())
        return m and float(m.group(1))

    answer_at = wait_until(lambda: moment("first app_info answered"), timeout=60, interval=0.01,
                           what="the first app_info answer")
    wait_until(desktop.main_window_visible, timeout=60, interval=0.02, what="the window")
    seen = time.time()
    # A launcher built before it printed the moment counts as shown when seen.
    shown_at = moment("window shown") or seen
    time.sleep(SETTLE_S)
    rss, pss, names = memory_kib(descendants(launcher.pid))
    launcher.proc.terminate()
    launcher.wait(timeout=30)
    wait_until(lambda: desktop.name_owner_pid() is None, timeout=30, what="the launcher to leave the bus")
    ended(launcher.pid)
    return {"app_info_ms": (answer_at - start) * 1000, "window_ms": (shown_at - start) * 1000,
            "seen_ms": (seen - start) * 1000, "rss_mib": rss / 1024, "pss_mib": pss / 1024, "processes": names}


def build_floor(out_dir):
    src = floor_folder("QELM_STARTUP_FLOOR", "startup-floor", "floor.c")
    source = os.path.join(src, "floor.c")
    if not os.path.exists(source):
        raise SystemExit(f"no start-up floor at {src}: set QELM_STARTUP_FLOOR to its folder")
    binary = os.path.join(out_dir, "startup-floor")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], text=True)
    subprocess.check_call(["gcc", "-O2", "-o", binary, source, *flags.split()])
    return binary


def floor_run(desktop, binary):
    """The floor as its own script measures it: process start to its "ready" line, memory 3 s later."""
    start = time.time()
    proc = subprocess.Popen([binary], env=desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    desktop.procs.append((proc, True))
    if proc.stdout.readline().strip() != b"ready":
        raise SystemExit("the start-up floor ended without calling back")
    ready = time.time()
    time.sleep(SETTLE_S)
    rss, pss, _ = memory_kib(descendants(proc.pid))
    proc.terminate()
    proc.wait(timeout=30)
    ended(proc.pid)
    return {"ready_ms": (ready - start) * 1000, "rss_mib": rss / 1024, "pss_mib": pss / 1024}


def describe(r):
    return (f"app_info answered {r['app_info_ms']:7.1f} ms, window shown {r['window_ms']:7.1f} ms "
            f"(seen {r['seen_ms']:7.1f}), RSS {r['rss_mib']:6.1f} MiB, PSS {r['pss_mib']:6.1f} MiB "
            f"(RSS/PSS by process, MiB: {', '.join(r['processes'])})")


def report(title, results, floors):
    def summary(key, unit, fmt):
        values = [r[key] for r in results]
        later = values[1:] or values
        print(f"  {key:12s} median {fmt(statistics.median(later))} {unit}, min {fmt(min(later))}, "
              f"max {fmt(max(later))} (later starts); first start {fmt(values[0])} {unit}")

    print(f"\n{title}")
    summary("app_info_ms", "ms", lambda v: f"{v:7.1f}")
    summary("window_ms", "ms", lambda v: f"{v:7.1f}")
    summary("seen_ms", "ms", lambda v: f"{v:7.1f}")
    summary("rss_mib", "MiB", lambda v: f"{v:6.1f}")
    summary("pss_mib", "MiB", lambda v: f"{v:6.1f}")

    # Against the floor, run by run (later starts), then the medians.
    later = list(zip(results, floors))[1:] or list(zip(results, floors))
    window_ratio = statistics.median(r["window_ms"] / f["ready_ms"] for r, f in later)
    seen_ratio = statistics.median(r["seen_ms"] / f["ready_ms"] for r, f in later)
    pss_above = statistics.median(r["pss_mib"] - f["pss_mib"] for r, f in later)
    print(f"  window shown / floor ready  {window_ratio:5.2f} x   (goal at most {WINDOW_GOAL:.1f}) "
          f"{'met' if window_ratio <= WINDOW_GOAL else 'NOT met'}")
    print(f"  window seen / floor ready   {seen_ratio:5.2f} x   (seen from outside, up to a poll late)")
    print(f"  PSS - floor PSS             {pss_above:+6.1f} MiB (goal at most +{PSS_GOAL_MIB:.0f}) "
          f"{'met' if pss_above <= PSS_GOAL_MIB else 'NOT met'}")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    binary = os.environ.get("QELM_LAUNCHER", os.path.join(ROOT, "build", "qelm-launcher"))
    baseline = os.environ.get("QELM_STARTUP_BASELINE")
    for b in [binary] + ([baseline] if baseline else []):
        if not os.path.exists(b):
            raise SystemExit(f"no launcher at {b}: run scripts/build first")
    results, base_results, floors = [], [], []
    with Desktop("bench") as d:
        floor = build_floor(d.path())
        for i in range(runs):
            f = floor_run(d, floor)
            floors.append(f)
            # The two launchers take turns at going first, so neither gains from its place.
            base_first = baseline and i % 2 == 1
            b = one_run(d, baseline) if base_first else None
            r = one_run(d, binary)
            results.append(r)
            print(f"run {i + 1:2d}{' (first start)' if i == 0 else '              '}: {describe(r)}"
                  f"; floor ready {f['ready_ms']:7.1f} ms, RSS {f['rss_mib']:6.1f} MiB, PSS {f['pss_mib']:6.1f} MiB",
                  flush=True)
            if baseline:
                b = b or one_run(d, baseline)
                base_results.append(b)
                print(f"       baseline      : {describe(b)}", flush=True)

    floor_ready = statistics.median(f["ready_ms"] for f in floors[1:] or floors)
    floor_pss = statistics.median(f["pss_mib"] for f in floors[1:] or floors)
    built = os.path.exists(os.path.join(os.path.dirname(binary), "ui-dist", "index.html"))
    print(f"\nstart-up floor, {runs} runs: ready median {floor_ready:7.1f} ms, PSS median {floor_pss:6.1f} MiB"
          f"; load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    report(f"qelm-launcher start-up ({binary}), {runs} runs, Xvfb, mock mode, front end: "
           f"{'built' if built else 'embedded (no ui-dist beside it)'}", results, floors)
    if baseline:
        report(f"baseline ({baseline}), same rounds", base_results, floors)


if __name__ == "__main__":
    main()
