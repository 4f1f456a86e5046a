"""The JSON string form of a channel message, by Python's encoder, as an oracle for the relay's own.

Each input line is one text as UTF-8 in hex ("-" for empty); each output line is its JSON string
(quotes included) as UTF-8 in hex. Python escapes exactly as the frontend's messages expect: quote,
backslash, the five short forms and other control characters as lower-case \\u00XX; nothing else.
"""
import json
import sys

for line in sys.stdin:
    token = line.strip()
    text = "" if token == "-" else bytes.fromhex(token).decode("utf-8")
    print(json.dumps(text, ensure_ascii=False).encode("utf-8").hex())
