"""Several threads on several devices at once, and on shared devices.

The worlds here run on the real clock: a world on the virtual clock serves
only the first thread that calls it."""
import threading

import pelkusb
from pelkusb.testing import Simulation, drive, procedure, scanner


def run_threads(count, work):
    errors = []

    def guarded(n):
        try:
            work(n)
        except BaseException as error:  # reported to the test below
            errors.append(str(error))

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []


def test_threads_share_devices_and_each_failure_keeps_its_trace(pelkusb_sim):
    invert = [procedure("invert", 0x00100100, "invert")]
    pelkusb_sim.use(Simulation(
        drives=[drive(letter, memory_size=0x100000, busy_polls=1, procedures=invert) for letter in "EFG"],
        scanners=[scanner(0, 0x1234, 0x5670, memory_size=0x100000)], clock="real"))
    drives = [pelkusb.open(name) for name in ("E:", "F:", "G:")]
    still_image = pelkusb.open("scan:0")

    def work(n):
        # Threads 0 to 8 share the three drives: memory, vendor data (each
        # thread its own code) and procedure calls, all checked.
        if n < 9:
            device = drives[n % 3]
            call = device.procedure("invert")
            base = 0x1000 * (n + 1)
            for round in range(30):
                block = bytes([(n * 31 + round + i) & 0xFF for i in range(257)])
                device.write(base + 1, block)
                assert device.read(base + 1, len(block)) == block
                device.vendor_set(n, block[:16])
                assert device.vendor_get(n, 16) == block[:16]
                assert call(block[:8]) == bytes(b ^ 0xFF for b in block[:8])
        # Threads 9 to 11 share the still-image device: one reads and writes
        # its memory, two fail reads past its end and check their traces.
        elif n == 9:
            for round in range(60):
                block = bytes([round] * 100)
                still_image.write(0x2000 + round, block)
                assert still_image.read(0x2000 + round, 100) == block
        else:
            for round in range(30):
                address = 0x01000000 + 16 * round + n
                try:
                    still_image.read(address, 4)
                except pelkusb.DeviceError as error:
                    assert error.call == "memory read of 4 bytes at 0x%08X" % address
                    assert "REQUEST_SENSE" in error.trace
                else:
                    raise AssertionError("a read past the end succeeded")

    run_threads(12, work)


def test_calls_release_the_interpreter_while_they_wait(pelkusb_sim):
    # A procedure that keeps its caller polling the device (real clock, 10 ms
    # a poll) while another thread runs Python code.
    pelkusb_sim.use(Simulation(drives=[drive("E", memory_size=4096, procedures=[
        procedure("slow", 0x00100000, "echo", busy_polls=30)])], clock="real"))
    slow = pelkusb.open("E:").procedure("slow")
    done = threading.Event()
    counted = [0]

    def count():
        while not done.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        assert slow(b"x") == b"x"
        during = counted[0] - before
    finally:
        done.set()
        counter.join()
    assert during > 1000


def test_a_virtual_clock_world_serves_only_its_first_thread(pelkusb_sim):
    pelkusb_sim.use(Simulation(drives=[drive("E", memory_size=4096)]))
    device = pelkusb.open("E:")
    failures = []

    def other():
        try:
            device.read(0, 4)
        except pelkusb.DeviceError as error:
            failures.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert [error.call for error in failures] == ["memory read of 4 bytes at 0x00000000"]
    assert device.read(0, 4) == bytes(4)
