"""One simulated iPhone: lockdown on port 62078, the services it starts, and its knobs."""

import base64
import io
import os
import plistlib
import socket
import ssl
import struct
import time
import uuid
import zipfile

from . import afc, certs
from .wire import Closed, encode, frame, read_frame

LOCKDOWN_PORT = 62078

# Keys a phone answers before a session has started.
PUBLIC_KEYS = {"BuildVersion", "DeviceClass", "DeviceName", "ProductName", "ProductType",
               "ProductVersion", "UniqueDeviceID"}


def decode_value(v):
    """JSON from the test into property-list values: {"$hex": …}, {"$text": …}, {"$b64": …} are
    data, {"$plist": value, "$fmt": "xml"|"binary"} is an encoded property list as data,
    {"$int": n} keeps an integer where JSON would not say which kind."""
    if isinstance(v, dict):
        if "$hex" in v:
            return bytes.fromhex(v["$hex"])
        if "$text" in v:
            return v["$text"].encode()
        if "$b64" in v:
            return base64.b64decode(v["$b64"])
        if "$plist" in v:
            return encode(decode_value(v["$plist"]), v.get("$fmt") == "binary")
        if "$real" in v:
            return float(v["$real"])
        return {k: decode_value(x) for k, x in v.items()}
    if isinstance(v, list):
        return [decode_value(x) for x in v]
    return v


class Phone:
    def __init__(self, sim, udid):
        self.sim = sim
        self.udid = udid
        self.device_id = 0
        self.conn_type = "USB"
        self.values = {
            "DeviceName": "Test iPhone", "ProductVersion": "17.5.1", "ProductType": "iPhone15,2",
            "ProductName": "iPhone OS", "BuildVersion": "21F90", "DeviceClass": "iPhone",
            "UniqueDeviceID": udid,
        }
        self.locked = False
        # "trusted", "pending" (the trust question is on screen), "denied", "unknown_host"
        self.trust = "trusted"
        self.paired = True              # the daemon holds a pair record for this phone
        self.pair_mangle = None         # see Simulator.pair_record_for
        self.session_ssl = True         # StartSession answers EnableSessionSSL
        self.service_ssl = {}           # service name -> EnableServiceSSL
        self.service_port = None        # "missing" or a number forced into StartService replies
        self.foreign_cert = False       # present a device certificate of another root
        self.accept_client = "host"     # the client certificate the phone trusts: "host" or "root"
        self.tls_max = "1.2"            # the newest TLS version it speaks: "1.0", "1.1", "1.2"
        self.handshake = None           # a broken handshake: "garbage", "stall" or "close"
        self.lockdown_binary = False    # answer lockdown in binary property lists
        self.stall_on = None            # a lockdown request name that is never answered
        self.break_on = None            # a lockdown request name at which the connection breaks
        self.break_mode = "close"       # how the *_break* knobs break a connection: "close" (an
                                        # orderly end), "reset" (RST) or "stall" (open, silent)
        self.apps = []                  # Browse entries (attribute dictionaries)
        self.icons = {}                 # bundle id -> PNG bytes
        self.browse_chunk = 2
        self.browse_error = None        # {"Error": …, "ErrorDescription": …}
        self.browse_break_after = None  # close after this many Browse replies
        self.icon_break_after = None    # close after this many icon replies
        self.services = {}              # port -> service name, live until connected once
        # AFC and Install
        self.media = afc.Media(os.path.join(sim.workdir, "media-" + udid.replace("/", "_")))
        self.afc_write_error = None     # a status code every file write answers
        self.afc_break_after = None     # drop the AFC connection once this many bytes were written
        self.install_error = None       # {"Error": …, "ErrorDescription": …, "ErrorDetail": …}
        self.install_error_after = 4    # progress replies sent before the error
        self.install_step_delay = 0.0   # seconds between progress replies
        self.install_silent = None      # seconds of silence before "Complete"; -1: silent for good
        self.install_break = False      # drop the connection after the first progress reply
        self.installs = []              # every Install request: PackagePath, ClientOptions, size, sha256
        self.install_hash = True        # hash the staged package (benchmarks turn it off)

    def configure(self, knobs):
        for k, v in knobs.items():
            if k == "values":
                for name, value in v.items():
                    if value is None:
                        self.values.pop(name, None)
                    else:
                        self.values[name] = decode_value(value)
            elif k == "apps":
                self.apps = [decode_value(a) for a in v]
            elif k == "icons":
                self.icons = {b: decode_value(x) for b, x in v.items()}
            elif k in ("udid", "cmd"):
                continue
            elif hasattr(self, k):
                setattr(self, k, v)
            else:
                raise KeyError("unknown phone knob " + k)

    def broken(self, conn):
        """Ends a connection the way `break_mode` says."""
        if self.break_mode == "stall":
            self.sim.stop_event.wait()
            return
        if self.break_mode == "reset":
            try:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        try:
            conn.close()
        except OSError:
            pass

    # --- lockdown ---

    def reply(self, conn, value):
        conn.sendall(frame(value, self.lockdown_binary))

    def serve_lockdown(self, conn):
        sim = self.sim
        sim.count("lockdown_connections")
        session = False
        while True:
            try:
                req = read_frame(conn)
            except (Closed, OSError, plistlib.InvalidFileException, ValueError):
                return
            name = req.get("Request")
            sim.count("lockdown:" + str(name))
            if name == self.stall_on:
                sim.stop_event.wait()
                return
            if name == self.break_on:
                self.broken(conn)
                return
            out = {"Request": name}
            if name == "QueryType":
                out["Type"] = "com.apple.mobile.lockdown"
            elif name == "GetValue":
                key = req.get("Key")
                values = self.values if session else {k: v for k, v in self.values.items() if k in PUBLIC_KEYS}
                if req.get("Domain"):
                    out["Domain"] = req["Domain"]
                if key is None:
                    out["Value"] = values
                elif key in values:
                    out["Key"] = key
                    out["Value"] = values[key]
                else:
                    out["Key"] = key
                    out["Error"] = "MissingValue"
            elif name == "StartSession":
                err = self.session_error(req)
                if err:
                    out["Error"] = err
                else:
                    session = True
                    sim.count("sessions")
                    out["SessionID"] = str(uuid.uuid4()).upper()
                    if self.session_ssl:
                        out["EnableSessionSSL"] = True
                    self.reply(conn, out)
                    if self.session_ssl:
                        conn = self.tls(conn)
                        if conn is None:
                            return
                    continue
            elif name == "StopSession":
                session = False
                self.reply(conn, out)
                if isinstance(conn, ssl.SSLSocket):
                    try:
                        conn = conn.unwrap()
                    except (OSError, ssl.SSLError):
                        return
                continue
            elif name == "StartService":
                service = req.get("Service", "")
                if not session:
                    out["Error"] = "SessionInactive"
                elif service not in SERVICES:
                    out["Error"] = "InvalidService"
                else:
                    port = sim.new_service_port(self, service)
                    out["Service"] = service
                    if self.service_port != "missing":
                        out["Port"] = port if self.service_port is None else self.service_port
                    if self.service_ssl.get(service):
                        out["EnableServiceSSL"] = True
            elif name == "Goodbye":
                out["Result"] = "Success"
                self.reply(conn, out)
                return
            else:
                out["Error"] = "InvalidRequest"
            try:
                self.reply(conn, out)
            except OSError:
                return

    def session_error(self, req):
        if self.trust == "pending":
            return "PairingDialogResponsePending"
        if self.trust == "denied":
            return "UserDeniedPairing"
        if self.trust == "unknown_host" or req.get("HostID") != self.sim.host_id:
            return "InvalidHostID"
        if self.locked:
            return "PasswordProtected"
        return None

    def tls(self, conn):
        """The phone's side of the handshake: its own certificate, and a client certificate
        demanded and checked against the pair record's root."""
        sim = self.sim
        if self.handshake == "garbage":
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n" * 4)
            return None
        if self.handshake == "stall":
            sim.stop_event.wait()
            return None
        if self.handshake == "close":
            return None
        try:
            tls = sim.tls_context(self).wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as e:
            sim.count("tls_failures")
            sim.log("tls handshake failed: %s" % e)
            return None
        peer = tls.getpeercert(binary_form=True)
        if not peer or not certs.signed_by(peer, certs.pem_to_der(sim.certs.root_cert)):
            sim.count("tls_failures")
            tls.close()
            return None
        sim.count("tls_sessions")
        return tls

    # --- services ---

    def serve_service(self, conn, name):
        self.sim.count("service:" + name)
        if self.service_ssl.get(name):
            conn = self.tls(conn)
            if conn is None:
                return
        SERVICES[name](self, conn)


def installation_proxy(phone, conn):
    while True:
        try:
            req = read_frame(conn)
        except (Closed, OSError, plistlib.InvalidFileException, ValueError):
            return
        if req.get("Command") == "Install":
            if not install(phone, conn, req):
                return
            continue
        if req.get("Command") != "Browse":
            conn.sendall(frame({"Error": "UnknownCommand", "ErrorDescription": "not simulated"}))
            continue
        phone.sim.count("browse")
        if phone.browse_error:
            conn.sendall(frame(dict(phone.browse_error)))
            continue
        opts = req.get("ClientOptions", {})
        wanted = opts.get("ReturnAttributes")
        entries = []
        for app in phone.apps:
            if app.get("IsPlaceholder") and not opts.get("ShowPlaceholders"):
                continue
            entries.append({k: v for k, v in app.items() if wanted is None or k in wanted})
        sent = 0
        step = max(1, int(phone.browse_chunk))
        for i in range(0, len(entries), step):
            if phone.browse_break_after is not None and sent >= phone.browse_break_after:
                phone.broken(conn)
                return
            chunk = entries[i:i + step]
            conn.sendall(frame({"CurrentAmount": len(chunk), "CurrentIndex": i, "CurrentList": chunk,
                                "Status": "BrowsingApplications", "Total": len(entries)}))
            sent += 1
        if phone.browse_break_after is not None and sent >= phone.browse_break_after:
            phone.broken(conn)
            return
        conn.sendall(frame({"Status": "Complete"}))


# What a phone reports while it installs, with its percentages.
INSTALL_STEPS = [("CreatingStagingDirectory", 5), ("StagingPackage", 10), ("ExtractingPackage", 15),
                 ("InspectingPackage", 20), ("TakingInstallLock", None), ("PreflightingApplication", 30),
                 ("InstallingEmbeddedProfile", None), ("VerifyingApplication", 40), ("CreatingContainer", 50),
                 ("InstallingApplication", 60), ("PostflightingApplication", 70), ("SandboxingApplication", 80),
                 ("GeneratingApplicationMap", 90)]


def bundle_info(path):
    """The Info.plist of the package's app bundle, or None when it is no IPA."""
    try:
        with zipfile.ZipFile(path) as z:
            names = [n for n in z.namelist()
                     if len(n.split("/")) == 3 and n.startswith("Payload/") and n.split("/")[1].endswith(".app")
                     and n.endswith("/Info.plist")]
            if not names:
                return None
            return plistlib.loads(z.read(names[-1]))
    except (zipfile.BadZipFile, OSError, plistlib.InvalidFileException, ValueError):
        return None


def version_tuple(text):
    parts = []
    for p in text.split("."):
        parts.append(int(p) if p.isdigit() else 0)
    while parts and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def install(phone, conn, req):
    """One Install request; False when the connection is gone."""
    sim = phone.sim
    sim.count("install")
    path = req.get("PackagePath", "")
    local = phone.media.local(path) if isinstance(path, str) else None
    record = {"PackagePath": path, "ClientOptions": req.get("ClientOptions", {})}
    if local and os.path.isfile(local):
        record["size"] = os.path.getsize(local)
        if phone.install_hash:
            record["sha256"] = afc.sha256_file(local)
    with sim.lock:
        phone.installs.append(record)

    def send(reply):
        if phone.install_step_delay:
            time.sleep(float(phone.install_step_delay))
        conn.sendall(frame(reply))

    try:
        if local is None or not os.path.isfile(local):
            send({"Error": "PackageInspectionFailed",
                  "ErrorDescription": "Failed to stage the package: no such file " + str(path)})
            return True
        sent = 0
        for name, pct in INSTALL_STEPS:
            if phone.install_error and sent >= int(phone.install_error_after):
                send(dict(phone.install_error))
                return True
            reply = {"Status": name}
            if pct is not None:
                reply["PercentComplete"] = pct
            send(reply)
            sent += 1
            if phone.install_break:
                phone.broken(conn)
                return False
            if name == "ExtractingPackage":
                info = bundle_info(local)
                if info is None:
                    send({"Error": "PackageExtractionFailed",
                          "ErrorDescription": "Failed to extract package " + path})
                    return True
                # A real phone refuses an app that needs a newer iOS once it has looked inside.
                need, have = str(info.get("MinimumOSVersion", "")), str(phone.values.get("ProductVersion", ""))
                if need and have and version_tuple(have) < version_tuple(need):
                    send({"Error": "DeviceOSVersionTooLow",
                          "ErrorDescription": "The system version is lower than the minimum OS version specified "
                                              "for bundle ID " + str(info.get("CFBundleIdentifier", ""))})
                    return True
        if phone.install_error:
            send(dict(phone.install_error))
            return True
        if phone.install_silent is not None:
            if float(phone.install_silent) < 0:
                sim.stop_event.wait()
                return False
            sim.stop_event.wait(float(phone.install_silent))
        info = bundle_info(local) or {}
        with sim.lock:
            bundle = info.get("CFBundleIdentifier", "")
            phone.apps = [a for a in phone.apps if a.get("CFBundleIdentifier") != bundle]
            phone.apps.append({k: info[k] for k in ("CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                                    "CFBundleShortVersionString", "CFBundleVersion") if k in info})
        send({"Status": "Complete"})
        return True
    except OSError:
        return False


def springboard(phone, conn):
    answered = 0
    while True:
        try:
            req = read_frame(conn)
        except (Closed, OSError, plistlib.InvalidFileException, ValueError):
            return
        if req.get("command") != "getIconPNGData":
            conn.sendall(frame({"Error": "UnknownCommand"}))
            continue
        if phone.icon_break_after is not None and answered >= phone.icon_break_after:
            phone.broken(conn)
            return
        phone.sim.count("icons")
        conn.sendall(frame({"pngData": phone.icons.get(req.get("bundleId"), b"")}))
        answered += 1


# Service name -> handler(phone, connection); the installer's services join here.
SERVICES = {
    "com.apple.afc": afc.serve,
    "com.apple.mobile.installation_proxy": installation_proxy,
    "com.apple.springboardservices": springboard,
}


def shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
