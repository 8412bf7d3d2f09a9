"""One text command (LINK_CONTROL of link_protocol.h) to a device host;
prints its answer.   python3 link_control.py PORT COMMAND"""
import socket
import struct
import sys

LINK_CONTROL = 6
port, command = int(sys.argv[1]), sys.argv[2].encode()
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.sendall(struct.pack("<5I", LINK_CONTROL, 0, len(command), 4096, 0) + command)
    reply = b""
    while len(reply) < 8 or len(reply) < 8 + struct.unpack("<2I", reply[:8])[1]:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    print(reply[8:].decode())
