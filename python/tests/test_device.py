"""The interface against simulated devices, on both roads."""
import array

import pytest

import pelkusb
from pelkusb.testing import Simulation, drive, procedure, scanner


def test_devices_lists_the_enumeration_with_the_first_device_marked(pelkusb_sim):
    found = pelkusb.devices()
    assert [(d.id, d.kind, d.name, d.letter, d.index, d.first) for d in found] == [
        (256, "still-image", "scan:0", None, 0, True),
        (5, "drive", "E:", "E", None, False),
    ]
    assert pelkusb.first_device() == found[0]

    # Without scanners, the first drive is the first device.
    pelkusb_sim.use(Simulation(drives=[drive("G", memory_size=4096), drive("F", memory_size=4096)]))
    found = pelkusb.devices()
    assert [(d.name, d.first) for d in found] == [("F:", True), ("G:", False)]
    assert pelkusb.first_device() == found[0]

    # The highest index wins among still-image devices.
    pelkusb_sim.use(Simulation(scanners=[scanner(i, 0x1234, 0x5670, memory_size=4096) for i in (0, 3, 7)]))
    assert [(d.name, d.first) for d in pelkusb.devices()] == [("scan:0", False), ("scan:3", False),
                                                               ("scan:7", True)]
    assert pelkusb.first_device().name == "scan:7"

    pelkusb_sim.use(Simulation())
    assert pelkusb.devices() == []
    assert pelkusb.first_device() is None


def test_device_info_says_where_each_device_sits_and_whether_this_build_takes_it(pelkusb_sim):
    pelkusb_sim.use(Simulation(drives=[drive("F", memory_size=4096)],
                               scanners=[scanner(2, 0x1234, 0x5677, memory_size=4096),
                                         scanner(5, 0x1234, 0x5678, memory_size=4096)]))
    assert [(d.name, d.supported, d.path, d.vendor_id, d.product_id) for d in pelkusb.devices()] == [
        ("scan:2", True, "sim:USBSCAN2", 0x1234, 0x5677),
        ("scan:5", False, "sim:USBSCAN5", 0x1234, 0x5678),
        ("F:", True, "sim:F:", None, None),
    ]


@pytest.mark.parametrize("name, device_id", [("E:", 5), ("e:", 5), (5, 5), ("scan:0", 256), (256, 256)])
def test_open_takes_ids_and_the_tools_names(pelkusb_sim, name, device_id):
    with pelkusb.open(name) as device:
        assert (device.id, device.name) == (device_id, pelkusb.device_name(device_id))
        assert device.available
    assert device.closed
    info = [d for d in pelkusb.devices() if d.id == device_id][0]
    with pelkusb.open(info) as device:
        assert device.id == device_id


def test_memory_moves_any_buffer_both_ways(pelkusb_sim, road):
    with pelkusb.open(road) as device:
        # bytes, bytearray, a read-only slice, an array of 16-bit items.
        device.write(0x1001, b"\x10\x11\x12")
        device.write(0x1004, bytearray(b"\x13\x14"))
        device.write(0x1006, memoryview(b"xx\x15\x16\x17")[2:])
        device.write(0x1009, array.array("H", [0x1918]))
        assert device.read(0x1000, 12) == bytes([0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0])

        # Read into a slice of a bigger buffer: the bytes around stay.
        target = bytearray(b"\xee" * 8)
        device.read_into(0x1001, memoryview(target)[2:6])
        assert target == b"\xee\xee\x10\x11\x12\x13\xee\xee"
        words = array.array("I", [0, 0])
        device.read_into(0x1001, words)
        assert words.tobytes() == bytes(range(0x10, 0x18))

        assert device.read(0x1000, 0) == b""
        device.write(0x1000, b"")

        # A large block in one call, any alignment.
        block = bytes(range(256)) * 1024 + b"\x01\x02\x03"
        device.write(0x20003, block)
        assert device.read(0x20003, len(block)) == block


def test_vendor_data_is_kept_per_code(pelkusb_sim, road):
    with pelkusb.open(road) as device:
        device.vendor_set(0x21, b"\xca\xfe\x42")
        device.vendor_set(0x22, memoryview(bytearray(b"\x01" * 65536)))
        assert device.vendor_get(0x21, 5) == b"\xca\xfe\x42\x00\x00"
        assert device.vendor_get(0x21, 2) == b"\xca\xfe"
        assert device.vendor_get(0x22, 65536) == b"\x01" * 65536
        assert device.vendor_get(0xFF, 3) == b"\x00\x00\x00"


def test_procedures_are_looked_up_and_called(pelkusb_sim, road):
    with pelkusb.open(road) as device:
        invert = device.procedure("invert")
        assert (invert.name, invert.address) == ("invert", 0x00100100)
        arguments = bytes([0x00, 0x0F, 0xF0, 0xFF])
        assert invert(arguments) == bytes([0xFF, 0xF0, 0x0F, 0x00])
        assert arguments == bytes([0x00, 0x0F, 0xF0, 0xFF])  # the caller's block is left alone
        checksum = device.procedure(b"checksum")
        assert checksum(bytes(range(1, 9))) == bytes([36, 0, 0, 0, 0, 0, 0, 0])
        assert device.procedure("echo")(memoryview(b"abc")) == b"abc"

        # In place, without a copy.
        block = bytearray(b"\x01\x02")
        invert.call_into(block)
        assert block == b"\xfe\xfd"


def test_timeouts_are_per_slot_and_all_scanners_share_one(pelkusb_sim):
    pelkusb_sim.use(Simulation(drives=[drive("E", memory_size=4096), drive("F", memory_size=4096)],
                               scanners=[scanner(0, 0x1234, 0x5670, memory_size=4096),
                                         scanner(1, 0x1234, 0x5671, memory_size=4096)]))
    e, f = pelkusb.open("E:"), pelkusb.open("F:")
    assert e.timeout == 15
    e.timeout = 40
    assert (e.timeout, f.timeout) == (40, 15)
    scan0 = pelkusb.open("scan:0")
    scan0.timeout = 3
    assert pelkusb.open("scan:1").timeout == 3


def test_a_file_world_with_procedures_stuck_bytes_busy_polls_and_a_held_lock(pelkusb_sim, road):
    pelkusb_sim.use(Simulation(
        drives=[drive("E", memory_size=0x10000, memory_fill=0xFF, busy_polls=2, stuck_bytes={0x1000: 0x5A},
                      procedures=[procedure("twice", 0x00200000, "echo", busy_polls=3)])],
        scanners=[scanner(0, 0x1234, 0x5670, memory_size=0x10000, memory_fill=0xFF, lock_held=True,
                          stuck_bytes={0x1000: 0x5A}, procedures=[procedure("twice", 0x00200000, "echo")])],
    ))
    with pelkusb.open(road) as device:
        device.write(0x1000, b"\x01\x02")
        assert device.read(0x1000, 3) == b"\x5a\x02\xff"
        assert device.procedure("twice")(b"hi") == b"hi"
        device.vendor_set(7, b"\x09")
        assert device.vendor_get(7, 1) == b"\x09"
        with pytest.raises(pelkusb.DeviceError):
            device.procedure("invert")  # not in this world


def test_a_device_of_an_earlier_world_fails_and_the_new_world_serves(pelkusb_sim):
    old = pelkusb.open("E:")
    old.write(0, b"\x77")
    pelkusb_sim.use()
    with pytest.raises(pelkusb.DeviceError):
        old.read(0, 1)
    with pelkusb.open("E:") as device:
        assert device.read(0, 1) == b"\x00"
