"""The device word's template settings and actions through the console, with
extdevd and pdusim's device models on line 2: each change reaches the device,
refusals leave the settings files as they were, views show what is stored."""
import hashlib
import json
import subprocess
import tempfile
import unittest

from clidkit import BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, default_users, one, sim, start_pdusim, wait_for, write_json
from e2ekit import bound, tree_files  # noqa: E402

PDU = "/home/system/settings/pdu/"
DEVICES = PDU + "devices.json"
SAME = "Requested parameter already has this value\n"
MISSING = "Command `%s` requires an argument\n"
INTERNAL = "Internal error\n"
PROCESSING = "Command processing error\n"
NOT_SUPPORTED = "Command is not supported yet\n"

SCENARIO = {"lines": [
    {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "format": "8N1", "devices": [
        {"type": "conditioner", "id": "cond", "address": 10, "model": 0},
        {"type": "thermostat", "id": "thermo", "address": 3, "version": 533},
        {"type": "cardlock", "id": "lock", "address": 5},
        {"type": "expander", "id": "exp", "address": 13, "model": "EXDIO08"},
        {"type": "ats", "id": "ats", "address": 15, "sw": "1.9", "hw": "2.0", "aVoltage": 231, "bVoltage": 229,
         "current": 6.2, "prior": "A"},
        {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2},
        {"type": "keypad", "id": "keypad", "address": 6},
        {"type": "doorhub", "id": "hub", "address": 20, "sw": 263}]},
    {"line": 3, "device": "/dev/ttyS3", "baud": 19200, "format": "8N1", "devices": []}]}

# The devices as the console lists them: number, entry, template.
ENTRIES = [
    ("Cooler", "Cooler;1;1;0;0;0;2;2;2", {"id": 10, "model": 0, "turn_on": True, "temp_cold_off": 25}),
    ("Climate", "Climate;1;2;0;0;0;2;3;2", {"id": 3, "on_off": True}),
    ("Door lock", "Door lock;1;3;0;0;0;2;4;2", {"id": 5, "open_timeout": 8}),
    ("Expander", "Expander;1;4;0;0;0;2;8;2", {"id": 13, "model": 2}),
    ("Switch", "Switch;1;5;0;0;0;2;7;2",
     {"id": 15, "avr_prior": "A", "u_min_a": 180, "u_min_b": 180, "u_max_a": 260, "u_max_b": 260,
      "avr_max_c": 16, "avr_warn_c": 12, "avr_hyst": 1, "prior_delay": 5, "qual_sens": "high",
      "avr_sw": "1.9/2.0", "sound": "all"}),
    ("Leak", "Leak;1;6;0;0;0;2;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600}),
    ("Keypad", "Keypad;1;7;0;0;0;2;5;2", {"addr": 6}),
    # Not on a line: their settings only.
    ("Hub", "Hub;0;8;0;0;0;2;10;3", {"id": 20}),
    ("Script", "Script;0;9;0;0;0;2;9;3", {"id": 30}),
    ("Meter", "Meter;0;10;0;0;0;2;1;3", {"id": "EM1", "model": 0}),
    ("Cooler 2", "Cooler 2;0;11;0;0;0;2;2;3", {"id": 11, "model": 0}),
    ("Door hub", "Door hub;1;12;0;0;0;2;10;2",
     {"id": 20, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 9600}),
]
COND, THERMO, LOCK, EXP, ATS, LEAK, KEYPAD, HUB, SCRIPT, METER, COND2, HUB2 = range(1, 13)
services = []


def template(n):
    with open(PDU + "devices/%d.json" % n) as f:
        return json.load(f)


def hashes():
    return {path: hashlib.sha256(data).hexdigest() for path, data in tree_files(PDU).items()}


def reg(dev, field):
    """A field of a device on line 2; a bare number is a holding register."""
    if field.startswith("0x"):
        return sim("dev", "regs", "2", dev, field, "1", "holding")
    return sim("dev", "get", "2", dev, field)


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    write_json(PDU + "serial.json", {"serial": [
        {"type": "RS485", "baud": 115200, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60000,
         "transparent": False, "ro": True, "hw": 1, "tt": 1},
        {"type": "RS485", "baud": 9600, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60001,
         "transparent": False, "ro": False, "hw": 2, "tt": 1},
        {"type": "RS485", "baud": 19200, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60002,
         "transparent": False, "ro": False, "hw": 2, "tt": 1},
        {"type": "RS232", "baud": 9600, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60003,
         "transparent": False, "ro": False, "hw": 2, "tt": 1}]})
    for n, (_, _, t) in enumerate(ENTRIES, 1):
        write_json(PDU + "devices/%d.json" % n, t)
    write_json(DEVICES, {"devices": [e for _, e, _ in ENTRIES]})
    scenario = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(SCENARIO, scenario)
    scenario.close()
    services.append(start_pdusim(scenario.name))
    services.append(subprocess.Popen(["extdevd"]))
    # extdevd has written the stored settings (the thermostat's maximum, the
    # lock's open time) and named the lock's card list and model.
    wait_for(lambda: reg("thermo", "h.0") == "ok 250", bound(30), "the thermostat's settings written")
    wait_for(lambda: reg("lock", "h.0x2001") == "ok 80", bound(30), "the lock's open time written")
    wait_for(lambda: template(LOCK).get("cards") and template(LOCK).get("model"), bound(30), "the lock's card list")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class ReachesTheDevice(unittest.TestCase):
    def test_changes_reach_the_devices(self):
        # (user, line, pdusim device, field, value once written)
        cases = [
            ("admin", "device %d settings stop 24" % COND, "cond", "h.0x0700", "ok 24"),
            ("oper", "device %d settings temp max 23.5" % THERMO, "thermo", "h.0", "ok 235"),
            ("admin", "device %d settings sensors TH prio 1" % THERMO, "thermo", "h.8", "ok 0"),
            ("oper", "device %d settings timeout 9" % LOCK, "lock", "h.0x2001", "ok 90"),
            ("admin", "device %d settings vmin a 190" % ATS, "ats", "0x0017", "ok 00BE"),
            ("oper", "device %d settings priority b" % ATS, "ats", "0x001C", "ok 0002"),
            ("admin", "device %d settings alarmdelay 30" % LEAK, "flood", "delay", "ok 30"),
            ("admin", "device %d settings dout 3 on" % EXP, "exp", "h.0x0080", "ok 4"),
            ("admin", "device %d settings id 9" % EXP, "exp", "address", "ok 9"),
            ("oper", "device %d settings devicesbaud 19200" % HUB2, "hub", "h.0x03FD", "ok 1192"),
        ]
        for user, line, dev, field, value in cases:
            with self.subTest(line=line):
                before = hashes()
                self.assertEqual(one("obs", line), NO_PERMISSION)
                self.assertEqual(hashes(), before)
                self.assertEqual(one(user, line), "OK\n")
                self.assertNotEqual(hashes(), before)
                wait_for(lambda: reg(dev, field).lower() == value.lower(), bound(20), "%s %s = %s" % (dev, field, value))
        # Priorities held per sensor: TH took 0 and T1 its old place.
        self.assertEqual([template(THERMO)[k] for k in ("T1_prior", "T2_prior", "TH_prior", "INT_prior")],
                         [3, 2, 1, 4])
        self.assertEqual(reg("thermo", "h.6"), "ok 2")

    def test_hub_lock_search(self):
        self.assertEqual(sim("dev", "set", "2", "hub", "search_time", "1"), "ok")
        self.assertEqual(one("oper", "device %d search varlock" % HUB2), "OK\n")
        self.assertEqual(sim("dev", "set", "2", "hub", "search_result", "3"), "ok")
        before = hashes()
        self.assertEqual(one("oper", "device %d search varlock" % HUB2), "VAR-lock search failed\n")
        self.assertEqual(hashes(), before)

    def test_lock_actions(self):
        opens = int(reg("lock", "opens").split()[1])
        self.assertEqual(one("oper", "device %d open" % LOCK), "OK\n")
        wait_for(lambda: int(reg("lock", "opens").split()[1]) > opens, bound(20), "the lock opened")
        self.assertEqual(one("admin", "device %d settings mem add Ann 513" % LOCK), "OK\n")
        wait_for(lambda: "513" in reg("lock", "cards"), bound(20), "the card in the lock")
        self.assertEqual(one("obs", "device %d settings mem" % LOCK), NO_PERMISSION)
        wait_for(lambda: one("admin", "device %d settings mem" % LOCK) == "  1: 513,Ann\n", bound(20), "the card list")
        self.assertEqual(one("admin", "device %d settings mem remove 513" % LOCK), "OK\n")
        wait_for(lambda: one("admin", "device %d settings mem" % LOCK) == "No data\n", bound(20), "the card removed")
        for line, answer in (("device %d settings mem add Ann" % LOCK, "Please provide <name> and <id> parameters\n"),
                             ("device %d settings mem add Ann 4294967296" % LOCK,
                              "Please provide <name> and <id> parameters\n"),
                             ("device %d settings mem remove" % LOCK, INTERNAL),
                             ("device %d settings mem wipe" % LOCK, UNKNOWN_ARG),
                             ("device %d close" % LOCK, UNKNOWN_ARG),
                             ("device %d open" % COND, UNKNOWN_ARG)):
            with self.subTest(line=line):
                before = hashes()
                self.assertEqual(one("admin", line), answer)
                self.assertEqual(hashes(), before)


class Settings(unittest.TestCase):
    """Words, ranges and views of each template; a refusal changes no file."""

    def check(self, cases):
        for user, line, answer in cases:
            with self.subTest(line=line):
                before = hashes()
                self.assertEqual(one(user, line), answer)
                if answer != "OK\n":
                    self.assertEqual(hashes(), before)

    def test_conditioner(self):
        # Off the line: a model change is no business of the conditioner there.
        n = COND2
        self.check([
            ("obs", "device %d settings stop 30" % n, NO_PERMISSION),
            ("admin", "device %d settings stop 51" % n, BAD_VALUE),
            ("admin", "device %d settings stop" % n, MISSING % ("device %d settings stop" % n)),
            ("admin", "device %d settings cool 3" % n, BAD_VALUE),
            ("admin", "device %d settings humid 30" % n, "OK\n"),   # model 0: checked, not kept
            ("admin", "device %d settings humid 91" % n, BAD_VALUE),
            ("admin", "device %d settings fanstop -20" % n, "OK\n"),
            ("admin", "device %d settings hyst 3" % n, "OK\n"),
        ])
        view = one("admin", "device %d settings" % n)
        self.assertIn("  Cooling Hysteresis:               3\n", view)
        self.assertIn("  Internal Fan Stop Point:          -20\n", view)
        self.assertEqual(one("admin", "device %d settings model 1" % n), "OK\n")
        with open(DEVICES) as f:
            self.assertIn("Cooler 2;0;11;0;0;0;2;2;3;+", f.read())
        self.check([
            ("admin", "device %d settings stop 25" % n, "OK\n"),
            ("admin", "device %d settings fanstop 10" % n, BAD_VALUE),
            ("admin", "device %d settings heathyst 5" % n, "OK\n"),
        ])
        self.assertIn("  High Temperature Setpoint:        25.00\n", one("admin", "device %d settings" % n))
        with open(DEVICES) as f:
            self.assertIn("Cooler 2;0;11;0;0;0;2;2;3\"", f.read())
        self.assertEqual(template(n)["temp_high"], 25)
        self.assertEqual(one("admin", "device %d settings model 0" % n), "OK\n")
        self.assertEqual(one("admin", "device %d settings hyst 2" % n), "OK\n")

    def test_thermostat(self):
        n = THERMO
        self.check([
            ("admin", "device %d settings temp max 23.45" % n, "OK\n"),
            ("admin", "device %d settings temp max 60.1" % n, BAD_VALUE),
            ("admin", "device %d settings temp avg 20" % n, UNKNOWN_ARG),
            ("admin", "device %d settings temp" % n, MISSING % ("device %d settings temp" % n)),
            ("admin", "device %d settings heat hyst 2" % n, "OK\n"),
            ("admin", "device %d settings relaysw 600" % n, "OK\n"),
            ("admin", "device %d settings relaysw 601" % n, BAD_VALUE),
            ("admin", "device %d settings sensors T2 off" % n, "OK\n"),
            ("admin", "device %d settings sensors TH off" % n, "OK\n"),
            ("admin", "device %d settings sensors T3 off" % n, UNKNOWN_ARG),
            ("admin", "device %d settings sensors ext T3" % n, UNKNOWN_ARG),
            ("admin", "device %d settings sensors INT prio 5" % n, BAD_VALUE),
            ("admin", "device %d settings otp level 45.5" % n, "OK\n"),
            ("admin", "device %d settings otp on" % n, "OK\n"),
            ("admin", "device %d settings humidity max 95" % n, BAD_VALUE),
            ("admin", "device %d settings coldstart level -40" % n, "OK\n"),
            ("admin", "device %d settings fanhyst 2" % n, UNKNOWN_ARG),
        ])
        view = one("admin", "device %d settings" % n)
        for line in ("  Temperature max level:   23.40\n", "  Sensors enabled:         T1, INT\n",
                     "  Relay min switch time:   600\n", "  Heating hysteresis:      2.00\n",
                     "  Fan hysteresis:          5.00\n", "  Overheat protection level:      45.50\n",
                     "  Overheat protection enabled:    on\n", "  Cold start level:        -40.00\n"):
            self.assertIn(line, view)
        self.assertEqual(template(n)["fan_on_temp"], 234)

    def test_lock_and_keypad(self):
        self.check([
            ("admin", "device %d settings timeout 4" % LOCK, BAD_VALUE),
            ("admin", "device %d settings timeout 21" % LOCK, BAD_VALUE),
            ("admin", "device %d settings timeout" % LOCK, BAD_VALUE),
            ("admin", "device %d settings id 255" % LOCK, BAD_VALUE),
            ("admin", "device %d settings colour red" % LOCK, UNKNOWN_ARG),
            ("admin", "device %d settings id 0" % KEYPAD, BAD_VALUE),
            ("admin", "device %d settings pin 1" % KEYPAD, UNKNOWN_ARG),
            ("admin", "device %d settings id 7" % KEYPAD, "OK\n"),
        ])
        self.assertIn("  Wait opening timeout:     ", one("obs", "device %d" % LOCK))
        self.assertEqual(one("admin", "device %d settings" % KEYPAD), "Template:   hmi\n  Address:      0x07\n")

    def test_door_hub(self):
        n = HUB
        self.check([
            ("admin", "device %d settings baud 14400" % n, BAD_VALUE),
            ("admin", "device %d settings baud 115200" % n, "OK\n"),
            ("admin", "device %d settings devicesbaud 19200" % n, "OK\n"),
            ("admin", "device %d settings lockaddr 255" % n, BAD_VALUE),
            ("admin", "device %d settings sensor 4 name x" % n, BAD_VALUE),
            ("admin", "device %d settings sensor 2 name Rack-inlet" % n, "OK\n"),
            ("admin", "device %d settings sensor 2 name Rack" % n, "OK\n"),
            ("admin", "device %d settings sensor 2 template hts1" % n, "OK\n"),
            ("admin", "device %d settings sensor 2 temp alarmhigh 45" % n, "OK\n"),
            ("admin", "device %d settings sensor 2 temp alarmhigh 128" % n, BAD_VALUE),
            ("admin", "device %d settings sensor 2 humid warnlow 20" % n, "OK\n"),
            ("admin", "device %d settings door template door_xx" % n, BAD_VALUE),
            ("admin", "device %d settings door name Front" % n, "OK\n"),
            ("admin", "device %d settings ntc hyst 51" % n, BAD_VALUE),
            ("admin", "device %d settings unknown 1" % n, BAD_VALUE),
            ("admin", "device %d search" % n, MISSING % ("device %d search" % n)),
            ("admin", "device %d search lock" % n, UNKNOWN_ARG),
        ])
        view = one("admin", "device %d settings" % n)
        self.assertIn("  Baud rate:    115200\n  Devices baud: 19200\n", view)
        self.assertIn("  Door:         Front (template: door_nc)\n", view)
        self.assertIn("  Sensor 2:    Rack (template: hts1)\n                temp warn", view)
        self.assertIn(", alarm 5..45,", view)
        self.assertEqual(template(n)["sensors"][1]["name"], "Rack")

    def test_switch(self):
        n = ATS
        self.check([
            ("admin", "device %d settings priority auto" % n, "OK\n"),
            ("admin", "device %d settings priority auto" % n, BAD_VALUE),
            ("admin", "device %d settings priority c" % n, UNKNOWN_ARG),
            ("admin", "device %d settings vmin a 159" % n, BAD_VALUE),
            ("admin", "device %d settings vmax b 260" % n, "OK\n"),
            ("admin", "device %d settings imax 16" % n, BAD_VALUE),
            ("admin", "device %d settings imax 0" % n, BAD_VALUE),
            ("admin", "device %d settings imax 15.5" % n, "OK\n"),
            # The warning current stays at or below the maximum.
            ("admin", "device %d settings iwarn 15.6" % n, BAD_VALUE),
            ("admin", "device %d settings imax 11" % n, BAD_VALUE),
            ("admin", "device %d settings iwarn 15.5" % n, "OK\n"),
            ("admin", "device %d settings priorDelay 2.5" % n, "OK\n"),
            ("admin", "device %d settings priorDelay 26" % n, BAD_VALUE),
            ("admin", "device %d settings sound" % n, MISSING % ("device %d settings sound" % n)),
            ("admin", "device %d settings sensitivity low" % n, "OK\n"),
            ("admin", "device %d settings priority a" % n, "OK\n"),
        ])
        view = one("admin", "device %d settings" % n)
        self.assertIn("  Max current:                     15.50 A\n  Warning current:                 15.50 A\n", view)
        # The return time is held in tenths of a minute.
        self.assertIn("  Return time to priority input:   2.5 min\n", view)
        self.assertIn("  Sensititivity to line quality:   Low\n", view)
        self.assertEqual(template(n)["prior_delay"], 25)

    def test_script_device_and_meter(self):
        n = SCRIPT
        for k in range(10):
            self.assertEqual(one("admin", "device %d settings param add p%d v%d" % (n, k, k)), "OK\n")
        self.check([
            ("admin", "device %d settings param add extra 1" % n, "Maximum number of parameters reached (10)\n"),
            ("admin", "device %d settings param set p3 three" % n, "OK\n"),
            ("admin", "device %d settings param set nope 1" % n, "Parameter \"nope\" not found\n"),
            ("admin", "device %d settings param del p0" % n, "OK\n"),
            ("admin", "device %d settings param del p0" % n, "Parameter \"p0\" not found\n"),
            ("admin", "device %d settings param add %s long" % (n, "n" * 20), "OK\n"),
            ("admin", "device %d settings param" % n, MISSING % ("device %d settings param" % n)),
            ("admin", "device %d settings param move p1" % n, UNKNOWN_ARG),
            ("admin", "device %d settings id 256" % n, BAD_VALUE),
            ("admin", "device %d settings id 12" % n, "OK\n"),
            ("admin", "device %d settings id 1" % METER, NOT_SUPPORTED),
        ])
        listed = one("admin", "device %d settings param list" % n)
        self.assertTrue(listed.startswith("  p1 = v1\n  p2 = v2\n  p3 = three\n"), listed)
        self.assertTrue(listed.endswith("  %s = long\n" % ("n" * 15)), listed)
        self.assertTrue(one("admin", "device %d settings" % n).startswith("Template:   pydevice\n  ID:          0x0C\n"))
        self.assertEqual(template(n)["id"], 12)

    def test_expander(self):
        n = EXP
        self.check([
            ("admin", "device %d settings ain 1 on" % n, "This model doesn't support AINs\n" + UNKNOWN_ARG),
            ("admin", "device %d settings din 9 on" % n, BAD_VALUE),
            ("admin", "device %d settings din 1 template namur" % n, BAD_VALUE),
            ("admin", "device %d settings dout 1 template 2" % n, BAD_VALUE),
            ("admin", "device %d settings din 1 email maybe" % n, UNKNOWN_ARG),
            ("admin", "device %d settings din 1 name Leak" % n,
             "There is already a device, expander input, or input device with this name\n" + BAD_VALUE),
            ("admin", "device %d settings din 1 name a;b" % n, BAD_VALUE),
            ("admin", "device %d settings din 1 name RackDoor" % n, "OK\n"),
            ("admin", "device %d settings din 1 name RackDoor" % n, SAME),
            ("admin", "device %d settings din 1 template fire" % n, "OK\n"),
            ("admin", "device %d settings dout 2 template no" % n, "OK\n"),
            ("admin", "device %d settings din 2 group guard" % n, "OK\n"),
            ("admin", "device %d settings model 2" % n, SAME),
            ("admin", "device %d settings model 3" % n, BAD_VALUE),
        ])
        table = one("admin", "device %d settings din" % n)
        self.assertIn("Digital inputs:\n", table)
        self.assertIn(" 1| RackDoor             | off | off | off  | off  | info     | fire", table)
        self.assertIn(" 2|                      | off | off | off  | off  | guard    | doornc", table)
        self.assertTrue(table.endswith("OK\n"))
        self.assertIn(" 2|                      | off | off | off  | off  | info     | no", one("admin", "device %d settings dout" % n))
        self.assertEqual(one("admin", "device %d" % n).split("Settings:\n")[1],
                         "  Address:      0x%02X\n  Model:        2\n  Model: EXDIO08 (8 DI + 8 DO)\n"
                         % template(n)["id"])
        self.assertIn("RackDoor;", template(n)["din"][0])


if __name__ == "__main__":
    unittest.main()
