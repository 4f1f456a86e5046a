#!/bin/sh
# Runs a command inside a private D-Bus session with a real gnome-keyring Secret Service, unlocked,
# and a temporary HOME and XDG folders, so credential tests never touch the user's own keyring.
# Usage: with-keyring.sh COMMAND [ARGS...]
set -eu

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/state" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime"
export VELMORAN_TEST_KEYRING=1

# The bus daemon is started through a wrapper that keeps its chatter (fd limits, service
# activations) out of the test output.
printf '#!/bin/sh\nexec dbus-daemon "$@" 2>/dev/null\n' >"$tmp/dbus-daemon"
chmod +x "$tmp/dbus-daemon"

# An empty password would make the daemon prompt, and without a prompter no keyring is created.
# The daemon's own output goes to a file so it holds none of the caller's pipes open.
status=0
dbus-run-session --dbus-daemon="$tmp/dbus-daemon" -- sh -c '
  printf "%s" velmoran-test | gnome-keyring-daemon --unlock --components=secrets >"$HOME/keyring.log" 2>&1
  exec "$@"' sh "$@" || status=$?
exit "$status"
