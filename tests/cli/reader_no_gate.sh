#!/bin/sh
# The page reader when its proxy can't start: in a network namespace of our own whose two ephemeral
# ports are both taken, the gate finds no port to listen on, and `rendered_page` says so (before it
# would say that the headless tool has no window).
# Usage: reader_no_gate.sh <velmoran-cli>
set -eu
cli=$(readlink -f "$1")
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: this machine refuses unprivileged user and network namespaces" >&2
    exit 1
  fi
  echo "SKIPPED: this system does not allow unprivileged user and network namespaces"
  exit 77
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -m 700 "$data/run"
export XDG_DATA_HOME="$data" XDG_STATE_HOME="$data/state" XDG_RUNTIME_DIR="$data/run"
out=$(unshare --user --map-root-user --net /bin/sh -c '
  echo "60000 60001" >/proc/sys/net/ipv4/ip_local_port_range
  exec /usr/bin/python3 -c "
import socket, subprocess, sys
held = []
for port in (60000, 60001):
    s = socket.socket()
    s.bind((\"0.0.0.0\", port))
    s.listen()
    held.append(s)
r = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(r.returncode, r.stdout.strip(), \"|\", r.stderr.strip())
" "$1" invoke rendered_page "{\"url\":\"http://203.0.113.10/\",\"maxChars\":0}"' sh "$cli")
want="1  | Reading pages built with JavaScript isn't available: the page reader's proxy couldn't start."
if [ "$out" != "$want" ]; then
  echo "FAIL: rendered_page without its proxy answered [$out], expected [$want]"
  exit 1
fi
echo "ok: $out"
