"""Two writers of one settings file at once, as separate processes: console
and console, web and console, web and extdevd's own store of a device's
settings, the serial lines from the web and the console. One writer is held at its question while the other completes, and
loops of truly concurrent changes follow: every change of either writer is in
the file at the end, and no account is removed that nobody asked to remove."""
import fcntl
import json
import os
import pwd
import signal
import subprocess
import tempfile
import threading
import unittest

from clidkit import cli, log_text, one, start_pdusim, wait_for, write_json
from e2ekit import WAIT, at_once, bound, lock_waiters, settings_lock, sigstop, terminal  # noqa: E402
from webdkit import Webd, curl, setup, token_of, write_http_settings

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
PROMPT = r"admin@[0-9]*> "
ROUNDS = 12
webd = Webd()
services = {}
TOKEN = []

SCENARIO = {"lines": [
    {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "format": "8N1", "devices": [
        {"type": "cardlock", "id": "lock", "address": 5},
        {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2}]}]}
# The card lock and the flood sensor on line 2; inputs past the board's two.
DEVICES = [("Door lock;1;1;0;0;0;2;4;2", {"id": 5, "open_timeout": 8}),
           ("Leak;1;2;0;0;0;2;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600})]
INPUTS = {"ob": ["Hit sensor;1;0;0;0;0;2;0"],
          "din": ["din%d;0;0;0;0;0;2;%d" % (k, 7 if k == 5 else 9) for k in range(1, 6)],
          "ain": ["pin;1;0;0;0;0;0;3"]}


def stored(name):
    with open(PDU + name) as f:
        return json.load(f)


def user_names():
    return [u["name"] for u in stored("users.json")["users"]]


def account(name):
    try:
        return pwd.getpwnam(name).pw_shell == "/usr/bin/clid"
    except KeyError:
        return False


def console():
    """An interactive console session on a terminal of its own."""
    c = terminal("clid", env=dict(os.environ, USER="admin"), encoding="utf-8", timeout=bound(30))
    c.expect(PROMPT)
    return c


def request(method, path, body=None):
    headers = ["Content-Type: application/json"] if body is not None else []
    data = body if body is None or isinstance(body, str) else json.dumps(body)
    status, _, reply = curl(BASE + path, method=method, data=data, token=TOKEN[0], headers=headers)
    return status, reply


def web_ok(method, path, body=None):
    status, reply = request(method, path, body)
    assert status == 200, (method, path, status, reply)
    return json.loads(reply) if reply.startswith("{") else reply


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup"], check=True)
    setup()
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    line = {"parity": 0, "stopbit": 1, "datalen": 8, "transparent": False, "hw": 2, "tt": 1}
    write_json(PDU + "serial.json", {"serial": [
        dict(line, type="RS485", baud=115200, port=60000, ro=True, hw=1),
        dict(line, type="RS485", baud=9600, port=60001, ro=False),
        dict(line, type="RS485", baud=19200, port=60002, ro=False),
        dict(line, type="RS232", baud=9600, port=60003, ro=False)]})
    os.makedirs(PDU + "devices", exist_ok=True)
    for n, (_, t) in enumerate(DEVICES, 1):
        write_json(PDU + "devices/%d.json" % n, t)
    write_json(PDU + "devices.json", {"devices": [e for e, _ in DEVICES]})
    write_json(PDU + "inputs.json", INPUTS)
    os.makedirs(PDU + "inputs/ob", exist_ok=True)
    os.makedirs(PDU + "inputs/din", exist_ok=True)
    write_json(PDU + "inputs/ob/1.json", {"impact_duration": 10, "impact_strength": 10})
    write_json(PDU + "inputs/din/5.json", {})
    scenario = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(SCENARIO, scenario)
    scenario.close()
    services["pdusim"] = start_pdusim(scenario.name)
    services["extdevd"] = subprocess.Popen(["extdevd"])
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()
    for p in services.values():
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
            p.wait(bound(30))


class Users(unittest.TestCase):
    def test_console_waiting_at_its_question_keeps_the_other_consoles_user(self):
        mark = len(log_text())
        a = console()
        self.addCleanup(a.close)
        a.sendline("user add carol")
        a.expect(r"add a new user carol \(Y/N\): ")
        self.assertTrue(cli("admin", "user add dave", "Y")[0].endswith("OK\n"))
        self.assertIn("dave", user_names())
        a.sendline("Y")
        a.expect(PROMPT)
        self.assertIn("OK", a.before)
        self.assertIn("carol", user_names())
        self.assertIn("dave", user_names(), "the other session's user stays")
        self.assertTrue(account("carol") and account("dave"))
        self.assertFalse([l for l in log_text()[mark:].splitlines() if "userdel" in l],
                         "no account removed that nobody asked to remove")

    def test_console_waiting_at_its_question_keeps_the_web_user(self):
        a = console()
        self.addCleanup(a.close)
        a.sendline("user add frank")
        a.expect(r"add a new user frank \(Y/N\): ")
        web_ok("POST", "/user_add.fcgi", {"name": "erin", "role": "user", "comment": "web", "pass": "Erin-pass1"})
        a.sendline("Y")
        a.expect(PROMPT)
        self.assertIn("OK", a.before)
        self.assertTrue({"erin", "frank"} <= set(user_names()))
        self.assertTrue(account("erin") and account("frank"))
        # A removal asked at the console waits at its question while the web
        # changes another user: only the removed user's account goes.
        a.sendline("user frank remove")
        a.expect(r"delete user frank \(Y/N\): ")
        users = web_ok("GET", "/users.fcgi")["users"]
        num = [u["name"] for u in users].index("erin") + 1
        web_ok("POST", "/user_config.fcgi?num=%d" % num, {"name": "erin", "role": "user", "comment": "kept"})
        a.sendline("Y")
        a.expect(PROMPT)
        self.assertNotIn("frank", user_names())
        self.assertFalse(account("frank"))
        self.assertTrue(account("erin"))
        self.assertEqual([u["comment"] for u in stored("users.json")["users"] if u["name"] == "erin"], ["kept"])

    def test_web_and_console_changing_users_at_once(self):
        for name in ("ulla", "uwe"):
            if name not in user_names():
                self.assertTrue(cli("admin", "user add " + name, "Y")[0].endswith("OK\n"))
        for r in range(ROUNDS):
            num = user_names().index("uwe") + 1
            console_answer, _ = at_once(
                lambda: one("admin", "user ulla comment c%d" % r),
                lambda: web_ok("POST", "/user_config.fcgi?num=%d" % num,
                               {"name": "uwe", "role": "user", "comment": "w%d" % r}))
            self.assertEqual(console_answer, "OK\n")
            comments = {u["name"]: u["comment"] for u in stored("users.json")["users"]}
            self.assertEqual((comments["ulla"], comments["uwe"]), ("c%d" % r, "w%d" % r), "round %d" % r)


class Acs(unittest.TestCase):
    def test_console_waiting_at_its_prompt_keeps_the_other_consoles_user(self):
        a = console()
        self.addCleanup(a.close)
        a.sendline("acs zone add")
        a.expect("Enter access zone name:")
        self.assertEqual(one("admin", "acs user add Bob 4242"), "OK\n")
        a.sendline("Z1")
        a.expect(PROMPT)
        self.assertIn("OK", a.before)
        acs = stored("acs.json")
        self.assertEqual([z["name"] for z in acs["zones"]], ["Z1"])
        self.assertEqual([u["name"] for u in acs["users"]], ["Bob"])

    def test_web_and_console_adding_at_once(self):
        for r in range(ROUNDS):
            answer, _ = at_once(lambda: one("admin", "acs user add c%d %d" % (r, 1000 + r)),
                                lambda: web_ok("POST", "/acs_zone_add.fcgi", {"name": "w%d" % r}))
            self.assertEqual(answer, "OK\n")
            acs = stored("acs.json")
            self.assertIn("c%d" % r, [u["name"] for u in acs["users"]], "round %d" % r)
            self.assertIn("w%d" % r, [z["name"] for z in acs["zones"]], "round %d" % r)


def device_conf(num):
    return web_ok("GET", "/device-conf.fcgi?num=%d" % num)


class Devices(unittest.TestCase):
    def test_web_and_console_changing_one_device_at_once(self):
        for r in range(ROUNDS):
            conf = device_conf(2)
            conf["alarmdelay"] = 10 + r
            answer, _ = at_once(lambda: one("admin", "device 2 name Leak%d" % r),
                                lambda: web_ok("POST", "/device-conf.fcgi?num=2", conf))
            self.assertEqual(answer, "OK\n")
            self.assertEqual(stored("devices.json")["devices"][1].split(";")[0], "Leak%d" % r, "round %d" % r)
            self.assertEqual(stored("devices/2.json")["alarmdelay"], 10 + r, "round %d" % r)

    def test_web_change_and_the_devices_own_store_both_stay(self):
        # The lock of a door: its page keeps the second factor, the web changes
        # the open time. The lock's second factor set to an input that is no
        # second factor is dropped again by the lock itself at its next poll,
        # and stored at the end of that poll pass as the lock's own change.
        # extdevd is held in that pass (the silent flood sensor after the lock
        # makes it long) while the web saves.
        if not stored("acs.json")["doors"]:
            web_ok("POST", "/acs_door_add.fcgi", {"name": "Front", "reader_ids": [1], "lock_id": 1, "door_sensor": 1,
                                                  "has_button": False, "device2FA": ""})
        wait_for(lambda: subprocess.run(["extdevctl", "cardmenu-clear", "0"], capture_output=True,
                                        text=True).stdout.strip() == "done", bound(30), "extdevd running the lock")
        self.assertEqual(subprocess.run(["pdusimctl", "dev", "unplug", "2", "flood"], capture_output=True,
                                        text=True).stdout.strip(), "ok")
        self.addCleanup(subprocess.run, ["pdusimctl", "dev", "plug", "2", "flood"], capture_output=True)
        extdevd = services["extdevd"]
        dropped = "wrong 2FA device selected (uri= 301)"
        for r in range(ROUNDS):
            seen = log_text().count(dropped)
            assign = subprocess.run(["extdevctl", "2fa-assign", "0", "301"], capture_output=True, text=True)
            stop_between_changes(extdevd)
            try:
                self.assertEqual(assign.stdout.strip(), "done", "round %d" % r)
                conf = device_conf(1)
                conf["open_timeout"] = 6 + r
                web_ok("POST", "/device-conf.fcgi?num=1", conf)
            finally:
                extdevd.send_signal(signal.SIGCONT)
            wait_for(lambda: log_text().count(dropped) > seen and stored("devices/1.json")["device2FA"] == -1, bound(30),
                     "the lock's own change in round %d" % r)
            self.assertEqual(stored("devices/1.json")["open_timeout"], 6 + r, "the web's change in round %d" % r)


def change_locks_held(pid):
    """Settings change locks the process holds (from /proc/locks)."""
    locks = "/run/pdu/locks"
    inodes = set()
    for name in os.listdir(locks) if os.path.isdir(locks) else ():
        if name.startswith("settings"):
            st = os.stat(os.path.join(locks, name))
            inodes.add("%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino))
    with open("/proc/locks") as f:
        rows = [line.split() for line in f if "->" not in line]
    return sum(1 for r in rows if len(r) > 5 and r[1] == "FLOCK" and r[4] == str(pid) and r[5] in inodes)


def stop_between_changes(proc):
    """Stops a service at a moment it holds no settings change lock: stopped
    while storing a change of its own, it would hold every writer of that
    file until it goes on."""
    pid = proc.pid
    for _ in range(100):
        sigstop(proc)
        if not change_locks_held(pid):
            return
        proc.send_signal(signal.SIGCONT)
        wait_for(lambda: not change_locks_held(pid), bound(10), "pid %d done with its change" % pid)
    raise AssertionError("pid %d always stopped while changing settings" % pid)


class Serial(unittest.TestCase):
    def test_changes_wait_for_a_writer_between_its_load_and_its_save(self):
        # A third writer (relayd's line reservation does this) holds the
        # change lock from its load to its save: the web's and the console's
        # changes wait for it and go onto what it stored.
        lock = settings_lock(PDU + "serial.json")
        os.makedirs(os.path.dirname(lock), mode=0o700, exist_ok=True)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        line2 = {"num": 2, "baud": 57600, "parity": 0, "stopbit": 1, "datalen": 8, "transparent": False,
                 "port": 60001, "tt": 1}
        done = []
        writers = [threading.Thread(target=lambda: done.append(one("admin", "interface 3 baud 38400"))),
                   threading.Thread(target=lambda: done.append(web_ok("POST", "/serial.fcgi", line2)))]
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            held = stored("serial.json")
            for t in writers:
                t.start()
            wait_for(lambda: len(done) == 2 or lock_waiters(lock) == 2, bound(30), "both writers done or waiting")
            held["serial"][3]["baud"] = 19200
            write_json(PDU + "serial.json", held)
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
        for t in writers:
            t.join(WAIT)
        lines = stored("serial.json")["serial"]
        self.assertEqual([line["baud"] for line in lines[1:]], [57600, 38400, 19200])

    def test_web_and_console_changing_two_lines_at_once(self):
        bauds = (9600, 19200, 38400, 57600, 115200)
        for r in range(ROUNDS):
            web_baud, console_baud = bauds[r % 5], bauds[(r + 2) % 5]
            line2 = {"num": 2, "baud": web_baud, "parity": 0, "stopbit": 1, "datalen": 8, "transparent": False,
                     "port": 60001, "tt": 1}
            answer, _ = at_once(lambda: one("admin", "interface 3 baud %d" % console_baud),
                                lambda: web_ok("POST", "/serial.fcgi", line2))
            self.assertEqual(answer, "OK\n")
            lines = stored("serial.json")["serial"]
            self.assertEqual(lines[1]["baud"], web_baud, "the web's change in round %d" % r)
            self.assertEqual(lines[2]["baud"], console_baud, "the console's change in round %d" % r)


class Inputs(unittest.TestCase):
    def test_web_and_console_changing_inputs_at_once(self):
        # Digital inputs 4 and 5 lie past the board's two: the settings keep them.
        for r in range(ROUNDS):
            body = {"temp_warn_low": 0, "temp_warn_high": 20 + r, "temp_alarm_low": -20, "temp_alarm_high": 50,
                    "temp_hyst": 2, "humid_warn_low": 20, "humid_warn_high": 65, "humid_alarm_low": 10,
                    "humid_alarm_high": 75, "humid_hyst": 5}
            answer, _ = at_once(lambda: one("admin", "input din 4 name Door%d" % r),
                                lambda: web_ok("POST", "/input-conf.fcgi?num=5", body))
            self.assertEqual(answer, "OK\n")
            inputs = stored("inputs.json")
            self.assertEqual(len(inputs["din"]), 5)
            self.assertEqual(inputs["din"][3].split(";")[0], "Door%d" % r, "round %d" % r)
            self.assertEqual(stored("inputs/din/5.json")["temp_warn_high"], 20 + r, "round %d" % r)


if __name__ == "__main__":
    unittest.main()
