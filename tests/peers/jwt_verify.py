#!/usr/bin/python3
"""Verifies an RS256 JWT with PyJWT, as an independent check of the assertion we sign.

Usage: jwt_verify.py PUBLIC_KEY.pem AUDIENCE < token
Prints one JSON object: {"header": {...}, "claims": {...}} when the signature and the audience check
out (expiry is not checked: the tests pin the signing time), or exits 1 with PyJWT's complaint.
"""
import json
import sys

import jwt


def main():
    with open(sys.argv[1], "rb") as f:
        public_key = f.read()
    token = sys.stdin.read().strip()
    try:
        claims = jwt.decode(token, public_key, algorithms=["RS256"], audience=sys.argv[2],
                            options={"verify_exp": False, "verify_iat": False})
    except jwt.PyJWTError as e:
        print(f"refused: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
    json.dump({"header": jwt.get_unverified_header(token), "claims": claims}, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
