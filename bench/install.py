# Driver of bench/install.sh: builds the mirror with the metadata an install reads, starts
# nginx, stores the account, runs the install and the reference, prints figures. Runs on a
# private Secret Service (with-secret-service.sh), whose HOME and bus it inherits.
import base64, hashlib, json, os, shutil, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, fresh, measure

work, cli, reference, add_account = sys.argv[1:5]
cli, reference, add_account = map(os.path.abspath, (cli, reference, add_account))
mirror = Mirror(work)
mirror.start()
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
print(f"install: {len(fetched)} files, {total / 1e6:.0f} MB (load average {os.getloadavg()[0]:.1f})")

endpoints = os.path.join(work, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({name: base for name in ("identity", "xbox_user", "xsts", "game_services", "session_server",
                                       "mojang_meta")} | {"mojang_assets": f"{base}/assets/objects"}, f)
data_home = fresh(work, "data")
data_root = os.path.join(work, "data", "root")
# A fixed data root: else the first program to start would choose a folder beside itself.
os.makedirs(os.path.join(data_home, "org.qelm.launcher"))
with open(os.path.join(data_home, "org.qelm.launcher", "data_location.json"), "w") as f:
    json.dump({"path": data_root}, f)
env = dict(os.environ, XDG_DATA_HOME=data_home, PATH="/usr/bin:/bin", QELM_DEV="1", QELM_API_BASE=base,
           QELM_TEST_ENDPOINTS=endpoints, QELM_RELEASE_PUBKEY=base64.b64encode(public).decode())
env.pop("QELM_MOCK", None)
try:
    subprocess.run([add_account, uuid, "Alex"], env=env, check=True)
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
