"""What the misbehaving test servers share: the listening loop, reading and
logging the request head, and the answers both of them can give.

Imported by http_misbehave.py and https_misbehave.py, which are started as
"python3 <script>" (their folder is then on the import path).
"""
import socket
import threading
import time

_lock = threading.Lock()


def read_head(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def common_answer(conn, mode, version):
    """Answers the modes both servers know, in HTTP `version` (b"1.0").
    Unknown modes get a 500. Returns nothing; may stall for a minute."""
    status = b"HTTP/" + version + b" "
    if mode == "no-status":
        pass
    elif mode == "endless-head":
        conn.sendall(status + b"200 OK\r\n")
        for _ in range(100000):
            conn.sendall(b"X-More: " + b"m" * 100 + b"\r\n")
    elif mode == "garbage-status":
        conn.sendall(b"SPDY/9 what is this\r\n\r\n")
    elif mode == "404":
        conn.sendall(status + b"404 Not Found\r\nContent-Length: 0\r\n\r\n")
    elif mode == "301" or mode.startswith("301:"):
        where = mode[4:].encode() if mode.startswith("301:") else b"/elsewhere"
        conn.sendall(status + b"301 Moved Permanently\r\nLocation: " + where + b"\r\nContent-Length: 0\r\n\r\n")
    elif mode == "401-none":
        conn.sendall(status + b"401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
    elif mode == "401-badalgo":
        conn.sendall(status + b'401 Unauthorized\r\nWWW-Authenticate: Digest realm="r", '
                     b'nonce="abc", algorithm=SHA-999\r\nContent-Length: 0\r\n\r\n')
    elif mode == "no-length":
        conn.sendall(status + b"200 OK\r\nContent-Type: text/plain\r\n\r\nbody without length")
    elif mode == "negative-length":
        conn.sendall(status + b"200 OK\r\nContent-Length: -1\r\n\r\nbody after a negative length")
    elif mode == "short-body":
        conn.sendall(status + b"200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
    elif mode == "stall-body":
        conn.sendall(status + b"200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        time.sleep(60)
    elif mode == "stall-head":
        conn.sendall(status + b"200 OK\r\n")
        time.sleep(60)
    elif mode == "trickle-body":
        # 2 bytes a second of a long body: every read gets something.
        conn.sendall(status + b"200 OK\r\nContent-Length: 1000000\r\n\r\n")
        for _ in range(600):
            conn.sendall(b"tt")
            time.sleep(1)
    elif mode == "trickle-head":
        # A head that never ends, one byte every half second.
        conn.sendall(status[:1])
        for c in (status[1:] + b"200 OK\r\nX-Slow: " + b"s" * 1000):
            conn.sendall(bytes([c]))
            time.sleep(0.5)
    elif mode == "caps-length":
        conn.sendall(status + b"200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nhello")
    else:
        conn.sendall(status + b"500 unknown mode\r\n\r\n")


def _serve(raw, answer, log, wrap):
    conn = raw
    if wrap is not None:
        try:
            raw.settimeout(10)
            conn = wrap(raw)
        except OSError:  # ssl.SSLError is one
            raw.close()
            return
    try:
        head = read_head(conn)
        if log:
            with _lock, open(log, "ab") as f:
                f.write(head)
        answer(conn, head)
    except OSError:
        pass
    finally:
        conn.close()


def run_server(answer, log=None, wrap=None):
    """Listens on a free loopback port, prints it on the first line, and
    serves each connection on a thread of its own: `wrap` (if given) turns
    the accepted socket into the one to speak on, the request head is
    appended to `log` (if given), then answer(conn, head) replies."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        raw, _ = server.accept()
        threading.Thread(target=_serve, args=(raw, answer, log, wrap), daemon=True).start()
