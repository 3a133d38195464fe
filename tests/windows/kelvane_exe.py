"""Kelvane.exe under wine, driven from Linux as the page drives it (shared by the Windows tests)."""
import json
import os
import queue
import re
import subprocess
import threading
import time
import urllib.error
import urllib.request


class Checks:
    """Named checks that all run; the test fails at the end if any did."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        print(("ok    " if cond else "FAIL  ") + what, flush=True)
        if not cond:
            self.failures.append(what)
        return cond

    def exit_code(self):
        if self.failures:
            print("%d check(s) failed" % len(self.failures))
            return 1
        return 0


def windows_path(path):
    # wine maps the Linux root as drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def request(url, token=None, method="GET", body=None, timeout=60):
    req = urllib.request.Request(url, method=method, data=body)
    if token:
        req.add_header("X-Token", token)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class RunningExe:
    """Starts the exe with its own data and download folders and waits for its page address."""

    def __init__(self, wine, exe, data, out, extra_env=None, start_limit=300):
        # Apple's lookup service stays out of tests: a closed loopback port.
        env = dict(os.environ, KELVANE_NO_WINDOW="1", KELVANE_PORT="0",
                   KELVANE_DATA=windows_path(data), KELVANE_OUT=windows_path(out),
                   KELVANE_LOOKUP_API="http://127.0.0.1:9")
        env.update(extra_env or {})
        self.proc = subprocess.Popen([wine, exe], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.decode("utf-8", "replace")) for l in self.proc.stdout],
                         daemon=True).start()
        self.url = self.base = self.token = None
        deadline = time.monotonic() + start_limit
        while self.url is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            if line.startswith("Kelvane: "):
                self.url = line[len("Kelvane: "):].strip()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+)", self.url or "")
        if m:
            self.base, self.token = "http://127.0.0.1:" + m.group(1), m.group(2)

    def api(self, path, body=None):
        """POSTs JSON to the API; the decoded reply, or None unless it answered 200."""
        status, _, data = request(self.base + path, token=self.token, method="POST",
                                  body=json.dumps(body if body is not None else {}).encode())
        return json.loads(data) if status == 200 else None

    def wait_state(self, done, limit=180):
        state = None
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            state = self.api("/api/state")
            if state is not None and done(state):
                break
            time.sleep(0.1)
        return state

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
