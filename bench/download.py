# Driver of bench/download.sh: builds the mirror, starts nginx, runs both fetchers, prints figures.
import os, shutil, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, fresh, measure

work, cli, reference = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
mirror = Mirror(work)
files, total = mirror.files, mirror.total
print(f"mirror: {len(files)} files, {total / 1e6:.0f} MB")
mirror.start()
try:
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "xdg"), "PATH": "/usr/bin:/bin",
           "QELM_API_BASE": mirror.base}
    runs = {}
    runs["qelm-cli --fetch"] = measure(work, "qelm-cli", [cli, "--fetch", mirror.plan_for(fresh(work, "qelm"))], env)
    runs["reference"] = measure(work, "reference", [reference, mirror.plan_for(fresh(work, "ref"))])
    runs["reference, no fsync"] = measure(work, "reference",
                                          [reference, mirror.plan_for(fresh(work, "ref-nosync")), "--no-fsync"])
    for name, (wall, rss) in runs.items():
        print(f"{name:22} {wall:6.2f} s  {total / wall / 1e6:7.1f} MB/s  {len(files) / wall:7.0f} files/s"
              f"  peak RSS {rss:6.1f} MiB")
    q, r = runs["qelm-cli --fetch"], runs["reference"]
    print(f"wall time ratio {q[0] / r[0]:.2f} (target <= 1.20); "
          f"memory over the reference {q[1] - r[1]:.1f} MiB (target <= 64)")
finally:
    mirror.stop()
    for name in ("qelm", "ref", "ref-nosync"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
