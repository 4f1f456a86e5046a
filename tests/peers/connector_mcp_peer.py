#!/usr/bin/python3
"""An MCP server for the connector tests, over streamable HTTP on 127.0.0.1 or over standard input and
output, with a tool list of the test's choosing.

Usage: connector_mcp_peer.py LOG [--stdio] [OPTION...]; over HTTP it prints "port N" once it listens.

Every message is appended to LOG as one JSON line {"method", "name" (of a tools/call), "headers" (over
HTTP, in the order sent)}. Options:

  --tools JSON        the tools/list result's tools (default: one tool "echo")
  --refuse N          answer the first N tools/call requests with HTTP 401
  --hold              never answer tools/call; log {"closed": true} once the client goes away
  --session-id ID     the initialize answer carries Mcp-Session-Id: ID
  --bearer TOKEN      (HTTP) answer every message without "Authorization: Bearer TOKEN" with 401
  --grandchild F      (stdio) start a sleeping grandchild and write its process id to F
POST /token answers a token request with {"access_token": "renewed"} and logs {"method": "token"}.
"""
import json
import os
import subprocess
import sys
import threading

args = sys.argv[1:]
log_path = args.pop(0)
lock = threading.Lock()


def value(name, default=None):
    return args[args.index(name) + 1] if name in args else default


tools = json.loads(value("--tools", '[{"name":"echo"}]'))
state = {"refuse": int(value("--refuse", "0"))}


def log(entry):
    with lock:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def answer_of(message):
    """The result of a request, or None when it gets no answer."""
    method = message.get("method")
    if method == "initialize":
        return {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "peer", "version": "1"}}
    if method == "tools/list":
        return {"tools": tools}
    if method == "tools/call":
        params = message.get("params") or {}
        text = "called %s %s" % (params.get("name"), json.dumps(params.get("arguments"), sort_keys=True))
        return {"content": [{"type": "text", "text": text}]}
    return {}


def entry_of(message, headers=None):
    entry = {"method": message.get("method")}
    if message.get("method") == "tools/call":
        entry["name"] = (message.get("params") or {}).get("name")
    if headers is not None:
        entry["headers"] = headers
    return entry


def serve_stdio():
    if value("--grandchild"):
        child = subprocess.Popen(["/bin/sleep", "600"])
        with open(value("--grandchild"), "w") as f:
            f.write(str(child.pid))
    for line in sys.stdin:
        message = json.loads(line)
        log(entry_of(message))
        if "id" not in message:
            continue
        if message.get("method") == "tools/call" and "--hold" in args:
            continue
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": answer_of(message)}) + "\n")
        sys.stdout.flush()


def serve_http():
    import http.server
    import socketserver

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            if self.path == "/token":
                log({"method": "token"})
                return self.reply(200, b'{"access_token":"renewed"}')
            message = json.loads(body)
            log(entry_of(message, list(self.headers.items())))
            if value("--bearer") and self.headers.get("Authorization") != "Bearer " + value("--bearer"):
                return self.reply(401, headers=[("WWW-Authenticate", 'Bearer realm="peer"')])
            if "id" not in message:
                return self.reply(202)
            if message.get("method") == "tools/call":
                with lock:
                    refuse = state["refuse"] > 0
                    state["refuse"] -= 1 if refuse else 0
                if refuse:
                    return self.reply(401)
                if "--hold" in args:
                    self.rfile.read(1)  # the client closing its end wakes this
                    log({"closed": True})
                    return
            headers = []
            if message.get("method") == "initialize" and value("--session-id"):
                headers.append(("Mcp-Session-Id", value("--session-id")))
            answer = {"jsonrpc": "2.0", "id": message["id"], "result": answer_of(message)}
            self.reply(200, json.dumps(answer).encode(), headers)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if "--stdio" in args:
    serve_stdio()
else:
    serve_http()
