#!/usr/bin/python3
"""The feedback commands through velmoran-cli on fresh folders, inside a keyring session of its own (run
under tests/support/with-keyring.sh): the crash text a run left is offered by the next one until it is
forgotten, a report without a sign-in is refused before anything is sent, a report without `images` is
refused by the IPC layer, and a start-up that fails once the crash recording is in place leaves a crash
text the next run offers.

    feedback_tool.py VELMORAN_CLI

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import sys
import tempfile

from local_tool import Folders, invoke
from tally import check, summary


def answer(run):
    """The JSON the tool printed, or None when it printed something else."""
    code, out, _ = run
    try:
        return code, json.loads(out)
    except ValueError:
        return code, out


def last_error_line(run):
    lines = [line for line in run[2].splitlines() if line.strip()]
    return lines[-1] if lines else ""


def main(cli):
    with tempfile.TemporaryDirectory() as root:
        folders = Folders(root)
        # The keyring session this runs in is the one the tool asks for the device token.
        if "DBUS_SESSION_BUS_ADDRESS" in os.environ:
            folders.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        last = os.path.join(folders.data, "last-crash.txt")
        pending = os.path.join(folders.data, "pending-crash.txt")

        run = invoke(cli, folders, "feedback_pending_crash")
        check(answer(run) == (0, None), f"a fresh folder offers no crash: {run}")
        check(not os.path.exists(last), "a run that survived nothing leaves no crash text")

        # What a crashed run leaves, white space around it kept.
        text = "Velmoran/0.3.0 linux\nthread: main\nat: a.cpp:1\npanicked at a.cpp:1:2:\nbad \u00e9\n\n   0: f\n "
        with open(last, "w", encoding="utf-8") as f:
            f.write(text)
        run = invoke(cli, folders, "feedback_pending_crash")
        check(answer(run) == (0, text), f"the crash the last run left is offered as written: {run}")
        check(not os.path.exists(last) and os.path.exists(pending), "the start moved it aside")
        run = invoke(cli, folders, "feedback_pending_crash")
        check(answer(run) == (0, text), f"it stays offered until it is forgotten: {run}")
        run = invoke(cli, folders, "feedback_forget_crash")
        check(answer(run) == (0, None), f"forgetting answers null: {run}")
        check(not os.path.exists(pending), "forgetting deletes the pending crash")
        run = invoke(cli, folders, "feedback_pending_crash")
        check(answer(run) == (0, None), f"a forgotten crash is not offered again: {run}")
        run = invoke(cli, folders, "feedback_forget_crash")
        check(answer(run) == (0, None), f"forgetting twice is no failure: {run}")

        run = invoke(cli, folders, "feedback_send", '{"report":{"text":"a","images":[],"includeLogs":false}}')
        check(run[0] != 0 and last_error_line(run) == "Not signed in.", f"no sign-in, no report: {run}")
        run = invoke(cli, folders, "feedback_send", '{"report":{"text":"a","includeLogs":false}}')
        error = last_error_line(run)
        check(run[0] != 0 and "`report`" in error and "feedback_send" in error and "`images`" in error,
              f"a report without images is refused by the IPC layer: {run}")
        check(not os.path.exists(last), "refused commands are no crash")

        run = invoke(cli, folders, "feedback_logs")
        code, logs = answer(run)
        check(code == 0 and isinstance(logs, str) and "started 0.3.0" in logs, f"the log tail holds this app's log: {run}")

        # A main store that cannot be opened (a folder where the database goes) ends the start-up.
        database = os.path.join(folders.data, "velmoran.db")
        for name in os.listdir(folders.data):
            if name.startswith("velmoran.db"):
                os.remove(os.path.join(folders.data, name))
        os.mkdir(database)
        run = invoke(cli, folders, "feedback_pending_crash")
        check(run[0] != 0 and "start-up failed" in run[2], f"the start fails without its store: {run}")
        check(os.path.exists(last), "the failed start left a crash text")
        os.rmdir(database)
        run = invoke(cli, folders, "feedback_pending_crash")
        code, offered = answer(run)
        check(code == 0 and isinstance(offered, str) and offered.startswith("Velmoran/0.3.0 linux\nthread: main\n"),
              f"the next run offers it: {run}")
        check(isinstance(offered, str) and "could not open the main store" in offered, f"the crash text names what failed: {offered!r}")
    return summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
