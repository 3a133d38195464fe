#!/usr/bin/env python3
"""Starts Kelvane.exe under wine and checks it from Linux the way the page uses it.

The exe must be self-contained (only Windows system DLLs imported), print its page address
when there is no window, serve the page and /api/state behind its token, keep its data in a
folder with a Cyrillic name, and end after the page's goodbye.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

from kelvane_exe import Checks, RunningExe, request, windows_path

# DLLs every Windows installation has; anything else would have to ship beside the exe.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll",
    "wininet.dll", "winmm.dll", "ws2_32.dll", "wldap32.dll", "normaliz.dll", "secur32.dll",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    check = Checks()

    headers = subprocess.run([args.objdump, "-p", args.exe], check=True, capture_output=True, text=True).stdout
    dlls = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", headers)})
    check(bool(dlls) and set(dlls) <= SYSTEM_DLLS, "imports only system DLLs: " + ", ".join(dlls))
    check(re.search(r"Subsystem\s+00000002", headers) is not None, "is a windowed (GUI subsystem) program")
    sections = subprocess.run([args.objdump, "-h", args.exe], check=True, capture_output=True, text=True).stdout
    check(".rsrc" in sections, "carries a resource section (icon, manifest, version)")

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    data = os.path.join(args.workdir, "Данные Kelvane")
    out = os.path.join(args.workdir, "Загрузки")
    exe = RunningExe(args.wine, args.exe, data, out)
    try:
        if not check(exe.token is not None, "prints its page address with a port and a token: %r" % exe.url):
            return check.exit_code()

        status, hdrs, body = request(exe.url)
        check(status == 200 and b"<html" in body.lower(), "serves the page")
        check("default-src" in (hdrs.get("Content-Security-Policy") or ""), "page carries its CSP")

        status, _, _ = request(exe.base + "/api/state", method="POST", body=b"{}")
        check(status == 403, "state without the token is refused")
        state = exe.api("/api/state") or {}
        check(state.get("setup", {}).get("platform") == "windows", "state says windows")
        check(state.get("dir") == windows_path(out), "state names the download folder: %r" % state.get("dir"))
        check(os.path.isfile(os.path.join(data, "kelvane.log")), "log written into the Cyrillic data folder")
        instance = os.path.join(data, "instance.url")
        check(os.path.isfile(instance) and open(instance).read().strip() == exe.url,
              "instance file holds the page address")

        # A second start with the same data folder shows the running copy's page and ends.
        second = RunningExe(args.wine, args.exe, data, out)
        try:
            check(second.url == exe.url, "a second copy hands over to the running one: %r" % second.url)
            second.proc.wait(timeout=120)
            check(second.proc.returncode == 0, "the second copy ends with status 0")
        except subprocess.TimeoutExpired:
            check(False, "the second copy ends")
        finally:
            second.stop()

        request(exe.base + "/bye?t=" + exe.token, method="POST", body=b"")
        try:
            exe.proc.wait(timeout=180)
            check(exe.proc.returncode == 0, "ends with status 0 after the goodbye (got %r)" % exe.proc.returncode)
        except subprocess.TimeoutExpired:
            check(False, "ends after the goodbye")
    finally:
        exe.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
