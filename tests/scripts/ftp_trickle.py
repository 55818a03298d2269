#!/usr/bin/env python3
"""FTP server that answers slowly, for the transfer-limit tests.

usage: ftp_trickle.py data|greeting

Listens on a free loopback port and prints it on the first line.
  data      a normal dialogue (any login, SIZE 1000000, PASV), then RETR
            sends the file 2 bytes a second
  greeting  the 220 greeting a byte every half second, without end
"""
import socket
import sys
import threading
import time

MODE = sys.argv[1]


def lines(conn):
    data = b""
    while True:
        while b"\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        line, data = data.split(b"\n", 1)
        yield line.strip().decode("latin-1")


def session(conn):
    if MODE == "greeting":
        for c in b"220 " + b"slow" * 1000:
            conn.sendall(bytes([c]))
            time.sleep(0.5)
        return
    conn.sendall(b"220 trickle\r\n")
    data = None
    for line in lines(conn):
        verb = line.split(" ")[0].upper()
        if verb == "USER":
            conn.sendall(b"331 password\r\n")
        elif verb == "PASS":
            conn.sendall(b"230 in\r\n")
        elif verb == "TYPE":
            conn.sendall(b"200 binary\r\n")
        elif verb == "SIZE":
            conn.sendall(b"213 1000000\r\n")
        elif verb == "PASV":
            data = socket.socket()
            data.bind(("127.0.0.1", 0))
            data.listen(1)
            port = data.getsockname()[1]
            conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
        elif verb == "RETR" and data is not None:
            conn.sendall(b"150 here it comes\r\n")
            peer, _ = data.accept()
            for _ in range(600):
                peer.sendall(b"dd")
                time.sleep(1)
            peer.close()
        elif verb == "QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"502 no\r\n")


def serve(conn):
    try:
        session(conn)
    except OSError:
        pass
    finally:
        conn.close()


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
