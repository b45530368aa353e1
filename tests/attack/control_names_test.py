"""Names and comments holding control characters, from every front end that
stores them: the web pages, the console and SNMP (the Modbus server writes
no names) refuse each with their usual error for a bad value and leave the
settings as they were; a name an older file already holds reaches the
operator's terminal escaped, so it cannot clear the screen."""
import json
import os
import subprocess
import unittest

from clidkit import BAD_VALUE, cli, one, settings_hashes, write_json
from e2ekit import bound  # noqa: E402
from snmpkit import E, Snmpd, get, set_, write_file
from webdkit import Webd, curl, setup, token_of, wait_for, write_http_settings

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
# ESC (a screen clear), a line end, a tab, DEL and BEL.
BAD = ["a\x1b[2Jb", "a\nb", "a\tb", "a\x7fb", "\x07bell"]
INPUTS = {"ob": ["Hit;1;0;0;0;0;2;0"], "din": ["Door;1;0;0;0;1;1;0", "din2;0;0;0;0;0;2;9"],
          "ain": ["ain1;0;0;0;0;0;2;0", "ain2;0;0;0;0;0;2;1"]}
webd = Webd()
snmpd = Snmpd("dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\nrocommunity public\nrwcommunity private\n")
TOKEN = []


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_json(PDU + "inputs.json", INPUTS)
    write_json(PDU + "devices.json", {"devices": ["Rack 1;0;3;0;1;1;2;0;4;+"]})
    write_json(PDU + "sock_conf.json", {"pdu": [{"name": "PDU", "model": "M", "sw": "1.2", "mdu": [
        {"addr": 2, "hi": 17, "lo": 22, "loads": [{"n": "Outlet 1", "rt": 2, "wd": False, "type": 1},
                                                 {"n": "Outlet 2", "rt": 3, "wd": False, "type": 1}]}]}]})
    write_json(PDU + "info.json", {"name": "Rack A", "address": "Hall 2", "owner": "ops", "responsible": "",
                                   "installer": ""})
    write_file(PDU + "snmp.json", (
        '{"snmp_enable":true,"snmp_v1":false,"snmp_v2":true,"snmp_v3":false,"snmp_comm_read":"public",'
        '"snmp_comm_write":"private","snmp_comm_trap":"public","snmp_user":"admin","snmp_auth_pass":"",'
        '"snmp_enc_pass":"","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":0,"snmp_trap_format":1,'
        '"snmp_traps":["","","",""]}'))
    with open(os.path.join(os.environ["PDU_SOURCE_DIR"], "tests", "snmp", "fixture.json")) as f:
        subprocess.run(["reportfixture", "write", "-"], input=f.read().encode(), check=True)
    snmpd.start()
    snmpd.wait_ready()
    webd.start()
    TOKEN.append(token_of())
    wait_for(lambda: get(E + ".4.1.3.1") == '"Outlet 1"', bound(30), "the socket table of the fixture")


def tearDownModule():
    webd.stop()
    snmpd.stop()


def post(path, body):
    status, _, text = curl(BASE + path, method="POST", data=json.dumps(body), token=TOKEN[0],
                           headers=["Content-Type: application/json"])
    return status, text


def inputs_listing(din1):
    entry = lambda n, t, g=2, show=0, en=0: {"template": t, "name": n, "group": g, "snmp": 0, "smtp": 0, "show": show,
                                             "enable": en}
    return {"ob": [entry("Hit", 0, en=1)], "din": [entry(din1, 0, g=1, show=1, en=1), entry("din2", 9)],
            "ain": [entry("ain1", 0), entry("ain2", 1)]}


# (page, body with the value, the page's usual refusal)
WEB = [
    ("/info.fcgi", lambda v: {"name": v, "address": "Hall 2", "owner": "ops", "responsible": "", "installer": ""},
     "Invalid parameter: name"),
    ("/info.fcgi", lambda v: {"name": "Rack A", "address": v, "owner": "ops", "responsible": "", "installer": ""},
     "Invalid parameter: address"),
    ("/inputs.fcgi", inputs_listing, "Bad inputs name format: din[0].name"),
    ("/devices.fcgi", lambda v: {"devices": [{"uri": 1, "name": v, "enable": 0, "snmp": 1, "smtp": 1, "show": 1,
                                              "group": 2, "template": 0, "port": 0}]}, "Bad device name format: devices[0].name"),
    ("/sock_conf.fcgi", lambda v: {"pdu": [{"name": "PDU", "mdu": [{"addr": 0, "loads": [
        {"n": v, "rt": 5, "wd": False}]}]}]}, "Invalid parameter: pdu[0].mdu[0].loads[0].n"),
    ("/user_config.fcgi?num=1", lambda v: {"name": "admin", "role": "", "comment": v}, "Invalid parameter: comment"),
    ("/settings_profiles.fcgi", lambda v: {"action": "create", "index": 1, "name": v, "comment": ""},
     "Failed to create settings profile"),
]

# (console line before the value, the word's usual refusal)
CONSOLE = [
    ("info name", BAD_VALUE),
    ("info location", BAD_VALUE),
    ("input din 1 name", "Bad input name format\n"),
    ("load 1 name", BAD_VALUE),
    ("device 1 name", BAD_VALUE),
    ("user admin comment", BAD_VALUE),
    ("config profile add", BAD_VALUE),
]

# (object, the agent's refusal of a bad value)
SNMP = [(".1.3.6.1.2.1.1.5.0", "badValue"),   # sysName
        (".1.3.6.1.2.1.1.6.0", "badValue"),   # sysLocation
        (".1.3.6.1.2.1.1.4.0", "badValue"),   # sysContact
        (E + ".4.1.3.1", "badValue")]         # socketName.1


def typed(value):
    """The value as typed at the console's prompt: each control character
    after Ctrl-V, which makes the line editor take the next key as it is."""
    return "".join("\x16" + c if ord(c) < 0x20 or c == "\x7f" else c for c in value)


class Refused(unittest.TestCase):
    def test_every_front_end_refuses_and_keeps_the_settings(self):
        before = settings_hashes()
        for value in BAD:
            for path, body, text in WEB:
                with self.subTest(web=path, value=value):
                    self.assertEqual(post(path, body(value)), (400, text + "\n"))
            answers = cli("admin", *["%s %s" % (line, typed(value)) for line, _ in CONSOLE])
            self.assertEqual(len(answers), len(CONSOLE))
            for (line, text), answer in zip(CONSOLE, answers):
                with self.subTest(console=line, value=value):
                    # The echo of a typed line end is part of the answer.
                    self.assertTrue(answer.endswith(text) and "OK" not in answer, answer)
            for oid, error in SNMP:
                with self.subTest(snmp=oid, value=value):
                    self.assertIn(error, set_(oid, "s", value))
        self.assertEqual(settings_hashes(), before)

    def test_plain_names_pass(self):
        # The same routes take a plain name: the refusals above are the value's.
        self.assertEqual(post("/info.fcgi", WEB[0][1]("Rack B"))[0], 200)
        self.assertEqual(one("admin", "info location Hall-3"), "OK\n")
        self.assertIn('"Outlet-9"', set_(E + ".4.1.3.1", "s", "Outlet-9"))
        with open(PDU + "info.json") as f:
            self.assertEqual(json.load(f)["address"], "Hall-3")


class OlderFiles(unittest.TestCase):
    def test_console_shows_stored_control_characters_escaped(self):
        write_json(PDU + "inputs.json", dict(INPUTS, din=["Door\x1b[2J;1;0;0;0;1;1;0", "din2;0;0;0;0;0;2;9"]))
        write_json(PDU + "info.json", {"name": "Rack\x1b]0;x\x07", "address": "Hall\r2", "owner": "ops",
                                       "responsible": "", "installer": ""})
        try:
            din, info = cli("admin", "input din 1", "info")
        finally:
            write_json(PDU + "inputs.json", INPUTS)
        self.assertIn("Door\\x1b[2J", din)
        self.assertIn("Rack\\x1b]0;x\\x07", info)
        # A lone carriage return would let the rest of the line overwrite the view.
        self.assertIn("Hall\\x0d2", info)
        for text in (din, info):
            self.assertNotIn("\x1b", text)
            self.assertNotIn("\x07", text)


if __name__ == "__main__":
    unittest.main()
