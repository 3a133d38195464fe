#!/usr/bin/env python3
"""Export and import throughput beside zip -0 and unzip, and peak memory of a large export.

Usage: run_archive_bench.py BENCH_ARCHIVE [--work DIR] [--apps N] [--mb MB] [--runs R]

Makes N library files (valid IPAs whose application binary is MB MiB of random bytes), then,
R times in turn, exports them with bench_archive and packs the same files with `zip -0`, and
imports the archive with bench_archive and unpacks it with `unzip`. Prints the median wall
time and throughput of each, their ratio, and the largest peak resident memory of a
bench_archive run (from the kernel's accounting of the finished child).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import time
import zipfile


def make_library(lib, apps, mb):
    os.makedirs(lib, exist_ok=True)
    payload = os.path.join(os.path.dirname(lib), "payload.bin")
    if not os.path.exists(payload) or os.path.getsize(payload) != mb << 20:
        with open(payload, "wb") as f:
            for _ in range(mb):
                f.write(os.urandom(1 << 20))
    for i in range(apps):
        path = os.path.join(lib, f"App {i}_{1000 + i}_aaaaaaaa.ipa")
        if os.path.exists(path):
            continue
        info = (
            '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
            f"<key>CFBundleIdentifier</key><string>com.example.app{i}</string>"
            f"<key>CFBundleDisplayName</key><string>App {i}</string>"
            "<key>CFBundleExecutable</key><string>App</string></dict></plist>"
        )
        with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED) as z:
            z.writestr("Payload/App.app/Info.plist", info)
            z.write(payload, "Payload/App.app/App")
        os.rename(path + ".tmp", path)


def timed(argv, cwd=None):
    """Wall seconds and peak resident memory (KiB) of one run."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed")
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_archive")
    ap.add_argument("--work", default="/tmp/kelvane-bench-archive")
    ap.add_argument("--apps", type=int, default=10)
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    lib = os.path.join(args.work, "library")
    make_library(lib, args.apps, args.mb)
    size = sum(os.path.getsize(os.path.join(lib, n)) for n in os.listdir(lib))
    exports = os.path.join(args.work, "export")
    out = os.path.join(exports, "Kelvane")

    ours, theirs, peaks = [], [], []
    for _ in range(args.runs):
        shutil.rmtree(exports, ignore_errors=True)
        os.makedirs(out)
        wall, peak = timed([args.bench_archive, "export", lib, out])
        ours.append(wall)
        peaks.append(peak)
        archive = [n for n in os.listdir(exports) if n.endswith(".zip")][0]
        os.rename(os.path.join(exports, archive), os.path.join(exports, "keep.zip"))
        names = sorted(os.listdir(lib))
        wall, _ = timed(["zip", "-0", "-q", os.path.join(exports, "zip.zip")] + names, cwd=lib)
        theirs.append(wall)
        os.remove(os.path.join(exports, "zip.zip"))

    imports, unzips = [], []
    archive = os.path.join(exports, "keep.zip")
    for _ in range(args.runs):
        into = os.path.join(args.work, "imported")
        drop = os.path.join(args.work, "downloads")
        shutil.rmtree(into, ignore_errors=True)
        shutil.rmtree(drop, ignore_errors=True)
        os.makedirs(drop)
        os.link(archive, os.path.join(drop, "in.zip"))
        wall, peak = timed([args.bench_archive, "import", drop, into])
        imports.append(wall)
        peaks.append(peak)
        shutil.rmtree(into)
        wall, _ = timed(["unzip", "-q", archive, "-d", into])
        unzips.append(wall)
        shutil.rmtree(into)

    mb = size / (1 << 20)

    def line(name, walls):
        m = statistics.median(walls)
        print(f"{name:>20}: {m:7.2f} s  {mb / m:8.1f} MiB/s  (runs {', '.join(f'{w:.2f}' for w in walls)})")
        return m

    print(f"{args.apps} files, {mb:.0f} MiB")
    e, z = line("export", ours), line("zip -0", theirs)
    i, u = line("import", imports), line("unzip", unzips)
    print(f"export throughput / zip -0: {z / e:.2f}   import throughput / unzip: {u / i:.2f}")
    print(f"peak memory of bench_archive: {max(peaks) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
