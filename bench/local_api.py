#!/usr/bin/python3
"""The local API's forward beside a direct read of the same fake llama-server, and its gate under wrk.

    tests/support/with-keyring.sh bench/local_api.py BUILD_DIR [--pieces 2000] [--runs 5] [--mib 100]

velmoran-cli batch starts a model server on the fake (tests/peers/fake_llama_server.cpp, installed as
the cpu engine build of a data folder made for the run) and the local API; this script answers each
"local-api-request" as the frontend does for a local model, with a forward line to that server.

- added latency per chunk: --pieces pieces about 1 ms apart, each stamped with CLOCK_MONOTONIC by the
  fake right before its send, read by curl -N directly and through the local API, --runs of each,
  alternating. Target: median under 1 ms and p99 under 5 ms above the direct read.
- throughput: a --mib MiB stream of 64 KiB pieces, read by curl both ways. Target: at least 0.9 of the
  direct rate.
- the head path: BUILD_DIR/bench/bench_local_api streams lines through local_api_send on the headless
  core (lines per second, per-line latency).
- requests per second of /health and of a wrong key's 401, with wrk when it is installed.

The key lives in the credential store, hence the private keyring. Not run in CI: it measures the machine
as much as the code.
"""

import argparse
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from chat import App, added_latency, curl_lines, stamped_latencies
from local import install_engine, recorded, write_model

ROLE = "chat-api-bench"
PIECE_BYTES = 64 << 10


class FrontendBatch:
    """velmoran-cli batch with a reader thread that answers local API requests by forwarding them."""

    def __init__(self, app):
        self.process = subprocess.Popen([app.cli, "batch"], env=app.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.lines = 0
        self.lock = threading.Lock()
        self.replies = {}
        self.arrived = threading.Condition(self.lock)
        self.forwarded = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def write(self, name, args):
        with self.lock:
            self.lines += 1
            number = self.lines
            self.process.stdin.write(("%s %s\n" % (name, json.dumps(args))).encode())
            self.process.stdin.flush()
        return number

    def read(self):
        for raw in self.process.stdout:
            message = json.loads(raw)
            if message.get("event") == "local-api-request":
                request = message["payload"]
                line = {"forward": {"role": ROLE, "path": "/v1/chat/completions", "body": request["body"]}}
                self.write("local_api_send", {"id": request["id"], "line": json.dumps(line)})
                self.forwarded += 1
            elif "line" in message:
                with self.arrived:
                    self.replies[message["line"]] = message
                    self.arrived.notify_all()

    def reply(self, name, args):
        number = self.write(name, args)
        with self.arrived:
            self.arrived.wait_for(lambda: number in self.replies)
            answer = self.replies.pop(number)
        if "reply" not in answer:
            raise SystemExit("%s failed: %s" % (name, answer.get("error")))
        return answer["reply"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def curl(url, key, out=None):
    command = ["curl", "-sN", "-X", "POST", "-H", "content-type: application/json", "-H",
               "Authorization: Bearer " + key, "-d", json.dumps({"stream": True, "messages": []}), url]
    if out:
        command[1:1] = ["-o", out, "-w", "%{size_download} %{time_total}"]
    return command


def rate(command, env, expected):
    done = subprocess.run(command, env=env, capture_output=True, check=True)
    size, seconds = done.stdout.decode().split()
    if int(size) < expected:
        raise SystemExit("a stream ended at %s bytes of %d" % (size, expected))
    return int(size) / float(seconds)


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def wrk_rate(url, header=None):
    command = ["wrk", "-t2", "-c32", "-d5s", url]
    if header:
        command[1:1] = ["-H", header]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    found = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
    return float(found.group(1)) if found else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--pieces", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=100)
    options = parser.parse_args()
    if not shutil.which("curl"):
        raise SystemExit("curl is needed")
    build = os.path.abspath(options.build)
    folder = tempfile.mkdtemp(prefix="velmoran-bench-local-api-")
    try:
        app = App(os.path.join(build, "velmoran-cli"), folder)
        data_dir = os.path.join(app.env["XDG_DATA_HOME"], "com.velmoran.app")
        install_engine(data_dir, build)
        stamped = os.path.join(folder, "stamped.txt")
        bulk = os.path.join(folder, "bulk.txt")
        write_model(data_dir, "stamped", stamped,
                    ["stamp=1", "piece=data: {mono_ns}\\n\\n", "pause_ms=1", "repeat=%d" % options.pieces])
        pieces = options.mib * (1 << 20) // PIECE_BYTES
        write_model(data_dir, "bulk", bulk, ["piece=data: %s\\n\\n" % ("x" * (PIECE_BYTES - 8)),
                                             "repeat=%d" % pieces])
        batch = FrontendBatch(app)
        try:
            port = batch.reply("local_api_start", {"port": 0, "cors": False})
            key = batch.reply("local_api_key", {"regenerate": False})
            through = "http://127.0.0.1:%d/v1/chat/completions" % port

            server = batch.reply("server_start", {"request": {"role": ROLE, "modelId": "stamped",
                                                              "backend": "cpu", "contextSize": 4096},
                                                  "file": "m.gguf"})
            direct = "http://127.0.0.1:%d/v1/chat/completions" % server["port"]
            direct_key = recorded(stamped, "key")
            ours, theirs = [], []
            for _ in range(options.runs):
                theirs += stamped_latencies(curl(direct, direct_key), app.env, curl_lines)
                ours += stamped_latencies(curl(through, key), app.env, curl_lines)
            for side, values in (("through the local API", ours), ("direct", theirs)):
                if len(values) != options.pieces * options.runs:
                    raise SystemExit("%s read %d stamps of %d" % (side, len(values), options.pieces * options.runs))
            print("%d runs of %d stamped pieces each way, alternating" % (options.runs, options.pieces))
            print(added_latency(ours, theirs).replace("app ", "local API ").replace("curl ", "direct "))
            batch.reply("server_stop", {"role": ROLE})

            server = batch.reply("server_start", {"request": {"role": ROLE, "modelId": "bulk",
                                                              "backend": "cpu", "contextSize": 4096},
                                                  "file": "m.gguf"})
            direct = "http://127.0.0.1:%d/v1/chat/completions" % server["port"]
            direct_key = recorded(bulk, "key")
            expected = pieces * PIECE_BYTES
            ours, theirs = [], []
            for _ in range(3):
                theirs.append(rate(curl(direct, direct_key, os.devnull), app.env, expected))
                ours.append(rate(curl(through, key, os.devnull), app.env, expected))
            print("throughput of a %d MiB stream: local API %.0f MB/s, direct %.0f MB/s, ratio %.2f (>= 0.9)"
                  % (options.mib, median(ours) / 1e6, median(theirs) / 1e6, median(ours) / median(theirs)))
            batch.reply("server_stop", {"role": ROLE})

            if shutil.which("wrk"):
                health = wrk_rate("http://127.0.0.1:%d/health" % port)
                refused = wrk_rate("http://127.0.0.1:%d/v1/models" % port, "Authorization: Bearer vm-wrong")
                print("wrk, 2 threads, 32 connections: /health %.0f requests/s, wrong key (401) %.0f requests/s"
                      % (health, refused))
            else:
                print("wrk is not installed: the gate's request rates are not measured")
            batch.reply("local_api_stop", {})
        finally:
            batch.close()
        done = subprocess.run([os.path.join(build, "bench", "bench_local_api")])
        if done.returncode != 0:
            raise SystemExit("bench_local_api failed")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
