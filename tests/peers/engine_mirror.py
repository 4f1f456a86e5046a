#!/usr/bin/python3
"""A static file mirror for the engine and model download benchmarks: serves a folder over HTTPS.

    /usr/bin/python3 engine_mirror.py --root DIR --tls-cert CERT.pem --tls-key KEY.pem [--requests-log FILE]

GET /mirror/<tag>/<name> answers DIR/<tag>/<name> with its length, and GET
/<owner>/<repo>/resolve/main/<path> (as the model site lays out its files) answers
DIR/<owner>/<repo>/<path>; anything else 404. A "Range: bytes=N-" within the file is answered 206 with
its Content-Range, one beyond it 416. With --requests-log every request is appended to FILE as one JSON
line (method, target, range) before its answer goes out. Binds 127.0.0.1
on a port the system picks, prints "PORT <n>" and serves each connection on its own thread with
keep-alive; SIGTERM, or the end of standard input, ends it. With --trickle N every body goes out at about
N bytes a second (in pieces of 64 KiB), so that a window test can pause a download part way. The tests' failures (stalls, resets, missing
lengths, redirects) come from the scripted http_peer.py instead; this one only has to be fast and to
serve a file far larger than a script can hold, the same bytes to both sides of the comparison.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

PREFIX = "/mirror/"
RESOLVE = "/resolve/main/"
SEND_BLOCK = 1 << 20
TRICKLE_BLOCK = 1 << 16
LOG_LOCK = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return head.split("\r\n")


def answer_missing(conn):
    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def range_start(value):
    """N of "bytes=N-", or None for no range or one of another form (answered whole)."""
    if not value or not value.startswith("bytes=") or not value.endswith("-"):
        return None
    digits = value[len("bytes="):-1]
    return int(digits) if digits.isdigit() else None


def serve_file(conn, path, send_body, start, trickle=None):
    size = os.path.getsize(path)
    if start is not None and start >= size:
        conn.sendall(f"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{size}\r\n"
                     "Content-Length: 0\r\n\r\n".encode())
        return
    if start is None:
        head = f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n"
        start = 0
    else:
        head = (f"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {start}-{size - 1}/{size}\r\n"
                f"Content-Length: {size - start}\r\n")
    conn.sendall((head + "Content-Type: application/octet-stream\r\n\r\n").encode())
    if not send_body:
        return
    piece = TRICKLE_BLOCK if trickle else SEND_BLOCK
    with open(path, "rb") as f:
        f.seek(start)
        while True:
            block = f.read(piece)
            if not block:
                break
            conn.sendall(block)
            if trickle:
                time.sleep(len(block) / trickle)


def file_parts(target):
    """The path of the target below the root as parts, or None when it names no file there."""
    if target.startswith(PREFIX):
        parts = target[len(PREFIX):].split("/")
        return parts if len(parts) == 2 else None
    at = target.find(RESOLVE)
    if at < 0:
        return None
    repo = target[1:at].split("/")
    path = target[at + len(RESOLVE):].split("/")
    return repo + path if len(repo) == 2 and path else None


def log_request(log_path, method, target, lines):
    if not log_path:
        return
    record = json.dumps({"method": method, "target": target, "range": header(lines, "range")})
    with LOG_LOCK, open(log_path, "a") as log:
        log.write(record + "\n")


def handle(raw, context, root, log_path, trickle):
    conn = raw
    try:
        conn = context.wrap_socket(raw, server_side=True)
        while True:
            lines = read_head(conn)
            if not lines:
                return
            method, target, _ = lines[0].split(" ", 2)
            log_request(log_path, method, target, lines)
            parts = file_parts(target)
            if method not in ("GET", "HEAD") or not parts or any(p in ("", ".", "..") for p in parts):
                answer_missing(conn)
                continue
            path = os.path.join(root, *parts)
            if not os.path.isfile(path):
                answer_missing(conn)
                continue
            serve_file(conn, path, method == "GET", range_start(header(lines, "range")), trickle)
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--requests-log")
    parser.add_argument("--trickle", type=int)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # Whoever started us holds our standard input; when it goes, so do we.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)), daemon=True).start()
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    while True:
        raw, _ = listener.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handle, args=(raw, context, args.root, args.requests_log, args.trickle), daemon=True).start()


if __name__ == "__main__":
    main()
