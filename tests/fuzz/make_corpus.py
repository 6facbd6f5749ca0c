#!/usr/bin/env python3
"""Writes the seed corpus of the command-stream fuzz target into tests/fuzz/corpus/.

Each seed is: a flags byte (bit 0 loopback mode, bit 1 capture running, bit 2 the connection
ends with a reset), a byte whose low 4 bits count the piece sizes that follow, the piece sizes,
then the bytes a client sends: the records as the reference client encodes them, and the
protocol's edge cases. Run it again after changing the seeds; the files are checked in.
"""
import os
import struct

POINTER, KEY, TEXT, SYSTEM = 1, 2, 3, 4
CODES = {"media-player": 129, "media-center": 130, "shutdown": 144, "suspend": 145,
         "hibernate": 146, "stream-on": 256, "stream-off": 257, "add-frames": 258,
         "drop-frames": 259}


def record(kind, *args, tag=0):
    words = [a & 0xFFFF for a in args] + [0] * (4 - len(args))
    return struct.pack("<HH4H", tag, kind, *words)


def system(name):
    return record(SYSTEM, CODES[name] if isinstance(name, str) else name)


def text(body, announced=None):
    length = len(body) if announced is None else announced
    return record(TEXT, length) + body


def seed(stream, flags=0, pieces=()):
    return bytes([flags, len(pieces)]) + bytes(pieces) + stream


ab = "a\nb".encode("utf-16-le")
seeds = {
    # What the reference client sends.
    "client_listen": seed(system("stream-on") + system("stream-off"), flags=3),
    "client_pointer": seed(record(POINTER, 5, -3, 1, 0) + record(POINTER, 0, 0, 0, -120)),
    "client_key": seed(record(KEY, 0x41, 0x1E, 0) + record(KEY, 0x41, 0x1E, 2)),
    "client_text": seed(text(ab)),
    "client_system_all": seed(b"".join(system(n) for n in CODES), flags=2),
    "tuning_loopback": seed(system("add-frames") * 2 + system("drop-frames"), flags=1),
    "tuning_device": seed(system("add-frames") * 3 + system("stream-on"), flags=0),
    # Unknown types and codes, and tags.
    "unknown": seed(record(9, 256) + system(131) + system(0xFFFF) + record(0, 0, tag=0xBEEF)),
    # Text bodies of every kind of announced length.
    "text_empty": seed(text(b"") + system("stream-off")),
    "text_odd": seed(text(b"abc") + system("stream-off")),
    "text_negative": seed(record(TEXT, -4) + system("stream-off")),
    "text_full": seed(text(b"xy" * 5120) + system("stream-off")),
    "text_over": seed(text(b"z" * 10242) + system("stream-off")),
    "text_largest": seed(text(b"q" * 32767) + system("stream-off")),
    "text_surrogates": seed(text("\U0001F600é".encode("utf-16-le"))),
    # Cut at arbitrary points: inside a record, inside a body, by a reset.
    "cut_in_record": seed(system("stream-off") + system("stream-on")[:5]),
    "cut_in_body": seed(text(b"h" * 100, announced=200)),
    "cut_in_body_reset": seed(text(b"h" * 100, announced=200), flags=4),
    "reset_between": seed(system("stream-off") * 2, flags=4),
    # Bytes in odd pieces, and a connection that ends on a piece of size 0.
    "pieces_bytewise": seed(system("stream-off") + text(ab) + record(POINTER, 1, 1), pieces=[1]),
    "pieces_mixed": seed(text(b"w" * 64) + system("stream-on") * 3, flags=2, pieces=[5, 7, 250]),
    "pieces_cut": seed(system("stream-off") * 4, pieces=[12, 12, 3, 0]),
}

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
print(f"{len(seeds)} seeds in {folder}")
