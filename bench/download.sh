#!/usr/bin/env bash
# The parallel downloader against a plain curl-multi program: a synthetic Minecraft version
# (about 4,000 asset objects of mixed sizes, client and server jars, a runtime of a few
# hundred files and the client build files; about 500 MB, fixed seed) in a local mirror
# served by our own nginx on 127.0.0.1, fetched twice into fresh folders on one file system:
# with `qelm-cli --fetch` (concurrency 8) and with bench/fetch_reference (one thread, 8
# transfers, digest while streaming, fsync, rename). Also runs the reference without fsync,
# this machine's ceiling. Target: wall time at most 1.2 x the reference's, peak resident
# memory at most the reference's + 64 MiB.
# Usage: bench/download.sh [WORK_DIR]   (default: a new folder under /tmp; needs build/)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-$(mktemp -d /tmp/qelm-bench-download.XXXXXX)}
mkdir -p "$work"
exec python3 bench/download.py "$work" build/qelm-cli build/bench/fetch_reference
