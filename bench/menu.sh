#!/usr/bin/env bash
# The menu benchmark (bench/menu.mjs) on a virtual display, inside a private session bus with an unlocked
# keyring and fresh XDG folders, as the window tests run.
# Usage: bench/menu.sh BUILD_DIR [RUNS]   (after building velmoran in it)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/menu.sh BUILD_DIR [RUNS]}")
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  "$here/../tests/support/with-keyring.sh" node "$here/menu.mjs" "$build" "${2:-15}"
