#!/usr/bin/env python3
"""HTTP server that answers in the ways real servers will not.

usage: http_misbehave.py MODE [REQUEST_LOG]

Listens on a free loopback port and prints it on the first line. Each
request head is appended to REQUEST_LOG (when given), then the MODE answer:

  echo            200 whose body is the request head, byte for byte
  no-status       closes without a byte
  garbage-status  a status line that is not HTTP
  404             404 Not Found
  301             301 to /elsewhere (301:URL: to URL)
  401-none        401 without WWW-Authenticate
  401-badalgo     401 Digest challenge with algorithm SHA-999
  no-length       200 without Content-Length, body until close
  negative-length 200 with Content-Length -1, body until close
  short-body      announces 1000 bytes, sends 100, closes
  stall-body      announces 1000 bytes, sends 100, then sends nothing
  stall-head      sends the status line, then nothing
  trickle-body    announces 1000000 bytes, sends 2 a second
  trickle-head    sends its status line and head a byte every half second
  long-header     a 10 KB header line, then a 5-byte body "hello"
  caps-length     "CONTENT-LENGTH: 5" and "hello"
  endless-head    header lines without end
"""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from misbehave_common import common_answer, run_server

MODE = sys.argv[1]
LOG = sys.argv[2] if len(sys.argv) > 2 else None


def answer(conn, head):
    if MODE == "echo":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head) + head)
    elif MODE == "long-header":
        conn.sendall(b"HTTP/1.0 200 OK\r\nX-Long: " + b"L" * 10240 +
                     b"\r\nContent-Length: 5\r\n\r\nhello")
    else:
        common_answer(conn, MODE, b"1.0")


if __name__ == "__main__":
    run_server(answer, LOG)
