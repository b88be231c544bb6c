# The synthetic Minecraft version of bench/download.sh and bench/install.sh, served by our own
# nginx on 127.0.0.1 (plain HTTP, or HTTPS with HTTP/2 and a throwaway certificate) which logs the
# connection of every request, the measuring of one child's wall time and peak memory, and the
# careful install floor run on the mirror's files.
import hashlib, io, json, os, random, shutil, signal, socket, subprocess, tempfile, time, zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The floor folder, as bench/startup.sh takes its own.
FLOOR = os.environ.get("QELM_INSTALL_FLOOR", os.path.join(ROOT, "..", "shared", "bench", "install-floor"))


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


def measure(work, name, argv, env=None):
    """Wall seconds and peak resident memory (MiB) of one child. GNU time runs it, since a
    child forked from this (large) process would report our own peak as its own. Its
    standard output is kept in WORK/NAME.out."""
    report = os.path.join(work, "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"{name} failed: {proc.stdout.decode()[-2000:]} {proc.stderr.decode()[-2000:]}")
    with open(os.path.join(work, name + ".out"), "wb") as f:
        f.write(proc.stdout)
    with open(report) as f:
        kib = int(f.read().split()[-1])
    return wall, kib / 1024


def fresh(work, name):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    return root


def floor(work, source, procs=8):
    """Wall seconds of the careful install floor writing SOURCE's files into a fresh folder."""
    script = os.path.join(FLOOR, "floor.py")
    if not os.path.isfile(script):
        raise SystemExit(f"no {script}: set QELM_INSTALL_FLOOR to the install floor's folder")
    dest = fresh(work, "floor")
    out = subprocess.run(["python3", script, source, dest, "--procs", str(procs)],
                         check=True, capture_output=True, text=True).stdout
    shutil.rmtree(dest, ignore_errors=True)
    return float(out.split()[-2])


def connections(requests):
    return len({c for c, _ in requests})
