#!/usr/bin/env python3
"""Runs a Windows test program under wine with real proxies on this machine beside it.

tinyproxy (HTTP) and microsocks (SOCKS5, connecting out from 127.0.0.2) listen on free loopback
ports; their URLs reach the program as KELVANE_TEST_HTTP_PROXY and KELVANE_TEST_SOCKS_PROXY.
Both are stopped when the program ends.

    with_proxies.py <wine-run.sh> <test.exe> [args…]
"""
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def start(argv, port):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, proc):
        proc.kill()
        proc.wait()
        sys.exit("could not start " + argv[0])
    return proc


def main():
    wine, exe, *rest = sys.argv[1:]
    procs = []
    with tempfile.TemporaryDirectory() as tmp:
        try:
            http_port = free_port()
            conf = os.path.join(tmp, "tinyproxy.conf")
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogLevel Critical\nMaxClients 20\nAllow 127.0.0.1\n"
                        % http_port)
            procs.append(start(["tinyproxy", "-d", "-c", conf], http_port))
            socks_port = free_port()
            procs.append(start(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port), "-b", "127.0.0.2"],
                               socks_port))
            env = dict(os.environ, KELVANE_TEST_HTTP_PROXY="http://127.0.0.1:%d" % http_port,
                       KELVANE_TEST_SOCKS_PROXY="socks5://127.0.0.1:%d" % socks_port)
            return subprocess.call([wine, exe, *rest], env=env)
        finally:
            for p in procs:
                p.kill()
                p.wait()


if __name__ == "__main__":
    sys.exit(main())
