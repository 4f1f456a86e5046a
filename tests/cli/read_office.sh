#!/usr/bin/env bash
# Runs read_office.py when the build could make the LibreOffice fixtures (it needs soffice).
#   read_office.sh VELMORAN_CLI FIXTURE_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/../support/skip.sh"
[ -f "$2/sample.pptx" ] || skip_for_missing soffice "scripts/setup installs libreoffice-writer-nogui and libreoffice-impress-nogui"
exec /usr/bin/python3 "$here/read_office.py" "$1" "$2"
