#!/usr/bin/env bash
# `qelm-cli mod_install` from a local HTTPS catalogue whose plan holds one 256 MiB package
# and three of 1 MiB, against a reference doing the same work on the same files: curl
# fetching each, sha256sum of each, and every entry decompressed (unzip -p) and digested.
# Targets: at most 1.3x the reference time; peak resident memory at most the sum of the
# package sizes plus the largest entry plus 64 MiB.
# Usage: bench/mod_install.sh [WORK_DIR]   (default: a new folder under /tmp, removed at the
# end; a given folder keeps its packages for the next run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ $# -ge 1 ]; then work=$1; keep=1; else work=$(mktemp -d /tmp/qelm-bench-mods.XXXXXX); keep=; fi
mkdir -p "$work"
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work/home" "$work/ref"; [ -n "$keep" ] || rm -rf "$work"' EXIT

rm -rf "$work/site" "$work/home" "$work/ref"
mkdir -p "$work/site/files" "$work/ref"
echo "preparing packages in $work/site"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="https://127.0.0.1:$port"

python3 - "$work/site" "$base" <<'PY'
import hashlib, json, os, sys, zipfile
site, base = sys.argv[1], sys.argv[2]
plan = {"big": (256 << 20, {"lib-a": "*", "lib-b": "*", "lib-c": "*"}),
        "lib-a": (1 << 20, {}), "lib-b": (1 << 20, {}), "lib-c": (1 << 20, {})}
for slug, (size, depends) in plan.items():
    meta = json.dumps({"id": slug, "version": "1.0.0", "depends": depends})
    data = os.urandom(size)
    listing = "".join(f"{hashlib.sha256(c).hexdigest()}  {n}\n" for n, c in
                      (("qelm.mod.json", meta.encode()), ("data.bin", data)))
    path = os.path.join(site, "files", f"{slug}-1.0.0.qelmm")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("qelm.mod.json", meta)
        z.writestr("data.bin", data)
        z.writestr("META-INF/qelm.sha256", listing)
    blob = open(path, "rb").read()
    version = {"version": "1.0.0", "file_url": f"{base}/files/{slug}-1.0.0.qelmm",
               "sha256": hashlib.sha256(blob).hexdigest(), "size": len(blob),
               "metadata": {"id": slug, "version": "1.0.0", "depends": depends}}
    os.makedirs(os.path.join(site, "mods", slug), exist_ok=True)
    with open(os.path.join(site, "mods", slug, "versions"), "w") as f:
        json.dump([version], f)
PY

python3 - "$work/site" "$port" "$work/cert.pem" "$work/key.pem" <<'PY' &
import functools, http.server, ssl, sys
site, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Quiet, directory=site))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
PY
server_pid=$!
for _ in $(seq 50); do curl -s --cacert "$work/cert.pem" -o /dev/null "$base/mods/big/versions" && break; sleep 0.1; done

packages=$(find "$work/site/files" -name '*.qelmm' | sort)
total=$(cat $packages | wc -c)
largest_entry=$((256 << 20))
cat $packages >/dev/null  # the same warm cache for both

reference() {
  for p in $packages; do
    name=$(basename "$p")
    curl -s --cacert "$work/cert.pem" -o "$work/ref/$name" "$base/files/$name"
    sha256sum "$work/ref/$name" >/dev/null
    unzip -Z1 "$work/ref/$name" | while read -r entry; do unzip -p "$work/ref/$name" "$entry" | sha256sum >/dev/null; done
  done
}

for round in 1 2 3; do
  rm -rf "$work/home" "$work/ref"/*
  mkdir -p "$work/home"
  start=$(date +%s.%N); reference; end=$(date +%s.%N)
  ref_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')

  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" env -i HOME="$work/home" XDG_DATA_HOME="$work/home/xdg" PATH=/usr/bin:/bin \
    QELM_DEV=1 QELM_API_BASE="$base" QELM_TEST_CA_FILE="$work/cert.pem" \
    "$root/build/qelm-cli" mod_install '{"profile_id":"default","slug":"big"}' >"$work/out.json"
  end=$(date +%s.%N)
  cli_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  grep -q '"ok"' "$work/out.json" || { echo "mod_install failed: $(cat "$work/out.json")"; exit 1; }
  installed=$(python3 -c 'import json,sys; print(len(json.loads(open(sys.argv[1]).read().splitlines()[-1])["ok"]["installed"]))' "$work/out.json")
  rss_kib=$(cat "$work/rss")
  awk -v r="$ref_s" -v c="$cli_s" -v rss="$rss_kib" -v total="$total" -v entry="$largest_entry" -v n="$installed" 'BEGIN {
    limit = (total + entry) / 1024 / 1024 + 64
    printf "round: reference %.2f s, mod_install %.2f s (%d packages): %.2fx (target <= 1.30x); peak RSS %.0f MiB (target <= %.0f MiB)\n",
      r, c, n, c / r, rss / 1024, limit
  }'
done
