#!/usr/bin/env bash
# Runs a window test host (GoogleTest on the real window, tests/window/host/) on a virtual display, with
# the fixtures of tests/window/host/fixtures served on 127.0.0.1. Arguments after the binary go to
# GoogleTest. Exit 77 (skipped) when xvfb-run is missing, outside CI.
set -euo pipefail
binary=$(readlink -f "${1:?usage: xvfb_host.sh <test host binary> [gtest arguments]}")
# The inner run starts in a folder of its own, where a relative path names nothing.
set -- "$binary" "${@:2}"
source "$(dirname "$0")/xvfb_common.sh"
enter_display "$0" "$@"
shift

fixtures=$(readlink -f "$(dirname "$0")/host/fixtures")
log=$root/fixtures.log
# The server names its port on its first line; every request it serves goes to the log. The file is
# there before the server starts: the server's shell opens it only once it has been forked, and a look
# at a file that is not there yet would end this script.
: >"$root/server.out"
/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$fixtures" 0 >"$root/server.out" 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -rf "$root"' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$root/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$root/server.out" "$log"; fail "the fixtures' server did not start"; }
export VELMORAN_FIXTURES_URL=http://127.0.0.1:$port VELMORAN_FIXTURES_LOG=$log
code=0
"$binary" "$@" || code=$?
exit "$code"
