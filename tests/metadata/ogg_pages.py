#!/usr/bin/python3
"""Walks the pages of an Ogg file and prints one line per page:
offset serial sequence granule flags sha1-of-the-whole-page codec, where codec is
"vorbis" or "flac" on a beginning-of-stream page that opens such a stream, else "-".
Only the framing is read (capture pattern, header, lacing), nothing of the codecs,
so it serves as an independent view of what a writer produced."""
import hashlib
import struct
import sys


def pages(data):
    pos = 0
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise SystemExit("no capture pattern at offset %d" % pos)
        flags = data[pos + 5]
        granule, serial, sequence = struct.unpack_from("<qII", data, pos + 6)
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        length = 27 + segments + sum(lacing)
        if pos + length > len(data):
            raise SystemExit("page cut short at offset %d" % pos)
        body = data[pos + 27 + segments:pos + length]
        codec = "-"
        if flags & 2 and body.startswith(b"\x01vorbis"):
            codec = "vorbis"
        elif flags & 2 and body.startswith(b"\x7fFLAC"):
            codec = "flac"
        yield pos, serial, sequence, granule, flags, hashlib.sha1(data[pos:pos + length]).hexdigest(), codec
        pos += length
    if pos != len(data):
        raise SystemExit("%d stray bytes at the end" % (len(data) - pos))


with open(sys.argv[1], "rb") as f:
    for page in pages(f.read()):
        print("%d %d %d %d %d %s %s" % page)
