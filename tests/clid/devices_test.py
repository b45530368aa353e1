"""The device word through the console: the list, one device's view, adding,
removing and changing a device's common fields; refusals leave the devices
file as it was."""
import json
import os
import subprocess
import unittest

from clidkit import BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, default_users, one, sha, write_json

PDU = "/home/system/settings/pdu/"
DEVICES = PDU + "devices.json"
SAME = "Requested parameter already has this value\n"
PROCESSING = "Command processing error\n"
NO_DEVICE = "No such device\n"


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()


def rows(text):
    out = {}
    for line in text.splitlines():
        cols = [c.strip() for c in line.split("|")]
        if len(cols) > 2 and cols[0].isdigit():
            out[int(cols[0])] = cols[1:]
    return out


def fields(text):
    return dict(line.split(None, 1) for line in text.splitlines() if " " in line.strip())


class Device(unittest.TestCase):
    def setUp(self):
        for name in ("devices.json", "modbus_tcp.json", "inputs.json"):
            if os.path.exists(PDU + name):
                os.remove(PDU + name)

    def test_empty_list_and_additions(self):
        self.assertEqual(one("admin", "device"), "No devices were added\n")
        self.assertEqual(one("admin", "device 1"), "Internal error\n")
        self.assertEqual(one("admin", "device add"), "OK\n")
        self.assertEqual(one("admin", "device add"), "OK\n")
        self.assertEqual(one("admin", "device add 'DEVICE 1'"),
                         "Device with this name already exists\n" + PROCESSING)
        listed = rows(one("admin", "device"))
        self.assertEqual([listed[1][0], listed[2][0]], ["DEVICE 0", "DEVICE 1"])
        self.assertEqual(listed[1][1:], ["off", "off", "off", "off", "none", "info", "RS485-2"])
        for word in ("0", "3", "x"):
            with self.subTest(word=word):
                self.assertEqual(one("admin", "device " + word), NO_DEVICE)

    def test_flood_sensor_set_up(self):
        self.assertEqual(one("admin", "device add Leak-2"), "OK\n")
        self.assertEqual(one("admin", "device 1 on"), "Please setup device before enabling\n")
        for line, answer in (("device 1 template varflood", "OK\n"), ("device 1 template varflood", SAME),
                             ("device 1 port 485-2", "OK\n"), ("device 1 port 485-2", "OK\n"),
                             ("device 1 port 1-w", BAD_VALUE), ("device 1 on", "OK\n"), ("device 1 on", SAME),
                             ("device 1 snmp on", "OK\n"), ("device 1 email maybe", UNKNOWN_ARG),
                             ("device 1 group guard", "OK\n"), ("device 1 group night", UNKNOWN_ARG),
                             ("device 1 name " + "x" * 21, BAD_VALUE), ("device 1 name Leak-2", SAME),
                             ("device 1 settings id 7", "OK\n"), ("device 1 settings id 255", BAD_VALUE),
                             ("device 1 settings alarmdelay 30", "OK\n"),
                             ("device 1 settings baud 19200", BAD_VALUE), ("device 1 settings baud 4800", "OK\n"),
                             ("device 1 settings volume 3", UNKNOWN_ARG),
                             # No extdevd here: the request cannot be sent.
                             ("device 1 settings buzzeroff", "Unable to open extdev service queue\n"),
                             ("device 1 settings",
                              "Template:   varflood\n  Address:      0x07\n  Baud rate:    4800\n"
                              "  Alarm delay:  30\n")):
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), answer)
        view = fields(one("admin", "device 1"))
        self.assertEqual((view["Name"], view["Enabled"], view["Trap"], view["Template"], view["Group"], view["Port"]),
                         ("Leak-2", "on", "on", "varflood", "guard", "RS485-2"))
        with open(DEVICES) as f:
            self.assertIn("Leak-2;", f.read())
        with open(PDU + "devices/1.json") as f:
            self.assertEqual({k: v for k, v in json.load(f).items() if k in ("id", "alarmdelay", "baud")},
                             {"id": 7, "alarmdelay": 30, "baud": 4800})
        one("admin", "device add Meter")
        one("admin", "device 2 template emeter")
        self.assertEqual(one("admin", "device 2 settings"), "Template:   emeter\n")
        self.assertEqual(one("admin", "device 2 settings id 3"), "Command is not supported yet\n")
        one("admin", "device add Blank")
        self.assertEqual(one("admin", "device 3 settings id 3"), "Device's template has no settings\n")

    def test_templates_move_the_port(self):
        one("admin", "device add T")
        self.assertEqual(one("admin", "device 1 template thermostat"), "OK\n")
        self.assertEqual(rows(one("admin", "device"))[1][-1], "RS485-2")
        self.assertEqual(one("admin", "device 1 port 485-1"), "OK\n")
        self.assertEqual(one("admin", "device 1 template thermometer"), "OK\n")
        self.assertEqual(rows(one("admin", "device"))[1][-1], "1-wire")
        self.assertEqual(one("admin", "device 1 port 485-1"), "Incompatible parameter for this device type\n")
        # The thermometer's settings: bounds follow the other thresholds.
        one("admin", "device 1 settings almh 125")
        for line, answer in (("device 1 settings id 28aa0c3f0e0000b7", "OK\n"),
                             ("device 1 settings id 28aa0c3f0e0000b", "Command `device 1 settings id 28aa0c3f0e0000b` requires an argument\n"),
                             ("device 1 settings id 28aa0c3f0e0000bx", BAD_VALUE),
                             ("device 1 settings wrnl 0", "OK\n"), ("device 1 settings wrnh 50", "OK\n"),
                             ("device 1 settings wrnh -1", BAD_VALUE), ("device 1 settings alml 1", BAD_VALUE),
                             ("device 1 settings alml -10", "OK\n"), ("device 1 settings almh 60", "OK\n"),
                             ("device 1 settings hyst 2", UNKNOWN_ARG)):
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), answer)
        self.assertEqual(one("admin", "device 1 settings"),
                         "Template:   thermometer\n  ID:           28AA0C3F0E0000B7\n  Alarm HIGH:   60\n"
                         "  Alarm LOW:    -10\n  Warn  HIGH:   50\n  Warn  LOW:    0\n")

    def test_rename_leaves_no_tail(self):
        one("admin", "device add Thermometer-long")
        self.assertEqual(one("admin", "device 1 name Th"), "OK\n")
        with open(DEVICES) as f:
            self.assertNotIn("long", f.read())
        one("admin", "device add Other")
        self.assertEqual(one("admin", "device 2 name Th"),
                         "There is already a device, expander input, or input device with this name\n"
                         "Internal error\n")

    def test_refusals_change_nothing(self):
        one("admin", "device add Leak")
        one("admin", "device 1 template varflood")
        before = sha(DEVICES)
        self.assertEqual(one("obs", "device 1 off"), NO_PERMISSION)
        self.assertEqual(one("obs", "device add X"), NO_PERMISSION)
        self.assertIn("You can only update Thermostat, Doorhub or VAR ATS!",
                      one("admin", "device 1 swupdate fw.swu"))
        one("admin", "device add Stat")
        one("admin", "device 2 template thermostat")
        before = sha(DEVICES)
        self.assertEqual(one("admin", "device 2 swupdate 'x$(touch /tmp/p)'"), BAD_VALUE)
        self.assertEqual(one("admin", "device 2 swupdate ../fw.swu"), BAD_VALUE)
        self.assertFalse(os.path.exists("/tmp/p"))
        # No extdevd here: the update is not started.
        self.assertEqual(one("admin", "device 2 swupdate fw.swu"),
                         "Failed to open extdev service queue!\n" + PROCESSING)
        if os.path.exists("/run/sandbox/standins.log"):
            with open("/run/sandbox/standins.log") as f:
                self.assertNotIn("fw.swu", f.read())
        self.assertEqual(rows(one("obs", "device"))[1][0], "Leak")
        write_json(PDU + "modbus_tcp.json", {"modbusTCPEnabled": False, "modbusRTUEnabled": True,
                                             "modbusTCPPort": 502, "modbusRTUSerialBusNum": 2, "unitID": 1})
        self.assertEqual(one("admin", "device 1 on"), "Can't enable external device. Please, turn off Modbus RTU\n")
        self.assertEqual(sha(DEVICES), before)
        # A list that cannot be read is never replaced by an empty one.
        with open(DEVICES, "w") as f:
            f.write("{not json")
        before = sha(DEVICES)
        for line in ("device add New", "device default"):
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), PROCESSING)
                self.assertEqual(sha(DEVICES), before)


if __name__ == "__main__":
    unittest.main()
