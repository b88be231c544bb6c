#!/usr/bin/env bash
# What listing a mods folder costs when the player filled it by hand: 300 packages of 3 MiB
# copied into the default profile's mods folder with no record in its index, listed by
# `mods_installed` (once in a process, and again in the same process: a later listing of the
# same unchanged files) and counted by `profiles_list`; then one `mod_import` of another
# package, after which the same listings run on an indexed folder, and again once one of the 300
# files is replaced by hand under its own name (what checking each record against its file costs).
# Prints the median seconds of each row (mock mode, private HOME, one qelm-cli process per run).
# Goals: after the mod command the listings cost what an indexed folder costs, and a later
# listing in one process of the untracked folder within 1.5x of the indexed listing.
# Usage: bench/mod_listing.sh [--rounds N] [--cli QELM_CLI] [WORK_DIR]
#   WORK_DIR: default a new folder under /tmp, removed at the end; needs build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=build/qelm-cli
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -gt 0 ]; then work=$1; keep=1; else work=$(mktemp -d /tmp/qelm-bench-mod-listing.XXXXXX); keep=; fi
trap '[ -n "$keep" ] || rm -rf "$work"' EXIT
python3 bench/mod_listing.py "$work" "$cli" "$rounds"
