"""python3 tests/doubles/iphone_sim [--tcp [--port N]] [--workdir DIR]

Starts the daemon (a UNIX socket in the work folder, or 127.0.0.1 with --tcp: on port N, as
Apple's service on Windows listens on 27015, else on a free port),
prints one JSON line {"ok": true, "address": <USBMUXD_SOCKET_ADDRESS value>}, then answers
one JSON command per line of standard input with one JSON line:

  {"cmd": "plug", "udid": U, …phone knobs}   attach (a new DeviceID each time); knobs as below
  {"cmd": "unplug", "udid": U}               detach (every phone when udid is missing)
  {"cmd": "phone", "udid": U, …knobs}        change a phone (see Phone in phone.py)
  {"cmd": "daemon", "up": bool, "binary": bool, "raw_reply": hex, "stall": bool,
   "buid_refuse": bool}                      daemon knobs; up=false closes the listener
  {"cmd": "stats"} / {"cmd": "reset_stats"}  request counters
  {"cmd": "last", "type": T}                 the last usbmuxd request of that type
  {"cmd": "pair_record"}                     the PEM pieces of the pairing
  {"cmd": "media", "udid": U}                the phone's files: path -> {size, sha256}
  {"cmd": "media_file", "udid": U, "path": P} one file's bytes ($b64)
  {"cmd": "installs", "udid": U}             every Install request (PackagePath, ClientOptions, size)
  {"cmd": "quit"}
End of input also ends the simulator.
"""

import argparse
import base64
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from iphone_sim.daemon import Simulator  # noqa: E402


def to_json(v):
    if isinstance(v, bytes):
        return {"$b64": base64.b64encode(v).decode()}
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    return v


def handle(sim, cmd):
    name = cmd.get("cmd")
    if name == "plug":
        return {"deviceId": sim.plug(cmd["udid"], cmd)}
    if name == "unplug":
        return {"gone": sim.unplug(cmd.get("udid"))}
    if name == "phone":
        with sim.lock:
            p = sim.phones.get(cmd["udid"])
            if p is None:
                from iphone_sim.phone import Phone
                p = sim.phones[cmd["udid"]] = Phone(sim, cmd["udid"])
            p.configure(cmd)
        return {}
    if name == "daemon":
        if "raw_reply" in cmd:
            sim.raw_reply = None if cmd["raw_reply"] is None else bytes.fromhex(cmd["raw_reply"])
        for k in ("binary", "stall", "buid_refuse"):
            if k in cmd:
                setattr(sim, k, bool(cmd[k]))
        if "up" in cmd:
            sim.start_daemon() if cmd["up"] else sim.stop_daemon()
        return {"address": sim.address}
    if name == "stats":
        with sim.lock:
            return {"stats": dict(sim.stats)}
    if name == "reset_stats":
        with sim.lock:
            sim.stats.clear()
        return {}
    if name == "last":
        with sim.lock:
            return {"request": to_json(sim.last_requests.get(cmd.get("type")))}
    if name == "pair_record":
        c = sim.certs
        return {"root": c.root_cert.decode(), "host": c.host_cert.decode(), "hostKey": c.host_key.decode(),
                "device": c.device_cert.decode(), "hostId": sim.host_id, "buid": sim.buid}
    if name in ("media", "media_file", "installs"):
        with sim.lock:
            p = sim.phones[cmd["udid"]]
        if name == "media":
            return {"files": p.media.listing()}
        if name == "media_file":
            return {"content": to_json(p.media.content(cmd["path"]))}
        with sim.lock:
            return {"installs": to_json(list(p.installs))}
    raise KeyError("unknown command %r" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="iphone-sim-")
    os.makedirs(workdir, exist_ok=True)
    sim = Simulator(workdir, args.tcp, args.port)
    sim.start_daemon()
    print(json.dumps({"ok": True, "address": sim.address}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("cmd") == "quit":
                break
            out = {"ok": True}
            out.update(handle(sim, cmd))
        except Exception as e:  # the test reads the reason
            out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out), flush=True)
    sim.stop_event.set()
    sim.stop_daemon()
    print(json.dumps({"ok": True}), flush=True)


if __name__ == "__main__":
    main()
