#!/usr/bin/python3
"""A stand-in for the user's browser in the window tests: opens one address the app handed the desktop.

    /usr/bin/python3 fake_browser.py --ca CA.pem --pin HOST=127.0.0.1:PORT --mode-file FILE --out FILE URL

Fetches URL over TLS (trusting only CA.pem, with HOST's connections led to the pinned port while the
name is checked against the certificate; a plain http URL without TLS), and takes the redirect it
answers with. The mode file says what then: "follow" fetches the redirect's address as a browser would
(the app's loopback callback); "paste" only writes that address to --out, for the test to paste as a
user copies it from the address bar. In mode "approve" nothing is fetched: URL is an OAuth authorize
address, and the browser goes straight to its redirect_uri with the code "e2e-code" and its state, as
a provider that approves at once would send it. Standard library only; it shares nothing with the code
it tests.
"""

import argparse
import socket
import ssl
import sys
import urllib.parse
import urllib.request


def fetch_redirect(url, ca, pins):
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname
    plain = parts.scheme == "http"
    address, port = pins.get(host, (host, parts.port or (80 if plain else 443)))
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection((address, port), timeout=20) as raw:
        with (raw if plain else context.wrap_socket(raw, server_hostname=host)) as link:
            target = parts.path + ("?" + parts.query if parts.query else "")
            authority = parts.netloc if plain else host
            link.sendall(f"GET {target} HTTP/1.1\r\nHost: {authority}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := link.recv(65536):
                answer += chunk
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "location":
            return value.strip()
    raise SystemExit(f"no redirect from {url}: {head[0]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca", required=True)
    parser.add_argument("--pin", action="append", default=[])
    parser.add_argument("--mode-file", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("url")
    args = parser.parse_args()
    pins = {}
    for pin in args.pin:
        host, _, target = pin.partition("=")
        address, _, port = target.rpartition(":")
        pins[host] = (address, int(port))
    with open(args.mode_file) as f:
        mode = f.read().strip()
    if mode == "approve":
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(args.url).query))
        back = urllib.parse.urlencode({"code": "e2e-code", "state": query["state"]})
        location = query["redirect_uri"] + "?" + back
    else:
        location = fetch_redirect(args.url, args.ca, pins)
    if mode == "paste":
        with open(args.out, "w") as f:
            f.write(location + "\n")
        return
    # The callback is the app's own listener on the loopback: no proxy stands between.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(location, timeout=30) as page:
        page.read()


if __name__ == "__main__":
    sys.exit(main())
