#!/usr/bin/env bash
# Peak memory with hostile files against the same work on ordinary ones. A `qelm-cli
# game_install` of the synthetic version of bench/install.sh (same mirror, metadata and
# keyring set-up) whose client jar holds one resource entry of 1.5 GiB (zeros, so the jar
# stays small), beside the install of the ordinary jar; a `mod_import` of a package whose
# qelm.mod.json holds a 480 MiB name (about 0.5 MB packed), beside the import of an ordinary
# package; and `mods_installed` before and after; imports of a package whose integrity list
# is 480 MiB and of a 500 MiB stored package; then answers from outside that never end or
# announce 1 GiB (a local HTTPS server): the service routes, the Minecraft profile and the
# version manifest of an install, and the self-update's download. Goals: the install at most
# 100 MiB above the ordinary one; the import refused or answered without that growth;
# `mods_installed` as fast afterwards as before; each later row at most 100 MiB peak, the
# answers refused. Mod rows: catalogue installs (a local HTTPS catalogue) of a plan of 4 x 250
# MiB packages and one of 3 x 480 MiB, generated for the run, and `mods_installed` over a mods
# folder holding a 500 MiB package missing from the index and a 600 MiB one over the limit
# (listed with its reason); each at most 100 MiB peak. `--mods` runs the mod rows alone.
# Usage: bench/hostile_memory.sh [--mods] [WORK_DIR]   (default: a new folder under /tmp; needs build/)
set -euo pipefail
cd "$(dirname "$0")/.."
only=()
if [ "${1:-}" = "--mods" ]; then only=(--mods); shift; fi
work=${1:-$(mktemp -d /tmp/qelm-bench-hostile.XXXXXX)}
mkdir -p "$work"
exec tests/support/with-secret-service.sh python3 bench/hostile_memory.py "$work" build/qelm-cli \
    build/bench/bench_install_account "${only[@]}"
