#!/usr/bin/env python3
"""Installing big IPAs through the iPhone simulator: this program's installer (bench_install)
next to libimobiledevice's `ideviceinstaller -i`, same phone, same files.

    python3 bench/install/run_install_bench.py BUILD_DIR [SIZE_MB ...]   (default 100 1024)

For each size it writes an IPA (the executable stored, random bytes), installs it with both
tools in turn, RUNS times each, and prints the median seconds, MB/s and the largest peak resident
memory of each whole process (its VmHWM, read from /proc while it runs: the rusage of a child
forked from Python counts the Python image it started from). The simulator's media area and the IPA live in /dev/shm
where there is one, so that the figures are of the link and not of the disk's write-back.
"""

import json
import os
import statistics
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_ipa(path, size_mb):
    info = plistlib.dumps({"CFBundleIdentifier": "com.bench.app%d" % size_mb, "CFBundleExecutable": "App",
                           "CFBundleShortVersionString": "1.0", "CFBundleDisplayName": "Bench"})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        z.writestr("Payload/App.app/Info.plist", info)
        z.writestr("Payload/App.app/SC_Info/App.sinf", b"S" * 1024)
        z.writestr("iTunesMetadata.plist", plistlib.dumps({"appleId": "bench@example.com"}))
        with z.open(zipfile.ZipInfo("Payload/App.app/App"), "w", force_zip64=True) as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mb):
                f.write(block)


def hwm_kib(pid):
    """The process's peak resident memory so far (since its exec), or 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_measured(argv, env):
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = 0
    while True:
        # Sampled every 2 ms: the peak is reached early (buffers) and held, so sampling sees it.
        peak = max(peak, hwm_kib(p.pid))
        pid, status, _ = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    out = p.stdout.read().decode()
    err = p.stderr.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed: %s %s" % (argv[0], out[-500:], err[-500:]))
    return elapsed, peak, out


def main():
    build = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2:]] or [100, 1024]
    tool = os.path.join(build, "bin", "bench_install")
    runs = int(os.environ.get("RUNS", "3"))
    work = tempfile.mkdtemp(prefix="install-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    sim = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "doubles", "iphone_sim"), "--workdir",
                            os.path.join(work, "sim")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(c):
        sim.stdin.write(json.dumps(c) + "\n")
        sim.stdin.flush()
        r = json.loads(sim.stdout.readline())
        assert r.get("ok"), r
        return r

    try:
        address = json.loads(sim.stdout.readline())["address"]
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=address)
        cmd({"cmd": "plug", "udid": "bench", "install_hash": False})
        rows = []
        for mb in sizes:
            ipa = os.path.join(work, "bench%d.ipa" % mb)
            make_ipa(ipa, mb)
            os.sync()
            size = os.path.getsize(ipa)
            results = {"kelvane installIPA": [], "ideviceinstaller -i": []}
            for _ in range(runs):
                # This program presents the pair record's host certificate, libimobiledevice its root.
                cmd({"cmd": "phone", "udid": "bench", "accept_client": "host"})
                t, rss, out = run_measured([tool, ipa], env)
                own = json.loads(out)
                staged = cmd({"cmd": "installs", "udid": "bench"})["installs"][-1]
                assert staged["size"] == size, staged
                results["kelvane installIPA"].append((t, own["upload_s"], max(rss, own["peak_rss_kib"])))
                cmd({"cmd": "phone", "udid": "bench", "accept_client": "root"})
                t, rss, _ = run_measured(["ideviceinstaller", "-u", "bench", "-i", ipa], env)
                staged = cmd({"cmd": "installs", "udid": "bench"})["installs"][-1]
                assert staged["size"] == size, staged
                results["ideviceinstaller -i"].append((t, None, rss))
                shutil.rmtree(os.path.join(work, "sim", "media-bench"), ignore_errors=True)
                os.makedirs(os.path.join(work, "sim", "media-bench"), exist_ok=True)
            for name, rs in results.items():
                t = statistics.median(r[0] for r in rs)
                up = statistics.median(r[1] for r in rs) if rs[0][1] is not None else None
                rows.append((name, mb, size, t, up, max(r[2] for r in rs)))
            shutil.rmtree(os.path.join(work, "sim", "media-bench"), ignore_errors=True)
            os.makedirs(os.path.join(work, "sim", "media-bench"), exist_ok=True)
            os.remove(ipa)
        print("%-22s %8s %10s %9s %10s %14s" % ("tool", "IPA MB", "seconds", "MB/s", "upload s", "peak RSS MiB"))
        for name, mb, size, t, up, rss in rows:
            print("%-22s %8d %10.2f %9.1f %10s %14.1f" % (name, mb, t, size / 1e6 / t,
                                                          "%.2f" % up if up is not None else "-", rss / 1024))
    finally:
        try:
            sim.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
            sim.stdin.flush()
            sim.wait(10)
        except Exception:
            sim.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
