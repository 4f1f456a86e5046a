#!/usr/bin/env bash
# Runs one flow of the window tests (tests/window/e2e/e2e.mjs) on the real program: on a virtual display,
# inside a private session bus with an unlocked gnome-keyring, with fresh XDG folders and runtime folder
# (tests/support/with-keyring.sh makes those). Exit 77 (skipped) when a tool it needs is missing,
# outside CI.
# Usage: e2e.sh FLOW PROGRAM BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/skip.sh"
for tool in xvfb-run WebKitWebDriver dbus-run-session gnome-keyring-daemon node openssl; do
  command -v "$tool" >/dev/null || skip_for_missing "$tool" "scripts/setup installs it"
done
# WebKit's sandbox cannot start as root in a container, and there is no GPU on the virtual display.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
# The fakes are reached through pins, which a proxy would pass by.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# In the sanitizer build the app must exit 0 too, which it can't while the GUI libraries count as leaking.
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/ubsan.supp
# xvfb-run -a picks a free display number by looking, which tests starting side by side can race for;
# when the display did not start (the flow never began), it is tried again.
started=$(mktemp)
trap 'rm -f "$started"' EXIT
export VELMORAN_E2E_STARTED=$started
for attempt in 1 2 3; do
  status=0
  timeout 300 xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
    "$here/../support/with-keyring.sh" node "$here/e2e/e2e.mjs" "$@" || status=$?
  [ -s "$started" ] && exit "$status"
  echo "e2e: the virtual display did not start (attempt $attempt)"
done
exit 1
