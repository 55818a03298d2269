#!/usr/bin/env python3
"""FTP server for the stream tests, on pyftpdlib (Debian's python3-pyftpdlib).

usage: ftp_server.py ROOT USER PASSWORD passive|active

Serves ROOT read-only to anonymous and to USER with PASSWORD on a free
loopback port, which it prints on the first line. With "active" the server
refuses PASV, so clients must send PORT.
"""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

ROOT, USER, PASSWORD, MODE = sys.argv[1:5]

authorizer = DummyAuthorizer()
authorizer.add_anonymous(ROOT)
if USER and USER != "anonymous":
    authorizer.add_user(USER, PASSWORD, ROOT, perm="elr")


class Handler(FTPHandler):
    def ftp_PASV(self, line):
        if MODE == "active":
            self.respond("502 Passive mode not offered here.")
            return
        FTPHandler.ftp_PASV(self, line)


Handler.authorizer = authorizer
Handler.permit_foreign_addresses = False
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
