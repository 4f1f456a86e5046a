#!/usr/bin/python3
"""Signs requests with botocore's SigV4Auth at a pinned time, as an independent reference.

Usage: sigv4_botocore.py CASES.json
CASES.json is an array of objects: method, url (the address exactly as it goes on the wire), body_hex,
region, service, access_key, secret_key, time (whole seconds since the epoch). Prints a JSON array with,
per case: canonical_request, string_to_sign and the headers x-amz-date, x-amz-content-sha256 and
authorization that botocore produced.

Only the host, x-amz-content-sha256 and x-amz-date headers are given to the signer, so those are the
three it signs. The query is handed to botocore as decoded pairs, which it encodes and sorts itself.
"""
import datetime
import json
import sys
import types
import urllib.parse

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def pin_time(seconds):
    pinned = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).replace(tzinfo=None)

    class PinnedDatetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return pinned

    botocore.auth.datetime = types.SimpleNamespace(datetime=PinnedDatetime)


class RecordingSigV4Auth(SigV4Auth):
    """Keeps the canonical request and string to sign of the signature it computes."""

    def canonical_request(self, request):
        self.recorded_canonical = super().canonical_request(request)
        return self.recorded_canonical

    def string_to_sign(self, request, canonical_request):
        self.recorded_string_to_sign = super().string_to_sign(request, canonical_request)
        return self.recorded_string_to_sign


def sign(case):
    pin_time(case["time"])
    parts = urllib.parse.urlsplit(case["url"])
    params = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    bare = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
    body = bytes.fromhex(case["body_hex"])
    request = AWSRequest(method=case["method"], url=bare, data=body, params=params)
    auth = RecordingSigV4Auth(Credentials(case["access_key"], case["secret_key"]), case["service"], case["region"])
    # botocore signs whatever headers the request carries; give it its own payload hash as the one
    # extra header, so that host, x-amz-content-sha256 and x-amz-date are signed and nothing else.
    request.headers["X-Amz-Content-SHA256"] = auth.payload(request)
    auth.add_auth(request)
    return {
        "canonical_request": auth.recorded_canonical,
        "string_to_sign": auth.recorded_string_to_sign,
        "x-amz-date": request.headers["X-Amz-Date"],
        "x-amz-content-sha256": request.headers["X-Amz-Content-SHA256"],
        "authorization": request.headers["Authorization"],
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([sign(c) for c in cases], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
