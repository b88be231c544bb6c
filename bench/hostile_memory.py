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


class Hostile:
    """Answers from outside that never end: an HTTPS server on 127.0.0.1 whose GET /endless/...
    sends a chunked body of spaces and /announced/... a Content-Length of 1 GiB and then spaces,
    for as long as the client reads; /releases/launcher/... answers an update document whose
    download is /endless/update or /announced/update (`size` in the document when asked)."""

    def __init__(self, work):
        self.dir = os.path.join(work, "hostile")
        os.makedirs(self.dir, exist_ok=True)
        self.cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        key, "-out", self.cert], check=True, capture_output=True)
        # A key and a signature of the right form; the download never gets as far as their check.
        key_id = os.urandom(8)
        line = lambda b: base64.b64encode(b).decode()
        self.pubkey = line(f"untrusted comment: bench\n{line(b'Ed' + key_id + os.urandom(32))}\n".encode())
        self.signature = line(f"untrusted comment: bench\n{line(b'ED' + key_id + os.urandom(64))}\n"
                              f"trusted comment: bench\n{line(os.urandom(64))}\n".encode())
        self.download = "/endless/update"
        hostile = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    if self.path.startswith("/releases/launcher/"):
                        doc = json.dumps({"version": "99.0.0", "url": f"{hostile.base}{hostile.download}",
                                          "signature": hostile.signature}).encode()
                        self.send_response(200)
                        self.send_header("Content-Type", "application/json")
                        self.send_header("Content-Length", str(len(doc)))
                        self.end_headers()
                        self.wfile.write(doc)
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

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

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
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        meta = json.dumps({"id": "stored", "version": "1.0"}).encode()
        z.writestr("qelm.mod.json", meta)
        digest = hashlib.sha256()
        piece = os.urandom(MiB)
        with z.open("big.bin", "w") as f:
            for _ in range(STORED // MiB):
                digest.update(piece)
                f.write(piece)
        z.writestr("META-INF/qelm.sha256", f"{hashlib.sha256(meta).hexdigest()}  qelm.mod.json\n"
                                           f"{digest.hexdigest()}  big.bin\n")
    for name, path in (("import-list", listed), ("import-stored", stored)):
        took = measure(work, name, mod_import(path), env, check=False)
        print(f"  {name}: {os.path.getsize(path) / 1e6:.1f} MB, {said(answer(name))}, peak RSS {took[1]:.0f} MiB")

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
