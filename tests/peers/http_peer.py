"""A scripted HTTP/1.1 server for the network tests.

    /usr/bin/python3 http_peer.py --script SCRIPT.json [--tls-cert CERT.pem --tls-key KEY.pem]
                                  [--requests-log FILE] [--ipv6] [--bind ADDRESS] [--port N]
                                  [--exit-with-stdin [--owns-dir DIR]]

Binds 127.0.0.1 (or ::1, or --bind's address) on a port the system picks (or --port's), prints "PORT <n>"
and serves every connection on
its own thread, with keep-alive. Standard library only: it must run on any stock Python 3 and share
nothing with the client it tests.

The script:
    {"routes": [{"method": "GET" | "*", "path": "/exact" | "prefix": "/p", "headers": {name: value},
                 "answers": [ANSWER, ...]}],
     "default": ANSWER}
or, for a plain TCP peer that speaks no HTTP:
    {"raw": {"echo": bool, "record": bool, "after_end": text}}
which echoes every byte at once when "echo" is set, and once the client has shut its side down logs
{"raw_b64": everything it sent, "connection": serial} when "record" is set, then sends "after_end" and
closes.
A route's answers serve successive matching requests in order, the last one repeating. A "path" with
a "?" is compared with the whole request target, one without only with the part before the query; a
"prefix" is compared with the start of the whole target. A route with "headers" matches only requests that
carry each of them with exactly that value (names in any case). Without a match: the default, else a 404.

An ANSWER (every member optional):
    status, reason, headers [[name, value], ...]     the head, headers sent as given and in order
    body | body_b64 | chunks | repeat | sse | big    where the body comes from (at most one)
        chunks [{"data" | "data_b64", "delay_ms"}]   one send per chunk, after its delay
        repeat {"count", "data" | "data_b64"}        count chunks of the same data, no delays
        sse [{"event", "data", "delay_ms"}]          one event per send; text/event-stream
        big {"bytes", "chunk", "content"}            bytes of "x" from one buffer, chunk bytes a send;
                                                     content "deltas": OpenAI-style delta events
                                                     instead (quotes, backslashes, tabs, line breaks,
                                                     accented letters, CJK, emoji), cut anywhere,
                                                     inside characters too, and ending on a whole event
    chunked                                          chunked framing (the default for sse and stamp)
    content_length                                   false: no length, the close ends the body;
                                                     a number: that length, whatever is sent
    stamp                                            "{mono_ns}" in a chunk becomes CLOCK_MONOTONIC
                                                     in nanoseconds, read just before its send;
                                                     "{mono_ns_20}" the same in 20 digits, zeros
                                                     first, for bodies whose lengths are fixed
    delay_head_ms                                    wait before the head
    stall_before_head, stall_after_head              read the request (and send the head), then
                                                     nothing until the client goes away
    stall_after_bytes n, reset_after_bytes n         n body bytes, then silence, or a reset
    close_without_answer                             close as soon as the request is read
A Content-Length or Transfer-Encoding among the scripted headers replaces the one the peer would add.

A raw peer logs every accepted connection as {"arrived": serial} before it reads from it. Each request
is appended to the requests log as one JSON line (method, target, version, headers,
body_b64, mono_ns: when its head was complete, connection: the serial number of its connection) and
flushed before the answer goes out, so a client that has its answer can read its request there. A
connection the peer held open (a stall or a cut without a reset) adds {"left": serial} once its
client has closed it.
SIGTERM ends the process at once; with --exit-with-stdin so does the end of standard input, which
is how a test process that dies without cleaning up still takes its peers (and, with --owns-dir,
their files) with it.
"""

import argparse
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import sys
import threading
import time

# A request head beyond this is a client bug, not a test.
MAX_HEAD_BYTES = 1 << 20
# Request bodies are held in memory and logged whole.
MAX_BODY_BYTES = 256 << 20
STAMP = b"{mono_ns}"
STAMP_20 = b"{mono_ns_20}"
BODY_SOURCES = ("body", "body_b64", "chunks", "repeat", "sse", "big")
ANSWER_MEMBERS = {
    "status", "reason", "headers", "body", "body_b64", "content_length", "chunked", "chunks", "repeat",
    "sse", "stall_before_head", "stall_after_head", "stall_after_bytes", "reset_after_bytes",
    "close_without_answer", "delay_head_ms", "stamp", "big",
}


class ScriptError(Exception):
    pass


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def expect(condition, where, what):
    if not condition:
        raise ScriptError(f"{where}: {what}")


def expect_count(value, where, what):
    expect(isinstance(value, int) and not isinstance(value, bool) and value >= 0, where,
           f"{what} must be a whole number of at least 0")


def piece_data(item, where):
    if "data_b64" in item:
        return base64.b64decode(item["data_b64"], validate=True)
    expect(isinstance(item.get("data", ""), str), where, "data must be text")
    return item.get("data", "").encode()


def sse_event(item, where):
    expect(isinstance(item, dict), where, "an event must be an object")
    unknown = set(item) - {"event", "data", "delay_ms"}
    expect(not unknown, where, f"unknown members {sorted(unknown)}")
    text = ""
    if "event" in item:
        text += f"event: {item['event']}\n"
    for line in str(item.get("data", "")).split("\n"):
        text += f"data: {line}\n"
    return (text + "\n").encode()


class Answer:
    """One scripted answer, checked and turned into bytes once, when the script is read."""

    def __init__(self, spec, where):
        expect(isinstance(spec, dict), where, "an answer must be an object")
        unknown = set(spec) - ANSWER_MEMBERS
        expect(not unknown, where, f"unknown members {sorted(unknown)}")
        sources = [k for k in BODY_SOURCES if k in spec]
        expect(len(sources) <= 1, where, f"more than one body source: {sources}")

        self.status = spec.get("status", 200)
        expect_count(self.status, where, "status")
        self.reason = spec.get("reason", http.client.responses.get(self.status, "Status"))
        self.headers = []
        for pair in spec.get("headers", []):
            expect(isinstance(pair, list) and len(pair) == 2 and all(isinstance(p, str) for p in pair),
                   where, "headers must be [name, value] pairs of text")
            self.headers.append((pair[0], pair[1]))
        for key in ("delay_head_ms", "stall_after_bytes", "reset_after_bytes"):
            if key in spec:
                expect_count(spec[key], where, key)
        self.delay_head = spec.get("delay_head_ms", 0) / 1000
        self.stall_before_head = bool(spec.get("stall_before_head"))
        self.stall_after_head = bool(spec.get("stall_after_head"))
        self.close_without_answer = bool(spec.get("close_without_answer"))
        self.stamp = bool(spec.get("stamp"))
        self.cut = None  # (body bytes, "stall" | "reset")
        if "stall_after_bytes" in spec:
            self.cut = (spec["stall_after_bytes"], "stall")
        if "reset_after_bytes" in spec:
            expect(self.cut is None, where, "stall_after_bytes and reset_after_bytes together")
            self.cut = (spec["reset_after_bytes"], "reset")

        # The body as a list of (bytes, delay in seconds), or, for repeat and big, a recipe.
        self.pieces = []
        self.repeat = None
        self.big = None
        if "body" in spec:
            expect(isinstance(spec["body"], str), where, "body must be text")
            self.pieces = [(spec["body"].encode(), 0)]
        elif "body_b64" in spec:
            self.pieces = [(base64.b64decode(spec["body_b64"], validate=True), 0)]
        elif "chunks" in spec:
            for i, item in enumerate(spec["chunks"]):
                at = f"{where}.chunks[{i}]"
                expect(isinstance(item, dict), at, "a chunk must be an object")
                unknown = set(item) - {"data", "data_b64", "delay_ms"}
                expect(not unknown, at, f"unknown members {sorted(unknown)}")
                self.pieces.append((piece_data(item, at), item.get("delay_ms", 0) / 1000))
        elif "sse" in spec:
            for i, item in enumerate(spec["sse"]):
                self.pieces.append((sse_event(item, f"{where}.sse[{i}]"), item.get("delay_ms", 0) / 1000))
        elif "repeat" in spec:
            r = spec["repeat"]
            expect(isinstance(r, dict) and set(r) <= {"count", "data", "data_b64"}, where,
                   "repeat is {count, data or data_b64}")
            expect_count(r.get("count"), where, "repeat.count")
            self.repeat = (r["count"], piece_data(r, where))
        elif "big" in spec:
            b = spec["big"]
            expect(isinstance(b, dict) and set(b) <= {"bytes", "chunk", "content"}, where,
                   "big is {bytes, chunk, content}")
            expect_count(b.get("bytes"), where, "big.bytes")
            chunk = b.get("chunk", 65536)
            expect_count(chunk, where, "big.chunk")
            expect(chunk > 0, where, "big.chunk must be at least 1")
            content = b.get("content", "x")
            expect(content in ("x", "deltas"), where, 'big.content is "x" or "deltas"')
            if content == "deltas":
                cycle = delta_events()
                # Whole cycles of events, so that the stream ends on a whole event.
                total = -(-b["bytes"] // len(cycle)) * len(cycle) if b["bytes"] else 0
                self.big = (total, chunk, cycle)
            else:
                self.big = (b["bytes"], chunk, None)

        if "sse" in spec and not any(n.lower() == "content-type" for n, _ in self.headers):
            self.headers.append(("Content-Type", "text/event-stream"))
        self.chunked = spec.get("chunked", "sse" in spec or self.stamp)
        length = spec.get("content_length", True)
        expect(isinstance(length, bool) or isinstance(length, int), where,
               "content_length must be false or a number")
        self.close_delimited = not self.chunked and length is False
        if self.chunked or length is False:
            self.length = None
        elif length is True:
            expect(not self.stamp, where, "a stamped body has no length known in advance")
            self.length = self.body_length()
        else:
            self.length = length

    def body_length(self):
        if self.repeat:
            return self.repeat[0] * len(self.repeat[1])
        if self.big:
            return self.big[0]
        return sum(len(data) for data, _ in self.pieces)

    def body(self):
        """The body's sends in order, as (bytes or memoryview, delay in seconds)."""
        if self.repeat:
            count, data = self.repeat
            return ((data, 0) for _ in range(count))
        if self.big:
            return big_pieces(*self.big)
        return iter(self.pieces)

    def head(self, no_body):
        lines = [f"HTTP/1.1 {self.status} {self.reason}"]
        names = {n.lower() for n, _ in self.headers}
        lines += [f"{n}: {v}" for n, v in self.headers]
        bodyless_status = self.status < 200 or self.status in (204, 304)
        if not bodyless_status and "content-length" not in names and "transfer-encoding" not in names:
            if self.chunked:
                lines.append("Transfer-Encoding: chunked")
            elif self.length is not None:
                lines.append(f"Content-Length: {self.length}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), no_body or bodyless_status

    def closes_connection(self):
        return self.close_delimited or any(
            n.lower() == "connection" and v.lower() == "close" for n, v in self.headers)


def big_pieces(total, chunk, cycle=None):
    if cycle is None:
        buffer = memoryview(b"x" * min(chunk, total))
        while total > 0:
            n = min(chunk, total)
            yield buffer[:n], 0
            total -= n
        return
    # The cycle repeated, read `chunk` bytes at a time from wherever the last send ended.
    doubled = cycle * (1 + -(-chunk // len(cycle)))
    view = memoryview(doubled)
    at = 0
    while total > 0:
        n = min(chunk, total)
        yield view[at:at + n], 0
        at = (at + n) % len(cycle)
        total -= n


DELTA_WORDS = ["the", "model", "answers", "with", "a", "stream", "of", "text", "that", "arrives", "in",
               "pieces,", "and", "code", "like", 'print("hi")', "C:\\Users\\dev", "x\ty", "line\n",
               "caf\u00e9", "na\u00efve", "Gr\u00fc\u00dfe", "\u65e5\u672c\u8a9e", "\u4e2d\u6587\u6587\u672c",
               "\U0001F600", "\U0001F680", "\"quoted\"", "{\"k\": [1, 2]}"]


def delta_events(size=1 << 20):
    """About `size` bytes of chat.completion.chunk events whose contents are a few words each, from a
    fixed seed, so every run streams the same bytes."""
    state = 12345
    events, length = [], 0
    while length < size:
        words = []
        for _ in range(1 + state % 4):
            state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
            words.append(DELTA_WORDS[(state >> 33) % len(DELTA_WORDS)])
        delta = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": "m", "choices": [{"index": 0, "delta": {"content": " ".join(words) + " "},
                                            "finish_reason": None}]}
        event = ("data: " + json.dumps(delta, ensure_ascii=False, separators=(",", ":")) + "\n\n").encode()
        events.append(event)
        length += len(event)
    return b"".join(events)


class Route:
    def __init__(self, spec, where):
        expect(isinstance(spec, dict), where, "a route must be an object")
        unknown = set(spec) - {"method", "path", "prefix", "headers", "answers"}
        expect(not unknown, where, f"unknown members {sorted(unknown)}")
        expect(("path" in spec) != ("prefix" in spec), where, "a route has either path or prefix")
        self.method = spec.get("method", "*")
        self.path = spec.get("path")
        self.prefix = spec.get("prefix")
        self.headers = spec.get("headers", {})
        expect(isinstance(self.headers, dict), where, "headers must be an object of names and values")
        answers = spec.get("answers", [])
        expect(isinstance(answers, list) and answers, where, "a route needs at least one answer")
        self.answers = [Answer(a, f"{where}.answers[{i}]") for i, a in enumerate(answers)]
        self.used = 0

    def matches(self, method, target, headers=()):
        if self.method != "*" and self.method != method:
            return False
        for name, value in self.headers.items():
            if value not in [v for k, v in headers if k.lower() == name.lower()]:
                return False
        if self.prefix is not None:
            return target.startswith(self.prefix)
        if "?" in self.path:
            return target == self.path
        return target.split("?", 1)[0] == self.path

    def next_answer(self):
        answer = self.answers[min(self.used, len(self.answers) - 1)]
        self.used += 1
        return answer


class Script:
    def __init__(self, spec):
        expect(isinstance(spec, dict), "script", "must be an object")
        unknown = set(spec) - {"routes", "default", "raw"}
        expect(not unknown, "script", f"unknown members {sorted(unknown)}")
        self.raw = spec.get("raw")
        if self.raw is not None:
            expect(isinstance(self.raw, dict) and not set(self.raw) - {"echo", "record", "after_end"},
                   "raw", "must be an object of echo, record and after_end")
            expect(isinstance(self.raw.get("after_end", ""), str), "raw", "after_end must be text")
        self.routes = [Route(r, f"routes[{i}]") for i, r in enumerate(spec.get("routes", []))]
        self.default = Answer(spec["default"], "default") if "default" in spec else None
        self.not_found = Answer({"status": 404, "body": "not found"}, "404")
        self.lock = threading.Lock()

    def answer_for(self, method, target, headers=()):
        with self.lock:
            for route in self.routes:
                if route.matches(method, target, headers):
                    return route.next_answer()
        return self.default or self.not_found


class RequestLog:
    def __init__(self, path):
        self.file = open(path, "a", encoding="ascii") if path else None
        self.lock = threading.Lock()

    def record(self, request):
        if not self.file:
            return
        line = json.dumps(request, ensure_ascii=True, separators=(",", ":"))
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


class ClientGone(Exception):
    pass


class Connection:
    """One client connection: a buffered reader for requests and the writers for answers."""

    def __init__(self, sock, serial, log):
        self.sock = sock
        self.serial = serial
        self.log = log
        self.buffer = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ClientGone()
        self.buffer += data

    def read_until(self, marker, limit):
        start = 0
        while True:
            at = self.buffer.find(marker, start)
            if at >= 0:
                out, self.buffer = self.buffer[:at], self.buffer[at + len(marker):]
                return out
            if len(self.buffer) > limit:
                raise ClientGone()
            start = max(0, len(self.buffer) - len(marker) + 1)
            self.fill()

    def read_exactly(self, n):
        while len(self.buffer) < n:
            self.fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_request(self):
        """The next request as a log record; ClientGone when the client closed between requests."""
        head = self.read_until(b"\r\n\r\n", MAX_HEAD_BYTES).decode("latin-1")
        arrived = now_ns()
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise ClientGone()
        method, target, version = parts
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if colon:
                headers.append([name, value.strip(" \t")])
        fields = {}
        for name, value in headers:
            fields.setdefault(name.lower(), value)

        chunked = fields.get("transfer-encoding", "").lower().split(",")[-1].strip() == "chunked"
        length = int(fields.get("content-length", "0") or "0") if not chunked else 0
        if length > MAX_BODY_BYTES:
            raise ClientGone()
        if fields.get("expect", "").lower() == "100-continue" and (chunked or length > 0):
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = self.read_chunked_body() if chunked else self.read_exactly(length)
        return {
            "method": method,
            "target": target,
            "version": version,
            "headers": headers,
            "body_b64": base64.b64encode(body).decode("ascii"),
            "mono_ns": arrived,
            "connection": self.serial,
        }

    def read_chunked_body(self):
        body = b""
        while True:
            size_line = self.read_until(b"\r\n", 4096)
            size = int(size_line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                while self.read_until(b"\r\n", MAX_HEAD_BYTES):  # trailers, up to the blank line
                    pass
                return body
            body += self.read_exactly(size)
            self.read_exactly(2)
            if len(body) > MAX_BODY_BYTES:
                raise ClientGone()

    def send_piece(self, data, chunked):
        if not chunked:
            self.sock.sendall(data)
        elif len(data) == 0:
            return  # an empty chunk would end the body
        elif isinstance(self.sock, ssl.SSLSocket):
            self.sock.sendall(b"%x\r\n" % len(data) + bytes(data) + b"\r\n")
        else:
            parts = [b"%x\r\n" % len(data), data, b"\r\n"]
            sent = self.sock.sendmsg(parts)
            total = sum(len(p) for p in parts)
            if sent < total:
                self.sock.sendall(b"".join(bytes(p) for p in parts)[sent:])

    def send_partial_chunk(self, data, keep, chunked):
        """The first `keep` bytes of a piece, framed as the whole piece would have been."""
        if chunked and keep > 0:
            self.sock.sendall(b"%x\r\n" % len(data) + bytes(data[:keep]))
        elif keep > 0:
            self.sock.sendall(data[:keep])

    def wait_for_client_to_leave(self):
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.log.record({"left": self.serial})

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def answer(self, answer, method):
        """Sends one answer; returns whether the connection can carry another request."""
        try:
            return self.send_answer(answer, method)
        except OSError:
            # The client left while the answer was still being written. An answer that would have held
            # the connection counts that as its client leaving, as it would have once holding it.
            if answer.stall_before_head or answer.stall_after_head or (answer.cut and answer.cut[1] == "stall"):
                self.log.record({"left": self.serial})
            raise

    def send_answer(self, answer, method):
        if answer.close_without_answer:
            return False
        if answer.stall_before_head:
            self.wait_for_client_to_leave()
            return False
        if answer.delay_head:
            time.sleep(answer.delay_head)
        head, no_body = answer.head(method == "HEAD")
        self.sock.sendall(head)
        if answer.stall_after_head:
            self.wait_for_client_to_leave()
            return False
        if no_body and not answer.cut:
            return not answer.closes_connection()

        sent = 0
        cut_at = answer.cut[0] if answer.cut else None
        for data, delay in ([] if no_body else answer.body()):
            if cut_at is not None and sent >= cut_at:
                break
            if delay:
                time.sleep(delay)
            if answer.stamp and (STAMP in data or STAMP_20 in data):
                now = now_ns()
                data = bytes(data).replace(STAMP, str(now).encode()).replace(STAMP_20, b"%020d" % now)
            if cut_at is not None and sent + len(data) > cut_at:
                self.send_partial_chunk(data, cut_at - sent, answer.chunked)
                sent = cut_at
                break
            self.send_piece(data, answer.chunked)
            sent += len(data)
        if answer.cut:
            if answer.cut[1] == "reset":
                self.reset()
            else:
                self.wait_for_client_to_leave()
            return False
        if answer.chunked:
            self.sock.sendall(b"0\r\n\r\n")
        return not answer.closes_connection()


def client_wants_close(request):
    connection = ""
    for name, value in request["headers"]:
        if name.lower() == "connection":
            connection = value.lower()
    if request["version"] == "HTTP/1.0":
        return connection != "keep-alive"
    return connection == "close"


def serve_raw(sock, serial, raw, log):
    received = []
    while True:
        data = sock.recv(65536)
        if not data:
            break
        if raw.get("echo"):
            sock.sendall(data)
        if raw.get("record"):
            received.append(data)
    if raw.get("record"):
        log.record({"raw_b64": base64.b64encode(b"".join(received)).decode("ascii"), "connection": serial})
    sock.sendall(raw.get("after_end", "").encode("latin-1"))
    sock.shutdown(socket.SHUT_WR)


def serve_connection(sock, serial, script, log, tls):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if script.raw is not None:
            serve_raw(sock, serial, script.raw, log)
            return
        if tls:
            try:
                sock = tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                print(f"http_peer: handshake on connection {serial} failed: {e}", file=sys.stderr, flush=True)
                sock.close()
                return
        conn = Connection(sock, serial, log)
        while True:
            request = conn.read_request()
            log.record(request)
            answer = script.answer_for(request["method"], request["target"], request["headers"])
            if not conn.answer(answer, request["method"]) or client_wants_close(request):
                break
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    except (ClientGone, OSError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def watch_stdin(owned_dir):
    try:
        while os.read(0, 4096):
            pass
    finally:
        if owned_dir:
            shutil.rmtree(owned_dir, ignore_errors=True)
        os._exit(0)


def main():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description="A scripted HTTP/1.1 server for tests.")
    parser.add_argument("--script", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--requests-log")
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--bind", help="the address to listen on (an IPv6 one without brackets)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    parser.add_argument("--owns-dir", help="with --exit-with-stdin: removed when standard input ends")
    args = parser.parse_args()

    try:
        with open(args.script, encoding="utf-8") as f:
            script = Script(json.load(f))
    except (OSError, ValueError, ScriptError) as e:
        print(f"http_peer: bad script {args.script}: {e}", file=sys.stderr)
        sys.exit(2)

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        tls.set_alpn_protocols(["http/1.1"])
    log = RequestLog(args.requests_log)

    family, host = (socket.AF_INET6, "::1") if args.ipv6 else (socket.AF_INET, "127.0.0.1")
    if args.bind:
        family, host = (socket.AF_INET6 if ":" in args.bind else socket.AF_INET), args.bind
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, args.port))
    server.listen(socket.SOMAXCONN)
    sys.stdout.write(f"PORT {server.getsockname()[1]}\n")
    sys.stdout.flush()
    if args.exit_with_stdin:
        threading.Thread(target=watch_stdin, args=(args.owns_dir,), daemon=True).start()

    serial = 0
    while True:
        sock, _ = server.accept()
        serial += 1
        if script.raw is not None:
            log.record({"arrived": serial})
        threading.Thread(target=serve_connection, args=(sock, serial, script, log, tls), daemon=True).start()


if __name__ == "__main__":
    main()
