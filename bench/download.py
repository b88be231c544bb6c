# Driver of bench/download.sh: builds the mirror, starts nginx, runs the launcher's batch, the
# careful floor and the curl-multi reference in interleaved rounds, prints medians.
import argparse, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, clear_runs, connections, floor, fresh, measure, print_goals, report_medians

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
    med = report_medians(runs, a.rounds, loads,
                                lambda _, wall, __: f"{total / wall / 1e6:7.1f} MB/s  {len(files) / wall:7.0f} files/s")
    print_goals("launcher", med["qelm-cli --fetch"], med, conns)
finally:
    mirror.stop()
    clear_runs(work)
