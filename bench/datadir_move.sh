#!/usr/bin/env bash
# The data-folder move against `cp -a` on the same tree: 10,000 files, 1 GiB in all (a few
# large build files and many small asset objects), in one folder on one file system.
# Usage: bench/datadir_move.sh [WORK_DIR]   (default: a new folder under /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-$(mktemp -d /tmp/qelm-bench-move.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work/src" "$work/cp" "$work/moved" "$work/app"' EXIT

make_tree() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
rand = open("/dev/urandom", "rb")
# builds: 20 files of 40 MiB (800 MiB)
for i in range(20):
    d = os.path.join(root, "builds", "stable", "lib")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"part{i:02}.bin"), "wb") as f:
        for _ in range(40):
            f.write(rand.read(1 << 20))
# shared/assets/objects: 9,980 files of 22,528 bytes (about 214 MiB)
blob = rand.read(22528)
for i in range(9980):
    d = os.path.join(root, "shared", "assets", "objects", f"{i % 256:02x}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"{i:08x}"), "wb") as f:
        f.write(blob[i % 64:] + blob[:i % 64])
PY
}

echo "preparing the tree in $work/src"
rm -rf "$work/src" "$work/cp" "$work/moved" "$work/app"
make_tree "$work/src"
echo "files: $(find "$work/src" -type f | wc -l), size: $(du -sh "$work/src" | cut -f1)"
sync

for round in 1 2 3; do
  # The same start for both: nothing dirty waiting, the source in the page cache.
  sync
  cat "$work"/src/builds/stable/lib/* >/dev/null
  start=$(date +%s.%N)
  cp -a "$work/src" "$work/cp"
  end=$(date +%s.%N)
  cp_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
  rm -rf "$work/cp"
  sync
  cat "$work"/src/builds/stable/lib/* >/dev/null

  out=$(build/bench/bench_datadir_move "$work/src" "$work/moved" "$work/app")
  echo "round $round: $out" | grep -v COPY_SECONDS
  move_s=$(echo "$out" | sed -n 's/^COPY_SECONDS=//p')
  awk -v c="$cp_s" -v m="$move_s" 'BEGIN { printf "round: cp -a %.2f s (%.0f MiB/s), move copying %.2f s (%.0f MiB/s): %.0f%% of cp -a throughput\n", c, 1024 / c, m, 1024 / m, 100 * c / m }'
  # Move back for the next round: the move removed the source.
  rm -rf "$work/app"
  mv "$work/moved" "$work/src"
  rm -f "$work/src/.qelm-write-test"
done
