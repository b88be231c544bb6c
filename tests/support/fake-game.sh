#!/bin/sh
# A stand-in for the game client. It prints what it was given (arguments, working folder,
# the QELM_ variables), the access token, a line ending in CR CR LF and a byte that is not
# UTF-8, writes to standard error, and then ends as FAKE_GAME_END tells it:
#   "exit N" (default "exit 0"), "segv", "sleep" (until killed), "orphan" (exits, leaving a
#   child that holds the output pipes for FAKE_GAME_ORPHAN_SECS, default 10).
# FAKE_GAME_REPORT names a crash report to write into the game folder's "crash-reports".
# FAKE_GAME_OUTPUT names a file whose bytes are written to standard output first.
# FAKE_GAME_DELAY waits that many seconds before the end.
# FAKE_GAME_LIST_MODS lists what the game folder's "mods" holds at the start, "mod:NAME" a line.
token=""
game_dir=""
prev=""
for a in "$@"; do
  printf 'arg:%s\n' "$a"
  [ "$prev" = "--accessToken" ] && token="$a"
  [ "$prev" = "--gameDir" ] && game_dir="$a"
  prev="$a"
done
printf 'cwd:%s\n' "$(pwd)"
if [ -n "${FAKE_GAME_LIST_MODS:-}" ]; then ls -A "$game_dir/mods" | sed 's/^/mod:/'; fi
env | grep '^QELM_' | LC_ALL=C sort | sed 's/^/env:/'
printf 'token:%s and again %s\n' "$token" "$token"
printf 'abc\r\r\n'
printf 'bad:\377\n'
printf 'to stderr\n' >&2
if [ -n "${FAKE_GAME_OUTPUT:-}" ]; then cat "$FAKE_GAME_OUTPUT"; fi
if [ -n "${FAKE_GAME_REPORT:-}" ]; then
  mkdir -p "$game_dir/crash-reports"
  printf 'report %s\n' "$FAKE_GAME_REPORT" > "$game_dir/crash-reports/$FAKE_GAME_REPORT"
fi
if [ -n "${FAKE_GAME_DELAY:-}" ]; then sleep "$FAKE_GAME_DELAY"; fi
end="${FAKE_GAME_END:-exit 0}"
case "$end" in
  "exit "*) exit "${end#exit }" ;;
  segv) kill -SEGV $$ ;;
  sleep) exec sleep 600 ;;
  orphan) sleep "${FAKE_GAME_ORPHAN_SECS:-10}" & exit 0 ;;
esac
