#!/usr/bin/python3
"""A git smart-HTTP server for push tests: git's own git-http-backend behind a token check.

Usage: git_http_peer.py --root FOLDER --token TOKEN [--token TOKEN ...] --log LOG

Binds 127.0.0.1 on a port the system picks and prints that port as its first line. Every request must
carry "Authorization: Basic" with base64 of "x-access-token:" + one of the tokens; any other gets 401
with a Basic challenge. An accepted request runs git-http-backend (from `git --exec-path`) as CGI over
the bare repositories under FOLDER, with REMOTE_USER set so that a push is allowed. Each request appends
one line to LOG: "ok <token>" or "refused". The peer ends when its standard input closes.
"""
import argparse
import base64
import http.server
import os
import subprocess
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--token", action="append", default=[])
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    backend = os.path.join(
        subprocess.run(["git", "--exec-path"], capture_output=True, text=True, check=True).stdout.strip(),
        "git-http-backend")
    accepted = {"Basic " + base64.b64encode(("x-access-token:" + t).encode()).decode(): t for t in args.token}
    lock = threading.Lock()

    def log(line):
        with lock, open(args.log, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = b""
                while True:
                    size = int(self.rfile.readline().strip().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline()
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def handle_any(self):
            body = self.read_body()
            given = self.headers.get("Authorization", "")
            # The scheme's case is free (git sends what the configuration says).
            if given[:6].lower() == "basic ":
                given = "Basic " + given[6:]
            token = accepted.get(given)
            if token is None:
                log("refused")
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="git"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            log("ok " + token)
            path, _, query = self.path.partition("?")
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "GIT_PROJECT_ROOT": args.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "REQUEST_METHOD": self.command,
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_USER": "x-access-token",
                "REMOTE_ADDR": "127.0.0.1",
                "GIT_CONFIG_NOSYSTEM": "1",
                "HOME": args.root,
            }
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            out = subprocess.run([backend], input=body, capture_output=True, env=env).stdout
            head, _, rest = out.partition(b"\r\n\r\n")
            if not _:
                head, _, rest = out.partition(b"\n\n")
            status = 200
            headers = []
            for line in head.decode("latin-1").splitlines():
                name, _, value = line.partition(":")
                if name.lower() == "status":
                    status = int(value.strip().split()[0])
                elif name:
                    headers.append((name, value.strip()))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(rest)))
            self.end_headers()
            self.wfile.write(rest)

        do_GET = handle_any
        do_POST = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
