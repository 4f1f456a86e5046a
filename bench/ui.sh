#!/usr/bin/env bash
# The chat screen benchmark (bench/ui.mjs) on a virtual display, inside a private session bus with an
# unlocked keyring and fresh XDG folders, as the window tests run.
# Usage: bench/ui.sh BUILD_DIR   (after building velmoran and bench_ui_reference in it)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/ui.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  "$here/../tests/util/with-keyring.sh" node "$here/ui.mjs" "$build"
