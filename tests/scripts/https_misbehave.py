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
  zero-length     200 with Content-Length 0
  short-body      announces 1000 bytes, sends 100, closes
  stall-body      announces 1000 bytes, sends 100, then sends nothing
  stall-head      sends the status line, then nothing
  endless-head    header lines without end
  caps-length     "CONTENT-LENGTH: 5" and "hello"
  401-none        401 without WWW-Authenticate
  401-badalgo     401 Digest challenge with algorithm SHA-999
  basic           401 Basic challenge unless the request carries
                  Authorization: Basic alice:s3cr3t-pw, then 200 "granted"
"""
import base64
import socket
import ssl
import sys
import threading
import time

MODE, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()
CREDENTIALS = base64.b64encode(b"alice:s3cr3t-pw")


def read_head(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def answer(conn, head):
    if MODE == "no-status":
        pass
    elif MODE == "garbage-status":
        conn.sendall(b"SPDY/9 what is this\r\n\r\n")
    elif MODE == "404":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "no-length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody without length")
    elif MODE == "zero-length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "short-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
    elif MODE == "stall-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        time.sleep(60)
    elif MODE == "stall-head":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        time.sleep(60)
    elif MODE == "endless-head":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        for _ in range(100000):
            conn.sendall(b"X-More: " + b"m" * 100 + b"\r\n")
    elif MODE == "caps-length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello")
    elif MODE == "401-none":
        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "401-badalgo":
        conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="r", '
                     b'nonce="abc", algorithm=SHA-999\r\nContent-Length: 0\r\n\r\n')
    elif MODE == "basic":
        if b"Authorization: Basic " + CREDENTIALS + b"\r\n" in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngranted")
        else:
            conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="phone"\r\n'
                         b"Content-Length: 0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 500 unknown mode\r\n\r\n")


def serve(raw, context):
    try:
        raw.settimeout(10)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        head = read_head(conn)
        if LOG:
            with lock, open(LOG, "ab") as f:
                f.write(head)
        answer(conn, head)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        raw, _ = server.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
