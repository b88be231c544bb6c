"""Start-up of the real launcher in a private desktop (Xvfb, session bus, HOME), mock mode.

For each run: the time from starting the process to the page's first `app_info` answer
(the launcher prints that moment when QELM_TRACE_STARTUP is set in a development run), the
time until the window is on screen, and, once the page has settled, the resident memory
of the launcher with all its processes (web and network processes included): RSS summed,
and PSS, which counts shared pages once. The first run is a first start on an empty HOME;
the others start again in the same HOME.

Each launcher run is paired with a run of the start-up floor (a bare GTK window with one web
view whose page calls back once its script ran, built from floor.c of the floor folder) on
the same display, so both see the same load; the summary prints the launcher's figures
against the floor's: the window on screen over the floor's ready time (goal at most 1.2), and
PSS above the floor's (goal at most 40 MiB).

  bench/startup.sh [RUNS]            (default 10; uses build/qelm-launcher)
  QELM_STARTUP_FLOOR=DIR             the floor folder (default ../shared/bench/startup-floor)
"""

import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Desktop, wait_until  # noqa: E402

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
        rss += one
        pss += int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
        names.append(f"{name} {one / 1024:.0f}")
    return rss, pss, names


def one_run(desktop, binary):
    env = {"QELM_DEV": "1", "QELM_MOCK": "1", "QELM_TRACE_STARTUP": "1",
           "QELM_TEST_PAGE": None, "QELM_TEST_HOOKS": None}
    start = time.time()
    launcher = desktop.launch(env=env, binary=binary)

    def answered():
        m = re.search(r"first app_info answered at (\d+\.\d+)", launcher.log())
        return m and float(m.group(1))

    answer_at = wait_until(answered, timeout=60, interval=0.01, what="the first app_info answer")
    wait_until(desktop.main_window_visible, timeout=60, interval=0.02, what="the window")
    shown = time.time()
    time.sleep(SETTLE_S)
    rss, pss, names = memory_kib(descendants(launcher.pid))
    launcher.proc.terminate()
    launcher.wait(timeout=30)
    wait_until(lambda: desktop.name_owner_pid() is None, timeout=30, what="the launcher to leave the bus")
    return {"app_info_ms": (answer_at - start) * 1000, "window_ms": (shown - start) * 1000,
            "rss_mib": rss / 1024, "pss_mib": pss / 1024, "processes": names}


def build_floor(out_dir):
    src = os.environ.get("QELM_STARTUP_FLOOR") or os.path.join(ROOT, "..", "shared", "bench", "startup-floor")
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
    return {"ready_ms": (ready - start) * 1000, "rss_mib": rss / 1024, "pss_mib": pss / 1024}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    binary = os.environ.get("QELM_LAUNCHER", os.path.join(ROOT, "build", "qelm-launcher"))
    if not os.path.exists(binary):
        raise SystemExit(f"no launcher at {binary}: run scripts/build first")
    results, floors = [], []
    with Desktop("bench") as d:
        floor = build_floor(d.path())
        for i in range(runs):
            f = floor_run(d, floor)
            floors.append(f)
            r = one_run(d, binary)
            results.append(r)
            print(f"run {i + 1:2d}{' (first start)' if i == 0 else '              '}: "
                  f"app_info answered {r['app_info_ms']:7.1f} ms, window shown {r['window_ms']:7.1f} ms, "
                  f"RSS {r['rss_mib']:6.1f} MiB, PSS {r['pss_mib']:6.1f} MiB (RSS by process, MiB: {', '.join(r['processes'])})"
                  f"; floor ready {f['ready_ms']:7.1f} ms, RSS {f['rss_mib']:6.1f} MiB, PSS {f['pss_mib']:6.1f} MiB",
                  flush=True)

    def summary(key, unit, fmt):
        values = [r[key] for r in results]
        later = values[1:] or values
        print(f"  {key:12s} median {fmt(statistics.median(later))} {unit}, min {fmt(min(later))}, "
              f"max {fmt(max(later))} (later starts); first start {fmt(values[0])} {unit}")

    print(f"\nqelm-launcher start-up, {runs} runs, Xvfb, mock mode, front end: "
          f"{'built' if os.path.exists(os.path.join(os.path.dirname(binary), 'ui-dist', 'index.html')) else 'stand-in page'}")
    summary("app_info_ms", "ms", lambda v: f"{v:7.1f}")
    summary("window_ms", "ms", lambda v: f"{v:7.1f}")
    summary("rss_mib", "MiB", lambda v: f"{v:6.1f}")
    summary("pss_mib", "MiB", lambda v: f"{v:6.1f}")

    # Against the floor, run by run (later starts), then the medians.
    later = list(zip(results, floors))[1:] or list(zip(results, floors))
    window_ratio = statistics.median(r["window_ms"] / f["ready_ms"] for r, f in later)
    pss_above = statistics.median(r["pss_mib"] - f["pss_mib"] for r, f in later)
    floor_ready = statistics.median(f["ready_ms"] for _, f in later)
    floor_pss = statistics.median(f["pss_mib"] for _, f in later)
    print(f"\nstart-up floor, same runs: ready median {floor_ready:7.1f} ms, PSS median {floor_pss:6.1f} MiB")
    print(f"  window / floor ready  {window_ratio:5.2f} x   (goal at most {WINDOW_GOAL:.1f}) "
          f"{'met' if window_ratio <= WINDOW_GOAL else 'NOT met'}")
    print(f"  PSS - floor PSS       {pss_above:+6.1f} MiB (goal at most +{PSS_GOAL_MIB:.0f}) "
          f"{'met' if pss_above <= PSS_GOAL_MIB else 'NOT met'}")


if __name__ == "__main__":
    main()
