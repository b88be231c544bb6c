# Driver of bench/install.sh: builds the mirror with the metadata an install reads, starts
# nginx, stores the account, runs the install, the careful floor and the reference in
# interleaved rounds, then a no-op reinstall, and prints figures. Runs on a private Secret
# Service (with-secret-service.sh), whose HOME and bus it inherits.
import argparse, base64, hashlib, json, os, shutil, statistics, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, connections, floor, fresh, measure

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
base = mirror.base
uuid, version, mc, component = "0123456789abcdef0123456789abcdef", "0.3.0", "26.3", "java-runtime-delta"
runtime_index_path = "v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json"
by_prefix = lambda prefix: [f for f in mirror.files if f[0].startswith(prefix)]
one = lambda rel: next(f for f in mirror.files if f[0] == rel)
meta = []  # the metadata documents, fetched by both sides


def publish(rel, doc):
    data = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
    mirror.write(rel, data)
    meta.append((rel, len(data), "sha1", hashlib.sha1(data).hexdigest()))
    return {"sha1": hashlib.sha1(data).hexdigest(), "size": len(data), "url": f"{base}/{rel}"}


# Mojang's side: the asset index, the version document and manifest, the runtime.
objects = {f"minecraft/o{i:04}": {"hash": f[3], "size": f[1]} for i, f in enumerate(by_prefix("assets/objects/"))}
index = publish("v1/packages/assets-26.json", {"objects": objects})
jar, server = one("versions/26.3/client.jar"), one("versions/26.3/server.jar")
doc = publish("v1/packages/26.3.json", {
    "id": mc, "assetIndex": dict(index, id="26"), "javaVersion": {"component": component, "majorVersion": 21},
    "downloads": {"client": {"sha1": jar[3], "size": jar[1], "url": f"{base}/{jar[0]}"},
                  "server": {"sha1": server[3], "size": server[1], "url": f"{base}/{server[0]}"}}})
publish("mc/game/version_manifest_v2.json",
        {"latest": {}, "versions": [dict(id=mc, type="release", url=doc["url"], sha1=doc["sha1"])]})
runtime = {"bin": {"type": "directory"}, "conf": {"type": "directory"}, "lib": {"type": "directory"},
           "conf/first.bin": {"type": "link", "target": "../lib/f0000.bin"}}
for rel, size, _, digest in by_prefix("runtime/java-21/"):
    path = rel.removeprefix("runtime/java-21/")
    runtime[path] = {"type": "file", "executable": path == "bin/java",
                     "downloads": {"raw": {"sha1": digest, "size": size, "url": f"{base}/{rel}"}}}
entry = publish("v1/packages/runtime-21.json", {"files": runtime})
publish(runtime_index_path, {"linux": {component: [{"manifest": entry, "version": {"name": "21.0.7"}}]}})

# The service's side: the signed release manifest, and the profile that proves ownership.
build = [{"path": rel.removeprefix(f"client/{version}/"), "size": size, "sha256": digest,
          "url": f"{base}/{rel}", "executable": rel.endswith("/qelm")}
         for rel, size, _, digest in by_prefix(f"client/{version}/")]
payload = json.dumps({"schema": 1, "channel": "stable", "releases": [
    {"product": "client", "target": "linux", "arch": "x86_64", "version": version, "minecraft_version": mc,
     "files": build}]}).encode()
keys = os.path.join(work, "keys")
os.makedirs(keys, exist_ok=True)
key = os.path.join(keys, "release.pem")
subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                        capture_output=True).stdout[-32:]
with open(os.path.join(keys, "payload"), "wb") as f:
    f.write(payload)
signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in",
                            os.path.join(keys, "payload")], check=True, capture_output=True).stdout
publish("releases/stable/manifest", {"payload": payload.decode(), "signature": base64.b64encode(signature).decode()})
publish("minecraft/profile", {"id": uuid, "name": "Alex", "skins": []})

fetched = by_prefix("assets/objects/") + [jar, server] + by_prefix("runtime/") + by_prefix("client/") + meta
total = sum(f[1] for f in fetched)
print(f"install: {len(fetched)} files, {total / 1e6:.0f} MB over {base.split(':')[0]}")

endpoints = os.path.join(work, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({name: base for name in ("identity", "xbox_user", "xsts", "game_services", "session_server",
                                       "mojang_meta")} | {"mojang_assets": f"{base}/assets/objects"}, f)
data_root = os.path.join(work, "data", "root")
env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data", "home"), PATH="/usr/bin:/bin", QELM_DEV="1",
           QELM_API_BASE=base, QELM_TEST_ENDPOINTS=endpoints, QELM_RELEASE_PUBKEY=base64.b64encode(public).decode())
env.pop("QELM_MOCK", None)
ca = []
if mirror.ca_file:
    env["QELM_TEST_CA_FILE"] = mirror.ca_file
    ca = ["--ca", mirror.ca_file]
install = [cli, "game_install", json.dumps({"profile_id": "default", "verify": False})]


def fresh_data():
    """An empty data root at a fixed place (else the first program to start would choose a
    folder beside itself), with the signed-in account."""
    fresh(work, "data")
    data_home = env["XDG_DATA_HOME"]
    os.makedirs(os.path.join(data_home, "org.qelm.launcher"))
    with open(os.path.join(data_home, "org.qelm.launcher", "data_location.json"), "w") as f:
        json.dump({"path": data_root}, f)
    subprocess.run([add_account, uuid, "Alex"], env=env, check=True)


def served(run):
    """Runs `run` and answers (its result, the requests the mirror served meanwhile)."""
    seen = len(mirror.requests())
    result = run()
    return result, mirror.requests()[seen:]


try:
    runs = {"qelm-cli game_install": [], "careful floor": [], "reference": []}
    conns, loads = [], []
    for _ in range(a.rounds):
        loads.append(os.getloadavg()[0])
        fresh_data()
        result, requests = served(lambda: measure(work, "game_install", install, env))
        runs["qelm-cli game_install"].append(result)
        conns.append((connections(requests), len(requests)))
        runs["careful floor"].append((floor(work, mirror.root), 0.0))
        runs["reference"].append(measure(work, "reference", [reference, mirror.plan_for(fresh(work, "ref"), fetched)]
                                         + ca))
    again, requests = served(lambda: measure(work, "reinstall", install, env))
    documents = {rel for rel, *_ in meta}
    files = {f"/{rel}" for rel, *_ in fetched if rel not in documents}
    file_requests = sum(1 for _, path in requests if path in files)
    jars = [os.path.join(data_root, "shared/versions", mc, "client.jar"),
            os.path.join(data_root, "shared/servers", mc, "server.jar")]
    sums = measure(work, "sha1sum", ["sha1sum"] + jars)
    med = {name: (statistics.median(w for w, _ in r), statistics.median(m for _, m in r)) for name, r in runs.items()}
    print(f"medians of {a.rounds} rounds, load average {min(loads):.1f}..{max(loads):.1f}")
    for name, (wall, rss) in med.items():
        memory = f"  peak RSS {rss:6.1f} MiB" if rss else ""
        print(f"{name:22} {wall:6.2f} s  {total / wall / 1e6:5.0f} MB/s{memory}")
    q = med["qelm-cli game_install"]
    print(f"cold install / careful floor {q[0] / med['careful floor'][0]:.2f} (goal <= 1.15); peak RSS {q[1]:.1f} MiB "
          f"(goal <= 64); connections {max(c for c, _ in conns)} for {conns[0][1]} requests (goal <= 16)")
    print(f"cold install / reference (fsync on one thread) {q[0] / med['reference'][0]:.2f}")
    print(f"no-op reinstall {again[0]:.2f} s against 0.3 + 1.2 x sha1sum {sums[0]:.2f} = {0.3 + 1.2 * sums[0]:.2f} s; "
          f"{file_requests} file requests (goal 0) of {len(requests)} (load average {os.getloadavg()[0]:.1f})")
finally:
    mirror.stop()
    for name in ("ref", "data"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
