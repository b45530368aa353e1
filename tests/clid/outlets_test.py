"""Outlets and power units through the console: clid, relayd and pdusim in one
sandbox."""
import json
import os
import re
import subprocess
import time
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, cli, default_users, log_text, one, settings_hashes, sim, start_pdusim,
                     wait_for, wait_log, write_json)
from e2ekit import bound, settle  # noqa: E402

CHANGED = "RELAYS: (F) Relay state has been changed,cpduId=%d,relayIdx=%d,newState=%d"
services = []


def rows(text):
    """Outlet rows of a load table: {number: [columns]}."""
    out = {}
    for line in text.splitlines()[1:]:
        cols = [c.strip() for c in line.split("|")]
        if cols and cols[0].isdigit():
            out[int(cols[0])] = cols
    return out


def audit_lines(text):
    return [l for l in text.splitlines() if "(F) User" in l and "successfully authenicated" not in l]


def start_relayd():
    services.append(subprocess.Popen(["relayd"]))


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    services.append(start_pdusim())
    start_relayd()
    wait_for(lambda: len(rows(one("obs", "load"))) == 12 and all(
        r[2] == "on" for r in rows(one("obs", "load")).values()), bound(30), "relayd's report with 12 outlets on")
    # relayd's start-up writes of whole modules are over by then.
    settle(3)


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class A_Outlets(unittest.TestCase):
    def test_switch_reaches_the_module(self):
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        mark = len(log_text())
        self.assertEqual(one("admin", "load 3 off"), "OK\n")
        wait_log(CHANGED % (0, 2, 0), mark)
        wait_log('(F) User "admin" turned off socket 3 on PDU', mark)
        frames = sim("framelog", "1")
        self.assertRegex(frames, r" in 01060502", "a function-6 write to relay 3 of the module at 1")
        wait_for(lambda: rows(one("obs", "load"))[3][2] == "off", bound(10), "row 3 off")
        self.assertEqual(one("oper", "load 3 on"), "OK\n")
        wait_log(CHANGED % (0, 2, 1), mark)
        wait_for(lambda: rows(one("obs", "load 3"))[3][2] == "on", bound(10), "row 3 on again")

    def test_refusals_change_nothing(self):
        before = settings_hashes()
        mark = len(log_text())
        cases = [("obs", "load 1 on", NO_PERMISSION), ("obs", "load 1 name x", NO_PERMISSION),
                 ("oper", "load 1 time 3", NO_PERMISSION), ("admin", "load 43", BAD_VALUE),
                 ("admin", "load 0", BAD_VALUE), ("admin", "load x", BAD_VALUE),
                 ("admin", "load 13", "Index out of range\n"), ("admin", "load 2 toggle", "Unknown argument\n"),
                 ("admin", "load 2 time 11", BAD_VALUE), ("admin", "load 2 time 0", BAD_VALUE),
                 ("admin", "load 2 wdg maybe", BAD_VALUE), ("admin", "load 3 name " + "n" * 21, BAD_VALUE),
                 ("obs", "cpdu add", NO_PERMISSION), ("obs", "pdu energy reset", NO_PERMISSION),
                 ("obs", "pdu swupdate x.swu", NO_PERMISSION), ("oper", "cpdu reset", NO_PERMISSION)]
        for user, line, text in cases:
            self.assertEqual(one(user, line), text, line)
        settle(0.5)
        self.assertEqual(settings_hashes(), before)
        self.assertEqual(audit_lines(log_text()[mark:]), [])
        self.assertTrue(rows(one("obs", "load")), "an observer may list")

    def test_outlet_settings(self):
        mark = len(log_text())
        self.assertEqual(one("root2", "load 2 name Server_A"), "OK\n")
        self.assertEqual(one("root2", "load 2 time 10"), "OK\n")
        self.assertEqual(one("root2", "load 2 wdg on"), "OK\n")
        row = rows(one("obs", "load 2"))[2]
        self.assertEqual((row[1], row[-2], row[-1]), ("Server_A", "10", "on"))
        wait_log('(F) User "root2" renamed socket 2 on PDU', mark)
        wait_log('(F) User "root2" changed reset time of socket 2 on PDU', mark)
        wait_log('(F) User "root2" changed watchdog flag of socket 2 on PDU', mark)
        mark = len(log_text())
        self.assertEqual(one("root2", "load 2 name Server_A"), "OK\n")
        settle(0.3)
        self.assertNotIn("renamed socket", log_text()[mark:], "the same name logs nothing")

    def test_info_reads_the_board(self):
        text = one("obs", "info")
        serial = sim("board", "get", "eeprom.crossboard_serial")
        if serial.startswith("ok ") and serial[3:] not in ("", "0"):
            self.assertIn("PDU S/N:       %s\n" % serial[3:], text)
        self.assertIn("Model:         ", text)

    def test_high_resolution(self):
        row = rows(one("obs", "load_hr 1"))[1]
        self.assertRegex(row[3], r"^\d+\.\d{3}$")
        self.assertRegex(row[4], r"^\d+\.\d{4}$")

    def test_power_views(self):
        text = one("obs", "pdu bank")
        self.assertTrue(text.startswith(" #| Name  | Voltage | Current | Power |"), text)
        banks = rows(text)
        self.assertEqual(sorted(banks), [1, 2])
        # Bank 1 is the sum of the outlets of the module at 1 (every relay on
        # but outlet 6, which the scenario starts off and relayd switches on).
        volts = float(sim("dev", "get", "1", "pdu.m1", "ch1.voltage").split()[1])
        self.assertAlmostEqual(float(one("obs", "pdu bank 1 v")), volts, delta=2)
        self.assertEqual(one("obs", "pdu bank 1 name"), banks[1][1] + "\n")
        self.assertEqual(one("obs", "pdu bank 7"), "Index out of range\n")
        self.assertEqual(one("obs", "pdu bank x"), "Index out of range\n")
        metered = one("obs", "pdu metered")
        self.assertTrue(metered.startswith(" Phase | Voltage | Current | Power"), metered)
        self.assertIn(" A     | ", metered)
        for word in ("d", "B", "z", "0"):
            self.assertEqual(one("obs", "pdu metered " + word), "Index out of range\n", word)
        self.assertEqual(one("obs", "pdu metered a x"), "Unknown argument\n")
        self.assertEqual(one("obs", "pdu"), "Command `pdu` requires an argument\n")
        self.assertEqual(one("obs", "pdu foo"), "Unknown argument\n")
        sw = cli("obs", "pdu mdu_sw")[0]
        self.assertIn("MDUs have the same sw\n", sw)
        self.assertTrue(sw.endswith("OK\n"))


class B_Cascade(unittest.TestCase):
    def test_1_add_switch_name_and_model(self):
        self.assertEqual(one("obs", "cpdu"), " #| Name                 \n")
        self.assertEqual(one("obs", "cpdu 1 load"), BAD_VALUE, "no cascaded unit yet")
        mark = len(log_text())
        self.assertEqual(one("admin", "cpdu add"), "OK\n")
        wait_log("RELAYS: New cpdu added in config", mark, timeout=bound(40))
        wait_for(lambda: " 1| CPDU1" in one("obs", "cpdu"), bound(10), "the unit in the table")
        wait_for(lambda: len(rows(one("obs", "cpdu 1 load"))) == 9, bound(20), "the unit's outlets")
        self.assertEqual(sim("dev", "get", "1", "cpdu.m0", "unit_id"), "ok 1")
        mark = len(log_text())
        self.assertEqual(one("admin", "cpdu 1 load 2 off"), "OK\n")
        wait_log(CHANGED % (1, 1, 0), mark)
        wait_log('(F) User "admin" turned off socket 2 on CPDU1', mark)
        self.assertEqual(one("admin", "cpdu 1 load 2 on"), "OK\n")
        wait_log(CHANGED % (1, 1, 1), mark)
        self.assertEqual(one("admin", "cpdu 3 load 1 on"), BAD_VALUE)
        self.assertEqual(one("admin", "cpdu 1 name " + "x" * 21), BAD_VALUE)
        self.assertEqual(one("admin", "cpdu 1 name Rack7"), "OK\n")
        self.assertIn(" 1| Rack7", one("obs", "cpdu"))
        wait_log('(F) User "admin" renamed CPDU1 to "Rack7"', mark)
        self.assertTrue(one("obs", "cpdu 1 metered").startswith(" Phase |"))
        self.assertTrue(one("obs", "cpdu 1 bank_hr").startswith(" #| Name  |"))

        code = "V-1MC1-16-8xC13-C19-A-MCL-1820-1-2P"
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        self.assertEqual(one("root2", "cpdu 1 setmodel " + code), NO_PERMISSION, "a factory command")
        self.assertEqual(cli("admin", "cpdu 1 setmodel nonsense"), ["Model parse error\n" + BAD_VALUE])
        settle(0.3)
        self.assertNotIn(" in 10102802", sim("framelog", "1"), "no model written after a bad code")
        mark = len(log_text())
        self.assertEqual(one("admin", "cpdu 1 setmodel " + code), "OK\n")
        wait_log("RELAYS: Writing model %s in CPDU1" % code, mark)
        self.assertEqual(sim("dev", "get", "1", "cpdu.m0", "unit_model"), "ok " + code)
        self.assertRegex(sim("framelog", "1"), r" in 10102802001A34", "the text written at the unit's first module")
        wait_log('(F) User "admin" wrote model %s in CPDU1' % code, mark)

    def test_3_factory_layout_by_tftp(self):
        root = "/run/tftp"
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o777)
        tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", root])
        try:
            write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
            layout = {"name": "CPDU1", "model": "V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P", "sw": "", "mdu": [
                {"addr": 16, "hi": 17, "lo": 65, "loads": []},
                {"addr": 17, "hi": 11, "lo": 4, "loads": [{"n": "a", "rt": 5, "wd": False, "type": 1}] * 3}]}
            write_json(root + "/x.json", layout)
            self.assertEqual(one("admin", "config sockets cpdu 5 x.json"), "Index out of range\n")
            self.assertEqual(one("admin", "config sockets pdu"), BAD_VALUE)
            self.assertEqual(one("admin", "config sockets cpdu 1 'x$(touch /tmp/p)'"), BAD_VALUE)
            self.assertFalse(os.path.exists("/tmp/p"))
            self.assertEqual(one("root2", "config sockets cpdu 1 nosuch.json"), "Internal error\n")
            mark = len(log_text())
            commits = int(re.search(r"commits=(\d+)", sim("dev", "info", "1", "cpdu.m0")).group(1))
            self.assertEqual(one("admin", "config sockets cpdu 1 x.json"), "OK\n")
            wait_log("RELAYS: Writing factory config in CPDU1", mark)
            wait_log('(F) User "admin" loaded the factory sockets layout of CPDU1', mark)
            with open("/run/pdu/cpdu.json") as f:
                handed = json.load(f)
            self.assertEqual(len(handed["pdu"]), 2, "the own unit's entry empty, unit 1's the layout")
            self.assertEqual([m["addr"] for m in handed["pdu"][1]["mdu"]], [16, 17])
            # The layout committed in the unit's first module: two modules, the
            # bank meter without outlets, the three-outlet module's C13s.
            self.assertIn("commits=%d" % (commits + 1), sim("dev", "info", "1", "cpdu.m0"))
            self.assertEqual(sim("dev", "regs", "1", "cpdu.m0", "0x4000", "5", "holding"), "ok 0104 1141 0000 0B04 002A")
        finally:
            tftpd.terminate()
            tftpd.wait(timeout=bound(10))

    def test_2_setmodel_times_out_without_relayd(self):
        relayd = services.pop()
        relayd.send_signal(2)
        relayd.wait(timeout=bound(30))
        try:
            started = time.monotonic()
            text = cli("admin", "cpdu 1 setmodel V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P")[0]
            self.assertEqual(text, "Timeout\nInternal error\n")
            self.assertGreater(time.monotonic() - started, 4.5)
        finally:
            mark = len(log_text())
            start_relayd()
            wait_log("RELAYS: Started", mark, timeout=bound(30))
        # The request stayed in relayd's queue: relayd carries it out once it
        # is back, then starts its workers again.
        done = wait_log("RELAYS: CPDU1 model written", mark, timeout=bound(30))
        wait_log("RELAYS: Started", done, timeout=bound(30))
        self.assertEqual(sim("dev", "get", "1", "cpdu.m0", "unit_model"), "ok V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P")


if __name__ == "__main__":
    unittest.main()
