#!/usr/bin/python3
"""A fake of the account website, with the state a real one keeps: sign-in requests, single-use
sign-in codes tied to a PKCE challenge, device tokens and the account behind each.

    /usr/bin/python3 account_site.py --tls-cert CERT.pem --tls-key KEY.pem

Serves HTTPS (HTTP/1.1, keep-alive) on 127.0.0.1 and a plain control server on 127.0.0.1, prints
"PORT <https port> <control port>" once both listen, and ends at SIGTERM or when standard input closes.
Standard library only; it shares nothing with the code it tests.

Website routes (the route's name in brackets):
    POST   /api/account/desktop-auth-request   [desktop-auth-request] no Authorization; a JSON object with
           exactly appVersion, codeChallenge, deviceName, installId, os, redirectUri, state in that
           order, all strings: 201 {}; anything else 400
    GET    /auth/desktop?state=S               [auth-desktop] a known state: 302 to its redirectUri with a
           fresh code and the state; else 400
    POST   /api/account/device-token           [exchange] no Authorization; {"code", "verifier"}: an unused
           code whose request's challenge is the verifier's S256: the code is used up, a new token
           issued, 201 {"deviceToken", "profile"}; else 400 {"error": "invalid_grant"}
    DELETE /api/account/device-token           [revoke] bearer: the token is forgotten, 204
    GET    /api/account/profile                [profile] bearer: 200 {"profile"}
    GET    /api/config/me                      [config] bearer: 200 the settings (see "set")
    GET    /api/hosted/status                  [hosted-status] bearer: 200 HOSTED_STATUS: the hosted models, the
           usage limits and the hosted picture models
    POST   /api/hosted/v1/images               [hosted-image] bearer: 200 {"received": the JSON body}
    GET    /api/relay/next                     [relay-next] bearer: held until the test queues work (the
           answer's body as given) or HOLD_LIMIT passes (an empty Work); a client that leaves while
           held is logged (see "left") and gets nothing
    POST   /api/relay/reply                    [relay-reply] bearer: 200 {"cancelled": false}
    POST   /api/feedback                       [feedback] bearer: 200 {} (the report is in the request log)
    POST   /api/account/connectors/github/token [connector-token] bearer: a JSON object whose "grant" is
           "code" (with a "code") or "refresh": 200 fresh GitHub tokens {"accessToken": "gho_e2e_N",
           "refreshToken": "ghr_e2e_N", "expiresIn"}, N counting the grants from 1; "revoke": 200 {};
           anything else 400 {"error"}
A bearer route answers 401 {"error": "unauthorized"} unless "Authorization: Bearer <a known token>" is
there; the two sign-in requests answer 400 when an Authorization header is there at all. Other paths 404.

Control routes (JSON bodies and answers):
    POST /script  {"route": NAME, "answers": [ANSWER, ...]}  queued answers for the route, used one per
                  request (after the credential check) instead of its own behaviour. ANSWER members:
                  status, body (text, default ""), content_type (default application/json),
                  hold (a name: the answer waits until released), drop (true: close unanswered),
                  garbage (true: a line that is no HTTP answer, then close), pass (true: after the
                  hold, the route's own behaviour)
    POST /tokens  {"add": TOKEN}   a token that counts as signed in
    GET  /tokens                   the tokens that count, in issue order
    POST /set     {"config": VALUE}  what /api/config/me answers by its own behaviour
    POST /release {"hold": NAME}   lets every answer held under that name (now or later) go
    POST /wait    {"hold": NAME, "count": N}  answers once N requests have waited under that name
    GET  /requests                 every website request so far: method, target, headers (pairs in
                                   order), body, connection (serial number; equal ones were reused),
                                   mono_ns (CLOCK_MONOTONIC when its head had been read)
    POST /relay   {"work": TEXT}   the body of the next relay poll's answer (queued, one per poll)
    POST /count   {"route": NAME, "count": N}  answers once N requests of that route have arrived
    GET  /left                     the mono_ns of every held poll whose client left, in order
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import select
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

# Only a test that forgot to release a hold waits this long.
HOLD_LIMIT = 60
AUTH_REQUEST_KEYS = ["appVersion", "codeChallenge", "deviceName", "installId", "os", "redirectUri", "state"]
PROFILE = {
    "user": {"id": "u_1", "name": "Ada Lovelace", "email": "ada@example.test"},
    "plan": {"id": "pro", "name": "Pro", "status": "active"},
}


class Site:
    def __init__(self):
        self.lock = threading.Condition()
        self.sessions = {}  # state -> {"challenge", "redirectUri"}
        self.codes = {}  # code -> state, while unused
        self.tokens = []  # tokens that count, in issue order
        self.scripts = {}  # route -> [ANSWER, ...]
        self.released = set()
        self.waiting = {}  # hold name -> how many requests have waited under it
        self.requests = []
        self.config = {"features": {"hosted": True}}
        self.connections = 0
        self.work = []  # answer bodies for the relay's polls, in order
        self.counts = {}  # route -> requests that arrived
        self.grants = 0  # GitHub tokens handed out
        self.left = []  # when clients left a held poll

    def next_scripted(self, route):
        with self.lock:
            queue = self.scripts.get(route)
            return queue.pop(0) if queue else None

    def hold(self, name):
        with self.lock:
            self.waiting[name] = self.waiting.get(name, 0) + 1
            self.lock.notify_all()
            self.lock.wait_for(lambda: name in self.released, timeout=HOLD_LIMIT)


SITE = Site()


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def answer(status, body=None, headers=()):
    text = "" if body is None else json.dumps(body, separators=(",", ":"))
    return {"status": status, "body": text, "headers": list(headers)}


class WebsiteHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out as two writes; without this the body waits for the client's
    # delayed acknowledgement of the head, some 40 ms on every kept-alive request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with SITE.lock:
            SITE.connections += 1
            self.serial = SITE.connections

    def do_any(self):
        mono_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query)
        route, behaviour = ROUTES.get((self.command, split.path), (None, None))
        with SITE.lock:
            SITE.requests.append({
                "method": self.command, "target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"), "connection": self.serial, "mono_ns": mono_ns,
            })
            SITE.counts[route] = SITE.counts.get(route, 0) + 1
            SITE.lock.notify_all()
        if route is None:
            return self.send(answer(404, {"error": "not_found"}))
        bearer = route not in ("desktop-auth-request", "auth-desktop", "exchange")
        auth = self.headers.get("Authorization")
        if bearer:
            with SITE.lock:
                known = auth is not None and auth.startswith("Bearer ") and auth[7:] in SITE.tokens
            if not known:
                return self.send(answer(401, {"error": "unauthorized"}))
        elif auth is not None and route != "auth-desktop":
            return self.send(answer(400, {"error": "unexpected credential"}))
        scripted = SITE.next_scripted(route)
        if scripted is not None:
            if scripted.get("hold"):
                SITE.hold(scripted["hold"])
            if scripted.get("drop"):
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if scripted.get("garbage"):
                self.close_connection = True
                self.wfile.write(b"NOT HTTP\r\n\r\n")
                return
            if scripted.get("pass"):
                return self.send(behaviour(self, body, query))
            return self.send({"status": scripted["status"], "body": scripted.get("body", ""),
                              "headers": [["Content-Type", scripted.get("content_type", "application/json")]]})
        return self.send(behaviour(self, body, query))

    def send(self, out):
        if out is None:  # the client has gone: nothing to answer
            self.close_connection = True
            return
        data = out["body"].encode("utf-8")
        self.send_response(out["status"])
        names = [name.lower() for name, _ in out["headers"]]
        for name, value in out["headers"]:
            self.send_header(name, value)
        if data and "content-type" not in names:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = do_PUT = do_any


def desktop_auth_request(handler, body, query):
    try:
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
    except ValueError:
        return answer(400, {"error": "not JSON"})
    if [k for k, _ in pairs] != AUTH_REQUEST_KEYS or not all(isinstance(v, str) for _, v in pairs):
        return answer(400, {"error": "members"})
    fields = dict(pairs)
    with SITE.lock:
        SITE.sessions[fields["state"]] = {"challenge": fields["codeChallenge"], "redirectUri": fields["redirectUri"]}
    return answer(201, {})


def auth_desktop(handler, body, query):
    state = (query.get("state") or [""])[0]
    with SITE.lock:
        session = SITE.sessions.get(state)
        if session is None:
            return answer(400, {"error": "unknown state"})
        code = secrets.token_urlsafe(32)
        SITE.codes[code] = state
    location = session["redirectUri"] + "?" + urllib.parse.urlencode({"code": code, "state": state})
    return answer(302, None, [["Location", location]])


def exchange(handler, body, query):
    try:
        fields = json.loads(body)
        code, verifier = fields["code"], fields["verifier"]
    except (ValueError, KeyError, TypeError):
        return answer(400, {"error": "invalid_request"})
    with SITE.lock:
        state = SITE.codes.get(code)
        if state is None or not isinstance(verifier, str) or SITE.sessions[state]["challenge"] != s256(verifier):
            return answer(400, {"error": "invalid_grant"})
        del SITE.codes[code]
        token = "dt_" + secrets.token_urlsafe(24)
        SITE.tokens.append(token)
    return answer(201, {"deviceToken": token, "profile": PROFILE})


def revoke(handler, body, query):
    token = handler.headers["Authorization"][7:]
    with SITE.lock:
        SITE.tokens.remove(token)
    return answer(204)


def profile(handler, body, query):
    return answer(200, {"profile": PROFILE})


def config(handler, body, query):
    with SITE.lock:
        return answer(200, SITE.config)


HOSTED_STATUS = {
    "models": [{"id": "velmoran-chat", "name": "Velmoran Chat"}],
    "limits": [
        {"id": "messages", "label": "Messages today", "used": 3, "limit": 50, "resetsAt": "2026-12-19T00:00:00Z"},
        {"id": "pictures", "label": "Pictures this month", "used": 0, "limit": 20},
    ],
    "imageModels": [{"id": "velmoran-image", "name": "Velmoran Image"}],
}


def hosted_status(handler, body, query):
    return answer(200, HOSTED_STATUS)


def hosted_image(handler, body, query):
    try:
        return answer(200, {"received": json.loads(body)})
    except ValueError:
        return answer(400, {"error": "not JSON"})


def client_left(handler):
    """True when the client closed its side (or sent anything) while it should be waiting."""
    ready, _, _ = select.select([handler.connection], [], [], 0)
    return bool(ready)


def relay_next(handler, body, query):
    deadline = time.monotonic() + HOLD_LIMIT
    while True:
        with SITE.lock:
            if SITE.work:
                return {"status": 200, "body": SITE.work.pop(0), "headers": []}
            if time.monotonic() >= deadline:
                return answer(200, {"requests": [], "cancelled": []})
            SITE.lock.wait(0.02)
        if client_left(handler):
            with SITE.lock:
                SITE.left.append(time.clock_gettime_ns(time.CLOCK_MONOTONIC))
                SITE.lock.notify_all()
            return None


def relay_reply(handler, body, query):
    return answer(200, {"cancelled": False})


def feedback(handler, body, query):
    return answer(200, {})


def connector_token(handler, body, query):
    try:
        order = json.loads(body)
    except ValueError:
        return answer(400, {"error": "The request isn't JSON."})
    grant = order.get("grant") if isinstance(order, dict) else None
    if grant == "revoke":
        return answer(200, {})
    if (grant == "code" and isinstance(order.get("code"), str)) or grant == "refresh":
        with SITE.lock:
            SITE.grants += 1
            serial = SITE.grants
        return answer(200, {"accessToken": f"gho_e2e_{serial}", "refreshToken": f"ghr_e2e_{serial}",
                            "expiresIn": 28800})
    return answer(400, {"error": "That grant isn't known."})


ROUTES = {
    ("POST", "/api/account/desktop-auth-request"): ("desktop-auth-request", desktop_auth_request),
    ("GET", "/auth/desktop"): ("auth-desktop", auth_desktop),
    ("POST", "/api/account/device-token"): ("exchange", exchange),
    ("DELETE", "/api/account/device-token"): ("revoke", revoke),
    ("GET", "/api/account/profile"): ("profile", profile),
    ("GET", "/api/config/me"): ("config", config),
    ("GET", "/api/hosted/status"): ("hosted-status", hosted_status),
    ("POST", "/api/hosted/v1/images"): ("hosted-image", hosted_image),
    ("GET", "/api/relay/next"): ("relay-next", relay_next),
    ("POST", "/api/relay/reply"): ("relay-reply", relay_reply),
    ("POST", "/api/feedback"): ("feedback", feedback),
    ("POST", "/api/account/connectors/github/token"): ("connector-token", connector_token),
}


class ControlHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with SITE.lock:
            if self.path == "/tokens":
                return self.reply(list(SITE.tokens))
            if self.path == "/requests":
                return self.reply(list(SITE.requests))
            if self.path == "/left":
                return self.reply(list(SITE.left))
        self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        order = json.loads(self.rfile.read(length) or b"{}")
        with SITE.lock:
            if self.path == "/script":
                SITE.scripts.setdefault(order["route"], []).extend(order["answers"])
            elif self.path == "/tokens":
                SITE.tokens.append(order["add"])
            elif self.path == "/set":
                SITE.config = order["config"]
            elif self.path == "/release":
                SITE.released.add(order["hold"])
                SITE.lock.notify_all()
            elif self.path == "/relay":
                SITE.work.append(order["work"])
                SITE.lock.notify_all()
            elif self.path == "/count":
                route, count = order["route"], order["count"]
                if not SITE.lock.wait_for(lambda: SITE.counts.get(route, 0) >= count, timeout=HOLD_LIMIT):
                    return self.send_error(504)
            elif self.path == "/wait":
                name, count = order["hold"], order["count"]
                if not SITE.lock.wait_for(lambda: SITE.waiting.get(name, 0) >= count, timeout=HOLD_LIMIT):
                    return self.send_error(504)
            else:
                return self.send_error(404)
        self.reply(True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    tls = None

    # The handshake happens on the connection's own thread, so a slow client holds up no other.
    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls is not None:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def watch_stdin():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    website = Server(("127.0.0.1", 0), WebsiteHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    website.tls = context
    control = Server(("127.0.0.1", 0), ControlHandler)
    for server in (website, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_stdin, daemon=True).start()
    sys.stdout.write(f"PORT {website.server_address[1]} {control.server_address[1]}\n")
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
