"""com.apple.afc: the phone's media area as a folder of the simulator's work folder.

Packets are "CFA6LPAA" and five little-endian 64-bit fields (entire length, this length,
packet number, operation), then the header payload and the data. Every reply echoes the
request's packet number; the packet numbers a client sends must run 0, 1, 2, … on each
connection, and a gap is counted as "afc:bad_packet_number" for the tests to check.
"""

import hashlib
import os
import shutil
import struct

from .wire import Closed, read_exact

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")
LIMIT = 64 * 1024 * 1024

OP_STATUS, OP_DATA, OP_REMOVE, OP_MKDIR, OP_GET_FILE_INFO = 1, 2, 8, 9, 10
OP_OPEN, OP_OPEN_RESULT, OP_WRITE, OP_CLOSE = 13, 14, 16, 20

SUCCESS, INVALID_ARG, NOT_FOUND, NOT_SUPPORTED, EXISTS, DIR_NOT_EMPTY = 0, 7, 8, 15, 16, 33


class Media:
    """The files a phone holds: real files under `root`, so that a gigabyte upload costs disk,
    not the simulator's memory."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)

    def local(self, path):
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if ".." in parts:
            return None
        return os.path.join(self.root, *parts)

    def listing(self):
        out = {}
        for d, _, files in os.walk(self.root):
            for f in files:
                full = os.path.join(d, f)
                out[os.path.relpath(full, self.root)] = {"size": os.path.getsize(full), "sha256": sha256_file(full)}
        return out

    def content(self, path):
        p = self.local(path)
        with open(p, "rb") as f:
            return f.read()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def packet(op, number, header=b"", data=b""):
    return HEADER.pack(MAGIC, 40 + len(header) + len(data), 40 + len(header), number, op) + header + data


def status(number, code):
    return packet(OP_STATUS, number, struct.pack("<Q", code))


def serve(phone, conn):
    sim = phone.sim
    media = phone.media
    handles = {}            # handle -> open file
    next_handle = 1         # a real phone never hands out 0
    expected = None
    received = 0            # write bytes taken on this connection
    try:
        while True:
            try:
                magic, entire, this, number, op = HEADER.unpack(read_exact(conn, 40))
            except (Closed, OSError):
                return
            if magic != MAGIC or entire < 40 or entire > LIMIT or this < 40 or this > entire:
                sim.count("afc:bad_packet")
                return
            body = read_exact(conn, entire - 40)
            header, data = body[:this - 40], body[this - 40:]
            if expected is None:
                sim.count("afc:first:%d" % number)
            elif number != expected:
                sim.count("afc:bad_packet_number")
                sim.log("afc packet number %d, expected %d" % (number, expected))
            expected = number + 1
            sim.count("afc:%d" % op)

            if op == OP_MKDIR:
                p = media.local(header.rstrip(b"\0").decode())
                if p is None:
                    reply = status(number, INVALID_ARG)
                elif os.path.exists(p) and not os.path.isdir(p):
                    reply = status(number, EXISTS)
                else:
                    os.makedirs(p, exist_ok=True)  # like mkdir -p: an existing folder is fine
                    reply = status(number, SUCCESS)
            elif op == OP_REMOVE:
                p = media.local(header.rstrip(b"\0").decode())
                if p is None or p == media.root:
                    reply = status(number, INVALID_ARG)
                elif not os.path.lexists(p):
                    reply = status(number, NOT_FOUND)
                elif os.path.isdir(p):
                    if os.listdir(p):
                        reply = status(number, DIR_NOT_EMPTY)
                    else:
                        os.rmdir(p)
                        reply = status(number, SUCCESS)
                else:
                    os.remove(p)
                    reply = status(number, SUCCESS)
            elif op == OP_GET_FILE_INFO:
                p = media.local(header.rstrip(b"\0").decode())
                if p is None or not os.path.exists(p):
                    reply = status(number, NOT_FOUND)
                else:
                    st = os.stat(p)
                    info = {"st_size": str(st.st_size), "st_blocks": str((st.st_size + 511) // 512),
                            "st_nlink": "1", "st_ifmt": "S_IFDIR" if os.path.isdir(p) else "S_IFREG",
                            "st_mtime": str(int(st.st_mtime * 1e9)), "st_birthtime": str(int(st.st_mtime * 1e9))}
                    payload = b"".join(k.encode() + b"\0" + v.encode() + b"\0" for k, v in info.items())
                    reply = packet(OP_DATA, number, b"", payload)
            elif op == OP_OPEN:
                if len(header) < 9:
                    reply = status(number, INVALID_ARG)
                else:
                    (mode,) = struct.unpack("<Q", header[:8])
                    p = media.local(header[8:].rstrip(b"\0").decode())
                    if mode != 3:
                        reply = status(number, NOT_SUPPORTED)  # the installer only writes
                    elif p is None or not os.path.isdir(os.path.dirname(p)):
                        reply = status(number, NOT_FOUND)
                    elif os.path.isdir(p):
                        reply = status(number, INVALID_ARG)
                    else:
                        handles[next_handle] = open(p, "wb")
                        reply = packet(OP_OPEN_RESULT, number, struct.pack("<Q", next_handle))
                        next_handle += 1
            elif op == OP_WRITE:
                h = struct.unpack("<Q", header[:8])[0] if len(header) >= 8 else 0
                f = handles.get(h)
                if f is None:
                    reply = status(number, INVALID_ARG)
                elif phone.afc_write_error:
                    reply = status(number, int(phone.afc_write_error))
                else:
                    f.write(data)
                    received += len(data)
                    sim.count("afc:bytes", len(data))
                    if phone.afc_break_after is not None and received >= int(phone.afc_break_after):
                        # The cable goes mid-upload: no answer, the connection is gone.
                        sim.count("afc:broken")
                        phone.broken(conn)
                        return
                    reply = status(number, SUCCESS)
            elif op == OP_CLOSE:
                h = struct.unpack("<Q", header[:8])[0] if len(header) >= 8 else 0
                f = handles.pop(h, None)
                if f is None:
                    reply = status(number, INVALID_ARG)
                else:
                    f.close()
                    reply = status(number, SUCCESS)
            else:
                reply = status(number, NOT_SUPPORTED)
            try:
                conn.sendall(reply)
            except OSError:
                return
    finally:
        for f in handles.values():
            f.close()


def reset(media):
    shutil.rmtree(media.root, ignore_errors=True)
    os.makedirs(media.root, exist_ok=True)
