#!/usr/bin/env bash
# The game console under a flood of log lines in the real window: frame intervals and memory of all launcher
# processes against an idle stretch of the same run. See bench/ui_log_flood.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/ui_log_flood.py "$@"
