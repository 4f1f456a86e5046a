"""A fresh HOME and XDG folders for velmoran-cli, as on a machine where it never ran, and the runner that
starts it there."""
import os
import subprocess


def fresh_env(root):
    """The environment with HOME and the XDG folders below `root` (made), no session bus and no display."""
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        env[name] = os.path.join(root, sub)
    os.chmod(os.path.join(root, "run"), 0o700)
    return env


def runner(cli, env):
    """run(*args) -> (exit code, stdout, stderr) of velmoran-cli in `env`, with no standard input."""
    def run(*args):
        done = subprocess.run([cli, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    return run
