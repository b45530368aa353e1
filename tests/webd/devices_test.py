"""The external devices list with curl: the list and its serial lines, a whole
list posted (new, kept, reordered, renamed, retyped devices), the second-factor
inputs; refusals leave every settings file as it was and write no audit line."""
import base64
import hashlib
import json
import os
import subprocess
import unittest

from webdkit import (Webd, curl, log_text, remove_file, reportfixture, setup, token_of, wait_for, wait_log,
                     write_http_settings, write_json)
from e2ekit import bound, tree_files  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
DEVICES = PDU + "devices.json"
AUDIT = '(F) User "admin" changed devices settings'
VIEWER = ("viewer", "test-pw-2")
REFUSED = "You don't have permissions for this action"
webd = Webd()
TOKEN = []


def setUpModule():
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    webd.start()
    TOKEN.append(token_of())
    TOKEN.append(token_of(user=VIEWER[0], password=VIEWER[1]))


def tearDownModule():
    webd.stop()


def request(method, path, body=None, viewer=False):
    headers = ["Content-Type: application/json"] if body is not None else []
    data = body if body is None or isinstance(body, str) else json.dumps(body)
    return curl(BASE + path, method=method, data=data, token=TOKEN[1 if viewer else 0], headers=headers)


def tree_hash():
    h = hashlib.sha256()
    for path, data in tree_files(PDU).items():
        h.update(os.path.basename(path).encode() + data)
    return h.hexdigest()


def line(kind, ro=False):
    return {"type": kind, "baud": 9600, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60000,
            "transparent": False, "ro": ro, "hw": 1, "tt": 1}


def entry(name, template, port, uri=None, enable=0, snmp=0, smtp=0, show=0, group=0):
    e = {"name": name, "enable": enable, "snmp": snmp, "smtp": smtp, "show": show, "group": group,
         "template": template, "port": port}
    if uri is not None:
        e["uri"] = uri
    return e


def listing():
    return json.loads(request("GET", "/devices.fcgi")[2])["devices"]


class Devices(unittest.TestCase):
    def setUp(self):
        remove_file(PDU + "modbus_tcp.json")
        write_json(PDU + "serial.json", {"serial": [line("RS485", ro=True), line("RS485"), line("CAN"),
                                                   line("RS232")]})
        # name;enabled;uri;traps;mails;monitoring;group;type;bus
        write_json(DEVICES, {"devices": ["Thermometer-long;1;3;0;1;1;2;0;0", "Leak;0;4;1;0;0;1;6;2"]})
        # Templates by list position, from 1.
        for position in (1, 2, 3):
            remove_file(PDU + "devices/%d.json" % position)

    def test_list(self):
        status, _, body = request("GET", "/devices.fcgi")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {
            "devices": [entry("Thermometer-long", 0, 0, uri=3, enable=1, smtp=1, show=1, group=2),
                        entry("Leak", 6, 2, uri=4, snmp=1, group=1)],
            "rs": [{"name": "RS-485 #2", "id": 2}, {"name": "CAN #3", "id": 3}, {"name": "RS-232", "id": 4}]})

    def test_post_replaces_the_list(self):
        mark = len(log_text())
        body = {"devices": [entry("Leak", 6, 1, uri=4, enable=1, show=1),
                            entry("Therm", 0, 0, uri=3, snmp=1, group=3),
                            entry("Leak-2", 6, 2, enable=1)]}
        status, _, reply = request("POST", "/devices.fcgi", body)
        self.assertEqual((status, reply), (200, ""))
        wait_log(AUDIT, mark)
        got = listing()
        self.assertEqual(got[:2], body["devices"][:2])
        self.assertNotIn(got[2]["uri"], (0, 3, 4))
        self.assertEqual(dict(got[2], uri=None), dict(body["devices"][2], uri=None))
        # A shorter name leaves nothing of the longer one behind.
        with open(DEVICES) as f:
            self.assertNotIn("long", f.read())
        # Kept template: kept settings; a new template: that type's defaults.
        with open(PDU + "devices/1.json") as f:
            flood = f.read()
        write_json(PDU + "devices/1.json", json.loads(flood) | {"alarmdelay": 30})
        body["devices"][0]["name"] = "Leak-1"
        self.assertEqual(request("POST", "/devices.fcgi", body)[0], 200)
        with open(PDU + "devices/1.json") as f:
            self.assertEqual(json.load(f)["alarmdelay"], 30)
        body["devices"][1]["template"] = 6
        self.assertEqual(request("POST", "/devices.fcgi", body)[0], 200)
        with open(PDU + "devices/2.json") as f:
            self.assertEqual(sorted(json.load(f)), sorted(json.loads(flood)))
        self.assertEqual(request("POST", "/devices.fcgi", {"devices": []})[0], 200)
        self.assertEqual(listing(), [])

    def test_refusals_change_nothing(self):
        kept = [entry("Thermometer-long", 0, 0, uri=3), entry("Leak", 6, 2, uri=4)]
        cases = [
            ({"devices": [entry("D%d" % i, 6, 1) for i in range(51)]}, 400, "maximum number of devices is 50"),
            ({}, 400, "devices field is required"),
            ({"devices": None}, 400, "devices field is required"),
            ({"devices": [entry("   ", 6, 1)]}, 400, "name of device can't be empty: devices[0].name"),
            ({"devices": [entry("x" * 21, 6, 1)]}, 400, "device name must be at most 20 characters: devices[0].name"),
            ({"devices": [entry("A", 6, 1), entry("A", 0, 0)]}, 400, "name of devices must be unique: devices[1].name"),
            ({"devices": [entry("A", 11, 1)]}, 400, "invalid device template: 11"),
            ({"devices": [entry("A", 6, 5)]}, 400, "invalid device port: 5"),  # lines 1..4 and 1-Wire 0
            ({"devices": [entry("A", 6, 1, uri=4), entry("B", 6, 1, uri=4)]}, 400, "duplicate device uri: 4"),
            ({"devices": [entry("A", 6, 1, uri=9)]}, 400, "unknown device uri: 9"),
            ({"devices": [entry("A;B", 6, 1)]}, 400, "can't add new device to config, err: -121"),
            ({"devices": "x"}, 400, None),
            ("{", 400, None),
        ]
        before = tree_hash()
        count = log_text().count(AUDIT)
        for body, status, text in cases:
            with self.subTest(body=str(body)[:60]):
                got, _, reply = request("POST", "/devices.fcgi", body)
                self.assertEqual(got, status, reply)
                if text is not None:
                    self.assertEqual(reply.strip(), text)
                self.assertEqual(tree_hash(), before)
        # The Modbus RTU server shares the lines: no device may be enabled beside it.
        write_json(PDU + "modbus_tcp.json", {"modbusTCPEnabled": False, "modbusRTUEnabled": True,
                                             "modbusTCPPort": 502, "modbusRTUSerialBusNum": 2, "unitID": 1})
        before = tree_hash()
        got, _, reply = request("POST", "/devices.fcgi", {"devices": [kept[0] | {"enable": 1}, kept[1]]})
        self.assertEqual((got, reply.strip()),
                         (500, "Can't enable external devices. Please, turn off Modbus RTU"))
        self.assertEqual(tree_hash(), before)
        mark = len(log_text())
        self.assertEqual(request("POST", "/devices.fcgi", {"devices": kept})[0], 200)
        wait_log(AUDIT, mark)
        self.assertEqual(log_text().count(AUDIT), count + 1)

    def test_second_factor_inputs(self):
        write_json(PDU + "inputs.json", {"ob": [], "din": [], "ain": ["Key;0;0;0;0;0;2;3", "Smoke;0;0;0;0;0;2;0"]})
        status, _, body = request("GET", "/devices_for_2FA.fcgi")
        self.assertEqual((status, json.loads(body)), (200, {"devices_2FA": ["Key"]}))
        # An input's name is not a device's.
        got, _, reply = request("POST", "/devices.fcgi", {"devices": [entry("Smoke", 6, 1)]})
        self.assertEqual((got, reply.strip()), (400, "there is already an input device with name Smoke"))


COND = {"id": 3, "model": 1, "turn_on": 1, "temp_cold_off": 24, "temp_cold_off_hist": 2, "temp_hot_on": 5,
        "temp_hot_on_hist": 2, "temp_fan_off": 20, "temp_set": 22, "temp_sens_set": 2, "hum_set": 50,
        "hum_sens_set": 5, "temp_high": 35, "temp_low": -5, "hum_high": 80, "hum_low": 20}


class DeviceConf(unittest.TestCase):
    """One device's own settings by its place in the list."""

    def setUp(self):
        for position in (1, 2, 3, 4, 5):
            remove_file(PDU + "devices/%d.json" % position)
        write_json(DEVICES, {"devices": ["Therm;1;3;0;0;0;2;0;0", "Leak;1;4;0;0;0;2;6;2", "Meter;0;5;0;0;0;2;1;2",
                                         "Cond;0;6;0;0;0;2;2;2", "Stat;0;7;0;0;0;2;3;2"]})

    def conf(self, method, num, body=None):
        status, _, reply = request(method, "/device-conf.fcgi" + ("" if num is None else "?num=%s" % num), body)
        return status, reply

    def test_round_trips(self):
        thermometer = {"id": "28FF0011223344AA", "temp_wrn_low": 10, "temp_wrn_high": 25, "temp_alm_low": 5,
                       "temp_alm_high": 30, "temp_hyst": 2}
        flood = {"baud": 4800, "alarmdelay": 30, "id": 7}
        meter = {"id": "ABCDEFGHIJKL", "model": 2}
        for num, body in ((1, thermometer), (2, flood), (3, meter)):
            with self.subTest(num=num):
                mark = len(log_text())
                self.assertEqual(self.conf("POST", num, body), (200, ""))
                self.assertEqual(json.loads(self.conf("GET", num)[1]), body)
                wait_log('(F) User "admin" changed settings of "%s"' % ("Therm", "Leak", "Meter")[num - 1], mark)
        with open(PDU + "devices/2.json") as f:
            self.assertEqual({k: v for k, v in json.load(f).items() if k in flood}, flood)
        # A conditioner: the chosen model's fields; the other model's stay as stored.
        self.assertEqual(self.conf("POST", 4, COND | {"model": 0}), (200, ""))
        self.assertEqual(self.conf("POST", 4, COND), (200, ""))
        self.assertEqual(json.loads(self.conf("GET", 4)[1]), COND)
        model0 = COND | {"model": 0, "temp_sens_set": 30, "hum_low": 300}
        self.assertEqual(self.conf("POST", 4, model0), (200, ""))
        self.assertEqual(json.loads(self.conf("GET", 4)[1]), COND | {"model": 0})
        # An empty meter id keeps the stored one.
        self.assertEqual(self.conf("POST", 3, {"id": "", "model": 3})[0], 200)
        self.assertEqual(json.loads(self.conf("GET", 3)[1]), {"id": "ABCDEFGHIJKL", "model": 3})

    def test_refusals_change_nothing(self):
        thermometer = {"id": "28FF0011223344AA", "temp_wrn_low": 10, "temp_wrn_high": 25, "temp_alm_low": 5,
                       "temp_alm_high": 30, "temp_hyst": 2}
        cases = [
            (None, {"id": 1}, 400, "num parameter required"),
            ("x", {"id": 1}, 400, 'strconv.Atoi: parsing "x": invalid syntax'),
            ("", {"id": 1}, 400, 'strconv.Atoi: parsing "": invalid syntax'),
            (-1, {"id": 1}, 400, "Invalid device num"),
            (300, {"id": 1}, 400, "Invalid device num"),
            (0, {"id": 1}, 400, "Invalid device num"),
            (6, {"id": 1}, 400, "Invalid device num"),
            (2, "{", 400, "Wrong JSON format"),
            (2, {"baud": 19200, "alarmdelay": 30, "id": 7}, 400, "Invalid parameter: baud"),
            (2, {"baud": 9600, "alarmdelay": 30, "id": 255}, 400, "Invalid parameter: id"),
            (2, {"baud": 9600, "alarmdelay": 65536, "id": 7}, 400, "alarmdelay should be between 0 and 65535"),
            (1, thermometer | {"id": "28FF0011223344A"}, 400, "id should be 16 hex symbols"),
            (1, thermometer | {"id": "28FF0011223344AG"}, 400, "Invalid parameter: id"),
            (1, thermometer | {"temp_wrn_low": 5}, 400, "temp_wrn_low should be between Alarm Low (5) and Warning High (25)"),
            (1, thermometer | {"temp_hyst": 11}, 400, "temp_hyst should be between 1 and 10"),
            (3, {"id": "ABCDEFGHIJKLM", "model": 1}, 400, "Invalid parameter: id"),
            (4, COND | {"model": 2}, 400, "Invalid parameter: model"),
            (4, COND | {"hum_high": 50, "hum_low": 60}, 400, "hum_low should be less than or equal to hum_high"),
            (4, COND | {"model": 0, "temp_cold_off": 14}, 400, "temp_cold_off should be between 15 and 50"),
        ]
        before = tree_hash()
        count = log_text().count("changed settings of")
        for num, body, status, text in cases:
            with self.subTest(num=num, body=str(body)[:50]):
                got, reply = self.conf("POST", num, body)
                self.assertEqual(got, status, reply)
                if text is not None:
                    self.assertEqual(reply.strip(), text)
                self.assertEqual(tree_hash(), before)
        self.assertEqual(self.conf("GET", 0), (400, "Invalid device num\n"))
        mark = len(log_text())
        self.assertEqual(self.conf("POST", 2, {"baud": 9600, "alarmdelay": 1, "id": 7})[0], 200)
        wait_log('changed settings of "Leak"', mark)
        self.assertEqual(log_text().count("changed settings of"), count + 1)

STAT = {"id": 4, "on_off": True, "fan_on_temp": 235, "heat_on_temp": 100, "drain_onh": 50, "drain_on": 700,
        "humid_alm": 900, "T1_prior": 2, "T2_prior": 3, "TH_prior": 4, "INT_prior": 1, "out_temp_sens": "T2",
        "sens_en": 15, "relay_swtime": 30, "otp_en": 1, "otp_lvl": 500, "otp_lvl_h": 50, "cold_en": 1,
        "cold_lvl": -100, "relay_fan_hyst": 50, "relay_heat_hyst": 40, "dmth_sw": "2.84",
        "cmd_ow_rst": 0, "cmd_ow_search": 0, "cmd_default": 0}
ATS = {"id": 5, "avr_prior": "B", "u_min_a": 180, "u_min_b": 170, "u_max_a": 250, "u_max_b": 260,
       "nonsyn_enable": True, "toggle_prior_on_disp": False, "avr_max_c": 10, "avr_warn_c": 9.5, "avr_hyst": 2,
       "prior_delay": 2.5, "qual_sens": "medium", "sound": "alarms_only"}
NTC = {"name": "Inside", "enabled": True, "monitoring": False, "email": True, "snmp": False, "group": 1,
       "almin_l": 5, "almin_h": 40, "almaj_l": 0, "almaj_h": 45, "hyst": 2}
DOOR = {"name": "Rack door", "enabled": True, "monitoring": True, "email": False, "snmp": True, "group": 3,
        "template": 2}


def slot(template, **kw):
    s = {"name": "x", "enabled": True, "monitoring": True, "email": False, "snmp": False, "group": 0,
         "template": template, "temp_alarm_low": 5, "temp_alarm_high": 40, "temp_warn_low": 10,
         "temp_warn_high": 35, "humid_alarm_low": 10, "humid_alarm_high": 90, "humid_warn_low": 20,
         "humid_warn_high": 80, "humid_hyst": 5, "temp_hyst": 1}
    return s | kw


HUB = {"id": 11, "baud": 19200, "lockAddr": 3, "displayAddr": 4, "devicesBaud": 19200, "internalNTC": NTC,
       "door": DOOR, "sensors": [slot(2), slot(3), slot(2, temp_hyst=0)]}


def io(name, template, on=True, group=0):
    return {"name": name, "enabled": on, "monitoring": on, "email": False, "snmp": on, "group": group,
            "template": template}


class DeviceConfKinds(unittest.TestCase):
    """The access, switch and expander kinds and the thermostat."""

    NAMES = ("Hub", "Lock", "Pad", "Script", "Ats", "Exp", "Stat")

    def setUp(self):
        for position in range(1, 9):
            remove_file(PDU + "devices/%d.json" % position)
        remove_file(PDU + "inputs.json")
        remove_file("/home/system/settings/acs.json")
        types = (10, 4, 5, 9, 7, 8, 3)
        write_json(DEVICES, {"devices": ["%s;0;%d;0;0;0;2;%d;2" % (n, 20 + i, t)
                                         for i, (n, t) in enumerate(zip(self.NAMES, types))]})

    def conf(self, method, num, body=None):
        status, _, reply = request(method, "/device-conf.fcgi?num=%d" % num, body)
        return status, (json.loads(reply) if method == "GET" and status == 200 else reply)

    def post_ok(self, num, body):
        mark = len(log_text())
        self.assertEqual(self.conf("POST", num, body), (200, ""))
        wait_log('(F) User "admin" changed settings of "%s"' % self.NAMES[num - 1], mark)

    def template(self, num):
        with open(PDU + "devices/%d.json" % num) as f:
            return json.load(f)

    def test_thermostat(self):
        self.post_ok(7, STAT)
        self.assertEqual(self.conf("GET", 7), (200, STAT))
        # Priorities are kept per sensor, as the driver reads them.
        self.assertEqual([self.template(7)[k] for k in ("T1_prior", "T2_prior", "TH_prior", "INT_prior")],
                         [2, 3, 4, 1])
        # Equal priorities are taken as they are; nothing stale is left. A
        # protection that is off keeps its level.
        self.post_ok(7, STAT | {"T1_prior": 1, "T2_prior": 1, "TH_prior": 3, "INT_prior": 4, "dmth_sw": "",
                                "cold_en": 0})
        got = self.conf("GET", 7)[1]
        self.assertEqual([got[k] for k in ("T1_prior", "T2_prior", "TH_prior", "INT_prior")], [1, 1, 3, 4])
        self.assertEqual((got["dmth_sw"], got["cold_en"], got["cold_lvl"]), ("2.84", 0, -100))

    def test_lock_and_hub_references(self):
        lock = {"id": 9, "open_timeout": 8, "device2FA": "", "dh": ""}
        self.post_ok(2, lock)
        self.assertEqual(self.conf("GET", 2), (200, {"model": self.conf("GET", 2)[1]["model"], "id": 9,
                                                     "open_timeout": 8, "device2FA": "", "forACS": False,
                                                     "dh_devices": ["Hub"], "dh": ""}))
        # Behind a hub the lock keeps its own address.
        self.post_ok(2, lock | {"id": 30, "dh": "Hub"})
        got = self.conf("GET", 2)[1]
        self.assertEqual((got["id"], got["dh"]), (9, "Hub"))
        self.post_ok(2, lock | {"id": 30})
        got = self.conf("GET", 2)[1]
        self.assertEqual((got["id"], got["dh"]), (30, ""))
        # The second factor by its input's name.
        write_json(PDU + "inputs.json", {"ob": [], "din": [], "ain": ["Smoke;0;0;0;0;0;2;0", "Key;0;0;0;0;0;2;3"]})
        self.post_ok(2, lock | {"device2FA": "Key"})
        self.assertEqual(self.conf("GET", 2)[1]["device2FA"], "Key")
        self.assertEqual(self.conf("POST", 2, lock | {"device2FA": "Smoke"}), (400, "Unknown device name for 2FA\n"))
        # A script device and a panel name the hub the same way.
        self.post_ok(4, {"id": 0, "dh": "Hub", "params": []})
        self.assertEqual(self.conf("GET", 4)[1]["dh"], "Hub")

    def test_panel_and_script_device(self):
        fields = [{"type": "label", "icon": "door", "uri": 20}, {"type": "sens", "icon": "temp", "uri": 10001}]
        panel = {"addr": 6, "model": 1, "vers": "1.2", "fields": fields, "dh": ""}
        self.post_ok(3, panel)
        self.assertEqual(self.conf("GET", 3), (200, panel | {"dh_devices": ["Hub"]}))
        # Address 0 keeps the stored one; an empty version keeps the stored text.
        self.post_ok(3, panel | {"addr": 0, "vers": "", "fields": fields[:1]})
        self.assertEqual(self.conf("GET", 3)[1], panel | {"fields": fields[:1], "dh_devices": ["Hub"]})
        params = [{"name": "p%d" % i, "value": "v" * (31 - i)} for i in range(5)]
        self.post_ok(4, {"id": 12, "dh": "", "params": params})
        self.assertEqual(self.conf("GET", 4)[1], {"id": 12, "params": params, "dh_devices": ["Hub"], "dh": ""})
        self.post_ok(4, {"id": 12, "params": [{"name": "a", "value": "1"}, {"name": "b", "value": "2"}]})
        self.assertEqual(self.conf("GET", 4)[1]["params"], [{"name": "a", "value": "1"}, {"name": "b", "value": "2"}])
        self.assertNotIn("vvvv", json.dumps(self.template(4)))

    def test_door_hub(self):
        self.post_ok(1, HUB | {"sensors": HUB["sensors"] + [slot(9)], "swVersion": "x"})
        names = ["HT1", "T2", "HT3"]
        want = HUB | {"sensors": [dict(s, name=n) for s, n in zip(HUB["sensors"], names)], "swVersion": ""}
        self.assertEqual(self.conf("GET", 1), (200, want))

    def test_transfer_switch(self):
        self.post_ok(5, ATS | {"prior_delay": 2.55, "avr_sw": "ignored"})
        got = self.conf("GET", 5)[1]
        self.assertEqual(dict(got, avr_sw=None), ATS | {"avr_sw": None})
        self.assertEqual(self.template(5)["prior_delay"], 25)
        self.post_ok(5, ATS | {"prior_delay": 0.3, "avr_warn_c": 10})
        got = self.conf("GET", 5)[1]
        self.assertEqual((got["prior_delay"], got["avr_warn_c"]), (0.3, 10))

    def test_expander_models(self):
        got = self.conf("GET", 6)[1]
        self.assertEqual((len(got["din_configs"]), len(got["ain_configs"]), len(got["dout_configs"])), (4, 6, 4))
        # Another model: its defaults, the posted entries ignored, the device new.
        self.post_ok(6, {"id": 9, "model": 2, "din_configs": [io("z", 1)] * 8, "dout_configs": [io("z", 0)] * 8})
        got = self.conf("GET", 6)[1]
        self.assertEqual((got["id"], got["model"], got["ain_configs"]), (9, 2, None))
        self.assertEqual((len(got["din_configs"]), len(got["dout_configs"])), (8, 8))
        self.assertNotIn("z", [e["name"] for e in got["din_configs"]])
        dins = [io("RackDoor", 1, group=1)] + got["din_configs"][1:]
        douts = [io("Fan", 1)] + got["dout_configs"][1:]
        self.post_ok(6, {"id": 9, "model": 2, "din_configs": dins, "ain_configs": [io("x" * 40, 0)],
                         "dout_configs": douts})
        got = self.conf("GET", 6)[1]
        self.assertEqual((got["din_configs"], got["dout_configs"]), (dins, douts))

    def test_refusals_change_nothing(self):
        lock = {"id": 9, "open_timeout": 8, "device2FA": "", "dh": ""}
        field = {"type": "label", "icon": "door", "uri": 20}
        exp0 = {"id": 9, "model": 0, "din_configs": [io("d", 1)] * 4, "ain_configs": [io("a", 1)] * 6,
                "dout_configs": [io("o", 0)] * 4}
        cases = [
            (7, STAT | {"id": 0}, "Invalid parameter: id"),
            (7, STAT | {"heat_on_temp": 300, "fan_on_temp": 200}, "heat_on_temp should be less than or equal to fan_on_temp"),
            (7, STAT | {"fan_on_temp": 601}, "fan_on_temp should be between -400 and 600"),
            (7, STAT | {"INT_prior": 5}, "sensor priority (T1_prior, T2_prior, TH_prior, INT_prior) should be between 1 and 4"),
            (7, STAT | {"out_temp_sens": "t1"}, "Invalid parameter: out_temp_sens"),
            (7, STAT | {"otp_lvl_h": 9}, "otp_lvl_h should be between 10 and 100"),
            (7, STAT | {"dmth_sw": "x" * 17}, "Invalid parameter: dmth_sw"),
            (2, lock | {"open_timeout": 21}, "Open timeout should be between 5 and 20"),
            (2, lock | {"id": 255}, "Invalid parameter: id"),
            (2, lock | {"device2FA": "x" * 21}, "device2FA should be at most 20 characters"),
            (2, lock | {"dh": "Lock"}, "Invalid parameter: dh"),
            (2, lock | {"device2FA": "Key"}, "Unknown device name for 2FA"),
            (3, {"addr": 255, "fields": []}, "Invalid parameter: addr"),
            (3, {"addr": 1, "vers": "x" * 17}, "Invalid parameter: vers"),
            (3, {"addr": 1, "fields": [field] * 31}, "fields should have at most 30 elements"),
            (3, {"addr": 1, "fields": [field, field | {"icon": ""}]}, "Invalid parameter: fields[1].icon"),
            (3, {"addr": 1, "fields": [field | {"type": "Label"}]}, "Invalid parameter: fields[0].type"),
            (4, {"id": 0, "dh": ""}, "Invalid parameter: id"),
            (4, {"id": 1, "params": [{"name": "a", "value": "b"}] * 11}, "params should have at most 10 elements"),
            (4, {"id": 1, "params": [{"name": "a" * 16, "value": "b"}]}, "Invalid parameter: params[0].name"),
            (4, {"id": 1, "params": [{"name": "a", "value": "b" * 32}]}, "Invalid parameter: params[0].value"),
            (4, {"id": 1, "dh": "Nohub"}, "Invalid parameter: dh"),
            (1, HUB | {"sensors": HUB["sensors"][:2]}, "Invalid parameter: sensors"),
            (1, HUB | {"baud": 4800}, "Invalid parameter: baud"),
            (1, HUB | {"devicesBaud": 1200}, "Invalid parameter: devicesBaud"),
            (1, HUB | {"internalNTC": NTC | {"almin_l": 0}}, "internalNTC: alarm low should be less than warn low"),
            (1, HUB | {"internalNTC": NTC | {"hyst": 0}}, "internalNTC.hyst should be between 1 and 10"),
            (1, HUB | {"door": DOOR | {"template": 3}}, "Invalid parameter: door.template"),
            (1, HUB | {"sensors": [slot(2), slot(3, temp_hyst=0), slot(2)]},
             "Temperature Hysteresis should be in range of [1 .. 10]"),
            (1, HUB | {"sensors": [slot(2), slot(2), slot(4)]}, "Invalid parameter: sensors[2].template"),
            (1, HUB | {"sensors": [slot(2, humid_warn_low=10), slot(3), slot(3)]},
             "Warning Low humidity should be between Alarm Low (10.00) and Warning High (80.00) humidity"),
            (5, ATS | {"u_min_a": 159}, "Minimum source A voltage should be between 160 and 220"),
            (5, ATS | {"avr_prior": "auto"}, "Invalid parameter: avr_prior"),
            (5, ATS | {"prior_delay": 0.05}, "Prior delay should be between 0.1 and 25.0"),
            (5, ATS | {"avr_warn_c": 10.5}, "Warning current threshold should not exceed maximum load current"),
            (5, ATS | {"sound": "loud"}, "Invalid parameter: sound"),
            (5, ATS | {"avr_max_c": 17}, "Maximum load current should be between 0 and 16"),
            (6, exp0 | {"model": 3}, "Invalid parameter: model"),
            (6, exp0 | {"din_configs": [io("d", 1)] * 3}, "din_configs should have exactly 4 elements for this model"),
            (6, exp0 | {"din_configs": [io("d", 7)] * 4}, "DIN expander input should not use HTS-01 template"),
            (6, exp0 | {"ain_configs": [io("a", 0)] * 6}, "AIN expander input should not use smoke sensor template"),
            (6, exp0 | {"dout_configs": [io("o", 2)] * 4}, "Invalid parameter: dout_configs[0]"),
            (6, exp0 | {"din_configs": [io("d", 1)] * 3 + [io("d" * 21, 1)]}, "Invalid parameter: din_configs[3].name"),
            (6, {"id": 9, "model": 0, "din_configs": "x"}, "Wrong JSON format"),
        ]
        before = tree_hash()
        count = log_text().count("changed settings of")
        for num, body, text in cases:
            with self.subTest(num=num, body=str(body)[:70]):
                self.assertEqual(self.conf("POST", num, body), (400, text + "\n"))
                self.assertEqual(tree_hash(), before)
        self.assertEqual(log_text().count("changed settings of"), count)


PEER_LOG = "/tmp/extdevpeer.log"
CMD_OPEN, CMD_CLEAR, CMD_ADD, CMD_DELETE, CMD_MENU = 1, 2, 3, 4, 5
CMD_BUZZER, CMD_1W, CMD_HUB_SEARCH, CMD_RESET = 8, 9, 11, 13
CARDS = "/home/system/state/devices/lock2.json"


def peer_commands():
    try:
        with open(PEER_LOG) as f:
            return [json.loads(l) for l in f if l.strip() and '"code"' in l]
    except FileNotFoundError:
        return []


class DeviceCommands(unittest.TestCase):
    """Commands and card lists through a stand-in for extdevd's command channel
    that records each request and keeps the lock's card list as the driver does."""

    NAMES = ("Leak", "Lock", "Stat", "Exp", "Hub", "Therm")

    @classmethod
    def setUpClass(cls):
        cls.peer = subprocess.Popen(["extdevpeer", "serve", PEER_LOG], stdout=subprocess.PIPE, text=True)
        assert cls.peer.stdout.readline().strip() == "ready"

    @classmethod
    def tearDownClass(cls):
        cls.peer.terminate()
        cls.peer.wait(timeout=bound(10))

    def setUp(self):
        remove_file(PEER_LOG + ".answers")
        for position in range(1, 8):
            remove_file(PDU + "devices/%d.json" % position)
        types = (6, 4, 3, 8, 10, 0)
        write_json(DEVICES, {"devices": ["%s;1;%d;0;0;0;2;%d;2" % (n, 30 + i, t)
                                         for i, (n, t) in enumerate(zip(self.NAMES, types))]})
        # The lock's card-list file, named in its template.
        os.makedirs(PDU + "devices", exist_ok=True)
        write_json(PDU + "devices/2.json", {"id": 5, "open_timeout": 5, "cards": "lock2.json"})
        os.makedirs(os.path.dirname(CARDS), exist_ok=True)
        write_json(CARDS, {"cards": [{"cardID": 77, "cardType": 3, "employeeName": "Bob"}]})

    def answers(self, **codes):
        with open(PEER_LOG + ".answers", "w") as f:
            f.writelines("%d %d\n" % (c, a) for c, a in codes.values())

    def sent(self, before):
        return [(c["code"], c["indexes"]) for c in peer_commands()[before:]]

    def test_commands_reach_the_device(self):
        cases = [
            ("GET", "/buzzeroff.fcgi?num=1", (200, ""), (CMD_BUZZER, [0]), None),
            ("GET", "/ow_search.fcgi?num=3", (200, ""), (CMD_1W, [2]), None),
            ("GET", "/expander_factory_reset.fcgi?num=4", (200, ""), (CMD_RESET, [3]),
             '(F) User "admin" reset expander settings'),
            ("POST", "/doorhub_varlock_searsh.fcgi?num=5", (200, ""), (CMD_HUB_SEARCH, [4]),
             '(F) User "admin" completed Doorhub VAR-lock search'),
            ("GET", "/rfid_opend.fcgi?num=2", (200, ""), (CMD_OPEN, [1]), '(F) User "admin" opened VAR-Lock "Lock"'),
            ("GET", "/rfid_opend.fcgi?id=31", (200, ""), (CMD_OPEN, [1]), '(F) User "admin" opened VAR-Lock "Lock"'),
            ("GET", "/rfid_card_add.fcgi?num=2", (200, ""), (CMD_MENU, [1]), None),
            ("GET", "/rfid_card_remove_all.fcgi?num=2", (200, ""), (CMD_CLEAR, [1]),
             '(F) User "admin" removed all cards from VAR-Lock "Lock"'),
        ]
        for method, path, reply, command, line in cases:
            with self.subTest(path=path):
                before, mark = len(peer_commands()), len(log_text())
                got = request(method, path, {} if method == "POST" else None)
                self.assertEqual((got[0], got[2]), reply)
                self.assertEqual(self.sent(before), [command])
                if line:
                    wait_log(line, mark)

    def test_cards(self):
        self.assertEqual(json.loads(request("GET", "/rfid_cards.fcgi?num=2")[2]), {"cards": ["77,em_marine,Bob"]})
        before, mark = len(peer_commands()), len(log_text())
        card = {"name": "Ann", "rfid": "513", "card_type": "mifare_classic"}
        self.assertEqual(request("POST", "/rfid_card_add.fcgi?num=2", card)[0], 200)
        wait_log('(F) User "admin" add card 513 to VAR-Lock "Lock"', mark)
        sent = peer_commands()[before:]
        self.assertEqual([(c["code"], c["card"], c["cardType"], c["name"]) for c in sent],
                         [(CMD_ADD, 513, 1, "Ann"), (CMD_MENU, 0, 0, "")])
        self.assertEqual(json.loads(request("GET", "/rfid_cards.fcgi?num=2")[2]),
                         {"cards": ["77,em_marine,Bob", "513,mifare_classic,Ann"]})
        self.assertEqual(request("POST", "/rfid_card_add.fcgi?num=2", card | {"rfid": "4294967295", "card_type": ""})[0], 200)
        self.assertEqual(peer_commands()[-2]["cardType"], 0)
        mark = len(log_text())
        self.assertEqual(request("GET", "/rfid_card_remove.fcgi?num=2&cnum=513&ctype=mifare_classic")[0], 200)
        wait_log('(F) User "admin" removed card 513 from VAR-Lock "Lock"', mark)
        self.assertNotIn("513,mifare_classic,Ann", request("GET", "/rfid_cards.fcgi?num=2")[2])
        # A list name that leaves the card-list folder is not followed.
        write_json(PDU + "devices/2.json", {"id": 5, "open_timeout": 5, "cards": "../lock2.json"})
        self.assertEqual(request("GET", "/rfid_cards.fcgi?num=2")[::2], (500, "failed to get lock config for device 2\n"))
        # A lock without a list yet.
        write_json(PDU + "devices/2.json", {"id": 5, "open_timeout": 5, "cards": ""})
        self.assertEqual(request("GET", "/rfid_cards.fcgi?num=2")[::2], (200, ""))

    def test_failed_commands(self):
        self.answers(open=(CMD_OPEN, 0), remove=(CMD_DELETE, 0), add=(CMD_ADD, 0), buzzer=(CMD_BUZZER, 0),
                     search=(CMD_HUB_SEARCH, 0), reset=(CMD_RESET, 0), w1=(CMD_1W, 0), clear=(CMD_CLEAR, 0))
        cases = [
            ("GET", "/rfid_opend.fcgi?num=2", "Failed to open VAR-Lock", '(F) User "admin" failed to open VAR-Lock "Lock"'),
            ("GET", "/rfid_card_remove.fcgi?num=2&cnum=77&ctype=em_marine", "Failed to removed card from VAR-Lock",
             '(F) User "admin" failed to removed card 77 from VAR-Lock "Lock"'),
            ("GET", "/rfid_card_remove_all.fcgi?num=2", "Failed to remove all cards from VAR-Lock",
             '(F) User "admin" failed to remove all cards from VAR-Lock "Lock"'),
            ("POST", "/rfid_card_add.fcgi?num=2", "Unable to send data to extdev service queue", None),
            ("GET", "/buzzeroff.fcgi?num=1", "Failed to disable VAR-flood alarm", None),
            ("GET", "/ow_search.fcgi?num=3", "Failed to search 1W sensors", None),
            ("GET", "/expander_factory_reset.fcgi?num=4", "Can't reset expander settings", None),
            ("POST", "/doorhub_varlock_searsh.fcgi?num=5", "Failed to search VAR-lock", None),
        ]
        done = log_text().count("reset expander settings") + log_text().count("add card")
        for method, path, text, line in cases:
            with self.subTest(path=path):
                mark = len(log_text())
                body = {"name": "A", "rfid": "1", "card_type": ""} if method == "POST" else None
                got = request(method, path, body)
                self.assertEqual((got[0], got[2].strip()), (500, text))
                if line:
                    wait_log(line, mark)
        self.assertEqual(log_text().count("reset expander settings") + log_text().count("add card"), done)

    def test_refusals_send_nothing(self):
        not_lock = "Device with this index is not VAR-LOCK"
        cases = [
            ("GET", "/buzzeroff.fcgi", 200, ""),
            ("GET", "/buzzeroff.fcgi?num=0", 400, "Invalid device index"),
            ("GET", "/buzzeroff.fcgi?num=x", 400, 'strconv.Atoi: parsing "x": invalid syntax'),
            # Only a device of the command's type, among those configured, gets it.
            ("GET", "/buzzeroff.fcgi?num=2", 400, "Invalid device index"),
            ("GET", "/buzzeroff.fcgi?num=257", 400, "Invalid device index"),
            ("GET", "/ow_search.fcgi?num=1", 400, "Invalid device index"),
            ("GET", "/expander_factory_reset.fcgi", 400, "num parameter required"),
            ("GET", "/expander_factory_reset.fcgi?num=x", 400, 'strconv.Atoi: parsing "x": invalid syntax'),
            ("GET", "/expander_factory_reset.fcgi?num=1", 400, "Invalid device num"),
            ("POST", "/doorhub_varlock_searsh.fcgi?num=0", 400, "Invalid device num"),
            ("POST", "/doorhub_varlock_searsh.fcgi?num=7", 400, "Invalid device num"),
            ("GET", "/doorhub_varlock_searsh.fcgi?num=5", 405, None),
            ("GET", "/rfid_cards.fcgi", 400, "Argument required"),
            ("GET", "/rfid_cards.fcgi?num=6", 400, "device with index 6 is not a lock device"),
            ("GET", "/rfid_cards.fcgi?num=9", 400, "invalid device index: 9"),
            ("GET", "/rfid_card_add.fcgi?num=257", 400, "Invalid device index (out of range)"),
            ("GET", "/rfid_card_add.fcgi?num=1", 400, not_lock),
            ("POST", "/rfid_card_add.fcgi", 400, "Argument required"),
            ("POST", "/rfid_card_add.fcgi?num=6", 400, not_lock),
            ("POST", "/rfid_card_add.fcgi?num=2", 400, "Wrong data representation"),
            ("GET", "/rfid_card_remove.fcgi?num=2&cnum=1", 400, "Arguments required"),
            ("GET", "/rfid_card_remove.fcgi?num=2&cnum=12a&ctype=", 400, "Wrong card ID"),
            ("GET", "/rfid_card_remove_all.fcgi?num=0", 400, "Invalid device index"),
            ("GET", "/rfid_opend.fcgi", 400, "Argument required"),
            ("GET", "/rfid_opend.fcgi?num=1", 400, not_lock),
            ("GET", "/rfid_opend.fcgi?id=0", 400, "Invalid device uri"),
            ("GET", "/rfid_opend.fcgi?id=99", 400, "Can't find device with this id"),
            ("GET", "/rfid_opend.fcgi?id=30", 400, "Device with this id is not VAR-LOCK"),
        ]
        for rfid in ("4294967296", "12a", "-1", ""):
            cases.append(("POST", "/rfid_card_add.fcgi?num=2", 400, "Wrong data representation", rfid))
        before = len(peer_commands())
        for method, path, status, text, *rfid in cases:
            with self.subTest(path=path, rfid=rfid):
                body = {"name": "A", "rfid": rfid[0] if rfid else "x"} if method == "POST" else None
                got = request(method, path, body)
                self.assertEqual(got[0], status, got[2])
                if text is not None:
                    self.assertEqual(got[2].strip(), text)
        # An observer is refused before anything is looked at.
        for method, path in (("GET", "/buzzeroff.fcgi?num=1"), ("GET", "/rfid_opend.fcgi?num=2"),
                             ("POST", "/rfid_card_add.fcgi?num=2"), ("GET", "/rfid_card_add.fcgi?num=2"),
                             ("POST", "/doorhub_varlock_searsh.fcgi?num=5"), ("POST", "/device-conf.fcgi?num=1")):
            with self.subTest(path=path, viewer=True):
                got = request(method, path, {} if method == "POST" else None, viewer=True)
                self.assertEqual((got[0], got[2].strip()), (400, REFUSED))
        self.assertEqual(self.sent(before), [])
        # Reading the list needs no right.
        self.assertEqual(request("GET", "/rfid_cards.fcgi?num=2", viewer=True)[0], 200)


def extdev_report(*devices):
    reportfixture({"report": "extdev", "lastTimeUpdated": 1700000000, "device": list(devices)})


def report_entry(name, kind, uri, **fields):
    return {"name": name, "type": kind, "uri": uri, "state": 0, "bus": 2, "status": 1} | fields


class DeviceChannel(unittest.TestCase):
    """/ws-dev through python websockets with the "jwt" cookie, over reports
    written with reportfixture."""

    NAMES = ("Leak", "Ats", "Lock", "Therm", "Stat")

    def setUp(self):
        for position in range(1, 7):
            remove_file(PDU + "devices/%d.json" % position)
        types = (6, 7, 4, 0, 3)
        write_json(DEVICES, {"devices": ["%s;1;%d;0;0;0;2;%d;%d" % (n, 40 + i, t, 0 if t == 0 else 2)
                                         for i, (n, t) in enumerate(zip(self.NAMES, types))]})
        os.makedirs(PDU + "devices", exist_ok=True)
        write_json(PDU + "devices/3.json", {"id": 5, "open_timeout": 5, "cards": "lock3.json"})
        os.makedirs(os.path.dirname(CARDS), exist_ok=True)
        write_json("/home/system/state/devices/lock3.json",
                   {"cards": [{"cardID": 77, "cardType": 3, "employeeName": "Bob"}]})
        self.report()

    def report(self, flood=True, alarm=True, lock_error=0, failed_card=0, failed_type=0):
        extdev_report(
            report_entry("Leak", 6, 40, floodDetected=flood, alarmDetected=alarm),
            report_entry("Ats", 7, 41, priorLine=2, activeLine=3, a_voltage=230, b_voltage=228,
                         output_current=11.5, totalPower=2500, a_freq=50.0, b_freq=49.5),
            report_entry("Lock", 4, 42, error=lock_error, lastFailedCard=failed_card, lastFailedCardType=failed_type),
            report_entry("Therm", 0, 43, temperature=21.5),
            report_entry("Stat", 3, 44))

    def run_ws(self, num, body, origin=None):
        import asyncio
        import websockets

        async def go():
            headers = {"Cookie": "jwt=" + TOKEN[0]}
            if origin:
                headers["Origin"] = origin
            async with websockets.connect("ws://127.0.0.1/ws-dev?num=%s" % num, extra_headers=headers,
                                          open_timeout=bound(10), close_timeout=bound(1), ping_interval=None) as ws:
                async def recv(timeout=bound(10)):
                    message = json.loads(await asyncio.wait_for(ws.recv(), timeout))
                    if message["type"] in ("device-conf-values", "rfid_cards"):
                        message["text"] = json.loads(base64.b64decode(message["text"], validate=True))
                    return message
                return await body(ws, recv)
        return asyncio.run(go())

    def test_flood_buzzer(self):
        async def body(ws, recv):
            self.assertEqual(await recv(), {"text": 1, "type": "buzzer-state"})
            self.report(alarm=False)
            for _ in range(5):
                if (await recv())["text"] == 0:
                    return
            self.fail("the buzzer stayed on")
        self.run_ws(1, body)

    def test_switch_line_values(self):
        async def body(ws, recv):
            return await recv()
        got = self.run_ws(2, body)
        self.assertEqual(got["type"], "device-conf-values")
        self.assertEqual(got["text"], {"a_active": False, "a_prior": False, "a_voltage": 230, "a_freq": 50,
                                       "a_curr": 0, "a_power": 0, "b_active": True, "b_prior": True,
                                       "b_voltage": 228, "b_freq": 49.5, "b_curr": 11.5, "b_power": 2.5})
        self.assertEqual(list(got["text"]), ["a_active", "a_prior", "a_voltage", "a_freq", "a_curr", "a_power",
                                             "b_active", "b_prior", "b_voltage", "b_freq", "b_curr", "b_power"])

    def test_lock_cards_and_refused_card(self):
        async def body(ws, recv):
            self.assertEqual(await recv(), {"text": {"cards": ["77,em_marine,Bob"]}, "type": "rfid_cards"})
            write_json("/home/system/state/devices/lock3.json", {"cards": []})
            self.assertEqual(await recv(), {"text": {"cards": []}, "type": "rfid_cards"})
            self.report(failed_card=2 ** 32 + 5, failed_type=3)
            self.assertEqual(await recv(), {"cardType": "em_marine", "text": "5", "type": "new-card"})
            self.report(lock_error=1)
            got = await recv()
            while got["type"] == "new-card":
                got = await recv()
            self.assertEqual(got, {"cardType": "em_marine", "text": "Data inconsistent. All cards must be removed.",
                                   "type": "message"})
            # The list gone: the channel ends.
            remove_file("/home/system/state/devices/lock3.json")
            for _ in range(5):
                await recv()
        import websockets
        with self.assertRaises(websockets.exceptions.ConnectionClosed):
            self.run_ws(3, body)

    def test_thermostat_values(self):
        async def body(ws, recv):
            return await recv()
        got = self.run_ws(5, body)
        self.assertEqual(got["type"], "device-conf-values")
        self.assertEqual(list(got["text"]), ["active", "fan", "heater", "int", "t1", "t2", "th"])

    def test_lost_devices_send_no_figures(self):
        # A lost switch: no line shows a figure, none is active; its
        # priority line is a setting. A thermostat not answered yet: no value.
        extdev_report(
            report_entry("Ats", 7, 41, state=1, priorLine=2, activeLine=3, a_voltage=230, b_voltage=228,
                         output_current=11.5, totalPower=2500, a_freq=50.0, b_freq=49.5),
            report_entry("Stat", 3, 44, state=2, t1=21.5, intTemp=30.0, relay1=True))

        async def body(ws, recv):
            return (await recv())["text"]
        self.assertEqual(self.run_ws(2, body),
                         {"a_active": False, "a_prior": False, "b_active": False, "b_prior": True})
        self.assertEqual(self.run_ws(5, body), {})

    def test_silent_refused_and_no_writer_left(self):
        import asyncio
        import websockets

        async def silent(ws, recv):
            with self.assertRaises(asyncio.TimeoutError):
                await recv(timeout=bound(2.5))
            await ws.ping()
        self.run_ws(4, silent)
        for query, status, text in (("", 400, "Argument required"), ("?num=0", 400, "Invalid device index"),
                                    ("?num=-3", 400, "Invalid device index"),
                                    ("?num=51", 400, "Invalid device index"),
                                    ("?num=x", 400, 'strconv.Atoi: parsing "x": invalid syntax')):
            with self.subTest(query=query):
                got = curl(BASE + "/ws-dev" + query, token=TOKEN[0])
                self.assertEqual((got[0], got[2].strip()), (status, text))
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
            self.run_ws(1, silent, origin="http://elsewhere.example")
        self.assertEqual(refused.exception.status_code, 403)
        # Closed channels leave no writer task behind.
        tasks = lambda: len(os.listdir("/proc/%d/task" % webd.proc.pid))
        before = tasks()

        async def one(ws, recv):
            await recv()
        for num in (1, 2, 3, 4, 5, 1, 2):
            self.run_ws(num, one if num != 4 else (lambda ws, recv: asyncio.sleep(0.2)))
        wait_for(lambda: tasks() <= before, what="the writers to end")


INTERNAL = {"traps": True, "emails": False, "avr_prior": "B", "u_min_a": 170, "u_min_b": 180, "u_max_a": 250,
            "u_max_b": 260, "nonsyn_enable": True, "toggle_prior_on_disp": False, "ocp": True, "avr_hyst": 2,
            "prior_delay": 2.55, "qual_sens": "high", "sound": "buttons_only", "avr_sw": "x" * 16}


class SwitchPages(unittest.TestCase):
    """The priority line of the internal switch (500) or an external one, and
    the internal switch's settings."""

    def setUp(self):
        remove_file(PDU + "internal_ats.json")
        for position in (1, 2):
            remove_file(PDU + "devices/%d.json" % position)
        write_json(DEVICES, {"devices": ["Ats;1;21;0;0;0;2;7;2", "Leak;1;22;0;0;0;2;6;2"]})

    def stored(self):
        with open(PDU + "internal_ats.json") as f:
            return json.load(f)

    def test_priority_line(self):
        mark = len(log_text())
        self.assertEqual(request("GET", "/avr_changeprior.fcgi?id=500&prior=B")[::2], (200, ""))
        wait_log('(F) User "admin" changed priority line to "B" on internal ATS', mark)
        self.assertEqual(self.stored()["prior"], 2)
        self.assertEqual(json.loads(request("GET", "/internal_ats_conf.fcgi")[2])["avr_prior"], "B")
        devices = tree_hash()
        self.assertEqual(request("GET", "/avr_changeprior.fcgi?id=21&prior=A")[0], 200)
        wait_log('(F) User "admin" changed priority line to "A" on ATS "Ats"', mark)
        self.assertNotEqual(tree_hash(), devices)
        self.assertEqual(json.loads(request("GET", "/device-conf.fcgi?num=1")[2])["avr_prior"], "A")

    def test_internal_settings(self):
        mark = len(log_text())
        status, _, reply = request("POST", "/internal_ats_conf.fcgi", INTERNAL)
        self.assertEqual((status, reply), (200, ""))
        wait_log('(F) User "admin" changed internal ATS settings', mark)
        # Tenths as the 32-bit product, cut: 2.55 is 25.
        self.assertEqual(self.stored()["prior_delay"], 25)
        got = json.loads(request("GET", "/internal_ats_conf.fcgi?num=0")[2])
        self.assertEqual(list(got), list(INTERNAL))
        self.assertEqual(got, INTERNAL | {"prior_delay": 2.5, "avr_sw": got["avr_sw"]})
        self.assertNotEqual(got["avr_sw"], "x" * 16)
        self.assertEqual(request("POST", "/internal_ats_conf.fcgi", INTERNAL | {"prior_delay": 0.1})[0], 200)
        self.assertEqual(self.stored()["prior_delay"], 1)

    def test_refusals_change_nothing(self):
        request("POST", "/internal_ats_conf.fcgi", INTERNAL)
        cases = [
            ("GET", "/avr_changeprior.fcgi?prior=A", None, 400, "id parameter required"),
            ("GET", "/avr_changeprior.fcgi?id=21", None, 400, "prior parameter required"),
            ("GET", "/avr_changeprior.fcgi?id=x&prior=A", None, 400, 'strconv.Atoi: parsing "x": invalid syntax'),
            ("GET", "/avr_changeprior.fcgi?id=-1&prior=A", None, 400, "Invalid device id"),
            ("GET", "/avr_changeprior.fcgi?id=21&prior=auto", None, 400, "Invalid prior value"),
            ("GET", "/avr_changeprior.fcgi?id=500&prior=auto", None, 400, "Invalid prior value"),
            ("GET", "/avr_changeprior.fcgi?id=22&prior=A", None, 400, "This device is not ATS"),
            ("GET", "/avr_changeprior.fcgi?id=99&prior=A", None, 400, "Cant find device with this id"),
            ("GET", "/avr_changeprior.fcgi?id=70000&prior=A", None, 400, "Cant find device with this id"),
            ("GET", "/internal_ats_conf.fcgi?num=1", None, 400, "Invalid internal ATS idx"),
            ("GET", "/internal_ats_conf.fcgi?num=x", None, 400, 'strconv.Atoi: parsing "x": invalid syntax'),
            ("POST", "/internal_ats_conf.fcgi?num=x", INTERNAL, 400, "Invalid internal ATS idx"),
            ("POST", "/internal_ats_conf.fcgi?num=1", INTERNAL, 400, "Invalid internal ATS idx"),
            ("POST", "/internal_ats_conf.fcgi", "{", 400, "Wrong JSON format"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"avr_sw": "x" * 17}, 400, "Invalid parameter: avr_sw"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"u_min_a": 221}, 400,
             "Minimum source A voltage should be between 160 and 220"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"avr_hyst": 0}, 400,
             "Voltage hysteresis should be between 1 and 3"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"prior_delay": 0.05}, 400,
             "Prior delay should be between 0.1 and 25.0"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"avr_prior": "auto"}, 400, "Invalid parameter: avr_prior"),
            ("POST", "/internal_ats_conf.fcgi", INTERNAL | {"sound": "loud"}, 400, "Invalid parameter: sound"),
        ]
        before = tree_hash()
        count = log_text().count("changed priority line") + log_text().count("changed internal ATS")
        for method, path, body, status, text in cases:
            with self.subTest(path=path, body=str(body)[-40:]):
                got = request(method, path, body)
                self.assertEqual((got[0], got[2].strip()), (status, text))
                self.assertEqual(tree_hash(), before)
        for method, path, body in (("GET", "/avr_changeprior.fcgi?id=500&prior=A", None),
                                   ("GET", "/avr_changeprior.fcgi?id=21&prior=A", None),
                                   ("POST", "/internal_ats_conf.fcgi", INTERNAL)):
            with self.subTest(path=path, viewer=True):
                got = request(method, path, body, viewer=True)
                self.assertEqual((got[0], got[2].strip()), (400, REFUSED))
        self.assertEqual(tree_hash(), before)
        self.assertEqual(log_text().count("changed priority line") + log_text().count("changed internal ATS"), count)


class Monitors(unittest.TestCase):
    """/doorhub_mon.fcgi and /varlock_mon.fcgi over a report written with reportfixture."""

    def setUp(self):
        for position in range(1, 6):
            remove_file(PDU + "devices/%d.json" % position)
        # name;enabled;uri;traps;mails;monitoring;group;type;bus
        write_json(DEVICES, {"devices": ["Hub;1;50;0;0;0;2;10;2", "Lock;0;51;0;0;0;2;4;2", "Off;0;52;0;0;0;2;10;2",
                                         "Therm;1;53;0;0;0;2;0;0"]})
        sensor = {"enabled": True, "name": "T2", "status": 1, "sensorTemplate": 3, "temp": 21.25}
        extdev_report(
            report_entry("Hub", 10, 50, dataTimestamp=1700000001,
                         door={"enabled": True, "name": "Door", "status": 2, "open": True},
                         sensors=[{"enabled": True, "name": "HT1", "status": 1, "sensorTemplate": 2, "temp": -3.25,
                                   "humid": 40}, sensor, {"enabled": False}]),
            report_entry("Lock", 4, 51, state=12, lastSwipedCard=513, lastSwipedCardType=3,
                         lastSwipedCardSuccess=True, lastSwipedCardTimestamp=-5, lastUnlockTimestamp=1700000002,
                         dataTimestamp=1700000003),
            report_entry("Off", 10, 52),
            report_entry("Therm", 0, 53))

    def get(self, path):
        status, _, body = request("GET", path)
        return status, body

    def test_door_hubs(self):
        hub = {"devIdx": 0, "name": "Hub", "status": 1, "lost": False, "dataTimestamp": 1700000001,
               "door": {"name": "Hub.Door", "open": True, "status": 2},
               "sensors": [{"name": "Hub.HT1", "template": "HTS-1", "lost": False, "t": -33, "h": 40, "status": 1},
                           {"name": "Hub.T2", "template": "TS-1", "lost": False, "t": 213, "status": 1}]}
        status, body = self.get("/doorhub_mon.fcgi")
        self.assertEqual((status, body), (200, json.dumps([hub], separators=(",", ":")) + "\n"))
        for query in ("devIdx=0", "name=Hub", "devIdx=0&name=Off"):
            with self.subTest(query=query):
                self.assertEqual(self.get("/doorhub_mon.fcgi?" + query), (200, json.dumps(hub, separators=(",", ":"))))
        # A disabled hub, another kind, a slot out of range: not found.
        for query in ("devIdx=2", "name=Off", "devIdx=3", "devIdx=-1", "name=Lock"):
            with self.subTest(query=query):
                self.assertEqual(self.get("/doorhub_mon.fcgi?" + query), (400, "Doorhub not found\n"))
        self.assertEqual(self.get("/doorhub_mon.fcgi?devIdx=x"), (400, "Invalid devIdx\n"))

    def test_lost_hub_and_lock_show_no_state(self):
        # What a lost hub, its door and sensors, and a lost lock last said is
        # not shown: "lost" says why; names, statuses and past swipes stay.
        extdev_report(
            report_entry("Hub", 10, 50, state=1, dataTimestamp=1700000001,
                         door={"enabled": True, "name": "Door", "status": 2, "open": True, "lost": True},
                         sensors=[{"enabled": True, "name": "HT1", "status": 1, "sensorTemplate": 2, "temp": -3.25,
                                   "humid": 40, "lost": True}]),
            report_entry("Lock", 4, 51, state=1, lastSwipedCard=513, lastSwipedCardType=3,
                         lastSwipedCardSuccess=True, lastSwipedCardTimestamp=-5, lastUnlockTimestamp=1700000002,
                         dataTimestamp=1700000003))
        self.assertEqual(json.loads(self.get("/doorhub_mon.fcgi?devIdx=0")[1]),
                         {"devIdx": 0, "name": "Hub", "status": 1, "lost": True, "dataTimestamp": 1700000001,
                          "door": {"name": "Hub.Door", "status": 2},
                          "sensors": [{"name": "Hub.HT1", "template": "HTS-1", "lost": True, "status": 1}]})
        self.assertEqual(json.loads(self.get("/varlock_mon.fcgi?devIdx=1")[1]),
                         {"devIdx": 1, "name": "Lock", "lost": True,
                          "lastSwipedCard": {"id": 513, "cardType": "em_marine", "success": True, "timestamp": -5},
                          "lastUnlockTimestamp": 1700000002, "dataTimestamp": 1700000003})

    def test_locks(self):
        lock = {"devIdx": 1, "name": "Lock", "blocked": True, "opened": True, "lost": False,
                "lastSwipedCard": {"id": 513, "cardType": "em_marine", "success": True, "timestamp": -5},
                "lastUnlockTimestamp": 1700000002, "dataTimestamp": 1700000003}
        # A disabled lock is still listed.
        self.assertEqual(json.loads(self.get("/varlock_mon.fcgi")[1]), [lock])
        self.assertEqual(json.loads(self.get("/varlock_mon.fcgi?devIdx=1")[1]), lock)
        self.assertEqual(json.loads(self.get("/varlock_mon.fcgi?name=Lock")[1]), lock)
        self.assertEqual(self.get("/varlock_mon.fcgi?devIdx=3"), (400, "Var lock not found\n"))
        self.assertEqual(self.get("/varlock_mon.fcgi?devIdx=x"), (400, "Invalid devIdx\n"))
        # Read by anyone signed in.
        self.assertEqual(request("GET", "/varlock_mon.fcgi", viewer=True)[0], 200)

    def test_unreadable_settings_fail_every_time(self):
        # Not the emptied copy of the first failure as the devices after it.
        with open(DEVICES, "w") as f:
            f.write("{")
        for _ in range(2):
            self.assertEqual(self.get("/varlock_mon.fcgi"), (500, "unable to load devices config\n"))


class DeviceValues(unittest.TestCase):
    def test_refusals(self):
        write_json(DEVICES, {"devices": ["Leak;1;4;0;0;0;2;6;2"]})
        for query, status, text in (("", 400, "A mandatory URL parameter is absent"),
                                    ("?num=x", 400, 'strconv.Atoi: parsing "x": invalid syntax'),
                                    ("?num=0", 400, "Bad device idx"), ("?num=2", 400, "Bad device idx"),
                                    # No extdevd here: the live report holds no device.
                                    ("?num=1", 500, "Device not found")):
            with self.subTest(query=query):
                got, _, reply = request("GET", "/device-conf-values.fcgi" + query)
                self.assertEqual((got, reply.strip()), (status, text))
        self.assertEqual(request("POST", "/device-conf-values.fcgi", {})[0], 405)

    def test_values_by_kind(self):
        write_json(DEVICES, {"devices": ["Therm;1;60;0;0;0;2;0;0", "Leak;1;61;0;0;0;2;6;2", "Lock;1;62;0;0;0;2;4;2",
                                         "Ats;1;63;0;0;0;2;7;2", "Pad;1;64;0;0;0;2;5;2"]})
        extdev_report(report_entry("Therm", 0, 60, temperature=21.5),
                      report_entry("Leak", 6, 61, floodDetected=True, alarmDetected=False),
                      report_entry("Lock", 4, 62, lastFailedCard=77, error=1, lockStatus=2, lockOpen=1),
                      report_entry("Ats", 7, 63, priorLine=1, activeLine=2, a_voltage=231, b_voltage=229,
                                   output_current=6.5, totalPower=1500, a_freq=50.0, b_freq=49.5, alarmFlags=4),
                      report_entry("Pad", 5, 64))
        cases = [(1, {"temp": 21.5}), (2, {"alm": False, "flood": True}),
                 (3, {"card": 77, "error": 1, "open": 1, "status": 2}),
                 (4, {"a_freq": 50, "activeLine": "A", "alarmFlags": 4, "b_freq": 49.5, "i": 6.5, "p": 1500,
                      "prior": "A", "u_a": 231, "u_b": 229}),
                 # A kind without values: an empty object.
                 (5, {})]
        for num, values in cases:
            with self.subTest(num=num):
                status, _, reply = request("GET", "/device-conf-values.fcgi?num=%d" % num)
                self.assertEqual((status, json.loads(reply)), (200, values))

if __name__ == "__main__":
    unittest.main()
