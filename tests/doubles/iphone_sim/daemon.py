"""The usbmuxd side: the listener, the plist protocol, tunnels to the phones, and the shared
state that the control channel changes."""

import collections
import os
import plistlib
import socket
import ssl
import struct
import sys
import tempfile
import threading
import uuid

from . import certs
from .phone import LOCKDOWN_PORT, Phone, shut
from .wire import Closed, encode, read_usbmux, usbmux_packet


def swap16(n):
    return ((n & 0xFF) << 8) | ((n >> 8) & 0xFF)


class Simulator:
    def __init__(self, workdir, tcp, port=0):
        self.workdir = workdir
        self.tcp = tcp
        self.lock = threading.RLock()
        self.stop_event = threading.Event()
        self.certs = certs.make_certs(workdir)
        self.foreign = None  # certificates of another pairing, made on first use
        self.host_id = str(uuid.uuid4()).upper()
        self.buid = str(uuid.uuid4()).upper()
        self.phones = {}        # udid -> Phone
        self.attached = []      # udids in attachment order
        self.next_device_id = 0
        self.next_port = 49152
        self.stats = collections.Counter()
        # daemon knobs
        self.binary = False        # replies as binary property lists
        self.raw_reply = None      # bytes sent instead of any reply, then the connection closes
        self.stall = False         # read requests and never answer
        self.buid_refuse = False   # answer ReadBUID with an error result
        self.listener = None
        self.address = None
        self.port = port
        self.clients = set()       # sockets of daemon connections, closed when the daemon goes down
        # device id -> (descriptor, family) of tunnel sockets; TLS wrapping takes the socket
        # object over, so unplugging reaches the connection through its descriptor.
        self.tunnels = collections.defaultdict(set)
        self.listeners = []        # Listen subscribers
        self.contexts = {}
        self.last_requests = {}    # message type -> the last request of that type

    def log(self, text):
        print("sim: " + text, file=sys.stderr, flush=True)

    def count(self, what, n=1):
        with self.lock:
            self.stats[what] += n

    # --- listener ---

    def start_daemon(self):
        with self.lock:
            if self.listener:
                return
            if self.tcp:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", self.port))
                self.port = s.getsockname()[1]
                self.address = "127.0.0.1:%d" % self.port
            else:
                path = os.path.join(self.workdir, "usbmuxd")
                if os.path.exists(path):
                    os.unlink(path)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.bind(path)
                self.address = "UNIX:" + path
            s.listen(64)
            self.listener = s
        threading.Thread(target=self.accept_loop, args=(s,), daemon=True).start()

    def stop_daemon(self):
        with self.lock:
            s, self.listener = self.listener, None
            clients, self.clients = list(self.clients), set()
            self.listeners = []
        if s:
            shut(s)
            if not self.tcp:
                try:
                    os.unlink(self.address[len("UNIX:"):])
                except OSError:
                    pass
        for c in clients:
            shut(c)

    def accept_loop(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                if self.listener is not listener:
                    shut(conn)
                    return
                self.clients.add(conn)
            threading.Thread(target=self.serve_client, args=(conn,), daemon=True).start()

    # --- the plist protocol ---

    def send(self, conn, value, tag):
        conn.sendall(usbmux_packet(encode(value, self.binary), tag))

    def result(self, conn, number, tag):
        self.send(conn, {"MessageType": "Result", "Number": number}, tag)

    def serve_client(self, conn):
        handed_over = False
        try:
            while True:
                try:
                    _, _, tag, req = read_usbmux(conn)
                except (Closed, OSError, plistlib.InvalidFileException, ValueError, struct.error):
                    return
                mtype = req.get("MessageType")
                self.count("usbmux:" + str(mtype))
                with self.lock:
                    self.last_requests[str(mtype)] = req
                if self.stall:
                    self.stop_event.wait()
                    return
                if self.raw_reply is not None:
                    conn.sendall(self.raw_reply)
                    return
                if mtype == "ListDevices":
                    self.send(conn, {"DeviceList": self.device_list()}, tag)
                elif mtype == "Listen":
                    self.result(conn, 0, tag)
                    self.listen(conn)
                    handed_over = True
                    return
                elif mtype == "ReadPairRecord":
                    data = self.pair_record_for(req.get("PairRecordID"))
                    if data is None:
                        self.result(conn, 2, tag)
                    else:
                        self.send(conn, {"PairRecordData": data}, tag)
                elif mtype == "ReadBUID":
                    if self.buid_refuse:
                        self.result(conn, 1, tag)
                    else:
                        self.send(conn, {"BUID": self.buid}, tag)
                elif mtype in ("SavePairRecord", "DeletePairRecord"):
                    self.result(conn, 0, tag)
                elif mtype == "Connect":
                    phone, target = self.connect_target(req)
                    if phone is None:
                        self.result(conn, target, tag)
                        continue
                    self.result(conn, 0, tag)
                    handed_over = True
                    self.tunnel(conn, phone, target)
                    return
                else:
                    self.result(conn, 1, tag)
        finally:
            with self.lock:
                self.clients.discard(conn)
            if not handed_over:
                shut(conn)

    def device_list(self):
        with self.lock:
            out = []
            for udid in self.attached:
                p = self.phones[udid]
                props = {"ConnectionType": p.conn_type, "DeviceID": p.device_id, "SerialNumber": udid}
                if p.conn_type == "USB":
                    props.update({"ConnectionSpeed": 480000000, "LocationID": 0, "ProductID": 0x12A8,
                                  "USBSerialNumber": udid.replace("-", "")})
                else:
                    props["NetworkAddress"] = bytes(16)
                out.append({"DeviceID": p.device_id, "MessageType": "Attached", "Properties": props})
            return out

    def listen(self, conn):
        with self.lock:
            self.listeners.append(conn)
            for entry in self.device_list():
                self.send(conn, entry, 0)
        # The client only reads from here on; stay until it goes away.
        try:
            while conn.recv(1 << 12):
                pass
        except OSError:
            pass
        with self.lock:
            if conn in self.listeners:
                self.listeners.remove(conn)
            self.clients.discard(conn)
        shut(conn)

    def notify(self, message):
        with self.lock:
            for c in list(self.listeners):
                try:
                    self.send(c, message, 0)
                except OSError:
                    self.listeners.remove(c)

    def pair_record_for(self, udid):
        with self.lock:
            p = self.phones.get(udid)
            if p is None or not p.paired:
                return None
            c = self.certs
            record = {
                "DeviceCertificate": c.device_cert, "HostCertificate": c.host_cert,
                "HostPrivateKey": c.host_key, "RootCertificate": c.root_cert,
                "RootPrivateKey": c.root_key, "HostID": self.host_id, "SystemBUID": self.buid,
                "WiFiMACAddress": "00:00:00:00:00:00", "EscrowBag": os.urandom(32),
            }
            mangle = p.pair_mangle
        if mangle == "no_key":
            del record["HostPrivateKey"]
        elif mangle == "empty_buid":
            record["SystemBUID"] = ""
        elif mangle == "strings":
            for k in ("HostCertificate", "HostPrivateKey", "RootCertificate"):
                record[k] = record[k].decode()
        elif mangle == "garbage":
            return b"bplist00\xff\xff\xff"
        elif mangle == "empty":
            return b""
        elif mangle == "bad_pem":
            record["HostCertificate"] = b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
        return encode(record)

    def connect_target(self, req):
        """(phone, port) for a Connect request, or (None, result number)."""
        port = swap16(int(req.get("PortNumber", 0)))
        with self.lock:
            phone = next((self.phones[u] for u in self.attached
                          if self.phones[u].device_id == req.get("DeviceID")), None)
            if phone is None:
                return None, 2
            if port == LOCKDOWN_PORT:
                return phone, port
            if port in phone.services:
                return phone, port
            return None, 3

    def tunnel(self, conn, phone, port):
        handle = (conn.fileno(), conn.family)
        with self.lock:
            self.clients.discard(conn)
            self.tunnels[phone.device_id].add(handle)
            service = phone.services.pop(port, None)
        try:
            if port == LOCKDOWN_PORT:
                phone.serve_lockdown(conn)
            else:
                phone.serve_service(conn, service)
        finally:
            with self.lock:
                self.tunnels[phone.device_id].discard(handle)
            shut(conn)

    def new_service_port(self, phone, service):
        with self.lock:
            self.next_port += 1
            if self.next_port > 65000:
                self.next_port = 49153
            phone.services[self.next_port] = service
            return self.next_port

    def tls_context(self, phone):
        key = (phone.foreign_cert, phone.accept_client, phone.tls_max)
        with self.lock:
            if key in self.contexts:
                return self.contexts[key]
            c = self.certs
            if phone.foreign_cert and self.foreign is None:
                self.foreign = certs.make_certs(self.workdir)
            own = self.foreign if phone.foreign_cert else c
            d = tempfile.mkdtemp(prefix="tls-", dir=self.workdir)
            with open(os.path.join(d, "cert.pem"), "wb") as f:
                f.write(own.device_cert)
            with open(os.path.join(d, "key.pem"), "wb") as f:
                f.write(own.device_key)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # Phones accept old protocol versions and SHA-1 certificates.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            # TLS 1.2 is what current phones negotiate (a refused client certificate then
            # fails the client's handshake rather than its first read); old ones stop at 1.0.
            ctx.maximum_version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                                   "1.2": ssl.TLSVersion.TLSv1_2}[phone.tls_max]
            ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
            ctx.verify_mode = ssl.CERT_REQUIRED
            # The phone keeps the host certificate of the pairing; OpenSSL accepts an
            # empty-named certificate only as an exact match, and the root signature is
            # checked after the handshake.
            trusted = c.root_cert if phone.accept_client == "root" else c.host_cert
            ctx.load_verify_locations(cadata=trusted.decode())
            self.contexts[key] = ctx
            return ctx

    # --- control ---

    def plug(self, udid, knobs):
        with self.lock:
            p = self.phones.get(udid) or Phone(self, udid)
            self.phones[udid] = p
            p.configure(knobs)
            if udid in self.attached:
                return p.device_id
            self.next_device_id += 1
            p.device_id = self.next_device_id
            self.attached.append(udid)
            entry = next(e for e in self.device_list() if e["Properties"]["SerialNumber"] == udid)
        self.notify(entry)
        return p.device_id

    def unplug(self, udid):
        with self.lock:
            udids = [u for u in self.attached if udid in (None, u)]
            gone = []
            for u in udids:
                self.attached.remove(u)
                p = self.phones[u]
                p.services.clear()
                gone.append(p.device_id)
            # Like a pulled cable: every tunnel of the phone breaks at once.
            for d in gone:
                for fd, family in self.tunnels.pop(d, set()):
                    try:
                        dup = socket.fromfd(fd, family, socket.SOCK_STREAM)
                    except OSError:
                        continue
                    shut(dup)
        for d in gone:
            self.notify({"DeviceID": d, "MessageType": "Detached"})
        return gone
