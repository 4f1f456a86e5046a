#!/usr/bin/env bash
# The desktop entry must pass desktop-file-validate without a single remark and hand velmoran:// addresses
# to the program as its one argument. Exit 77 (skipped) when desktop-file-utils is missing,
# outside CI.
set -euo pipefail
entry=${1:?usage: desktop_entry.sh <file.desktop>}
. "$(dirname "$0")/../support/skip.sh"
command -v desktop-file-validate >/dev/null ||
  skip_for_missing desktop-file-validate "scripts/setup installs desktop-file-utils"
fail() { echo "FAIL: $*"; exit 1; }
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused it: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate has remarks: $remarks"
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec)" = "velmoran %u" ] || fail "Exec is '$(value Exec)', expected 'velmoran %u'"
grep -qx 'x-scheme-handler/velmoran' < <(tr ';' '\n' <<<"$(value MimeType)") ||
  fail "MimeType '$(value MimeType)' does not register the velmoran scheme"
echo "desktop entry passed"
