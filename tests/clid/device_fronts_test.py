"""The same device setting made through the console (over ssh) and through the
web page (/device-conf.fcgi: the device's settings read, one field changed,
posted back), each from the same stored files: both leave files of one sha256."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from clidkit import command, one, port_open, ssh_session, users, wait_for, write_json
from e2ekit import bound, tree_files  # noqa: E402
from webdkit import Webd, curl, setup, token_of, write_http_settings

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
webd = Webd()
TOKEN = []

ENTRIES = [
    ("Rack top;0;1;0;0;0;2;0;0", {"id": "28FF0A1B2C3D4E01", "temp_wrn_low": 10, "temp_wrn_high": 35,
                                  "temp_alm_low": 5, "temp_alm_high": 40, "temp_hyst": 1}),
    ("Cooler;0;2;0;0;0;2;2;2", {"id": 10, "model": 0, "turn_on": True, "temp_cold_off": 25}),
    ("Climate;0;3;0;0;0;2;3;2", {"id": 3, "on_off": True, "otp_en": 1, "otp_lvl": 500, "cold_en": 1,
                                 "cold_lvl": 0}),
    ("Door lock;0;4;0;0;0;2;4;2", {"id": 5, "open_timeout": 10, "cards": "lock.json", "model": "VAR-LOCK"}),
    ("Keypad;0;5;0;0;0;2;5;2", {"addr": 6}),
    ("Leak;0;6;0;0;0;2;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600}),
    ("Switch;0;7;0;0;0;2;7;2",
     {"id": 15, "avr_prior": "A", "u_min_a": 170, "u_min_b": 180, "u_max_a": 260, "u_max_b": 260,
      "avr_max_c": 16, "avr_warn_c": 12, "avr_hyst": 1, "prior_delay": 5, "qual_sens": "high",
      "avr_sw": "1.9/2.0", "sound": "all"}),
    ("Expander;0;8;0;0;0;2;8;2", {"id": 13, "model": 0}),
    ("Script;0;9;0;0;0;2;9;2", {"id": 30}),
    # Slots with a template: the page takes no slot without one.
    ("Hub;0;10;0;0;0;2;10;2", {"id": 20, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 9600,
                               "sensors": [{"template": 2}, {"template": 2}, {"template": 2}]}),
]


def tree():
    out = {}
    for path, data in tree_files(PDU + "devices").items():
        out[os.path.basename(path)] = hashlib.sha256(data).hexdigest()
    with open(PDU + "devices.json", "rb") as f:
        out["devices.json"] = hashlib.sha256(f.read()).hexdigest()
    return out


def start_files():
    shutil.rmtree(PDU + "devices", ignore_errors=True)
    for n, (_, t) in enumerate(ENTRIES, 1):
        write_json(PDU + "devices/%d.json" % n, t)
    write_json(PDU + "devices.json", {"devices": [e for e, _ in ENTRIES]})


def setUpModule():
    # sshd in front of the console, with an owner of its own: the web's
    # setup (after it) gives admin to the web's sign-in.
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup", "--ssh",
                    "--account", "ops", "ops-pass1", "1"], check=True)
    wait_for(lambda: port_open(22), bound(10), "sshd listening")
    setup()
    users(("admin", 1), ("ops", 1))
    write_http_settings(http=True, logout=600)
    webd.start()
    TOKEN.append(token_of())
    # Both front ends save through one writer: start from its own form.
    start_files()
    assert one("admin", "device 6 settings alarmdelay 0") == "OK\n"
    global START
    START = {}
    for root, _, files in os.walk(PDU + "devices"):
        for name in files:
            with open(os.path.join(root, name)) as f:
                START[name] = f.read()
    with open(PDU + "devices.json") as f:
        START["devices.json"] = f.read()


def restore():
    shutil.rmtree(PDU + "devices", ignore_errors=True)
    os.makedirs(PDU + "devices")
    for name, text in START.items():
        path = PDU + ("devices.json" if name == "devices.json" else "devices/" + name)
        with open(path, "w") as f:
            f.write(text)


def tearDownModule():
    webd.stop()


def web_change(num, change):
    status, _, body = curl(BASE + "/device-conf.fcgi?num=%d" % num, token=TOKEN[0])
    assert status == 200, (status, body)
    conf = json.loads(body)
    change(conf)
    status, _, body = curl(BASE + "/device-conf.fcgi?num=%d" % num, method="POST", data=json.dumps(conf),
                           token=TOKEN[0], headers=["Content-Type: application/json"])
    assert status == 200, (status, body)


def put(**fields):
    return lambda conf: conf.update(fields)


def din_name(conf):
    conf["din_configs"][0]["name"] = "RackDoor"


class OneFile(unittest.TestCase):
    def test_console_and_web_leave_one_file(self):
        cases = [
            ("device 1 settings wrnh 38", 1, put(temp_wrn_high=38)),
            ("device 1 settings almh 60", 1, put(temp_alm_high=60)),
            ("device 2 settings stop 24", 2, put(temp_cold_off=24)),
            ("device 3 settings temp max 23.5", 3, put(fan_on_temp=235)),
            ("device 3 settings sensors TH prio 1", 3, put(T1_prior=3, TH_prior=1)),
            ("device 4 settings timeout 8", 4, put(open_timeout=8)),
            ("device 5 settings id 7", 5, put(addr=7)),
            ("device 6 settings alarmdelay 30", 6, put(alarmdelay=30)),
            ("device 7 settings vmin a 180", 7, put(u_min_a=180)),
            ("device 7 settings priority b", 7, put(avr_prior="B")),
            ("device 8 settings id 9", 8, put(id=9)),
            ("device 8 settings din 1 name RackDoor", 8, din_name),
            ("device 9 settings id 12", 9, put(id=12)),
            ("device 10 settings devicesbaud 19200", 10, put(devicesBaud=19200)),
        ]
        # One console session for all rows: each command reads the files anew.
        ssh = ssh_session("ops", "ops-pass1")
        self.addCleanup(ssh.close)
        for line, num, change in cases:
            with self.subTest(line=line):
                restore()
                self.assertEqual(command(ssh, line), "OK\n")
                console = tree()
                restore()
                web_change(num, change)
                self.assertEqual(tree(), console)


if __name__ == "__main__":
    unittest.main()
