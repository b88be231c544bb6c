# Driver of bench/documents.sh: each stored document a command reads, and Mojang's version
# manifest as an install receives it, in four shapes (one long text, many small records, many
# empty objects, many small numbers), just under what reads now (its byte cap, or the reader's
# budget where that comes first), read by its command: peak resident memory and seconds.
import json, os, shutil, subprocess, sys, time

work, cli, helper = sys.argv[1:4]
cli, helper = os.path.abspath(cli), os.path.abspath(helper)
at_cap = "--at-cap" in sys.argv[4:]  # the documents at their byte cap, whether they read or not
other = "--other" in sys.argv[4:]  # another build's runner: the helper's reading is not its own
only = next((a.split("=", 1)[1].split(",") for a in sys.argv[4:] if a.startswith("--rows=")), None)


def wanted(group):
    return only is None or group in only
MiB = 1 << 20
CAP, SMALL_CAP = 64 * MiB, 1 * MiB

os.makedirs(work, exist_ok=True)
runs = 0


def run_folder():
    """A folder of its own with the runner in it: a first start keeps its data beside it."""
    global runs
    runs += 1
    folder = os.path.join(work, f"run-{runs}")
    os.makedirs(os.path.join(folder, "home"))
    try:
        os.link(cli, os.path.join(folder, "qelm-cli"))
    except OSError:  # another file system
        shutil.copy2(cli, os.path.join(folder, "qelm-cli"))
    home = os.path.join(folder, "home")
    env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": f"{home}/.local/share",
           "XDG_CONFIG_HOME": f"{home}/.config", "XDG_CACHE_HOME": f"{home}/.cache", "QELM_DEV": "1"}
    return folder, env


def measure(folder, env, args):
    """Seconds and peak resident memory (MiB) of one qelm-cli run, and its last line."""
    report = os.path.join(folder, "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, os.path.join(folder, "qelm-cli")] + args,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.monotonic() - start
    with open(report) as f:
        kib = int(f.read().split()[-1])
    lines = proc.stdout.splitlines()
    return took, kib / 1024, lines[-1] if lines else b""


def said(line):
    try:
        answer = json.loads(line)
    except ValueError:
        return line[:80].decode(errors="replace")
    if "ok" in answer:
        return f"ok, {len(line) / MiB:.1f} MiB answered" if len(line) > MiB else f"ok, {len(line)} bytes"
    err = answer.get("err", {})
    return f"{err.get('kind')}: {err.get('message', '')[:60]}"


def fit(head, record, sep, tail, cap):
    """The most records of the shape that read now within `cap` bytes."""
    if at_cap:
        def size(n):
            numbers = n + sum(max(0, n - 10 ** d) for d in range(1, 12)) if "{n}" in record else 0  # digits
            plain = len(record.replace("{n}", "")) if "{n}" in record else len(record)
            return len(head) + len(tail) + n * plain + numbers + max(0, n - 1) * len(sep)
        low, high = 0, cap
        while high - low > 1:
            mid = (low + high) // 2
            low, high = (mid, high) if size(mid) <= cap else (low, mid)
        return low
    out = subprocess.run([helper, "fit", head, record, sep, tail, str(cap)], check=True, stdout=subprocess.PIPE)
    return int(out.stdout)


def write_doc(path, head, record, sep, tail, n):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(head)
        if "{n}" in record:
            f.write(sep.join(record.replace("{n}", str(i)) for i in range(n)))
        else:
            piece = sep.join([record] * min(n, 100000))
            for _ in range(n // 100000):
                f.write(piece)
                if sep:
                    f.write(sep)
            rest = n % 100000
            f.write(sep.join([record] * rest))
            if n >= 100000 and rest == 0 and sep:  # one separator too many
                f.seek(f.tell() - len(sep))
                f.truncate()
        f.write(tail)
    return os.path.getsize(path)


def shapes(long_head, long_tail, records_head, record, records_tail, extra_head, extra_tail):
    """(name, head, record, separator, tail) of the four shapes of one document."""
    return [("one long text", long_head, "q", "", long_tail),
            ("many small records", records_head, record, ",", records_tail),
            ("many empty objects", extra_head, "{}", ",", extra_tail),
            ("many small numbers", extra_head, "0", ",", extra_tail)]


rows = []


def report(document, command, shape, size, took, peak, outcome):
    rows.append((document, command, shape, size, took, peak, outcome))
    print(f"{document:14} {command:28} {shape:20} {size / MiB:7.2f} MiB  {peak:6.1f} MiB peak  {took:6.2f} s  {outcome}",
          flush=True)


# The mod index and the plan journal of the default profile, read by `mods_installed` (mock mode).
mock = {"QELM_MOCK": "1"}


def mods_dir(folder, env):
    took, peak, line = measure(folder, dict(env, **mock), ["profiles_list"])
    return os.path.join(json.loads(line)["ok"][0]["resolved_game_dir"], "mods")


index_record = '{"id":"m","name":"m","version":"1","file_name":"m.qelmm"}'
for name, head, record, sep, tail in [] if not wanted("index") else shapes(
        '{"mods": [{"id": "m", "name": "', '", "version": "1", "file_name": "m.qelmm"}]}',
        '{"mods": [', index_record, ']}', '{"mods": [], "x": [', ']}'):
    folder, env = run_folder()
    mods = mods_dir(folder, env)
    n = fit(head, record, sep, tail, CAP)
    size = write_doc(os.path.join(mods, ".qelm-launcher.json"), head, record, sep, tail, n)
    if "x" not in head:
        open(os.path.join(mods, "m.qelmm"), "w").close()  # the package the records name
    took, peak, line = measure(folder, dict(env, **mock), ["mods_installed", '{"profile_id": "default"}'])
    report("mod index", "mods_installed", name, size, took, peak, said(line))

for name, head, record, sep, tail in [] if not wanted("plan") else shapes(
        '{"steps": [], "index_before": "', '", "index_after": "x", "replaced": []}',
        '{"index_before": "", "index_after": "x", "replaced": [], "steps": [',
        '{"part":"m.qelmm.000000000000.part","name":"m.qelmm"}', ']}',
        '{"steps": [], "index_before": "", "index_after": "x", "replaced": [], "x": [', ']}'):
    folder, env = run_folder()
    mods = mods_dir(folder, env)
    n = fit(head, record, sep, tail, CAP)
    size = write_doc(os.path.join(mods, ".qelm-launcher.plan.json"), head, record, sep, tail, n)
    took, peak, line = measure(folder, dict(env, **mock), ["mods_installed", '{"profile_id": "default"}'])
    left = os.path.exists(os.path.join(mods, ".qelm-launcher.plan.json"))
    report("plan journal", "mods_installed", name, size, took, peak, said(line) + (", kept" if left else ", settled"))

# installed.json beside a mock build that is already installed: a no-op `game_install` reads it
# twice and writes it back with every build it holds.
if wanted("installed"):
    folder, env = run_folder()
    took, peak, line = measure(folder, dict(env, **mock), ["game_install", '{"profile_id": "default", "verify": false}'])
    with open(os.path.join(folder, "QelmClient-data", "installed.json")) as f:
        installed = json.load(f)["channels"]
    key, build = next(iter(installed.items()))
    own = json.dumps({key: build})[1:-1]
    small = '"c{n}": {"channel":"s","version":"1","minecraft_version":"1","asset_index":"1","dir":"/d",' \
            '"executable":"q","resources_dir":"/r","installed_at":1}'
    spare_text = json.dumps(dict(build, version=""))
    cut = spare_text.index('"version": ""') + len('"version": "')
    for name, head, record, sep, tail in shapes(
            '{"channels": {' + own + ', "other": ' + spare_text[:cut], spare_text[cut:] + '}}',
            '{"channels": {' + own + ', ', small, '}}',
            '{"channels": {' + own + '}, "x": [', ']}'):
        folder, env = run_folder()
        n = fit(head, record, sep, tail, CAP)
        size = write_doc(os.path.join(folder, "QelmClient-data", "installed.json"), head, record, sep, tail, n)
        took, peak, line = measure(folder, dict(env, **mock),
                                   ["game_install", '{"profile_id": "default", "verify": false}'])
        report("installed.json", "game_install (no-op)", name, size, took, peak, said(line))

# The news copy, answered by `news_get` while the service cannot be reached.
offline = {"QELM_API_BASE": "http://127.0.0.1:9"}
for name, head, record, sep, tail in [] if not wanted("news") else shapes(
        '{"items": [{"id": "1", "title": "t", "body_md": "', '"}], "cached": false, "fetched_at": 1}',
        '{"cached": false, "fetched_at": 1, "items": [', '{"id":"1","title":"t"}', ']}',
        '{"items": [], "cached": false, "fetched_at": 1, "x": [', ']}'):
    folder, env = run_folder()
    n = fit(head, record, sep, tail, CAP)
    size = write_doc(os.path.join(folder, "QelmClient-data", "cache", "news.json"), head, record, sep, tail, n)
    took, peak, line = measure(folder, dict(env, **offline), ["news_get"])
    report("news copy", "news_get (offline)", name, size, took, peak, said(line))

# Mojang's version manifest as an install receives it: the answer held whole, read as the record.
for name, head, record, sep, tail in [] if other or not wanted("manifest") else shapes(
        '{"versions": [{"id": "', '", "url": "u", "sha1": "s"}]}',
        '{"versions": [', '{"id":"1","url":"u","sha1":"s"}', ']}',
        '{"versions": [], "x": [', ']}'):
    n = fit(head, record, sep, tail, CAP)
    path = os.path.join(work, "manifest.json")
    size = write_doc(path, head, record, sep, tail, n)
    report_file = os.path.join(work, "time.txt")
    start = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report_file, helper, "manifest", path],
                         stdout=subprocess.PIPE)
    took = time.monotonic() - start
    with open(report_file) as f:
        peak = int(f.read().split()[-1]) / 1024
    report("version manif.", "bench_documents manifest", name, size, took, peak, out.stdout.decode().strip())

# A profile whose env holds 50,000 entries, as large as the launcher still stores it (0.9 MiB as it
# writes it, 0.6 MiB here written compact): listed, and changed (its env given again).
if wanted("profile"):
    env_map = {f"V{i:05}": f"{i % 10}" for i in range(50000)}
    profile = {"id": "big", "name": "Big", "icon": "eye", "channel": "stable", "minecraft_version": None,
               "game_dir": None, "build_variant": "vanilla", "width": 1280, "height": 720, "fullscreen": False,
               "extra_args": "", "env": env_map, "memory_mb": None, "quick_join": None, "ui_mode": None,
               "created_at": 1, "last_played": None}
    folder, env = run_folder()
    measure(folder, env, ["profiles_list"])
    profile_file = os.path.join(env["XDG_DATA_HOME"], "org.qelm.launcher", "profiles", "big.json")
    with open(profile_file, "w") as f:
        json.dump(profile, f, separators=(",", ":"))
    size = os.path.getsize(profile_file)
    took, peak, line = measure(folder, env, ["profiles_list"])
    report("profile env", "profiles_list", "50,000 env entries", size, took, peak, said(line))
    script = os.path.join(folder, "update.jsonl")
    with open(script, "w") as f:
        f.write(json.dumps({"cmd": "profile_update", "args": {"id": "big", "input": {"name": "Big", "env": env_map}}}))
    took, peak, line = measure(folder, env, ["--script", script])
    report("profile env", "profile_update", "50,000 env entries", size, took, peak, said(line))

# 100 profiles of 0.95 MiB each, listed by `profiles_list`: an answer of about 95 MiB, written as
# each profile is read, one profile held at a time beside it (goal: within about 120 MiB).
if wanted("profiles"):
    def long_text(i):
        return {"id": f"p{i:03}", "name": "n" * 996000, "created_at": i}

    def many_entries(i):
        return {"id": f"p{i:03}", "name": f"P{i}", "env": {f"V{j:05}": f"{j % 10}" for j in range(70000)},
                "created_at": i}

    for shape, make in (("one long text each", long_text), ("70,000 env each", many_entries)):
        folder, env = run_folder()
        measure(folder, env, ["profiles_list"])
        profiles = os.path.join(env["XDG_DATA_HOME"], "org.qelm.launcher", "profiles")
        size = 0
        for i in range(100):
            path = os.path.join(profiles, f"p{i:03}.json")
            with open(path, "w") as f:
                json.dump(make(i), f, separators=(",", ":"))
            size += os.path.getsize(path)
        took, peak, line = measure(folder, env, ["profiles_list"])
        report("100 profiles", "profiles_list", shape, size, took, peak, said(line))

shutil.rmtree(work, ignore_errors=True)
