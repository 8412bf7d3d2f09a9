"""A client of a device host's link (link_protocol.h), as the still-image
test driver speaks it:

  python3 link_client.py control PORT COMMAND   one text command; prints
                                                its answer
  python3 link_client.py cancel PORT INDEX      a read of device INDEX's
                                                bulk-in pipe with nothing to
                                                read, cancelled from a second
                                                connection after 0.5 s; prints
                                                its status and time, exits 1
                                                unless it ended cancelled
                                                within 5 s
"""
import socket
import struct
import sys
import threading
import time

LINK_OPEN, LINK_READ, LINK_IOCTL, LINK_CONTROL = 2, 4, 5, 6
IOCTL_CANCEL_IO = 0x80002004
ALL_PIPE = 3
STATUS_SUCCESS, STATUS_CANCELLED = 0, 0xC0000120


def request(s, op, code=0, data=b"", out_length=0, timeout_ms=0):
    """One request; gives (status, reply bytes)."""
    s.sendall(struct.pack("<5I", op, code, len(data), out_length, timeout_ms) + data)
    reply = b""
    while len(reply) < 8 or len(reply) < 8 + struct.unpack("<2I", reply[:8])[1]:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("the device host closed the link")
        reply += chunk
    status, _ = struct.unpack("<2I", reply[:8])
    return status, reply[8:]


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


def control(port, command):
    with connect(port) as s:
        print(request(s, LINK_CONTROL, data=command.encode(), out_length=4096)[1].decode())
    return 0


def cancel(port, index):
    result = {}
    reader = connect(port)
    if request(reader, LINK_OPEN, index)[0] != STATUS_SUCCESS:
        print("cancel: device %d not served" % index)
        return 1

    def read():
        start = time.monotonic()
        result["status"] = request(reader, LINK_READ, out_length=512, timeout_ms=20000)[0]
        result["seconds"] = time.monotonic() - start

    thread = threading.Thread(target=read)
    thread.start()
    time.sleep(0.5)
    with connect(port) as s:
        opened = request(s, LINK_OPEN, index)[0]
        cancelled = request(s, LINK_IOCTL, IOCTL_CANCEL_IO, struct.pack("<I", ALL_PIPE))[0]
    thread.join()
    reader.close()
    print("cancel: open %#x, cancel %#x; the waiting read ended %#x after %.2f s"
          % (opened, cancelled, result["status"], result["seconds"]))
    ok = cancelled == STATUS_SUCCESS and result["status"] == STATUS_CANCELLED and result["seconds"] < 5
    return 0 if ok else 1


if __name__ == "__main__":
    verb, port = sys.argv[1], int(sys.argv[2])
    sys.exit(control(port, sys.argv[3]) if verb == "control" else cancel(port, int(sys.argv[3])))
