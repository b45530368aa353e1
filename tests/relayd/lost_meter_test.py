"""A cascaded unit's bank meter lost and back, as the web (/power_mon.fcgi,
/mon.fcgi), the console and SNMP show it: while the meter is lost its bank,
its phase and the unit's power totals carry no figure anywhere (SNMP's -1,
the console's "-", keys left out on the web), the bank raises no alarm of its
own, and once the meter answers again every view has its figures back.
pdusim, relayd, webd, snmpd and clid in one sandbox."""
import json
import os
import subprocess
import unittest

from clidkit import cli, default_users
from e2ekit import bound, log_mark, log_text, pdusimctl, start_pdusim, wait_for, wait_log
from snmpkit import Snmpd, get
from webdkit import Webd, curl, setup, token_of, write_http_settings

CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rocommunity public
"""
METER = "cpdu.m0"  # the cascaded unit's bank meter: one bank, one phase
OUTLETS = "cpdu.m1"  # its first outlet module: outlets 1 to 3
snmpd = Snmpd(CONF)
webd = Webd()
services = []
TOKEN = []


def page(path):
    status, _, body = curl("http://127.0.0.1" + path, token=TOKEN[0])
    assert status == 200, (path, status, body)
    return json.loads(body)


def power_unit():
    units = page("/power_mon.fcgi")["pdu"]
    return units[1] if len(units) > 1 else None


def mon_unit():
    units = page("/mon.fcgi")["pdu"]
    return units[1] if len(units) > 1 else None


def console(line):
    return cli("admin", line)[0]


def snmp_int(name):
    text = get("PDU-CONTROLLER-MIB::%s" % name)
    try:
        return int(text)
    except ValueError:
        return None


def measured():
    """The views of a unit whose meter answers."""
    unit = power_unit()
    return unit is not None and "voltage" in unit["banks"][0] and "total_active_power" in unit


def lost():
    """The views of a unit whose meter is lost."""
    unit = power_unit()
    return unit is not None and "voltage" not in unit["banks"][0]


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup"], check=True)
    setup()
    default_users()
    write_http_settings(http=True, logout=600)
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    wait_log("Relays state have been restored")
    snmpd.start()
    snmpd.wait_ready()
    webd.start()
    TOKEN.append(token_of())
    mark = log_mark()
    assert console("cpdu add") == "OK\n"
    wait_log("New cpdu added in config", mark, timeout=bound(40))
    wait_for(measured, bound(30), "the cascaded unit measured")


def tearDownModule():
    webd.stop()
    snmpd.stop()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class LostBankMeter(unittest.TestCase):
    def check_measured(self, when):
        unit = power_unit()
        bank, phase = unit["banks"][0], unit["phases"][0]
        # 8.44 A at 230.6 V and a power factor of 0.95: 1849 W.
        self.assertAlmostEqual(unit["total_active_power"], 1849, delta=5, msg=when)
        self.assertNotIn("total_power_partial", unit, when)
        for item in (bank, phase):
            self.assertEqual(item["voltage"], 230, when)
            self.assertAlmostEqual(item["current"], 844, delta=1, msg=when)
        mon = mon_unit()
        self.assertAlmostEqual(mon["pat"], 1.85, delta=0.01, msg=when)
        self.assertNotIn("pat_partial", mon, when)
        self.assertEqual(mon["phases"][0]["voltage"], 231, when)
        self.assertAlmostEqual(mon["phases"][0]["current"], 8.44, delta=0.011, msg=when)
        row = [c.strip() for c in console("cpdu 1 bank").splitlines()[1].split("|")]
        self.assertEqual(row[2:5], ["231", "8.4", "1.85"], when)
        self.assertEqual(console("cpdu 1 bank 1 v"), "231\n", when)
        self.assertEqual(console("cpdu 1 metered a v"), "231\n", when)
        wait_for(lambda: snmp_int("cpduBankVoltage.1.1") == 23060 and
                 abs((snmp_int("cpduPhaseCurrent.1.1") or 0) - 844) <= 1, bound(20), "SNMP's figures " + when)

    def check_lost(self):
        unit = power_unit()
        bank, phase = unit["banks"][0], unit["phases"][0]
        for key in ("total_active_power", "total_reactive_power", "total_apparent_power"):
            self.assertNotIn(key, unit, "no total of a unit whose only bank is lost")
        for key in ("voltage", "current", "active_power", "reactive_power", "apparent_power", "active_energy"):
            self.assertNotIn(key, bank)
            self.assertNotIn(key, phase)
        self.assertNotIn("breaker_state", bank, "no breaker check runs without the bank's voltage")
        mon = mon_unit()
        self.assertNotIn("pat", mon)
        for key in ("voltage", "power", "current", "active_energy"):
            self.assertNotIn(key, mon["phases"][0])
        table = console("cpdu 1 bank")
        row = [c.strip() for c in table.splitlines()[1].split("|")]
        self.assertEqual(row[2:5], ["-", "-", "-"], table)
        for what in ("v", "i", "p"):
            self.assertEqual(console("cpdu 1 bank 1 " + what), "No data\n")
        self.assertIn("Voltage: -\nCurrent: -\nPower:   -\n", console("cpdu 1 bank 1"))
        self.assertEqual(console("cpdu 1 metered a v"), "No data\n")
        wait_for(lambda: [snmp_int(n) for n in ("cpduBankVoltage.1.1", "cpduBankCurrent.1.1", "cpduBankPower.1.1",
                                                 "cpduPhaseVoltage.1.1", "cpduPhaseCurrent.1.1",
                                                 "cpduPhasePower.1.1")] == [-1] * 6,
                 bound(20), "SNMP's -1 for the lost bank and phase")

    def test_lost_and_back(self):
        wait_for(measured, bound(60), "the cascaded unit measured")
        self.check_measured("before the loss")
        mark = log_mark()
        self.assertEqual(pdusimctl("dev", "unplug", "1", METER), "ok")
        wait_log("MDU lost MM01.17M65", mark, timeout=bound(20))
        wait_for(lost, bound(10), "the lost bank on /power_mon.fcgi")
        self.check_lost()
        self.assertEqual(pdusimctl("dev", "plug", "1", METER, "--keep"), "ok")
        wait_for(measured, bound(60), "the meter back on /power_mon.fcgi")
        self.check_measured("after the meter's return")
        # Neither the loss nor the return is a change of the bank's level.
        self.assertNotIn("CPDU1 channel:", log_text()[mark:])


class LostOutletModule(unittest.TestCase):
    def outlet_row(self):
        """Outlet 1's cells in the console's load table of the cascaded unit."""
        for line in console("cpdu 1 load").splitlines()[1:]:
            cells = [c.strip() for c in line.split("|")]
            if cells[0] == "1":
                return cells
        raise AssertionError("no outlet 1")

    def test_its_outlets_show_no_readings(self):
        wait_for(lambda: power_unit()["loads"][0].get("current", 0) > 0, bound(20), "outlet 1 measured")
        measured = self.outlet_row()
        self.assertEqual(measured[2], "on")
        self.assertEqual(measured[3], "0.6")
        mark = log_mark()
        self.assertEqual(pdusimctl("dev", "unplug", "1", OUTLETS), "ok")
        try:
            wait_log("MDU lost MM01.11M4", mark, timeout=bound(20))
            wait_for(lambda: power_unit()["loads"][0]["is_gone"], bound(10), "outlet 1 gone on /power_mon.fcgi")
            load = power_unit()["loads"][0]
            for key in ("power", "current", "energy", "is_on"):
                self.assertNotIn(key, load)
            self.assertEqual(mon_unit()["loads"][0]["p"], "Connection lost")
            row = self.outlet_row()
            self.assertEqual(row[2], "lost")
            self.assertEqual(row[3:5], ["-", "-"], row)
            wait_for(lambda: [snmp_int("cpduSocket%s.1.1" % c) for c in ("Voltage", "Current", "Power")] == [-1] * 3,
                     bound(20), "SNMP's -1 for the lost outlet")
        finally:
            # Its return takes relayd's next search for lost modules: not waited for.
            self.assertEqual(pdusimctl("dev", "plug", "1", OUTLETS, "--keep"), "ok")


if __name__ == "__main__":
    unittest.main()
