#!/usr/bin/python3
"""The web-search settings as a new user sets them with velmoran-cli, inside a keyring session of its own
(run under tests/support/with-keyring.sh): what the settings page is told, what the main store and the
credential store hold afterwards (read with sqlite3 and secret-tool, not through the app), and that the
token is nowhere else in the data folder or the log.

    web_settings.py VELMORAN_CLI

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import os
import subprocess
import sys

from tally import check, summary

APP_ID = "com.velmoran.app"
TOKEN = "tok-3f9a-not-for-the-disk"


def invoke(cli, name, payload="{}"):
    run = subprocess.run([cli, "invoke", name, payload], capture_output=True, text=True, timeout=120)
    if run.returncode == 0:
        return 0, run.stdout.strip()
    # A rejection is the last line the tool writes to standard error.
    lines = [line for line in run.stderr.splitlines() if line.strip()]
    return run.returncode, lines[-1] if lines else ""


def stored_row():
    db = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID, "velmoran.db")
    run = subprocess.run(["sqlite3", db, "select value from settings where key='web.searxng'"],
                         capture_output=True, text=True, timeout=60)
    return run.stdout.rstrip("\n")


def keyring_token():
    run = subprocess.run(["secret-tool", "lookup", "service", APP_ID, "account", "searxng-token"],
                         capture_output=True, text=True, timeout=60)
    return run.stdout if run.returncode == 0 else None


def files_holding(folder, needle):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    if needle.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


def main():
    cli = sys.argv[1]
    saves = [
        ('{"update":{"searxngUrl":"http://localhost:8888"}}', (0, "null"),
         '{"searxngUrl":"http://localhost:8888","hasToken":false}', "http://localhost:8888/"),
        ('{"update":{"searxngUrl":"  https://127.0.0.1:8080/searx//  "}}', (0, "null"),
         '{"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false}', "https://127.0.0.1:8080/searx//"),
        ('{"update":{"searxngUrl":"localhost:8888"}}',
         (1, "Use an http:// or https:// address without a user name or password."),
         '{"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false}', "https://127.0.0.1:8080/searx//"),
        ('{"update":{"searxngUrl":"http://[::1"}}', (1, "That isn't a web address (e.g. http://localhost:8888)."),
         '{"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false}', "https://127.0.0.1:8080/searx//"),
        ('{"update":{"searxngUrl":null}}', (0, "null"),
         '{"searxngUrl":"https://127.0.0.1:8080/searx","hasToken":false}', "https://127.0.0.1:8080/searx//"),
        ('{"update":{"searxngUrl":"   "}}', (0, "null"), '{"searxngUrl":null,"hasToken":false}', ""),
        ('{"update":{"searxngUrl":"http://localhost:8888"}}', (0, "null"),
         '{"searxngUrl":"http://localhost:8888","hasToken":false}', "http://localhost:8888/"),
    ]
    for payload, reply, settings, row in saves:
        code, said = invoke(cli, "web_settings_set", payload)
        check((code != 0, said) == (reply[0] != 0, reply[1]), f"save {payload}: {code} {said}")
        # Each call is a new process: what it reports was read back from the store at start-up.
        check(invoke(cli, "web_settings") == (0, settings), f"settings after {payload}")
        check(stored_row() == row, f"row after {payload}: {stored_row()!r}")

    check(invoke(cli, "web_token_set", '{"token":"  %s \\t"}' % TOKEN) == (0, "null"), "token saved")
    check(keyring_token() == TOKEN, f"the credential store holds the trimmed token: {keyring_token()!r}")
    check(invoke(cli, "web_settings") == (0, '{"searxngUrl":"http://localhost:8888","hasToken":true}'),
          "hasToken after saving")
    data = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)
    state = os.path.join(os.environ["XDG_STATE_HOME"], APP_ID)
    check(files_holding(data, TOKEN) == [] and files_holding(state, TOKEN) == [],
          f"the token is in {files_holding(data, TOKEN) + files_holding(state, TOKEN)}")

    # A bad row written behind the app's back: no server and no error.
    db = os.path.join(data, "velmoran.db")
    subprocess.run(["sqlite3", db, "update settings set value='ftp://x/' where key='web.searxng'"], check=True)
    check(invoke(cli, "web_settings") == (0, '{"searxngUrl":null,"hasToken":true}'), "a bad row is no server")

    check(invoke(cli, "web_token_set", '{"token":" "}') == (0, "null"), "a blank token removes it")
    check(keyring_token() is None, "the entry is gone")
    check(invoke(cli, "web_token_set", '{"token":""}') == (0, "null"), "removing a missing token succeeds")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
