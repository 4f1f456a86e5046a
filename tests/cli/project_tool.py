#!/usr/bin/python3
"""velmoran-cli as a new user would try the project commands from a shell, on fresh data folders.

    project_tool.py VELMORAN_CLI

A folder opened with --dialog-answer prints its Project; project_read on it prints the FileContent
with the file's SHA-256 beside hashlib's; a second run finds the same project; project_create makes
the folder in the answered location. Prints "N passed, N failed".
"""
import glob
import hashlib
import json
import os
import sys
import tempfile

from fresh import fresh_env, runner
from tally import check, summary


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        env = fresh_env(root)
        run = runner(cli, env)

        project = os.path.join(root, "work", "app")
        os.makedirs(os.path.join(project, "src"))
        body = "export const x = 1;\n\u00e9\n".encode()
        with open(os.path.join(project, "src", "main.ts"), "wb") as f:
            f.write(body)

        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        picked = json.loads(out) if code == 0 else {}
        check(list(picked) == ["id", "name", "path", "instructions", "createdAt", "openedAt", "checks", "verify"],
              "the Project's keys in order: %r" % out)
        check(picked.get("name") == "app" and picked.get("path") == project, "name and path: %r" % out)

        code, out, err = run("invoke", "project_read",
                             json.dumps({"id": picked.get("id"), "path": "src\\main.ts", "allowSecret": False}))
        check(code == 0, "project_read exits 0: %s" % err)
        content = json.loads(out) if code == 0 else {}
        check(content == {"path": "src/main.ts", "text": body.decode(), "bytes": len(body),
                          "hash": hashlib.sha256(body).hexdigest(), "bom": False}, "the FileContent: %r" % out)

        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0 and json.loads(out)["id"] == picked.get("id"), "opening again keeps the id: %r" % out)

        code, out, err = run("invoke", "project_pick", "{}")
        check(code == 0 and out.strip() == "null", "no answer is a closed dialog: %r %r" % (out, err))

        code, out, err = run("--dialog-answer", os.path.join(root, "work"), "invoke", "project_create",
                             json.dumps({"name": "fresh"}))
        check(code == 0 and json.loads(out)["path"] == os.path.join(root, "work", "fresh"),
              "project_create in the answered folder: %r %r" % (out, err))
        check(os.path.isdir(os.path.join(root, "work", "fresh")), "the new folder exists")

        # The page check needs the window's hidden view, which the headless tool has not; a project page
        # is found and served first, and nothing of the check is left.
        with open(os.path.join(project, "index.html"), "w") as f:
            f.write("<p>home</p>")
        code, out, err = run("invoke", "project_page_check", json.dumps({"id": picked.get("id")}))
        check(code != 0 and err.strip() == "The main window is missing", "page check headless: %r" % err)
        code, out, err = run("invoke", "project_page_check",
                             json.dumps({"id": picked.get("id"), "path": "/missing.html"}))
        check(code != 0 and err.strip() == "There is no page missing.html in the project.",
              "page check of a missing page: %r" % err)
        code, out, err = run("invoke", "project_page_check", json.dumps(
            {"id": picked.get("id"), "staged": [{"kind": "write", "path": "index.html", "text": "x"}]}))
        check(code != 0 and err.strip() == "The main window is missing", "staged page check headless: %r" % err)
        left = [p for p in glob.glob(os.path.join(env["XDG_DATA_HOME"], "*", "test-copies", "*"))
                if os.path.basename(p).startswith("copy-")]
        check(left == [], "no test copy is left: %r" % left)

        code, out, err = run("--dialog-answer")
        check(code != 0 and "--dialog-answer needs a value" in err, "a missing value is a usage error: %r" % err)
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
