"""Failed calls and their traces; bad arguments refused before anything is
sent."""
import array
import errno
import pickle

import pytest

import pelkusb
from conftest import run_python
from pelkusb.testing import Simulation, drive, scanner


def test_a_failed_call_names_itself_and_the_device_and_carries_its_trace(pelkusb_sim):
    with pelkusb.open("scan:0") as device:
        device.read(0, 4)  # a call that succeeds leaves nothing behind for the next one
        with pytest.raises(pelkusb.DeviceError) as caught:
            device.read(0x01000000, 16)
    error = caught.value
    assert isinstance(error, OSError)
    assert error.errno == errno.EIO
    assert "%s.%s" % (type(error).__module__, type(error).__qualname__) == "pelkusb.DeviceError"
    assert (error.call, error.device) == ("memory read of 16 bytes at 0x01000000", "scan:0")
    assert error.trace.startswith("[MsdcPelkHost] xTransmitToDevice: In Image Class Side")
    assert "REQUEST_SENSE" in error.trace
    assert "tag=01" not in error.trace  # the earlier read's command is not in this call's trace
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.call, copy.device, copy.trace, copy.errno) == (
        pelkusb.DeviceError, error.call, error.device, error.trace, error.errno)
    text = str(error)
    assert text.startswith("memory read of 16 bytes at 0x01000000 on scan:0 failed\n"
                           "library trace of the failed call:\n    [MsdcPelkHost] ")


@pytest.mark.parametrize("action, call, device, code", [
    (lambda: pelkusb.open("F:"), "connect", "F:", errno.ENODEV),
    (lambda: pelkusb.open("scan:5"), "connect", "scan:5", errno.ENODEV),
    (lambda: pelkusb.open(27), "connect", "27", errno.ENODEV),
    (lambda: pelkusb.open("E:").procedure("nothing"), "lookup of procedure nothing", "E:", errno.EIO),
    (lambda: pelkusb.open("E:").read(0x01000000, 4), "memory read of 4 bytes at 0x01000000", "E:", errno.EIO),
    (lambda: pelkusb.open("E:").write(0xFFFFFFFE, b"\x01\x02"), "memory write of 2 bytes at 0xFFFFFFFE", "E:",
     errno.EIO),
])
def test_each_failure_is_a_device_error(pelkusb_sim, action, call, device, code):
    with pytest.raises(pelkusb.DeviceError) as caught:
        action()
    assert (caught.value.call, caught.value.device, caught.value.errno) == (call, device, code)
    assert str(caught.value).split("\n")[0] == ("connect to %s failed" % device if call == "connect"
                                                else "%s on %s failed" % (call, device))


def test_a_refused_simulation_file_shows_in_the_trace_of_the_first_call(pelkusb_sim, capfd):
    pelkusb_sim.use({"drives": [{"letter": "E", "memory_sise": 1}]})
    with pytest.raises(pelkusb.DeviceError) as caught:
        pelkusb.open("E:")
    assert "drives[0].memory_sise: unknown field" in caught.value.trace
    assert "drives[0].memory_sise: unknown field" in capfd.readouterr().err  # the library says so itself


E = "E:"
BAD_ARGUMENTS = [
    # (what is called on an open device, exception, words in its message)
    (lambda d: d.vendor_set(256, b"x"), ValueError, "vendor command code must be from 0 to 255"),
    (lambda d: d.vendor_set(-1, b"x"), ValueError, "vendor command code"),
    (lambda d: d.vendor_set("1", b"x"), TypeError, "vendor command code must be an integer"),
    (lambda d: d.vendor_set(True, b"x"), TypeError, "must be an integer, not bool"),
    (lambda d: d.vendor_set(1, b""), ValueError, "vendor data size must be from 1 to 65536"),
    (lambda d: d.vendor_set(1, bytes(65537)), ValueError, "vendor data size"),
    (lambda d: d.vendor_set(1, "text"), TypeError, "not str"),
    (lambda d: d.vendor_set(1, [1, 2]), TypeError, "bytes-like"),
    (lambda d: d.vendor_get(1, 0), ValueError, "vendor data size"),
    (lambda d: d.vendor_get(1, 65537), ValueError, "vendor data size"),
    (lambda d: d.read(-1, 4), ValueError, "address must be from 0 to 4294967295"),
    (lambda d: d.read(1 << 32, 4), ValueError, "address"),
    (lambda d: d.read(0, 1 << 32), ValueError, "size must be from 0 to 4294967295"),
    (lambda d: d.read(0, 2.0), TypeError, "size must be an integer, not float"),
    (lambda d: d.read_into(0, b"read-only"), TypeError, "must be writable"),
    (lambda d: d.read_into(0, memoryview(bytearray(8))[::2]), TypeError, "contiguous"),
    (lambda d: d.write(0, memoryview(array.array("H", [1, 2, 3]))[::2]), TypeError, "contiguous"),
    (lambda d: d.write(0, memoryview(bytearray(8))[::2]), TypeError, "contiguous"),
    (lambda d: d.procedure("in\0vert"), ValueError, "zero byte"),
    (lambda d: d.procedure(b"in\0vert"), ValueError, "zero byte"),
    (lambda d: d.procedure(""), ValueError, "empty"),
    (lambda d: d.procedure("\u00e9cho"), ValueError, "ASCII"),
    (lambda d: d.procedure(7), TypeError, "str or bytes"),
    (lambda d: d.procedure("a" * 65536), ValueError, "at most 65535"),
    (lambda d: d.procedure("echo")(bytes(65537)), ValueError, "argument block size"),
    (lambda d: d.procedure("echo").call_into(bytearray()), ValueError, "argument block size"),
    (lambda d: setattr(d, "timeout", -1), ValueError, "timeout"),
    (lambda d: setattr(d, "timeout", "15"), TypeError, "timeout"),
]


@pytest.mark.parametrize("action, exception, words", BAD_ARGUMENTS)
def test_bad_arguments_are_refused(pelkusb_sim, action, exception, words):
    with pelkusb.open(E) as device:
        with pytest.raises(exception) as caught:
            action(device)
    assert words in str(caught.value)


@pytest.mark.parametrize("name, exception", [
    (0, ValueError), (-5, ValueError), (1 << 31, ValueError), (True, TypeError), (None, TypeError), (2.5, TypeError),
    ("E", ValueError), ("EE:", ValueError), ("scan:", ValueError), ("scan:1000", ValueError), ("scan:-1", ValueError),
    ("E:\0", ValueError), ("", ValueError),
])
def test_names_that_name_no_device_are_refused(pelkusb_sim, name, exception):
    with pytest.raises(exception):
        pelkusb.open(name)


def test_refused_arguments_send_nothing(tmp_path):
    # In a process of its own, with the wire log that records every command
    # sent: after the connect, the bad calls add no line.
    wire = tmp_path / "wire.log"
    program = """
import pelkusb
device = pelkusb.open("E:")
size = len(open(%r).read())
for bad in (lambda: device.vendor_set(300, b"x"), lambda: device.vendor_get(1, 0),
            lambda: device.read(0, 1 << 32), lambda: device.write(0, "text"),
            lambda: device.procedure("a\\0b"), lambda: device.read_into(0, b"ro")):
    try:
        bad()
    except (ValueError, TypeError):
        pass
    else:
        raise SystemExit("not refused")
assert len(open(%r).read()) == size, "a refused call sent a command"
device.read(0, 1)
assert len(open(%r).read()) > size
print("ok")
""" % (str(wire), str(wire), str(wire))
    result = run_python(program, {"PELKUSB_SIM": "builtin", "PELKUSB_WIRELOG": str(wire)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")


def test_a_closed_device_refuses_calls(pelkusb_sim):
    device = pelkusb.open("E:")
    device.close()
    for call in (lambda: device.read(0, 1), lambda: device.write(0, b"x"), lambda: device.vendor_get(1, 1),
                 lambda: device.available, lambda: device.timeout, lambda: device.procedure("echo")):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_the_users_trace_setting_still_gets_the_whole_trace(tmp_path):
    user = tmp_path / "mine.log"
    program = """
import os, pelkusb
device = pelkusb.open("scan:0")
try:
    device.read(0x01000000, 4)
except pelkusb.DeviceError as error:
    trace = error.trace
print(os.environ["PELKUSB_TRACE"] == %r)
mine = open(%r, newline="").read()
print("PelkUSB_ConnectToDevice,hDevice=256" in mine, trace in mine, "hDevice=0," in mine)
""" % (str(user), str(user))
    result = run_python(program, {"PELKUSB_SIM": "builtin", "PELKUSB_TRACE": str(user)})
    assert (result.returncode, result.stderr) == (0, "")
    # The setting stays the user's, the library wrote the whole trace there,
    # and the package made no call of its own.
    assert result.stdout == "True\nTrue True False\n"


def test_without_a_trace_setting_no_trace_goes_anywhere_else(tmp_path):
    program = """
import os, tempfile, pelkusb
before = set(os.listdir(tempfile.gettempdir()))
pelkusb.devices()
try:
    pelkusb.open("scan:0").read(0x01000000, 4)
except pelkusb.DeviceError as error:
    print("REQUEST_SENSE" in error.trace)
print("PELKUSB_TRACE" in os.environ, set(os.listdir(tempfile.gettempdir())) - before)
"""
    result = run_python(program, {"PELKUSB_SIM": "builtin", "TMPDIR": str(tmp_path)})
    # The failed call's trace is captured all the same, and no file is made.
    assert (result.returncode, result.stdout, result.stderr) == (0, "True\nFalse set()\n", "")


@pytest.mark.parametrize("device, fault, code", [
    (drive("E", faults=[{"fault": "no_answer", "opcode": "0xC3"}]), "E:", errno.ETIMEDOUT),
    (drive("E", faults=[{"fault": "check_condition", "opcode": "0xC3"}]), "E:", errno.EIO),
    (scanner(0, 0x1234, 0x5670, faults=[{"fault": "csw_read_fails", "opcode": "0xC3"}]), "scan:0", errno.ETIMEDOUT),
    (scanner(0, 0x1234, 0x5670, faults=[{"fault": "csw_wrong_tag", "opcode": "0xC3"}]), "scan:0", errno.EIO),
])
def test_the_errno_says_what_kind_of_failure_the_command_met(pelkusb_sim, device, fault, code):
    kind = {"drives": [device]} if fault == "E:" else {"scanners": [device]}
    pelkusb_sim.use(Simulation(**kind))
    with pelkusb.open(fault) as opened:
        with pytest.raises(pelkusb.DeviceError) as caught:
            opened.read(0x1000, 4)
    assert caught.value.errno == code
