#!/usr/bin/env python3
"""Kelvane.exe under wine installs an IPA onto the simulated iPhone.

The simulator stands in for Apple Mobile Device Service on 127.0.0.1:27015, where the Windows
build looks for it, so this runs the Windows side of the whole device path: Winsock, usbmuxd,
lockdown over TLS with the pair record's certificate, AFC upload and the installation proxy,
with the IPA in a download folder whose name and file name are Cyrillic.
"""
import argparse
import hashlib
import json
import os
import plistlib
import random
import shutil
import subprocess
import sys
import zipfile

from kelvane_exe import Checks, RunningExe, windows_path


BROKEN = ("Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и "
          "порт USB, отключите VPN и антивирус, затем повторите.")


def write_ipa(path, bundle, name, size):
    info = plistlib.dumps({"CFBundleIdentifier": bundle, "CFBundleDisplayName": name,
                           "CFBundleShortVersionString": "3.1", "CFBundleExecutable": "App"},
                          fmt=plistlib.FMT_BINARY)
    binary = random.Random(size).randbytes(size)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("Payload/App.app/Info.plist", info, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("Payload/App.app/App", binary, compress_type=zipfile.ZIP_STORED)


class Simulator:
    def __init__(self, source, workdir):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(source, "tests", "doubles", "iphone_sim"), "--tcp", "--port", "27015",
             "--workdir", workdir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.ready = json.loads(self.proc.stdout.readline() or "{}")

    def cmd(self, **c):
        self.proc.stdin.write(json.dumps(c) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        try:
            self.cmd(cmd="quit")
        except (OSError, ValueError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    check = Checks()

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    sim = Simulator(args.source, os.path.join(args.workdir, "sim"))
    if not check(sim.ready.get("address") == "127.0.0.1:27015", "simulator listens on 127.0.0.1:27015"):
        sim.stop()
        return check.exit_code()
    sim.cmd(cmd="plug", udid="u1", install_step_delay=0.02)

    data = os.path.join(args.workdir, "data")
    out = os.path.join(args.workdir, "Загрузки")
    os.makedirs(out)
    ipa = os.path.join(out, "Игра.ipa")
    write_ipa(ipa, "com.example.igra", "Игра", 3 * 1024 * 1024 + 123)
    exe = RunningExe(args.wine, args.exe, data, out)
    try:
        if not check(exe.token is not None, "exe started: %r" % exe.url):
            return check.exit_code()
        state = exe.wait_state(lambda s: "name" in (s.get("device") or {}))
        check("name" in ((state or {}).get("device") or {}), "the phone is seen: %r" % (state or {}).get("device"))

        state = exe.wait_state(lambda s: any(f.get("title") for f in s.get("files") or []))
        files = (state or {}).get("files") or []
        check([(f.get("name"), f.get("title"), f.get("bundle")) for f in files] ==
              [("Игра.ipa", "Игра", "com.example.igra")], "the IPA is listed with its metadata: %r" % files)

        reply = exe.api("/api/install", {"path": windows_path(ipa)})
        check(reply == {"ok": True}, "install accepted: %r" % reply)
        state = exe.wait_state(lambda s: bool(s.get("jobs")) and all(j.get("done") for j in s["jobs"]), limit=300)
        jobs = (state or {}).get("jobs") or []
        check(len(jobs) == 1 and jobs[0].get("done") and not jobs[0].get("error"),
              "the install job ends without an error: %r" % jobs)

        installs = sim.cmd(cmd="installs", udid="u1").get("installs") or []
        want = hashlib.sha256(open(ipa, "rb").read()).hexdigest()
        check(len(installs) == 1 and installs[0].get("PackagePath") == "PublicStaging/com.example.igra.ipa",
              "the phone got one Install request for the staged package: %r" % installs)
        check(bool(installs) and installs[0].get("sha256") == want,
              "the staged package is the IPA, byte for byte")

        # A link to Apple's service that is reset reads as a broken link to the phone, in a
        # listing and in an installation (Winsock's own words only reach the log).
        state = exe.api("/api/state") or {}
        sim.cmd(cmd="phone", udid="u1", browse_break_after=0, break_mode="reset")
        reply = exe.api("/api/phone-apps", {"deviceSession": state.get("deviceSession"), "profile": ""})
        check(reply == {"ok": False, "error": BROKEN}, "a reset during a listing: %r" % reply)
        sim.cmd(cmd="phone", udid="u1", browse_break_after=None, install_break=True)
        check(exe.api("/api/install", {"path": windows_path(ipa)}) == {"ok": True}, "second install accepted")
        state = exe.wait_state(lambda s: len(s.get("jobs") or []) == 2 and s["jobs"][1].get("done"), limit=300)
        jobs = (state or {}).get("jobs") or []
        check(len(jobs) == 2 and jobs[1].get("error") == BROKEN, "a reset during an installation: %r" % jobs[1:])
    finally:
        exe.stop()
        sim.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
