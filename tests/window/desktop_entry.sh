#!/usr/bin/env bash
# The desktop entry must pass desktop-file-validate without a single remark and hand velmoran:// addresses
# to the program as its one argument. Exit 77 (skipped) when desktop-file-utils is missing.
set -euo pipefail
entry=${1:?usage: desktop_entry.sh <file.desktop>}
if ! command -v desktop-file-validate >/dev/null; then
  echo "SKIPPED: desktop-file-validate is not installed (scripts/setup installs desktop-file-utils)"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
remarks=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused it: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate has remarks: $remarks"
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec)" = "velmoran %u" ] || fail "Exec is '$(value Exec)', expected 'velmoran %u'"
grep -qx 'x-scheme-handler/velmoran' < <(tr ';' '\n' <<<"$(value MimeType)") ||
  fail "MimeType '$(value MimeType)' does not register the velmoran scheme"
echo "desktop entry passed"
