#!/usr/bin/env bash
# The views soak: 50 rounds through home, mods, servers and friends in the real window, memory and
# round times of the last rounds against the first. See bench/ui_views_soak.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/ui_views_soak.py "$@"
