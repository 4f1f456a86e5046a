#!/bin/sh
# The fetch_page benchmark (bench/fetch_page.mjs) inside the network namespace of tests/netns/run, on a
# virtual display as bench/ui.sh runs the window benchmarks.
# Usage: bench/fetch_page.sh BUILD_DIR   (after building velmoran, velmoran-cli and bench_ui_reference)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../tests/netns/run" "$here/ui.sh" "${1:?usage: bench/fetch_page.sh BUILD_DIR}" fetch_page.mjs
