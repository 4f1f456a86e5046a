#!/bin/sh
# Runs a command inside a private D-Bus session with a real gnome-keyring Secret Service, unlocked,
# and a temporary HOME and XDG folders, so credential tests never touch the user's own keyring.
# Usage: with-keyring.sh COMMAND [ARGS...]
set -eu

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-keyring.XXXXXX")
# Services the session bus started for the command (the accessibility registry, dconf) can still be
# writing into the folder while it goes, so the removal is tried again and never decides the result.
cleanup() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$tmp" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "with-keyring: could not remove $tmp" >&2
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/state" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime"
export VELMORAN_TEST_KEYRING=1

# The bus daemon is started through a wrapper that keeps its chatter (fd limits, service
# activations) out of the test output.
printf '#!/bin/sh\nexec dbus-daemon "$@" 2>/dev/null\n' >"$tmp/dbus-daemon"
chmod +x "$tmp/dbus-daemon"

# Inside the session: start the keyring in the foreground (so its pid is known and it can be ended
# with the session; a daemonised one outlives the bus), wait until it owns the Secret Service name,
# run the command, end the keyring. An empty password would make the daemon prompt, and without a
# prompter no keyring is created. The daemon's output goes to a file so it holds none of the
# caller's pipes open.
status=0
dbus-run-session --dbus-daemon="$tmp/dbus-daemon" -- sh -c '
  start() {
    printf "%s" velmoran-test |
      gnome-keyring-daemon --foreground --unlock --components=secrets >>"$HOME/keyring.log" 2>&1 &
    keyring=$!
  }
  # A daemon that ended before it was ready (seen on a loaded machine) is started once more, twice at
  # most; its log is shown when it never gets ready.
  give_up() {
    echo "with-keyring: $1" >&2
    sed "s/^/with-keyring: keyring: /" "$HOME/keyring.log" >&2
    kill "$keyring" 2>/dev/null
    exit 1
  }
  ended() {
    kill -0 "$keyring" 2>/dev/null && return 1
    starts=$((starts + 1))
    [ "$starts" -le 3 ] || give_up "the keyring ended before it was ready"
    start
    tries=0
  }
  # Waits until a keyring owns the Secret Service name, starting it again if it ended meanwhile.
  wait_for_name() {
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      [ "$tries" -le 200 ] || give_up "the keyring did not start"
      ended || sleep 0.05
    done
  }
  starts=1
  start
  tries=0
  wait_for_name
  # The name is taken before the daemon has made and unlocked its login collection from the password:
  # a command started in between could write into a collection that is replaced or unlocked behind it.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
      grep -q "boolean false"; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || give_up "the keyring was not unlocked"
    if ! kill -0 "$keyring" 2>/dev/null; then
      # Ended after it took the name: start it again and wait for the name first.
      ended
      wait_for_name
      continue
    fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
  exit "$status"' sh "$@" || status=$?
exit "$status"
