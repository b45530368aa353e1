"""Access control from both fronts with the real service: pdusim's line 2
(card lock L1 and keypad panel K1, each behind a door hub), extdevd, acsd,
webd and the console in one sandbox. A change saved through curl or the
console reaches the lock (its card frames) without a restart; a swipe and a
PIN typed at the panel are decided by what was saved; the door monitor
follows acsd's door states and keeps the last ones when acsd stops; a user
brought back from the settings archive gets her card again; no PIN reaches
a log."""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

from webdkit import SOURCE, Webd, curl, log_text, setup, start_pdusim, token_of, wait_for, wait_log, write_http_settings
from e2ekit import bound, settle  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "clid"))
from clidkit import cli  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
ACS = PDU + "acs.json"
LOCK_ADDRESS = 51   # the lock behind hub A: the hub's shift of 50 plus its lockAddr 1
SCENARIO = {"lines": [
    {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": True, "devices": [
        {"type": "doorhub", "id": "hubA", "address": 1, "sw": 263},
        {"type": "doorhub", "id": "hubB", "address": 2, "sw": 262},
        {"type": "cardlock", "id": "lock", "address": 9, "hub": "hubA"},
        {"type": "keypad", "id": "pad", "address": 9, "hub": "hubB"}]},
    {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
    {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]}
webd = Webd()
services = {}
TOKEN = []


def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))


def serial_line(n, baud, ro, kind="RS485"):
    return {"type": kind, "baud": baud, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60000 + n - 1,
            "transparent": False, "ro": ro, "hw": 2, "tt": 1}


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def setUpModule():
    # The console's accounts first: the web kit then sets the password its token takes.
    subprocess.run([SOURCE + "/sim/clid/setup"], check=True)
    setup()
    write(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write(PDU + "serial.json", {"serial": [serial_line(1, 115200, True), serial_line(2, 9600, False),
                                           serial_line(3, 19200, False), serial_line(4, 9600, False, "RS232")]})
    write(PDU + "devices.json", {"devices": ["Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2",
                                             "L1;1;3;1;1;1;2;4;2", "K1;1;4;0;0;0;2;5;2"]})
    write(PDU + "devices/1.json", {"id": 1, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 19200})
    write(PDU + "devices/2.json", {"id": 2, "baud": 9600, "lockAddr": 1, "displayAddr": 3, "devicesBaud": 19200})
    write(PDU + "devices/3.json", {"id": 1, "open_timeout": 2, "cards": "lockA.json", "dh": 1, "device2FA": -1})
    write(PDU + "devices/4.json", {"addr": 1, "dh": 2, "fields": [{"type": "sens", "icon": "power", "uri": -1}]})
    write("/home/system/state/devices/lockA.json", {"cards": []})
    write("/tmp/acs-scenario.json", SCENARIO)
    write_http_settings(http=True, logout=600)
    services["pdusim"] = start_pdusim("/tmp/acs-scenario.json")
    mark = len(log_text())
    services["extdevd"] = subprocess.Popen(["extdevd"])
    wait_log("[EXTDEV]: Started", mark, timeout=bound(20))
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()
    for name in ("acsd", "extdevd", "pdusim"):
        p = services.get(name)
        if p and p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def post(path, body=None):
    data = None if body is None else json.dumps(body)
    status, _, text = curl(BASE + path, method="POST", data=data, token=TOKEN[0],
                           headers=["Content-Type: application/json"] if body is not None else [])
    assert status == 200, (path, status, text)
    return text


def get(path):
    status, _, text = curl(BASE + path, token=TOKEN[0])
    assert status == 200, (path, status, text)
    return json.loads(text)


def open_writes():
    """Writes of the open value (0x33) to the lock's open register 0x2004."""
    frames = sim("framelog", "2").split(" | ")
    n = 0
    for f in frames:
        parts = f.split()
        if "in" in parts:
            hexed = parts[parts.index("in") + 1].lower()
            if hexed.startswith("%02x0620040033" % LOCK_ADDRESS):
                n += 1
    return n


def door(name="D1"):
    doors = [d for d in get("/acs_door_mon.fcgi")["doors"] if d["name"] == name]
    return doors[0] if doors else None


class WithAcsd(unittest.TestCase):
    """In order: each step builds on the one before."""

    def test_1_monitor_before_acsd(self):
        self.assertEqual(get("/acs_door_mon.fcgi"), {"doors": []})

    def test_2_web_change_reaches_the_lock(self):
        mark = len(log_text())
        services["acsd"] = subprocess.Popen(["acsd"])
        wait_log("[ACS]: Started", mark, timeout=bound(20))
        post("/acs_door_add.fcgi", {"name": "D1", "reader_ids": [4, 3], "lock_id": 3, "door_sensor": 3,
                                    "has_button": False, "device2FA": ""})
        post("/acs_zone_add.fcgi", {"name": "Z", "doors": ["D1"], "door_groups": []})
        sim("framelog", "2", "clear")
        mark = len(log_text())
        post("/acs_user_add.fcgi", {"name": "Ann", "password": "1234", "card_id": 513,
                                    "card_type": "mifare_classic", "zones": ["Z"]})
        wait_log('(F) ACS: Card 513(mifare_classic),Ann was added to device "L1"', mark, timeout=bound(20))
        self.assertIn("513", sim("dev", "get", "2", "lock", "cards"))
        # The card went to the lock over the line: frames addressed to it.
        self.assertTrue(any(" in %02x" % LOCK_ADDRESS in f.lower() for f in sim("framelog", "2").split(" | ")))
        # The lock's own swipe, then a PIN typed at the panel.
        sim("dev", "set", "2", "lock", "swipe", "513")
        wait_log('swiped card #513(mifare_classic), reader "L1". Access is allowed', mark)
        sim("framelog", "2", "clear")
        sim("dev", "set", "2", "pad", "pin", "1234")
        wait_log('(F) ACS: User "Ann" unlocked the door "D1" by password', mark)
        wait_for(lambda: open_writes() >= 1, bound(10), "the lock's open write")
        wait_for(lambda: (door() or {}).get("lock_state") == "unlocked", bound(10), "D1 unlocked on the monitor")
        wait_for(lambda: (door() or {}).get("lock_state") == "locked", bound(15), "D1 locked after the open time")
        # L1's door contact (1 open, 0 closed) is D1's opening sensor.
        sim("dev", "set", "2", "lock", "door", "1")
        wait_for(lambda: (door() or {}).get("sensor_state") == "opened", bound(15), "D1 opened on the monitor")
        sim("dev", "set", "2", "lock", "door", "0")
        wait_for(lambda: (door() or {}).get("sensor_state") == "closed", bound(15), "D1 closed on the monitor")
        self.assertEqual(get("/acs_door_mon.fcgi?num=1")["name"], "D1")
        status, _, text = curl(BASE + "/acs_door_mon.fcgi?num=x", token=TOKEN[0])
        self.assertEqual((status, text), (400, "Invalid door index\n"))

    def test_3_pin_kept_when_the_page_posts_back(self):
        user = get("/acs_user_config.fcgi?num=1")
        self.assertEqual(user["password"], "")
        post("/acs_user_config.fcgi?num=1", user)
        mark = len(log_text())
        sim("framelog", "2", "clear")
        sim("dev", "set", "2", "pad", "pin", "1234")
        wait_log('(F) ACS: User "Ann" unlocked the door "D1" by password', mark)

    def test_4_console_change_reaches_the_lock(self):
        mark = len(log_text())
        answers = cli("admin", "acs user add Bob 514 mifare_classic 5678", "acs user 2 zone add Z")
        self.assertEqual(answers, ["OK\n", "OK\n"])
        wait_log('(F) ACS: Card 514(mifare_classic),Bob was added to device "L1"', mark, timeout=bound(20))
        sim("dev", "set", "2", "pad", "pin", "5678")
        wait_log('(F) ACS: User "Bob" unlocked the door "D1" by password', mark)

    def test_5_delete_and_bring_back_from_the_archive(self):
        status, _, _ = curl(BASE + "/acs_export.fcgi", "-o", "/tmp/acs.sett", token=TOKEN[0])
        self.assertEqual(status, 200)
        mark = len(log_text())
        post("/acs_user_delete.fcgi?card=513")
        wait_log('(F) ACS: Card 513(mifare_classic),Ann was deleted from device "L1"', mark, timeout=bound(20))
        sim("dev", "set", "2", "lock", "swipe", "513")
        wait_log("Unknown card #513(", mark)
        mark = len(log_text())
        status, _, text = curl(BASE + "/acs_import.fcgi?withusers=1", "-F", "acs.sett=@/tmp/acs.sett",
                               token=TOKEN[0])
        self.assertEqual(status, 200, text)
        wait_log('(F) ACS: Card 513(mifare_classic),Ann was added to device "L1"', mark, timeout=bound(20))

    def test_5b_card_numbers_at_the_limits_through_every_front(self):
        """2^32-1 reaches the lock as itself; 2^32, 2^32+1001 (low 32 bits:
        1001) and 2^64-1 are refused by every front that sets a card, each with
        its bad-value error, and nothing changes; a stored larger number is
        left out of the lock with a line that says so, and a page posts it back
        unchanged."""
        held = sim("dev", "get", "2", "lock", "cards")
        self.assertEqual(held, "ok 513:12,514:12")
        bob = get("/acs_user_config.fcgi?name=Bob")

        def web(path, body):
            status, _, text = curl(BASE + path, method="POST", data=json.dumps(body), token=TOKEN[0],
                                   headers=["Content-Type: application/json"])
            return status == 200, text

        def console(*lines):
            answers = cli("admin", *lines)
            return all(a == "OK\n" for a in answers), answers[0]

        def archive(card):
            with open(ACS) as f:
                settings = json.load(f)
            settings["users"].append({"name": "Arc", "cardID": card, "cardType": 1, "password": "", "zones": [0]})
            os.makedirs("/tmp/limits", exist_ok=True)
            write("/tmp/limits/acs.json", settings)
            subprocess.run(["tar", "-czf", "/tmp/limits.sett", "-C", "/tmp/limits", "acs.json"], check=True)
            status, _, text = curl(BASE + "/acs_import.fcgi?withusers=1", "-F", "acs.sett=@/tmp/limits.sett",
                                   token=TOKEN[0])
            return status == 200, text

        web_error = 'json: cannot unmarshal number %d into field "card_id" of type uint32\n'
        console_error = "Bad card ID\nValue has a wrong format or is out of bounds\n"
        # front: (set the card, its bad-value answer, who holds an accepted card, how to undo it)
        fronts = {
            "web add": (lambda n: web("/acs_user_add.fcgi", {"name": "Web", "password": "", "card_id": n,
                                                             "card_type": "mifare_classic", "zones": ["Z"]}),
                        web_error, "Web", lambda: post("/acs_user_delete.fcgi?name=Web")),
            "web change": (lambda n: web("/acs_user_config.fcgi?name=Bob", dict(bob, card_id=n)), web_error, "Bob",
                           lambda: post("/acs_user_config.fcgi?name=Bob", bob)),
            "console add": (lambda n: console("acs user add Con %d mifare_classic" % n, "acs user 3 zone add Z"),
                            console_error, "Con", lambda: post("/acs_user_delete.fcgi?name=Con")),
            "console card": (lambda n: console("acs user 2 card %d mifare_classic" % n), console_error, "Bob",
                             lambda: post("/acs_user_config.fcgi?name=Bob", bob)),
            "archive": (archive, "Invalid ACS configuration format\n", "Arc",
                        lambda: post("/acs_user_delete.fcgi?name=Arc")),
        }
        for front, (set_card, bad_value, holder, undo) in fronts.items():
            for card in (2**32, 2**32 + 1001, 2**64 - 1):
                with self.subTest(front=front, card=card):
                    before = sha(ACS)
                    ok, answer = set_card(card)
                    self.assertFalse(ok)
                    self.assertEqual(answer, bad_value % card if "%d" in bad_value else bad_value)
                    self.assertEqual(sha(ACS), before)
            with self.subTest(front=front, card=2**32 - 1):
                mark = len(log_text())
                self.assertEqual(set_card(2**32 - 1)[0], True)
                wait_log('(F) ACS: Card 4294967295(mifare_classic),%s was added to device "L1"' % holder, mark,
                         timeout=bound(20))
                self.assertIn("4294967295:12", sim("dev", "get", "2", "lock", "cards"))
                mark = len(log_text())
                undo()
                wait_log('(F) ACS: Card 4294967295(mifare_classic),%s was deleted from device "L1"' % holder, mark,
                         timeout=bound(20))
                wait_for(lambda: sim("dev", "get", "2", "lock", "cards") == held, bound(20), "the lock as before")
        self.assertEqual(sim("dev", "get", "2", "lock", "cards"), held)

        # Stored beyond 32 bits (written by hand, as bare numbers): loaded as
        # written, left out of the lock, never anybody's 1001.
        with open(ACS) as f:
            settings = json.load(f)
        for name, card in (("Big", 2**32 + 1001), ("Huge", 2**64 - 1)):
            settings["users"].append({"name": name, "cardID": card, "cardType": 1, "password": "", "zones": [0]})
        mark = len(log_text())
        write(ACS + ".tmp", settings)
        os.rename(ACS + ".tmp", ACS)
        for name, card in (("Big", 2**32 + 1001), ("Huge", 2**64 - 1)):
            wait_log('ACS: Card %d of user "%s" is beyond the 32 bits of readers and locks: left out of the locks'
                     % (card, name), mark, timeout=bound(20))
        self.assertEqual(sim("dev", "get", "2", "lock", "cards"), held)
        big = get("/acs_user_config.fcgi?name=Huge")
        self.assertEqual(big["card_id"], 2**64 - 1)
        post("/acs_user_config.fcgi?name=Huge", big)   # posted back unchanged: kept
        with open(ACS) as f:
            self.assertEqual([u["cardID"] for u in json.load(f)["users"] if u["name"] == "Huge"],
                             ["18446744073709551615"])
        sim("dev", "set", "2", "lock", "swipe", "1001")
        wait_log("Unknown card #1001(", mark)
        post("/acs_user_delete.fcgi?name=Big")
        post("/acs_user_delete.fcgi?name=Huge")

    def test_6_monitor_keeps_the_last_states_without_acsd(self):
        wait_for(lambda: door() is not None, bound(5), "D1 on the monitor")
        services["acsd"].send_signal(2)
        self.assertEqual(services["acsd"].wait(timeout=bound(30)), 0)
        stamp = door()["dataTimestamp"]
        settle(2.5)   # two refreshes of the cache find no acsd
        self.assertEqual(door()["dataTimestamp"], stamp)
        self.assertEqual(door()["name"], "D1")

    def test_7_no_pin_in_any_log(self):
        text = log_text()
        for pin in ("1234", "5678"):
            self.assertNotIn(pin, text)


if __name__ == "__main__":
    unittest.main()
