#!/usr/bin/env bash
# Compares fsutil::hash_file with sha1sum and sha256sum on one 256 MiB file.
set -euo pipefail
cd "$(dirname "$0")/.."
file=${QELM_BENCH_FILE:-/tmp/qelm-bench-256m.bin}
[ -f "$file" ] || head -c $((256 << 20)) /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache for everyone alike
QELM_BENCH_FILE=$file build/bench/bench_hash --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for tool in sha1sum sha256sum; do
  start=$(date +%s.%N); $tool "$file" >/dev/null; end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v t="$tool" 'BEGIN { printf "%-10s %8.1f MiB/s\n", t, 256 / (e - s) }'
done
