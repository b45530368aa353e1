"""Inputs and digital outputs through the console: clid, inputd and pdusim in
one sandbox."""
import json
import os
import re
import subprocess
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, default_users, log_text, one, settings_hashes, sha, sim,
                     start_pdusim, wait_for, wait_log, write_json)
from e2ekit import bound  # noqa: E402

PDU = "/home/system/settings/pdu/"
INPUTS = PDU + "inputs.json"
SAME = "Requested parameter already has this value\n"
PROCESSING = "Command processing error\n"
services = []


def inputs_file(din1="Door;1;0;0;0;0;1;0", din2="din2;0;0;0;0;0;2;9"):
    write_json(INPUTS, {"ob": ["Hit sensor;1;0;0;0;0;2;0"], "din": [din1, din2], "ain": ["ain1;0;0;0;0;0;2;0"]})


def report_has(text):
    return text in one("obs", "input")


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    inputs_file()
    write_json(PDU + "devices.json", {"devices": ["Rack 1;0;3;0;1;1;2;0;4;+"]})
    services.append(start_pdusim())
    services.append(subprocess.Popen(["inputd"]))
    wait_log("Registered queue: /mq-inputs-input")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


def rows(text):
    out = {}
    for line in text.splitlines():
        cols = [c.strip() for c in line.split("|")]
        if len(cols) > 2 and cols[0].isdigit():
            out.setdefault(int(cols[0]), cols)
    return out


class A_Input(unittest.TestCase):
    def setUp(self):
        inputs_file()

    def test_rename_reaches_the_file_and_the_audit(self):
        mark = len(log_text())
        self.assertEqual(one("admin", "input din 1 name Door-B"), "OK\n")
        with open(INPUTS) as f:
            self.assertIn('"Door-B;1;', f.read())
        wait_log('(F) User "admin" changed inputs settings', mark)
        self.assertEqual(rows(one("obs", "input din 1"))[1][1], "Door-B")
        self.assertEqual(one("admin", "input din 1 name Door-B"), SAME)

    def test_refusals_change_nothing(self):
        taken = "There is already a device, expander input, or input device with this name\n"
        cases = [
            ("admin", "input din 1 name " + "x" * 21, BAD_VALUE),
            ("admin", "input din 1 name \"Rack 1\"", taken),
            ("admin", "input din 1 name din2", taken),
            ("admin", "input ain 1 name Door", "There is already a device, expander input or input device with this name\n"),
            ("admin", "input ob name Door", "There is already a device or expander input with this name\n"),
            ("admin", "input din 1 name 42", "Bad input name format\n"),
            ("admin", "input din 1 name a;b", "Bad input name format\n"),
            ("admin", "input din 3", BAD_VALUE),
            ("admin", "input din 0 on", BAD_VALUE),
            ("admin", "input ob duration 0", BAD_VALUE),
            ("admin", "input ob duration 101", BAD_VALUE),
            ("admin", "input din 1 group none", BAD_VALUE),
            ("admin", "input din 1 template hts2", BAD_VALUE),
            ("admin", "input ain 1 template hts1", BAD_VALUE),
            ("admin", "input din 1 settings temp almh 50", UNKNOWN_ARG),
            ("admin", "input din 1 snmp maybe", UNKNOWN_ARG),
            ("admin", "input din 1 on", SAME),
            ("admin", "input foo", UNKNOWN_ARG),
            ("admin", "input 12v", "Command `input 12v` requires an argument\n"),
            ("admin", "input 12v ain", "Command `input 12v ain` requires an argument\n"),
            ("admin", "input 12v ain again", UNKNOWN_ARG),
            ("admin", "input 12v dc reboot", UNKNOWN_ARG),
            ("obs", "input din 1 name Door-C", NO_PERMISSION),
            ("obs", "input din 1 off", NO_PERMISSION),
            ("obs", "input din 1 template fire", NO_PERMISSION),
            ("obs", "input ob strength 5", NO_PERMISSION),
            ("obs", "input 12v ain reboot", NO_PERMISSION),
        ]
        before = settings_hashes()
        for user, line, answer in cases:
            with self.subTest(line=line, user=user):
                self.assertEqual(one(user, line), answer)
        self.assertEqual(settings_hashes(), before)

    def test_flags_group_template(self):
        for line in ("input din 2 on", "input din 2 snmp on", "input din 2 email on", "input din 2 monitor on",
                     "input din 2 group entrance", "input din 2 template doorno", "input ain 1 template namur",
                     "input ob strength 7", "input ob duration 100"):
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), "OK\n")
        self.assertEqual(rows(one("obs", "input din 2"))[2][2:8],
                         ["on", "on", "on", "on", "entrance", "doorno"])
        self.assertIn("Impact duration: 100\nImpact strength: 7\n", one("obs", "input ob"))
        self.assertEqual(rows(one("obs", "input ain"))[1][7], "namur")

    def test_hts1_thresholds(self):
        self.assertEqual(one("admin", "input din 1 template hts1"), "OK\n")
        for line in ("input din 1 settings temp almh 40", "input din 1 settings temp wrnl 10",
                     "input din 1 settings temp alml 5"):
            self.assertEqual(one("admin", line), "OK\n", line)
        # (the pipe's reader turns the view's CR LF into LF)
        view = one("obs", "input din 1")
        self.assertIn("Temperature:       \n  Alarm HIGH: 40.0\n  Alarm LOW:  5.0\n  Warn  HIGH: 30.0\n"
                      "  Warn  LOW:  10.0\n", view)
        before = settings_hashes()
        cases = [
            ("input din 1 settings temp wrnl 4",
             "Warning Low temperature should be between Alarm Low (5.00) and Warning High (30.00) temperatures\n"),
            ("input din 1 settings temp almh 81", BAD_VALUE),
            ("input din 1 settings temp hyst 11", "Temperature Hysteresis should be in range of [0.00 .. 10.00]\n"),
            ("input din 1 settings humid alml -1",
             "Alarm Low humidity should be between Minimum Low (0.00) and Warning Low (20.00) humidity\n"),
            ("input din 1 settings humid almh 100.5",
             "Alarm High humidity should be between Warning High (65.00) and Maximum High (100.00) humidity\n"),
            ("input din 1 settings temp wrnl x",
             "Warning Low temperature should be between Alarm Low (5.00) and Warning High (30.00) temperatures\n"),
            ("input din 1 settings temp", "Command `input din 1 settings temp` requires an argument\n"),
            ("input din 1 settings", "Command `input din 1 settings` requires an argument\n"),
            ("input din 1 settings volt wrnl 3", UNKNOWN_ARG),
            ("input din 1 settings temp wrnl 10", SAME),
        ]
        for line, answer in cases:
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), answer)
        self.assertEqual(settings_hashes(), before)
        self.assertEqual(one("obs", "input din 1 settings temp wrnl 20"), NO_PERMISSION)
        self.assertEqual(one("admin", "input din 1 settings temp wrnl 20"), "OK\n")
        self.assertEqual(one("admin", "input din 1 settings humid almh 90"), "OK\n")
        self.assertIn("  Warn  LOW:  20.0\n", one("obs", "input din 1"))

    def test_a_broken_file_is_never_overwritten(self):
        with open(INPUTS, "w") as f:
            f.write("{not json")
        try:
            self.assertEqual(one("admin", "input din 1 name Other"), PROCESSING)
            with open(INPUTS) as f:
                self.assertEqual(f.read(), "{not json")
        finally:
            inputs_file()

    def test_ain_rail_reboot(self):
        def levels():
            return [h.split("=")[1] for h in sim("board", "history", "gpio.196").split()[2:]]
        before = len(levels())
        mark = len(log_text())
        self.assertEqual(one("admin", "input 12v ain reboot"), "OK\n")
        wait_log("Reset AIN 12V request received", mark)
        wait_log('(F) User "admin" rebooted AIN 12V', mark)
        wait_for(lambda: levels()[before:] == ["0", "1"], bound(20), "the rail off, then on")


class B_Dout(unittest.TestCase):
    def test_free_output_switches_and_busy_one_does_not(self):
        inputs_file()
        self.assertEqual(sim("board", "set", "gpio.194", "0"), "ok")
        history = sim("board", "history", "gpio.195")
        self.assertEqual(one("obs", "dout"), "DOUT1: busy\nDOUT2: off\n")
        self.assertEqual(one("obs", "dout 2"), "DOUT2: off\n")
        self.assertEqual(one("obs", "dout 2 on"), NO_PERMISSION)
        self.assertEqual(one("admin", "dout 2 on"), "OK\n")
        self.assertEqual(sim("board", "get", "gpio.194"), "ok 1")
        switched = sim("board", "history", "gpio.194")
        self.assertEqual(one("obs", "dout"), "DOUT1: busy\nDOUT2: on\n")
        self.assertEqual(one("obs", "dout 2"), "DOUT2: on\n")
        self.assertEqual(sim("board", "history", "gpio.194"), switched, "the views leave the line as it is")
        self.assertEqual(one("admin", "dout 1 on"), "DOUT1 is busy!\n")
        # inputd drives the line of its enabled input (to 0 here) and may
        # still be applying the last settings: the console never sets it to 1.
        after = sim("board", "history", "gpio.195").split()[2:]
        self.assertNotIn("1", [h.split("=")[1] for h in after[len(history.split()) - 2:]], after)
        self.assertEqual(one("admin", "dout 2 on"), "OK\n")
        mark = len(log_text())
        self.assertEqual(one("admin", "dout 2 off"), "OK\n")
        self.assertEqual(sim("board", "get", "gpio.194"), "ok 0")
        wait_log('(F) User "admin" switched DOUT2 off', mark)
        for line, answer in (("dout 0", "Index out of range\n"), ("dout 3 on", "Index out of range\n"),
                             ("dout 2 up", UNKNOWN_ARG)):
            self.assertEqual(one("admin", line), answer, line)

    def test_a_view_writes_no_line(self):
        keys = sim("board", "list")
        one("obs", "dout")
        one("obs", "dout 1")
        self.assertEqual(sim("board", "list"), keys)


def reportfixture(*reports):
    subprocess.run(["reportfixture", "write", "-"], input=json.dumps(list(reports)).encode(), check=True)


class C_Sensors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        write_json(INPUTS, {"ob": ["Hit sensor;1;0;0;0;0;2;0"], "din": ["Door;1;0;0;0;0;1;0", "din2;0;0;0;0;0;2;9"],
                            "ain": ["ain1;1;0;0;0;0;2;1"]})
        wait_for(lambda: " 1| Door " in one("obs", "sensors") and "ain1" in one("obs", "sensors"), bound(20),
                 "inputd's report with the new settings")

    def test_every_row_of_a_full_report_prints(self):
        devices = [{"name": "Thermo %d" % n, "type": 0, "uri": n, "state": 0, "status": 0, "isMonitoring": True,
                    "temperature": 20 + n / 10} for n in range(1, 51)]
        reportfixture({"report": "extdev", "device": devices})
        try:
            for line in ("sensors", "sensors values"):
                text = one("obs", line)
                with self.subTest(line=line):
                    self.assertTrue(text.startswith("External devices:\n"), text[:80])
                    thermo = [l for l in text.splitlines() if re.match(r"^\s*\d+\| Thermo \d+ ", l)]
                    self.assertEqual(len(thermo), 50)
                    self.assertTrue(thermo[-1].startswith("50| Thermo 50 "), thermo[-1])
                    self.assertIn("Digital inputs:", text)
                    self.assertIn("Analog inputs:", text)
        finally:
            subprocess.run(["reportfixture", "remove", "extdev"], check=True)

    def test_inputs_from_inputd(self):
        text = one("obs", "sensors values")
        self.assertTrue(text.startswith("External devices:\tNo data\n"), text)
        self.assertEqual(len([l for l in text.splitlines() if l.startswith(" 1| Door ")]), 1, text)
        self.assertRegex(text, r"\n 1\| ain1 +\| \S+ +\| [0-9]+\.[0-9]{2} +mA \| ")
        self.assertEqual(one("obs", "sensors value"), UNKNOWN_ARG)

GUARD = PDU + "guard.json"
HTS1 = {"temp_warn_low": 10, "temp_warn_high": 28, "temp_alarm_low": 5, "temp_alarm_high": 30, "temp_hyst": 1,
        "humid_warn_low": 20, "humid_warn_high": 65, "humid_alarm_low": 10, "humid_alarm_high": 75, "humid_hyst": 2}


def guard_report():
    out = subprocess.run(["reportfixture", "dump", "guard"], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else {}


def din1_status():
    out = subprocess.run(["reportfixture", "dump", "inputs"], capture_output=True, text=True)
    dins = json.loads(out.stdout).get("dins") if out.returncode == 0 else None
    return dins[0]["status"] if dins else None


class D_Guard(unittest.TestCase):
    """guard and alarm with guardd, which takes the inputs' states from
    inputd's report and hands the alarm confirmation on to inputd."""

    @classmethod
    def setUpClass(cls):
        # DIN1: an HTS-1 in the 24-hours group, pdusim's sensor in range.
        write_json(PDU + "inputs/din/1.json", HTS1)
        inputs_file(din1="Climate;1;0;0;0;0;0;7")
        assert sim("board", "set", "hts1.192.temp", "21") == "ok"
        assert sim("board", "set", "hts1.192.rh", "40") == "ok"
        write_json(GUARD, {"enabled": False, "alarm": {"delay": 30, "time": 60}})
        cls.guardd = subprocess.Popen(["guardd"])
        wait_for(lambda: guard_report().get("status") == 0 and din1_status() == 0, bound(30), "guardd's report, DIN1 normal")

    @classmethod
    def tearDownClass(cls):
        cls.guardd.send_signal(2)
        cls.guardd.wait(timeout=bound(30))
        inputs_file()

    def test_guard_alarm_length_clear_and_test(self):
        mark = len(log_text())
        self.assertEqual(one("admin", "guard on"), "OK\n")
        wait_log('(F) User "admin" changed guard settings', mark)
        wait_for(lambda: guard_report().get("guardIsOn") is True, bound(20), "guardd armed")
        self.assertEqual(one("admin", "guard off"), "OK\n")
        wait_for(lambda: guard_report().get("guardIsOn") is False, bound(20), "guardd disarmed")
        # Both lengths change the alarm time, with their own bounds and audit.
        before = sha(GUARD)
        self.assertEqual(one("admin", "guard length 300"), BAD_VALUE)
        self.assertEqual(sha(GUARD), before)
        mark = len(log_text())
        self.assertEqual(one("admin", "alarm length 300"), "OK\n")
        with open(GUARD) as f:
            self.assertEqual(json.load(f)["alarm"]["time"], 300)
        wait_log('(F) User "admin" changed alarm time', mark)
        self.assertIn("Length:   300\n", one("obs", "alarm"))

        # An HTS-1 of the 24-hours group in alarm: the guard is not armed.
        self.assertEqual(sim("board", "set", "hts1.192.temp", "31"), "ok")
        wait_for(lambda: guard_report().get("status") == 2, bound(30), "guardd's state in alarm")
        before = sha(GUARD)
        self.assertEqual(one("admin", "guard on"), "Unable to switch ON guard while status is not NORMAL\n")
        self.assertEqual(sha(GUARD), before)
        wait_for(lambda: one("obs", "alarm").startswith("Alarm :   on\n"), bound(20), "the alarm signal on")
        # Back in range, the state stays in alarm until it is confirmed.
        self.assertEqual(sim("board", "set", "hts1.192.temp", "21"), "ok")
        wait_for(lambda: din1_status() == 0, bound(30), "DIN1 normal again")
        mark = len(log_text())
        self.assertEqual(one("admin", "alarm clear"), "OK\n")
        wait_log('(F) User "admin" acknowledged the alarm', mark)
        wait_log("Alarm quit request received", mark)
        wait_for(lambda: guard_report().get("status") == 0 and guard_report().get("alarmIsOn") is False, bound(30),
                 "guardd normal again, the signal off")

        # The service test switches the signal; quit hands it back to the rule.
        self.assertEqual(one("root2", "alarm test on"), NO_PERMISSION)
        self.assertEqual(one("admin", "alarm test on"), "OK\n")
        wait_for(lambda: guard_report().get("alarmIsOn") is True, bound(20), "the signal on for the test")
        self.assertEqual(one("obs", "alarm"), "Alarm :   on\nLength:   300\n")
        self.assertEqual(one("admin", "alarm test quit"), "OK\n")
        wait_for(lambda: guard_report().get("alarmIsOn") is False, bound(20), "the signal off after the test")

    def test_sensors_values_show_the_board(self):
        self.assertEqual(sim("board", "set", "hts1.192.temp", "22.5"), "ok")
        self.assertEqual(sim("board", "set", "hts1.192.rh", "41"), "ok")
        wait_for(lambda: re.search(r"^ 1\| Climate +\| \S+ +\| 22\.5\u00b0C 41% +\| ", one("obs", "sensors values"), re.M),
                 bound(30), "pdusim's HTS-1 values in the view")


if __name__ == "__main__":
    unittest.main()
