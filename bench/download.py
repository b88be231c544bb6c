# Driver of bench/download.sh: builds the mirror, starts nginx, runs both fetchers, prints figures.
import hashlib, json, os, random, shutil, signal, socket, subprocess, sys, tempfile, time

work, cli, reference = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
mirror = os.path.join(work, "mirror")
os.makedirs(mirror, exist_ok=True)
os.chmod(work, 0o755)  # nginx's workers may run as another user
rng = random.Random(20261213)

def write(rel, data):
    path = os.path.join(mirror, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

files = []  # (relative path, size, kind, digest)
def add(rel, size, kind):
    data = rng.randbytes(size)
    write(rel, data)
    digest = (hashlib.sha1 if kind == "sha1" else hashlib.sha256)(data).hexdigest()
    files.append((rel, size, kind, digest))

if not os.path.exists(os.path.join(mirror, "plan-files.json")):
    # Asset objects: mostly small, some large (log-uniform 200 B .. 2 MB), about 260 MB.
    for i in range(4000):
        size = int(10 ** rng.uniform(2.3, 6.3) / 2.6)
        h = "%040x" % rng.getrandbits(160)
        add(f"assets/objects/{h[:2]}/{h}", max(size, 64), "sha1")
    add("versions/26.3/client.jar", 26_000_000, "sha1")
    add("versions/26.3/server.jar", 52_000_000, "sha1")
    for i in range(320):  # a Java runtime: a few hundred files, about 110 MB
        size = int(10 ** rng.uniform(3, 6.6) / 3)
        add(f"runtime/java-21/lib/f{i:04}.bin", size, "sha1")
    for i in range(12):  # the client build files (sha256)
        add(f"client/0.3.0/lib/part{i:02}.jar", 4_000_000, "sha256")
    with open(os.path.join(mirror, "plan-files.json"), "w") as f:
        json.dump(files, f)
else:
    files = [tuple(x) for x in json.load(open(os.path.join(mirror, "plan-files.json")))]

total = sum(f[1] for f in files)
print(f"mirror: {len(files)} files, {total / 1e6:.0f} MB")

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

port = free_port()
conf_dir = tempfile.mkdtemp(prefix="nginx-", dir=work)
with open(os.path.join(conf_dir, "nginx.conf"), "w") as f:
    f.write(f"""
daemon off;
worker_processes 2;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {conf_dir}/body;
    proxy_temp_path {conf_dir}/proxy;
    fastcgi_temp_path {conf_dir}/fastcgi;
    uwsgi_temp_path {conf_dir}/uwsgi;
    scgi_temp_path {conf_dir}/scgi;
    types {{ }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {mirror};
    }}
}}
""")
nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", conf_dir, "-e", os.path.join(conf_dir, "error.log"),
                          "-c", os.path.join(conf_dir, "nginx.conf")])
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
        break
    except OSError:
        time.sleep(0.05)

def plan_for(target_root):
    items = [{"hash_kind": kind, "expected_hash": digest, "url": f"http://127.0.0.1:{port}/{rel}",
              "target": os.path.join(target_root, rel), "size": size} for rel, size, kind, digest in files]
    path = target_root + ".plan.json"
    with open(path, "w") as f:
        json.dump({"profile_id": "bench", "concurrency": 8, "items": items}, f)
    return path

def measure(name, argv, env=None):
    """Wall seconds and peak resident memory (MiB) of one child. GNU time runs it, since a
    child forked from this (large) process would report our own peak as its own."""
    report = os.path.join(work, "time.txt")
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"{name} failed: {proc.stderr.decode()}")
    with open(report) as f:
        kib = int(f.read().split()[-1])
    return wall, kib / 1024

def fresh(name):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    return root

try:
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "xdg"), "PATH": "/usr/bin:/bin",
           "QELM_API_BASE": f"http://127.0.0.1:{port}"}
    runs = {}
    runs["qelm-cli --fetch"] = measure("qelm-cli", [cli, "--fetch", plan_for(fresh("qelm"))], env)
    runs["reference"] = measure("reference", [reference, plan_for(fresh("ref"))])
    runs["reference, no fsync"] = measure("reference", [reference, plan_for(fresh("ref-nosync")), "--no-fsync"])
    for name, (wall, rss) in runs.items():
        print(f"{name:22} {wall:6.2f} s  {total / wall / 1e6:7.1f} MB/s  {len(files) / wall:7.0f} files/s"
              f"  peak RSS {rss:6.1f} MiB")
    q, r = runs["qelm-cli --fetch"], runs["reference"]
    print(f"wall time ratio {q[0] / r[0]:.2f} (target <= 1.20); "
          f"memory over the reference {q[1] - r[1]:.1f} MiB (target <= 64)")
finally:
    nginx.send_signal(signal.SIGQUIT)
    nginx.wait()
    for name in ("qelm", "ref", "ref-nosync"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
