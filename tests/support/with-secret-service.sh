#!/bin/sh
# with-secret-service.sh [--no-secret-service] COMMAND [ARGS...]
#
# Runs COMMAND on a private D-Bus session bus with its own HOME and XDG folders, so that
# nothing outside a temporary folder is read or written. By default a fresh gnome-keyring
# with an unlocked login keyring serves the Secret Service on that bus. With
# --no-secret-service the bus has no Secret Service and no way to start one.
# The exit status is COMMAND's.
set -u
mode=keyring
if [ "${1:-}" = "--no-secret-service" ]; then
  mode=none
  shift
fi

if [ -z "${WITH_SECRET_SERVICE_INNER:-}" ]; then
  tmp=$(mktemp -d) || exit 1
  mkdir -m 700 "$tmp/run" "$tmp/data" "$tmp/config" "$tmp/cache"
  bus_config=
  if [ "$mode" = none ]; then
    # A session bus without service folders: nothing can be started on demand.
    bus_config="$(dirname "$0")/private-session-bus.conf"
  fi
  # HOME and XDG are set before the bus starts: whatever the bus starts inherits them.
  # Without a display a keyring prompt fails at once instead of waiting for a click.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
      XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" WITH_SECRET_SERVICE_INNER="$mode" \
      dbus-run-session ${bus_config:+--config-file="$bus_config"} -- "$0" "$@" 2>&1 |
    grep -v 'Failed to set fd limit'
  rc=$(cat "$tmp/rc" 2>/dev/null || echo 1)
  rm -rf "$tmp"
  exit "$rc"
fi

daemon=
if [ "$WITH_SECRET_SERVICE_INNER" = keyring ]; then
  # --unlock reads the password from standard input and creates the login keyring.
  printf '%s' "throwaway-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ "$i" -ge 400 ]; then
      echo "with-secret-service: the Secret Service did not appear" >&2
      kill "$daemon" 2>/dev/null
      echo 1 >"$HOME/rc"
      exit 1
    fi
    sleep 0.05
  done
fi
"$@"
echo $? >"$HOME/rc"
if [ -n "$daemon" ]; then
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
fi
exit 0
