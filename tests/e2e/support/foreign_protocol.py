#!/usr/bin/env python3
"""Speaks another protocol to the client port, as a browser's fetch or a port scanner would.

    foreign_protocol.py HOST PORT tls|ssh

tls: a real TLS handshake of Python's ssl module (its ClientHello, then whatever comes back fed
to it). ssh: an SSH identification line, shorter than one client record. Then waits, at most
5 s, for the server to close the connection. Prints one line and exits 0 when the server closed
it (and, for tls, the handshake did not complete), 1 otherwise.
"""

import socket
import ssl
import sys
import time


def wait_for_close(sock, incoming=None, deadline=5.0):
    """Reads until the server closes; True when it did within the deadline."""
    end = time.monotonic() + deadline
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            data = sock.recv(4096)
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
        if not data:
            return True
        if incoming is not None:
            incoming.write(data)


def connect(host, port):
    """Connects once the server listens (a server just started may not yet), within 10 s."""
    end = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def main():
    host, port, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sock = connect(host, port)
    if kind == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname=host)
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        sock.sendall(hello)
        closed = wait_for_close(sock, incoming)
        incoming.write_eof()
        try:
            tls.do_handshake()
            completed = True
        except ssl.SSLError:
            completed = False
        print(f"tls: hello of {len(hello)} bytes, closed={closed}, completed={completed}")
        return 0 if closed and not completed else 1
    if kind == "ssh":
        sock.sendall(b"SSH-2.0-x\r\n")
        closed = wait_for_close(sock)
        print(f"ssh: closed={closed}")
        return 0 if closed else 1
    print("unknown kind " + kind)
    return 2


if __name__ == "__main__":
    sys.exit(main())
