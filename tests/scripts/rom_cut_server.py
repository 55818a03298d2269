#!/usr/bin/env python3
"""HTTP server whose transfer of a file breaks off: a server that dies
while a phone downloads its image.

usage: rom_cut_server.py FILE CUTFILE

Listens on a free loopback port and prints it on the first line. Every GET
is answered 200 with the Content-Length of the whole FILE, then only its
first CUT bytes are sent and the connection is closed, CUT being the
number in CUTFILE; when CUTFILE is missing or empty the whole file goes.
Both are read at each request, so a test may change them in between.
"""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from misbehave_common import run_server

PATH = sys.argv[1]
CUTFILE = sys.argv[2]


def answer(conn, head):
    with open(PATH, "rb") as f:
        data = f.read()
    try:
        with open(CUTFILE) as f:
            cut = int(f.read().strip() or len(data))
    except OSError:
        cut = len(data)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data))
    conn.sendall(data[:cut])


run_server(answer)
