"""Helpers of modbusd's end-to-end tests: run inside sim/sandbox --net as its root."""
import ctypes
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import (SANDBOX, WAIT, Process, bound, log_text, reportfixture, settle, start_pdusim,  # noqa: E402,F401
                    wait_for, wait_log, write_file)
from e2ekit import pdusimctl as sim  # noqa: E402,F401

MODBUS_SETTINGS = "/home/system/settings/pdu/modbus_tcp.json"
SERIAL_SETTINGS = "/home/system/settings/pdu/serial.json"
SWREVISION = "/etc/swrevision"
DEVICES_SETTINGS = "/home/system/settings/pdu/devices.json"


def factory():
    """The factory settings, and an empty devices list (as a controller
    without external devices has; without one modbusd's first load waits)."""
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    write_file(DEVICES_SETTINGS, '{"devices":[]}')


def write_modbus_settings(tcp=False, rtu=False, port=502, line=2, unit=1):
    write_file(MODBUS_SETTINGS, json.dumps({
        "modbusTCPEnabled": tcp, "modbusRTUEnabled": rtu, "modbusTCPPort": port,
        "modbusRTUSerialBusNum": line, "unitID": unit}))


def mbpoll_command(*args, host="127.0.0.1", rtu=None):
    """The mbpoll command line of one run (0-based references, once)."""
    target = ["-m", "rtu", "-b", "115200", "-P", "none", rtu] if rtu else [host]
    opts = [a for a in args if a != "--"]
    values = []
    if "--" in args:
        i = args.index("--")
        opts, values = list(args[:i]), list(args[i + 1:])
    elif opts and not opts[-1].startswith("-") and len(opts) % 2 == 1:
        opts, values = opts[:-1], opts[-1:]
    # A reply may take its time on a loaded machine: mbpoll's longest wait.
    return ["mbpoll", "-0", "-1", "-o", "10", *opts, *target, *values]


def mbpoll(*args, host="127.0.0.1", check=True, rtu=None):
    """One mbpoll run; its output, errors included."""
    cmd = mbpoll_command(*args, host=host, rtu=rtu)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=bound(30))
    out = r.stdout + r.stderr
    if check and r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(cmd), out))
    return out


# Exception 6 as libmodbus names it.
BUSY = "Slave device or server is busy"


def mbpoll_switch(*args, host="127.0.0.1", rtu=None):
    """An outlet write by mbpoll, tried again while it is answered busy (a
    switch relayd did not take in time, of which nothing was carried out), as
    a master does; its output. Any other failure fails at once."""
    cmd = mbpoll_command(*args, host=host, rtu=rtu)
    runs = []

    def taken():
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=bound(30))
        runs.append((r.returncode, r.stdout + r.stderr))
        return r.returncode == 0 or BUSY not in runs[-1][1]
    wait_for(taken, bound(30), "an outlet write taken without a busy answer")
    code, out = runs[-1]
    if code != 0:
        raise AssertionError("%s: %s" % (" ".join(cmd), out))
    return out


# A service program in the background.
Service = Process


def serial_settings(transparent=False):
    """Line 1 for relayd, line 2 for the RTU server (115200 8N1, RS-485)."""
    line = ('{"type":"RS485","baud":115200,"parity":0,"stopbit":1,"datalen":8,"port":%d,"transparent":%s,'
            '"ro":false,"hw":%d,"tt":1}')
    lines = [line % (60000, "false", 1), line % (60001, "true" if transparent else "false", 2),
             line % (60002, "false", 2), line.replace("RS485", "RS232") % (60003, "false", 2)]
    write_file(SERIAL_SETTINGS, '{"serial":[' + ",".join(lines) + "]}")


# relayd's request queue (pdu/relays.h): ten requests of 140 bytes.
RELAYS_QUEUE = b"/mq-relays-input"
RELAYS_CMD_CPDU_ADD = 5


class _MqAttr(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long), ("msgsize", ctypes.c_long),
                ("curmsgs", ctypes.c_long), ("reserved", ctypes.c_long * 4)]


def _rt():
    rt = ctypes.CDLL("librt.so.1", use_errno=True)
    rt.mq_open.restype = ctypes.c_int
    rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.POINTER(_MqAttr)]
    rt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]
    return rt


def relays_queue():
    """Makes relayd's request queue as relayd does, for a modbusd run without
    relayd (its relay client needs the queue)."""
    rt = _rt()
    attr = _MqAttr(0, 10, 140, 0)
    fd = rt.mq_open(RELAYS_QUEUE, os.O_RDWR | os.O_CREAT, 0o660, ctypes.byref(attr))
    if fd < 0:
        raise OSError(ctypes.get_errno(), "mq_open")
    os.close(fd)


def relays_request(cmd, cpdu=0, load=0, state=0):
    """Sends one request into relayd's queue, as a relay client that asks for
    neither receipt nor reply."""
    rt = _rt()
    fd = rt.mq_open(RELAYS_QUEUE, os.O_WRONLY, 0, None)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "mq_open")
    try:
        request = struct.pack("<IbBB53sIIIf32s32s", cmd, cpdu, load, state, b"", 0, 0, 0, 0.0, b"", b"")
        if rt.mq_send(fd, request, len(request), 0) != 0:
            raise OSError(ctypes.get_errno(), "mq_send")
    finally:
        os.close(fd)
