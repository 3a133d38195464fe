#!/usr/bin/env python3
"""Self-update of Kelvane.exe under wine, end to end.

A loopback HTTPS service (its certificate pinned by the test build of the program) publishes a
release signed with a fresh Ed25519 key; a plain-HTTP server hands out the new build. The exe
must offer the release, download it, check its digest, rename itself to ".old", put the new
build in its place, start it on the same page address and end; the new process removes the
".old" file. A release whose digest does not match is refused and leaves the exe running.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

from kelvane_exe import Checks, RunningExe, request


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


class Keys:
    """The service's TLS certificate with its pin, and the release signing key."""

    def __init__(self, work):
        self.cert = os.path.join(work, "cert.pem")
        self.key = os.path.join(work, "tls-key.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=kelvane-test")
        spki = openssl("pkey", "-pubin", "-outform", "DER",
                       data=openssl("x509", "-in", self.cert, "-pubkey", "-noout"))
        self.pin = hashlib.sha256(spki).hexdigest()
        self.signing = os.path.join(work, "signing.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.signing)
        # The raw public key is the last 32 bytes of its DER form.
        self.public_hex = openssl("pkey", "-in", self.signing, "-pubout", "-outform", "DER")[-32:].hex()

    def envelope(self, payload, work):
        path = os.path.join(work, "payload.json")
        with open(path, "wb") as f:
            f.write(payload)
        sig = openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.signing, "-in", path)
        return json.dumps({"payload": base64.b64encode(payload).decode(),
                           "sig": base64.b64encode(sig).decode()}).encode()


class Served:
    """Path -> bytes, answered by a server thread; counts the requests per path."""

    def __init__(self, tls=None):
        self.files, self.asked = {}, {}
        served = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.asked[self.path] = served.asked.get(self.path, 0) + 1
                body = served.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls.cert, tls.key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.base = "%s://127.0.0.1:%d" % (scheme, self.httpd.server_address[1])
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.2)
    return cond()


def page_of(instance_file):
    try:
        with open(instance_file) as f:
            url = f.read().strip()
    except OSError:
        return None
    base, _, token = url.partition("/?t=")
    return (base, token) if token else None


def state_at(base, token):
    try:
        status, _, body = request(base + "/api/state", token=token, method="POST", body=b"{}", timeout=30)
    except OSError:
        return None
    return json.loads(body) if status == 200 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True, help="the program built to trust the service given in its environment")
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    check = Checks()

    shutil.rmtree(args.workdir, ignore_errors=True)
    program = os.path.join(args.workdir, "Программа")
    os.makedirs(program)
    exe_path = os.path.join(program, "Kelvane.exe")
    shutil.copyfile(args.exe, exe_path)
    with open(exe_path, "rb") as f:
        old_bytes = f.read()
    # The new build: the same program with bytes after its end, so that its digest differs.
    new_bytes = old_bytes + b"\nnew build marker\n"

    keys = Keys(args.workdir)
    service = Served(tls=keys)
    downloads = Served()
    downloads.files["/download/Kelvane.exe"] = new_bytes

    def publish(digest):
        payload = json.dumps({"at": 1765000000, "version": "99.0.0", "windows_sha256": digest}).encode()
        service.files["/update"] = keys.envelope(payload, args.workdir)

    port = free_port()
    data = os.path.join(args.workdir, "data")
    env = {"KELVANE_PORT": str(port), "KELVANE_SERVICE_API": service.base,
           "KELVANE_TEST_SERVICE_KEY": keys.public_hex, "KELVANE_TEST_SERVICE_PIN": keys.pin,
           "KELVANE_UPDATE_URL": downloads.base + "/download/Kelvane.exe"}
    exe = None
    try:
        # A release whose digest is not the served file's: refused, the program stays.
        publish(hashlib.sha256(b"another build").hexdigest().upper())
        exe = RunningExe(args.wine, exe_path, data, os.path.join(args.workdir, "out"), extra_env=env)
        if not check(exe.token is not None, "starts and prints its page address"):
            return check.exit_code()
        state = exe.wait_state(lambda s: "update" in s)
        offer = (state or {}).get("update", {})
        check(offer.get("version") == "99.0.0" and offer.get("auto") is True,
              "offers the signed release to install itself: %r" % offer)
        reply = exe.api("/api/update/start") or {}
        check(reply.get("ok") is True, "starts the update: %r" % reply)
        state = exe.wait_state(lambda s: s.get("update", {}).get("error"), limit=300)
        error = (state or {}).get("update", {}).get("error", "")
        check(error == "Файл обновления не прошёл проверку. Скачайте программу с сайта",
              "a mismatching download is refused: %r" % error)
        check(exe.proc.poll() is None, "the program keeps running")
        with open(exe_path, "rb") as f:
            check(f.read() == old_bytes, "the executable is unchanged")
        check(sorted(os.listdir(program)) == ["Kelvane.exe"], "no downloaded file is left behind: %r"
              % os.listdir(program))
        request(exe.base + "/bye?t=" + exe.token, method="POST", body=b"")
        exe.proc.wait(timeout=180)

        # The matching release: swapped in and restarted on the same page address.
        downloads.asked.clear()
        publish(hashlib.sha256(new_bytes).hexdigest())
        exe = RunningExe(args.wine, exe_path, data, os.path.join(args.workdir, "out"), extra_env=env)
        if not check(exe.token is not None, "starts again"):
            return check.exit_code()
        exe.wait_state(lambda s: "update" in s)
        reply = exe.api("/api/update/start") or {}
        check(reply.get("ok") is True, "starts the update: %r" % reply)
        try:
            exe.proc.wait(timeout=300)
            check(exe.proc.returncode == 0, "the old process ends with status 0 (got %r)" % exe.proc.returncode)
        except subprocess.TimeoutExpired:
            check(False, "the old process ends")
        with open(exe_path, "rb") as f:
            check(f.read() == new_bytes, "the new build is in the executable's place")
        check(downloads.asked.get("/download/Kelvane.exe") == 1, "downloaded once")
        instance = os.path.join(data, "instance.url")
        nxt = wait_for(lambda: (lambda p: p if p and p[1] != exe.token and state_at(*p) else None)(page_of(instance)),
                       300)
        check(nxt is not None and nxt[0] == exe.base,
              "the new process serves a page of its own on the same address: %r" % (nxt,))
        old_gone = wait_for(lambda: not any(n.lower().endswith(".old") for n in os.listdir(program)), 120)
        check(old_gone, "the old executable is removed: %r" % os.listdir(program))
        if nxt:
            request(nxt[0] + "/bye?t=" + nxt[1], method="POST", body=b"")
            ended = wait_for(lambda: state_at(*nxt) is None, 180)
            check(ended, "the new process ends after the goodbye")
    finally:
        if exe:
            exe.stop()
        service.close()
        downloads.close()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
