#!/usr/bin/env python3
"""Reference answers for the URL coding checks, from Python's own urllib.

Reads lines "MODE HEX" from standard input (HEX: the input bytes in hex) and writes
one line per input: the answer's bytes in hex, or "ERR" when the input is not a
well-formed percent-encoded text.
  quote   urllib.parse.quote with nothing safe beyond the RFC 3986 unreserved set
  strict  urllib.parse.unquote_plus, or ERR for a '%' without two hex digits
  lenient urllib.parse.unquote_to_bytes (no '+' rule)
"""
import re
import sys
import urllib.parse

BROKEN = re.compile(rb"%(?![0-9A-Fa-f]{2})")

for line in sys.stdin:
    mode, _, hexdata = line.strip().partition(" ")
    data = bytes.fromhex(hexdata)
    if mode == "quote":
        out = urllib.parse.quote(data, safe="").encode("ascii")
    elif mode == "strict":
        if BROKEN.search(data):
            print("ERR")
            continue
        out = urllib.parse.unquote_to_bytes(data.replace(b"+", b" "))
    elif mode == "lenient":
        out = urllib.parse.unquote_to_bytes(data)
    else:
        raise SystemExit("unknown mode " + mode)
    print(out.hex())
