#!/usr/bin/env python3
"""Starts Kelvane.exe under wine and checks it from Linux the way the page uses it.

The exe must be self-contained (only Windows system DLLs imported), print its page address
when there is no window, serve the page and /api/state behind its token, keep its data in a
folder with a Cyrillic name, and end after the page's goodbye.
"""
import argparse
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

# DLLs every Windows installation has; anything else would have to ship beside the exe.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll",
    "wininet.dll", "winmm.dll", "ws2_32.dll", "wldap32.dll", "normaliz.dll", "secur32.dll",
}

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        failures.append(what)


def imported_dlls(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", out)})


def windows_path(path):
    # wine maps the Linux root as drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def request(url, token=None, method="GET", body=None):
    req = urllib.request.Request(url, method=method, data=body)
    if token:
        req.add_header("X-Token", token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    dlls = imported_dlls(args.objdump, args.exe)
    check(bool(dlls) and set(dlls) <= SYSTEM_DLLS, "imports only system DLLs: " + ", ".join(dlls))
    headers = subprocess.run([args.objdump, "-h", args.exe], check=True, capture_output=True, text=True).stdout
    check(".rsrc" in headers, "carries a resource section (icon, manifest, version)")
    subsystem = subprocess.run([args.objdump, "-p", args.exe], check=True, capture_output=True, text=True).stdout
    check(re.search(r"Subsystem\s+00000002", subsystem) is not None, "is a windowed (GUI subsystem) program")

    shutil.rmtree(args.workdir, ignore_errors=True)
    data = os.path.join(args.workdir, "Данные Kelvane")
    out = os.path.join(args.workdir, "Загрузки")
    os.makedirs(args.workdir)
    env = dict(os.environ, KELVANE_NO_WINDOW="1", KELVANE_PORT="0",
               KELVANE_DATA=windows_path(data), KELVANE_OUT=windows_path(out))
    proc = subprocess.Popen([args.wine, args.exe], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.decode("utf-8", "replace")) for l in proc.stdout],
                     daemon=True).start()
    try:
        url = None
        deadline = time.monotonic() + 90
        while url is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            if line.startswith("Kelvane: "):
                url = line[len("Kelvane: "):].strip()
        check(url is not None, "prints its page address")
        if url is None:
            return
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+)", url)
        check(m is not None, "page address has a port and a token: " + url)
        if m is None:
            return
        base, token = "http://127.0.0.1:" + m.group(1), m.group(2)

        status, hdrs, body = request(url)
        check(status == 200 and b"<html" in body.lower(), "serves the page")
        check("default-src" in (hdrs.get("Content-Security-Policy") or ""), "page carries its CSP")

        status, _, _ = request(base + "/api/state", method="POST", body=b"{}")
        check(status == 403, "state without the token is refused")
        status, _, body = request(base + "/api/state", token=token, method="POST", body=b"{}")
        state = json.loads(body) if status == 200 else {}
        check(status == 200, "state with the token answers 200")
        check(state.get("setup", {}).get("platform") == "windows", "state says windows")
        check(state.get("dir") == windows_path(out), "state names the download folder: %r" % state.get("dir"))
        check(os.path.isfile(os.path.join(data, "kelvane.log")), "log written into the Cyrillic data folder")
        instance = os.path.join(data, "instance.url")
        check(os.path.isfile(instance) and open(instance).read().strip() == url,
              "instance file holds the page address")

        request(base + "/bye?t=" + token, method="POST", body=b"")
        try:
            proc.wait(timeout=60)
            check(proc.returncode == 0, "ends with status 0 after the goodbye (got %r)" % proc.returncode)
        except subprocess.TimeoutExpired:
            check(False, "ends after the goodbye")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
