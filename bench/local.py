#!/usr/bin/python3
"""Local chat through velmoran-cli batch beside curl -N, both reading one fake llama-server.

    bench/local.py BUILD_DIR [--pieces 2000] [--runs 5] [--starts 20] [--cancels 50]

The fake (tests/peers/fake_llama_server.cpp, built as BUILD_DIR/fake-engine/bin/llama-server) is
installed as the cpu engine build of a data folder made for the run, and the model's head is its script.

- added latency: a batch starts the server, then each run streams --pieces pieces about 1 ms apart, each
  stamped with CLOCK_MONOTONIC by the fake right before its send. curl -N reads the same server with the
  key from the fake's record; the runs alternate, --runs of each. Each side subtracts the stamp from the
  time it read the line (the batch flushes every line). Target: the app's median at most 1 ms and its
  p99 at most 5 ms above curl's.
- then BUILD_DIR/bench/bench_local on the headless core: registration time minus the fake's first 200,
  server_stop to the process gone, and local_chat_cancel to the fake seeing the close (target: p99 under
  10 ms).

Not run in CI: it measures the machine as much as the code.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from chat import App, added_latency, app_lines, curl_command, curl_lines, stamped_latencies, stamps_from

ENGINE_TAG = "b12110"  # the engine build the runtime looks for


def install_engine(data_dir, build):
    """The fake as an installed, checked cpu build, finding its library through LD_LIBRARY_PATH."""
    folder = os.path.join(data_dir, "runtime", ENGINE_TAG, "cpu", "bin")
    os.makedirs(folder)
    shutil.copy(os.path.join(build, "fake-engine", "bin", "llama-server"), folder)
    shutil.copy(os.path.join(build, "fake-engine", "lib", "libfakeengine.so"), folder)
    open(os.path.join(data_dir, "runtime", ENGINE_TAG, "cpu", "ready-signed"), "w").close()


def write_model(data_dir, model_id, record, script):
    """A model file m.gguf whose head is the fake's script, recording to `record`."""
    folder = os.path.join(data_dir, "models", model_id)
    os.makedirs(folder)
    with open(os.path.join(folder, "m.gguf"), "w") as f:
        f.write("record=%s\n%send\n" % (record, "".join(line + "\n" for line in script)))


def recorded(record, name):
    """The fake's first value under `name`."""
    with open(record) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == name:
                return parts[1]
    raise SystemExit("the fake recorded no %s" % name)


class Batch:
    """velmoran-cli batch, read as raw lines so the stamps are read when they arrive."""

    def __init__(self, app):
        self.process = subprocess.Popen([app.cli, "batch"], env=app.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.fd = self.process.stdout.fileno()
        self.lines = 0

    def send(self, name, args):
        self.process.stdin.write(("%s %s\n" % (name, json.dumps(args))).encode())
        self.process.stdin.flush()
        self.lines += 1
        return b'{"line":%d,' % self.lines

    def reply(self, name, args):
        """The reply of a call, after the lines printed before it."""
        until = self.send(name, args)
        pending = b""
        while True:
            data = os.read(self.fd, 1 << 16)
            if not data:
                raise SystemExit("the batch ended before %s replied" % name)
            pending += data
            for line in pending.split(b"\n")[:-1]:
                if line.startswith(until):
                    answer = json.loads(line)
                    if "reply" not in answer:
                        raise SystemExit("%s failed: %s" % (name, answer.get("error")))
                    return answer["reply"]
            pending = pending[pending.rfind(b"\n") + 1:]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def latencies(app, build, folder, options):
    data_dir = os.path.join(app.env["XDG_DATA_HOME"], "com.velmoran.app")
    install_engine(data_dir, build)
    record = os.path.join(folder, "stamped.txt")
    write_model(data_dir, "stamped", record,
                ["stamp=1", "piece=data: {mono_ns}\\n\\n", "pause_ms=1", "repeat=%d" % options.pieces])
    batch = Batch(app)
    try:
        server = batch.reply("server_start", {"request": {"role": "chat-bench", "modelId": "stamped",
                                                          "backend": "cpu", "contextSize": 4096},
                                              "file": "m.gguf"})
        url = "http://127.0.0.1:%d/v1/chat/completions" % server["port"]
        curl = curl_command(url, "Authorization: Bearer " + recorded(record, "key"))
        ours, theirs = [], []
        for run in range(options.runs):
            until = batch.send("local_chat", {"requestId": "run-%d" % run, "role": "chat-bench",
                                              "body": {"stream": True, "messages": []},
                                              "onChunk": "__CHANNEL__:1"})
            ours += stamps_from(batch.fd, app_lines, until)
            theirs += stamped_latencies(curl, app.env, curl_lines)
        for side, values in (("app", ours), ("curl", theirs)):
            if len(values) != options.pieces * options.runs:
                raise SystemExit("%s read %d stamps of %d" % (side, len(values), options.pieces * options.runs))
        print("%d runs of %d pieces each side, alternating" % (options.runs, options.pieces))
        print(added_latency(ours, theirs))
        batch.reply("server_stop", {"role": "chat-bench"})
    finally:
        batch.close()


def headless(build, folder, options):
    data_dir = os.path.join(folder, "headless")
    install_engine(data_dir, build)
    registered = os.path.join(folder, "registered.txt")
    cancelled = os.path.join(folder, "cancelled.txt")
    write_model(data_dir, "reg", registered, ["health_503=2"])
    write_model(data_dir, "cancel", cancelled, ["piece=data: x\\n\\n", "pause_ms=1", "repeat=100000000"])
    done = subprocess.run([os.path.join(build, "bench", "bench_local"), data_dir, registered, cancelled,
                           str(options.starts), str(options.cancels)])
    if done.returncode != 0:
        raise SystemExit("bench_local failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pieces", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--cancels", type=int, default=50)
    options = parser.parse_args()
    if not shutil.which("curl"):
        raise SystemExit("curl is needed")
    build = os.path.abspath(options.build)
    folder = tempfile.mkdtemp(prefix="velmoran-bench-local-")
    try:
        latencies(App(os.path.join(build, "velmoran-cli"), folder), build, folder, options)
        headless(build, folder, options)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
