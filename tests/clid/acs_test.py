"""The acs command: doors, groups, zones and users typed at the console give
the same settings file as the same change made in the web pages; bad input
changes nothing and logs nothing; PINs are never shown; the ACS log (both
fronts' lines, TFTP export to in.tftpd, clearing); a settings file that
cannot be read is never overwritten; defaults need the right."""
import json
import os
import subprocess
import unittest

from clidkit import (NO_PERMISSION, cli, command, console_setup, log_mark, log_synced, log_text, one, sha, ssh_session,
                     users, wait_for, write_json)
from e2ekit import bound, tftp_delivered  # noqa: E402
import webdkit

PDU = "/home/system/settings/pdu/"
ACS = PDU + "acs.json"
TFTP_ROOT = "/tmp/tftproot"
OK = "OK\n"
WEB = []


def setUpModule():
    console_setup()
    subprocess.run([webdkit.SOURCE + "/sim/webd/setup", "--account", "webadm", "webadm-pw-1"], check=True)
    users(("admin", 1), ("root2", 2), ("oper", 3), ("obs", 4), ("webadm", 1))
    # Card lock L1 (uri 3) and keypad K1 (uri 4) on line 2; an exit button, a second-factor input.
    write_json(PDU + "devices.json", {"devices": ["L1;1;3;1;1;1;2;4;2", "K1;1;4;0;0;0;2;5;2"]})
    write_json(PDU + "inputs.json", {"ob": [], "din": ["contact;1;0;0;0;0;0;0", "exit;1;0;0;0;0;0;8"],
                                     "ain": ["namur;1;0;0;0;0;0;1", "pin2;1;0;0;0;0;0;3"]})
    os.makedirs(TFTP_ROOT, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    WEB.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    webdkit.write_http_settings(http=True, logout=600)
    WEB.append(webdkit.Webd().start())


def tearDownModule():
    WEB[1].stop()
    WEB[0].terminate()


CONSOLE_STEPS = [
    ("acs door add", "D1", "K1", "L1", "L1"),
    ("acs door 1 reader add L1",),
    ("acs doorgroup add", "G"),
    ("acs doorgroup 1 door add D1",),
    ("acs zone add", "Z"),
    ("acs zone 1 door add D1",),
    ("acs zone 1 doorgroup add G",),
    ("acs user add Ann 513 mifare_classic 1234",),
    ("acs user 1 zone add Z",),
    ("acs traps on",),
]


def console_build():
    for step in CONSOLE_STEPS:
        answers = cli("admin", *step)
        assert answers[-1].endswith(OK), (step, answers)


def web_build():
    token = webdkit.token_of(user="webadm", password="webadm-pw-1")

    def post(path, body):
        status, _, text = webdkit.curl("http://127.0.0.1" + path, method="POST", data=json.dumps(body), token=token,
                                       headers=["Content-Type: application/json"])
        assert status == 200, (path, status, text)
    post("/acs_door_add.fcgi", {"name": "D1", "reader_ids": [4, 3], "lock_id": 3, "door_sensor": 3,
                                "has_button": False, "device2FA": ""})
    post("/acs_doorgroup_add.fcgi", {"name": "G", "doors": ["D1"], "reader_ids": []})
    post("/acs_zone_add.fcgi", {"name": "Z", "doors": ["D1"], "door_groups": ["G"]})
    post("/acs_user_add.fcgi", {"name": "Ann", "password": "1234", "card_id": 513, "card_type": "mifare_classic",
                                "zones": ["Z"]})
    post("/acs_config.fcgi", {"traps": True})
    return token


def acs_lines(after):
    """The ACS lines sent since a log_mark(), none of a step before among them."""
    return [l for l in log_synced()[after:].splitlines() if l.startswith("local1.")]


class Acs(unittest.TestCase):
    def setUp(self):
        for path in (ACS, PDU + "acs.json.tmp"):
            if os.path.exists(path):
                os.remove(path)

    def test_same_change_same_file(self):
        console_build()
        console = sha(ACS)
        with open(ACS) as f:
            text = f.read()
        os.remove(ACS)
        token = web_build()
        with open(ACS) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(sha(ACS), console)
        # Each front shows the other's door.
        view = one("admin", "acs door 1")
        self.assertIn("Name: D1\nReader 1:  ", view)
        self.assertRegex(view, 'Lock:      [^\n]* "L1"\n')
        self.assertIn("2FA: disabled", view)
        status, _, body = webdkit.curl("http://127.0.0.1/acs_door_config.fcgi?num=1", token=token)
        self.assertEqual(json.loads(body)["reader_ids"], [4, 3])
        # Over SSH too.
        s = ssh_session("admin", "pdu-admin1")
        answer = command(s, "acs user 1")
        self.assertIn("Name: Ann", answer)
        self.assertIn("Password: set", answer)
        self.assertIn("Accessible doors:\nD1", answer)
        self.assertNotIn("1234", answer)
        s.sendline("exit")

    def test_bad_input_changes_nothing(self):
        console_build()
        before = sha(ACS)
        cases = [
            ("admin", "acs door 0", "Index out of range\n"),
            ("admin", "acs door 1 lock K1", "There is no lock devices with this name\n"),
            ("admin", "acs user add Eve 513", "CardID and password must be unique\n"),
            ("admin", "acs user add Eve 600 mifare_classic 1234", "CardID and password must be unique\n"),
            ("admin", "acs user add Eve 12x", "Bad card ID\n"),
            ("admin", "acs user add Eve 600 mifare_classic 12a", "Bad user password\n"),
            ("admin", "acs user add Eve 600 mifare", "Unknown card type \"mifare\""),
            ("admin", "acs user add Eve", "Command `acs user add Eve` requires an argument\n"),
            ("admin", "acs user 1 pass 10000", "Internal error\n"),
            ("admin", "acs user 1 card 12x", "Internal error\n"),
            ("admin", "acs zone 1 door add Nope", 'Unknown door name "Nope"\n'),
            ("admin", "acs door 1 reader add Nope", "There is no reader device with this name\n"),
            ("admin", "acs door 1 2FA device namur", "Can't find device for 2FA with name \"namur\""),
            ("admin", "acs door Nope", 'There is no door "Nope".'),
            ("admin", "acs log tail 0", "Value has a wrong format or is out of bounds\n"),
            ("obs", "acs door 1 name X", NO_PERMISSION),
            ("obs", "acs door 1 bogus", NO_PERMISSION),
            ("obs", "acs default", NO_PERMISSION),
            ("obs", "acs log clear", NO_PERMISSION),
        ]
        for user, line, text in cases:
            with self.subTest(line=line, user=user):
                mark = log_mark()
                answer = one(user, line)
                self.assertIn(text, answer)
                self.assertEqual(sha(ACS), before)
                self.assertEqual(acs_lines(mark), [])

    def test_pins(self):
        console_build()
        mark = len(log_text())
        self.assertEqual(one("admin", "acs user 1 pass 0042"), OK)
        with open(ACS) as f:
            self.assertEqual(json.load(f)["users"][0]["password"], "0042")
        self.assertEqual(one("admin", "acs user add Bob 514 mifare_classic 5678"), OK)
        all_users = one("admin", "acs user")
        self.assertIn("Password: set", all_users)
        self.assertEqual(one("admin", "acs user 1 reset_pass"), OK)
        self.assertIn("Password: none", one("admin", "acs user 1"))
        text = log_text()[mark:]
        self.assertIn('changed password at user "Ann"', text)
        for pin in ("0042", "5678", "1234"):
            self.assertNotIn(pin, text)

    def test_unreadable_settings_are_kept(self):
        with open(ACS, "w") as f:
            f.write("{broken")
        before = sha(ACS)
        answer = one("admin", "acs traps on")
        self.assertIn("Can't load ACS config", answer)
        self.assertIn("Command processing error\n", answer)
        self.assertIn("ACS doors:", one("admin", "acs door"))
        self.assertEqual(sha(ACS), before)

    def test_default_and_traps(self):
        console_build()
        self.assertEqual(one("admin", "acs traps"), "ACS traps: on\nOK\n")
        mark = len(log_text())
        self.assertEqual(one("admin", "acs default"), OK)
        wait_for(lambda: 'Settings were reset to defaults by PDU user "admin"' in log_text()[mark:], bound(5), "the line")
        self.assertEqual(one("admin", "acs traps"), "ACS traps: off\nOK\n")
        self.assertIn("ACS users:", one("admin", "acs user"))
        with open(ACS) as f:
            self.assertEqual(json.load(f)["doors"], [])

    def test_log(self):
        console_build()
        wait_for(lambda: 'turned on ACS traps' in log_text(), bound(5), "the traps line")
        token = webdkit.token_of(user="webadm", password="webadm-pw-1")
        status, _, _ = webdkit.curl("http://127.0.0.1/acs_config.fcgi", method="POST", data='{"traps": true}',
                                    token=token, headers=["Content-Type: application/json"])
        self.assertEqual(status, 200)
        wait_for(lambda: 'Trap settings changed by PDU user "webadm"' in log_text(), bound(5), "the web's line")
        # Both fronts' lines, in the console and in the page.
        shown = one("admin", "acs log")
        self.assertIn('(F) ACS: User "Ann" was added by PDU user "admin"', shown)
        self.assertIn('(F) ACS: Trap settings changed by PDU user "webadm"', shown)
        status, _, page = webdkit.curl("http://127.0.0.1/acs_log.fcgi", token=token)
        self.assertIn('(F) ACS: User "Ann" was added by PDU user "admin"', page)
        self.assertEqual(one("admin", "acs log tail 1").count("\n"), 2)   # the line and OK
        sent = tftp_delivered(WEB[0], os.path.join(TFTP_ROOT, "b.log"),
                              lambda: self.assertEqual(one("admin", "acs log export tftp b.log"), OK))
        self.assertIn('Door "D1" was added by PDU user "admin"', sent.decode())
        self.assertEqual(one("admin", "acs log clear"), OK)
        after = one("admin", "acs log")
        self.assertNotIn("was added", after)


if __name__ == "__main__":
    unittest.main()
