#!/usr/bin/python3
"""velmoran-cli as a new user would try a project command run from a shell, on fresh data folders.

    run_tool.py VELMORAN_CLI

A project opened with --dialog-answer; project_run with --channels prints each output chunk as a
channel line and then the RunResult; a command line of 3,000 bytes is refused with its sentence.
Prints "N passed, N failed".
"""
import json
import os
import subprocess
import sys
import tempfile

from fresh import fresh_env, runner
from tally import check, summary


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        run = runner(cli, fresh_env(root))

        project = os.path.join(root, "app")
        os.makedirs(project)
        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        project_id = json.loads(out)["id"] if code == 0 else ""

        payload = {"id": project_id, "requestId": "cli-run", "command": "echo one; echo two >&2; exit 4",
                   "onOutput": "__CHANNEL__:1"}
        code, out, err = run("invoke", "project_run", json.dumps(payload), "--channels")
        check(code == 0, "project_run exits 0: %d %s" % (code, err))
        lines = out.splitlines()
        streamed = "".join(json.loads(line)["message"] for line in lines[:-1])
        check(all(json.loads(line)["channel"] == 1 for line in lines[:-1]), "output lines first: %r" % out)
        check(sorted(streamed.splitlines()) == ["one", "two"], "both streams on the channel: %r" % streamed)
        result = json.loads(lines[-1]) if lines else {}
        check(list(result) == ["exitCode", "output", "seconds", "timedOut", "stopped", "cut"],
              "the RunResult's keys in order: %r" % lines[-1:])
        check(result.get("exitCode") == 4 and result.get("output") == streamed and not result.get("timedOut"),
              "the RunResult: %r" % result)

        payload["command"] = "echo " + "a" * 2995
        code, out, err = run("invoke", "project_run", json.dumps(payload))
        check(code != 0 and "Give one command line to run." in out + err, "a long line is refused: %r %r" % (out, err))
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
