#!/usr/bin/python3
"""velmoran-cli batch and invoke, fed command names, payloads and options with bytes that are not UTF-8:
everything the tool writes must pass a strict UTF-8 decoder, and every batch line must be JSON.

    utf8_output.py VELMORAN_CLI

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import subprocess
import sys
import tempfile

from tally import check, summary

def strict(data, what):
    try:
        return data.decode("utf-8", "strict")
    except UnicodeDecodeError as e:
        check(False, f"{what} is not UTF-8: {e}: {data!r}")
        return None


def main():
    cli = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        env = {"PATH": "/usr/bin:/bin"}
        for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                          ("XDG_RUNTIME_DIR", "run")):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
            env[name] = os.path.join(root, sub)
        os.chmod(os.path.join(root, "run"), 0o700)

        names = [b"\xff\xfe_cmd", b"caf\xc3", b"\xed\xa0\x80surrogate", b"over\xc0\xaflong"]
        lines = b"".join(n + b" {}\n" for n in names)
        # A payload string with a stray byte, and a bad name after a good command.
        lines += b'memory_add {"text":"t\xffea","origin":"user"}\n'
        lines += b"memory_list\n"
        batch = subprocess.run([cli, "batch"], input=lines, env=env, capture_output=True, timeout=120)
        out = strict(batch.stdout, "batch's standard output")
        strict(batch.stderr, "batch's standard error")
        check(batch.returncode == 0, f"batch exit code {batch.returncode}")
        replies = {}
        if out is not None:
            for text in out.splitlines():
                try:
                    record = json.loads(text)
                except ValueError:
                    check(False, f"batch line is not JSON: {text!r}")
                    continue
                if "line" in record:
                    replies[record["line"]] = record
        check(sorted(replies) == list(range(1, len(names) + 3)), f"one reply per line: {sorted(replies)}")
        check(replies.get(1, {}).get("error") == "Command \ufffd\ufffd_cmd not found",
              f"line 1 names the command with U+FFFD: {replies.get(1)}")
        check(replies.get(2, {}).get("error") == "Command caf\ufffd not found",
              f"line 2 names the command with U+FFFD: {replies.get(2)}")

        for args in ([b"invoke", b"\xff_cmd", b"{}"], [b"invoke", b"memory_list", b"--\xfe"]):
            run = subprocess.run([os.fsencode(cli)] + args, env=env, capture_output=True, timeout=120)
            strict(run.stdout, f"{args!r} standard output")
            err = strict(run.stderr, f"{args!r} standard error")
            check(run.returncode != 0 and err is not None and "\ufffd" in err,
                  f"{args!r} is refused naming the bytes as U+FFFD: {run.returncode} {err!r}")

    return summary()


if __name__ == "__main__":
    sys.exit(main())
