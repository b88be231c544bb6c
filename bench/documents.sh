#!/usr/bin/env bash
# What a command costs with what it reads: each stored document a command reads (the mod index
# and the plan journal by `mods_installed`, installed.json by a no-op `game_install`, the news
# copy by `news_get` with the service unreachable) and Mojang's version manifest as an install
# receives it (read by build/bench/bench_documents the way the install reads it), each in four
# shapes (one long text, many small records, many empty objects, many small numbers) just under
# what reads now (its byte cap, or the JSON reader's budget where that comes first), in a
# private HOME and data root; a profile whose env holds 50,000 entries, listed by
# `profiles_list` and changed by `profile_update`; and 100 profiles of 0.95 MiB each (one long
# text, or 70,000 env entries), listed by `profiles_list`. Prints each run's peak resident memory
# (/usr/bin/time) and seconds. Goals: every row within 100 MiB and a few seconds, but the 100
# profiles, whose answer is 95 MiB, within about 120 MiB; the profile listed about as fast as it
# is changed.
# Usage: bench/documents.sh [--at-cap] [--cli QELM_CLI] [--rows=GROUP,...] [WORK_DIR]
#   --at-cap: every document at its byte cap instead, whether it reads or not (what a larger
#             document costs before it is refused); --cli: another qelm-cli to run (say a build
#             of main; the manifest's rows are left out, their reader being this build's);
#   --rows: only these of index, plan, installed, news, manifest, profile, profiles;
#   WORK_DIR: default a new folder under /tmp; what a run writes there is removed at the end;
#   needs build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=build/qelm-cli
opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --at-cap) opts+=(--at-cap); shift ;;
    --cli) cli=$2; opts+=(--other); shift 2 ;;
    --rows=*) opts+=("$1"); shift ;;
    *) break ;;
  esac
done
if [ $# -gt 0 ]; then work=$1; else work=$(mktemp -d /tmp/qelm-bench-documents.XXXXXX); fi
python3 bench/documents.py "$work/documents" "$cli" build/bench/bench_documents "${opts[@]}"
[ $# -gt 0 ] || rmdir "$work"
