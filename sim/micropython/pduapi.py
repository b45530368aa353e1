"""The script side of the scripts service's request socket, as the board's
MicroPython modules speak it: one 63720-byte request datagram to
"/tmp/scriptsd.sock" from an inbox socket of the script's own, one 63412-byte
answer back (little-endian, layouts in platform/common/include/pdu/scriptsapi.h).
"""
import os
import socket
import struct

SERVICE = "/tmp/scriptsd.sock"
REQUEST_SIZE = 63720
RESPONSE_SIZE = 63412
PAYLOAD_SIZE = 63404
NAME_OFFSET, PAYLOAD_OFFSET, INBOX_OFFSET = 4, 56, 63460

INPUTS_GET, INPUTS_SAVE, OUTLET_SWITCH, CPDUS_GET, CPDUS_SAVE = 1, 2, 3, 4, 5
DEVICES_GET, DEVICES_SAVE, LOG, BROADCAST, SCRIPTS_GET, SCRIPTS_SAVE = 6, 7, 8, 9, 10, 11
SCRIPT_ENABLE, LOAD_TFTP, LOAD_STORAGE, SCRIPT_REMOVE, STORAGE_LIST = 12, 13, 14, 15, 16
INFO_GET, LAN_GET, FILE_WRITE, FILE_READ, FILE_REMOVE, FILE_COPY = 17, 18, 19, 20, 21, 22
DOUT, RESOLVE, DOORHUB_POWER = 23, 24, 25

_sock = None
_inbox = None


def script_name():
    return os.environ.get("SCRIPTNAME", "")


def _open():
    global _sock, _inbox
    if _sock is None:
        _inbox = "/tmp/mpy-%s-%d.sock" % (script_name() or "script", os.getpid())
        try:
            os.unlink(_inbox)
        except FileNotFoundError:
            pass
        _sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        _sock.bind(_inbox)
    return _sock


def build(kind, payload=b"", name=None, inbox=None):
    """One request datagram of `kind` with payload bytes placed at offset 56."""
    if len(payload) > PAYLOAD_SIZE:
        raise ValueError("payload too long")
    buf = bytearray(REQUEST_SIZE)
    struct.pack_into("<I", buf, 0, kind)
    n = (script_name() if name is None else name).encode()[:51]
    buf[NAME_OFFSET:NAME_OFFSET + len(n)] = n
    buf[PAYLOAD_OFFSET:PAYLOAD_OFFSET + len(payload)] = payload
    box = (_inbox if inbox is None else inbox).encode()[:259]
    buf[INBOX_OFFSET:INBOX_OFFSET + len(box)] = box
    return bytes(buf)


def send_raw(data, timeout=10):
    """Sends data as it is; the answer (kind, ok, data) or None when none came."""
    s = _open()
    s.settimeout(timeout)
    s.sendto(data, SERVICE)
    try:
        answer = s.recv(RESPONSE_SIZE + 1)
    except socket.timeout:
        return None
    if len(answer) != RESPONSE_SIZE:
        raise ValueError("answer of %d bytes" % len(answer))
    kind, ok = struct.unpack_from("<IB", answer, 0)
    return kind, ok, answer[8:]


def request(kind, payload=b"", timeout=10, name=None):
    _open()
    return send_raw(build(kind, payload, name), timeout)


def _text(text, size=None):
    b = text.encode() if isinstance(text, str) else bytes(text)
    return (b[:size - 1] if size else b) + b"\0"


def outlet_switch(unit, outlet, state):
    return request(OUTLET_SWITCH, struct.pack("<BBB", unit, outlet, state))[1]


def log(text):
    return request(LOG, _text(text))[1]


def broadcast(text):
    return request(BROADCAST, _text(text))[1]


def script_enable(name, enabled):
    return request(SCRIPT_ENABLE, _text(name, 51).ljust(51, b"\0") + bytes([1 if enabled else 0]))[1]


def script_remove(name):
    return request(SCRIPT_REMOVE, _text(name, 51).ljust(51, b"\0"))[1]


def file_request(kind, storage, name, size=0, data=b""):
    p = bytearray(320 - PAYLOAD_OFFSET + len(data))
    p[0] = storage
    n = name.encode()[:258]
    p[1:1 + len(n)] = n
    struct.pack_into("<I", p, 316 - PAYLOAD_OFFSET, size)
    p[320 - PAYLOAD_OFFSET:] = data
    return request(kind, bytes(p))


def dout(index, level):
    return request(DOUT, bytes([index, level]))[1]


def resolve(host, ipv6=False):
    p = bytearray(312 - PAYLOAD_OFFSET + 1)
    h = host.encode()[:255]
    p[0:len(h)] = h
    p[312 - PAYLOAD_OFFSET] = 1 if ipv6 else 0
    kind, ok, data = request(RESOLVE, bytes(p))
    return data.split(b"\0", 1)[0].decode() if kind == 9 and ok else None


def doorhub_power(doorhub, status):
    return request(DOORHUB_POWER, struct.pack("<BxxxI", doorhub, status))[1]
