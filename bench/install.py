# Driver of bench/install.sh: builds the mirror with the metadata an install reads, starts
# nginx, stores the account, runs the install and the reference, prints figures. Runs on a
# private Secret Service (with-secret-service.sh), whose HOME and bus it inherits.
import json, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, fresh, measure, publish_install

work, cli, reference, add_account = sys.argv[1:5]
cli, reference, add_account = map(os.path.abspath, (cli, reference, add_account))
mirror = Mirror(work)
mirror.start()
setup = publish_install(mirror, work)
env, data_root, fetched, mc = setup.env, setup.data_root, setup.fetched, setup.mc
total = sum(f[1] for f in fetched)
print(f"install: {len(fetched)} files, {total / 1e6:.0f} MB (load average {os.getloadavg()[0]:.1f})")
try:
    subprocess.run([add_account, setup.uuid, "Alex"], env=env, check=True)
    install = [cli, "game_install", json.dumps({"profile_id": "default", "verify": False})]
    runs = {}
    runs["qelm-cli game_install"] = measure(work, "game_install", install, env)
    runs["reference"] = measure(work, "reference", [reference, mirror.plan_for(fresh(work, "ref"), fetched)])
    runs["reference, no fsync"] = measure(work, "reference", [reference, mirror.plan_for(fresh(work, "ref-nosync"),
                                                                                      fetched), "--no-fsync"])
    runs["no-op reinstall"] = measure(work, "reinstall", install, env)
    jars = [os.path.join(data_root, "shared/versions", mc, "client.jar"),
            os.path.join(data_root, "shared/servers", mc, "server.jar")]
    runs["sha1sum of the jars"] = measure(work, "sha1sum", ["sha1sum"] + jars)
    for name, (wall, rss) in runs.items():
        print(f"{name:22} {wall:6.2f} s  peak RSS {rss:6.1f} MiB")
    q, r, _, again, sums = (runs[n] for n in runs)
    print(f"cold install / reference wall time {q[0] / r[0]:.2f} (target <= 1.40); "
          f"{total / q[0] / 1e6:.0f} MB/s against {total / r[0] / 1e6:.0f} MB/s")
    print(f"no-op reinstall {again[0]:.2f} s against 0.3 + 1.2 x {sums[0]:.2f} = {0.3 + 1.2 * sums[0]:.2f} s")
    print(f"cold install memory over the reference {q[1] - r[1]:.1f} MiB (target <= 100)")
finally:
    mirror.stop()
    for name in ("ref", "ref-nosync", "data"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
