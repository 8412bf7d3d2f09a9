"""pelkusb.testing: worlds from Python values, and fresh devices per test."""
import json
import os

import pytest

import pelkusb
from pelkusb.testing import BUILTIN, Simulation, SimulatedDevices, drive, procedure, scanner

# Two tests in one process, each seeing its own device memory: whichever
# runs first, each finds the memory fresh and leaves its own bytes behind.
ADDRESS = 0x2000


@pytest.mark.parametrize("mine", [b"\xaa\xaa", b"\xbb\xbb"])
def test_each_test_sees_fresh_built_in_memory(pelkusb_sim, road, mine):
    with pelkusb.open(road) as device:
        assert device.read(ADDRESS, 2) == b"\x00\x00"
        assert device.vendor_get(0x30, 2) == b"\x00\x00"
        device.write(ADDRESS, mine)
        device.vendor_set(0x30, mine)
        assert device.read(ADDRESS, 2) == mine


@pytest.mark.parametrize("mine", [b"\xcc", b"\xdd"])
def test_each_test_sees_fresh_file_memory(pelkusb_sim, mine):
    pelkusb_sim.use(Simulation(drives=[drive("E", memory_size=0x4000, memory_fill=0x11)]))
    with pelkusb.open("E:") as device:
        assert device.read(ADDRESS, 1) == b"\x11"
        device.write(ADDRESS, mine)


def test_use_starts_a_fresh_world_each_time_even_the_same_one(pelkusb_sim):
    world = Simulation(drives=[drive("E", memory_size=0x4000)])
    for _ in range(3):
        pelkusb_sim.use(world)
        with pelkusb.open("E:") as device:
            assert device.read(0, 1) == b"\x00"
            device.write(0, b"\x01")
    for _ in range(2):
        pelkusb_sim.use()
        assert pelkusb_sim.setting == BUILTIN
        with pelkusb.open("E:") as device:
            assert device.read(0, 1) == b"\x00"
            device.write(0, b"\x01")


def test_worlds_are_written_in_the_files_form():
    world = Simulation(
        drives=[drive("E", type="removable", signature="PELK", memory_size=0x100000, memory_fill=0xFF,
                      busy_polls=2, stuck_bytes={0x1000: 0x5A},
                      procedures=[procedure("invert", 0x00100100, "invert", busy_polls=1)],
                      faults=[{"fault": "no_answer", "command": 2, "opcode": "0xC3"}]),
                drive("F", type="fixed")],
        scanners=[scanner(0, 0x1234, 0x5670, lock_held=True, memory_size=16777216)],
        clock="real")
    assert world.to_dict() == {
        "clock": "real",
        "drives": [
            {"letter": "E", "type": "removable", "signature": "PELK", "memory_size": 0x100000, "memory_fill": 0xFF,
             "busy_polls": 2, "procedures": [{"name": "invert", "address": 0x00100100, "function": "invert",
                                              "busy_polls": 1}],
             "stuck_bytes": [{"address": 0x1000, "value": 0x5A}],
             # Faults go to the file as given.
             "faults": [{"fault": "no_answer", "command": 2, "opcode": "0xC3"}]},
            {"letter": "F", "type": "fixed"},
        ],
        "scanners": [{"index": 0, "vendor_id": 0x1234, "product_id": 0x5670, "memory_size": 16777216,
                      "lock_held": True}],
    }
    assert json.loads(world.to_json()) == world.to_dict()
    assert Simulation().to_dict() == {"clock": "virtual"}
    # Fields the helpers do not name yet pass through as they are.
    assert drive("E", future_field=[1])["future_field"] == [1]
    assert Simulation(extra=True).to_dict()["extra"] is True


def test_a_world_given_as_a_dict_or_a_file(pelkusb_sim, tmp_path):
    pelkusb_sim.use({"drives": [{"letter": "H", "memory_size": 4096, "memory_fill": "0x42"}]})
    assert pelkusb.open("H:").read(0, 1) == b"\x42"
    path = tmp_path / "world.json"
    path.write_text('{"scanners": [{"index": 2, "vendor_id": "0x1234", "product_id": "0x5672"}]}')
    pelkusb_sim.use(str(path))
    assert [d.name for d in pelkusb.devices()] == ["scan:2"]


def test_simulated_devices_without_pytest_give_the_setting_back(tmp_path):
    before = os.environ.get("PELKUSB_SIM")
    with SimulatedDevices(Simulation(drives=[drive("J", memory_size=4096)])) as sim:
        assert os.environ["PELKUSB_SIM"] == sim.setting
        assert [d.name for d in pelkusb.devices()] == ["J:"]
        directory = os.path.dirname(sim.setting)
    assert os.environ.get("PELKUSB_SIM") == before
    assert not os.path.exists(directory)
    with pytest.raises(RuntimeError):
        sim.use()


def test_the_fixture_is_a_plugin_for_a_users_own_suite(tmp_path):
    # A user's suite in a pytest process of its own: the plugin named in
    # conftest.py, two tests that each see their own memory.
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["pelkusb.testing"]\n')
    (tmp_path / "test_user.py").write_text(
        "import pelkusb\n"
        "from pelkusb.testing import Simulation, drive\n"
        "\n"
        "def test_one(pelkusb_sim):\n"
        "    device = pelkusb.open('E:')\n"
        "    assert device.read(0, 1) == b'\\x00'\n"
        "    device.write(0, b'\\x01')\n"
        "\n"
        "def test_two(pelkusb_sim):\n"
        "    device = pelkusb.open('E:')\n"
        "    assert device.read(0, 1) == b'\\x00'\n"
        "    device.write(0, b'\\x02')\n"
        "\n"
        "def test_three(pelkusb_sim):\n"
        "    pelkusb_sim.use(Simulation(drives=[drive('E', memory_size=16, memory_fill=7)]))\n"
        "    assert pelkusb.open('E:').read(0, 1) == b'\\x07'\n")
    from conftest import run_python
    result = run_python("import sys, pytest; sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', '.']))",
                        cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 passed" in result.stdout


def test_device_faults_pass_through_to_the_world(pelkusb_sim):
    pelkusb_sim.use(Simulation(
        drives=[drive("E", memory_size=4096, faults=[{"fault": "no_answer", "command": 2, "opcode": "0xC3"}])],
        scanners=[scanner(0, 0x1234, 0x5670, memory_size=4096,
                          faults=[{"fault": "csw_phase_error", "opcode": "0xC3"}])]))
    with pelkusb.open("E:") as device:
        assert device.read(0, 4) == bytes(4)
        with pytest.raises(pelkusb.DeviceError) as caught:
            device.read(0, 4)  # the second memory read is not answered
        assert caught.value.call == "memory read of 4 bytes at 0x00000000"
        assert device.read(0, 4) == bytes(4)
    with pelkusb.open("scan:0") as device:
        with pytest.raises(pelkusb.DeviceError) as caught:
            device.read(0, 4)
        assert "bulk-only reset recovery done" in caught.value.trace
        assert device.read(0, 4) == bytes(4)  # the next command starts in step
