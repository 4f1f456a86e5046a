# Shared by the window tests (sourced): the clean test environment on a virtual display, and reading
# what the page reports. A test script calls `enter_display "$0" "$@"` first; that re-runs it inside
# xvfb-run with clean XDG folders under $root, and only the inner run goes on past it.
limit=90

enter_display() {  # the script, its arguments
  local self
  self=$(readlink -f "$1")
  shift
  [ "${VELMORAN_TEST_ROOT:-}" ] && [ "${VELMORAN_TEST_INNER:-}" = "$self" ] && {
    root=$VELMORAN_TEST_ROOT
    return 0
  }
  . "$(dirname "$self")/../support/skip.sh"
  for tool in xvfb-run xwininfo xprop; do
    command -v "$tool" >/dev/null || skip_for_missing "$tool" "scripts/setup installs xvfb and x11-utils"
  done
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/work" "$root/run"
  chmod 700 "$root/run"
  export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state XDG_CACHE_HOME=$root/cache
  export XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run VELMORAN_TEST_ROOT=$root VELMORAN_TEST_INNER=$self
  # WebKit's sandbox cannot start as root in a container, and there is no GPU on the virtual display.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
  # Mesa would keep its own shader cache beside the app's; it is no part of what the app leaves behind.
  export MESA_SHADER_CACHE_DISABLE=true
  export VELMORAN_TEST_REPORT=$root/report.json VELMORAN_FLAVOUR=test
  # In the sanitizer build the app must also exit 0, which it can't while the system's GUI libraries
  # count as leaking.
  export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$self")/lsan.supp
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(dirname "$self")/ubsan.supp
  cd "$root/work"
  # One session bus for all launches, as a desktop session would have.
  local launcher=()
  command -v dbus-run-session >/dev/null && launcher=(dbus-run-session --)
  timeout $((limit + 60)) xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "${launcher[@]}" "$self" "$@"
  exit $?
}

fail() {
  echo "FAIL: $*"
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  exit 1
}

wait_for_report() {  # text the report must contain, what it means
  for _ in $(seq $((limit * 5))); do
    [ -f "$VELMORAN_TEST_REPORT" ] && grep -qF "$1" "$VELMORAN_TEST_REPORT" && {
      report=$(cat "$VELMORAN_TEST_REPORT")
      return 0
    }
    kill -0 "$pid" 2>/dev/null || { cat "$root/window.log"; fail "the window process ended early"; }
    sleep 0.2
  done
  cat "$root/window.log"
  fail "the page did not report $2 within ${limit}s"
}

check() {  # name, the text the report entry must be
  check_json "$1" "$(/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$2")"
}

check_json() {  # name, the value the report entry must be, as JSON text
  /usr/bin/python3 - "$report" "$1" "$2" <<'PY' || fail "report entry $1: expected $2, report: $report"
import json, sys
report, name, expected = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
sys.exit(0 if report.get(name) == expected else 1)
PY
}

# Waits for the app to end after it was asked to, and checks that it ended with 0 and left neither
# its instance lock nor its socket.
expect_clean_exit() {  # how it was asked
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && fail "the app was still running 30s after $1"
  local code=0
  wait "$pid" || code=$?
  pid=
  [ "$code" = 0 ] || { cat "$root/window.log"; fail "the app exited with $code after $1"; }
  # The session's own services (bus, accessibility, dconf) keep theirs there; the app's lock and socket go.
  local left
  left=$(ls -A "$root/run" | grep -F com.velmoran.app.test || true)
  [ -z "$left" ] || fail "the runtime folder still holds $left after $1"
}
