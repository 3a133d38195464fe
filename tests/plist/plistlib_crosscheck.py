#!/usr/bin/env python3
"""Checks kelvane-plist against Python's plistlib, an independent implementation.

plistlib writes random property lists in binary and in XML; kelvane-plist reads each file and
writes it as XML; plistlib reads that XML back and the values must equal what plistlib itself
reads from the file it wrote. A few damaged files must make the tool fail with the reader's
error on standard error and exit status 1.
"""

import argparse
import datetime
import math
import os
import plistlib
import random
import struct
import subprocess
import sys

# Characters that XML can carry, from every UTF-8 length: ASCII with the markup characters,
# Cyrillic, CJK, and the astral plane (surrogate pairs in binary property lists).
ALPHABETS = [
    "abcXYZ019 _-.",
    "<>&\"'\t\n",
    "\u041f\u0440\u0438\u0432\u0435\u0442\u00e9\u00df",
    "\u6f22\u5b57\u3042\uff21\ufffd",
    "\U0001F600\U0001F680\U00010348\U0010FFFD",
]
EPOCH_2001 = datetime.datetime(2001, 1, 1)


def random_string(rng, ascii_only=False):
    alphabet = ALPHABETS[0] + ALPHABETS[1] if ascii_only else "".join(rng.sample(ALPHABETS, rng.randint(1, 3)))
    return "".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 3, 8, 20, 40])))


def random_int(rng):
    return rng.choice([
        0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32, 2**63 - 1, -(2**63), 2**63, 2**64 - 1,
        rng.randint(-(2**63), 2**64 - 1), rng.randint(-1000, 1000), rng.randint(2**63, 2**64 - 1),
    ])


def random_real(rng):
    return rng.choice([
        0.0, -0.0, 1.5, 0.1, 1e6, 1e-5, 123456.789, 1e300, 5e-324, float("inf"), float("-inf"), float("nan"),
        rng.uniform(-1e6, 1e6), struct.unpack(">d", struct.pack(">Q", rng.getrandbits(64)))[0],
    ])


def random_date(rng):
    # Within the years a 64-bit nanosecond count reaches, with and without microseconds.
    seconds = rng.randint(-(2**31), 2**32)
    micros = rng.choice([0, rng.randint(0, 999999)])
    return datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds, microseconds=micros)


class Generator:
    def __init__(self, rng, binary):
        self.rng = rng
        self.binary = binary
        self.pool = []  # finished values, reused to make shared objects

    def scalar(self):
        rng = self.rng
        kind = rng.choice(["str", "ascii", "int", "real", "bool", "data", "date", "uid"])
        if kind == "str":
            return random_string(rng)
        if kind == "ascii":
            return random_string(rng, ascii_only=True)
        if kind == "int":
            return random_int(rng)
        if kind == "real":
            return random_real(rng)
        if kind == "bool":
            return rng.random() < 0.5
        if kind == "data":
            return rng.randbytes(rng.choice([0, 1, 2, 3, 16, 100]))
        if kind == "date":
            return random_date(rng)
        if self.binary:  # UIDs exist only in the binary format
            return plistlib.UID(rng.choice([0, 1, 255, 2**32, 2**64 - 1, rng.getrandbits(64)]))
        return random_int(rng)

    def value(self, depth):
        rng = self.rng
        if self.pool and rng.random() < 0.15:
            return rng.choice(self.pool)  # the same object again: written once in binary
        roll = rng.random()
        if depth >= 4 or roll < 0.5:
            v = self.scalar()
        elif roll < 0.75:
            v = [self.value(depth + 1) for _ in range(rng.choice([0, 1, 2, 5, 12]))]
        else:
            v = {random_string(rng): self.value(depth + 1) for _ in range(rng.choice([0, 1, 3, 8, 16]))}
        self.pool.append(v)
        return v

    def document(self):
        top = self.rng.random()
        if top < 0.7:
            return {random_string(self.rng): self.value(1) for _ in range(self.rng.randint(0, 10))}
        if top < 0.9:
            return [self.value(1) for _ in range(self.rng.randint(0, 10))]
        return self.value(4)


def expected(v):
    """What kelvane-plist's XML must read back as, from the value plistlib read."""
    if isinstance(v, dict):
        return {k: expected(x) for k, x in v.items()}
    if isinstance(v, list):
        return [expected(x) for x in v]
    if isinstance(v, plistlib.UID):
        return v.data  # an unsigned integer in the value model
    if isinstance(v, datetime.datetime):
        return v.replace(microsecond=0)  # the XML form has whole seconds
    return v


def same(a, b, path="$"):
    """Equality that tells bool from int, -0.0 from 0.0 and lets NaN equal NaN."""
    if type(a) is not type(b):
        return f"{path}: {type(a).__name__} {a!r} != {type(b).__name__} {b!r}"
    if isinstance(a, dict):
        if set(a) != set(b):
            return f"{path}: keys {sorted(a)!r} != {sorted(b)!r}"
        for k in a:
            err = same(a[k], b[k], f"{path}[{k!r}]")
            if err:
                return err
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} elements != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            err = same(x, y, f"{path}[{i}]")
            if err:
                return err
        return None
    if isinstance(a, float):
        if (math.isnan(a) and math.isnan(b)) or struct.pack(">d", a) == struct.pack(">d", b):
            return None
        return f"{path}: {a!r} != {b!r}"
    return None if a == b else f"{path}: {a!r} != {b!r}"


def run_tool(tool, path):
    return subprocess.run([tool, path], capture_output=True, timeout=120)


def check_document(tool, workdir, index, fmt, value):
    data = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    name = f"doc{index:04d}.{'bplist' if fmt == plistlib.FMT_BINARY else 'xml'}"
    path = os.path.join(workdir, name)
    with open(path, "wb") as f:
        f.write(data)
    result = run_tool(tool, path)
    if result.returncode != 0:
        return f"{name}: exit {result.returncode}: {result.stderr.decode(errors='replace').strip()}"
    if not result.stdout.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC'):
        return f"{name}: output does not start with the XML header"
    try:
        got = plistlib.loads(result.stdout, fmt=plistlib.FMT_XML)
    except Exception as e:  # noqa: BLE001 - any failure to read back is the finding
        return f"{name}: plistlib cannot read the output: {e}"
    err = same(expected(plistlib.loads(data)), got)
    if err:
        return f"{name}: {err}"
    os.remove(path)  # keep only the failing documents for a look
    return None


def check_failures(tool, workdir):
    binary = plistlib.dumps({"a": [1, 2, 3]}, fmt=plistlib.FMT_BINARY)
    cases = [
        ("short.bplist", binary[:39], "bplist: too short"),
        ("badref.bplist", binary[:-9] + b"\x63" + binary[-8:], "bplist: bad object ref"),
        ("nokey.xml", b"<plist><dict><true/></dict></plist>", "plist: dict value without key"),
        ("empty.xml", b"", "plist: no value found"),
    ]
    problems = []
    for name, data, want in cases:
        path = os.path.join(workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        result = run_tool(tool, path)
        stderr = result.stderr.decode(errors="replace").strip()
        if result.returncode != 1 or stderr != want or result.stdout:
            problems.append(f"{name}: exit {result.returncode}, stderr {stderr!r}, want exit 1 and {want!r}")
    result = run_tool(tool, os.path.join(workdir, "missing.plist"))
    if result.returncode != 1 or not result.stderr:
        problems.append(f"missing file: exit {result.returncode}, stderr {result.stderr!r}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=300, help="documents per format")
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    rng = random.Random(args.seed)
    problems = []
    index = 0
    for _ in range(args.count):
        for fmt in (plistlib.FMT_BINARY, plistlib.FMT_XML):
            value = Generator(rng, fmt == plistlib.FMT_BINARY).document()
            err = check_document(args.tool, args.workdir, index, fmt, value)
            if err:
                problems.append(err)
            index += 1
    problems += check_failures(args.tool, args.workdir)

    for p in problems:
        print(p, file=sys.stderr)
    print(f"{index} documents, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
