#!/usr/bin/env bash
# The whole install against a plain curl-multi program, same run: `qelm-cli game_install` of
# the download benchmark's synthetic version (with the Mojang metadata, a runtime index and
# manifest, a signed release manifest and the profile answer, all static files) from our own
# nginx into a fresh data root, its token in a private keyring; bench/fetch_reference fetching
# the same files (also without fsync, this machine's ceiling); then a no-op reinstall beside
# `sha1sum` over the two jars. Targets: cold install at most 1.4 x the reference's wall time;
# no-op reinstall at most 0.3 s + 1.2 x the sha1sum's; peak resident memory at most the
# reference's + 100 MiB.
# Usage: bench/install.sh [WORK_DIR]   (default: a new folder under /tmp; needs build/)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-$(mktemp -d /tmp/qelm-bench-install.XXXXXX)}
mkdir -p "$work"
exec tests/support/with-secret-service.sh python3 bench/install.py "$work" build/qelm-cli \
    build/bench/fetch_reference build/bench/bench_install_account
