#!/usr/bin/python3
"""Fake model providers for the cloud tests: one HTTPS server that answers for every provider host.

    /usr/bin/python3 provider_fake.py --config CONFIG.json --tls-cert CERT.pem --tls-key KEY.pem
                                      --requests-log FILE [--bind ADDRESS] [--port N]

Prints "PORT <n>" once it listens, then serves each connection on its own thread. Standard library
only, plus Debian's botocore (python3-botocore) to check AWS signatures and PyJWT (python3-jwt) to
check Google's service-account assertions; it shares nothing with the code it tests.

A request is answered only when it matches a route exactly: the Host header (which must carry no
port, since every provider is reached on the default https port), the method, the whole target, every
required header, no header named in "absent", and the route's credential. Anything else is refused
the way the provider itself would refuse it, with that provider's error body.

CONFIG.json: {"routes": [ROUTE, ...]}
ROUTE members:
    host, method, target                  what the request must be
    headers {name: value}                 headers that must be present with exactly that value
    absent [name, ...]                    headers that must not be there at all
    auth                                  the credential:
        {"bearer": token}                 Authorization: Bearer token
        {"header": name, "value": key}    a key in a header of its own (x-api-key, api-key)
        {"sigv4": {"access_key", "secret_key", "region", "service"}}
                                          an AWS Signature V4 that botocore computes the same way
        {"none": true}                    no Authorization header at all
    refusal {"status", "body"}            how this provider says no to a wrong credential
    answer {"status", "body", "content_type"}
           or, streamed in chunks, {"status", "content_type", "pieces": [text, ...], "interval_ms": N,
           "hold": true}: one chunk per piece, N ms apart (kept to the schedule, not after each send);
           with "hold" the answer never ends, as a route's "hold" below, once the pieces are sent;
           "pieces_b64" instead of "pieces" gives each chunk's bytes in base64 (binary frames, or a
           cut inside a character)
    answers [ANSWER, ...]                 instead of answer: the first accepted request gets the first,
                                          the next the second, and so on; the last one repeats
    token {"public_key_pem", "client_email", "access_token", "expires_in"}
                                          Google's token endpoint: the form's JWT-bearer assertion
                                          must verify, then the token is answered
    hold                                  true: a request that passes gets no answer at all; the
                                          fake waits until the client closes the connection and
                                          then logs {"closed": target}

Every request is appended to the requests log as one JSON line (method, target, headers in order,
body_b64, verdict: "ok" or why it was refused) before the answer goes out. SIGTERM ends it at once;
so does the end of standard input.
"""

import argparse
import base64
import datetime
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import types
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY_BYTES = 16 << 20
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token"

log_lock = threading.Lock()


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def sigv4_refusal(route, method, target, headers, body):
    """Why the request's signature is not the one botocore computes, or None when it is."""
    import botocore.auth
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    wanted = route["auth"]["sigv4"]
    stamps = header_values(headers, "x-amz-date")
    hashes = header_values(headers, "x-amz-content-sha256")
    given = header_values(headers, "authorization")
    if len(stamps) != 1 or len(hashes) != 1 or len(given) != 1:
        return "x-amz-date, x-amz-content-sha256 and authorization must each be sent once"
    pinned = datetime.datetime.strptime(stamps[0], "%Y%m%dT%H%M%SZ")

    class PinnedDatetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return pinned

    botocore.auth.datetime = types.SimpleNamespace(datetime=PinnedDatetime)
    parts = urllib.parse.urlsplit("https://" + route["host"] + target)
    params = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    bare = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
    request = AWSRequest(method=method, url=bare, data=body, params=params)
    auth = SigV4Auth(Credentials(wanted["access_key"], wanted["secret_key"]), wanted["service"], wanted["region"])
    request.headers["X-Amz-Content-SHA256"] = auth.payload(request)
    if request.headers["X-Amz-Content-SHA256"] != hashes[0]:
        return "x-amz-content-sha256 is not the body's hash"
    auth.add_auth(request)
    if request.headers["Authorization"] != given[0]:
        return "signature mismatch: expected " + request.headers["Authorization"]
    return None


def token_refusal(route, body):
    import jwt

    wanted = route["token"]
    form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), strict_parsing=False)
    if form.get("grant_type") != [JWT_BEARER] or len(form.get("assertion", [])) != 1:
        return "the form is not a JWT-bearer grant"
    # The tests run the app on a pinned clock, so the assertion's times are checked against each other
    # rather than against this machine's clock.
    try:
        claims = jwt.decode(form["assertion"][0], wanted["public_key_pem"], algorithms=["RS256"],
                            audience=TOKEN_ENDPOINT, issuer=wanted["client_email"],
                            options={"verify_exp": False, "verify_iat": False, "verify_nbf": False})
    except jwt.PyJWTError as error:
        return "assertion refused: %s" % error
    if claims.get("scope") != "https://www.googleapis.com/auth/cloud-platform":
        return "wrong scope"
    if not isinstance(claims.get("iat"), int) or claims.get("exp") != claims["iat"] + 3600:
        return "the assertion must be valid for one hour from its iat"
    return None


def credential_refusal(route, headers):
    auth = route.get("auth", {"none": True})
    authorization = header_values(headers, "authorization")
    if "bearer" in auth:
        if authorization != ["Bearer " + auth["bearer"]]:
            return "wrong or missing bearer credential"
    elif "header" in auth:
        if header_values(headers, auth["header"]) != [auth["value"]]:
            return "wrong or missing " + auth["header"]
        if authorization:
            return "an Authorization header beside the key"
    elif "none" in auth:
        if authorization:
            return "an Authorization header where none belongs"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and each piece go out as writes of their own; without this each small write after the
    # first waits for the client's delayed acknowledgement, some 40 ms, by how the client acknowledges.
    disable_nagle_algorithm = True
    config = None
    log_path = None

    def log_message(self, format, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY_BYTES:
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        headers = list(self.headers.items())
        host = header_values(headers, "host")
        route, verdict = self.choose(host[0] if len(host) == 1 else None, headers, body)
        self.record(headers, body, verdict)
        if verdict == "ok" and route.get("hold"):
            self.hold()
            return
        if verdict == "ok":
            answer = self.next_answer(route)
            if "token" in route:
                answer = {"body": json.dumps({"access_token": route["token"]["access_token"],
                                              "expires_in": route["token"].get("expires_in", 3599),
                                              "token_type": "Bearer"})}
            if "pieces" in answer or "pieces_b64" in answer:
                self.stream(answer)
            else:
                self.reply(answer.get("status", 200), answer.get("body", "{}"),
                           answer.get("content_type", "application/json"))
        elif route is not None and verdict.startswith("credential:") and "refusal" in route:
            self.reply(route["refusal"]["status"], route["refusal"]["body"], "application/json")
        else:
            status = 404 if route is None else 400
            self.reply(status, json.dumps({"error": {"message": verdict}}), "application/json")

    def next_answer(self, route):
        if "answers" not in route:
            return route.get("answer", {})
        with log_lock:
            served = route.setdefault("_served", 0)
            route["_served"] = served + 1
        return route["answers"][min(served, len(route["answers"]) - 1)]

    def choose(self, host, headers, body):
        """The route the request is for and the verdict on it."""
        if host is None:
            return None, "exactly one Host header is needed"
        candidates = [r for r in self.config["routes"] if r["host"] == host]
        if not candidates:
            return None, "no provider answers for host " + host
        for route in candidates:
            if route["method"] != self.command or route["target"] != self.path:
                continue
            for name, value in route.get("headers", {}).items():
                if header_values(headers, name) != [value]:
                    return route, "header %s: expected %r, got %r" % (name, value, header_values(headers, name))
            for name in route.get("absent", []):
                if header_values(headers, name):
                    return route, "header %s must not be sent" % name
            if "token" in route:
                refusal = token_refusal(route, body)
            elif "sigv4" in route.get("auth", {}):
                refusal = sigv4_refusal(route, self.command, self.path, headers, body)
            else:
                refusal = credential_refusal(route, headers)
            if refusal:
                return route, "credential: " + refusal
            return route, "ok"
        return None, "no route for %s %s on %s" % (self.command, self.path, host)

    def record(self, headers, body, verdict):
        self.log_line({"method": self.command, "target": self.path, "headers": headers,
                       "body_b64": base64.b64encode(body).decode("ascii"), "verdict": verdict})

    def log_line(self, record):
        with log_lock, open(self.log_path, "a") as log:
            log.write(json.dumps(record) + "\n")
            log.flush()

    def hold(self):
        """Answers nothing until the client goes away, then logs that it did."""
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.log_line({"closed": self.path})

    def reply(self, status, text, content_type):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def stream(self, answer):
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", answer.get("content_type", "text/event-stream"))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        interval = answer.get("interval_ms", 0) / 1000.0
        start = time.monotonic()
        if "pieces_b64" in answer:
            pieces = [base64.b64decode(piece) for piece in answer["pieces_b64"]]
        else:
            pieces = [piece.encode("utf-8") for piece in answer["pieces"]]
        try:
            for i, data in enumerate(pieces):
                wait = start + i * interval - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            if answer.get("hold"):
                # Nothing more comes; the client ends it by closing (a stopped answer).
                self.hold()
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any
    do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    parser.add_argument("--requests-log", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    with open(args.config) as f:
        Handler.config = json.load(f)
    Handler.log_path = args.requests_log
    # At once: a thread may be blocked reading standard input, which an orderly exit would wait for.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    # The handshake happens on the connection's own thread, at its first read, not in the accept loop.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.buffer.read()
        server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
