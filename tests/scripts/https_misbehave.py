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
  trickle-record  200 with 1000 bytes announced, the body one TLS record
                  whose bytes go out one every 0.2 s (closes after 15 s)
  basic           401 Basic challenge unless the request carries
                  Authorization: Basic alice:s3cr3t-pw, then 200 "granted"
"""
import base64
import ssl
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
from misbehave_common import common_answer, run_server

MODE, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = sys.argv[4] if len(sys.argv) > 4 else None
CREDENTIALS = base64.b64encode(b"alice:s3cr3t-pw")


class DribbledTls:
    """TLS over memory buffers, so that the bytes of one record can be sent
    one at a time: what the server's own TLS socket cannot do."""

    def __init__(self, context, raw):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.slow = False
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._pull()
        self._flush()

    def _pull(self):
        data = self.raw.recv(65536)
        if not data:
            raise OSError("closed")
        self.incoming.write(data)

    def _flush(self):
        data = self.outgoing.read()
        if not self.slow:
            self.raw.sendall(data)
            return
        ends = time.monotonic() + 15
        for i in range(len(data)):
            if time.monotonic() > ends:
                raise OSError("enough")
            self.raw.sendall(data[i:i + 1])
            time.sleep(0.2)

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                self._flush()
                self._pull()

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def close(self):
        self.raw.close()


def answer(conn, head):
    if MODE == "trickle-record":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
        conn.slow = True
        conn.sendall(b"x" * 1000)
    elif MODE == "zero-length":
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
    if MODE == "trickle-record":
        run_server(answer, LOG, lambda raw: DribbledTls(context, raw))
    else:
        run_server(answer, LOG, lambda raw: context.wrap_socket(raw, server_side=True))


if __name__ == "__main__":
    main()
