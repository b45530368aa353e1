"""Access control in the web pages with curl: doors, groups, zones and users
with their texts, codes and audit lines; refusals leave the ACS file as it was
and write no ACS log line; PINs never leave the controller; the ACS log and
its TFTP export (in.tftpd); the settings archive (tar); the door monitor
before acsd answers."""
import hashlib
import json
import os
import subprocess
import tempfile
import time
import unittest

from webdkit import (SANDBOX, SOURCE, Webd, curl, log_text, remove_file, setup, token_of, wait_for, wait_log,
                     write_http_settings, write_json)
from e2ekit import tftp_delivered  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
ACS = PDU + "acs.json"
TFTP_ROOT = "/tmp/tftproot"
webd = Webd()
TOKENS = {}
USERS = {"admin": ("admin", "test-pw-1"), "viewer": ("viewer", "viewer-pw-1")}
DOOR = {"name": "D1", "reader_ids": [4, 3], "lock_id": 3, "door_sensor": 3, "has_button": False, "device2FA": ""}


def setUpModule():
    setup()
    subprocess.run([SOURCE + "/sim/webd/setup", "--account", *USERS["viewer"]], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    # The devices and inputs a door may use: card lock L1, keypad K1, a door
    # hub, a door contact, an exit button, a second-factor input.
    write_json(PDU + "devices.json", {"devices": ["Hub;1;1;0;0;1;2;10;2", "L1;0;3;1;1;1;2;4;2", "K1;1;4;0;0;0;2;5;2",
                                                  "T;1;5;0;0;0;2;0;0"]})
    # name;enabled;0;traps;mails;monitoring;group;template
    write_json(PDU + "inputs.json", {"ob": [], "din": ["contact;1;0;0;0;0;0;0", "exit;1;0;0;0;0;0;8"],
                                     "ain": ["namur;1;0;0;0;0;0;1", "pin2;1;0;0;0;0;0;3"]})
    os.makedirs(TFTP_ROOT, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    # The current system log is the sandbox's log, as on the console kit.
    os.makedirs("/var/log", exist_ok=True)
    if not os.path.lexists("/var/log/messages"):
        os.symlink(os.path.join(SANDBOX, "syslog.log"), "/var/log/messages")
    remove_file(ACS)
    write_http_settings(http=True, logout=600)
    webd.start()
    for role, (name, password) in USERS.items():
        TOKENS[role] = token_of(user=name, password=password)


def tearDownModule():
    webd.stop()


def request(method, path, body=None, role="admin", extra=()):
    headers = ["Content-Type: application/json"] if body is not None else []
    data = body if body is None or isinstance(body, str) else json.dumps(body)
    return curl(BASE + path, *extra, method=method, data=data, token=TOKENS[role], headers=headers)


def ok(method, path, body=None):
    status, _, text = request(method, path, body)
    assert status == 200, (method, path, status, text)
    return json.loads(text) if text.startswith("{") else text


def sha():
    try:
        with open(ACS, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def acs_lines(after):
    return [l for l in log_text()[after:].splitlines() if l.startswith("local1.")]


class Acs(unittest.TestCase):
    """Runs in order: each step builds on the one before."""

    def test_1_items_texts_and_audit(self):
        self.assertEqual(ok("GET", "/acs_doors.fcgi"), {"doors": []})
        self.assertEqual(ok("GET", "/acs_users.fcgi"), {"users": []})
        mark = len(log_text())
        ok("POST", "/acs_door_add.fcgi", DOOR)
        ok("POST", "/acs_doorgroup_add.fcgi", {"name": "G", "doors": ["D1"], "reader_ids": []})
        ok("POST", "/acs_zone_add.fcgi", {"name": "Z", "doors": ["D1"], "door_groups": ["G"]})
        ok("POST", "/acs_user_add.fcgi", {"name": "Ann", "password": "1234", "card_id": 513,
                                          "card_type": "mifare_classic", "zones": ["Z"]})
        ok("POST", "/acs_config.fcgi", {"traps": True})
        wait_log('(F) ACS: Trap settings changed by PDU user "admin"', mark)
        lines = acs_lines(mark)
        for text in ['Door "D1" was added by PDU user "admin"', 'Door group "G" was added by PDU user "admin"',
                     'Zone "Z" was added by PDU user "admin"', 'User "Ann" was added by PDU user "admin"']:
            self.assertTrue(any(text in l and "[BACKEND]" in l for l in lines), (text, lines))
        door = ok("GET", "/acs_door_config.fcgi?num=1")
        self.assertEqual(door, {"name": "D1", "reader_ids": [4, 3], "lock_id": 3, "door_sensor": 3,
                                "has_button": False, "device2FA": ""})
        # The GET's body posted back (no "button_id") is taken; same name: the "Config of" line.
        mark = len(log_text())
        status, _, _ = request("POST", "/acs_door_config.fcgi?name=D1", door)
        self.assertEqual(status, 200)
        wait_log('(F) ACS: Config of door "D1" was changed by PDU user "admin"', mark)
        self.assertEqual(ok("GET", "/acs_doors_in_zones.fcgi"), {"zones": [{"name": "Z", "doors": ["D1"]}]})
        self.assertEqual(ok("GET", "/acs_zone_config.fcgi?name=Z"), {"name": "Z", "doors": ["D1"],
                                                                      "door_groups": ["G"]})
        self.assertEqual(ok("GET", "/acs_doorgroup_config.fcgi?num=1"), {"name": "G", "doors": ["D1"],
                                                                          "reader_ids": []})
        self.assertEqual(ok("GET", "/acs_config.fcgi"), {"traps": True})
        with open(ACS) as f:
            stored = json.load(f)
        self.assertEqual(stored["doors"][0]["device2FA"], -1)

    def test_2_device_lists(self):
        hub_door = ok("GET", "/acs_doorsens_devices.fcgi")["doorsens_devices"]
        self.assertEqual([d["name"] for d in hub_door], ["Hub.", "L1", "contact", "namur"])
        self.assertEqual(ok("GET", "/acs_reader_devices.fcgi"),
                         {"reader_devices": [{"id": 3, "name": "L1"}, {"id": 4, "name": "K1"}]})
        self.assertEqual(ok("GET", "/acs_lock_devices.fcgi"), {"lock_devices": [{"id": 3, "name": "L1"}]})
        self.assertEqual([d["name"] for d in ok("GET", "/acs_button_devices.fcgi")["button_devices"]], ["exit"])
        # A second-factor input by name, read back by name.
        ok("POST", "/acs_door_add.fcgi", {"name": "D2", "lock_id": 0, "device2FA": "pin2", "has_button": True,
                                          "button_id": 201})
        self.assertEqual(ok("GET", "/acs_door_config.fcgi?num=2")["device2FA"], "pin2")
        self.assertEqual(ok("GET", "/acs_door_config.fcgi?num=2")["button_id"], 201)
        ok("POST", "/acs_door_delete.fcgi?num=2")

    def test_3_bad_input_changes_nothing(self):
        before = sha()
        cases = [
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=list(range(10, 19))), 400,
             "Too many readers"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[]), 400,
             "This reader or lock device is already in use"),
            ("POST", "/acs_zone_add.fcgi", {"name": "Z2", "doors": ["Nope"]}, 400, 'Unknown door name "Nope"'),
            ("POST", "/acs_user_add.fcgi", {"name": "Eve", "card_id": 513}, 400,
             "Password and card ID must be unique"),
            ("POST", "/acs_user_add.fcgi", {"name": "Eve", "password": "1234"}, 400,
             "Password and card ID must be unique"),
            ("POST", "/acs_user_add.fcgi", {"name": "", "card_id": 900}, 400, "Bad user name"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name='a"b', reader_ids=[], lock_id=0, door_sensor=0), 400,
             "Bad door name"),
            # Devices that are not in the settings (or not of the role's
            # kind): acsd would drop them, so nothing is stored.
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[11], lock_id=11, door_sensor=0), 400,
             "Unknown reader device"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[], lock_id=4, door_sensor=0), 400,
             "Unknown lock device"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[], lock_id=0, door_sensor=11), 400,
             "Unknown door sensor device"),
            ("POST", "/acs_door_config.fcgi?num=1", dict(DOOR, lock_id=70000), 400, "Unknown lock device"),
            ("POST", "/acs_doorgroup_add.fcgi", {"name": "G9", "doors": [], "reader_ids": [11]}, 400,
             "Unknown reader device"),
            ("GET", "/acs_door_config.fcgi?num=0", None, 400, "Invalid door index"),
            ("GET", "/acs_door_config.fcgi?num=x", None, 400, 'parsing "x": invalid syntax'),
            ("GET", "/acs_door_config.fcgi", None, 400, "num or name parameter is required"),
            ("POST", "/acs_user_delete.fcgi?card=12x", None, 400, "card param must be number"),
            ("POST", "/acs_user_delete.fcgi?card=-5", None, 400, "card param must be number"),
            ("POST", "/acs_user_delete.fcgi?card=77", None, 400, 'ACS user with card "77" is not found'),
            ("POST", "/acs_user_delete.fcgi?name=Nobody", None, 400, 'ACS user with name "Nobody" is not found'),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[], lock_id=0, door_sensor=0,
                                                device2FA="Nope"), 400, "Unknown device name for 2FA"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9", reader_ids=[], lock_id=0, door_sensor=0,
                                                device2FA="namur"), 400, "Unknown device name for 2FA"),
            ("POST", "/acs_door_add.fcgi", '{"name": 5}', 400,
             'json: cannot unmarshal number into field "name" of type string'),
            ("POST", "/acs_user_add.fcgi", '{"card_id": -1}', 400,
             'json: cannot unmarshal number into field "card_id" of type uint64'),
            ("POST", "/acs_door_delete.fcgi", None, 400, "num or name parameter required"),
            ("POST", "/acs_door_add.fcgi", dict(DOOR, name="D9"), 400, "You don't have permissions for this action",
             "viewer"),
            ("POST", "/acs_log_clear.fcgi", None, 400, "You don't have permissions for this action", "viewer"),
            ("GET", "/acs_export.fcgi", None, 400, "You don't have permissions for this action", "viewer"),
        ]
        for case in cases:
            method, path, body, status, text = case[:5]
            role = case[5] if len(case) > 5 else "admin"
            with self.subTest(path=path, text=text):
                mark = len(log_text())
                got, _, reply = request(method, path, body, role=role)
                self.assertEqual((got, reply), (status, text + "\n"))
                self.assertEqual(sha(), before)
                self.assertEqual(acs_lines(mark), [])

    def test_4_pins_stay_on_the_controller(self):
        user = ok("GET", "/acs_user_config.fcgi?num=1")
        self.assertEqual(user, {"name": "Ann", "password": "", "card_id": 513, "card_type": "mifare_classic",
                                "zones": ["Z"]})
        ok("POST", "/acs_user_config.fcgi?num=1", user)
        with open(ACS) as f:
            self.assertEqual(json.load(f)["users"][0]["password"], "1234")
        self.assertNotIn("1234", log_text())

    def test_5_archive(self):
        status, hdrs, _ = request("GET", "/acs_export.fcgi", extra=("-o", "/tmp/acs.sett"))
        self.assertEqual(status, 200)
        listing = subprocess.run(["tar", "tzf", "/tmp/acs.sett"], capture_output=True, text=True, check=True)
        self.assertEqual(listing.stdout, "acs.json\n")
        ok("POST", "/acs_user_delete.fcgi?card=513")
        self.assertEqual(ok("GET", "/acs_users.fcgi"), {"users": []})
        upload = ("-F", "acs.sett=@/tmp/acs.sett")
        status, _, text = curl(BASE + "/acs_import.fcgi", *upload, token=TOKENS["admin"])
        self.assertEqual(status, 200, text)
        self.assertEqual(ok("GET", "/acs_users.fcgi"), {"users": []})   # without "withusers" the users stay
        status, _, text = curl(BASE + "/acs_import.fcgi?withusers=1", *upload, token=TOKENS["admin"])
        self.assertEqual(status, 200, text)
        self.assertEqual(ok("GET", "/acs_users.fcgi"), {"users": ["Ann"]})
        before = sha()
        with open("/tmp/bad.sett", "wb") as f:
            f.write(open("/tmp/acs.sett", "rb").read()[:40])
        status, _, text = curl(BASE + "/acs_import.fcgi?withusers=1", "-F", "acs.sett=@/tmp/bad.sett",
                               token=TOKENS["admin"])
        self.assertEqual((status, text), (400, "Invalid ACS configuration format\n"))
        self.assertEqual(sha(), before)
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("acs.tar.gz")], [])

    def test_6_log(self):
        status, _, text = request("GET", "/acs_log.fcgi")
        self.assertEqual(status, 200)
        self.assertIn('(F) ACS: User "Ann" was added by PDU user "admin"', text)
        self.assertTrue(all(l.startswith("local1.") for l in text.splitlines()), text)
        sent = tftp_delivered(TFTPD, os.path.join(TFTP_ROOT, "a.log"), lambda: self.assertEqual(
            request("GET", "/acs_log_export_tftp.fcgi?filename=a.log")[::2], (200, "ACS log exported successfully")))
        self.assertIn('Door "D1" was added', sent.decode())
        self.assertEqual(request("GET", "/acs_log_export_tftp.fcgi")[0], 417)
        self.assertEqual(request("POST", "/acs_log_clear.fcgi")[0], 200)
        status, _, text = request("GET", "/acs_log.fcgi")
        self.assertEqual([l for l in text.splitlines() if "(F)" in l], [], text)
        self.assertIn("Log cleared", text)
        self.assertIn("(F) ACS log was cleared by PDU user \"admin\"", log_text())

    def test_7_door_monitor_before_acsd(self):
        self.assertEqual(ok("GET", "/acs_door_mon.fcgi"), {"doors": []})
        for q in ("num=1", "num=x"):
            self.assertEqual(request("GET", "/acs_door_mon.fcgi?" + q)[::2], (400, "Invalid door index\n"))
        self.assertEqual(request("GET", "/acs_door_mon.fcgi?name=D1")[::2], (404, "Door with this name is not found\n"))


if __name__ == "__main__":
    # Its own port's name lookup fails in a namespace with the loopback
    # alone, so it listens on the standard port.
    os.makedirs(TFTP_ROOT, exist_ok=True)
    TFTPD = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
    try:
        unittest.main()
    finally:
        TFTPD.terminate()
