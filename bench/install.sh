#!/usr/bin/env bash
# The whole install against the careful install floor, same run: `qelm-cli game_install` of the
# download benchmark's synthetic version (with the Mojang metadata, a runtime index and
# manifest, a signed release manifest and the profile answer, all static files) from our own
# nginx into a fresh data root, its token in a private keyring; the floor (floor.py of
# QELM_INSTALL_FLOOR, by default ../shared/bench/install-floor) writing the mirror's files; the
# curl-multi reference bench/fetch_reference fetching them (fsync on one thread). Medians of
# interleaved rounds; then a no-op reinstall beside `sha1sum` over the two jars, with the file
# requests it made. Goals: cold install at most 1.15 x the floor's wall time; peak resident
# memory at most 64 MiB; at most 16 connections at the server; no-op reinstall at most
# 0.3 s + 1.2 x the sha1sum's, with no file request.
# Usage: bench/install.sh [--https] [--rounds N] [WORK_DIR]
#   --https: nginx with HTTP/2 and a throwaway certificate, trusted through QELM_TEST_CA_FILE.
#   WORK_DIR: default a new folder under /tmp; needs build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/mirror_options.sh
work=${1:-$(mktemp -d /tmp/qelm-bench-install.XXXXXX)}
mkdir -p "$work"
exec tests/support/with-secret-service.sh python3 bench/install.py "$work" build/qelm-cli \
    build/bench/fetch_reference build/bench/bench_install_account "${opts[@]}"
