# Driver of bench/hostile_memory.sh: peak memory of an install and a mod import fed hostile
# files, each beside the same work on ordinary files. Runs on a private Secret Service
# (with-secret-service.sh), whose HOME and bus it inherits.
import base64, hashlib, http.server, io, json, os, shutil, socketserver, ssl, subprocess, sys, threading, time, zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mirror import Mirror, clear_runs, measure, publish_install

work, cli, add_account = sys.argv[1:4]
cli, add_account = map(os.path.abspath, (cli, add_account))
MiB = 1 << 20
HUGE_ENTRY = 1536 * MiB  # one resource entry of the hostile client jar
HUGE_NAME = 480 * MiB  # the "name" in the hostile mod's metadata
HUGE_LIST = 480 * MiB  # the hostile mod's integrity list
STORED = 500 * MiB  # the large stored package's one big entry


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


class Quiet(http.server.BaseHTTPRequestHandler):
    """A handler of HTTP/1.1 that logs nothing, with a whole JSON answer at hand."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve_tls(folder, handler):
    """An HTTPS server on 127.0.0.1 with a throwaway certificate kept in `folder`, serving in
    threads of its own: the server, the certificate's file and the base address."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    key, "-out", cert], check=True, capture_output=True)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert, f"https://127.0.0.1:{server.server_address[1]}"


class Hostile:
    """Answers from outside that never end: an HTTPS server on 127.0.0.1 whose GET /endless/...
    sends a chunked body of spaces and /announced/... a Content-Length of 1 GiB and then spaces,
    for as long as the client reads; /releases/launcher/... answers an update document whose
    download is /endless/update or /announced/update (`size` in the document when asked)."""

    def __init__(self, work):
        self.dir = os.path.join(work, "hostile")
        # A key and a signature of the right form; the download never gets as far as their check.
        key_id = os.urandom(8)
        line = lambda b: base64.b64encode(b).decode()
        self.pubkey = line(f"untrusted comment: bench\n{line(b'Ed' + key_id + os.urandom(32))}\n".encode())
        self.signature = line(f"untrusted comment: bench\n{line(b'ED' + key_id + os.urandom(64))}\n"
                              f"trusted comment: bench\n{line(os.urandom(64))}\n".encode())
        self.download = "/endless/update"
        hostile = self

        class Handler(Quiet):
            def do_GET(self):
                try:
                    if self.path.startswith("/releases/launcher/"):
                        self.send_json(json.dumps({"version": "99.0.0", "url": f"{hostile.base}{hostile.download}",
                                                   "signature": hostile.signature}).encode())
                        return
                    piece = b" " * MiB
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    if self.path.startswith("/announced/"):
                        self.send_header("Content-Length", str(1024 * MiB))
                        self.end_headers()
                        while True:
                            self.wfile.write(piece)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
                    while True:
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True

        self.server, self.cert, self.base = serve_tls(self.dir, Handler)

    def stop(self):
        self.server.shutdown()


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


def stored_package(path, mod_id, size):
    """A valid package of `size` bytes of random data in one stored entry, written piece by
    piece; answers its SHA-256 and length."""
    meta = json.dumps({"id": mod_id, "version": "1.0"}).encode()
    digest = hashlib.sha256()
    piece = os.urandom(MiB)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("qelm.mod.json", meta)
        with z.open("big.bin", "w") as f:
            for _ in range(size // MiB):
                digest.update(piece)
                f.write(piece)
        z.writestr("META-INF/qelm.sha256", f"{hashlib.sha256(meta).hexdigest()}  qelm.mod.json\n"
                                           f"{digest.hexdigest()}  big.bin\n")
    whole = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(16 * MiB):
            whole.update(chunk)
    return whole.hexdigest(), os.path.getsize(path)


class Catalogue:
    """A mod catalogue on 127.0.0.1 over HTTPS: GET /mods/{slug}/versions answers the one
    version published for the slug, GET /files/{name} streams that package from disk."""

    def __init__(self, work):
        self.dir = os.path.join(work, "catalogue")
        self.versions, self.files = {}, {}
        catalogue = self

        class Handler(Quiet):
            def do_GET(self):
                try:
                    parts = self.path.split("/")
                    if self.path.startswith("/mods/") and len(parts) == 4 and parts[2] in catalogue.versions:
                        self.send_json(json.dumps([catalogue.versions[parts[2]]]).encode())
                    elif self.path.startswith("/files/") and parts[2] in catalogue.files:
                        path = catalogue.files[parts[2]]
                        self.send_response(200)
                        self.send_header("Content-Type", "application/octet-stream")
                        self.send_header("Content-Length", str(os.path.getsize(path)))
                        self.end_headers()
                        with open(path, "rb") as f:
                            while chunk := f.read(MiB):
                                self.wfile.write(chunk)
                    else:
                        self.send_response(404)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True

        self.server, self.cert, self.base = serve_tls(self.dir, Handler)

    def publish(self, slug, size, depends=()):
        """A package of `slug` of about `size` bytes, generated now, needing `depends`."""
        name = f"{slug}-1.0.qelmm"
        path = os.path.join(self.dir, name)
        digest, length = stored_package(path, slug, size)
        self.files[name] = path
        self.versions[slug] = {
            "version": "1.0", "file_url": f"{self.base}/files/{name}", "file_name": name, "sha256": digest,
            "size": length, "metadata": {"id": slug, "version": "1.0", "depends": {d: "*" for d in depends},
                                         "breaks": {}, "provides": []}}

    def stop(self):
        self.server.shutdown()


def mod_rows(work, cli):
    """Catalogue installs of plans of large packages, and scans of a mods folder holding a
    large package missing from the index and one over the limit; each goal <= 100 MiB."""
    print("mod installs of large plans and scans of large packages (goal: each <= 100 MiB)")
    catalogue = Catalogue(work)
    try:
        data_home = os.path.join(work, "mods-home")
        shutil.rmtree(data_home, ignore_errors=True)
        env = dict(os.environ, XDG_DATA_HOME=data_home, PATH="/usr/bin:/bin", QELM_DEV="1",
                   QELM_API_BASE=catalogue.base, QELM_TEST_CA_FILE=catalogue.cert)
        env.pop("QELM_MOCK", None)
        listed = [cli, "mods_installed", json.dumps({"profile_id": "default"})]
        for plan, count, size in (("four", 4, 250 * MiB), ("three", 3, 480 * MiB)):
            deps = [f"{plan}-{i}" for i in range(1, count)]
            print(f"  generating a plan of {count} x {size // MiB} MiB packages")
            for d in deps:
                catalogue.publish(d, size)
            catalogue.publish(f"{plan}-app", size, deps)
            name = f"mod-install-{plan}"
            argv = [cli, "mod_install", json.dumps({"profile_id": "default", "slug": f"{plan}-app"})]
            took = measure(work, name, argv, env, check=False)
            print(f"  mod_install, {count} x {size // MiB} MiB: {said(answer(name))}, {took[0]:.1f} s, "
                  f"peak RSS {took[1]:.0f} MiB")
            for f in catalogue.files.values():
                os.remove(f)
            catalogue.files.clear()
        mods = next(os.path.join(root) for root, _, names in os.walk(data_home) if "four-app-1.0.qelmm" in names)

        # A large package the index does not know, and one over the limit (sparse).
        for f in os.listdir(mods):
            if f.endswith(".qelmm") or f == ".qelm-launcher.json":
                os.remove(os.path.join(mods, f))
        stored_package(os.path.join(mods, "dropped.qelmm"), "dropped", STORED)
        with open(os.path.join(mods, "over.qelmm"), "wb") as f:
            f.truncate(600 * MiB)
        took = measure(work, "mods-scan", listed, env, check=False)
        found = answer("mods-scan").get("ok", [])
        print(f"  mods_installed, a 500 MiB package missing from the index and a 600 MiB one: "
              f"{said(answer('mods-scan'))}, {took[0]:.1f} s, peak RSS {took[1]:.0f} MiB, listed "
              + ", ".join(f"{m['file_name']} ({m.get('unreadable') or m['id']})" for m in found))
    finally:
        catalogue.stop()
        shutil.rmtree(os.path.join(work, "catalogue"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "mods-home"), ignore_errors=True)


if "--mods" in sys.argv[4:]:
    mod_rows(work, cli)
    sys.exit(0)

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

    print("mod imports with a hostile integrity list and a large stored package (goal: each <= 100 MiB)")
    listed = os.path.join(packages, "huge-list.qelmm")
    with zipfile.ZipFile(listed, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("qelm.mod.json", json.dumps({"id": "huge-list", "version": "1.0"}))
        streamed(z, "META-INF/qelm.sha256", b"", b"\n", HUGE_LIST)
    stored = os.path.join(packages, "stored.qelmm")
    stored_package(stored, "stored", STORED)
    for name, path in (("import-list", listed), ("import-stored", stored)):
        took = measure(work, name, mod_import(path), env, check=False)
        print(f"  {name}: {os.path.getsize(path) / 1e6:.1f} MB, {said(answer(name))}, peak RSS {took[1]:.0f} MiB")

    mod_rows(work, cli)

    print("answers from outside that never end or announce 1 GiB (goal: each refused, <= 100 MiB)")
    outside = Hostile(work)
    try:
        service = dict(env, QELM_TEST_CA_FILE=outside.cert)
        routes = [("news", "news_get", {}), ("catalogue search", "mods_search", {"query": {"q": "x"}}),
                  ("mod detail", "mod_detail", {"slug": "x"}), ("mod versions", "mod_versions", {"slug": "x"}),
                  ("legal", "legal_get", {"kind": "privacy"}), ("health", "api_health", {}),
                  ("cosmetics", "cosmetics_catalog", {})]
        for way in ("endless", "announced"):
            for what, command, args in routes:
                run_env = dict(service, QELM_API_BASE=f"{outside.base}/{way}")
                took = measure(work, f"{command}-{way}", [cli, command, json.dumps(args)], run_env, check=False)
                print(f"  {what}, {way}: {said(answer(f'{command}-{way}'))}, peak RSS {took[1]:.0f} MiB")
            for what, endpoint in (("Minecraft profile", "game_services"), ("version manifest", "mojang_meta")):
                with open(env["QELM_TEST_ENDPOINTS"]) as f:
                    endpoints = json.load(f)
                endpoints[endpoint] = f"{outside.base}/{way}"
                moved = os.path.join(outside.dir, f"endpoints-{endpoint}.json")
                with open(moved, "w") as f:
                    json.dump(endpoints, f)
                run_env = dict(env, QELM_TEST_ENDPOINTS=moved, QELM_TEST_CA_FILE=outside.cert)
                name = f"install-{endpoint}-{way}"
                argv = [cli, "game_install", json.dumps({"profile_id": "default", "verify": False})]
                took = measure(work, name, argv, run_env, check=False)
                print(f"  {what} (install), {way}: {said(answer(name))}, peak RSS {took[1]:.0f} MiB")
            outside.download = f"/{way}/update"
            launcher = os.path.join(outside.dir, "bin", "qelm-cli")
            os.makedirs(os.path.dirname(launcher), exist_ok=True)
            shutil.copy(cli, launcher)
            run_env = dict(service, QELM_API_BASE=outside.base, QELM_UPDATER_PUBKEY=outside.pubkey)
            took = measure(work, f"update-{way}", [launcher, "update_install"], run_env, check=False)
            left = sorted(os.listdir(os.path.dirname(launcher)))
            print(f"  update download, {way}: {said(answer(f'update-{way}'))}, peak RSS {took[1]:.0f} MiB, "
                  f"beside the launcher afterwards: {left}")
    finally:
        outside.stop()
finally:
    mirror.stop()
    clear_runs(work)
    shutil.rmtree(os.path.join(work, "packages"), ignore_errors=True)
    for rel in ("versions/26.3/other-client.jar",):
        try:
            os.remove(os.path.join(mirror.root, rel))
        except FileNotFoundError:
            pass
