#!/usr/bin/python3
"""A scripted MCP server over streamable HTTP on 127.0.0.1, for the client's tests.

Usage: mcp_http_peer.py LOG [OPTION...]; prints "port N" once it listens.

Every request is appended to LOG as one JSON line: {"headers": [[name, value], ...] in the order sent,
"body": the body text}. Options:

  --session-id ID        the initialize answer carries Mcp-Session-Id: ID
  --protocol V           the initialize result's protocolVersion: a text, or "missing", or "number"
  --forget N             answer the first N requests that carry a session id (other than the
                         notification) with 404
  --status METHOD=CODE   answer METHOD with CODE and an empty body (repeatable)
  --pages N              tools/list spans N pages
  --sse                  answer as an event stream: a notification, an answer to another id, then
                         the answer, cut inside a character and between CR and LF; the stream then
                         stays open
  --plain-bytes N        answer tools/call with a JSON body of exactly N bytes
  --endless              answer tools/call with a body without length that never ends
  --content-type CT      the Content-Type of the tools/call answer
  --sse-end              with --sse, end the event stream right after the answer (a known length)
  --hang                 send the head of the tools/call answer and nothing more; log
                         {"client_closed": true} once the client closes the connection
  --hang-first           as --hang for the first tools/call only; those after it are answered
  --tls-cert F --tls-key F
                         serve HTTPS with this certificate, for any host name it names

It ends when its standard input closes.
"""
import http.server
import json
import ssl
import sys
import threading
import time

args = sys.argv[1:]
log_path = args.pop(0)
lock = threading.Lock()
state = {"forget": 0, "calls": 0}


def values(name):
    return [args[i + 1] for i, a in enumerate(args) if a == name]


def value(name, default=None):
    v = values(name)
    return v[0] if v else default


state["forget"] = int(value("--forget", "0"))
statuses = dict(v.split("=") for v in values("--status"))


def log(entry):
    with lock:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        log({"headers": list(self.headers.items()), "body": body, "port": self.client_address[1]})
        message = json.loads(body)
        method = message.get("method")
        rid = message.get("id")
        if method in statuses:
            return self.reply(int(statuses[method]))
        if rid is None:
            return self.reply(202)
        if self.headers.get("Mcp-Session-Id") is not None and state["forget"] > 0:
            state["forget"] -= 1
            return self.reply(404)
        if method == "initialize":
            result = {"capabilities": {}, "serverInfo": {"name": "fake", "version": "1"}}
            protocol = value("--protocol", "2025-06-18")
            if protocol == "number":
                result["protocolVersion"] = 5
            elif protocol != "missing":
                result["protocolVersion"] = protocol
            headers = [("Mcp-Session-Id", value("--session-id"))] if value("--session-id") else []
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": rid, "result": result}).encode(),
                              headers=headers)
        if method == "tools/list":
            pages = int(value("--pages", "1"))
            cursor = (message.get("params") or {}).get("cursor")
            k = int(cursor.split("-")[1]) if cursor else 1
            result = {"tools": [{"name": "t%d" % k}]}
            if k < pages:
                result["nextCursor"] = "cursor-%d" % (k + 1)
            return self.answer(rid, result)
        if method == "tools/call":
            if value("--plain-bytes"):
                size = int(value("--plain-bytes"))
                head = b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"' % rid
                tail = b'"}]}}'
                return self.reply(200, head + b"a" * (size - len(head) - len(tail)) + tail)
            with lock:
                state["calls"] += 1
                first = state["calls"] == 1
            if "--hang" in args or ("--hang-first" in args and first):
                return self.hang()
            if "--endless" in args:
                return self.endless()
            text = "called " + str((message.get("params") or {}).get("name"))
            return self.answer(rid, {"content": [{"type": "text", "text": text}]},
                               value("--content-type", "application/json"))
        return self.reply(400)

    def answer(self, rid, result, content_type="application/json"):
        answer = {"jsonrpc": "2.0", "id": rid, "result": result}
        if "--sse" not in args:
            return self.reply(200, json.dumps(answer).encode(), content_type)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        stream = ("event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                  "\"params\":{\"data\":\"caf\u00e9\"}}\r\n\r\n"
                  "data: {\"jsonrpc\":\"2.0\",\"id\":999999,\"result\":{}}\r\n\r\n"
                  "data: " + json.dumps(answer, ensure_ascii=False) + "\r\n\r\n").encode()
        if "--sse-end" in args:
            # The stream ends with its answer and the connection stays up for the next request.
            self.send_header("Content-Length", str(len(stream)))
        self.end_headers()
        cuts = [stream.index(b"\xc3") + 1, stream.index(b"\r\n") + 1]
        start = 0
        for cut in sorted(cuts) + [len(stream)]:
            self.wfile.write(stream[start:cut])
            self.wfile.flush()
            start = cut
            time.sleep(0.05)
        if "--sse-end" in args:
            return
        try:
            time.sleep(30)
        except Exception:
            pass
        self.close_connection = True

    def hang(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "100")
        self.end_headers()
        self.wfile.flush()
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                if self.connection.recv(65536):
                    continue
            except ConnectionResetError:
                pass  # a client that closes before reading our head resets the connection
            log({"client_closed": True})
            break
        self.close_connection = True

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        piece = b"x" * 65536
        try:
            while sent < (1 << 30):
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        log({"endless_sent": sent})
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if value("--tls-cert"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(value("--tls-cert"), value("--tls-key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
server.serve_forever()
