#!/usr/bin/python3
"""velmoran-cli as a new user would try project_git from a shell, on fresh data folders.

    git_tool.py VELMORAN_CLI

A fresh repository opened with --dialog-answer answers status with its branch and an untracked file;
an op of unknown tag gets the reader's refusal listing the tags. Prints "N passed, N failed".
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
        env = fresh_env(root)
        env["GIT_CONFIG_NOSYSTEM"] = "1"
        run = runner(cli, env)

        project = os.path.join(root, "work", "repo")
        os.makedirs(project)
        subprocess.run(["git", "-C", project, "init", "-q", "-b", "main"], env=env, check=True)
        with open(os.path.join(project, "notes.txt"), "w") as f:
            f.write("n\n")

        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        pid = json.loads(out)["id"] if code == 0 else ""

        code, out, err = run("invoke", "project_git", json.dumps({"id": pid, "op": {"op": "status"}}))
        check(code == 0, "project_git status exits 0: %d %s" % (code, err))
        check(out.strip() == '{"repo":true,"branch":"No commits yet on main","changed":["?? notes.txt"]}',
              "the GitStatus: %r" % out)

        code, out, err = run("invoke", "project_git", json.dumps({"id": pid, "op": {"op": "pull"}}))
        said = out + err
        check(code != 0, "an unknown op fails: %d" % code)
        check("unknown variant `pull`, expected one of `status`, `diff`, `log`, `commit`, `newBranch`, "
              "`remote`, `push`, `init`, `addRemote`" in said, "the refusal lists the tags: %r" % said)

    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
