"""wait_for() and watch() against simulated devices that come and go on the
real clock (appears_ms, leaves_ms)."""
import errno
import pickle

import pytest

import pelkusb
from pelkusb.testing import Simulation, drive, scanner

# Drive E reboots (gone at 150 ms, back at 500 ms), F stays, scanner 0 comes
# at 300 ms, G is another maker's drive.
BENCH = Simulation(drives=[drive("E", memory_size=4096, leaves_ms=150, appears_ms=500),
                           drive("F", memory_size=4096), drive("G", memory_size=4096, signature="ACME")],
                   scanners=[scanner(0, 0x1234, 0x5670, memory_size=4096, appears_ms=300)], clock="real")


def test_wait_for_returns_when_the_device_comes_or_goes(pelkusb_sim):
    pelkusb_sim.use(BENCH)
    assert pelkusb.wait_for("F:") < 0.1
    assert pelkusb.wait_for("E:", gone=True, timeout=5) >= 0.0
    assert "E:" not in [d.name for d in pelkusb.devices()]
    pelkusb.wait_for(256, timeout=5)
    pelkusb.wait_for("E:")
    with pelkusb.open("E:") as device:
        assert device.read(0, 4) == bytes(4)


@pytest.mark.parametrize("device, gone, message", [
    ("scan:1", False, "scan:1 not there after waiting 0.2 s"),
    ("F:", True, "F: still there after waiting 0.2 s"),
    ("G:", False, "G: not there after waiting 0.2 s"),  # found, but never identifies
])
def test_wait_for_fails_on_its_limit_with_the_packages_error(pelkusb_sim, device, gone, message):
    pelkusb_sim.use(BENCH)
    with pytest.raises(pelkusb.WaitTimeout) as caught:
        pelkusb.wait_for(device, timeout=0.2, gone=gone)
    assert str(caught.value) == message
    assert isinstance(caught.value, pelkusb.DeviceError) and isinstance(caught.value, TimeoutError)
    assert caught.value.errno == errno.ETIMEDOUT
    assert str(pickle.loads(pickle.dumps(caught.value))) == message


@pytest.mark.parametrize("device, timeout, error", [
    ("Q", None, ValueError), ("scan:1000", None, ValueError), (0, None, ValueError), (True, None, TypeError),
    ("E:", -1, ValueError), ("E:", "5", TypeError),
])
def test_wait_for_refuses_what_names_no_device_or_no_time(pelkusb_sim, device, timeout, error):
    with pytest.raises(error):
        pelkusb.wait_for(device, timeout=timeout)


def test_watch_gives_the_devices_there_then_each_arrival_and_departure(pelkusb_sim):
    pelkusb_sim.use(BENCH)
    seen = []
    for event in pelkusb.watch():
        seen.append((event.event, event.id, event.kind, event.vid, event.pid, event.path))
        assert event.time.tzinfo is not None
        if len(seen) == 5:
            break
    assert seen == [
        ("arrived", "E:", "drive", None, None, "sim:E:"),
        ("arrived", "F:", "drive", None, None, "sim:F:"),
        ("left", "E:", "drive", None, None, "sim:E:"),
        ("arrived", "scan:0", "still-image", 0x1234, 0x5670, "sim:USBSCAN0"),
        ("arrived", "E:", "drive", None, None, "sim:E:"),
    ]
