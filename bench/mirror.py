# The synthetic Minecraft version of bench/download.sh and bench/install.sh, served by our own
# nginx on 127.0.0.1 (plain HTTP, or HTTPS with HTTP/2 and a throwaway certificate) which logs the
# connection of every request, what an install of it reads besides its files, the measuring of
# one child's wall time and peak memory, and the careful install floor run on the mirror's files.
import base64, hashlib, io, json, os, random, shutil, signal, socket, statistics, subprocess, tempfile, time, zipfile
from types import SimpleNamespace

from floors import floor_folder

FLOOR = floor_folder("QELM_INSTALL_FLOOR", "install-floor", "floor.py")


def client_jar(rng):
    """A real jar (the install extracts it) of about 26 MB: resources it keeps, classes it skips."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as jar:
        for i in range(400):
            text = (f"resource {i} " * rng.randint(100, 2000)).encode()
            jar.writestr(f"assets/minecraft/models/m{i:03}.json", text, zipfile.ZIP_DEFLATED)
            jar.writestr(f"data/minecraft/recipes/r{i:03}.json", text[:500], zipfile.ZIP_DEFLATED)
        jar.writestr("pack.mcmeta", b'{"pack":{"pack_format":1}}')
        jar.writestr("version.json", b'{"id":"26.3"}')
        while out.tell() < 26_000_000:
            jar.writestr(f"net/minecraft/c{out.tell():09}.class", rng.randbytes(rng.randint(2_000, 60_000)))
    return out.getvalue()


class Mirror:
    """About 4,000 asset objects of mixed sizes, client and server jars, a runtime of a few
    hundred files and the client build files: about 500 MB, fixed seed, kept in WORK/mirror."""

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "mirror")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(work, 0o755)  # nginx's workers may run as another user
        self.files = []  # (relative path, size, kind, digest)
        plan = os.path.join(self.root, "plan-files.json")
        if os.path.exists(plan):
            self.files = [tuple(x) for x in json.load(open(plan))]
        else:
            self._build()
            with open(plan, "w") as f:
                json.dump(self.files, f)
        self.total = sum(f[1] for f in self.files)

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def add(self, rel, data, kind="sha1"):
        self.write(rel, data)
        digest = (hashlib.sha1 if kind == "sha1" else hashlib.sha256)(data).hexdigest()
        self.files.append((rel, len(data), kind, digest))

    def _build(self):
        rng = random.Random(20261213)
        # Asset objects: mostly small, some large (log-uniform 200 B .. 2 MB), about 260 MB.
        for i in range(4000):
            size = int(10 ** rng.uniform(2.3, 6.3) / 2.6)
            data = rng.randbytes(max(size, 64))
            # Named by their own digest, as the install checks them.
            h = hashlib.sha1(data).hexdigest()
            self.add(f"assets/objects/{h[:2]}/{h}", data)
        self.add("versions/26.3/client.jar", client_jar(random.Random(2026)))
        self.add("versions/26.3/server.jar", rng.randbytes(52_000_000))
        self.add("runtime/java-21/bin/java", b"#!/bin/sh\necho java \"$@\"\n")
        for i in range(320):  # a Java runtime: a few hundred files, about 110 MB
            size = int(10 ** rng.uniform(3, 6.6) / 3)
            self.add(f"runtime/java-21/lib/f{i:04}.bin", rng.randbytes(size))
        self.add("client/0.3.0/qelm", b"#!/bin/sh\necho qelm\n", "sha256")
        for i in range(12):  # the client build files (sha256)
            self.add(f"client/0.3.0/lib/part{i:02}.jar", rng.randbytes(4_000_000), "sha256")

    def start(self, tls=False):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        conf_dir = tempfile.mkdtemp(prefix="nginx-", dir=self.work)
        self.log = os.path.join(conf_dir, "access.log")
        self.ca_file = None
        listen = f"127.0.0.1:{self.port}"
        if tls:
            self.ca_file = os.path.join(conf_dir, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1", "-keyout", os.path.join(conf_dir, "key.pem"),
                            "-out", self.ca_file], check=True, capture_output=True)
            listen += f""" ssl http2;
        ssl_certificate {self.ca_file};
        ssl_certificate_key {conf_dir}/key.pem"""
        with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
            f.write(f"""
daemon off;
worker_processes 2;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log;
events {{ worker_connections 256; }}
http {{
    log_format conn '$connection $request_uri';
    access_log {self.log} conn;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {conf_dir}/body;
    proxy_temp_path {conf_dir}/proxy;
    fastcgi_temp_path {conf_dir}/fastcgi;
    uwsgi_temp_path {conf_dir}/uwsgi;
    scgi_temp_path {conf_dir}/scgi;
    types {{ application/json json; }}
    default_type application/octet-stream;
    server {{
        listen {listen};
        root {self.root};
        location /releases/ {{ default_type application/json; }}
        location /minecraft/ {{ default_type application/json; }}
    }}
}}
""")
        self.nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", conf_dir, "-e", os.path.join(conf_dir, "error.log"),
                                       "-c", os.path.join(conf_dir, "nginx.conf")])
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)

    def requests(self):
        """(connection number, path) of every request served so far."""
        with open(self.log) as f:
            return [tuple(line.split(" ", 1)) for line in f.read().splitlines()]

    def stop(self):
        self.nginx.send_signal(signal.SIGQUIT)
        self.nginx.wait()

    def plan_for(self, target_root, files=None):
        items = [{"hash_kind": kind, "expected_hash": digest, "url": f"{self.base}/{rel}",
                  "target": os.path.join(target_root, rel), "size": size}
                 for rel, size, kind, digest in (files or self.files)]
        path = target_root + ".plan.json"
        with open(path, "w") as f:
            json.dump({"profile_id": "bench", "concurrency": 8, "items": items}, f)
        return path


def measure(work, name, argv, env=None, check=True):
    """Wall seconds and peak resident memory (MiB) of one child. GNU time runs it, since a
    child forked from this (large) process would report our own peak as its own. Its
    standard output is kept in WORK/NAME.out. A child that fails ends the run, unless
    `check` is off (a refusal may be the expected answer)."""
    report = os.path.join(work, "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if check and proc.returncode != 0:
        raise SystemExit(f"{name} failed: {proc.stdout.decode()[-2000:]} {proc.stderr.decode()[-2000:]}")
    with open(os.path.join(work, name + ".out"), "wb") as f:
        f.write(proc.stdout)
    with open(report) as f:
        kib = int(f.read().split()[-1])
    return wall, kib / 1024


def fresh(work, name):
    """A new folder WORK/runs/NAME-N for one run's output. Nothing is deleted while a benchmark
    measures: ext4 passes over inodes freed in the last seconds when it allocates new ones, which
    slowed whichever runner came right after a deletion of thousands of files by a third.
    `clear_runs` removes them all at the end."""
    runs = os.path.join(work, "runs")
    os.makedirs(runs, exist_ok=True)
    n = len(os.listdir(runs))
    while os.path.exists(os.path.join(runs, f"{name}-{n}")):
        n += 1
    return os.path.join(runs, f"{name}-{n}")


def clear_runs(work):
    shutil.rmtree(os.path.join(work, "runs"), ignore_errors=True)


def publish_install(mirror, work, client_jar=None):
    """Publishes what `qelm-cli game_install` reads besides the files: Mojang's metadata, the
    runtime index and manifest, a release manifest signed with a throwaway key and the
    Minecraft profile answer. `client_jar` (bytes) replaces the mirror's client jar. Answers
    the environment of a fresh data root (its account still to be stored under
    `uuid`), the root, the files an install fetches and the Minecraft version."""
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
    if client_jar is not None:
        rel = "versions/26.3/other-client.jar"
        mirror.write(rel, client_jar)
        jar = (rel, len(client_jar), "sha1", hashlib.sha1(client_jar).hexdigest())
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
    endpoints = os.path.join(work, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({name: base for name in ("identity", "xbox_user", "xsts", "game_services", "session_server",
                                           "mojang_meta")} | {"mojang_assets": f"{base}/assets/objects"}, f)
    data_home = fresh(work, "data")
    data_root = os.path.join(data_home, "root")
    # A fixed data root: else the first program to start would choose a folder beside itself.
    os.makedirs(os.path.join(data_home, "org.qelm.launcher"))
    with open(os.path.join(data_home, "org.qelm.launcher", "data_location.json"), "w") as f:
        json.dump({"path": data_root}, f)
    env = dict(os.environ, XDG_DATA_HOME=data_home, PATH="/usr/bin:/bin", QELM_DEV="1", QELM_API_BASE=base,
               QELM_TEST_ENDPOINTS=endpoints, QELM_RELEASE_PUBKEY=base64.b64encode(public).decode())
    env.pop("QELM_MOCK", None)
    if mirror.ca_file:
        env["QELM_TEST_CA_FILE"] = mirror.ca_file
    return SimpleNamespace(env=env, data_root=data_root, fetched=fetched, meta=meta, mc=mc, uuid=uuid)


def floor(work, source, procs=8):
    """Wall seconds of the careful install floor writing SOURCE's files into a fresh folder."""
    script = os.path.join(FLOOR, "floor.py")
    if not os.path.isfile(script):
        raise SystemExit(f"no {script}: set QELM_INSTALL_FLOOR to the install floor's folder")
    out = subprocess.run(["python3", script, source, fresh(work, "floor"), "--procs", str(procs)],
                         check=True, capture_output=True, text=True).stdout
    return float(out.split()[-2])


def connections(requests):
    return len({c for c, _ in requests})


def report_medians(runs, rounds, loads, row):
    """Prints the medians of interleaved rounds, a line per runner (`row(name, wall, rss)` gives
    its text after the name), and answers them as {name: (wall, rss)}."""
    med = {name: (statistics.median(w for w, _ in r), statistics.median(m for _, m in r)) for name, r in runs.items()}
    print(f"medians of {rounds} rounds, load average {min(loads):.1f}..{max(loads):.1f}")
    for name, (wall, rss) in med.items():
        memory = f"  peak RSS {rss:6.1f} MiB" if rss else ""
        print(f"{name:22} {wall:6.2f} s  {row(name, wall, rss)}{memory}")
    return med


def print_goals(what, launcher, med, conns):
    """The launcher's ratios to the careful floor and the reference, with the memory and
    connection goals."""
    print(f"{what} / careful floor {launcher[0] / med['careful floor'][0]:.2f} (goal <= 1.15); peak RSS "
          f"{launcher[1]:.1f} MiB (goal <= 64); connections {max(c for c, _ in conns)} for {conns[0][1]} requests "
          f"(goal <= 16)")
    print(f"{what} / reference (fsync on one thread) {launcher[0] / med['reference'][0]:.2f}")
