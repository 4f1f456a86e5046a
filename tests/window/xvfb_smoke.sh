#!/usr/bin/env bash
# Starts the program on a virtual display with clean XDG folders and checks what a user would see: the
# window's title, size and minimum size, the start page's bridge results and its completed policy; then
# that a second launch with a deep link hands it over and exits 0, that the running page receives it,
# that SIGTERM ends the app cleanly with code 0, and exactly which files the run leaves behind.
# Exit 77 (skipped) when xvfb-run is missing.
set -euo pipefail
binary=$(readlink -f "${1:?usage: xvfb_smoke.sh <velmoran binary>}")
self=$(readlink -f "$0")
limit=90

if [ "${2:-}" != --inner ]; then
  for tool in xvfb-run xwininfo xprop; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool is not installed (scripts/setup installs xvfb and x11-utils)"
      exit 77
    fi
  done
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/work" "$root/run"
  chmod 700 "$root/run"
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state XDG_CACHE_HOME=$root/cache
  export XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run VELMORAN_TEST_ROOT=$root
  # WebKit's sandbox cannot start as root in a container, and there is no GPU on the virtual display.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
  # Mesa would keep its own shader cache beside the app's; it is no part of what the app leaves behind.
  export MESA_SHADER_CACHE_DISABLE=true
  export VELMORAN_TEST_REPORT=$root/report.json VELMORAN_FLAVOUR=test
  # In the sanitizer build the app must also exit 0, which it can't while the system's GUI libraries
  # count as leaking.
  export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$self")/lsan.supp
  cd "$root/work"
  # One session bus for both launches, as a desktop session would have.
  launcher=()
  command -v dbus-run-session >/dev/null && launcher=(dbus-run-session --)
  exec timeout $((limit + 60)) xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
    "${launcher[@]}" "$self" "$binary" --inner
fi

root=$VELMORAN_TEST_ROOT
fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
"$binary" >"$root/window.log" 2>&1 &
pid=$!

wait_for_report() {  # text the report must contain, what it means
  for _ in $(seq $((limit * 5))); do
    [ -f "$VELMORAN_TEST_REPORT" ] && grep -qF "$1" "$VELMORAN_TEST_REPORT" && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$root/window.log"; fail "the window process ended early"; }
    sleep 0.2
  done
  cat "$root/window.log"
  fail "the start page did not report $2 within ${limit}s"
}
wait_for_report '"policy"' "its bridge checks"
report=$(cat "$VELMORAN_TEST_REPORT")
echo "report: $report"

info=$(xwininfo -name Velmoran) || fail "no window named Velmoran"
width=$(sed -n 's/^ *Width: //p' <<<"$info")
height=$(sed -n 's/^ *Height: //p' <<<"$info")
[ "$width" = 1200 ] && [ "$height" = 800 ] || fail "window is ${width}x${height}, expected 1200x800"
hints=$(xprop -name Velmoran WM_NORMAL_HINTS)
grep -q "program specified minimum size: 720 by 480" <<<"$hints" || fail "minimum size hint missing: $hints"
if grep -q "maximum size" <<<"$hints"; then fail "the window has a maximum size: $hints"; fi

check() {  # name, expected text in the report
  /usr/bin/python3 - "$report" "$1" "$2" <<'PY' || fail "report entry $1: expected $2"
import json, sys
report, name, expected = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.exit(0 if report.get(name) == expected else 1)
PY
}
check version 'ok: "0.3.0"'
check 'save dialog' 'refused: Command plugin:dialog|save not allowed by ACL'
check worker 42
check font loaded
/usr/bin/python3 - "$report" <<'PY' || fail "the start page's policy is not the completed one"
import json, re, sys
policy = json.loads(sys.argv[1]).get("policy", "")
ok = re.fullmatch(r"default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src 'self' "
                  r"'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self' ipc: "
                  r"http://ipc\.localhost", policy)
sys.exit(0 if ok else 1)
PY

# A second launch with a deep link hands it to the running app and ends with 0.
second=0
timeout 30 "$binary" velmoran://open >"$root/second.log" 2>&1 || second=$?
[ "$second" = 0 ] || { cat "$root/second.log"; fail "the second launch exited with $second"; }
wait_for_report '"current deep link"' "the deep link"
report=$(cat "$VELMORAN_TEST_REPORT")
echo "report: $report"
check 'deep link' 'velmoran://open'
check 'current deep link' 'ok: ["velmoran://open"]'

# SIGTERM closes the app as its window's close button does: exit steps, then code 0.
kill -TERM "$pid"
for _ in $(seq 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "the app was still running 30s after SIGTERM"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || { cat "$root/window.log"; fail "the app exited with $code after SIGTERM"; }

id=com.velmoran.app.test
[ -z "$(ls -A "$root/work")" ] || fail "the working folder is not empty: $(ls -A "$root/work")"
# The session's own services (bus, accessibility, dconf) keep theirs there; the app's lock and socket go.
left=$(ls -A "$root/run" | grep -F "$id" || true)
[ -z "$left" ] || fail "the runtime folder still holds $left"
[ "$(ls "$root/data")" = "$id" ] || fail "unexpected data folders: $(ls "$root/data")"
[ -d "$root/data/$id/webkit" ] || fail "WebKit's data is not under the app's folder"
for stray in documents attachments data-files; do
  [ ! -e "$root/data/$id/$stray" ] || fail "$stray exists"
done
# The main store and WebKit's data; no crash file after a clean exit.
[ "$(ls -A "$root/data/$id" | tr '\n' ' ')" = "velmoran.db webkit " ] ||
  fail "unexpected files in the data folder: $(ls -A "$root/data/$id")"
[ "$(ls "$root/state")" = "$id" ] || fail "unexpected state folders: $(ls "$root/state")"
[ "$(ls -A "$root/state/$id/logs")" = velmoran.log ] ||
  fail "the log folder holds $(ls -A "$root/state/$id/logs"), expected velmoran.log"
grep -q "started 0.3.0" "$root/state/$id/logs/velmoran.log" || fail "velmoran.log lacks the start record"
[ -z "$(ls -A "$root/home")" ] || fail "files in the home folder: $(ls -A "$root/home")"
if [ -d "$root/cache" ]; then
  [ "$(ls "$root/cache")" = "$id" ] || fail "unexpected cache folders: $(ls "$root/cache")"
fi
find "$root" -mindepth 1 -maxdepth 3 | sed "s|^$root/||" | sort
echo "window smoke test passed"
