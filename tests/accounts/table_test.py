"""The table of account changes (add, delete, rename, disable, role,
password, import, the users' reset and the reset of all settings) made through each front end (the web pages, the
console) against every place a session of the changed user lives: his web
token, the dashboard, device and update channels, the web camera stream, an
RTSP stream, SSH and telnet console sessions. After each change: the users
record, the account files, sign-in with the old and the new credentials,
which of his places ended (within a second of the answer) and which stay,
and that the places of another user and of the owner all stay. webd, sshd,
telnetd, usbcamd with pdusim's camera and tftpd-hpa in one sandbox."""
import os
import subprocess
import sys
import time
import unittest

from accountskit import (ADMIN, ENDS_WITHIN, PDU, CameraStream, Console, Rtsp, WebSocket, Webd, account, bound,
                         console_line, console_signs_in, entry, group, import_users, locked, setup, signin, user_num,
                         users, users_archive, valid, wait_for, web, write_json)
from usbcamdkit import CAMS, MJPEG_HD, Pdusim, Usbcamd, cams

TFTP_ROOT = "/run/tftp"
HTTP_SETTINGS = PDU + "http_https.json"
webd = Webd()
procs = []
TOKENS = {}
SOURCES = iter("127.0.%d.%d" % (a, b) for a in range(40, 60) for b in range(1, 250))
BYSTANDER = ("bea", "bea-pass-11")
# A user's places; the update channel is one for the whole controller (a
# new one takes the place of the last), so only the changed user holds one.
PLACES = ("token", "ws-mon", "ws-dev", "ws", "stream", "rtsp", "ssh", "telnet")
ALL = frozenset(PLACES)
# The places each change ends: a renamed user's web session follows his
# account under the new name; his RTSP sign-in and consoles knew the old
# name. A role without the camera right ends his RTSP stream.
ENDED = {"delete": ALL, "disable": ALL, "import": ALL, "reset": ALL, "reset all": ALL,
         "rename": frozenset({"rtsp", "ssh", "telnet"}), "role": frozenset({"rtsp"}), "password": frozenset()}


def setUpModule():
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/usbcamd/setup"], check=True)
    write_json(CAMS, cams((1, 30, 0, True)))
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    procs.append(Pdusim([MJPEG_HD]).start())
    procs.append(Usbcamd().start(wait_ports=(0,)))
    webd.start()
    TOKENS["admin"] = signin(*ADMIN)


def tearDownModule():
    assert webd.stop() == 0
    for p in reversed(procs):
        if isinstance(p, subprocess.Popen):
            p.terminate()
            p.wait(timeout=bound(10))
        else:
            p.stop()


def admin():
    return TOKENS["admin"]


def add(name, password, role="admin"):
    status, text = web("POST", "/user_add.fcgi", {"name": name, "role": role, "comment": "", "pass": password},
                       token=admin())
    assert status == 200, (name, status, text)


def open_places(name, password, kinds=PLACES):
    token = signin(name, password, next(SOURCES))
    assert token, "%s signs in" % name
    makers = {"token": lambda: token,
              "ws-mon": lambda: WebSocket("/ws-mon", token).open(),
              "ws-dev": lambda: WebSocket("/ws-dev?num=1", token).open(),
              "ws": lambda: WebSocket("/ws", token).open(),
              "stream": lambda: CameraStream(token).open(),
              "rtsp": lambda: Rtsp(name, password).open(),
              "ssh": lambda: Console("ssh", name, password).open(),
              "telnet": lambda: Console("telnet", name, password).open()}
    return {kind: makers[kind]() for kind in kinds}


def close_places(places):
    for place in places.values():
        if hasattr(place, "close"):
            place.close()


def ended(place, within):
    if isinstance(place, str):
        try:
            return wait_for(lambda: not valid(place), timeout=max(within, 0.05), what="the token refused")
        except AssertionError:
            return False
    return place.ended(within)


def alive(place):
    return valid(place) if isinstance(place, str) else place.alive()


def how_ended(place):
    """For a failure's message: a stream closed by the server or one gone silent."""
    if isinstance(place, str) or not hasattr(place, "received"):
        return ""
    return " (closed by the server)" if place.closed else " (silent, %d bytes so far)" % place.received


# ---- the changes: each (front end) -> the answer it gave -----------------------

def web_delete(t):
    return web("POST", "/user_delete.fcgi?num=%d" % user_num(t["name"]), token=admin())


def web_rename(t):
    return web("POST", "/user_config.fcgi?num=%d" % user_num(t["name"]), {"name": t["new"], "role": "", "comment": ""},
               token=admin())


def web_role(t):
    return web("POST", "/user_config.fcgi?num=%d" % user_num(t["name"]), {"name": t["name"], "role": "user",
                                                                         "comment": ""}, token=admin())


def web_password(t):
    return web("POST", "/user_changepass.fcgi?num=%d&pass=%s" % (user_num(t["name"]), t["newpass"]), token=admin())


def import_archive(t):
    return users_archive([entry("admin", role=1), entry(BYSTANDER[0], role=2), entry(t["fresh"], role=3)])


def web_import(t):
    return import_users(import_archive(t), admin())


def console_import(t):
    with open(os.path.join(TFTP_ROOT, "users.set"), "wb") as f:
        f.write(import_archive(t))
    return console_line("user import tftp users.set")


CHANGES = {
    ("add", "web"): lambda t: web("POST", "/user_add.fcgi", {"name": t["name"], "role": "operator", "comment": "",
                                                             "pass": t["password"]}, token=admin()),
    ("add", "console"): lambda t: console_line("user add %s" % t["name"], "Y"),
    ("delete", "web"): web_delete,
    ("delete", "console"): lambda t: console_line("user %s remove" % t["name"], "Y"),
    ("rename", "web"): web_rename,
    ("rename", "console"): lambda t: console_line("user %s rename %s" % (t["name"], t["new"])),
    ("disable", "web"): lambda t: web("POST", "/user_disable.fcgi?num=%d" % user_num(t["name"]), token=admin()),
    ("disable", "console"): lambda t: console_line("user %s off" % t["name"]),
    ("role", "web"): web_role,
    ("role", "console"): lambda t: console_line("user %s role observer" % t["name"]),
    ("password", "web"): web_password,
    ("password", "console"): lambda t: console_line("user %s password" % t["name"], t["newpass"], t["newpass"]),
    ("import", "web"): web_import,
    ("import", "console"): console_import,
    ("reset", "web"): lambda t: web("POST", "/config_reset.fcgi", {"users": True}, token=admin()),
    ("reset", "console"): lambda t: console_line("user default", "Y"),
    # Every group but the network, and every group: the web server's
    # settings go too, and its restart closes every connection.
    ("reset all", "web"): lambda t: web("GET", "/reset_settings.fcgi", token=admin()),
    ("reset all", "console"): lambda t: console_line("config reset all"),
}


def web_settings():
    """What tells webd that its settings changed: the file's identity and times."""
    try:
        st = os.stat(HTTP_SETTINGS)
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


def answered(change, front, answer):
    """The change was accepted: 200 on the web, OK at the console (a role
    change answers with its line)."""
    if front == "web":
        return answer[0] == 200
    done = "set new role" if change == "role" else "OK\n"
    return bool(answer) and done in answer[-1]


class Table(unittest.TestCase):
    maxDiff = None

    def row(self, change, front, n):
        name = "t%d" % n
        t = {"name": name, "password": "%s-pass-11" % name, "new": "u%d" % n, "newpass": "%s-pass-22" % name,
             "fresh": "n%d" % n}
        if self.short_idle:
            # Since the web server's settings went back to their defaults its
            # idle time is a few of the test build's minutes, which the
            # checks of the row before may have outlasted on a slow machine.
            TOKENS["admin"] = signin(*ADMIN)
        if change != "add":
            add(name, t["password"])
        if BYSTANDER[0] not in users():
            add(*BYSTANDER)
        places = {} if change == "add" else open_places(name, t["password"])
        # Another user's places and the owner's stay through every change
        # (the owner's through the resets too); each is opened once.
        if change == "reset all":
            # The web server's settings go back to their defaults too: a
            # short idle time (the test build's minutes) and a restart that
            # closes every connection. The owner's session is a fresh one.
            others = {"admin": open_places(*ADMIN, kinds=["token"])}
        else:
            others = {"admin": self.theirs("admin", ADMIN)}
        if change not in ("reset", "reset all"):
            others["bystander"] = self.theirs("bystander", BYSTANDER)
        try:
            self.change(change, front, t, places, others)
        finally:
            close_places(places)
            # What a row made goes with it, so that each row's change works
            # on its own user alone (an import removes every user its
            # archive does not list: the earlier rows' users would make it
            # eleven account removals more).
            for left in (name, t["new"], t["fresh"]):
                if left in users():
                    web("POST", "/user_delete.fcgi?num=%d" % user_num(left), token=admin())

    def theirs(self, who, credentials):
        if who not in self.kept:
            self.kept[who] = open_places(*credentials, kinds=[k for k in PLACES if k != "ws"])
            self.addCleanup(close_places, self.kept[who])
        return self.kept[who]

    def change(self, change, front, t, places, others):
        mark = webd.restart_mark()
        settings = web_settings()
        asked = time.monotonic()
        answer = CHANGES[(change, front)](t)
        answered_at = time.monotonic()
        self.assertTrue(answered(change, front, answer), answer)
        # Which of his places ended within a second of the answer, which stay.
        gone = ENDED.get(change, frozenset())
        ends = {}
        for kind, place in places.items():
            if kind in gone:
                self.assertTrue(ended(place, max(0.0, answered_at + ENDS_WITHIN - time.monotonic())),
                                "%s: ends within a second" % kind)
                ends[kind] = time.monotonic() - answered_at
            else:
                self.assertTrue(alive(place), "%s: stays%s" % (kind, how_ended(place)))
        if web_settings() != settings:
            # webd restarts its servers a moment after its settings change:
            # what comes next waits until they listen again.
            webd.wait_restart(mark, "HTTP server started")
        for who, theirs in others.items():
            for kind, place in theirs.items():
                self.assertTrue(alive(place), "%s's %s stays%s" % (who, kind, how_ended(place)))
        print("  %-8s %-7s answered in %.2f s; ended: %s; stayed: %s" % (
            change, front, answered_at - asked,
            ", ".join("%s %.2f s" % (k, v) for k, v in ends.items()) or "-",
            ", ".join(k for k in places if k not in ends) or "-"), file=sys.stderr)
        getattr(self, "after_" + change.replace(" ", "_"))(t, front, answer)

    # ---- the record, the account files and sign-in after each change ----------

    def signs_in(self, name, password):
        return bool(signin(name, password, next(SOURCES))) and console_signs_in("ssh", name, password)

    def signs_in_nowhere(self, name, password):
        self.assertIsNone(signin(name, password, next(SOURCES)))
        self.assertFalse(console_signs_in("ssh", name, password))

    def own_account(self, name):
        a = account(name)
        self.assertIsNotNone(a, name)
        self.assertEqual(a.pw_shell, "/usr/bin/clid")
        self.assertEqual(group(name).gr_gid, a.pw_gid, "%s's own group" % name)
        return a

    def gone(self, name):
        self.assertNotIn(name, users())
        self.assertIsNone(account(name))
        self.assertIsNone(group(name))

    def after_add(self, t, front, answer):
        record = users()[t["name"]]
        self.own_account(t["name"])
        if front == "web":
            self.assertEqual((record["enabled"], record["passwordIsSet"], record["role"]), (True, True, 3))
            self.assertTrue(self.signs_in(t["name"], t["password"]))
        else:
            # The console adds an observer without a password: he can't sign
            # in until one is set, and the record says so.
            self.assertEqual((record["passwordIsSet"], record["role"]), (False, 4))
            self.assertTrue(locked(t["name"]))

    def after_delete(self, t, front, answer):
        self.gone(t["name"])
        self.signs_in_nowhere(t["name"], t["password"])

    def after_rename(self, t, front, answer):
        self.gone(t["name"])
        self.assertIn(t["new"], users())
        self.own_account(t["new"])
        self.signs_in_nowhere(t["name"], t["password"])
        self.assertTrue(self.signs_in(t["new"], t["password"]))

    def after_disable(self, t, front, answer):
        self.assertFalse(users()[t["name"]]["enabled"])
        self.own_account(t["name"])
        self.assertTrue(locked(t["name"]))
        self.signs_in_nowhere(t["name"], t["password"])

    def after_role(self, t, front, answer):
        self.assertEqual(users()[t["name"]]["role"], 4)
        token = signin(t["name"], t["password"], next(SOURCES))
        self.assertEqual(web("POST", "/user_add.fcgi", {"name": "x%s" % t["name"], "role": "user", "comment": "",
                                                        "pass": "x-pass-111"}, token=token),
                         (400, "You don't have permissions for this action\n"))
        with self.assertRaises(AssertionError, msg="RTSP needs the camera right"):
            Rtsp(t["name"], t["password"]).open().close()

    def after_password(self, t, front, answer):
        self.assertTrue(users()[t["name"]]["passwordIsSet"])
        self.assertFalse(locked(t["name"]))
        self.signs_in_nowhere(t["name"], t["password"])
        self.assertTrue(self.signs_in(t["name"], t["newpass"]))

    def after_import(self, t, front, answer):
        self.gone(t["name"])
        self.signs_in_nowhere(t["name"], t["password"])
        fresh = users()[t["fresh"]]
        self.assertEqual((fresh["enabled"], fresh["passwordIsSet"]), (False, False))
        self.own_account(t["fresh"])
        self.assertTrue(locked(t["fresh"]))
        text = answer[1] if front == "web" else "".join(answer)
        self.assertIn("without a password (disabled until one is set): %s" % t["fresh"], text)
        self.assertTrue(self.signs_in(*BYSTANDER), "a user the archive keeps keeps his account and password")

    def after_reset(self, t, front, answer):
        self.assertEqual(list(users()), ["admin"])
        for name in (t["name"], BYSTANDER[0]):
            self.assertIsNone(account(name))
        self.signs_in_nowhere(t["name"], t["password"])
        self.assertTrue(self.signs_in(*ADMIN))

    def after_reset_all(self, t, front, answer):
        self.short_idle = True
        self.after_reset(t, front, answer)

    def test_changes(self):
        self.kept = {}
        self.short_idle = False
        n = 0
        for change in ("add", "delete", "rename", "disable", "role", "password", "import", "reset", "reset all"):
            for front in ("web", "console"):
                n += 1
                with self.subTest(change=change, front=front):
                    self.row(change, front, n)


if __name__ == "__main__":
    unittest.main(verbosity=2)
