#!/bin/bash
# Stored documents through velmoran-cli on a private session bus, as a frontend would send them: the raw
# upload with its name header, the bytes read back, the size limit, and open and reveal reaching a fake
# file manager and then, with none on the bus, GIO's own failure text unchanged.
#
#     with-keyring.sh document_tool.sh VELMORAN_CLI FAKE_FILE_MANAGER
set -eu
cli=$1
fake=$2
root=$(mktemp -d /tmp/velmoran-documents.XXXXXX)
root=$(realpath "$root")
fm=
cleanup() {
  [ -z "$fm" ] || kill "$fm" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
wait_file() {
  for _ in $(seq 1 1000); do [ -s "$1" ] && return 0; sleep 0.02; done
  fail "$2"
}
field() { /usr/bin/python3 -c "import json, sys; print(json.load(sys.stdin)[\"$1\"])"; }
refusal() { "$cli" "$@" 2>&1 >/dev/null || true; }

# Nothing on this bus opens PDFs or folders.
mkdir -p "$XDG_CONFIG_HOME" "$root/empty-share"
: >"$XDG_CONFIG_HOME/mimeapps.list"
export XDG_DATA_DIRS=$root/empty-share

printf '%%PDF-1.4 \000\377 body' >"$root/q3.pdf"
out=$("$cli" invoke document_store --bytes "$root/q3.pdf" --header 'x-name=Q3%20report.pdf')
id=$(echo "$out" | field id)
[ "$(echo "$out" | field name)" = "Q3 report.pdf" ] || fail "stored as $out"
[ "$(echo "$out" | field sizeBytes)" = "$(stat -c %s "$root/q3.pdf")" ] || fail "size in $out"
args="{\"id\":\"$id\",\"name\":\"Q3 report.pdf\"}"
"$cli" invoke document_file "$args" --out "$root/back.pdf"
cmp "$root/q3.pdf" "$root/back.pdf" || fail "document_file gave other bytes"
[ "$("$cli" invoke document_size "$args")" = "$(stat -c %s "$root/q3.pdf")" ] || fail "document_size"

# The name rules, header by header.
for header in 'Q3%2Freport.pdf' 'notes.txt' '.pdf' 'a..b.pdf' '50%.pdf' '%+4.pdf'; do
  err=$(refusal invoke document_store --bytes "$root/q3.pdf" --header "x-name=$header")
  [ "$err" = "invalid document" ] || fail "$header answered $err"
done
out=$("$cli" invoke document_store --bytes "$root/q3.pdf" --header 'x-name=%E2%80%94%20notes.csv')
[ "$(echo "$out" | field name)" = "— notes.csv" ] || fail "the em dash name was stored as $out"

# 200 MiB is the most a document may hold.
truncate -s 209715200 "$root/limit.pdf"
out=$("$cli" invoke document_store --bytes "$root/limit.pdf" --header 'x-name=limit.pdf')
[ "$(echo "$out" | field sizeBytes)" = 209715200 ] || fail "the largest document: $out"
truncate -s 209715201 "$root/limit.pdf"
err=$(refusal invoke document_store --bytes "$root/limit.pdf" --header 'x-name=limit.txt')
[ "$err" = "document too large" ] || fail "one byte over answered $err"
rm "$root/limit.pdf"

# Reveal with a file manager on the bus; open and reveal without one: GIO's text, unchanged.
folder=$(find "$XDG_DATA_HOME" -path "*/documents/$id" -type d)
[ -f "$folder/Q3 report.pdf" ] || fail "the document is not in $folder"
"$fake" "$root/shown" "$root/ready" &
fm=$!
wait_file "$root/ready" "the fake file manager never owned its name"
out=$("$cli" invoke document_reveal "$args")
[ "$out" = null ] || fail "document_reveal answered $out"
wait_file "$root/shown" "the file manager was never asked"
[ "$(cat "$root/shown")" = "file://$folder/Q3%20report.pdf" ] || fail "the file manager was shown $(cat "$root/shown")"
kill "$fm"
wait "$fm" || true
fm=

# The texts come from GIO itself: each must be one of the messages its library holds, word for word.
libgio=$(ldd "$cli" | awk '/libgio-2.0/ {print $3; exit}')
[ -f "$libgio" ] || fail "the tool is not linked to GIO"
err=$(refusal invoke document_reveal "$args")
[ -n "$err" ] || fail "document_reveal succeeded with nothing to show the folder"
grep -qaF -- "$err" "$libgio" || fail "document_reveal answered '$err', which is not GIO's text"
# The opener says which address it failed to open, then GIO's reason.
err=$(refusal invoke document_open "$args")
prefix="Failed to open url file://$folder/Q3%20report.pdf: "
case "$err" in
  "$prefix"?*) grep -qaF -- "${err#"$prefix"}" "$libgio" || fail "document_open answered '$err', not GIO's text" ;;
  *) fail "document_open answered '$err'" ;;
esac
rm -rf "$folder"
err=$(refusal invoke document_open "$args")
[ "$err" = "That document is no longer on this computer" ] || fail "a removed document answered $err"
[ "$("$cli" invoke document_size "$args")" = null ] || fail "document_size of a removed document"
echo "documents through the tool passed"
