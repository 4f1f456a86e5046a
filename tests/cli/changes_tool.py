#!/usr/bin/python3
"""velmoran-cli as a new user would try AI file changes from a shell, on fresh data folders.

    changes_tool.py VELMORAN_CLI

A registered folder gets a set of changes through project_apply (hashes taken with hashlib, as the
assistant would have them from project_read); project_stat tells the new file; project_undo with the
answered checkpoint puts every file's bytes and mode back; a malformed change is refused and touches
nothing. Prints "N passed, N failed".
"""
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile

from tally import check, cli_in_fresh_folders, summary


def digest(root):
    """Every entry below root with its mode and, for files, its bytes' SHA-256."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            what = [st.st_mode]
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what.append(hashlib.sha256(f.read()).hexdigest())
            out[os.path.relpath(path, root)] = what
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        run = cli_in_fresh_folders(cli, root)

        project = os.path.join(root, "work", "app")
        os.makedirs(os.path.join(project, "src"))
        files = {"src/main.ts": b"export const x = 1;\n", "run.sh": b"#!/bin/sh\necho hi\n", "old.txt": b"old\n"}
        for rel, data in files.items():
            with open(os.path.join(project, rel), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(project, "run.sh"), 0o755)

        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        pid = json.loads(out)["id"] if code == 0 else ""
        before = digest(project)

        changes = [
            {"kind": "write", "path": "src/main.ts", "text": "export const x = 2;\n",
             "expected": sha(files["src/main.ts"])},
            {"kind": "write", "path": "run.sh", "text": "#!/bin/sh\necho bye\n", "expected": sha(files["run.sh"])},
            {"kind": "write", "path": "docs/new/readme.md", "text": "new\n"},
            {"kind": "move", "from": "old.txt", "to": "archive/old.txt", "expected": sha(files["old.txt"])},
        ]
        code, out, err = run("invoke", "project_apply", json.dumps({"id": pid, "changes": changes}))
        check(code == 0, "project_apply exits 0: %d %s" % (code, err))
        applied = json.loads(out) if code == 0 else {}
        checkpoint = applied.get("checkpoint", "")
        check(list(applied) == ["checkpoint", "conflicts"] and applied["conflicts"] == [], "the answer: %r" % out)
        with open(os.path.join(project, "run.sh"), "rb") as f:
            check(f.read() == b"#!/bin/sh\necho bye\n", "run.sh written")
        check(os.stat(os.path.join(project, "run.sh")).st_mode & 0o777 == 0o755, "run.sh keeps its +x")
        check(not os.path.exists(os.path.join(project, "old.txt")), "old.txt moved away")

        code, out, err = run("invoke", "project_stat", json.dumps({"id": pid, "path": "docs/new/readme.md"}))
        check(code == 0 and json.loads(out) == {"dir": False, "size": 4, "hash": sha(b"new\n")},
              "project_stat of the new file: %r %s" % (out, err))

        code, out, err = run("invoke", "project_apply", json.dumps({"id": pid, "changes": changes[:1]}))
        check(code == 0 and json.loads(out) == {"conflicts": [{"path": "src/main.ts",
                                                              "reason": "it changed since the AI read it"}]},
              "a stale hash is a conflict: %r %s" % (out, err))

        code, out, err = run("invoke", "project_undo", json.dumps({"id": pid, "checkpoint": checkpoint, "force": False}))
        check(code == 0 and json.loads(out) == {"done": True, "conflicts": [], "notes": []},
              "project_undo: %r %s" % (out, err))
        check(digest(project) == before, "the tree is as it was")
        trash = os.path.join(root, "data", "Trash", "files")
        check(sorted(os.listdir(trash)) == ["old.txt", "readme.md"] if os.path.isdir(trash) else False,
              "the files the changes made went to the Trash under XDG_DATA_HOME: %r"
              % (os.listdir(trash) if os.path.isdir(trash) else None))

        code, out, err = run("invoke", "project_undo", json.dumps({"id": pid, "checkpoint": checkpoint, "force": False}))
        check(code != 0 and "These changes were already undone." in err, "a second undo: %d %r" % (code, err))

        bad = [{"kind": "write", "path": "src/main.ts", "text": "x"}, {"kind": "rename", "path": "a"}]
        code, out, err = run("invoke", "project_apply", json.dumps({"id": pid, "changes": bad}))
        check(code != 0 and "unknown variant `rename`, expected one of `write`, `folder`, `move`, `delete`" in err,
              "a malformed change is refused: %d %r" % (code, err))
        check(digest(project) == before, "the refused call touched nothing")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
