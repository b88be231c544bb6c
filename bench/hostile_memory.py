# Driver of bench/hostile_memory.sh: peak memory of an install and a mod import fed hostile
# files, each beside the same work on ordinary files. Runs on a private Secret Service
# (with-secret-service.sh), whose HOME and bus it inherits.
import io, json, os, shutil, subprocess, sys, time, zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, clear_runs, measure, publish_install

work, cli, add_account = sys.argv[1:4]
cli, add_account = map(os.path.abspath, (cli, add_account))
MiB = 1 << 20
HUGE_ENTRY = 1536 * MiB  # one resource entry of the hostile client jar
HUGE_NAME = 480 * MiB  # the "name" in the hostile mod's metadata


def streamed(z, name, head, fill, size, tail=b""):
    """An entry of `head`, `size` bytes of `fill` and `tail`, written piece by piece."""
    piece = fill * MiB
    with z.open(name, "w") as f:
        f.write(head)
        for _ in range(size // MiB):
            f.write(piece)
        f.write(tail)


def hostile_jar(normal):
    out = io.BytesIO(normal)
    with zipfile.ZipFile(out, "a", zipfile.ZIP_DEFLATED) as jar:
        streamed(jar, "assets/minecraft/textures/huge.png", b"", b"\0", HUGE_ENTRY)
    return out.getvalue()


def mod_package(path, mod_id, name_size):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        streamed(z, "qelm.mod.json", json.dumps({"id": mod_id, "version": "1.0"})[:-1].encode() + b', "name": "',
                 b"n", name_size, b'"}')
        z.writestr("main.lua", "print('hello')\n")


def answer(name):
    with open(os.path.join(work, name + ".out")) as f:
        lines = f.read().splitlines()
    return json.loads(lines[-1]) if lines else {}


def said(a):
    return "ok" if "ok" in a else f"{a.get('err', {}).get('kind')}: {a.get('err', {}).get('message')}"


def install(name, jar=None):
    setup = publish_install(mirror, work, jar)
    subprocess.run([add_account, setup.uuid, "Alex"], env=setup.env, check=True)
    argv = [cli, "game_install", json.dumps({"profile_id": "default", "verify": False})]
    return setup.env, measure(work, name, argv, setup.env, check=False)


def wall(argv, env, runs=5):
    """The best of a few runs: the start of a process dominates a small answer."""
    best = None
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        took = time.monotonic() - start
        best = took if best is None else min(best, took)
    return best


mirror = Mirror(work)
mirror.start()
try:
    print(f"building a client jar with one {HUGE_ENTRY // MiB} MiB resource entry")
    with open(os.path.join(mirror.root, "versions/26.3/client.jar"), "rb") as f:
        jar = hostile_jar(f.read())
    print(f"  the jar: {len(jar) / 1e6:.1f} MB")
    _, normal = install("install-normal")
    print(f"  ordinary install: {said(answer('install-normal'))}, {normal[0]:.1f} s, peak RSS {normal[1]:.0f} MiB")
    env, hostile = install("install-hostile", jar)
    print(f"  hostile install:  {said(answer('install-hostile'))}, {hostile[0]:.1f} s, peak RSS {hostile[1]:.0f} MiB")
    print(f"install memory over the ordinary one: {hostile[1] - normal[1]:.0f} MiB (goal <= 100)")

    print(f"building a mod package whose qelm.mod.json holds a {HUGE_NAME // MiB} MiB name")
    packages = os.path.join(work, "packages")
    os.makedirs(packages, exist_ok=True)
    ordinary, huge = os.path.join(packages, "ordinary.qelmm"), os.path.join(packages, "huge.qelmm")
    mod_package(ordinary, "ordinary", 16)
    mod_package(huge, "huge-name", HUGE_NAME)
    print(f"  the package: {os.path.getsize(huge) / 1e3:.0f} KB")
    mod_import = lambda path: [cli, "mod_import", json.dumps({"profile_id": "default", "path": path})]
    listed = [cli, "mods_installed", json.dumps({"profile_id": "default"})]
    normal = measure(work, "import-normal", mod_import(ordinary), env, check=False)
    print(f"  ordinary import: {said(answer('import-normal'))}, peak RSS {normal[1]:.0f} MiB")
    before = wall(listed, env)
    hostile = measure(work, "import-hostile", mod_import(huge), env, check=False)
    print(f"  hostile import:  {said(answer('import-hostile'))}, peak RSS {hostile[1]:.0f} MiB")
    after = wall(listed, env)
    print(f"import memory over the ordinary one: {hostile[1] - normal[1]:.0f} MiB "
          f"(goal: refused, or answered within 100)")
    print(f"mods_installed {before * 1000:.0f} ms before the hostile import, {after * 1000:.0f} ms after "
          f"(goal: as fast as before)")
finally:
    mirror.stop()
    clear_runs(work)
    shutil.rmtree(os.path.join(work, "packages"), ignore_errors=True)
    for rel in ("versions/26.3/other-client.jar",):
        try:
            os.remove(os.path.join(mirror.root, rel))
        except FileNotFoundError:
            pass
