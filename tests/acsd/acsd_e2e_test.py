"""acsd end to end: the request channel from the readers' side, a stand-in
for extdevd's command channel (extdevpeer: it records the lock commands,
answers them and keeps the card list as the lock driver does), and the
reports written with reportfixture."""
import json
import os
import re
import socket
import stat
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import SANDBOX, log_text, wait_for, wait_log, write_json  # noqa: E402
from e2ekit import bound  # noqa: E402

PEER_LOG = "/tmp/extdevpeer.log"
ACS = "/home/system/settings/pdu/acs.json"
CARDS = "/home/system/state/devices/lock4.json"
CARD_OPEN, CARD_CLEAR, CARD_ADD, CARD_DELETE = 1, 2, 3, 4


def peer_lines():
    try:
        with open(PEER_LOG) as f:
            return [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        return []


def commands(after=0):
    """The lock commands the peer served, from the `after`-th on."""
    return [l for l in peer_lines() if "code" in l][after:]


def acs_settings(users, lock=4, traps=True, button=-1):
    write_json(ACS, {"traps": traps,
                     "doors": [{"name": "d", "readers": [3, 4], "lock": lock, "sensor": 4, "hasButton": button >= 0,
                                "button": button, "device2FA": -1}],
                     "doorGroups": [], "zones": [{"name": "z", "doors": [0], "doorGroups": []}],
                     "users": users})


def user(name, card, pin="", zones=(0,)):
    return {"name": name, "cardID": card, "cardType": 1, "password": pin, "zones": list(zones)}


def reports(lock_status=1, lock_open=0, error=0, button=0, published=True):
    subprocess.run(["reportfixture", "write", "-"], check=True, input=json.dumps([
        {"report": "inputs", "lastTimeUpdated": 1700000000,
         "dins": [{"name": "exit", "uri": 201, "type": 8, "state": 9 if button else 10, "level": button}]},
        {"report": "extdev", "lastTimeUpdated": 1700000000 if published else 0,
         "device": [{"name": "lock", "type": 4, "uri": 4, "state": 10 + (3 if lock_open else 1),
                     "lockStatus": lock_status, "lockOpen": lock_open, "error": error}]}]).encode())


def request(kind, reader=0, card=0, card_type=0, password=b"", answer=0, reply=b""):
    b = bytearray(304)
    struct.pack_into("<iiQI", b, 0, kind, reader, card, card_type)
    b[20:20 + len(password)] = password[:20]
    b[40] = answer
    b[44:44 + len(reply)] = reply
    return bytes(b)


def send(data):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(data, "/tmp/acsd.sock")
    s.close()


def door_states():
    path = "/tmp/acs-test-reply.sock"
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(bound(3))
    s.sendto(request(2, answer=1, reply=path.encode()), "/tmp/acsd-mon.sock")
    data = s.recv(2000)
    s.close()
    os.unlink(path)
    assert len(data) == 1456, len(data)
    n = data[8]
    doors = []
    for i in range(n):
        o = 16 + 72 * i
        status = struct.unpack_from("<I", data, o)[0]
        name = data[o + 4:o + 25].split(b"\0")[0].decode()
        sensor, lock = struct.unpack_from("<II", data, o + 28)
        doors.append({"name": name, "status": status, "sensor": sensor, "lock": lock, "broken": data[o + 36]})
    return doors


_passes = [0]


def main_passes(n=2):
    """Returns once acsd's main thread has served n more requests: the pass
    that serves the second copied the reports after this call began, and
    every earlier request is done (one request a pass, in order)."""
    for _ in range(n):
        _passes[0] += 1
        card = 900000 + _passes[0]
        mark = len(log_text())
        send(request(1, reader=99, card=card, card_type=1))
        wait_log("Unknown card #%d(" % card, mark)


procs = []


def setUpModule():
    os.makedirs("/home/system/state/devices", exist_ok=True)
    subprocess.run(["extdevpeer", "setup"], check=True)
    acs_settings([user("u", 1001, "1234")])
    peer = subprocess.Popen(["extdevpeer", "serve", PEER_LOG], stdout=subprocess.PIPE)
    procs.append(peer)
    assert peer.stdout.readline().strip() == b"ready"
    procs.append(subprocess.Popen(["acsd"]))
    wait_log("[ACS]: Started")


def tearDownModule():
    for p in reversed(procs):
        p.send_signal(2)
        try:
            p.wait(timeout=bound(30))
        except subprocess.TimeoutExpired:
            p.kill()


class Acsd(unittest.TestCase):
    def test_1_no_doors_before_the_report_then_provisioning(self):
        self.assertEqual(door_states(), [])
        adds = wait_for(lambda: [c for c in commands() if c["code"] == CARD_ADD], bound(15), "card add")
        self.assertEqual(len(adds), 1)
        self.assertEqual((adds[0]["indexes"], adds[0]["card"], adds[0]["name"]), ([1], 1001, "u"))
        wait_log('(F) ACS: Card 1001(mifare_classic),u was added to device "lock"')
        with open(CARDS) as f:
            self.assertEqual(json.load(f)["cards"], [{"cardID": 1001, "cardType": 1, "employeeName": "u"}])

    def test_2_pin_at_the_keypad(self):
        mark, n = len(log_text()), len(commands())
        reports()
        wait_for(lambda: door_states(), bound(10), "door states")
        send(request(0, reader=3, password=b"1234"))
        wait_log('(F) ACS: User "u" entered password, reader "keypad". Access is allowed', mark)
        wait_log('(F) ACS: User "u" unlocked the door "d" by password', mark)
        wait_for(lambda: [c for c in commands(n) if c["code"] == CARD_OPEN], bound(10), "open request")
        main_passes()
        opens = [c for c in commands(n) if c["code"] == CARD_OPEN]
        self.assertEqual(len(opens), 1)
        self.assertEqual(opens[0]["indexes"], [1])
        traps = wait_for(lambda: [l for l in peer_lines() if l.get("trap") == 25 and "entered password" in l["text"]],
                         bound(10), "trap 25")
        self.assertEqual(traps[0]["index"], 0)
        self.assertNotIn("1234", log_text()[mark:])

    def test_3_cards(self):
        mark, n = len(log_text()), len(commands())
        send(request(1, reader=3, card=42, card_type=1))
        wait_log('(F) ACS: Unknown card #42(mifare_classic) was swiped, reader "keypad"', mark)
        send(request(1, reader=6, card=1001, card_type=1))
        wait_log('(F) ACS: User "u" swiped card #1001(mifare_classic), reader "therm". Access is denied', mark)
        send(request(1, reader=4, card=1001, card_type=1))
        wait_log('(F) ACS: User "u" unlocked the door "d" by card #1001(mifare_classic)', mark)
        send(request(7, reader=3, password=b"1234"))   # an unknown type is ignored
        main_passes()
        self.assertEqual([c for c in commands(n) if c["code"] == CARD_OPEN], [])

    def test_4_door_states_and_their_events(self):
        mark = len(log_text())
        reports(lock_status=2, lock_open=1)
        wait_log('(F) ACS: Door "d" is unlocked', mark)
        reports(lock_status=3, lock_open=1)
        wait_log('(F) ACS: Door "d" is opened', mark)
        doors = door_states()
        self.assertEqual(doors[0]["name"], "d")
        self.assertEqual((doors[0]["sensor"], doors[0]["lock"]), (2, 1))
        reports()
        wait_log('(F) ACS: Door "d" is closed', mark)

    def test_5_exit_button_opens_once_per_press(self):
        mark, n = len(log_text()), len(commands())
        acs_settings([user("u", 1001, "1234")], button=201)
        wait_log("Applying ACS settings", mark)
        reports(button=1)
        wait_log('(F) ACS: Door "d" is opened by exit button', mark)
        main_passes()   # held
        reports(button=0)
        main_passes()
        reports(button=1)
        wait_for(lambda: log_text()[mark:].count('Door "d" is opened by exit button') == 2, bound(10), "second press")
        main_passes()
        self.assertEqual(log_text()[mark:].count('Door "d" is opened by exit button'), 2)
        opens = [c for c in commands(n) if c["code"] == CARD_OPEN]
        self.assertEqual(len(opens), 2)
        reports()

    def test_6_rename_deletes_then_adds(self):
        n = len(commands())
        acs_settings([user("renamed", 1001, "1234")])
        got = wait_for(lambda: [c for c in commands(n) if c["code"] in (CARD_ADD, CARD_DELETE)]
                       if len(commands(n)) >= 2 else None, bound(15), "delete and add")
        self.assertEqual([(c["code"], c["card"]) for c in got], [(CARD_DELETE, 1001), (CARD_ADD, 1001)])
        self.assertEqual(got[1]["name"], "renamed")

    def test_7_inconsistent_lock_is_cleared_and_provisioned_again(self):
        mark, n = len(log_text()), len(commands())
        reports(error=1)
        wait_log('ACS: Inconsistent data in VAR-LOCK "lock" (door "d"), clearing cards', mark)
        reports(error=0)
        got = wait_for(lambda: [c["code"] for c in commands(n)] if CARD_ADD in [c["code"] for c in commands(n)]
                       else None, bound(15), "provisioned again")
        self.assertEqual(got[0], CARD_CLEAR, commands(n))
        self.assertIn(CARD_ADD, got)

    def test_8_lock_naming_a_thermometer(self):
        mark = len(log_text())
        acs_settings([user("renamed", 1001, "1234")], lock=6)
        wait_log('ACS: Lock device of door "d" is not found or invalid', mark)
        def saved_lock():
            with open(ACS) as f:
                return json.load(f)["doors"][0]["lock"] == -1
        wait_for(saved_lock, bound(10), "the saved lock -1")
        # Saved by acsd: readable by its owner only (it holds the PINs).
        self.assertEqual(os.stat(ACS).st_mode & 0o777, 0o600)

    @unittest.skipUnless(any(l.startswith("scriptuser:") for l in open("/etc/passwd")),
                         "the sandbox maps no second account")
    def test_9_restarts_while_another_account_plants_at_the_names(self):
        # The scripts account puts a FIFO or a folder at both socket names
        # again as soon as they are free, as fast as it can: each of 20
        # starts binds at once and serves.
        planter = subprocess.Popen(
            [sys.executable, "-c",
             "import os, sys\n"
             "names = ['/tmp/acsd.sock', '/tmp/acsd-mon.sock']\n"
             "while True:\n"
             "    for i, n in enumerate(names):\n"
             "        try:\n"
             "            os.mkfifo(n) if i else os.mkdir(n)\n"
             "        except OSError:\n"
             "            pass\n"],
            user=4100, group=4100, extra_groups=[], cwd="/tmp")
        try:
            for turn in range(20):
                procs[1].send_signal(2)
                procs[1].wait(timeout=bound(30))
                mark = len(log_text())
                procs[1] = subprocess.Popen(["acsd"])
                wait_log("[ACS]: Started", mark)
                self.assertNotIn("Can't init ACS server sockets", log_text()[mark:], "start %d" % turn)
                for path in ("/tmp/acsd.sock", "/tmp/acsd-mon.sock"):
                    st = os.lstat(path)
                    self.assertTrue(stat.S_ISSOCK(st.st_mode) and st.st_uid == 0, "start %d: %s" % (turn, path))
                # Served: the doors once its first pass has read its settings.
                wait_for(lambda: [d["name"] for d in door_states()] == ["d"], bound(10),
                         "start %d: the door's state from acsd-mon" % turn)
        finally:
            planter.kill()
            planter.wait()


if __name__ == "__main__":
    unittest.main()
