#!/usr/bin/env python3
"""Captures the tool writes, read by tshark with the shipped dissector.

One session on both roads (vendor data, memory, a procedure, a stalled
pipe on the still-image device and a CHECK CONDITION on the drive) runs
with --pcap and --wirelog; tshark must read the capture without complaint,
decode every command the wire log names, in its order, name the maker's
commands with their fields, and show the stall and the check condition as
such. A tool killed in the middle of a session leaves a capture that tshark
reads whole.

usage: tshark_check.py TOOL DISSECTOR VENDOR_ID PRODUCT_ID
Exits 77 (skipped) when tshark is not installed.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NAMES = {  # (opcode, group, operation) of the command block to its name
    (0xC3, 0, 0): "MemoryRead", (0xC4, 0, 0): "MemoryWrite",
    (0xC5, 0x01, 1): "ProcLookup", (0xC5, 0x01, 2): "ProcLookupResult",
    (0xC5, 0x01, 3): "ProcCall", (0xC5, 0x01, 4): "ProcCallResult",
    (0xC5, 0x02, 1): "VendorRequest", (0xC5, 0x02, 2): "VendorFetch", (0xC5, 0x02, 3): "VendorSet",
    (0xC5, 0xFF, 2): "Identify", (0xC5, 0xFF, 3): "LockQuery", (0xC5, 0xFF, 4): "FinishQuery",
    (0xC5, 0xFF, 5): "Lock", (0xC5, 0xFF, 6): "Unlock",
}

SCRIPT = """\
info E:
info scan:0
vendor set E: 0xA5 --hex 0102030405
vendor get E: 0xA5 5
mem write scan:0 0x1000 --hex 1011121314151617
mem read scan:0 0x1001 8
proc call scan:0 checksum --hex 0102030405060708
vendor set scan:0 0x44 --hex aabb
mem read E: 0x100 4
"""


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def tshark(dissector, capture, *args):
    run = subprocess.run(["tshark", "-n", "-r", capture, "-X", "lua_script:" + dissector, *args],
                         capture_output=True, text=True, timeout=120)
    errors = [line for line in run.stderr.splitlines() if line.strip() and "Running as user" not in line]
    if run.returncode != 0 or errors:
        fail("tshark on %s: exit %d: %s" % (capture, run.returncode, "\n".join(errors)))
    return [line.split("\t") for line in run.stdout.splitlines()]


def main():
    tool, dissector, vendor_id, product_id = sys.argv[1:5]
    if shutil.which("tshark") is None:
        print("tshark not installed: skipped")
        return 77
    work = tempfile.mkdtemp(prefix="pelkusb-tshark-")
    try:
        devices = {
            "clock": "virtual",
            "drives": [{"letter": "E", "memory_size": 65536,
                        "faults": [{"fault": "check_condition", "opcode": "0xC3", "command": 1}]}],
            "scanners": [{"index": 0, "vendor_id": int(vendor_id, 0), "product_id": int(product_id, 0),
                          "memory_size": 65536,
                          "procedures": [{"name": "checksum", "address": 0x8000, "function": "checksum"}],
                          "faults": [{"fault": "stall_in", "opcode": "0xC3", "command": 1}]}],
        }
        sim = os.path.join(work, "devices.json")
        with open(sim, "w") as f:
            json.dump(devices, f)
        script = os.path.join(work, "session.txt")
        with open(script, "w") as f:
            f.write(SCRIPT + "mem read scan:0 0x1001 8\n")
        capture = os.path.join(work, "session.pcap")
        wirelog = os.path.join(work, "session.wire")
        # The stalled read fails the script at that line: run the lines in
        # turn, each in its own process, all appending to one capture.
        for line in (SCRIPT + "mem read scan:0 0x1001 8\n").splitlines():
            subprocess.run([tool, "--sim=" + sim, "--pcap", capture, "--wirelog", wirelog, *line.split()],
                           capture_output=True, timeout=60)

        # Every command of the wire log, decoded and named in its order.
        expected = []
        for line in open(wirelog).read().splitlines():
            device, road, cdb = line.split()[:3]
            block = bytes.fromhex(cdb)
            if block[0] == 0x03:
                continue  # REQUEST SENSE: not one of the maker's
            key = (block[0], block[10], block[11]) if block[0] == 0xC5 else (block[0], 0, 0)
            expected.append(NAMES[key])
        rows = tshark(dissector, capture, "-Y", "usbms.dCBWSignature and pelkusb", "-T", "fields",
                      "-e", "pelkusb.command", "-e", "pelkusb.address", "-e", "pelkusb.length", "-e", "pelkusb.code")
        named = [row[0] for row in rows]
        if named != expected:
            fail("commands named %s, the wire log has %s" % (named, expected))
        wrappers = tshark(dissector, capture, "-Y", "usbms.dCBWSignature", "-T", "fields", "-e", "frame.number")
        senses = sum(1 for line in open(wirelog) if line.split()[2].startswith("03"))
        drive_checks = 1  # the drive's REQUEST SENSE is the OS's and not in the wire log
        if len(wrappers) != len(expected) + senses + drive_checks:
            fail("%d command wrappers decoded, expected %d" % (len(wrappers), len(expected) + senses + drive_checks))
        if ["VendorSet", "", "5", "0xa5"] not in rows:
            fail("no VendorSet with its code and length: %s" % rows)
        if ["MemoryWrite", "0x00001000", "8", ""] not in rows:
            fail("no MemoryWrite with its address and length: %s" % rows)
        if not any(row[0] == "ProcCall" and row[1] == "0x00008000" for row in rows):
            fail("no ProcCall at the procedure's address: %s" % rows)

        # The stall on the still-image device's bulk-in pipe, and the
        # drive's check condition with the sense that followed.
        stalls = tshark(dissector, capture, "-Y", "usb.bus_id == 1 and usb.endpoint_address == 0x81 and "
                        "usb.urb_status == -32", "-T", "fields", "-e", "frame.number")
        if not stalls:
            fail("no stalled bulk-in transfer on the still-image device")
        checks = tshark(dissector, capture, "-Y", "usb.bus_id == 2 and usbms.dCSWStatus == 1")
        if not checks:
            fail("no status wrapper with CHECK CONDITION on the drive")
        summary = tshark(dissector, capture, "-Y", "usb.bus_id == 2 and usbms.dCSWStatus == 1")
        if "Check Condition" not in " ".join(" ".join(row) for row in summary):
            fail("tshark does not call the drive's failed status a check condition: %s" % summary)

        # Killed in the middle of its session: what it wrote reads whole.
        killed = os.path.join(work, "killed.pcap")
        slow = dict(devices, clock="real")
        slow["scanners"] = [dict(devices["scanners"][0], faults=[{"fault": "delay_in", "ms": 30000, "command": 3}])]
        with open(sim, "w") as f:
            json.dump(slow, f)
        with open(script, "w") as f:
            f.write("info scan:0\nmem read scan:0 0 4\nmem read scan:0 0 4\nmem read scan:0 0 4\n")
        process = subprocess.Popen([tool, "--sim=" + sim, "--pcap", killed, "script", script],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(tshark(dissector, killed, "-Y", "pelkusb")) < 4:
            time.sleep(0.1)
        process.send_signal(signal.SIGKILL)
        process.wait()
        if len(tshark(dissector, killed, "-Y", "pelkusb")) < 4:
            fail("the killed tool's capture lost the commands before the kill")
        print("capture decoded: %d commands named, %d stalls, check condition shown" % (len(named), len(stalls)))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
