#!/usr/bin/env python3
# A script device's script side in plain python3 (struct and a datagram
# socket): sends one request message to extdevd and prints the answer.
#   script_side.py NAME
# Requests: holding registers 0-1 (function 3), input register 0 (function
# 4), text1 "hello", value 99 = 7, status 0. Prints the answer's size, then
# one line per response: "tag ok error data-hex".
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.environ["PDU_SOURCE_DIR"], "tests", "kit"))
from e2ekit import bound  # noqa: E402

REQUEST = struct.Struct("<I264sI")     # type, union, tag: 272 bytes
RESPONSE = struct.Struct("<B3xIB260s3xI")  # 276 bytes


def modbus(function, first, count):
    return struct.pack("<IHH", function, first, count).ljust(264, b"\0")


def main():
    name = sys.argv[1]
    requests = [
        (1, modbus(3, 0, 2), 101),
        (1, modbus(4, 0, 1), 102),
        (3, b"hello".ljust(264, b"\0"), 103),
        (5, struct.pack("<B3xI", 99, 7).ljust(264, b"\0"), 104),
        (2, struct.pack("<I", 0).ljust(264, b"\0"), 105),
    ]
    body = b"".join(REQUEST.pack(*r) for r in requests).ljust(16 * REQUEST.size, b"\0")
    message = struct.pack("<B3x", len(requests)) + body
    assert len(message) == 4356
    own = "/tmp/mpydev-%s-client.sock" % name
    if os.path.exists(own):
        os.unlink(own)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(own)
    s.settimeout(bound(10))
    s.sendto(message, "/tmp/mpydev-%s-serv.sock" % name)
    answer = s.recv(8192)
    print(len(answer))
    count = answer[0]
    for k in range(count):
        ok, error, length, data, tag = RESPONSE.unpack_from(answer, 4 + k * RESPONSE.size)
        print(tag, ok, error, data[:length].hex())
    os.unlink(own)


main()
