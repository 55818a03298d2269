#!/usr/bin/env python3
"""HTTP server that answers in the ways real servers will not.

usage: http_misbehave.py MODE [REQUEST_LOG]

Listens on a free loopback port and prints it on the first line. Each
request head is appended to REQUEST_LOG (when given), then the MODE answer:

  echo            200 whose body is the request head, byte for byte
  no-status       closes without a byte
  garbage-status  a status line that is not HTTP
  404             404 Not Found
  401-none        401 without WWW-Authenticate
  401-badalgo     401 Digest challenge with algorithm SHA-999
  no-length       200 without Content-Length, body until close
  short-body      announces 1000 bytes, sends 100, closes
  stall-body      announces 1000 bytes, sends 100, then sends nothing
  stall-head      sends the status line, then nothing
  long-header     a 10 KB header line, then a 5-byte body "hello"
  caps-length     "CONTENT-LENGTH: 5" and "hello"
"""
import socket
import sys
import threading
import time

MODE = sys.argv[1]
LOG = sys.argv[2] if len(sys.argv) > 2 else None
lock = threading.Lock()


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
    if MODE == "echo":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head) + head)
    elif MODE == "no-status":
        pass
    elif MODE == "garbage-status":
        conn.sendall(b"SPDY/9 what is this\r\n\r\n")
    elif MODE == "404":
        conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "401-none":
        conn.sendall(b"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
    elif MODE == "401-badalgo":
        conn.sendall(b'HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm="r", '
                     b'nonce="abc", algorithm=SHA-999\r\nContent-Length: 0\r\n\r\n')
    elif MODE == "no-length":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody without length")
    elif MODE == "short-body":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
    elif MODE == "stall-body":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        time.sleep(60)
    elif MODE == "stall-head":
        conn.sendall(b"HTTP/1.0 200 OK\r\n")
        time.sleep(60)
    elif MODE == "long-header":
        conn.sendall(b"HTTP/1.0 200 OK\r\nX-Long: " + b"L" * 10240 +
                     b"\r\nContent-Length: 5\r\n\r\nhello")
    elif MODE == "caps-length":
        conn.sendall(b"HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello")
    else:
        conn.sendall(b"HTTP/1.0 500 unknown mode\r\n\r\n")


def serve(conn):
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
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
