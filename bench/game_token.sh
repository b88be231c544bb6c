#!/usr/bin/env bash
# valid_game_token on a cached token against plain reads of the same secret, on a private
# Secret Service (a fresh gnome-keyring on a private session bus).
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/support/with-secret-service.sh build/bench/bench_game_token
