#!/usr/bin/env bash
# The parallel downloader against the careful install floor: a synthetic Minecraft version
# (about 4,000 asset objects of mixed sizes, client and server jars, a runtime of a few hundred
# files and the client build files; about 500 MB, fixed seed) in a local mirror served by our own
# nginx on 127.0.0.1, fetched into fresh folders on one file system by `qelm-cli --fetch`
# (concurrency 8), beside the floor (floor.py of QELM_INSTALL_FLOOR, by default
# ../shared/bench/install-floor: copy, fsync, read back for the digest and rename, 8 processes,
# no network) writing the same files, and the curl-multi reference bench/fetch_reference (one
# thread, 8 transfers, digest while streaming, fsync, rename). Medians of interleaved rounds.
# Goals: wall time at most 1.15 x the floor's; peak resident memory at most 64 MiB; at most
# 16 connections at the server (2 per transfer slot).
# Usage: bench/download.sh [--https] [--rounds N] [WORK_DIR]
#   --https: nginx with HTTP/2 and a throwaway certificate, trusted through QELM_TEST_CA_FILE.
#   WORK_DIR: default a new folder under /tmp; needs build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/mirror_options.sh
work=${1:-$(mktemp -d /tmp/qelm-bench-download.XXXXXX)}
mkdir -p "$work"
exec python3 bench/download.py "$work" build/qelm-cli build/bench/fetch_reference "${opts[@]}"
