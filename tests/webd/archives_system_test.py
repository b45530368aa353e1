"""Settings imports against the whole system: every service under the
supervisor, as `make run` starts them (its inside script), tftpd-hpa, and the
USB stick pdusim plugs. The hostile archives, and the archives whose values or
names the check refuses (wrong types, values out of range, half-valid, names
of the wrong kind), through every road of the web and the console that takes
their files (uploads, TFTP, the stick) are refused with nothing changed and
every service keeping its pid. A settings file of a wrong type written on
disk stops no service either. An archive exported onto the stick comes back
by `config import storage` and `config custom storage`. A TFTP transfer stops
at the archive's size limit."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time
import unittest

SOURCE = os.environ["PDU_SOURCE_DIR"]
STATE = os.environ["PDU_SANDBOX_DIR"]
for kit in ("kit", "clid", "webd"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", kit))
import clidkit  # noqa: E402
import webdkit  # noqa: E402
from archivekit import (ALL, CUSTOM, LEGACY, USERS, checked_archives, files_of, hostile_archives,  # noqa: E402
                        takes)
from e2ekit import (WAIT, bound, lock_waiters, log_text, settings_lock, start_system, stop_system,  # noqa: E402
                    tree_files, wait_for, wait_log, write_json, writes_held)

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
TFTP_ROOT = "/run/tftp"
STICK = "/run/media/storage0"
SCRIPTS = "/home/scriptuser/scripts"
# Parts of /home/system that the services and the log copier change on their own.
HOME_OWN = ("/home/system/logs", "/home/system/state")
ACCOUNTS = ("/etc/passwd", "/etc/shadow", "/etc/group")
ARCHIVE_LIMIT = 16 * 1024 * 1024
PROCESSING_ERROR = "Command processing error"
state = {}


def digest_tree(top):
    return {path: hashlib.sha256(data).hexdigest() for path, data in tree_files(top).items()}


def digests():
    """What an import could change: the settings, the scripts, the accounts."""
    sums = {k: v for k, v in digest_tree("/home/system").items() if not k.startswith(HOME_OWN)}
    sums.update(digest_tree(SCRIPTS))
    for path in ACCOUNTS:
        with open(path, "rb") as f:
            sums[path] = hashlib.sha256(f.read()).hexdigest()
    return sums


def supervised():
    """The pid each service was last started with, from the supervisor's lines."""
    return {name: int(pid) for name, pid in re.findall(r"supervisor: started (\S+) pid (\d+)", log_text())}


STOPS = r"supervisor: \S+ (missed heartbeat|exited|killed)"


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def token():
    return webdkit.token_of(user="admin", password="pdu-admin1")


def upload(path, field, archive, selection=None):
    with open("/tmp/upload.set", "wb") as f:
        f.write(archive)
    args = ["-F", "%s=@/tmp/upload.set" % field]
    if selection is not None:
        args += ["-F", "selection=" + json.dumps(selection)]
    return webdkit.curl(BASE + path, *args, token=token())[::2]


def tftp_file(archive, name="h.set"):
    with open(os.path.join(TFTP_ROOT, name), "wb") as f:
        f.write(archive)
    os.chmod(os.path.join(TFTP_ROOT, name), 0o644)


def stick_file(archive, name="h.set"):
    with open(os.path.join(STICK, name), "wb") as f:
        f.write(archive)


def web_tftp(path, body=None):
    if body is None:
        return webdkit.curl(BASE + path, token=token())[::2]
    return webdkit.curl(BASE + path, "-H", "Content-Type: application/json", data=json.dumps(body),
                        token=token())[::2]


def console(line):
    return clidkit.one("admin", line, timeout=4 * WAIT)


# (name, selection, send(archive) -> answer, refused(answer, reason) -> bool: the
#  road's refusal, saying why)
ROADS = [
    ("web upload", ALL, lambda a: upload("/config_import.fcgi", "sett", a, ALL),
     lambda r, why: r[0] == 400 and r[1].startswith("Settings import failed: " + why)),
    ("web legacy upload", LEGACY, lambda a: upload("/import.fcgi", "sett", a),
     lambda r, why: r[0] == 400 and r[1].startswith("Settings import failed: " + why)),
    ("web custom upload", CUSTOM, lambda a: upload("/custom_config_import.fcgi", "custom", a),
     lambda r, why: r[0] == 500 and r[1].startswith("Couldn't extract custom settings from archive: " + why)),
    ("web TFTP", ALL, lambda a: (tftp_file(a), web_tftp("/config_import_tftp.fcgi?filename=h.set", ALL))[1],
     lambda r, why: r[0] == 500 and r[1].startswith("Settings import failed: " + why)),
    ("web legacy TFTP", LEGACY, lambda a: (tftp_file(a), web_tftp("/tftp_import_cfg.fcgi?filename=h.set"))[1],
     lambda r, why: r[0] == 500 and r[1].startswith("Settings import failed: " + why)),
    ("web custom TFTP", CUSTOM,
     lambda a: (tftp_file(a), web_tftp("/custom_config_tftp_import.fcgi?filename=h.set"))[1],
     lambda r, why: r[0] == 500 and r[1].startswith("Custom settings load from TFTP failed: " + why)),
    ("config import tftp", ALL, lambda a: (tftp_file(a), console("config import tftp h.set"))[1],
     lambda r, why: why in r and "Couldn't import settings from TFTP!" in r and PROCESSING_ERROR in r),
    ("config import storage", ALL, lambda a: (stick_file(a), console("config import storage 1 h.set"))[1],
     lambda r, why: why in r and "Couldn't import settings from storage!" in r and PROCESSING_ERROR in r),
    ("config custom tftp", CUSTOM, lambda a: (tftp_file(a), console("config custom tftp h.set"))[1],
     lambda r, why: why in r and PROCESSING_ERROR in r),
    ("config custom storage", CUSTOM, lambda a: (stick_file(a), console("config custom storage 1 h.set"))[1],
     lambda r, why: why in r and PROCESSING_ERROR in r),
    ("tftp confimp", LEGACY, lambda a: (tftp_file(a), console("tftp confimp h.set"))[1],
     lambda r, why: why in r and PROCESSING_ERROR in r),
    ("user import tftp", USERS, lambda a: (tftp_file(a), console("user import tftp h.set"))[1],
     lambda r, why: why in r and "Couldn't import users settings from TFTP!" in r),
]


def setUpModule():
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    state["tftpd"] = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
    shutil.copy(os.path.join(SOURCE, "sim", "run.d", "services"), os.path.join(STATE, "services"))
    state["system"] = start_system()
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    wait_for(lambda: os.path.ismount(STICK), bound(30), "the stick")
    state["pids"] = supervised()


def tearDownModule():
    stop_system(state["system"])
    state["tftpd"].terminate()
    state["tftpd"].wait(bound(10))


class Imports(unittest.TestCase):
    def refused_with_nothing_changed(self, road, selection, send, refused, name, reason, archive):
        before = digests()
        mark = len(log_text())
        answer = send(archive)
        self.assertTrue(refused(answer, reason), (name, road, answer))
        wait_log("refused: " + reason, mark)
        self.assertEqual(digests(), before, (name, road))
        self.assertNotIn("\x1b", log_text()[mark:], (name, road))

    def test_1_reproductions(self):
        """The faults as they were met: each refused with nothing changed."""
        pids = supervised()
        half = files_of({"pdu/telnet.json": {"enable": True, "port": 2323}, "pdu/users.json": {"users": "zzz"}})
        reason = "pdu/users.json does not load (-120)"
        for road, selection, send, refused in ROADS:
            if road in ("web upload", "web custom upload", "config import tftp"):
                self.refused_with_nothing_changed(road, selection, send, refused, "half-valid", reason, half)
        self.assertEqual(webdkit.curl(BASE + "/users.fcgi", token=token())[0], 200, "the users still load")
        wrong = [("pdu/guard.json", {"armed": "yes"}, "pdu/guard.json does not load (-120)"),
                 ("pdu/serial.json", {"ports": "zzz"}, "pdu/serial.json does not load (-121)"),
                 ("pdu/sock_conf.json", {"sockets": 7, "units": "q"}, "pdu/sock_conf.json does not load"),
                 ("pdu/lan.json", {"activeIfaceNum": "x"}, "pdu/lan.json does not load")]
        for name, value, reason in wrong:
            self.refused_with_nothing_changed("web upload", *ROADS[0][1:], name, reason, files_of({name: value}))
        escape = files_of({"pdu/scripts.json": {"scripts": []}, "scripts/a\x1b[2Jb\nc": "x"})
        for road, selection, send, refused in ROADS[:3]:
            self.refused_with_nothing_changed(road, selection, send, refused, "script name", "file of no settings group "
                                              "scripts/a\\x1b[2Jb\\x0ac", escape)
        self.assertFalse([n for n in os.listdir(SCRIPTS) if not n.endswith(".py")] if os.path.isdir(SCRIPTS) else [])
        self.assertEqual(supervised(), pids)

    def test_2_every_road(self):
        pids = supervised()
        mark = len(log_text())
        cases = [(name, reason, archive, []) for name, reason, archive in hostile_archives()]
        cases += [(name, reason, files_of(files), list(files)) for name, reason, files in checked_archives()]
        tried = set()
        for name, reason, archive, names in cases:
            for road, selection, send, refused in ROADS:
                # Refused whole, the hostile archives are tried on the roads the web test has not.
                if (names and takes(selection, names)) or (not names and not road.startswith("web")):
                    tried.add(road)
                    self.refused_with_nothing_changed(road, selection, send, refused, name, reason, archive)
        self.assertEqual(tried, {r[0] for r in ROADS})
        self.assertEqual([l for l in log_text()[mark:].splitlines() if re.search(STOPS, l)], [])
        self.assertEqual(supervised(), pids, "every service keeps its pid")

    def test_3_a_wrong_file_on_disk_stops_no_service(self):
        """However a file of a wrong type got there, the services that read it
        at their start run on the defaults."""
        kept = {n: read_or_none(PDU + n) for n in os.listdir(PDU) if n.endswith(".json")}
        wrong = {"guard.json": {"armed": "yes"}, "serial.json": {"ports": "zzz"},
                 "sock_conf.json": {"sockets": 7, "units": "q"}, "lan.json": {"activeIfaceNum": "x"},
                 "display.json": {"enabled": "yes"}, "usb_cameras.json": {"cams": "zzz"}}
        try:
            for name, value in wrong.items():
                write_json(PDU + name, value)
            mark = len(log_text())
            pids = supervised()
            # Started again on the wrong files: each must come up and stay.
            restarted = ("guardd", "usbcamd", "displayd")
            for name in restarted:
                os.kill(pids[name], signal.SIGTERM)
            wait_for(lambda: all(supervised().get(n) != pids[n] for n in restarted), 2 * WAIT, "the restarts")
            again = supervised()
            wait_log('Guard settings "/home/system/settings/pdu/guard.json" not used, using the defaults', mark)
            wait_log("Failed to load USB cameras config, using the defaults", mark)
            # The panel tries its settings six times, 5 s apart, then runs on the defaults.
            wait_log("The panel runs on the default display settings", mark, timeout=bound(60))
            stops = [l for l in log_text()[mark:].splitlines() if re.search(STOPS, l)]
            self.assertEqual(len(stops), len(restarted), stops)
            self.assertEqual(supervised(), again)
        finally:
            for name, data in kept.items():
                with open(PDU + name, "wb") as f:
                    f.write(data)
            for name in wrong:
                if name not in kept:
                    os.remove(PDU + name)

    def test_4_an_export_comes_back_from_the_stick(self):
        # Settings of many areas as the console saves them: an export of them
        # is taken back whole, every value as it stands.
        changes = ["info name before", "info location Row 3", "display brightness 99", "radius server radius.example",
                   "radius secret s3cret-value", "pingwdg ip 192.0.2.1", "syslog 1 server 127.0.0.1",
                   "syslog 1 port 5514", "syslog 1 on", "smtp server 192.0.2.25", "snmp community read c0ns0le",
                   "guard delay 5", "alarm length 90", "modbus address 3", "acs user add Ann 513 mifare_classic 1234"]
        for line in changes:
            self.assertEqual(console(line), "OK\n", line)
        self.assertEqual(console("config export storage 1 usb1.set"), "OK\n")
        with tarfile.open(os.path.join(STICK, "usb1.set")) as t:
            exported = {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
        self.assertGreater(len(exported), 15, sorted(exported))
        for word in ("import", "custom"):
            self.assertEqual(console("info name after"), "OK\n")
            self.assertEqual(console("display brightness 60"), "OK\n")
            mark = len(log_text())
            self.assertEqual(console("config %s storage 1 usb1.set" % word), "OK\n", word)
            self.assertIn("Name:          before\n", console("info"), word)
            wait_log("Settings imported from storage 1 usb1.set", mark)
            for name, data in exported.items():
                if name.startswith("pdu/") and name != "pdu/users.json":
                    with open("/home/system/settings/" + name, "rb") as f:
                        self.assertEqual(f.read(), data, (word, name))
        self.assertIn("Couldn't import settings from storage!", console("config import storage 1 nosuch.set"))
        self.assertEqual(console("config import storage 2 usb1.set"), clidkit.BAD_VALUE, "no second stick")

    def test_5_a_transfer_stops_at_the_archive_limit(self):
        with open(os.path.join(TFTP_ROOT, "huge.set"), "wb") as f:
            f.truncate(1 << 30)
        os.chmod(os.path.join(TFTP_ROOT, "huge.set"), 0o644)
        largest = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                for folder in ("/tmp", "/run/pdu/tmp"):
                    try:
                        names = os.listdir(folder)
                    except FileNotFoundError:
                        continue
                    for n in names:
                        try:
                            largest[0] = max(largest[0], os.path.getsize(os.path.join(folder, n)))
                        except OSError:
                            pass
                done.wait(0.005)
        watcher = threading.Thread(target=watch)
        watcher.start()
        mark = len(log_text())
        try:
            answers = [console("config import tftp huge.set"),
                       web_tftp("/config_import_tftp.fcgi?filename=huge.set", ALL)]
        finally:
            done.set()
            watcher.join()
        self.assertIn("Couldn't import settings from TFTP!", answers[0])
        self.assertIn(answers[1], [(500, "Settings import failed: the archive can't be fetched by TFTP\n"),
                                   (500, "Settings import failed: the TFTP server did not answer in time\n")])
        self.assertLessEqual(largest[0], ARCHIVE_LIMIT, "at most the archive's size in memory-backed /tmp")
        print("\nlargest file of a 1 GiB TFTP import: %d bytes" % largest[0], file=sys.stderr)
        # The limit ends it, or the transfer's time on a slow machine first.
        self.assertTrue(re.search(r"stopped: larger than %d bytes|timed out" % ARCHIVE_LIMIT, log_text()[mark:]))
        self.assertFalse([n for n in os.listdir("/run/pdu/tmp") if n.startswith("settings-import")])

    def test_6_an_import_cut_short_is_put_back(self):
        """An importer killed between its writes (held at its third by the
        file's writers' lock): webd's import is put back when the supervisor starts
        webd again, a console's when the next console starts. Another
        writer's change asked meanwhile waits for the importer's locks, goes
        onto the file as the importer left it, and is kept."""
        names = ("info.json", "display.json", "telnet.json")
        archive = files_of({"pdu/info.json": {"name": "imported"},
                            "pdu/display.json": {"enabled": 1, "rotated": 0, "brightness": 44, "timeout": 5},
                            "pdu/telnet.json": {"enable": True, "port": 2323}})
        for importer in ("webd", "console"):
            self.assertEqual(console("info name before"), "OK\n")
            self.assertEqual(console("telnet port 23"), "OK\n")
            before = {n: read_or_none(PDU + n) for n in names}
            mark = len(log_text())
            with writes_held(PDU + "telnet.json") as held:
                if importer == "webd":
                    threading.Thread(target=upload, args=("/config_import.fcgi", "sett", archive, ALL),
                                     daemon=True).start()
                else:
                    tftp_file(archive)
                    proc = subprocess.Popen(["clid"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, env=dict(os.environ, USER="admin"))
                    proc.stdin.write(b"config import tftp h.set\n")
                    proc.stdin.flush()
                wait_for(lambda: lock_waiters(held) > 0, bound(30), "the import at its third write")
                self.assertEqual(read_or_none(PDU + "display.json"), archive_member(archive, "pdu/display.json"))
                # Another writer of a file the import wrote, meanwhile: it
                # waits for the import's change lock.
                other = {}
                writer = threading.Thread(target=lambda: other.update(answer=console("info location Row9")))
                writer.start()
                wait_for(lambda: lock_waiters(settings_lock(PDU + "info.json")) > 0, bound(30),
                         "the other writer waiting for the import")
                self.assertEqual(read_or_none(PDU + "info.json"), archive_member(archive, "pdu/info.json"))
                pid = supervised()["webd"] if importer == "webd" else proc.pid
                os.kill(pid, signal.SIGKILL)
                writer.join(bound(30))
                self.assertEqual(other.get("answer"), "OK\n", importer)
                changed = read_or_none(PDU + "info.json")
            if importer == "webd":
                wait_for(lambda: supervised().get("webd") != pid, 2 * WAIT, "webd started again")
            else:
                proc.wait(bound(10))
                proc.stdin.close()
                console("info")  # the next console
            wait_log("Settings import that ended unfinished: 1 of 3 files put back", mark)
            self.assertEqual(read_or_none(PDU + "info.json"), changed, importer)
            self.assertIn(b'"address":"Row9"', changed)
            self.assertEqual(read_or_none(PDU + "display.json"), before["display.json"], importer)
            self.assertEqual(read_or_none(PDU + "telnet.json"), before["telnet.json"], importer)
            self.assertEqual(os.listdir("/home/system/settings/.import"), [], importer)

    def test_7_a_change_asked_during_an_import_waits_for_it(self):
        """A page's save and a console's change of files the import has yet
        to write, asked while the import is under way (held at its first
        write): each waits for the import, which is imported whole, and then
        goes onto the files as imported."""
        archive = files_of({"pdu/telnet.json": {"enable": True, "port": 2323},
                            "pdu/info.json": {"name": "imported", "address": "", "owner": "", "responsible": "",
                                              "installer": ""},
                            "pdu/display.json": {"enabled": 1, "rotated": 0, "brightness": 44, "timeout": 5}})
        self.assertEqual(console("telnet port 23"), "OK\n")
        answers = {}
        with writes_held(PDU + "telnet.json") as held:
            importer = threading.Thread(target=lambda: answers.update(imported=upload(
                "/config_import.fcgi", "sett", archive, ALL)))
            importer.start()
            wait_for(lambda: lock_waiters(held) > 0, bound(30), "the import at its first write")
            page = threading.Thread(target=lambda: answers.update(page=webdkit.curl(
                BASE + "/info.fcgi", method="POST", headers=["Content-Type: application/json"],
                data=json.dumps({"name": "page", "address": "Hall C"}), token=token())[0]))
            word = threading.Thread(target=lambda: answers.update(console=console("display brightness 77")))
            page.start()
            word.start()
            wait_for(lambda: lock_waiters(settings_lock(PDU + "info.json")) > 0
                     and lock_waiters(settings_lock(PDU + "display.json")) > 0, bound(30),
                     "the page and the console waiting for the import")
        importer.join(bound(60))
        page.join(bound(60))
        word.join(bound(60))
        self.assertEqual(answers.get("imported", (0,))[0], 200, answers)
        self.assertEqual((answers.get("page"), answers.get("console")), (200, "OK\n"))
        info = json.loads(read_or_none(PDU + "info.json"))
        self.assertEqual((info["name"], info["address"]), ("page", "Hall C"))
        self.assertEqual(json.loads(read_or_none(PDU + "display.json"))["brightness"], 77)
        self.assertEqual(json.loads(read_or_none(PDU + "telnet.json"))["port"], 2323)


def archive_member(archive, name):
    import io
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        return t.extractfile(name).read()


if __name__ == "__main__":
    unittest.main(verbosity=2)
