#!/usr/bin/env python3
"""HTTPS server that answers in the ways real servers will not.

usage: https_misbehave.py MODE CERT KEY [REQUEST_LOG]

Listens on a free loopback port, prints it on the first line, and answers
every TLS connection (certificate and key from the PEM files) by MODE after
appending the request head to REQUEST_LOG (when given):

  no-status       closes without a byte
  garbage-status  a status line that is not HTTP
  404             404 Not Found
  no-length       200 without Content-Length, body until close
  negative-length 200 with Content-Length -1, body until close
  zero-length     200 with Content-Length 0
  short-body      announces 1000 bytes, sends 100, closes
  stall-body      announces 1000 bytes, sends 100, then sends nothing
  stall-head      sends the status line, then nothing
  trickle-body    announces 1000000 bytes, sends 2 a second
  trickle-head    sends its status line and head a byte every half second
  endless-head    header lines without end
  caps-length     "CONTENT-LENGTH: 5" and "hello"
  401-none        401 without WWW-Authenticate
  401-badalgo     401 Digest challenge with algorithm SHA-999
  basic           401 Basic challenge unless the request carries
                  Authorization: Basic alice:s3cr3t-pw, then 200 "granted"
"""
import base64
import ssl
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from misbehave_common import common_answer, run_server

MODE, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = sys.argv[4] if len(sys.argv) > 4 else None
CREDENTIALS = base64.b64encode(b"alice:s3cr3t-pw")


def answer(conn, head):
    if MODE == "zero-length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "basic":
        if b"Authorization: Basic " + CREDENTIALS + b"\r\n" in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngranted")
        else:
            conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="phone"\r\n'
                         b"Content-Length: 0\r\n\r\n")
    else:
        common_answer(conn, MODE, b"1.1")


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    run_server(answer, LOG, lambda raw: context.wrap_socket(raw, server_side=True))


if __name__ == "__main__":
    main()
