#!/usr/bin/env bash
# The hidden page reader: bench_reader on the real window beside bench_reader_reference (a bare WebKitGTK
# program), on one virtual display, inside the network tests' namespace (the page is served from a
# public documentation address, which the gate lets through), with fresh XDG folders.
# Usage: bench/reader.sh BUILD_DIR   (after building bench_reader and bench_reader_reference)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:?usage: bench/reader.sh BUILD_DIR}")
if [ "${VELMORAN_NETNS_INSIDE:-}" != 1 ]; then
  exec "$here/../tests/netns/run" "$0" "$build"
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/run" && chmod 700 "$root/run"
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_STATE_HOME=$root/state XDG_CACHE_HOME=$root/cache
export XDG_CONFIG_HOME=$root/config XDG_RUNTIME_DIR=$root/run VELMORAN_FLAVOUR=test
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" dbus-run-session -- \
  "$build/bench/bench_reader" "$build/bench/bench_reader_reference" \
  "$here/../tests/window/page_reader/fixtures/static.html" 2>"$root/stderr" || { cat "$root/stderr"; exit 1; }
