"""The agent module in Debian's snmpd over fixture reports: the objects by
their MIB names, a walk of the subtree against the expected values, the
writes and their refusals, and the notifications from the trap queue as
snmptrapd receives them."""
import json
import os
import re
import subprocess
import time
import unittest

from snmpkit import (E, SOURCE, STANDINS, Snmpd, Trapd, get, read_file, reportfixture, set_, snmp, trapsend, wait_for,
                     walk_numeric, write_file)
from e2ekit import bound, settle  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rocommunity public
rwcommunity private
createUser admin
rwuser admin noauth
"""
SNMP_SETTINGS = "/home/system/settings/pdu/snmp.json"
snmpd = Snmpd(CONF)
trapd = Trapd()
trapd3 = Trapd(port=1163)
trapd3.log = "/tmp/snmptrapd3.log"


def snmp_settings(trap_format=1, user="admin", targets='"127.0.0.1;162;1","","",""'):
    write_file(SNMP_SETTINGS, (
        '{"snmp_enable":true,"snmp_v1":false,"snmp_v2":true,"snmp_v3":true,"snmp_comm_read":"public",'
        '"snmp_comm_write":"private","snmp_comm_trap":"public","snmp_user":"%s","snmp_auth_pass":"",'
        '"snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":%d,'
        '"snmp_traps":[%s]}') % (user, trap_format, targets))


DEVICES = "/home/system/settings/pdu/devices.json"
TEMPLATES = "/home/system/settings/pdu/devices"
INPUTS = ('{"ob":["Hit;1;0;0;0;0;0;0"],"din":["Door;1;0;0;0;0;0;0","Climate;1;0;1;0;0;0;7"],'
          '"ain":["Smoke;1;0;0;0;0;0;0","Flood;1;0;0;0;0;0;2"]}')


INPUTS_FILE = "/home/system/settings/pdu/inputs.json"
INPUTS_DIN2 = "/home/system/settings/pdu/inputs/din/2.json"


def inputs_settings():
    write_file(INPUTS_DIN2,
               '{"temp_warn_low":10,"temp_warn_high":30,"temp_alarm_low":5,"temp_alarm_high":35,'
               '"humid_warn_low":20,"humid_warn_high":70,"humid_alarm_low":10,"humid_alarm_high":80,'
               '"temp_hyst":1,"humid_hyst":2}')
    write_file(INPUTS_FILE, INPUTS)


def devices_settings():
    """The devices of the fixture's report entries (by uri), and a thermometer
    and an energy meter that do not report."""
    entries = ["Rack temp;1;11;0;0;0;0;0;0", "Cool A;1;12;0;0;0;0;2;2", "Cool B;1;13;0;0;0;0;2;2",
               "Lock 1;1;14;0;0;0;0;4;2", "Hub;1;15;0;0;0;0;10;2", "Mix;1;3;0;0;0;0;8;2", "Din16;1;4;0;0;0;0;8;2",
               "Thermo;1;16;0;0;0;0;3;2", "Switch;1;17;0;0;0;0;7;2", "Leak;1;18;0;0;0;0;6;2",
               "Meter;1;19;0;0;0;0;1;2", "Spare temp;1;20;0;0;0;0;0;0"]
    templates = {
        2: {"id": 5, "model": 0, "turn_on": True, "temp_cold_off": 25, "temp_cold_off_hist": 3, "temp_hot_on": -5,
            "temp_hot_on_hist": 2, "temp_fan_off": 10},
        3: {"id": 6, "model": 1, "turn_on": True, "temp_set": 23, "temp_sens_set": 2, "hum_set": 45, "hum_sens_set": 5,
            "temp_high": 35, "temp_low": -10, "hum_high": 80, "hum_low": 20},
        7: {"id": 1, "model": 1},
    }
    for n in range(1, len(entries) + 1):
        write_file("%s/%d.json" % (TEMPLATES, n), json.dumps(templates.get(n, {})))
    write_file(DEVICES, json.dumps({"devices": entries}))


def fixture():
    with open(os.path.join(HERE, "fixture.json")) as f:
        subprocess.run(["reportfixture", "write", "-"], input=f.read().encode(), check=True)


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    write_file("/etc/swrevision", "3.6.12\n")
    snmp_settings()
    devices_settings()
    write_file("/home/system/settings/pdu/info.json",
               '{"name":"Rack A","address":"Hall 2","owner":"ops","responsible":"","installer":""}')
    trapd.start()
    trapd3.start()
    snmpd.start()
    snmpd.wait_ready()
    wait_for(lambda: "3.6.12" in get("PDU-CONTROLLER-MIB::fwVersion.0"), bound(20), "snmpd with the module")


def tearDownModule():
    snmpd.stop()
    trapd.stop()
    trapd3.stop()


class Objects(unittest.TestCase):
    def test_named_objects_and_late_report(self):
        out = get("PDU-CONTROLLER-MIB::fwVersion.0", "SNMPv2-MIB::sysName.0")
        # DisplayString's hint (255a): the texts as they stand.
        self.assertEqual(out.splitlines(), ['3.6.12', 'Rack A'])
        # A report written after snmpd started shows after the next whole
        # tick (ticks are a second apart: within 2 s).
        fixture()
        snmpd.ticks(1)
        self.assertEqual(get(E + ".4.1.3.1"), '"Outlet 1"')

    def test_walk_equals_expected(self):
        fixture()
        snmpd.ticks(1)   # every table from copies of all the fixture's reports
        walked = walk_numeric()
        expected = {}
        with open(os.path.join(HERE, "walk.expected")) as f:
            for line in f:
                if " = " in line:
                    k, v = line.rstrip("\n").split(" = ", 1)
                    expected[k] = v
        volatile = {E + ".1.8.0"}   # currentTime
        for k in volatile:
            walked.pop(k, None)
            expected.pop(k, None)
        # The walk as made, for a look when it differs (kept in the sandbox's state folder).
        write_file(os.path.join(os.environ["PDU_SANDBOX_DIR"], "walk.out"),
                   "".join("%s = %s\n" % kv for kv in walked.items()))
        missing = sorted(set(expected) - set(walked))
        extra = sorted(set(walked) - set(expected))
        differ = sorted(k for k in expected if k in walked and walked[k] != expected[k])
        self.assertEqual((missing, extra, [(k, expected[k], walked[k]) for k in differ]), ([], [], []))

    def test_missing_rows_and_columns(self):
        fixture()
        wait_for(lambda: get(E + ".4.1.3.1") == '"Outlet 1"', bound(5), "the fixture")
        self.assertIn("No Such Instance", get(E + ".4.1.3.99"))
        self.assertIn("No Such Object", get(E + ".4.1.9.1"))
        self.assertIn("No Such Instance", get(E + ".50.2.1.3.3.1"))


class Writes(unittest.TestCase):
    def test_name_goes_to_the_info_file(self):
        out = set_("SNMPv2-MIB::sysName.0", "s", "Rack-7")
        self.assertIn("Rack-7", out)
        self.assertIn('"name":"Rack-7"', read_file("/home/system/settings/pdu/info.json"))
        self.assertIn('"address":"Hall 2"', read_file("/home/system/settings/pdu/info.json"))
        self.assertEqual(get("PDU-CONTROLLER-MIB::controllerName.0"), "Rack-7")

    def test_refused_values(self):
        before = read_file(SNMP_SETTINGS)
        cases = [
            ("PDU-CONTROLLER-MIB::securityLevel.0", "i", 3, "badValue"),
            ("PDU-CONTROLLER-MIB::lanIp.0", "s", "1.2.3", "badValue"),
            ("PDU-CONTROLLER-MIB::lanMask.0", "s", "255.0.255.0", "badValue"),
            ("PDU-CONTROLLER-MIB::guard.0", "i", 0, "badValue"),
            ("PDU-CONTROLLER-MIB::username.0", "s", "u" * 21, "badValue"),
            ("PDU-CONTROLLER-MIB::username.0", "s", "two words", "badValue"),
            ("PDU-CONTROLLER-MIB::restore.0", "i", 1, "badValue"),
            # snmpd takes no pass phrase under 8 characters.
            ("PDU-CONTROLLER-MIB::authPass.0", "s", "short12", "badValue"),
            ("PDU-CONTROLLER-MIB::privPass.0", "s", "short12", "badValue"),
            ("PDU-CONTROLLER-MIB::fwVersion.0", "s", "9.9.9", "notWritable"),
            ("PDU-CONTROLLER-MIB::status.0", "i", 1, "notWritable"),
        ]
        for oid, typ, value, error in cases:
            with self.subTest(oid=oid, value=value):
                self.assertIn(error, set_(oid, typ, value))
        self.assertIn("Value is TOO LONG", snmpd.log_text())
        self.assertEqual(read_file(SNMP_SETTINGS), before)

    def test_pass_phrases_read_empty(self):
        self.assertIn("authpass12", set_("PDU-CONTROLLER-MIB::authPass.0", "s", "authpass12"))
        self.assertIn('"snmp_auth_pass":"authpass12"', read_file(SNMP_SETTINGS))
        self.assertEqual(get(E + ".100.2.4.0", E + ".100.2.6.0").splitlines(), ['""', '""'])
        snmp_settings()

    def test_reboot(self):
        mark = len(trapd.text())
        self.assertIn("INTEGER: 1", set_("PDU-CONTROLLER-MIB::reboot.0", "i", 1))
        wait_for(lambda: "reboot" in read_file(STANDINS), bound(5), "the reboot request")
        wait_for(lambda: E + ".1000.2" in trapd.text()[mark:], bound(10), "notification 2")
        wait_for(lambda: get("PDU-CONTROLLER-MIB::reboot.0") == "0", bound(5), "the flag back at 0")

    def test_table_writes(self):
        fixture()
        wait_for(lambda: get(E + ".4.1.3.1") == '"Outlet 1"', bound(5), "the fixture")
        for value in (2, 256, -1):
            self.assertIn("badValue", set_(E + ".4.1.4.1", "i", value))
        self.assertIn("badValue", set_(E + ".4.1.3.1", "s", "x" * 20))
        self.assertIn("notWritable", set_(E + ".4.1.8.1", "i", 1))
        self.assertIn("noCreation", set_(E + ".4.1.4.99", "i", 1))
        self.assertIn("notWritable", set_(E + ".14.1.1.2.1", "s", "x"))


    def test_humidity_sensor_threshold_order(self):
        inputs_settings()
        wait_for(lambda: get(E + ".9.1.4.1") == "350", bound(5), "the sensor's row")
        self.assertEqual(get(E + ".9.1.2.1", E + ".9.1.5.1").splitlines(), ["2", "300"])
        # The minor high above the major high is refused; raising the major one first lets it through.
        self.assertIn("badValue", set_(E + ".9.1.5.1", "i", 360))
        self.assertIn("INTEGER: 400", set_(E + ".9.1.4.1", "i", 400))
        wait_for(lambda: get(E + ".9.1.4.1") == "400", bound(5), "the new major high")
        self.assertIn("INTEGER: 360", set_(E + ".9.1.5.1", "i", 360))
        self.assertIn('"temp_warn_high":36', read_file("/home/system/settings/pdu/inputs/din/2.json"))
        self.assertIn("badValue", set_(E + ".9.1.8.1", "i", 1001))
        # A digital input's new name is compared with device names only.
        self.assertIn("Door", set_(E + ".2.1.2.2", "s", "Door"))
        # An input needs a name, as on the pages and the console.
        for oid in (E + ".2.1.2.2", E + ".9.1.3.1"):
            self.assertIn("badValue", set_(oid, "s", ""))
        self.assertEqual(read_file(INPUTS_FILE).count('"Door;'), 2)


class DeviceWrites(unittest.TestCase):
    def setUp(self):
        self.inputs = {p: read_file(p) for p in (INPUTS_FILE, INPUTS_DIN2)}
        inputs_settings()
        devices_settings()
        fixture()
        snmpd.ticks(1)

    def tearDown(self):
        devices_settings()
        for path, text in self.inputs.items():
            if text:
                write_file(path, text)
            elif os.path.exists(path):
                os.unlink(path)

    def test_renames(self):
        self.assertEqual(get(E + ".7.1.2.1", E + ".7.1.2.2").splitlines(), ['"Rack temp"', '"Spare temp"'])
        # An input's name, another device's name: refused by the setter.
        self.assertIn("wrongValue", set_(E + ".7.1.2.1", "s", "Door"))
        self.assertIn("wrongValue", set_(E + ".7.1.2.1", "s", "Cool B"))
        self.assertIn("badValue", set_(E + ".7.1.2.1", "s", "t" * 20))
        self.assertIn("Rack T2", set_(E + ".7.1.2.1", "s", "Rack T2"))
        self.assertIn('"Rack T2;1;11;', read_file(DEVICES))
        snmpd.ticks(1)
        self.assertEqual(get(E + ".7.1.2.1"), '"Rack T2"')
        # A door hub takes no SET at all.
        self.assertIn("readOnly", set_(E + ".15.1.1.2.1", "s", "Hub 2"))

    def test_conditioner_columns_by_model(self):
        before = read_file(TEMPLATES + "/3.json")
        # Column 8 is model 0's: on the model-1 conditioner it passes and changes nothing.
        self.assertIn("INTEGER: 30", set_(E + ".5.1.8.2", "i", 30))
        self.assertEqual(read_file(TEMPLATES + "/3.json"), before)
        self.assertIn("INTEGER: 30", set_(E + ".5.1.8.1", "i", 30))
        self.assertIn('"temp_cold_off":30', read_file(TEMPLATES + "/2.json"))
        self.assertIn("badValue", set_(E + ".5.1.8.1", "i", 51))
        self.assertIn("INTEGER: 250", set_(E + ".5.1.17.2", "i", 250))
        self.assertIn('"temp_set":25', read_file(TEMPLATES + "/3.json"))
        snmpd.ticks(1)
        self.assertEqual(get(E + ".5.1.8.1", E + ".5.1.17.2").splitlines(), ["30", "250"])

    def test_lock_open(self):
        self.assertIn("badValue", set_(E + ".11.1.5.1", "i", 0))
        # extdevd's channel is not there: the request fails.
        self.assertIn("genError", set_(E + ".11.1.5.1", "i", 1))
        sink = subprocess.Popen(["snmp_extdev_sink", "1"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(sink.stdout.readline().strip(), "ready")
            self.assertIn("INTEGER: 1", set_(E + ".11.1.5.1", "i", 1))
            # The lock is the fourth device of the settings (position 3 from 0).
            self.assertEqual(sink.stdout.readline().strip(), "request type=2 count=1 index=3 code=1")
        finally:
            sink.terminate()
            sink.wait(timeout=bound(10))


class Notifications(unittest.TestCase):
    def test_instances_and_texts(self):
        mark = len(trapd.text())
        trapsend(9, 4, "Relay state has been changed,cpduId=0,relayIdx=4,newState=0",
                 22, 2 * 256 + 3, "Exp:In 4:Closed -> Open - Open",
                 7, 5, "din out of range")
        text = wait_for(lambda: trapd.text()[mark:].count("TRAP") >= 3 and trapd.text()[mark:], bound(10), "three notifications")
        lines = [l for l in text.splitlines() if l.startswith("TRAP")]
        self.assertIn(E + ".1000.9", lines[0])
        self.assertIn(E + '.4.1.4.5 = STRING: "Relay state has been changed,cpduId=0,relayIdx=4,newState=0"', lines[0])
        self.assertIn(E + ".1000.22", lines[1])
        self.assertIn(E + '.14.2.1.5.2.4 = STRING: "Exp:In 4:Closed -> Open - Open"', lines[1])
        # An index past the record's limit keeps the stored instance.
        self.assertIn(E + '.2.1.3.1 = STRING: "din out of range"', lines[2])

    def test_v3_and_format_off(self):
        try:
            snmp_settings(trap_format=2, targets='"127.0.0.1;162;1","127.0.0.1;1163;1","",""')
            snmpd.ticks(1)
            mark3 = len(trapd3.text())
            trapsend(25, 0, "ACS: door 1 opened")
            wait_for(lambda: "ACS: door 1 opened" in trapd3.text()[mark3:], bound(10), "the v3 notification")
            self.assertIn(".1.3.6.1.6.3.1.1.4.1.0 = STRING: \"ACS: door 1 opened\"", trapd3.text()[mark3:])
            snmp_settings(trap_format=0)
            snmpd.ticks(1)
            mark, mark3, logged = len(trapd.text()), len(trapd3.text()), snmpd.log_text().count("Sending trap relay")
            trapsend(9, 1, "dropped one", 9, 2, "dropped two")
            # Both records leave the queue, one a tick, and neither is sent.
            wait_for(lambda: snmpd.log_text().count("Sending trap relay") == logged + 2, bound(5), "both records taken")
            settle(1)
            self.assertNotIn("dropped", trapd.text()[mark:] + trapd3.text()[mark3:])
        finally:
            snmp_settings()
            snmpd.ticks(1)


if __name__ == "__main__":
    unittest.main()
