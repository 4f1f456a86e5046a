#!/usr/bin/python3
"""Account start-up benchmark: from process start to the window's first paint for a computer that is
signed in while the account website holds back its profile answer, beside the same program signed out,
each started 9 times, alternating, on a virtual display with a keyring of its own. The target: the
signed-in median within 1.05x the signed-out one, since nothing before the first paint waits for the
network. The load probe is bench/startup.py's.

    bench/account_start.py BUILD_DIR [RUNS]

The website is tests/peers/account_site.py over TLS as the build's own origin, reached through the
test flavour's pinned hosts. Not a test: it prints figures and always exits 0 once it has them.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

import startup

TARGET_RATIO = 1.05
HOST = "velmoran.app"
SERVICE = "com.velmoran.app.test"
TOKEN = "dt_bench_account_start"


def on_display(argv):
    """Re-runs this script on a virtual display, inside a private bus with an unlocked keyring."""
    if os.environ.get("VELMORAN_BENCH_DISPLAY") == "1":
        return
    if not shutil.which("xvfb-run"):
        sys.exit("account_start.py: xvfb-run is missing (scripts/setup installs xvfb)")
    env = dict(os.environ, VELMORAN_BENCH_DISPLAY="1")
    keyring = os.path.join(startup.SOURCE, "tests", "support", "with-keyring.sh")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24 -nolisten tcp", keyring, sys.executable, *argv]
    sys.exit(subprocess.run(command, env=env).returncode)


def certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Velmoran bench CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "leaf.csr", "-subj", f"/CN={HOST}")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "cert.pem", "-days", "2", "-extfile", "ext.cnf")
    return [os.path.join(folder, n) for n in ("ca.pem", "cert.pem", "key.pem")]


class Site:
    def __init__(self, folder):
        ca, cert, key = certificates(folder)
        self.ca = ca
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(startup.SOURCE, "tests", "peers", "account_site.py"), "--tls-cert", cert,
             "--tls-key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        _, port, control = self.process.stdout.readline().decode().split()
        self.pin = f"{HOST}=127.0.0.1:{port}"
        self.control_port = int(control)

    def control(self, path, body):
        request = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", json.dumps(body).encode(),
                                         method="POST")
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=30) as answer:
            return answer.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def keep_token(present):
    if present:
        subprocess.run(["secret-tool", "store", "--label=bench", "service", SERVICE, "account", "account:device_token"],
                       input=TOKEN.encode(), check=True)
    else:
        subprocess.run(["secret-tool", "clear", "service", SERVICE, "account", "account:device_token"], check=False)


def main():
    on_display(sys.argv)
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 9
    command = [os.path.join(build, "velmoran")]
    root = tempfile.mkdtemp(prefix="velmoran-account-start-")
    site = Site(root)
    try:
        site.control("/tokens", {"add": TOKEN})
        envs = {}
        for name in ("signed in", "signed out"):
            env = startup.environment(os.path.join(root, name.replace(" ", "-")))
            env.update(VELMORAN_TEST_HOSTS=site.pin, VELMORAN_TEST_CA=site.ca)
            envs[name] = env
        held = 0

        def once(name):
            nonlocal held
            keep_token(name == "signed in")
            if name == "signed in":
                held += 1
                site.control("/script", {"route": "profile", "answers": [{"hold": f"start-{held}", "pass": True}]})
            frame, _, _ = startup.run_once(command, envs[name])
            if name == "signed in":
                site.control("/release", {"hold": f"start-{held}"})
            return frame

        # The first start of each builds its store, font and web caches; it is not what users wait for.
        for name in envs:
            once(name)
        results = {name: [] for name in envs}
        for i in range(runs):
            order = list(envs) if i % 2 == 0 else list(reversed(envs))
            for name in order:
                results[name].append(once(name))
    finally:
        keep_token(False)
        site.stop()
        shutil.rmtree(root, ignore_errors=True)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"from process start to the first frame with text, {runs} runs each, alternating (ms); "
          f"load average {load} on {os.cpu_count()} cores")
    print(f"{'start':<12} {'median':>10}{'min':>10}{'max':>10}")
    medians = {}
    for name, frames in results.items():
        medians[name] = statistics.median(frames)
        print(f"{name:<12} {medians[name]:10.1f}{min(frames):10.1f}{max(frames):10.1f}")
    ratio = medians["signed in"] / medians["signed out"]
    verdict = "met" if ratio <= TARGET_RATIO else "NOT met"
    print(f"signed in / signed out, while the profile answer is held: {ratio:.3f}x (target <= {TARGET_RATIO}x: {verdict})")


if __name__ == "__main__":
    main()
