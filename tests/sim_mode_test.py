#!/usr/bin/env python3
"""Programs pointed at simulated devices through the settings alone.

Runs Python programs that load the shared library through ctypes, as a user
would, in processes of their own: the documented example against the
documented simulation file (its output as documented), a faulty file (one
message, on standard error and in the trace, then no device), the trace
setting, the default world, and settings made by the program itself after
loading the library but before its first call.

    sim_mode_test.py LIBRARY DOCS_SIMULATION_MD [--default=sim|linux] [--sanitized]

--default names the library's default backend: with "sim" (the default) no
setting gives the built-in world; with "linux" the real devices, of which a
test machine has none once PELKUSB_DRIVES names a drive that is not there.

A sanitized library cannot be loaded into an interpreter that was not built
with the sanitizers: with --sanitized the test reports itself skipped (77).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

LIBRARY, DOC = sys.argv[1], sys.argv[2]
DEFAULT = next((a.split("=", 1)[1] for a in sys.argv[3:] if a.startswith("--default=")), "sim")
if "--sanitized" in sys.argv[3:]:
    print("skipped: the library is sanitized")
    sys.exit(77)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def blocks(text, language):
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


def run(script, env, cwd):
    base = {k: v for k, v in os.environ.items() if not k.startswith("PELKUSB_")}
    base.update(env)
    base["PELKUSB_LIBRARY"] = LIBRARY
    return subprocess.run([sys.executable, "-c", script], env=base, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


# Enumerates and connects; prints what it found.
PROBE = r"""
import ctypes, os
lib = ctypes.CDLL(os.environ["PELKUSB_LIBRARY"])
Callback = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32)
lib.PelkUSB_EnumAvailableDevice.argtypes = [ctypes.c_void_p, Callback]
found = []
on_device = Callback(lambda context, device: found.append(device) or 1)
context = ctypes.c_int(0)
lib.PelkUSB_EnumAvailableDevice(ctypes.byref(context), on_device)
print(found, lib.PelkUSB_ConnectToDevice(5), lib.PelkUSB_ConnectToDevice(256))
"""

doc = open(DOC, encoding="utf-8").read()
world = blocks(doc, "json")[0]
example = blocks(doc, "python")[0]
# The output shown after "It prints:".
printed = blocks(doc[doc.index("It prints:"):], "")[0]

with tempfile.TemporaryDirectory(prefix="pelkusb-sim-") as tmp:
    with open(os.path.join(tmp, "world.json"), "w") as f:
        f.write(world)

    # The documented example, with the documented file and the wire log.
    wire = os.path.join(tmp, "wire.log")
    result = run(example, {"PELKUSB_SIM": "world.json", "PELKUSB_WIRELOG": wire}, tmp)
    check(result.returncode == 0, "the example runs: " + result.stderr)
    check(result.stdout == printed, "the example prints what the documentation shows:\n" + result.stdout)
    check(result.stderr == "", "the example writes nothing to standard error: " + result.stderr)
    lines = open(wire).read().splitlines() if os.path.exists(wire) else []
    check(lines[:1] == ["E pt C5070000000000000004FF0200000000 in 4 ok"],
          "the wire log starts with the drive scan's identify: %r" % lines[:1])
    check(lines[-3:] == ["USBSCAN0 bot C3070000000000000004000000000000 in 4 ok tag=1",
                         "USBSCAN0 bot C3070100000000000004000000000000 in 4 fail tag=2",
                         "USBSCAN0 bot 03000000120000000000000000000000 in 18 ok tag=3"],
          "the wire log ends with the scanner's reads and the REQUEST SENSE: %r" % lines[-3:])
    shape = re.compile(r"^([A-Z] pt [0-9A-F]{32} (in|out) \d+ (ok|fail)|USBSCAN0 bot [0-9A-F]{32} (in|out) \d+ (ok|fail) tag=\d+)$")
    check(all(shape.match(line) for line in lines), "every wire log line has its fields")

    # A faulty file: one message naming the field and the reason, then no device.
    with open(os.path.join(tmp, "bad.json"), "w") as f:
        f.write('{"drives": [{"letter": "E"}, {"letter": "e"}]}')
    trace = os.path.join(tmp, "trace.txt")
    result = run(PROBE, {"PELKUSB_SIM": "bad.json", "PELKUSB_TRACE": trace}, tmp)
    message = 'simulation file: bad.json: drives[1].letter: must be one letter from A to Z, not "e"\n'
    check(result.returncode == 0, "a faulty file does not crash the program: " + result.stderr)
    check(result.stdout == "[] 0 0\n", "a faulty file gives no device: " + result.stdout)
    check(result.stderr == "pelkusb: " + message, "standard error names the field: " + result.stderr)
    traced = open(trace).read() if os.path.exists(trace) else ""
    check(traced.startswith(message) and traced.count("simulation file:") == 1,
          "the trace holds the message once: %r" % traced[:200])

    # The trace setting on standard error; unset, nothing.
    result = run(PROBE, {"PELKUSB_SIM": "builtin", "PELKUSB_TRACE": "stderr"}, tmp)
    check(result.stdout == "[256, 5] 1 1\n", "builtin gives drive E and scanner 0: " + result.stdout)
    check("PelkUSB_ConnectToDevice,hDevice=5\n" in result.stderr,
          "the trace goes to standard error: %r" % result.stderr[:300])
    if DEFAULT == "linux":
        result = run(PROBE, {"PELKUSB_DRIVES": "E=/nonexistent/pelkusb-drive"}, tmp)
        check(result.stdout == "[] 0 0\n", "no setting gives the real devices, none here: " + result.stdout)
    else:
        result = run(PROBE, {}, tmp)
        check(result.stdout == "[256, 5] 1 1\n", "no setting gives the built-in world: " + result.stdout)
    check(result.stderr == "", "no trace setting writes nothing: " + result.stderr)
    default_trace = os.path.join(tmp, "default.txt")
    result = run(PROBE, {"PELKUSB_TRACE": default_trace}, tmp)
    check(os.path.exists(default_trace) and
          "PelkUSB_ConnectToDevice,hDevice=5\n" in open(default_trace).read(),
          "the default backend writes its trace to the trace setting too")

    # Settings made by the program after loading the library, before its
    # first call, are the ones that count.
    with open(os.path.join(tmp, "late.json"), "w") as f:
        f.write('{"drives": [{"letter": "H"}]}')
    late = PROBE.replace("found = []",
                         'os.environ["PELKUSB_SIM"] = "late.json"\nos.environ["PELKUSB_TRACE"] = "late.txt"\nfound = []')
    result = run(late, {}, tmp)
    check(result.stdout == "[8] 0 0\n", "a setting made before the first call is used: " + result.stdout)
    late_trace = os.path.join(tmp, "late.txt")
    check(os.path.exists(late_trace) and "PelkUSB_ConnectToDevice,hDevice=5\n" in open(late_trace).read(),
          "a trace setting made before the first call is used")

    # Within a call the trace is gathered and written in one piece, but what
    # was traced before the call blocks (a pause between polls of a busy
    # device, a still-image transfer the device holds back) is in the file
    # while it blocks: a program killed there loses none of it.
    with open(os.path.join(tmp, "stuck.json"), "w") as f:
        f.write('{"clock": "real", "drives": [{"letter": "E", "busy_polls": 100000000}],'
                ' "scanners": [{"index": 0, "vendor_id": "0x1234", "product_id": "0x5670", "faults": [{"fault": "delay_in", "ms": 60000, "opcode": "0xC3"}]}]}')
    stuck_calls = (
        ("a pause", "lib.PelkUSB_ConnectToDevice(5)\nlib.PelkUSB_VenderCmd_GetData(5, 1, ctypes.create_string_buffer(4), 4)",
         "PelkUSB_VenderCmd_GetData,hDevice=5,dwBytes=4\n"),
        ("a device transfer", "lib.PelkUSB_ConnectToDevice(256)\nlib.PelkUSB_MemoryRead(256, 0, 4, ctypes.create_string_buffer(4))",
         "[BOTSetup]dataLength=04 00 00 00\n"),
    )
    for what, calls, expected in stuck_calls:
        stuck_trace = os.path.join(tmp, "stuck.txt")
        if os.path.exists(stuck_trace):
            os.remove(stuck_trace)
        script = "import ctypes, os\nlib = ctypes.CDLL(os.environ['PELKUSB_LIBRARY'])\n" + calls + "\n"
        env = {k: v for k, v in os.environ.items() if not k.startswith("PELKUSB_")}
        env.update({"PELKUSB_LIBRARY": LIBRARY, "PELKUSB_SIM": "stuck.json", "PELKUSB_TRACE": stuck_trace})
        child = subprocess.Popen([sys.executable, "-c", script], env=env, cwd=tmp,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seen = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and expected not in seen and child.poll() is None:
            time.sleep(0.05)
            seen = open(stuck_trace).read() if os.path.exists(stuck_trace) else ""
        blocked = child.poll() is None
        child.kill()
        child.wait()
        check(blocked, "the call blocks at " + what)
        check(expected in seen, "what was traced before %s is in the file while it blocks: %r" % (what, seen))
        after = open(stuck_trace).read() if os.path.exists(stuck_trace) else ""
        check(after.startswith(seen), "a program killed at %s loses nothing it wrote: %r" % (what, after))

sys.exit(1 if failures else 0)
