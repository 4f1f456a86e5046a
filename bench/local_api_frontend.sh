#!/usr/bin/env bash
# The local API with the page's own answers, beside direct calls: an OpenAI client streams a paced
# answer from a cloud connection and from a forwarded local model, through the local API and straight
# at the source, and the added latency per piece, unpaced rates and the first piece are reported
# (frontend/bench/local-api.bench.ts). The key lives in the credential store, hence the private keyring.
#
#     bench/local_api_frontend.sh BUILD_DIR       (VELMORAN_BENCH_PIECES=2000 VELMORAN_BENCH_PACE_MS=10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: local_api_frontend.sh BUILD_DIR}" && pwd)
cd "$here/../frontend"
export VELMORAN_CLI="$build/velmoran-cli" VELMORAN_FAKE_ENGINE="$build/fake-engine/bin/llama-server"
export VELMORAN_FAKE_ENGINE_LIB="$build/fake-engine/lib/libfakeengine.so"
exec "$here/../tests/support/with-keyring.sh" npx --no-install vitest run -c bench/vitest.config.ts
