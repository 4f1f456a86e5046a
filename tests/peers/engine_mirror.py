#!/usr/bin/python3
"""A static engine mirror for the engine benchmark: serves the files of a folder over HTTPS.

    /usr/bin/python3 engine_mirror.py --root DIR --tls-cert CERT.pem --tls-key KEY.pem

GET /mirror/<tag>/<name> answers DIR/<tag>/<name> with its length, anything else 404. Binds 127.0.0.1
on a port the system picks, prints "PORT <n>" and serves each connection on its own thread with
keep-alive; SIGTERM, or the end of standard input, ends it. The tests' failures (stalls, resets, missing
lengths, redirects) come from the scripted http_peer.py instead; this one only has to be fast and to
serve a file far larger than a script can hold, the same bytes to both sides of the comparison.
"""

import argparse
import os
import signal
import socket
import ssl
import sys
import threading

PREFIX = "/mirror/"
SEND_BLOCK = 1 << 20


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


def serve_file(conn, path, send_body):
    size = os.path.getsize(path)
    conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n"
                 .encode())
    if not send_body:
        return
    with open(path, "rb") as f:
        while True:
            block = f.read(SEND_BLOCK)
            if not block:
                break
            conn.sendall(block)


def handle(raw, context, root):
    conn = raw
    try:
        conn = context.wrap_socket(raw, server_side=True)
        while True:
            lines = read_head(conn)
            if not lines:
                return
            method, target, _ = lines[0].split(" ", 2)
            relative = target[len(PREFIX):] if target.startswith(PREFIX) else ""
            parts = relative.split("/")
            if method not in ("GET", "HEAD") or len(parts) != 2 or any(p in ("", ".", "..") for p in parts):
                answer_missing(conn)
                continue
            path = os.path.join(root, *parts)
            if not os.path.isfile(path):
                answer_missing(conn)
                continue
            serve_file(conn, path, method == "GET")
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
        threading.Thread(target=handle, args=(raw, context, args.root), daemon=True).start()


if __name__ == "__main__":
    main()
