#!/usr/bin/python3
"""cloud_chat through velmoran-cli beside curl -N, both reading the same local peer.

    bench/chat.py BUILD/velmoran-cli [--big-mb 100] [--huge-mb 1000] [--stamped 2000] [--cancels 50]
                                     [--runs 7] [--marginal-runs 11] [--latency-rounds 3]

The peer (tests/peers/http_peer.py) plays an OpenAI-compatible server of one's own; the app reaches it
as a custom connection saved through cloud_connection_save in a data folder made for the run.

- added latency: the peer stamps each event with CLOCK_MONOTONIC right before its send, about one a
  millisecond; each side reads its standard output as it arrives and subtracts the stamp from the time
  of the read. The two sides alternate for --latency-rounds rounds and their samples are pooled, so
  both p99s come from the same stretch of the machine's load. Target: the app's median at most 1 ms
  and its p99 at most 5 ms above curl's.
- large answers to /dev/null: real delta events (chat.completion.chunk with quotes, backslashes, tabs,
  line breaks, accented letters, CJK and emoji in the content, cut anywhere) of 1 MB, --big-mb and
  --huge-mb; medians of alternating runs of the app and curl: --runs of them at 1 MB, and at least
  --marginal-runs at the two sizes the marginal cost comes from. A 1 GB answer takes each side only a
  few tenths of a second here, and single runs of either side spread by half of that on a shared
  machine, so a median of three leaves the marginal's ratio anywhere in about 0.84-1.55 for the same
  two binaries; eleven runs bring that to about 0.95-1.38 (the 10th to 90th percentile, resampled from
  fifteen pairs at load 14).
  Both sides get the same number of runs, in the same rounds. Printed: wall times, the ratio at
  --big-mb (target: within 1.5 times), the marginal cost per MB from --big-mb to --huge-mb of each side
  and its ratio (target: at most 1.3 times curl's), and the app's peak RSS at --big-mb minus that at
  1 MB (target: under 8 MiB). A second line does the same with a body of plain "x" bytes, which has
  nothing to escape or check, for comparison with earlier figures.
- cancel to reply: cloud_chat_cancel sent while an answer streams, until the chat's reply; median and
  p99 reported.

Not run in CI: it measures the machine as much as the code.
"""

import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "http_peer.py")
BODY = {"stream": True, "model": "m", "messages": [{"role": "user", "content": "hi"}]}


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class Peer:
    def __init__(self, answer, folder):
        script = {"routes": [{"method": "POST", "path": "/v1/chat/completions", "answers": [answer]}]}
        path = os.path.join(folder, "script-%d.json" % id(self))
        with open(path, "w") as f:
            json.dump(script, f)
        self.process = subprocess.Popen(["/usr/bin/python3", PEER, "--script", path], stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise SystemExit("the peer did not start: %r" % line)
        self.base = "http://127.0.0.1:%d/v1" % int(line.split()[1])

    def close(self):
        self.process.terminate()
        self.process.wait()


class App:
    def __init__(self, cli, folder):
        self.cli = cli
        self.env = dict(os.environ)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            self.env[name] = os.path.join(folder, name.lower())
        self.env["HOME"] = folder
        # The single-instance lock lives there: a run of its own must not meet another tool's.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(folder, "run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)

    def invoke(self, name, args):
        done = subprocess.run([self.cli, "invoke", name, json.dumps(args)], env=self.env, capture_output=True)
        if done.returncode != 0:
            raise SystemExit("%s failed: %s" % (name, done.stderr.decode()))
        return json.loads(done.stdout)

    def connect(self, peer):
        saved = self.invoke("cloud_connection_save",
                            {"connection": {"kind": "custom", "name": "Bench",
                                            "settings": {"baseUrl": peer.base, "models": ["m"]}}})
        return saved["connection"]["id"]

    def chat_args(self, connection, request="bench"):
        return {"requestId": request, "connectionId": connection, "model": "m", "body": BODY,
                "onChunk": "__CHANNEL__:1"}

    def chat_command(self, connection):
        return [self.cli, "invoke", "cloud_chat", json.dumps(self.chat_args(connection)), "--channels"]


def curl_command(url, *headers):
    command = ["curl", "-sN", "-X", "POST", "-H", "content-type: application/json", "-d", json.dumps(BODY)]
    for header in headers:
        command += ["-H", header]
    return command + [url]


def stamps_from(fd, decode, until=None):
    """For every stamp read from fd, up to its end or up to a line beginning with the bytes `until`, the
    microseconds from the stamp to its read."""
    pending, out = b"", []
    while True:
        select.select([fd], [], [])
        data = os.read(fd, 1 << 16)
        at = now_ns()
        if not data:
            break
        pending += data
        lines = pending.split(b"\n")
        pending = lines.pop()
        for text in decode(lines):
            for part in text.split("data: ")[1:]:
                stamp = part.strip()
                if stamp.isdigit():
                    out.append((at - int(stamp)) / 1000.0)
        if until is not None and any(line.startswith(until) for line in lines):
            break
    return out


def stamped_latencies(command, env, decode):
    """Every stamp in the output of a command and the time it was read, in microseconds."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE)
    out = stamps_from(process.stdout.fileno(), decode)
    process.wait()
    return out


def app_lines(lines):
    for line in lines:
        if line.startswith(b'{"channel"'):
            yield json.loads(line)["message"]


def curl_lines(lines):
    for line in lines:
        yield line.decode() + "\n"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def added_latency(ours, theirs):
    """The line that reports the app's stamp-to-read times against curl's, with the targets."""
    added_median = statistics.median(ours) - statistics.median(theirs)
    added_p99 = percentile(ours, 0.99) - percentile(theirs, 0.99)
    return ("latency us: app median %.0f p99 %.0f; curl median %.0f p99 %.0f; added median %.0f (< 1000) "
            "p99 %.0f (< 5000)" % (statistics.median(ours), percentile(ours, 0.99), statistics.median(theirs),
                                   percentile(theirs, 0.99), added_median, added_p99))


def timed(command, env):
    """Wall seconds and peak RSS in KiB of one run with its output thrown away."""
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit("%s failed" % command[0])
    return time.monotonic() - start, usage.ru_maxrss


def timed_side_by_side(ours, theirs, env, runs):
    """The medians of `runs` alternating runs of each command: (wall, RSS) for ours, wall for theirs.
    One run says little on a shared machine; alternating gives both the same conditions."""
    walls, peaks, others = [], [], []
    for _ in range(runs):
        wall, peak = timed(ours, env)
        walls.append(wall)
        peaks.append(peak)
        others.append(timed(theirs, env)[0])
    return (statistics.median(walls), statistics.median(peaks)), statistics.median(others)


def large_answers(content, sizes, big, huge):
    """The line that reports the large answers of one kind of content against curl's."""
    (app_small, rss_small), curl_small = sizes[1]
    (app_big, rss_big), curl_big = sizes[big]
    (app_huge, _), curl_huge = sizes[huge]
    app_per_mb = (app_huge - app_big) * 1000 / (huge - big)
    curl_per_mb = (curl_huge - curl_big) * 1000 / (huge - big)
    # A 1 MB answer costs each side little more than its own start, so the two show what of the
    # large answer's time is start-up rather than the answer itself.
    return ("%s: 1 MB app %.3f s curl %.3f s; %d MB app %.2f s curl %.2f s ratio %.2f (< 1.5); "
            "%d MB app %.2f s curl %.2f s; marginal ms/MB app %.3f curl %.3f ratio %.2f (< 1.3); "
            "peak RSS %d MB minus 1 MB: %.1f MiB (< 8)"
            % (content, app_small, curl_small, big, app_big, curl_big, app_big / curl_big, huge, app_huge,
               curl_huge, app_per_mb, curl_per_mb, app_per_mb / curl_per_mb if curl_per_mb > 0 else 0, big,
               (rss_big - rss_small) / 1024.0))


def cancels(app, connection, rounds):
    process = subprocess.Popen([app.cli, "batch"], env=app.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line, out = 0, []
    for i in range(rounds):
        args = app.chat_args(connection, "cancel-%d" % i)
        process.stdin.write(("cloud_chat %s &\n" % json.dumps(args)).encode())
        process.stdin.flush()
        line += 1
        chat_line = line
        while not process.stdout.readline().startswith(b'{"channel"'):
            pass
        start = now_ns()
        process.stdin.write(('cloud_chat_cancel {"requestId":"cancel-%d"}\n' % i).encode())
        process.stdin.flush()
        line += 1
        while True:
            reply = json.loads(process.stdout.readline())
            if reply.get("line") == chat_line:
                out.append((now_ns() - start) / 1e6)
                break
    process.stdin.close()
    process.wait()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--big-mb", type=int, default=100)
    parser.add_argument("--huge-mb", type=int, default=1000)
    parser.add_argument("--latency-rounds", type=int, default=3)
    parser.add_argument("--stamped", type=int, default=2000)
    parser.add_argument("--cancels", type=int, default=50)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--marginal-runs", type=int, default=11)
    options = parser.parse_args()
    if not shutil.which("curl"):
        raise SystemExit("curl is needed")

    folder = tempfile.mkdtemp(prefix="velmoran-bench-chat-")
    app = App(options.cli, folder)
    peers = []
    try:
        stamped = Peer({"stamp": True, "headers": [["Content-Type", "text/event-stream"]],
                        "chunks": [{"data": "data: {mono_ns}\n\n", "delay_ms": 1}] * options.stamped}, folder)
        peers.append(stamped)
        connection = app.connect(stamped)
        ours, theirs = [], []
        for _ in range(options.latency_rounds):
            ours += stamped_latencies(app.chat_command(connection), app.env, app_lines)
            theirs += stamped_latencies(curl_command(stamped.base + "/chat/completions"), app.env, curl_lines)
        print(added_latency(ours, theirs))

        for content in ("deltas", "x"):
            sizes = {}
            for mb in (1, options.big_mb, options.huge_mb):
                runs = options.runs if mb == 1 else max(options.runs, options.marginal_runs)
                peer = Peer({"headers": [["Content-Type", "text/event-stream"]],
                             "big": {"bytes": mb * 1_000_000, "chunk": 1 << 16, "content": content}}, folder)
                peers.append(peer)
                connection = app.connect(peer)
                sizes[mb] = timed_side_by_side(app.chat_command(connection),
                                               curl_command(peer.base + "/chat/completions"), app.env, runs)
                peer.close()
                peers.remove(peer)
            print(large_answers(content, sizes, options.big_mb, options.huge_mb))
        slow = Peer({"headers": [["Content-Type", "text/event-stream"]],
                     "chunks": [{"data": "data: x\n\n", "delay_ms": 5}] * 100000}, folder)
        peers.append(slow)
        waits = cancels(app, app.connect(slow), options.cancels)
        print("cancel to reply ms: median %.2f p99 %.2f" % (statistics.median(waits), percentile(waits, 0.99)))
    finally:
        for peer in peers:
            peer.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
