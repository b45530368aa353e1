"""The inputs pages with curl: the list, one input's template settings and the
front display's form; refusals leave the files as they were."""
import hashlib
import json
import os
import unittest

from webdkit import Webd, curl, log_text, remove_file, setup, token_of, wait_log, write_http_settings, write_json
from e2ekit import tree_files  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
INPUTS = PDU + "inputs.json"
HTS1 = PDU + "inputs/din/1.json"
webd = Webd()
TOKEN = []


def setUpModule():
    setup()
    write_http_settings(http=True)
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()


def request(method, path, body=None):
    headers = ["Content-Type: application/json"] if body is not None else []
    data = body if body is None or isinstance(body, str) else json.dumps(body)
    return curl(BASE + path, method=method, data=data, token=TOKEN[0], headers=headers)


def tree_hash():
    h = hashlib.sha256()
    for path, data in tree_files(PDU).items():
        h.update(os.path.basename(path).encode() + data)
    return h.hexdigest()


def inputs_file(din1="Door;1;0;0;0;0;1;0"):
    os.makedirs(PDU + "inputs/din", exist_ok=True)
    os.makedirs(PDU + "inputs/ob", exist_ok=True)
    write_json(PDU + "inputs/ob/1.json", {"impact_duration": 10, "impact_strength": 10})
    write_json(INPUTS, {"ob": ["Hit;1;0;0;0;0;2;0"], "din": [din1, "din2;0;0;0;0;0;2;9"],
                        "ain": ["ain1;0;0;0;0;0;2;0", "ain2;0;0;0;0;0;2;1"]})


def entry(template, name, group=2, snmp=0, smtp=0, show=0, enable=0):
    return {"template": template, "name": name, "group": group, "snmp": snmp, "smtp": smtp, "show": show,
            "enable": enable}


def listing(din1_name="Door", din1_template=0):
    return {"ob": [entry(0, "Hit", enable=1)],
            "din": [entry(din1_template, din1_name, group=1, enable=1), entry(9, "din2")],
            "ain": [entry(0, "ain1"), entry(1, "ain2")]}


class Inputs(unittest.TestCase):
    def setUp(self):
        inputs_file()
        write_json(PDU + "devices.json", {"devices": ["Rack 1;0;3;0;1;1;2;0;4;+"]})

    def test_list_and_rename(self):
        status, _, body = request("GET", "/inputs.fcgi")
        self.assertEqual((status, json.loads(body)), (200, listing()))
        mark = len(log_text())
        status, _, body = request("POST", "/inputs.fcgi", listing("Door-A"))
        self.assertEqual(status, 200, body)
        wait_log('(F) User "admin" changed inputs settings', mark)
        with open(INPUTS) as f:
            self.assertIn("Door-A;1;", f.read())
        self.assertEqual(json.loads(request("GET", "/inputs.fcgi")[2])["din"][0]["name"], "Door-A")

    def test_refusals_change_nothing(self):
        short = listing()
        short["din"] = short["din"][:1]
        cases = [
            (short, 400, "Invalid array lengths: ob=1 (expected 1), din=1 (2), ain=2 (2)"),
            (listing("x" * 21), 400, "Input name must be at most 20 characters: din[0].name"),
            (listing(""), 400, "Name of input can't be empty: din[0].name"),
            (listing("Rack 1"), 400, "There is already an external device or expander input with name Rack 1"),
            (listing("din2"), 400, "Name of inputs must be unique: din[0].name"),
            (listing("a;b"), 400, "Bad inputs name format: din[0].name"),
            ("{", 400, None),
        ]
        before = tree_hash()
        for body, status, text in cases:
            with self.subTest(body=str(body)[:60]):
                got = request("POST", "/inputs.fcgi", body)
                self.assertEqual(got[0], status, got[2])
                if text:
                    self.assertEqual(got[2].rstrip("\n"), text)
        self.assertEqual(tree_hash(), before)
        # Exactly 20 bytes, ten two-byte letters among them, pass.
        self.assertEqual(request("POST", "/inputs.fcgi", listing("\u0434" * 10))[0], 200)

    def test_template_change_resets_its_settings(self):
        inputs_file("Door;1;0;0;0;0;1;7")
        write_json(HTS1, {"temp_alarm_low": -0.25, "temp_alarm_high": 40, "temp_warn_low": 10,
                          "temp_warn_high": 21.25, "humid_alarm_low": 10, "humid_alarm_high": 75,
                          "humid_warn_low": 20, "humid_warn_high": 65, "temp_hyst": 1, "humid_hyst": 2})
        status, _, body = request("GET", "/input-conf.fcgi?num=1")
        self.assertEqual(status, 200)
        self.assertEqual(body.rstrip("\n"), '{"humid_alarm_high":75,"humid_alarm_low":10,"humid_hyst":2,'
                         '"humid_warn_high":65,"humid_warn_low":20,"temp_alarm_high":40,"temp_alarm_low":-0.3,'
                         '"temp_hyst":1,"temp_warn_high":21.3,"temp_warn_low":10}')
        # A rename keeps the thresholds; another template drops them.
        self.assertEqual(request("POST", "/inputs.fcgi", listing("Door", 7))[0], 200)
        self.assertEqual(json.loads(request("GET", "/input-conf.fcgi?num=1")[2])["temp_warn_high"], 21.3)
        self.assertEqual(request("POST", "/inputs.fcgi", listing("Door", 0))[0], 200)
        self.assertEqual(request("GET", "/input-conf.fcgi?num=1")[2].rstrip("\n"), "{}")


HTS1_OK = {"temp_warn_low": 10, "temp_warn_high": 30, "temp_alarm_low": 5, "temp_alarm_high": 40, "temp_hyst": 1,
           "humid_warn_low": 20, "humid_warn_high": 65, "humid_alarm_low": 10, "humid_alarm_high": 75,
           "humid_hyst": 2}


class InputConf(unittest.TestCase):
    def setUp(self):
        inputs_file("Door;1;0;0;0;0;1;7")
        write_json(HTS1, HTS1_OK)

    def test_thresholds_stored_and_audited(self):
        mark = len(log_text())
        status, _, body = request("POST", "/input-conf.fcgi?num=1", dict(HTS1_OK, temp_alarm_high=30))
        self.assertEqual(status, 200, body)
        wait_log('(F) User "admin" changed input settings', mark)
        self.assertEqual(json.loads(request("GET", "/input-conf.fcgi?num=1")[2])["temp_alarm_high"], 30)
        self.assertEqual(request("POST", "/input-conf.fcgi?num=0",
                                 {"impact_duration": 100, "impact_strength": 1})[0], 200)
        self.assertEqual(request("GET", "/input-conf.fcgi?num=0")[2].rstrip("\n"),
                         '{"impact_duration":100,"impact_strength":1}')
        for num in (2, 3, 4):
            self.assertEqual(request("GET", "/input-conf.fcgi?num=%d" % num)[2].rstrip("\n"), "{}", num)
        self.assertEqual(request("POST", "/input-conf.fcgi?num=3", "")[0], 200)

    def test_rules(self):
        r = HTS1_OK
        cases = [
            ("?num=1", dict(r, temp_alarm_low=-40.5), "Alarm Low temperature should be between -40 and 80"),
            ("?num=1", dict(r, temp_warn_low=5),
             "Warning Low temperature should be between Alarm Low (5.00) and Warning High (30.00) temperatures"),
            ("?num=1", dict(r, temp_warn_high=41),
             "Warning High temperature should be between Warning Low (10.00) and Alarm High (40.00) temperatures"),
            ("?num=1", dict(r, temp_alarm_high=80.01),
             "Alarm High temperature should be between Warning High (30.00) and 80"),
            ("?num=1", dict(r, temp_hyst=10.5), "Temperature Hysteresis should be in range of [0 .. 10]"),
            ("?num=1", dict(r, humid_alarm_low=-1), "Alarm Low humidity should be between 0 and 100"),
            ("?num=1", dict(r, humid_warn_low=10),
             "Warning Low humidity should be between Alarm Low (10.00) and Warning High (65.00) humidity"),
            ("?num=1", dict(r, humid_warn_high=76),
             "Warning High humidity should be between Warning Low (20.00) and Alarm High (75.00) humidity"),
            ("?num=1", dict(r, humid_alarm_high=100.5, humid_warn_high=70),
             "Alarm High humidity should be between Warning High (70.00) and 100"),
            ("?num=1", dict(r, humid_hyst=-0.1), "Humidity Hysteresis should be in range of [0 .. 10]"),
            ("?num=1", "[1]", "Wrong JSON format"),
            ("?num=0", {"impact_duration": 0, "impact_strength": 5}, "impact_duration should be between 1 and 100"),
            ("?num=0", {"impact_duration": 5, "impact_strength": 101}, "impact_strength should be between 1 and 100"),
            ("", r, "num param is required"),
            ("?num=", r, "num param is required"),
            ("?num=x", r, "num param is required"),
            ("?num=5", r, "num is too big"),
            ("?num=-1", r, "num is too big"),
        ]
        before = tree_hash()
        for query, body, text in cases:
            with self.subTest(query=query, body=str(body)[:50]):
                status, _, got = request("POST", "/input-conf.fcgi" + query, body)
                self.assertEqual((status, got.rstrip("\n")), (400, text))
        self.assertEqual(tree_hash(), before)
        for hyst in (0, 10):
            self.assertEqual(request("POST", "/input-conf.fcgi?num=1",
                                     dict(r, temp_hyst=hyst, humid_hyst=hyst, temp_warn_low=30))[0], 200)
        self.assertEqual(request("GET", "/input-conf.fcgi?num=5")[2].rstrip("\n"), "num is too big")


class HmiForm(unittest.TestCase):
    def test_phases_and_inputs(self):
        os.makedirs(PDU + "inputs/din", exist_ok=True)
        write_json(INPUTS, {"ob": [], "din": ["T;0;0;0;0;0;2;7"], "ain": []})
        write_json(HTS1, HTS1_OK)
        write_json(PDU + "banks.json", {"pdu": [{"hasATS": 0, "banks": [
            {"phase": 0, "bank": 0, "edit": 0}, {"phase": 1, "bank": 0, "edit": 0},
            {"phase": 2, "bank": 0, "edit": 0}]}]})
        remove_file(PDU + "devices.json")
        status, _, body = request("GET", "/hmi-form.fcgi")
        self.assertEqual(status, 200, body)
        form = json.loads(body)["form"]
        self.assertEqual([(f["icon"], f["type"]) for f in form],
                         [("temp", ["sens"]), ("humid", ["sens"]), ("voltage", ["sens"]), ("power", ["label"])])
        self.assertEqual([s["name"] for s in form[2]["src"]], ["PDU / Phase 1", "PDU / Phase 2", "PDU / Phase 3"])
        self.assertEqual([s["name"] for s in form[3]["src"]], ["PDU / Phase 1", "PDU / Phase 2", "PDU / Phase 3"])
        self.assertEqual(form[0]["src"][0]["name"], "T")


if __name__ == "__main__":
    unittest.main()
