#!/usr/bin/env bash
# The chat screen benchmark (bench/ui.mjs) on a virtual display, inside a private session bus with an
# unlocked keyring and fresh XDG folders, as the window tests run.
# Usage: bench/ui.sh BUILD_DIR [SCRIPT]   (after building velmoran and bench_ui_reference in it; SCRIPT is
# ui.mjs, ui_tools.mjs for the chat's tool rounds, chat_tools.mjs for a connector's tool in those rounds,
# ui_files.mjs for a large attachment, or assistant.mjs for an answer followed through the local API)
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/ui.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1
# The software renderer compiles each shader with LLVM the first time a process draws with it, some
# 300 ms of stalled frames that a desktop's GPU driver takes from its on-disk shader cache instead. The
# bench keeps a cache of its own for the run (ui.mjs warms it with one unmeasured pass of each program),
# so the frames it times are the page's and not the shader compiler's.
shaders=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-ui-shaders.XXXXXX")
trap 'rm -rf "$shaders"' EXIT
export MESA_SHADER_CACHE_DIR="$shaders" MESA_SHADER_CACHE_DISABLE=false
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  "$here/../tests/support/with-keyring.sh" node "$here/${2:-ui.mjs}" "$build"
