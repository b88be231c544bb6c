#!/usr/bin/env bash
# The log road of a game beside a plain read loop, same game, same lines, same run:
# every line in order, batches of at most 400, wall time at most twice the reference's and
# peak resident memory at most the reference's plus 50 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
file=${QELM_BENCH_LINES:-/tmp/qelm-bench-game-log.txt}
game=tests/support/fake-game.sh
build/bench/bench_game_log reference "$game" "$file" >/dev/null  # writes the lines once, warms the cache
ref=$(build/bench/bench_game_log reference "$game" "$file")
pipe=$(build/bench/bench_game_log pipeline "$game" "$file")
echo "$ref"
echo "$pipe"
awk -v r="$ref" -v p="$pipe" 'BEGIN {
  split(r, a, " +"); split(p, b, " +");
  rt = a[2]; rm = a[5]; pt = b[2]; pm = b[5]; ok = b[12];
  printf "time ratio %.2f (target <= 2), memory over reference %.1f MiB (target <= 50)\n", pt / rt, (pm - rm) / 1024;
  exit !(ok == 1 && pt <= 2 * rt && pm - rm <= 50 * 1024);
}'
