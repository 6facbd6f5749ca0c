"""The Linux client of the Windows end-to-end scripts, run in the peer namespace: a connection to
the program's control port, exact reads, the client's records, and checks that print a line
each and are counted."""
import socket
import struct
import sys
import time

CONTROL_PORT = 17769


class Checks:
    def __init__(self, prefix=""):
        self.prefix = prefix
        self.failures = 0

    def __call__(self, what, ok):
        print(("ok: " if ok else "FAILED: ") + self.prefix + what)
        self.failures += 0 if ok else 1
        return ok

    def exit(self):
        sys.exit(1 if self.failures else 0)


def connect(server, within=30):
    """A connection to the control port, tried again until it is taken or `within` seconds
    pass; None if it never is."""
    deadline = time.time() + within
    while True:
        try:
            return socket.create_connection((server, CONTROL_PORT), timeout=5)
        except OSError:
            if time.time() > deadline:
                return None
            time.sleep(0.2)


def read(client, n):
    """Exactly n bytes, or fewer if the connection ends first."""
    data = b""
    while len(data) < n:
        chunk = client.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def record(client, kind, a0=0, a1=0, a2=0, a3=0):
    """One of the client's 12-byte records: tag 0, its type, four 16-bit arguments."""
    client.sendall(struct.pack("<HHhhhh", 0, kind, a0, a1, a2, a3))
