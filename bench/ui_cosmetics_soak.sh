#!/usr/bin/env bash
# The cosmetics view entered and left 30 times in the real window (a 3D viewer made and disposed
# each time), then 10 s on it with auto-rotate: memory growth and frame pacing.
# See bench/ui_cosmetics_soak.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/ui_cosmetics_soak.py "$@"
