"""modbusd against a Modbus client this project did not write (pymodbus), over
TCP and over RTU on serial line 2: every area read, every kind of write (the
outlets of the own unit and of a cascaded unit with function 5 and 15, the
on-board input and a device window with function 6), and the exceptions of
bad addresses and counts. relayd switches the outlets on the simulated board."""
import json
import os
import signal
import subprocess
import unittest

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

from modbuskit import (RELAYS_CMD_CPDU_ADD, SWREVISION, Service, bound, factory, log_text, relays_request,
                       reportfixture, serial_settings, start_pdusim, wait_for, wait_log, write_file,
                       write_modbus_settings)
from e2ekit import pdusim_command, sigstop  # noqa: E402

FAR = "/dev/ttyS2far"
SCENARIO = "/tmp/conformance-scenario.json"
DEVICES = "/home/system/settings/pdu/devices.json"
INPUTS = "/home/system/settings/pdu/inputs.json"
UNIT = 1
CASCADED_BASE = 80
# Each outlet's relay on the board: (module, relay number), in outlet order.
OWN_RELAYS = [("pdu.m1", k) for k in range(1, 7)] + [("pdu.m2", k) for k in range(1, 7)]
CASCADED_RELAYS = [("cpdu.m1", k) for k in range(1, 4)] + [("cpdu.m2", k) for k in range(1, 7)]
RELAYD_QUEUE_FULL = "Can't send message to /mq-relays-out-modbus-server"

modbusd = Service(["modbusd"])
services = []
relayd = None


def setUpModule():
    factory()
    with open(os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/default.json")) as f:
        scenario = json.load(f)
    # The rack's own line with its cascaded unit; line 2 for the RTU server, reached at its far end.
    scenario["lines"] = [l for l in scenario["lines"] if l.get("line") == 1] + [{
        "line": 2, "device": "/dev/ttyS2", "baud": 115200, "format": "8N1", "pacing": True, "farEnd": FAR,
        "devices": []}]
    write_file(SCENARIO, json.dumps(scenario))
    serial_settings()
    services.append(start_pdusim(SCENARIO))
    global relayd
    relayd = subprocess.Popen(["relayd"])
    services.append(relayd)
    # relayd switches every outlet on at its first start; then it finds the cascaded unit.
    wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in log_text(), bound(60),
             "relayd's first start")
    relays_request(RELAYS_CMD_CPDU_ADD)
    wait_log("New cpdu added in config", timeout=bound(90))
    write_file("/tmp/misc/hwrev", "GEN3v7\n")
    write_file(SWREVISION, "3.6.12\n")
    # A thermometer in the devices settings and in the report of extdevd (not run here).
    write_file("/home/system/settings/pdu/devices/1.json", '{"temp_wrn_low":-10,"temp_alm_high":40}')
    write_file(DEVICES, json.dumps({"devices": ["Rack temp;1;11;0;0;0;0;0;0"]}))
    reportfixture({"report": "inputs"}, {"report": "guard"}, {"report": "extdev", "device": [
        {"name": "Rack temp", "type": 0, "uri": 11, "state": 0, "temperature": 27.46}]})
    write_modbus_settings(tcp=True, rtu=True, port=502, line=2, unit=UNIT)
    modbusd.start()
    wait_log("Modbus TCP server started")
    wait_log("Modbus RTU server started")


def tearDownModule():
    assert modbusd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def relays(table):
    # Over the control socket, without a process per relay: a wait polls
    # every relay of a unit many times over.
    return [int(pdusim_command("dev", "get", "1", module, "relay%d" % k).split()[1]) for module, k in table]


def wait_relays(table, wanted, what):
    wait_for(lambda: relays(table) == wanted, bound(60), what)


class Conformance:
    """The cases, run over each transport by the classes below."""

    client = None
    rtu = False

    def ok(self, rr):
        self.assertFalse(rr.isError(), rr)
        return rr

    def switch(self, write):
        # A switch relayd did not take in time is answered busy (exception 6)
        # and nothing of it is carried out: a master tries again, as here.
        # Any other answer is the write's own.
        answer = []

        def taken():
            answer[:] = [write()]
            return not (isinstance(answer[0], ExceptionResponse) and answer[0].exception_code == 6)
        wait_for(taken, bound(30), "a switch taken without a busy answer")
        return self.ok(answer[0])

    def read(self, function, address, count):
        c = self.client
        call = {1: c.read_coils, 2: c.read_discrete_inputs, 3: c.read_holding_registers,
                4: c.read_input_registers}[function]
        return call(address, count, slave=UNIT)

    def test_every_area_reads(self):
        # (function, address, count) of each area at its full size.
        for function, address, count in [(1, 0, 12), (1, CASCADED_BASE, 9), (2, 1024, 2), (4, 0, 125), (4, 125, 86),
                                         (4, 1536, 2), (4, 2048, 58), (3, 1792, 9), (3, 2560, 1),
                                         (3, 3072, 1), (3, 3584, 1), (3, 4096, 1), (3, 4352, 1), (3, 4608, 1),
                                         (3, 5120, 1)]:
            with self.subTest(function=function, address=address):
                rr = self.ok(self.read(function, address, count))
                got = rr.bits if function <= 2 else rr.registers
                self.assertGreaterEqual(len(got), count)
        self.assertEqual(self.ok(self.read(4, 0, 1)).registers, [12], "the own unit's outlets")
        self.assertEqual(self.ok(self.read(3, 1792, 4)).registers, [7, 3, 6, 12], "GEN3v7, 3.6.12")
        wait_for(lambda: self.ok(self.read(1, 0, 12)).bits[:12] == [bool(v) for v in relays(OWN_RELAYS)], bound(30),
                 "the own unit's coils as the board's relays")
        wait_for(lambda: self.ok(self.read(1, CASCADED_BASE, 9)).bits[:9] ==
                 [bool(v) for v in relays(CASCADED_RELAYS)], bound(30), "the cascaded unit's coils as its relays")

    def test_exceptions(self):
        c = self.client
        # (what, request, exception code)
        cases = [
            ("13 coils from 0", lambda: c.read_coils(0, 13, slave=UNIT), 2),
            ("the coil after the own unit", lambda: c.read_coils(12, 1, slave=UNIT), 2),
            ("10 coils of the cascaded unit", lambda: c.read_coils(CASCADED_BASE, 10, slave=UNIT), 2),
            ("2001 coils", lambda: c.read_coils(0, 2001, slave=UNIT), 3),
            ("a third digital input", lambda: c.read_discrete_inputs(1024, 3, slave=UNIT), 2),
            ("before the digital inputs", lambda: c.read_discrete_inputs(1023, 1, slave=UNIT), 2),
            ("past the outlets", lambda: c.read_input_registers(210, 2, slave=UNIT), 2),
            ("126 registers", lambda: c.read_input_registers(0, 126, slave=UNIT), 3),
            ("a third analog input", lambda: c.read_input_registers(1536, 3, slave=UNIT), 2),
            ("past the metering", lambda: c.read_input_registers(2048, 59, slave=UNIT), 2),
            ("no input area", lambda: c.read_input_registers(3000, 1, slave=UNIT), 2),
            ("past the information", lambda: c.read_holding_registers(1792, 10, slave=UNIT), 2),
            ("past the on-board input", lambda: c.read_holding_registers(2560, 4, slave=UNIT), 2),
            ("a window without selection", lambda: c.read_holding_registers(3072, 2, slave=UNIT), 3),
            ("no holding area", lambda: c.read_holding_registers(9000, 1, slave=UNIT), 2),
            ("a write of the information", lambda: c.write_register(1792, 1, slave=UNIT), 2),
            ("a write past the on-board input", lambda: c.write_register(2563, 1, slave=UNIT), 2),
            ("a coil past the own unit", lambda: c.write_coil(12, True, slave=UNIT), 2),
            ("coils past the own unit", lambda: c.write_coils(0, [True] * 13, slave=UNIT), 2),
            ("coils past the cascaded unit", lambda: c.write_coils(CASCADED_BASE + 8, [True] * 2, slave=UNIT), 2),
        ]
        if not self.rtu:  # over RTU another unit's request is not answered at all
            cases.append(("another unit id", lambda: c.read_holding_registers(1792, 1, slave=UNIT + 1), 4))
        for what, request, code in cases:
            with self.subTest(what):
                rr = request()
                self.assertIsInstance(rr, ExceptionResponse, rr)
                self.assertEqual(rr.exception_code, code)
        self.ok(self.read(3, 1792, 1))

    def test_single_coil(self):
        self.switch(lambda: self.client.write_coil(3, False, slave=UNIT))
        wait_relays(OWN_RELAYS[3:4], [0], "outlet 4 off")
        self.switch(lambda: self.client.write_coil(3, True, slave=UNIT))
        wait_relays(OWN_RELAYS[3:4], [1], "outlet 4 on")

    def test_several_coils_switch_every_outlet(self):
        # Every count from one outlet to a whole unit, of the own unit and of
        # the cascaded unit: each one answered, each outlet switched.
        mark = len(log_text())
        for base, table in [(0, OWN_RELAYS), (CASCADED_BASE, CASCADED_RELAYS)]:
            for n in range(1, len(table) + 1):
                with self.subTest(base=base, count=n):
                    self.switch(lambda: self.client.write_coils(base, [False] * n, slave=UNIT))
                    wait_relays(table, [0] * n + [1] * (len(table) - n), "%d outlets off" % n)
                    self.switch(lambda: self.client.write_coils(base, [True] * len(table), slave=UNIT))
                    wait_relays(table, [1] * len(table), "every outlet on")
        self.assertNotIn(RELAYD_QUEUE_FULL, log_text()[mark:])

    def test_several_coils_while_relayd_stands_still(self):
        # relayd takes nothing for a while: a write is answered busy
        # (exception 6) and nothing of it is switched once relayd takes
        # requests again; the master's next try is carried out.
        mark = len(log_text())
        sigstop(relayd)
        try:
            for base, table in [(0, OWN_RELAYS), (CASCADED_BASE, CASCADED_RELAYS)]:
                rr = self.client.write_coils(base, [False] * len(table), slave=UNIT)
                self.assertIsInstance(rr, ExceptionResponse, rr)
                self.assertEqual(rr.exception_code, 6)
        finally:
            relayd.send_signal(signal.SIGCONT)
        wait_log("Outlet switch request taken too late, nothing switched", after=mark)
        for base, table in [(0, OWN_RELAYS), (CASCADED_BASE, CASCADED_RELAYS)]:
            self.switch(lambda: self.client.write_coils(base, [False] * len(table), slave=UNIT))
            wait_relays(table, [0] * len(table), "every outlet off")
            self.switch(lambda: self.client.write_coils(base, [True] * len(table), slave=UNIT))
            wait_relays(table, [1] * len(table), "every outlet on")
        self.assertNotIn(RELAYD_QUEUE_FULL, log_text()[mark:])

    def test_registers_write(self):
        c = self.client
        # The thermometer window: select it, write its low warning level.
        self.ok(c.write_register(3584, 1, slave=UNIT))
        self.assertEqual(self.ok(c.read_holding_registers(3584, 1, slave=UNIT)).registers, [1])
        self.ok(c.write_register(3586, 0xFFF6, slave=UNIT))  # -10, a signed byte
        self.assertEqual(self.ok(c.read_holding_registers(3586, 1, slave=UNIT)).registers, [0xFFF6])
        self.ok(c.write_register(3586, 5, slave=UNIT))
        wait_for(lambda: self.ok(c.read_holding_registers(3585, 2, slave=UNIT)).registers == [274, 5], bound(30),
                 "the thermometer's temperature and new level")
        # The on-board hit detector's settings.
        before = self.ok(c.read_holding_registers(2561, 2, slave=UNIT)).registers
        self.ok(c.write_register(2562, 70, slave=UNIT))
        self.assertEqual(self.ok(c.read_holding_registers(2561, 2, slave=UNIT)).registers, [before[0], 70])
        self.ok(c.write_register(2562, before[1], slave=UNIT))


class Tcp(Conformance, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.client = ModbusTcpClient("127.0.0.1", port=502, timeout=bound(30), retries=0)
        assert cls.client.connect()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()


class Rtu(Conformance, unittest.TestCase):
    rtu = True

    @classmethod
    def setUpClass(cls):
        cls.client = ModbusSerialClient(FAR, baudrate=115200, timeout=bound(30), retries=0)
        assert cls.client.connect()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()


if __name__ == "__main__":
    unittest.main()
