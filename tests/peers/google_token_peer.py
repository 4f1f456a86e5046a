#!/usr/bin/python3
"""A fake of Google's OAuth 2.0 token endpoint for the JWT-bearer grant.

Usage: google_token_peer.py --public-key KEY.pem --issuer EMAIL --answers ANSWERS.json --log LOG.jsonl
                            [--tls-cert CERT.pem --tls-key KEY.pem] [--port N] [--leeway SECONDS]

Binds 127.0.0.1 on a port the system picks (or --port), and prints "PORT <n> <address>". Every request must be a POST of
/token with the content type application/x-www-form-urlencoded and a body of exactly two pairs,
grant_type (the JWT-bearer grant) then assertion: an RS256 JWT that PyJWT verifies against the public
key, whose header is {"alg","kid","typ"} with typ JWT, whose claims are exactly aud (this endpoint's
public address), exp (iat + 3600), iat, iss (the expected issuer) and the cloud-platform scope.
Anything else is answered 400 invalid_request / invalid_grant with the reason, as Google does.

A request that passes gets the next answer of ANSWERS.json (a list of {"status": n, "body": text,
"stall_ms": n}; the last one repeats; stall_ms waits before answering). Each request is logged as one JSON line: {"ok": bool, "reason": text, "claims": {...}}.
The peer ends when its standard input closes.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

import jwt

ENDPOINT = "https://oauth2.googleapis.com/token"
GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
SCOPE = "https://www.googleapis.com/auth/cloud-platform"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--answers", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--port", type=int, default=0)
    # The tests move their clock forward by up to a few hours between exchanges.
    parser.add_argument("--leeway", type=int, default=2 * 86400)
    args = parser.parse_args()

    with open(args.public_key, "rb") as f:
        public_key = f.read()
    with open(args.answers, encoding="utf-8") as f:
        answers = json.load(f)
    lock = threading.Lock()
    served = [0]

    def check(handler, body):
        if handler.command != "POST" or handler.path != "/token":
            return "invalid_request", f"unexpected {handler.command} {handler.path}", None
        if handler.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return "invalid_request", f"content type {handler.headers.get('Content-Type')!r}", None
        try:
            pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
        except (UnicodeDecodeError, ValueError) as e:
            return "invalid_request", f"body is not a form: {e}", None
        if [name for name, _ in pairs] != ["grant_type", "assertion"]:
            return "invalid_request", f"form pairs {[n for n, _ in pairs]}", None
        if pairs[0][1] != GRANT or "grant_type=" + urllib.parse.quote(GRANT, safe="") != body.decode().split("&")[0]:
            return "unsupported_grant_type", "grant_type is not the JWT-bearer grant, percent-encoded", None
        assertion = pairs[1][1]
        try:
            header = jwt.get_unverified_header(assertion)
            claims = jwt.decode(assertion, public_key, algorithms=["RS256"], audience=ENDPOINT,
                                leeway=args.leeway, options={"require": ["exp", "iat", "iss", "aud"]})
        except jwt.PyJWTError as e:
            return "invalid_grant", f"Invalid JWT: {type(e).__name__}: {e}", None
        if sorted(header) != ["alg", "kid", "typ"] or header["typ"] != "JWT":
            return "invalid_grant", f"header {header}", claims
        if sorted(claims) != ["aud", "exp", "iat", "iss", "scope"]:
            return "invalid_grant", f"claims {sorted(claims)}", claims
        if claims["iss"] != args.issuer or claims["scope"] != SCOPE or claims["exp"] != claims["iat"] + 3600:
            return "invalid_grant", f"claims {claims}", claims
        return None, "", claims

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_one(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            error, reason, claims = check(self, body)
            with lock:
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"ok": error is None, "reason": reason, "claims": claims}) + "\n")
                stall = 0
                if error is None:
                    answer = answers[min(served[0], len(answers) - 1)]
                    served[0] += 1
                    status, text = answer["status"], answer["body"]
                    stall = answer.get("stall_ms", 0)
                else:
                    status, text = 400, json.dumps({"error": error, "error_description": reason})
            if stall:
                time.sleep(stall / 1000)
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_POST = handle_one
        do_GET = handle_one
        do_PUT = handle_one

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(f"PORT {server.server_address[1]} {server.server_address[0]}\n")
    sys.stdout.flush()
    sys.stdin.read()  # until the test goes away


if __name__ == "__main__":
    main()
