#!/usr/bin/python3
"""velmoran-cli killed with kill -9 while it holds a command run and an interactive bash terminal with a
job in the background: none of their processes outlive it.

    kill_tool.py VELMORAN_CLI

The terminal's job sits in a process group of its own (bash's job control) and the run's shell has a
child of its own; the app ends in the one way that gives it no chance to clean up. Prints
"N passed, N failed".
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from fresh import fresh_env, runner
from tally import check, summary

PATIENCE = 20


def processes():
    """pid -> (session, process group, state, command line) of every process."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        found[int(name)] = (int(fields[3]), int(fields[2]), fields[0], cmdline)
    return found


def live(pids):
    now = processes()
    return [p for p in pids if p in now and now[p][2] != "Z"]


def read_reply(out, number):
    """The reply to batch line `number`, skipping channel lines."""
    while True:
        line = out.readline()
        if not line:
            return None
        record = json.loads(line)
        if record.get("line") == number:
            return record


def main(cli):
    with tempfile.TemporaryDirectory(dir="/tmp") as root:
        root = os.path.realpath(root)
        env = fresh_env(root)
        env["SHELL"] = "/bin/bash"
        run = runner(cli, env)
        project = os.path.join(root, "app")
        os.makedirs(project)
        code, out, err = run("--dialog-answer", project, "invoke", "project_pick", "{}")
        check(code == 0, "project_pick exits 0: %d %s" % (code, err))
        if code != 0:
            return summary()
        project_id = json.loads(out)["id"]

        # Sleeps no other test runs, so that they can be told apart.
        marks = ["sleep %d" % (900000 + os.getpid() % 10000 * 10 + i) for i in range(3)]
        app = subprocess.Popen([cli, "batch"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1)
        try:
            app.stdin.write("project_term_open %s\n" % json.dumps(
                {"id": project_id, "cols": 80, "rows": 24, "onEvent": "__CHANNEL__:1"}))
            opened = read_reply(app.stdout, 1)
            check(opened is not None and "reply" in opened, "the terminal opens: %r" % opened)
            term = opened["reply"] if opened and "reply" in opened else ""
            app.stdin.write("project_term_write %s\n" % json.dumps({"termId": term, "data": marks[0] + " &\n"}))
            check(read_reply(app.stdout, 2) == {"line": 2, "reply": None}, "the job is typed")
            app.stdin.write("project_run %s &\n" % json.dumps(
                {"id": project_id, "requestId": "held", "command": "%s & %s" % (marks[1], marks[2]),
                 "timeoutSecs": 600, "onOutput": "__CHANNEL__:2"}))

            deadline = time.monotonic() + PATIENCE
            held = {}
            while time.monotonic() < deadline and len(held) < 3:
                held = {p: info for p, info in processes().items() if info[3] in marks}
                time.sleep(0.05)
            check(len(held) == 3, "the job and the run's two sleeps start: %r" % held)
            sessions = {info[0] for info in held.values()}
            check(len(sessions) == 2, "the terminal and the run each lead a session: %r" % held)
            job = [p for p, info in held.items() if info[3] == marks[0]]
            check(job and held[job[0]][1] == job[0], "the terminal's job has a group of its own: %r" % held)
            members = [p for p, info in processes().items() if info[0] in sessions]

            app.kill()
            app.wait()
            deadline = time.monotonic() + PATIENCE
            while time.monotonic() < deadline and live(members + list(held)):
                time.sleep(0.05)
            left = live(members + list(held))
            check(not left, "nothing of the run or the terminal is left: %r" % {p: processes().get(p) for p in left})
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
            for p, info in processes().items():
                if info[3] in marks:
                    os.kill(p, signal.SIGKILL)
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
