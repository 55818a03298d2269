#!/usr/bin/env python3
"""HTTP server of one image for resumed installs, answering a Range
request in the ways that a resume must survive.

usage: rom_range_server.py FILE MODE LOG

Listens on a free loopback port and prints it on the first line. Every
GET is for FILE; each request's Range line (or "-") and the answer's
status go to LOG, one line per request. MODE:

  no-range    every answer is 200 with the whole file: the Range line is
              ignored
  new-etag    Range is honoured (206), but each answer carries another
              ETag, as if the file changed between the requests
"""
import re
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from misbehave_common import run_server

PATH, MODE, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
count = [0]


def answer(conn, head):
    with open(PATH, "rb") as f:
        data = f.read()
    count[0] += 1
    m = re.search(rb"\r\nrange: *bytes=(\d+)-\r\n", head, re.I)
    etag = b'"v%d"' % (count[0] if MODE == "new-etag" else 1)
    if m and MODE != "no-range" and int(m.group(1)) < len(data):
        first = int(m.group(1))
        reply = (b"HTTP/1.1 206 Partial Content\r\nConnection: close\r\nETag: %s\r\n"
                 b"Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                 % (etag, first, len(data) - 1, len(data), len(data) - first) + data[first:])
    else:
        reply = (b"HTTP/1.1 200 OK\r\nConnection: close\r\nETag: %s\r\nContent-Length: %d\r\n\r\n"
                 % (etag, len(data)) + data)
    # Logged first: the phone may close before the whole answer is sent.
    with open(LOG, "a") as f:
        f.write("%s %s\n" % (m.group(1).decode() + "-" if m else "-", reply[9:12].decode()))
    conn.sendall(reply)


run_server(answer)
