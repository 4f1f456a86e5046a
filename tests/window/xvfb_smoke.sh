#!/usr/bin/env bash
# Starts the program on a virtual display with clean XDG folders and checks what a user would see: the
# window's title, size and minimum size, the start page's checks (a module worker, the font, request ids,
# storage) and its completed policy; then that the window's close button ends the app cleanly with code 0,
# and exactly which files the run leaves behind. What a page asks of the core (the version, a refused
# framework call, a deep link from a second launch) the WebDriver tests check (tests/window/e2e).
# Exit 77 (skipped) when xvfb-run is missing, outside CI.
set -euo pipefail
binary=$(readlink -f "${1:?usage: xvfb_smoke.sh <velmoran binary> <x11 tool>}")
tool=$(readlink -f "${2:?usage: xvfb_smoke.sh <velmoran binary> <x11 tool>}")
source "$(dirname "$0")/xvfb_common.sh"
enter_display "$0" "$@"

"$binary" >"$root/window.log" 2>&1 &
pid=$!
wait_for_report '"policy"' "its bridge checks"
echo "report: $report"

info=$(xwininfo -name Velmoran) || fail "no window named Velmoran"
width=$(sed -n 's/^ *Width: //p' <<<"$info")
height=$(sed -n 's/^ *Height: //p' <<<"$info")
[ "$width" = 1200 ] && [ "$height" = 800 ] || fail "window is ${width}x${height}, expected 1200x800"
hints=$(xprop -name Velmoran WM_NORMAL_HINTS)
grep -q "program specified minimum size: 720 by 480" <<<"$hints" || fail "minimum size hint missing: $hints"
if grep -q "maximum size" <<<"$hints"; then fail "the window has a maximum size: $hints"; fi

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

# The close button: the exit steps run, then code 0.
"$tool" close Velmoran || fail "could not ask the window to close"
expect_clean_exit "its close button"

id=com.velmoran.app.test
[ -z "$(ls -A "$root/work")" ] || fail "the working folder is not empty: $(ls -A "$root/work")"
# The page asks the credential store for the account's token at start, so the keyring daemon that the
# session starts may keep its own folder there too.
[ "$(ls "$root/data" | grep -vx keyrings)" = "$id" ] || fail "unexpected data folders: $(ls "$root/data")"
[ -d "$root/data/$id/webkit" ] || fail "WebKit's data is not under the app's folder"
for stray in documents attachments data-files; do
  [ ! -e "$root/data/$id/$stray" ] || fail "$stray exists"
done
# The main store, the data store (its picture folder is made by the first picture, not at start-up),
# the models folder (the picture and video tools read the models and the machine at start, and the
# hardware probe makes the folder it measures) and WebKit's data; no crash file after a clean exit.
[ "$(ls -A "$root/data/$id" | tr '\n' ' ')" = "data.sqlite models velmoran.db webkit " ] ||
  fail "unexpected files in the data folder: $(ls -A "$root/data/$id")"
[ -z "$(ls -A "$root/data/$id/models")" ] || fail "the models folder holds $(ls -A "$root/data/$id/models")"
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
