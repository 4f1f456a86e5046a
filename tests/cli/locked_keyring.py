#!/usr/bin/python3
"""velmoran-cli with the system keychain locked, inside a keyring session of its own (run under
tests/support/with-keyring.sh): a saved key is not used (the connection lists without it) and
keychain_notice says the keychain is locked; before the lock the key is there and there is no notice.

    locked_keyring.py VELMORAN_CLI

Prints "N passed, N failed" and exits non-zero when a check failed.
"""
import json
import os
import subprocess
import sys

from tally import check, summary

LOCKED = ("The system keychain is locked, so saved API keys can't be read and chats are sent without them. "
          "Unlock it (in Passwords and Keys, or by signing in again), then open this page again.")

# Under the leak checker, libsecret's own leak of the unlock prompt that nobody answers is skipped; matching
# it by name needs full stacks at each allocation.
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "libsecret.supp")
ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0"]))
ENV["LSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=" + SUPPRESSIONS]))


def invoke(cli, name):
    run = subprocess.run([cli, "invoke", name], capture_output=True, text=True, timeout=120, env=ENV)
    if run.returncode != 0:
        check(False, f"{name} exited {run.returncode}: {run.stderr}")
        return None
    return json.loads(run.stdout)


def openai_has_key(cli):
    listed = invoke(cli, "cloud_connections") or []
    return next((c["hasKey"] for c in listed if c["id"] == "openai"), None)


def main():
    cli = sys.argv[1]
    service = invoke(cli, "plugin:app|identifier")
    subprocess.run(["secret-tool", "store", "--label=openai", "service", service, "account", "provider:openai"],
                   input=b"sk-locked-test", check=True, timeout=60)
    check(openai_has_key(cli) is True, "the saved key is found while the keychain is open")
    check(invoke(cli, "keychain_notice") is None, "no notice while the keychain is open")

    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/aliases/default"],
                   check=True, capture_output=True, timeout=60)
    check(openai_has_key(cli) is False, "a locked keychain gives no key, and no error")
    notice = invoke(cli, "keychain_notice")
    check(notice == LOCKED, f"the notice says the keychain is locked: {notice!r}")

    return summary()


if __name__ == "__main__":
    sys.exit(main())
