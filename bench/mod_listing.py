# Driver of bench/mod_listing.sh: listings of a mods folder of 300 hand-copied 3 MiB packages,
# before and after one mod command brings its index in step, and once one of them is replaced.
import hashlib, json, os, shutil, statistics, subprocess, sys, time, zipfile

work, cli, rounds = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
PACKAGES, SIZE = 300, 3 << 20


def package(path, mod_id):
    """A package of `mod_id` holding SIZE bytes of random data, with its integrity list."""
    meta = json.dumps({"id": mod_id, "version": "1.0", "name": mod_id}).encode()
    data = os.urandom(SIZE)
    listing = "".join(f"{hashlib.sha256(c).hexdigest()}  {n}\n" for n, c in
                      (("qelm.mod.json", meta), ("data.bin", data)))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("qelm.mod.json", meta)
        z.writestr("data.bin", data)
        z.writestr("META-INF/qelm.sha256", listing)


folder = os.path.join(work, "run")
home = os.path.join(folder, "home")
os.makedirs(home)
shutil.copy2(cli, os.path.join(folder, "qelm-cli"))  # a first start keeps its data beside it
env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": f"{home}/.local/share",
       "XDG_CONFIG_HOME": f"{home}/.config", "XDG_CACHE_HOME": f"{home}/.cache", "QELM_DEV": "1",
       "QELM_MOCK": "1"}


def run(lines):
    """Seconds of one qelm-cli process running the script `lines`, and its answers."""
    script = os.path.join(folder, "script.jsonl")
    with open(script, "w") as f:
        for i, (cmd, args) in enumerate(lines):
            f.write(json.dumps({"cmd": cmd, "args": args, "id": i}) + "\n")
    start = time.monotonic()
    out = subprocess.run([os.path.join(folder, "qelm-cli"), "--script", script], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    took = time.monotonic() - start
    answers = [json.loads(l) for l in out.splitlines() if l.startswith(b"{")]
    for a in answers:
        if "err" in a:
            sys.exit(f"failed: {a}")
    return took, answers


took, answers = run([("profiles_list", {})])
mods = os.path.join(answers[0]["ok"][0]["resolved_game_dir"], "mods")
os.makedirs(mods)
print(f"writing {PACKAGES} packages of {SIZE >> 20} MiB into {mods}", flush=True)
for i in range(PACKAGES):
    package(os.path.join(mods, f"hand-{i:03}.qelmm"), f"hand-{i:03}")
extra = os.path.join(folder, "extra.qelmm")
package(extra, "extra")
index = os.path.join(mods, ".qelm-launcher.json")

listing = ("mods_installed", {"profile_id": "default"})
counting = ("profiles_list", {})


def median(lines, check=None):
    times = []
    for _ in range(rounds):
        took, answers = run(lines)
        if check:
            check(answers)
        times.append(took)
    return statistics.median(times)


def listed(answers):
    assert len(answers[-1]["ok"]) == PACKAGES + ("extra" in state), answers[-1]


def counted(answers):
    assert answers[-1]["ok"][0]["mod_count"] == PACKAGES + ("extra" in state), answers[-1]


state = set()
assert not os.path.exists(index)
rows = {}
rows["untracked: mods_installed"] = median([listing], listed)
# A later listing costs a few ms beside a first one of seconds: the difference of two runs would
# be noise, so a process lists AGAIN more times and the extra time is shared among them.
AGAIN = 20
once = rows["untracked: mods_installed"]
again = median([listing] * (1 + AGAIN), listed)
rows["untracked: a later mods_installed in one process"] = max(again - once, 0.0) / AGAIN
rows["untracked: profiles_list"] = median([counting], counted)
assert not os.path.exists(index), "a reading stored the index"

took, _ = run([("mod_import", {"profile_id": "default", "path": extra})])
state.add("extra")
print(f"mod_import of one more package: {took:.2f} s", flush=True)
rows["after a mod command: mods_installed"] = median([listing], listed)
rows["after a mod command: profiles_list"] = median([counting], counted)
# One package of the 300 replaced by hand under its own name: its record no longer stands for it,
# so every listing and count reads that one file again until the next mod command; the rest cost
# a look at each file's stat.
package(os.path.join(mods, "hand-150.qelmm"), "hand-150")
rows["one of them replaced by hand: mods_installed"] = median([listing], listed)
rows["one of them replaced by hand: profiles_list"] = median([counting], counted)
empty = median([("app_info", {})])
rows["a process that lists nothing (app_info)"] = empty

for name, seconds in rows.items():
    print(f"{name:52} {seconds:7.3f} s", flush=True)
indexed = rows["after a mod command: mods_installed"]
second = rows["untracked: a later mods_installed in one process"]
print(f"a later listing in one process over the indexed listing: {second / max(indexed - empty, 1e-3):.2f}x "
      f"(the indexed listing without the process's own start: {max(indexed - empty, 0):.3f} s; goal at most 1.5x)")
