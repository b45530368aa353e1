"""modbusd over Modbus RTU on serial line 2, reached by mbpoll through the
line's far end in pdusim, with a module at address 7 on the same line; the
server reading late, as on a loaded machine; the line's settings that keep
the RTU server from starting."""
import json
import os
import signal
import struct
import subprocess
import termios
import time
import tty
import unittest

from modbuskit import (Service, factory, log_text, mbpoll, mbpoll_command, reportfixture, serial_settings, sim,
                       start_pdusim, wait_for, wait_log, write_file, write_modbus_settings)
from e2ekit import bound, settle, sigstop  # noqa: E402

FAR = "/dev/ttyS2far"
SCENARIO = "/tmp/rtu-scenario.json"
modbusd = Service(["modbusd"])
services = []


def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes([c & 0xFF, c >> 8])


def raw_exchange(frame, wait=0.6, expect=0):
    """Sends one frame on the far end; what came back within `wait` seconds,
    or as soon as `expect` bytes came."""
    fd = os.open(FAR, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        os.write(fd, frame + crc(frame))
        got = b""
        end = time.monotonic() + wait
        os.set_blocking(fd, False)
        while time.monotonic() < end and not (expect and len(got) >= expect):
            try:
                got += os.read(fd, 256)
            except BlockingIOError:
                time.sleep(0.02)
        return got
    finally:
        os.close(fd)


def setUpModule():
    factory()
    with open(os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/default.json")) as f:
        scenario = json.load(f)
    scenario["lines"] = [l for l in scenario["lines"] if l.get("line") == 1] + [{
        "line": 2, "device": "/dev/ttyS2", "baud": 115200, "format": "8N1", "pacing": True, "farEnd": FAR,
        "devices": [{"type": "mdu", "id": "far.m7", "address": 7, "family": 17, "variant": 22}]}]
    write_file(SCENARIO, json.dumps(scenario))
    services.append(start_pdusim(SCENARIO))
    # relayd's queue for the service's relay client; the reports as their writers leave them.
    services.append(subprocess.Popen(["relayd"]))
    wait_for(lambda: os.path.exists("/dev/mqueue/mq-relays-input") or "Modbus-thread started" in log_text(), bound(20),
             "relayd's queue")
    settle(1)
    services[-1].send_signal(2)
    services[-1].wait(timeout=bound(30))
    services.pop()
    reportfixture({"report": "relays", "num": 1, "pdu": [{
        "name": "PDU", "phaseNum": 1, "bankNum": 1,
        "phases": [{"name": "L1", "measureIsValid": 1, "voltage": 231.46, "current": 4.2, "power": 950.0,
                    "energyIsValid": 1, "activeEnergy": 55555}],
        "banks": [{"measureIsValid": 1, "voltage": 231.5, "current": 4.2, "power": 950.0}],
        "pTotal": 950.0, "energyIsValid": 1, "totalActiveEnergy": 55555,
        "loads": [{"name": "O1", "isOn": 1, "hasControl": 1}]}]},
        {"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
    serial_settings()
    write_modbus_settings(tcp=True, rtu=True, port=502, line=2, unit=1)
    modbusd.start()
    wait_log("Modbus RTU server started")


def tearDownModule():
    assert modbusd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


class ModbusRtu(unittest.TestCase):
    def test_metering_block(self):
        out = mbpoll("-a", "1", "-t", "3", "-r", "2048", "-c", "58", rtu=FAR)
        values = {int(l.split("]")[0][1:]): int(l.split(":")[1]) for l in out.splitlines() if l.startswith("[")}
        self.assertEqual(len(values), 58, out)
        self.assertEqual((values[2048], values[2049], values[2052], values[2058], values[2059], values[2105]),
                         (1, 2315, 420, 9500, 1, 5556))

    def test_broadcast_is_not_answered(self):
        self.assertEqual(raw_exchange(bytes([0, 3, 0x07, 0x00, 0x00, 0x01])), b"")
        # The next request, to unit 1, is answered (the guard state of the fixture: 0).
        answer = bytes([1, 3, 2, 0, 0]) + crc(bytes([1, 3, 2, 0, 0]))
        self.assertEqual(raw_exchange(bytes([1, 3, 0x07, 0x06, 0x00, 0x01]), wait=bound(30), expect=len(answer)), answer)

    def test_other_unit_then_own(self):
        out = mbpoll("-a", "7", "-t", "4", "-r", "1", "-c", "2", rtu=FAR)
        self.assertIn("[1]: \t17", out)
        self.assertIn("[2]: \t22", out)
        out = mbpoll("-a", "1", "-t", "3", "-r", "2048", "-c", "2", rtu=FAR)
        self.assertIn("[2049]: \t2315", out)
        self.assertIn("far", sim("framelog", "2", "4"))

    def test_exchanges_read_late_in_one_piece(self):
        # The server is held while another unit's request and reply and then a
        # request to this unit go over the line: its next read brings all three.
        own = bytes([1, 4, 0x08, 0x00, 0x00, 0x02])
        sim("framelog", "2", "clear")
        pid = modbusd.proc.pid
        sigstop(pid)
        asking = None
        try:
            out = mbpoll("-a", "7", "-t", "4", "-r", "1", "-c", "2", rtu=FAR)
            self.assertIn("[2]: \t22", out)
            asking = subprocess.Popen(mbpoll_command("-a", "1", "-t", "3", "-r", "2048", "-c", "2", rtu=FAR),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            wait_for(lambda: (own + crc(own)).hex().upper() in sim("framelog", "2"), bound(30), "the request on the line")
        finally:
            os.kill(pid, signal.SIGCONT)
            if asking:
                out = asking.communicate(timeout=bound(30))[0]
        self.assertEqual(asking.returncode, 0, out)
        self.assertIn("[2049]: \t2315", out)

    def test_line_settings_that_stop_the_rtu_server(self):
        transparent = False
        try:
            mark = len(log_text())
            serial_settings(transparent=True)
            transparent = True
            wait_log("Disable transparent port on this serial port first", mark)
            wait_log("Error setting up RTU server", mark)
            serial_settings()
            transparent = False
            mark = wait_log("Modbus RTU server started", mark)
            write_modbus_settings(tcp=True, rtu=True, port=502, line=2, unit=0)
            wait_log("Error creating RTU server - Invalid argument", mark)
            # TCP serves on.
            wait_for(lambda: "[1792]" in mbpoll("-a", "0", "-r", "1792", check=False), bound(30), "TCP with unit id 0")
        finally:
            # Only the file that differs: a loaded machine may take two files
            # up in two passes, and the second restart of the RTU server would
            # fall into the next test.
            mark = len(log_text())
            if transparent:
                serial_settings()
            write_modbus_settings(tcp=True, rtu=True, port=502, line=2, unit=1)
            wait_log("Modbus RTU server started", mark)


if __name__ == "__main__":
    unittest.main()
