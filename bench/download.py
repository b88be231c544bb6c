# Driver of bench/download.sh: builds the mirror, starts nginx, runs the launcher's batch, the
# careful floor and the curl-multi reference in interleaved rounds, prints medians.
import argparse, os, shutil, statistics, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, connections, floor, fresh, measure

ap = argparse.ArgumentParser()
ap.add_argument("work")
ap.add_argument("cli")
ap.add_argument("reference")
ap.add_argument("--https", action="store_true")
ap.add_argument("--rounds", type=int, default=5)
a = ap.parse_args()
work, cli, reference = a.work, os.path.abspath(a.cli), os.path.abspath(a.reference)
mirror = Mirror(work)
files, total = mirror.files, mirror.total
mirror.start(tls=a.https)
print(f"mirror: {len(files)} files, {total / 1e6:.0f} MB over {mirror.base.split(':')[0]}")
try:
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "xdg"), "PATH": "/usr/bin:/bin",
           "QELM_API_BASE": mirror.base}
    ca = []
    if a.https:
        env |= {"QELM_DEV": "1", "QELM_TEST_CA_FILE": mirror.ca_file}
        ca = ["--ca", mirror.ca_file]
    runs = {"qelm-cli --fetch": [], "careful floor": [], "reference": []}
    conns, loads = [], []
    for _ in range(a.rounds):
        loads.append(os.getloadavg()[0])
        seen = len(mirror.requests())
        runs["qelm-cli --fetch"].append(measure(work, "qelm-cli", [cli, "--fetch",
                                                                  mirror.plan_for(fresh(work, "qelm"))], env))
        served = mirror.requests()[seen:]
        conns.append((connections(served), len(served)))
        runs["careful floor"].append((floor(work, mirror.root), 0.0))
        runs["reference"].append(measure(work, "reference", [reference, mirror.plan_for(fresh(work, "ref"))] + ca))
    med = {name: (statistics.median(w for w, _ in r), statistics.median(m for _, m in r)) for name, r in runs.items()}
    print(f"medians of {a.rounds} rounds, load average {min(loads):.1f}..{max(loads):.1f}")
    for name, (wall, rss) in med.items():
        memory = f"  peak RSS {rss:6.1f} MiB" if rss else ""
        print(f"{name:18} {wall:6.2f} s  {total / wall / 1e6:7.1f} MB/s  {len(files) / wall:7.0f} files/s{memory}")
    q = med["qelm-cli --fetch"]
    print(f"launcher / careful floor {q[0] / med['careful floor'][0]:.2f} (goal <= 1.15); peak RSS {q[1]:.1f} MiB "
          f"(goal <= 64); connections {max(c for c, _ in conns)} for {conns[0][1]} requests (goal <= 16)")
    print(f"launcher / reference (fsync on one thread) {q[0] / med['reference'][0]:.2f}")
finally:
    mirror.stop()
    for name in ("qelm", "ref"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
