#!/usr/bin/env bash
# A window test whose tool is missing is skipped on a developer's machine and fails in CI: e2e.sh run with
# WebKitWebDriver hidden from PATH must exit 77 without CI and 1 with CI=true, saying which tool it lacks.
# Usage: skip_in_ci.sh PROGRAM BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
# Every program of PATH but the driver, so the script finds all the others it looks for first.
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  for program in "$dir"/*; do
    name=${program##*/}
    [ "$name" = WebKitWebDriver ] && continue
    [ -e "$bin/$name" ] || ln -s "$program" "$bin/$name"
  done
done
fail() { echo "FAIL: $*"; exit 1; }
status=0
out=$(env -u CI PATH="$bin" "$here/e2e.sh" shell "$@" 2>&1) || status=$?
[ "$status" -eq 77 ] || fail "without CI the flow should skip (77), not end with $status: $out"
[[ $out == *"SKIPPED: WebKitWebDriver is not installed"* ]] || fail "no skip line: $out"
status=0
out=$(CI=true PATH="$bin" "$here/e2e.sh" shell "$@" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "with CI=true the flow should fail (1), not end with $status: $out"
[[ $out == *"FAIL: WebKitWebDriver is not installed"* ]] || fail "no failure line: $out"
echo "ok: skipped without CI, failed with CI=true"
