#!/usr/bin/env bash
# Start-up of the real launcher beside the start-up floor: process start to the page's first app_info answer, the
# window on screen, and the resident memory of all its processes. See bench/startup.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/startup.py "$@"
