#!/bin/bash
# project_reveal through velmoran-cli on a private session bus: first the fake FileManager1 gets the
# target's address, then, with no file manager on the bus, GIO's handler for folders opens the folder
# that holds the target (a recording program, set up as the window test sets its opener).
#
#     with-keyring.sh project_reveal.sh VELMORAN_CLI FAKE_FILE_MANAGER
set -eu
cli=$1
fake=$2
root=$(mktemp -d /tmp/velmoran-reveal.XXXXXX)
root=$(realpath "$root")
fm=
cleanup() {
  [ -z "$fm" ] || kill "$fm" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
wait_file() {  # waits for a file to appear, as long as a loaded machine may need
  for _ in $(seq 1 1000); do [ -s "$1" ] && return 0; sleep 0.02; done
  fail "$2"
}

mkdir -p "$root/proj/src" "$root/desktop/applications"
echo 'x' >"$root/proj/src/a.ts"
cat >"$root/desktop/record-opened" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$root/opened"
SH
chmod +x "$root/desktop/record-opened"
cat >"$root/desktop/applications/velmoran-test-folders.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Folder opener of the reveal test
Exec=$root/desktop/record-opened %u
MimeType=inode/directory;
NoDisplay=true
DESKTOP
mkdir -p "$XDG_CONFIG_HOME"
printf '[Default Applications]\ninode/directory=velmoran-test-folders.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
export XDG_DATA_DIRS=$root/desktop:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}

id=$("$cli" --dialog-answer "$root/proj" invoke project_pick '{}' |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')

"$fake" "$root/shown" "$root/ready" &
fm=$!
wait_file "$root/ready" "the fake file manager never owned its name"
out=$("$cli" invoke project_reveal "{\"id\":\"$id\",\"path\":\"src\\\\a.ts\"}")
[ "$out" = null ] || fail "project_reveal answered $out"
wait_file "$root/shown" "the file manager was never asked"
[ "$(cat "$root/shown")" = "file://$root/proj/src/a.ts" ] || fail "the file manager was shown $(cat "$root/shown")"
out=$("$cli" invoke project_reveal "{\"id\":\"$id\",\"path\":\"   \"}")
[ "$out" = null ] || fail "project_reveal of the project answered $out"
for _ in $(seq 1 500); do [ "$(wc -l <"$root/shown")" = 2 ] && break; sleep 0.02; done
[ "$(sed -n 2p "$root/shown")" = "file://$root/proj" ] || fail "the project folder was shown as $(sed -n 2p "$root/shown")"
[ ! -e "$root/opened" ] || fail "the folder handler ran while the file manager answered"
kill "$fm"
wait "$fm" || true
fm=

out=$("$cli" invoke project_reveal "{\"id\":\"$id\",\"path\":\"src/a.ts\"}")
[ "$out" = null ] || fail "the fallback answered $out"
wait_file "$root/opened" "the folder handler never ran"
opened=$(cat "$root/opened")
case "$opened" in
  "file://$root/proj/src" | "$root/proj/src") ;;
  *) fail "the folder handler opened $opened, not the folder holding the file" ;;
esac
err=$("$cli" invoke project_reveal "{\"id\":\"$id\",\"path\":\".git\"}" 2>&1 >/dev/null || true)
[ "$err" = "Git's own files (.git) aren't read." ] || fail "a .git path answered $err"
echo "project_reveal: file manager and folder fallback passed"
