#!/usr/bin/python3
"""velmoran-cli as a new user would try a project's running app from a shell, on fresh data folders.

    app_tool.py VELMORAN_CLI

project_app_start of a Python web server prints its record with the address it serves on, and no
process of the app outlives the tool; an app that fails at once answers with its exit code; a blank
command line gets its sentence; a removed project can't be watched any more.
Prints "N passed, N failed".
"""
import json
import os
import re
import sys
import tempfile

from fresh import fresh_env, runner
from tally import check, summary


def processes_in(folder):
    """The ids of the processes whose working folder is `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % entry) == folder:
                found.append(int(entry))
        except OSError:
            pass
    return found


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        run = runner(cli, fresh_env(root))

        project = os.path.join(root, "site")
        os.makedirs(project)
        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        project_id = json.loads(out)["id"] if code == 0 else ""

        payload = {"id": project_id, "command": "/usr/bin/python3 -m http.server --bind 127.0.0.1 0",
                   "waitSecs": 5}
        code, out, err = run("invoke", "project_app_start", json.dumps(payload))
        check(code == 0, "project_app_start exits 0: %d %s" % (code, err))
        record = json.loads(out) if code == 0 else {}
        check(list(record) == ["id", "projectId", "command", "startedAt", "address", "running"],
              "the record's keys in order: %r" % out)
        check(re.fullmatch(r"a[0-9a-f]{12}", record.get("id", "")) is not None, "the app's id: %r" % record)
        check(re.fullmatch(r"http://127\.0\.0\.1:\d+/", record.get("address", "")) is not None,
              "the server's address: %r" % record)
        check(record.get("projectId") == project_id and record.get("running") is True, "running: %r" % record)
        check(processes_in(project) == [], "no process of the app outlives the tool: %r" % processes_in(project))

        code, out, err = run("invoke", "project_app_start",
                             json.dumps({"id": project_id, "command": "exit 7", "waitSecs": 5}))
        ended = json.loads(out) if code == 0 else {}
        check(ended.get("running") is False and ended.get("exitCode") == 7, "an app that ends at once: %r" % out)

        code, out, err = run("invoke", "project_app_start", json.dumps({"id": project_id, "command": " \t "}))
        check(code != 0 and err.strip() == "Give one command line to run.", "a blank command: %r %r" % (out, err))

        code, out, err = run("invoke", "project_remove", json.dumps({"id": project_id}))
        check(code == 0 and out.strip() == "null", "project_remove: %r %r" % (out, err))
        code, out, err = run("invoke", "project_watch", json.dumps({"id": project_id}))
        check(code != 0 and err.strip() == "This project isn't in the list any more.",
              "a removed project: %r %r" % (out, err))
        check(os.path.isdir(project), "the folder stays")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
