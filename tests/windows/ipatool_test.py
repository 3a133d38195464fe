#!/usr/bin/env python3
"""Kelvane.exe under wine signs in and downloads through ipatool (the fake, built for Windows).

This runs the Windows side of the ipatool path: the managed copy in the data folder's "tools",
hidden child processes with their own environment (HOME, USERPROFILE, HOMEDRIVE, HOMEPATH of the
profile's folder) and captured output, the keychain passphrase kept with DPAPI, and a download
whose app name is Cyrillic, all in a data folder whose name is Cyrillic too; then the managed
copy is replaced by a newer release from a local stand-in of GitHub's API (download, SHA-256,
tar.gz extraction, replacement of the executable).
"""
import argparse
import hashlib
import http.server
import io
import json
import os
import shutil
import sys
import tarfile
import threading
import time

from kelvane_exe import Checks, RunningExe, windows_path


class ReleaseServer:
    """The release documents of <owner>/ipatool (the list and the latest) with one release and
    its one Windows asset."""

    def __init__(self, tool_bytes):
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w:gz") as tar:
            info = tarfile.TarInfo("bin/ipatool-2.2.0-windows-amd64.exe")
            info.size, info.mode = len(tool_bytes), 0o755
            tar.addfile(info, io.BytesIO(tool_bytes))
        self.archive = archive.getvalue()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                base = "http://127.0.0.1:%d" % self.server.server_address[1]
                release = {"tag_name": "v2.2.0", "draft": False, "prerelease": False, "assets": [{
                    "name": "ipatool-2.2.0-windows-amd64.tar.gz",
                    "browser_download_url": base + "/download/ipatool-2.2.0-windows-amd64.tar.gz",
                    "digest": "sha256:" + hashlib.sha256(server.archive).hexdigest(),
                    "size": len(server.archive)}]}
                if self.path == "/repos/kelvane-test/ipatool/releases/latest":
                    body = json.dumps(release).encode()
                elif self.path == "/repos/kelvane-test/ipatool/releases":
                    body = json.dumps([release]).encode()
                elif self.path == "/download/ipatool-2.2.0-windows-amd64.tar.gz":
                    body = server.archive
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--fake", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    check = Checks()

    shutil.rmtree(args.workdir, ignore_errors=True)
    data = os.path.join(args.workdir, "Данные")
    out = os.path.join(args.workdir, "out")
    os.makedirs(os.path.join(data, "tools"))
    shutil.copy(args.fake, os.path.join(data, "tools", "ipatool.exe"))
    record = os.path.join(args.workdir, "runs.jsonl")
    scenario = os.path.join(args.workdir, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"accounts": {"ann@example.com": {"password": "pw-1", "name": "Ann Lee", "code": "123456"}},
                   "owned": [123], "downloadSize": 200000, "record": windows_path(record), "version": "2.1.9"}, f)
    # The release's executable is the same program with bytes appended (Windows ignores data
    # past the image), so the replaced copy can be told apart.
    released = open(args.fake, "rb").read() + b"\0released v2.2.0"
    releases = ReleaseServer(released)

    exe = RunningExe(args.wine, args.exe, data, out, {
        "FAKE_IPATOOL_SCENARIO": windows_path(scenario),
        "KELVANE_GITHUB_API": releases.base, "KELVANE_IPATOOL_OWNER": "kelvane-test",
        "HOME": "/root/not-for-ipatool"})
    try:
        if not check(exe.token is not None, "exe started: %r" % exe.url):
            return check.exit_code()
        state = exe.wait_state(lambda s: (s.get("ipatool") or {}).get("ready"))
        check((state or {}).get("ipatool", {}).get("ready") is True, "the managed ipatool.exe is ready: %r"
              % (state or {}).get("ipatool"))

        check(exe.api("/api/login", {"email": "ann@example.com", "password": "pw-1"}) == {"ok": True}, "sign-in starts")
        state = exe.wait_state(lambda s: s["login"]["phase"] != "working")
        check(state["login"] == {"phase": "need_code"}, "a code is asked for: %r" % state["login"])
        check(exe.api("/api/login", {"code": "123456"}) == {"ok": True}, "the code is taken")
        state = exe.wait_state(lambda s: s["login"]["phase"] != "working")
        check(state["login"] == {"phase": "idle"} and state.get("logins") == 1, "signed in: %r" % state["login"])
        profile = state["profiles"]["active"]
        home = os.path.join(data, "profiles", profile)

        runs = [json.loads(l) for l in open(record, encoding="utf-8")] if os.path.exists(record) else []
        check(len(runs) >= 2, "ipatool ran for the sign-in (%d runs)" % len(runs))
        env = runs[-1]["env"] if runs else {}
        want_home = windows_path(home)
        check(env.get("HOME") == want_home and env.get("USERPROFILE") == want_home,
              "ipatool's home is the profile's folder: %r" % env.get("HOME"))
        check(env.get("HOMEDRIVE") == "Z:" and env.get("HOMEPATH") == want_home[2:],
              "HOMEDRIVE and HOMEPATH name it too: %r %r" % (env.get("HOMEDRIVE"), env.get("HOMEPATH")))
        passphrases = {r["args"][r["args"].index("--keychain-passphrase") + 1]
                       for r in runs if "--keychain-passphrase" in r["args"]}
        check(len(passphrases) == 1, "one keychain passphrase for every run")
        key = open(os.path.join(data, "keychain.key"), "rb").read() if os.path.exists(os.path.join(data, "keychain.key")) else b""
        check(len(key) > 48 and all(p.encode() not in key for p in passphrases),
              "keychain.key holds the passphrase protected, not in the clear (%d bytes)" % len(key))

        check(exe.api("/api/download", {"id": 123, "name": "Игра"}) == {"ok": True}, "download starts")
        state = exe.wait_state(lambda s: bool(s.get("jobs")) and s["jobs"][-1].get("done"), limit=300)
        job = (state or {}).get("jobs", [{}])[-1]
        check(job.get("stage") == "done", "the download ends done: %r" % job)
        names = [f.get("name", "") for f in (state or {}).get("files") or []]
        check(len(names) == 1 and names[0].startswith("Игра_123_") and names[0].endswith(".ipa"),
              "the library file carries the Cyrillic name: %r" % names)
        check(bool(names) and os.path.getsize(os.path.join(data, "library", names[0])) == 200000,
              "the downloaded file is in the library, whole")
        check(state.get("downloaded") == [123], "the app counts as downloaded for the account")

        # The update check runs 20 s after start.
        log = os.path.join(data, "kelvane.log")
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and "ipatool updated: 2.1.9 to v2.2.0" not in open(log, encoding="utf-8").read():
            time.sleep(0.5)
        check("ipatool updated: 2.1.9 to v2.2.0" in open(log, encoding="utf-8").read(), "the update is logged")
        check(open(os.path.join(data, "tools", "ipatool.exe"), "rb").read() == released,
              "the managed ipatool.exe is the released one")
        check(not [n for n in os.listdir(os.path.join(data, "tools")) if n != "ipatool.exe"],
              "nothing else is left in tools: %r" % os.listdir(os.path.join(data, "tools")))
        state = exe.api("/api/state") or {}
        check((state.get("ipatool") or {}).get("ready") is True, "the updated copy is ready")

        # A network failure as Go reports it on Windows is the network's fault, not the cable's.
        with open(scenario, "w") as f:
            json.dump({"accounts": {"ann@example.com": {"password": "pw-1", "name": "Ann Lee"}}, "owned": [124],
                       "record": windows_path(record),
                       "fail": {"download": "failed to send http request: Post \"https://p25-buy.itunes.apple.com/x\": "
                                            "read tcp 10.0.0.2:50123->17.1.2.3:443: wsarecv: An existing connection "
                                            "was forcibly closed by the remote host."}}, f)
        check(exe.api("/api/download", {"id": 124, "name": "Сеть"}) == {"ok": True}, "a second download starts")
        state = exe.wait_state(lambda s: bool(s.get("jobs")) and s["jobs"][-1].get("done"), limit=120)
        job = (state or {}).get("jobs", [{}])[-1]
        check(job.get("error") == "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — "
              "отключите их и повторите.", "the Windows network failure reads as one: %r" % job.get("error"))
    finally:
        exe.stop()
        releases.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
