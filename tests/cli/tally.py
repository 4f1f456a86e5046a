"""The checks of the tool's script tests: each check counted, each failure printed as it happens, and
one closing line "N passed, N failed" with the exit code (non-zero when a check failed or none ran)."""

import os
import subprocess

passed = 0
failed = 0


def check(condition, what):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAILED:", what)


def summary():
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


def cli_in_fresh_folders(cli, root):
    """A runner of the tool with HOME and the XDG folders made empty under `root`, and no session bus
    or display: it answers (exit code, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        env[name] = os.path.join(root, sub)
    os.chmod(os.path.join(root, "run"), 0o700)

    def run(*args):
        done = subprocess.run([cli, *args], env=env, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    return run
