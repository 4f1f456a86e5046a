#!/usr/bin/env bash
# Runs the window probe (the program around a page of probes) on a virtual display and checks what
# only a page can ask of its window: a setup that fails ends with 101; an event payload of 4 MiB comes
# back whole and in order; an event for a listener of the page before a reload reaches none of the new
# page's callbacks; a real click that leaves the app's origin by a link or a new window hands the
# address to the system's opener while the page stays, and one whose script sets the location opens
# nothing; files dropped on the window arrive as records (ten of fourteen, a picture of 2 MiB, a PDF and a
# Word document among them); calls posted to the message handler without the key of the bridge are
# refused;
# SIGTERM ends it cleanly. The system's opener is GIO's handler for the address's scheme, here a recording program.
# Exit 77 (skipped) when xvfb-run is missing, outside CI.
set -euo pipefail
binary=$(readlink -f "${1:?usage: xvfb_probe.sh <probe binary> <x11 tool>}")
tool=$(readlink -f "${2:?usage: xvfb_probe.sh <probe binary> <x11 tool>}")
source "$(dirname "$0")/xvfb_common.sh"
enter_display "$0" "$@"

# A setup that can't create the data folder ends the process with 101 and its cause, and frees the lock
# (beside the data folder) and the socket (in the runtime folder). A file stands where the folder goes.
mkdir -p "$root/blocked"
printf 'in the way' >"$root/blocked/com.velmoran.app.test"
code=0
XDG_DATA_HOME=$root/blocked timeout 60 "$binary" >"$root/blocked.log" 2>&1 || code=$?
[ "$code" = 101 ] || { cat "$root/blocked.log"; fail "a failed setup exited with $code"; }
grep -qF "could not create the data folder $root/blocked/com.velmoran.app.test: " \
  "$root/blocked.log" || { cat "$root/blocked.log"; fail "a failed setup did not say why"; }
left=$( (ls -A "$root/run"; ls -A "$root/blocked") | grep -F com.velmoran.app.test. || true)
[ -z "$left" ] || fail "a failed setup left $left"

# GIO opens web and mail addresses with this program, which writes each one down.
mkdir -p "$root/desktop/applications" "$root/config"
cat >"$root/desktop/record-opened" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$root/opened"
SH
chmod +x "$root/desktop/record-opened"
cat >"$root/desktop/applications/velmoran-test-opener.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Opener of the window test
Exec=$root/desktop/record-opened %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/https=velmoran-test-opener.desktop\n' >"$root/config/mimeapps.list"
export XDG_DATA_DIRS=$root/desktop:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}

"$binary" >"$root/window.log" 2>&1 &
pid=$!
wait_for_report '"ready"' "its first probes"
echo "report: $report"
check large 'large 4194304 intact small after'
# An event for a listener of the page before it reached none of this page's callbacks.
check leftBehind sent
check_json droppedGot null
# Calls posted to the message handler without the bridge's key are refused, and their command never ran.
refused=$'E\n"Command plugin:event|emit not allowed by ACL"'
check unsigned "$refused | $refused | heard signed"
document=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["document"])' "$report")
check href "app://localhost/index.html?again"

opened() {  # the addresses the opener got so far, one a line, in the order they came
  cat "$root/opened" 2>/dev/null || true
}
expected=""
# The third click's handler sets the location itself: nothing may reach the opener for it.
for address in link new-window - link-after; do
  clicks=$(( ${clicks:-0} + 1 ))
  "$tool" click Velmoran 200 150 || fail "could not click the page"
  wait_for_report "\"clicks\":$clicks" "click $clicks"
  [ "$address" = - ] && continue
  expected+="https://example.invalid/$address"$'\n'
  for _ in $(seq $((limit * 5))); do
    [ "$(opened)"$'\n' = "$expected" ] && break
    sleep 0.2
  done
  [ "$(opened)"$'\n' = "$expected" ] || fail "the opener got $(opened), expected $expected"
done
echo "report: $report"
# No web view was made for the new window.
check popup null

# Fourteen paths, of which the first ten are read: a picture far larger than a script should carry, a
# folder, a PDF of two pages and a Word document, read by their readers, and notes.
mkdir -p "$root/drop/folder"
head -c 2097152 /dev/urandom >"$root/drop/big.png"
/usr/bin/python3 - "$root/drop" "$(dirname "$0")/../peers" <<'PY'
import os, sys, zipfile
sys.path.insert(0, sys.argv[2])
from make_pdf_fixtures import pdf_bytes, words
out = sys.argv[1]
with open(os.path.join(out, "report.pdf"), "wb") as f:
    f.write(pdf_bytes([dict(content=words((72, 700, b"First"))), dict(content=words((72, 700, b"Second")))]))
w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
with zipfile.ZipFile(os.path.join(out, "memo.docx"), "w") as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("_rels/.rels", f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}" '
               'Target="word/document.xml"/></Relationships>')
    z.writestr("word/document.xml", f'<w:document xmlns:w="{w}"><w:body><w:p><w:r><w:t>Dear team</w:t></w:r>'
               '</w:p><w:p><w:r><w:t>See you</w:t></w:r></w:p></w:body></w:document>')
PY
uris=("file://$root/drop/big.png" "file://$root/drop/folder" "file://$root/drop/report.pdf"
  "file://$root/drop/memo.docx")
for i in $(seq 0 9); do
  printf 'note %s' "$i" >"$root/drop/note$i.txt"
  uris+=("file://$root/drop/note$i.txt")
done
"$tool" drop Velmoran "${uris[@]}" || fail "the drop did not go through"
wait_for_report '"dropped"' "the drop"
folder_size=$(stat -c %s "$root/drop/folder")
pdf_size=$(stat -c %s "$root/drop/report.pdf")
docx_size=$(stat -c %s "$root/drop/memo.docx")
notes=""
for i in $(seq 0 5); do notes+=",[\"note$i.txt\",\"text\",6,\"no picture\",null,\"note $i\",null]"; done
check_json dropped "[[\"big.png\",\"image\",2097152,\"picture 2796226\",null,null,null],
  [\"folder\",\"text\",$folder_size,\"no picture\",\"This isn't a file (folders can't be attached yet).\",null,null],
  [\"report.pdf\",\"text\",$pdf_size,\"no picture\",null,\"[Page 1]\\nFirst\\n\\n[Page 2]\\nSecond\",2],
  [\"memo.docx\",\"text\",$docx_size,\"no picture\",null,\"Dear team\\nSee you\",null]$notes]"
# Still the same document on the app's own page: nothing navigated or reloaded it.
check document "$document"
check href "app://localhost/index.html?again"

kill -TERM "$pid"
expect_clean_exit SIGTERM
echo "window probe test passed"
