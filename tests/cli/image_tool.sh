#!/bin/bash
# Stored pictures through velmoran-cli, as a frontend sends them: a raw PNG added, replaced by a larger
# one under its id, read back byte for byte, and a JPEG refused.
#
#     with-keyring.sh image_tool.sh VELMORAN_CLI PNG_PEER
set -eu
cli=$1
peer=$2
root=$(mktemp -d /tmp/velmoran-images.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
refusal() { "$cli" "$@" 2>&1 >/dev/null || true; }

/usr/bin/python3 "$peer" make rgb 64 48 "$root/pic.png"
/usr/bin/python3 "$peer" make rgba 128 96 "$root/big.png"
id=$("$cli" invoke image_add --bytes "$root/pic.png" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin))')
[[ "$id" =~ ^[0-9a-f]{24}$ ]] || fail "image_add answered $id"
[ "$("$cli" invoke image_replace --bytes "$root/big.png" --header "x-id=$id")" = "null" ] || fail "image_replace"
"$cli" invoke image_file "{\"id\":\"$id\"}" --out "$root/back.png"
cmp "$root/big.png" "$root/back.png" || fail "image_file gave other bytes"
printf '\377\330\377\340\000\020JFIF' >"$root/photo.jpg"
case $(refusal invoke image_add --bytes "$root/photo.jpg") in
  *"The picture isn't a PNG"*) ;;
  *) fail "a JPEG was not refused" ;;
esac
echo ok
