"""The console's service words of the board: calibration (through relayd),
eeprom and emeter (pdusim's EEPROM keys and chip gains through libboard) and
mdu (the test stand's reference meter on RS-485 #2, its power switches on
RS-485 #1). clid, relayd, pdusim and tftpd in one sandbox."""
import copy
import glob
import json
import os
import signal
import subprocess
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, cli, default_users, log_mark, log_synced, log_text, one,
                     sha, sim, start_pdusim, wait_for, wait_log, write_json)
from e2ekit import bound, sigstop  # noqa: E402

SOURCE = os.environ["PDU_SOURCE_DIR"]
DEFAULT = SOURCE + "/sim/pdusim/scenarios/default.json"
SCENARIO = "/run/diag-scenario.json"
CALIBRATION = "/tmp/misc/calibration_conf.json"
CROSSBOARD = "/tmp/misc/crossboard_serial"
EMETER = "/home/system/settings/emeter_calibration.json"
MIGRATION_LOG = "/home/system/logs/eeprom_migration.log"
TFTP_ROOT = "/run/tftp"
PROCESSING = "Command processing error\n"
INTERNAL = "Internal error\n"
NOT_SUPPORTED = "Command is not supported yet\n"
STAND_VOLTS = 230.5
services = []


def missing(line):
    return "Command `%s` requires an argument\n" % line


def scenario():
    """The default rack, with the test stand on RS-485 #2 (alone: the meter
    answers at 3) and on the internal bus (its switches; the relay board at
    an address no module has)."""
    with open(DEFAULT) as f:
        s = json.load(f)
    for line in s["lines"]:
        if line["line"] == 1:
            line["devices"].append({"type": "stand", "id": "stand1", "relayAddress": 9, "voltage": STAND_VOLTS})
        if line["line"] == 2:
            line["devices"] = [{"type": "stand", "id": "stand2"}]
    return s


def outlet_power(n):
    """Outlet n's power in kW from the console's high-resolution table."""
    for line in one("obs", "load_hr").splitlines():
        cols = [c.strip() for c in line.split("|")]
        if cols[0] == str(n):
            return float(cols[4])
    raise AssertionError("no outlet %d" % n)


def outlet_power_module(n):
    """What pdusim's module meters at outlet n (1-6: the first module), kW."""
    with open(DEFAULT) as f:
        module = json.load(f)["lines"][0]["devices"][0]
    volts, pf = module["allChannels"]["voltage"], module["allChannels"]["pf"]
    return volts * module["channels"][n - 1]["current"] * pf / 1000


def events(mark):
    """The console's event-log lines since a log_mark(), none of a step before among them."""
    return sum(1 for l in log_synced()[mark:].splitlines()
               if "[CLI]" in l and "(F) " in l and "authenicated" not in l)


def board(key):
    reply = sim("board", "get", key)
    return reply[3:] if reply.startswith("ok ") else None


def text(path):
    with open(path) as f:
        return f.read()


class ReadOnly:
    """A folder mounted read-only: saves fail, loads work."""

    def __init__(self, folder):
        self.folder = folder

    def __enter__(self):
        subprocess.run(["mount", "--bind", self.folder, self.folder], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.folder], check=True)

    def __exit__(self, *exc):
        subprocess.run(["umount", self.folder], check=True)


def run_rows(test, path, rows):
    """rows: (user, line, answer, changed, events); changed None: not judged."""
    for user, line, answer, changed, count in rows:
        with test.subTest(user=user, line=line):
            before, mark = sha(path), log_mark()
            test.assertEqual(one(user, line), answer)
            if changed is not None:
                test.assertEqual(sha(path) != before, changed)
            test.assertEqual(events(mark), count)


def setUpModule():
    write_json(SCENARIO, scenario())
    subprocess.run(["pdufactory", "--scenario", SCENARIO], check=True, stdout=subprocess.DEVNULL)
    default_users()
    services.append(start_pdusim(SCENARIO))
    services.append(subprocess.Popen(["relayd"]))
    # relayd stores the unit's calibration (all gains 1) at its start.
    wait_for(lambda: os.path.exists(CALIBRATION), bound(30), "relayd's calibration file")
    wait_for(lambda: "Load num: 12\n" in one("admin", "calibration pdu"), bound(30), "twelve loads")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class Rights(unittest.TestCase):
    def test_only_the_factory_right(self):
        lines = ("calibration pdu", "calibration pdu load 1 voltage set 2", "eeprom version", "eeprom sernum 2400000",
                 "emeter", "emeter 3 v 42000", "mdu voltage", "mdu on")
        for user in ("root2", "oper", "obs"):
            with self.subTest(user=user):
                before = {p: sha(p) for p in (CALIBRATION, CROSSBOARD, EMETER)}
                keys = (board("eeprom.crossboard_serial"), board("emeter.2.voltage_gain"))
                mark = log_mark()
                self.assertEqual(cli(user, *lines), [NO_PERMISSION] * len(lines))
                self.assertEqual({p: sha(p) for p in before}, before)
                self.assertEqual((board("eeprom.crossboard_serial"), board("emeter.2.voltage_gain")), keys)
                self.assertEqual(events(mark), 0)
        self.assertEqual(sim("dev", "get", "1", "stand1.meter", "switch1"), "ok 0")


class Calibration(unittest.TestCase):
    def test_1_table(self):
        run_rows(self, CALIBRATION, [
            ("admin", "calibration", missing("calibration"), False, 0),
            ("admin", "calibration cpdu 1 load 1 voltage get", NOT_SUPPORTED, False, 0),
            ("admin", "calibration unit", UNKNOWN_ARG, False, 0),
            ("admin", "calibration pdu frob", UNKNOWN_ARG, False, 0),
            ("admin", "calibration pdu load 0 voltage get", "Index out of range\n", False, 0),
            ("admin", "calibration pdu load 13 voltage get", "Index out of range\n", False, 0),
            ("admin", "calibration pdu load x voltage get", "Index out of range\n", False, 0),
            ("admin", "calibration pdu bank 3 power get", "Index out of range\n", False, 0),
            ("admin", "calibration pdu load", missing("calibration pdu load"), False, 0),
            ("admin", "calibration pdu load 1", missing("calibration pdu load 1"), False, 0),
            ("admin", "calibration pdu load 1 frequency get", UNKNOWN_ARG, False, 0),
            ("admin", "calibration pdu load 1 voltage", missing("calibration pdu load 1 voltage"), False, 0),
            ("admin", "calibration pdu load 1 voltage put 2", UNKNOWN_ARG, False, 0),
            ("admin", "calibration pdu load 1 voltage set", missing("calibration pdu load 1 voltage set"), False, 0),
            ("admin", "calibration pdu bank 2 power set abc", "Can't parse calibration parameter value\n", False, 0),
            ("admin", "calibration pdu load 1 voltage get", " 1.0000\n", False, 0),
            ("admin", "calibration pdu tftpload", BAD_VALUE, False, 0),
            ("admin", "calibration pdu tftpload ../x.json", BAD_VALUE, False, 0),
            ("admin", "calibration pdu tftpload 'x$(touch /tmp/p)'", BAD_VALUE, False, 0),
            ("admin", "calibration pdu tftpload -x.json", BAD_VALUE, False, 0),
        ])
        self.assertFalse(os.path.exists("/tmp/p"))

    def test_2_a_gain_reaches_relayd(self):
        mark = len(log_text())
        run_rows(self, CALIBRATION, [("admin", "calibration pdu load 1 voltage set 1.01", "OK\n", True, 1)])
        wait_log("(F) PDU calibration config saved", mark)
        wait_log("PDU calibration successfully updated", mark)
        self.assertEqual(json.loads(text(CALIBRATION))["loads"][0]["voltage_gain"], 1.01)
        self.assertEqual(one("admin", "calibration pdu load 1 voltage get"), " 1.0100\n")
        # No view shows an outlet's voltage (the relays report carries none):
        # a power gain shows the same way in the outlet table.
        before = outlet_power(1)
        self.assertAlmostEqual(before, outlet_power_module(1), delta=0.002)
        run_rows(self, CALIBRATION, [("admin", "calibration pdu load 1 power set 1.5", "OK\n", True, 1)])
        wait_for(lambda: abs(outlet_power(1) - before * 1.5) < 0.002, bound(30), "outlet 1 at 1.5 times its power")
        self.assertAlmostEqual(outlet_power(2), outlet_power_module(2), delta=0.002)
        self.assertEqual(one("admin", "calibration pdu load 1 power set 1"), "OK\n")
        wait_for(lambda: abs(outlet_power(1) - before) < 0.002, bound(30), "outlet 1 back")
        view = one("admin", "calibration pdu")
        self.assertTrue(view.startswith("PDU calibration config:\nBank num: 2\n"
                                        "Bank1 voltage gain:  1.0000 | power gain:  1.0000 | current gain:  1.0000\n"),
                        view)
        self.assertIn("\nLoad num: 12\nLoad1 voltage gain:  1.0100 | power gain:  1.0000 | current gain:  1.0000\n",
                      view)
        self.assertTrue(view.endswith("Load12 voltage gain:  1.0000 | power gain:  1.0000 | current gain:  1.0000\n\n"))

    def test_3_unreadable_or_unwritable(self):
        kept = text(CALIBRATION)
        # relayd would put its defaults over a broken file at once.
        relayd = services[-1]
        sigstop(relayd)
        try:
            with open(CALIBRATION, "w") as f:
                f.write("{")
            run_rows(self, CALIBRATION, [
                ("admin", "calibration pdu load 1 voltage get", "Can't load calibration config\n", False, 0),
                ("admin", "calibration pdu load 1 voltage set 2", "Can't load calibration config\n", False, 0),
                ("admin", "calibration pdu", INTERNAL, False, 0),
            ])
            self.assertEqual(text(CALIBRATION), "{")
        finally:
            with open(CALIBRATION, "w") as f:
                f.write(kept)
            relayd.send_signal(signal.SIGCONT)
        with ReadOnly("/tmp/misc"):
            mark = len(log_text())
            run_rows(self, CALIBRATION, [
                ("admin", "calibration pdu load 2 current set 1.2", "Can't save PDU calibration config\n", False, 0)])
            wait_log("Can't save PDU calibration config", mark)
        self.assertEqual(text(CALIBRATION), kept)

    def test_4_tftpload(self):
        os.makedirs(TFTP_ROOT, exist_ok=True)
        write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
        good = json.loads(text(CALIBRATION))
        good["loads"][1]["current_gain"] = 0.98
        with open(TFTP_ROOT + "/cal.json", "w") as f:
            json.dump(good, f)
        with open(TFTP_ROOT + "/bad.json", "w") as f:
            f.write('{"banks":[],"loads":[{"voltage_gain":"x"}]}')
        tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-s", "-u", "nobody", TFTP_ROOT])
        try:
            before = text(CALIBRATION)
            run_rows(self, CALIBRATION, [
                ("admin", "calibration pdu tftpload nosuch.json", INTERNAL, False, 0),
                ("admin", "calibration pdu tftpload bad.json", INTERNAL, False, 0),
            ])
            self.assertEqual(text(CALIBRATION), before)
            mark = len(log_text())
            run_rows(self, CALIBRATION, [("admin", "calibration pdu tftpload cal.json", "OK\n", True, 0)])
            self.assertEqual(text(CALIBRATION), text(TFTP_ROOT + "/cal.json"))
            wait_log("Calibration config downloaded from 127.0.0.1 tftp server", mark)
            wait_log("PDU calibration successfully updated", mark)
            self.assertEqual(one("admin", "calibration pdu load 2 current get"), " 0.9800\n")
            self.assertEqual(glob.glob("/tmp/clid-calibration.*"), [], "no download left behind")
        finally:
            tftpd.terminate()
            tftpd.wait(timeout=bound(10))


class Eeprom(unittest.TestCase):
    def test_1_table(self):
        with open(CROSSBOARD, "w") as f:
            f.write("2107004598")
        run_rows(self, CROSSBOARD, [
            ("admin", "eeprom", missing("eeprom"), False, 0),
            ("admin", "eeprom frob", UNKNOWN_ARG, False, 0),
            ("admin", "eeprom version set 4", "Invalid EEPROM Configuration Version!\n" + BAD_VALUE, False, 0),
            ("admin", "eeprom version set x", "Invalid EEPROM Configuration Version!\n" + BAD_VALUE, False, 0),
            ("admin", "eeprom version set", missing("eeprom version set"), False, 0),
            ("admin", "eeprom version set 2", "EEPROM Configuration Version written: 2\nOK\n", False, 0),
            ("admin", "eeprom version", "EEPROM Configuration Version: 2\nOK\n", False, 0),
            ("admin", "eeprom version get", "EEPROM Configuration Version: 2\nOK\n", False, 0),
            ("admin", "eeprom sernum", "Crossboard S/N: 2107004598\nOK\n", False, 0),
            ("admin", "eeprom sernum 2199999", BAD_VALUE, False, 0),
            ("admin", "eeprom sernum 2600001", BAD_VALUE, False, 0),
            ("admin", "eeprom sernum '2400000;touch /tmp/p'", BAD_VALUE, False, 0),
            ("admin", "eeprom sernum 2400123", "OK\n", True, 0),
            ("admin", "eeprom sernum", "Crossboard S/N: 2400123\nOK\n", False, 0),
            ("admin", "eeprom test", "OK\n", False, 0),
            ("admin", "eeprom setup 0", BAD_VALUE, False, 0),
        ])
        self.assertFalse(os.path.exists("/tmp/p"))
        self.assertEqual(text(CROSSBOARD), "2400123")
        self.assertEqual(board("eeprom.crossboard_serial"), "2400123")
        self.assertEqual(board("eeprom.version"), "2")

    def test_2_setup_layout_clear(self):
        write_json(EMETER, {"channels": [{"voltage_gain": 59891 + i, "current_gain": 15479} for i in range(6)]})
        self.assertEqual(one("admin", "eeprom setup"), "OK\n")
        self.assertEqual(board("eeprom.version"), "3", "3 when no version is given")
        self.assertEqual(one("admin", "eeprom setup 1"), "OK\n")
        self.assertEqual(board("eeprom.version"), "1")
        self.assertEqual(one("admin", "eeprom calibration"), "OK\n")
        self.assertEqual(board("eeprom.calibration"), " ".join("%d/15479" % (59891 + i) for i in range(6)))
        layout = one("admin", "eeprom layout")
        self.assertTrue(layout.startswith("EEPROM layout, configuration version 1:\n  serial "), layout)
        self.assertIn("  calibration                59891/15479 ", layout)
        self.assertTrue(layout.endswith("\nOK\n"), layout)
        self.assertEqual(one("admin", "eeprom clear"), "OK\n")
        self.assertIsNone(board("eeprom.version"))
        self.assertIsNone(board("eeprom.calibration"))
        self.assertEqual(board("eeprom.serial"), "2107004512", "the identity stays")
        self.assertEqual(one("admin", "eeprom version"), "EEPROM Configuration Version: 0\nOK\n")

    def test_3_migration_log(self):
        if os.path.exists(MIGRATION_LOG):
            os.remove(MIGRATION_LOG)
        self.assertEqual(one("admin", "eeprom migration"), "No migration log found!\nOK\n")
        os.makedirs(os.path.dirname(MIGRATION_LOG), exist_ok=True)
        with open(MIGRATION_LOG, "w") as f:
            f.write("".join("line %04d of the migration\n" % i for i in range(100)))
        shown = one("admin", "eeprom migration")
        self.assertEqual(shown, text(MIGRATION_LOG)[:1024] + "OK\n")

    def test_4_a_chip_that_takes_no_writes(self):
        with open(CROSSBOARD, "w") as f:
            f.write("2400123")
        self.assertEqual(sim("board", "set", "eeprom.crossboard_serial", "2400123"), "ok")
        self.assertEqual(sim("board", "set", "eeprom.version", "2"), "ok")
        self.assertEqual(sim("board", "set", "eeprom.fail", "1"), "ok")
        try:
            run_rows(self, CROSSBOARD, [
                ("admin", "eeprom sernum 2400200", PROCESSING, False, 0),
                ("admin", "eeprom version set 3", "Failed to set EEPROM Configuration Version!\n" + PROCESSING,
                 False, 0),
                ("admin", "eeprom test", PROCESSING, False, 0),
                ("admin", "eeprom setup 3", PROCESSING, False, 0),
                ("admin", "eeprom clear", PROCESSING, False, 0),
            ])
            self.assertEqual((board("eeprom.crossboard_serial"), board("eeprom.version")), ("2400123", "2"))
        finally:
            sim("board", "del", "eeprom.fail")
        self.assertEqual(sim("board", "set", "eeprom.present", "0"), "ok")
        try:
            self.assertEqual(one("admin", "eeprom version"), PROCESSING)
            self.assertEqual(one("admin", "eeprom layout"), PROCESSING)
        finally:
            sim("board", "set", "eeprom.present", "1")


class Emeter(unittest.TestCase):
    def setUp(self):
        write_json(EMETER, {"channels": [{"voltage_gain": 59891, "current_gain": 15479}] * 6})

    def test_table(self):
        channel = "Channel %d:\n    Voltage gain: 59891\n    Current gain: 15479\n"
        run_rows(self, EMETER, [
            ("admin", "emeter", "".join(channel % n for n in range(1, 7)), False, 0),
            ("admin", "emeter 2", channel % 2, False, 0),
            ("admin", "emeter 7", BAD_VALUE, False, 0),
            ("admin", "emeter 0", BAD_VALUE, False, 0),
            ("admin", "emeter two", BAD_VALUE, False, 0),
            ("admin", "emeter 3 x", UNKNOWN_ARG, False, 0),
            ("admin", "emeter 3 v 0", BAD_VALUE, False, 0),
            ("admin", "emeter 3 v 65536", BAD_VALUE, False, 0),
            ("admin", "emeter 3 c -1", BAD_VALUE, False, 0),
            ("admin", "emeter 3 v", "Voltage gain: 59891\n", False, 0),
            ("admin", "emeter 1 vd", "Bank 1 is: ON\n", False, 0),
            ("admin", "emeter 3 v 42000", "OK\n", True, 0),
            ("admin", "emeter 3 v", "Voltage gain: 42000\n", False, 0),
            ("admin", "emeter 4 c 16000", "OK\n", True, 0),
            ("admin", "emeter 4 c", "Current gain: 16000\n", False, 0),
        ])
        stored = json.loads(text(EMETER))["channels"]
        self.assertEqual((stored[2]["voltage_gain"], stored[3]["current_gain"]), (42000, 16000))
        # Saved and applied: the chips hold the new gains.
        self.assertEqual((board("emeter.2.voltage_gain"), board("emeter.3.current_gain")), ("42000", "16000"))
        sim("board", "set", "acp.1", "0")
        self.assertEqual(one("admin", "emeter 2 vd"), "Bank 2 is: OFF\n")
        sim("board", "set", "acp.1", "1")
        run_rows(self, EMETER, [("admin", "emeter default", "OK\n", True, 0)])
        self.assertEqual(json.loads(text(EMETER))["channels"][2]["voltage_gain"], 59891)
        self.assertEqual(board("emeter.2.voltage_gain"), "59891")

    def test_failed_load_or_save(self):
        with ReadOnly("/home/system/settings"):
            run_rows(self, EMETER, [("admin", "emeter 3 v 42000", PROCESSING, False, 0),
                                    ("admin", "emeter default", PROCESSING, False, 0)])
        self.assertNotEqual(board("emeter.2.voltage_gain"), "42000", "nothing applied without the file")
        os.remove(EMETER)
        run_rows(self, EMETER, [("admin", "emeter", PROCESSING, False, 0),
                                ("admin", "emeter 3 v 42000", PROCESSING, False, 0)])
        self.assertFalse(os.path.exists(EMETER))


class Mdu(unittest.TestCase):
    def test_1_reference_meter(self):
        first = "First arg must be measured parameter (voltage/current/power)!\n"
        self.assertEqual(one("admin", "mdu voltage"), "%.2f V\n" % STAND_VOLTS)
        self.assertEqual(one("admin", "mdu current"), "0.00 A\n", "switched off")
        self.assertEqual(one("admin", "mdu"), first)
        self.assertEqual(one("admin", "mdu frequency"), first)
        self.assertEqual(sim("dev", "unplug", "2", "stand2.meter"), "ok")
        try:
            self.assertEqual(one("admin", "mdu voltage"), PROCESSING, "no answer is no reading")
        finally:
            sim("dev", "plug", "2", "stand2.meter", "--keep")
        self.assertEqual(one("admin", "mdu voltage"), "%.2f V\n" % STAND_VOLTS)

    def test_2_power_switches(self):
        # The console's service mode: relayd leaves the internal bus first.
        relayd = services.pop()
        relayd.send_signal(2)
        relayd.wait(timeout=bound(30))
        self.assertEqual(one("admin", "mdu on"), "OK\n")
        self.assertEqual(sim("dev", "get", "1", "stand1.meter", "powered"), "ok 1")
        self.assertEqual(one("admin", "mdu current"), "5.00 A\n")
        self.assertEqual(one("admin", "mdu power"), "%.2f Wt\n" % (65535 / 1000), "1152.5 W in one register of mW")
        self.assertEqual(one("admin", "mdu off"), "OK\n")
        self.assertEqual(sim("dev", "get", "1", "stand1.meter", "powered"), "ok 0")
        self.assertEqual(sim("dev", "unplug", "1", "stand1.meter"), "ok")
        self.assertEqual(one("admin", "mdu on"), PROCESSING, "not confirmed")
        self.assertEqual(sim("dev", "get", "2", "stand2.meter", "switch1"), "ok 0")


if __name__ == "__main__":
    unittest.main()
