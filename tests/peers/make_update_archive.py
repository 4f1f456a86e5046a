"""Writes a tar archive (gzip-compressed unless "gzip" is false) from a JSON description, for the bundle
update's tests; hostile names are written exactly as given.

    /usr/bin/python3 make_update_archive.py SPEC.json

SPEC: {"out": path, "gzip": bool, "entries": [{"name", "type": "file" | "dir" | "symlink" | "hardlink",
       "data", "mode", "mtime", "target"}]}
"""

import io
import json
import sys
import tarfile


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    mode = "w:gz" if spec.get("gzip", True) else "w"
    with tarfile.open(spec["out"], mode, format=tarfile.GNU_FORMAT) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            info.mtime = e.get("mtime", 1_600_000_000)
            kind = e.get("type", "file")
            data = e.get("data", "").encode()
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = e.get("mode", 0o755)
                tar.addfile(info)
            elif kind in ("symlink", "hardlink"):
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = e["target"]
                tar.addfile(info)
            else:
                info.mode = e.get("mode", 0o644)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
