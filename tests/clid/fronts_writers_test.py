"""Two front ends change different fields of one settings file at once, round
after round: the web and the console, the web and SNMP, the console and SNMP.
In each round a third writer (the test, as relayd or another page would) holds
the file's change lock between its load and its save while both changes come
in: each front end answered its change as done, so both are in the file after
the round, on top of the third writer's save."""
import fcntl
import json
import os
import subprocess
import threading
import unittest

from clidkit import one, write_json
from e2ekit import at_once, bound, lock_waiters, settings_lock  # noqa: E402
from snmpkit import Snmpd, get, set_, wait_for
from webdkit import Webd, curl, setup, token_of, write_http_settings

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
SCRIPTS = "/home/scriptuser/scripts"
ROUNDS = 8
CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rwcommunity private
rocommunity public
"""
webd = Webd()
snmpd = Snmpd(CONF)
TOKEN = []


def stored(name):
    with open(PDU + name) as f:
        return json.load(f)


def web(path, body):
    status, _, reply = curl(BASE + path, method="POST", data=json.dumps(body), token=TOKEN[0],
                            headers=["Content-Type: application/json"])
    assert status == 200, (path, status, reply)
    return "done"


def console(line):
    answer = one("admin", line)
    assert answer == "OK\n", (line, answer)
    return "done"


def snmp(oid, typ, value):
    out = set_(oid, typ, value, retries=0)  # a set sent twice would turn the guard over twice
    assert str(value) in out, (oid, value, out)
    return "done"


def under_a_third_writer(name, *jobs):
    """Runs the jobs at once while this test holds the file's change lock: it
    loaded the file before them and saves it once they are done or wait for
    the lock. The file as it loaded it."""
    lock = settings_lock(PDU + name)
    os.makedirs(os.path.dirname(lock), mode=0o700, exist_ok=True)
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    done, failed = [], []

    def tracked(job):
        try:
            return job()
        finally:
            done.append(job)

    def run():
        try:
            at_once(*[lambda j=j: tracked(j) for j in jobs])
        except AssertionError as e:
            failed.append(e)
    runner = threading.Thread(target=run)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        held = stored(name)
        runner.start()
        wait_for(lambda: len(done) == len(jobs) or lock_waiters(lock) == len(jobs) - len(done), bound(30),
                 "both writers done or waiting")
        write_json(PDU + name, held)
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    runner.join(bound(120))
    assert not failed, failed
    return held


# file, first writer, second writer, what each left in the file (round r,
# the file as the third writer loaded it)
CASES = [
    ("guard.json, web and console", "guard.json",
     lambda r: web("/alarm.fcgi", {"delay": 10 + r, "time": 30 + r}),
     lambda r: console("guard " + ("on" if r % 2 == 0 else "off")),
     lambda f, r: (f["alarm"]["delay"], f["alarm"]["time"], f["enabled"]),
     lambda r, held: (10 + r, 30 + r, r % 2 == 0)),
    ("guard.json, web and SNMP", "guard.json",
     lambda r: web("/alarm.fcgi", {"delay": 50 + r, "time": 70 + r}),
     lambda r: snmp("PDU-CONTROLLER-MIB::guard.0", "i", 1),
     lambda f, r: (f["alarm"]["delay"], f["alarm"]["time"], f["enabled"]),
     # SNMP's guard object turns the guard over.
     lambda r, held: (50 + r, 70 + r, not held["enabled"])),
    ("scripts.json, web and console", "scripts.json",
     lambda r: web("/script_settings.fcgi", {"num": 1, "comment": "w%d" % r, "restartOnFail": r % 2 == 0}),
     lambda r: console("scripts 2 comment c%d" % r),
     lambda f, r: (f["scripts"][0]["comment"], f["scripts"][0]["restartOnFail"], f["scripts"][1]["comment"]),
     lambda r, held: ("w%d" % r, r % 2 == 0, "c%d" % r)),
    ("info.json, console and SNMP", "info.json",
     lambda r: console("info contact c%d" % r),
     lambda r: snmp("SNMPv2-MIB::sysName.0", "s", "s%d" % r),
     lambda f, r: (f["owner"], f["name"]),
     lambda r, held: ("c%d" % r, "s%d" % r)),
]


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup"], check=True)
    setup()
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    write_json(PDU + "guard.json", {"enabled": False, "alarm": {"delay": 1, "time": 1}})
    write_json(PDU + "info.json", {"name": "Rack", "address": "Hall", "owner": "ops", "responsible": "",
                                   "installer": ""})
    os.makedirs(SCRIPTS, exist_ok=True)
    names = ("one.py", "two.py")
    for n in names:
        with open(os.path.join(SCRIPTS, n), "w") as f:
            f.write("print('%s')\n" % n)
    write_json(PDU + "scripts.json", {"scripts": [{"enabled": False, "name": n, "comment": "", "restartOnFail": False,
                                                   "hidden": False} for n in names]})
    webd.start()
    TOKEN.append(token_of())
    snmpd.start()
    snmpd.wait_ready()
    wait_for(lambda: get("PDU-CONTROLLER-MIB::controllerName.0") == "Rack", bound(20), "snmpd with the module")


def tearDownModule():
    snmpd.stop()
    webd.stop()


class TwoFrontEnds(unittest.TestCase):
    def test_both_changes_stay(self):
        for case, name, first, second, fields, expected in CASES:
            with self.subTest(case):
                for r in range(ROUNDS):
                    held = under_a_third_writer(name, lambda: first(r), lambda: second(r))
                    self.assertEqual(fields(stored(name), r), expected(r, held), "%s, round %d" % (case, r))


if __name__ == "__main__":
    unittest.main()
