# Driver of bench/install.sh: builds the mirror with the metadata an install reads, starts
# nginx, runs the install (into a fresh data root with its account each round), the careful
# floor and the reference in interleaved rounds, then a no-op reinstall, and prints figures.
# Runs on a private Secret Service (with-secret-service.sh), whose HOME and bus it inherits.
import argparse, json, os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import (Mirror, clear_runs, connections, floor, fresh, measure, print_goals, publish_install,
                    report_medians)

ap = argparse.ArgumentParser()
for name in ("work", "cli", "reference", "add_account"):
    ap.add_argument(name)
ap.add_argument("--https", action="store_true")
ap.add_argument("--rounds", type=int, default=5)
a = ap.parse_args()
work = a.work
cli, reference, add_account = map(os.path.abspath, (a.cli, a.reference, a.add_account))
mirror = Mirror(work)
mirror.start(tls=a.https)
ca = ["--ca", mirror.ca_file] if mirror.ca_file else []
install = [cli, "game_install", json.dumps({"profile_id": "default", "verify": False})]


def fresh_install():
    """The environment of an empty data root with the signed-in account."""
    setup = publish_install(mirror, work)
    subprocess.run([add_account, setup.uuid, "Alex"], env=setup.env, check=True)
    return setup


def served(run):
    """Runs `run` and answers its result and the requests the mirror served meanwhile."""
    seen = len(mirror.requests())
    result = run()
    return result, mirror.requests()[seen:]


try:
    runs = {"qelm-cli game_install": [], "careful floor": [], "reference": []}
    conns, loads = [], []
    for _ in range(a.rounds):
        loads.append(os.getloadavg()[0])
        setup = fresh_install()
        result, requests = served(lambda: measure(work, "game_install", install, setup.env))
        runs["qelm-cli game_install"].append(result)
        conns.append((connections(requests), len(requests)))
        runs["careful floor"].append((floor(work, mirror.root), 0.0))
        plan = mirror.plan_for(fresh(work, "ref"), setup.fetched)
        runs["reference"].append(measure(work, "reference", [reference, plan] + ca))
    total = sum(f[1] for f in setup.fetched)
    print(f"install: {len(setup.fetched)} files, {total / 1e6:.0f} MB over {mirror.base.split(':')[0]}")
    again, requests = served(lambda: measure(work, "reinstall", install, setup.env))
    documents = {rel for rel, *_ in setup.meta}
    files = {f"/{rel}" for rel, *_ in setup.fetched if rel not in documents}
    file_requests = sum(1 for _, path in requests if path in files)
    jars = [os.path.join(setup.data_root, "shared/versions", setup.mc, "client.jar"),
            os.path.join(setup.data_root, "shared/servers", setup.mc, "server.jar")]
    sums = measure(work, "sha1sum", ["sha1sum"] + jars)
    med = report_medians(runs, a.rounds, loads, lambda _, wall, __: f"{total / wall / 1e6:5.0f} MB/s")
    print_goals("cold install", med["qelm-cli game_install"], med, conns)
    print(f"no-op reinstall {again[0]:.2f} s against 0.3 + 1.2 x sha1sum {sums[0]:.2f} = {0.3 + 1.2 * sums[0]:.2f} s; "
          f"{file_requests} file requests (goal 0) of {len(requests)} (load average {os.getloadavg()[0]:.1f})")
finally:
    mirror.stop()
    clear_runs(work)
