"""Wire formats shared by the daemon and the phone: usbmuxd packets and framed property lists."""

import plistlib
import struct

USBMUX_HEADER = struct.Struct("<IIII")  # total length, version, message type, tag
USBMUX_PLIST = 8
USBMUX_LIMIT = 16 * 1024 * 1024
FRAME_LIMIT = 32 * 1024 * 1024


class Closed(Exception):
    """The peer went away."""


def read_exact(sock, n):
    chunks = []
    while n:
        b = sock.recv(min(n, 1 << 20))
        if not b:
            raise Closed()
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


def read_usbmux(sock):
    """(version, type, tag, payload dict) of one client packet."""
    length, version, mtype, tag = USBMUX_HEADER.unpack(read_exact(sock, USBMUX_HEADER.size))
    if length < USBMUX_HEADER.size or length > USBMUX_LIMIT:
        raise Closed()
    payload = read_exact(sock, length - USBMUX_HEADER.size)
    return version, mtype, tag, plistlib.loads(payload)


def usbmux_packet(payload_bytes, tag, version=1, mtype=USBMUX_PLIST):
    return USBMUX_HEADER.pack(USBMUX_HEADER.size + len(payload_bytes), version, mtype, tag) + payload_bytes


def encode(value, binary=False):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML, sort_keys=False)


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exact(sock, 4))
    if length == 0 or length > FRAME_LIMIT:
        raise Closed()
    return plistlib.loads(read_exact(sock, length))


def frame(value, binary=False):
    body = encode(value, binary)
    return struct.pack(">I", len(body)) + body
