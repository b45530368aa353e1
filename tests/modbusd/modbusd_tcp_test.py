"""modbusd over Modbus TCP on the default rack: mbpoll (libmodbus) and raw
frames against modbusd, with relayd on the simulated board (pdusim)."""
import json
import os
import socket
import struct
import subprocess
import time
import unittest

from modbuskit import (SWREVISION, Service, factory, log_text, mbpoll, mbpoll_switch, reportfixture, sim,
                       start_pdusim, wait_for, wait_log, write_file, write_modbus_settings)
from e2ekit import bound  # noqa: E402

PORT = 502
services = []
modbusd = Service(["modbusd"])


def setUpModule():
    factory()
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    # relayd switches every outlet on at its first start.
    wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in log_text(), bound(40),
             "relayd's first start")
    write_file("/tmp/misc/hwrev", "GEN3v7\n")
    write_file(SWREVISION, "3.6.12\n")
    # The reports of services not run here: written empty once, as by a writer.
    reportfixture({"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
    write_modbus_settings(tcp=True, port=PORT)
    modbusd.start()
    wait_log("Modbus TCP server started")


def tearDownModule():
    assert modbusd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def frame(tid, pdu, unit=1, protocol=0):
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1, unit) + pdu


def connect(port=PORT):
    s = socket.create_connection(("127.0.0.1", port), timeout=bound(2))
    s.settimeout(bound(2))
    return s


def reply(s):
    head = s.recv(7)
    if len(head) < 7:
        return None
    length = struct.unpack(">H", head[4:6])[0]
    body = b""
    while len(body) < length - 1:
        body += s.recv(length - 1 - len(body))
    return head + body


class ModbusTcp(unittest.TestCase):
    def test_information_registers(self):
        out = mbpoll("-r", "1792", "-c", "9")
        values = [int(line.split("]:")[1]) for line in out.splitlines() if line.startswith("[")]
        self.assertEqual(len(values), 9, out)
        self.assertEqual(values[0], 7, "GEN3v7")
        self.assertEqual(values[1:4], [3, 6, 12])
        self.assertEqual(values[4:6], [0x5044, 0x5500], "the own unit's name, \"PDU\"")
        # Guard state and settings are read; 1792 + 9 is not served, nor is a write.
        self.assertIn("Illegal data address", mbpoll("-r", "1792", "-c", "10", check=False))
        self.assertIn("Illegal data address", mbpoll("-r", "1792", "--", "5", check=False))

    def test_coil_switches_the_outlet(self):
        self.assertEqual(sim("dev", "get", "1", "pdu.m1", "relay4"), "ok 1")
        mbpoll_switch("-t", "0", "-r", "3", "0")
        wait_for(lambda: sim("dev", "get", "1", "pdu.m1", "relay4") == "ok 0", bound(10), "relay 4 off")
        wait_for(lambda: "[3]: \t0" in mbpoll("-t", "0", "-r", "0", "-c", "12"), bound(10), "coil 3 read as off")
        mbpoll_switch("-t", "0", "-r", "3", "1")
        wait_for(lambda: sim("dev", "get", "1", "pdu.m1", "relay4") == "ok 1", bound(10), "relay 4 on")
        # The unit has 12 outlets: 13 coils from 0 are not one unit's.
        self.assertIn("Illegal data address", mbpoll("-t", "0", "-r", "0", "-c", "13", check=False))

    def test_other_unit_id_and_input_registers(self):
        self.assertIn("Slave device or server failure", mbpoll("-a", "2", "-r", "1792", check=False))
        out = mbpoll("-t", "3", "-r", "0", "-c", "1")
        self.assertIn("[0]: \t12", out)
        out = mbpoll("-t", "3", "-r", "210", "-c", "1")
        self.assertIn("[210]: \t0", out)
        self.assertIn("Illegal data address", mbpoll("-t", "3", "-r", "210", "-c", "2", check=False))

    def test_device_window(self):
        # A thermometer and a conditioner in the devices settings; the thermometer reports.
        write_file("/home/system/settings/pdu/devices/1.json", '{"temp_wrn_low":-10,"temp_alm_high":40}')
        write_file("/home/system/settings/pdu/devices/2.json", '{"id":5,"model":0}')
        write_file("/home/system/settings/pdu/devices.json",
                   json.dumps({"devices": ["Rack temp;1;11;0;0;0;0;0;0", "Cool;1;12;0;0;0;0;2;2"]}))
        reportfixture({"report": "extdev", "device": [
            {"name": "Rack temp", "type": 0, "uri": 11, "state": 0, "temperature": 27.46}]})
        try:
            mbpoll("-t", "4", "-r", "3584", "1")
            wait_for(lambda: "[3585]: \t274" in mbpoll("-t", "4", "-r", "3584", "-c", "7", check=False), bound(30),
                     "the thermometer in its window")
            out = mbpoll("-t", "4", "-r", "3584", "-c", "7")
            self.assertIn("[3586]: \t65526", out)   # -10, sign-extended
            self.assertIn("[3589]: \t40", out)   # alarm high
            # The second device is a conditioner: no thermometer 2.
            mbpoll("-t", "4", "-r", "3584", "2")
            self.assertIn("Illegal data value", mbpoll("-t", "4", "-r", "3585", check=False))
            # The conditioner window: device 1 has no report entry.
            mbpoll("-t", "4", "-r", "3072", "1")
            self.assertIn("Illegal data value", mbpoll("-t", "4", "-r", "3073", check=False))
        finally:
            reportfixture({"report": "extdev"})

    def test_raw_frames(self):
        with connect() as s:
            # Protocol id 1: no reply; the connection stays.
            s.sendall(frame(1, bytes([3, 0x07, 0x00, 0x00, 0x01]), protocol=1))
            s.settimeout(bound(0.5))
            with self.assertRaises(socket.timeout):
                s.recv(16)
            s.settimeout(bound(2))
            # Function 16: exception 1, and the next request is answered.
            s.sendall(frame(2, bytes([16, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x05])))
            self.assertEqual(reply(s), frame(2, bytes([0x90, 0x01])))
            s.sendall(frame(3, bytes([4, 0x00, 0x00, 0x00, 0x01])))
            self.assertEqual(reply(s), frame(3, bytes([4, 2, 0, 12])))

    def test_partial_request_drops_that_client_only(self):
        mark = len(log_text())
        stalled = connect()
        stalled.sendall(frame(9, bytes([3, 0x07, 0x00, 0x00, 0x01]))[:5])
        with connect() as other:
            # Served meanwhile, several times over.
            for tid in range(5):
                other.sendall(frame(tid, bytes([4, 0x00, 0x00, 0x00, 0x01])))
                self.assertEqual(reply(other), frame(tid, bytes([4, 2, 0, 12])))
                time.sleep(0.2)
        # Closed after the byte limit (a second), however slow the machine.
        stalled.settimeout(bound(60))
        self.assertEqual(stalled.recv(16), b"", "the stalled client is closed")
        stalled.close()
        log = log_text()[mark:]
        self.assertIn("stopped in the middle of a request", log)
        self.assertNotIn("server is stuck", log)
        self.assertEqual(modbusd.proc.poll(), None, "no restart")

    def test_client_coming_and_going_again_and_again_is_logged_at_a_bounded_rate(self):
        mark = len(log_text())
        visits = 100
        for _ in range(visits):
            connect().close()
        # Served after every one of them.
        with connect() as s:
            s.sendall(frame(1, bytes([4, 0x00, 0x00, 0x00, 0x01])))
            self.assertEqual(reply(s), frame(1, bytes([4, 2, 0, 12])))
        log = log_text()[mark:]
        accepted = log.count("Accepted connection")
        self.assertGreaterEqual(accepted, 1)
        self.assertLessEqual(accepted, visits // 5, log[-2000:])
        self.assertLessEqual(log.count("Closed connection"), visits // 5, log[-2000:])
        self.assertEqual(modbusd.proc.poll(), None, "no restart")

    def test_new_port_serves(self):
        # The settings are checked every second: the server on the new port
        # starts with the next check (within 2 s) and answers at once.
        try:
            mark = len(log_text())
            write_modbus_settings(tcp=True, port=1502)
            wait_log("Modbus TCP server started", mark, timeout=bound(30))
            self.assertIn("[1792]", mbpoll("-p", "1502", "-r", "1792"))
        finally:
            mark = len(log_text())
            write_modbus_settings(tcp=True, port=PORT)
            wait_log("Modbus TCP server started", mark, timeout=bound(30))
            self.assertIn("[1792]", mbpoll("-r", "1792"))


if __name__ == "__main__":
    unittest.main()
