#!/usr/bin/python3
"""A scripted MCP server over standard input and output, one JSON message per line.

Usage: mcp_stdio_peer.py LOG [OPTION...]

Every line read from standard input is appended to LOG as it arrived (bytes, with its line feed), so a
test can compare the client's lines byte for byte. The server answers "initialize", "tools/list" and
"tools/call"; the options change how:

  --pages N            tools/list spans N pages (one tool "tK" each, cursors "cursor-K")
  --banner             print a line that is no JSON before every answer
  --ping               send a request of our own before answering tools/call and wait for its reply
  --notify             send a notification and an answer to another id before every answer
  --stderr-lines N     write N numbered lines to standard error at start
  --stderr-wide N      write one line of N two-byte characters ("é") to standard error at start
  --crash-on-call      on tools/call write the stderr lines again and exit 3 without answering
  --exit-after-answer  exit right after answering tools/call
  --silent-call        never answer tools/call (keep reading)
  --silent-init        never answer initialize
  --text-id            answer tools/call with the id as text
  --answer-bytes N     answer tools/call with one line of exactly N bytes, line feed included
  --fill-stdout N      after initialize, write N bytes of notifications before reading again
  --error-call         answer tools/call with a JSON-RPC error
  --close-stdout       close standard output on tools/call and keep running
  --pid-file F         write our process id to F at start
  --list-delay MS      wait this long before answering each tools/list
  --list-wait F        answer tools/list only once the file F exists
"""
import json
import os
import sys
import time

args = sys.argv[1:]
log_path = args.pop(0)


def option(name):
    return name in args


def value(name, default=0):
    if name in args:
        return int(args[args.index(name) + 1])
    return default


def text_value(name):
    return args[args.index(name) + 1] if name in args else None


out = sys.stdout.buffer
stdin = sys.stdin.buffer
if text_value("--pid-file"):
    # Written whole or not at all: the test may read it the moment we are killed.
    partial = text_value("--pid-file") + ".partial"
    with open(partial, "w") as f:
        f.write(str(os.getpid()))
    os.replace(partial, text_value("--pid-file"))


def stderr_lines():
    for i in range(value("--stderr-lines")):
        sys.stderr.write("stderr line %d\n" % (i + 1))
    sys.stderr.flush()


def stderr_wide():
    if value("--stderr-wide"):
        sys.stderr.buffer.write("é".encode() * value("--stderr-wide") + b"\n")
        sys.stderr.flush()


def send(message):
    out.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
    out.flush()


def read_line():
    line = stdin.readline()
    with open(log_path, "ab") as f:
        f.write(line)
    return line


def before_answer():
    if option("--banner"):
        out.write(b"starting up, not json\n")
    if option("--notify"):
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        send({"jsonrpc": "2.0", "id": 999999, "result": {"foreign": True}})


def page(params):
    pages = max(value("--pages", 1), 1)
    cursor = params.get("cursor")
    k = int(cursor.split("-")[1]) if cursor else 1
    result = {"tools": [{"name": "t%d" % k, "description": "tool %d" % k}]}
    if k < pages:
        result["nextCursor"] = "cursor-%d" % (k + 1)
    return result


stderr_lines()
stderr_wide()
while True:
    line = read_line()
    if not line:
        break
    try:
        message = json.loads(line)
    except ValueError:
        continue
    method = message.get("method")
    if "id" not in message or method is None:
        continue
    rid = message["id"]
    if method == "initialize":
        if option("--silent-init"):
            continue
        before_answer()
        send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                      "serverInfo": {"name": "fake", "version": "1"}}})
        fill = value("--fill-stdout")
        while fill > 0:
            chunk = b'{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"' + b"x" * 4000 + b'"}}\n'
            out.write(chunk)
            fill -= len(chunk)
        out.flush()
    elif method == "tools/list":
        time.sleep(value("--list-delay") / 1000.0)
        while text_value("--list-wait") and not os.path.exists(text_value("--list-wait")):
            time.sleep(0.02)
        before_answer()
        send({"jsonrpc": "2.0", "id": rid, "result": page(message.get("params") or {})})
    elif method == "tools/call":
        if option("--crash-on-call"):
            stderr_lines()
            sys.exit(3)
        if option("--close-stdout"):
            out.close()
            os.close(1)
            continue
        if option("--silent-call"):
            continue
        before_answer()
        if option("--ping"):
            send({"jsonrpc": "2.0", "id": "ping-1", "method": "ping"})
            read_line()
        if option("--error-call"):
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "no such tool"}})
            continue
        params = message.get("params") or {}
        size = value("--answer-bytes")
        if size:
            head = b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"' % rid
            tail = b'"}]}}\n'
            out.write(head + b"a" * (size - len(head) - len(tail)) + tail)
            out.flush()
            continue
        arguments = params.get("arguments")
        text = "called %s with %d bytes" % (params.get("name"), len(json.dumps(arguments, separators=(",", ":"))))
        send({"jsonrpc": "2.0", "id": str(rid) if option("--text-id") else rid,
              "result": {"content": [{"type": "text", "text": text}]}})
        if option("--exit-after-answer"):
            sys.exit(0)
