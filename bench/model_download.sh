#!/usr/bin/env bash
# The model download benchmark (bench/model_download.mjs) on a virtual display, inside a private session
# bus with an unlocked keyring and fresh XDG folders, as the window tests run.
# Usage: bench/model_download.sh BUILD_DIR [RUNS [MIB]]   (after building velmoran and
# bench_model_download_headless in it)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/model_download.sh BUILD_DIR [RUNS [MIB]]}")
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  "$here/../tests/support/with-keyring.sh" node "$here/model_download.mjs" "$build" "${2:-3}" "${3:-1024}"
