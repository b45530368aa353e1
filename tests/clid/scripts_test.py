"""The scripts word of the console: the table and its edits, loads from
tftpd-hpa, refused names that write nothing, and a broken settings file that
is never overwritten."""
import json
import os
import pwd
import subprocess
import unittest

from clidkit import BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, cli, default_users, log_text, one, wait_log, write_json
from e2ekit import bound, tftp_delivered  # noqa: E402

SETTINGS = "/home/system/settings/pdu/scripts.json"
SCRIPTS = "/home/scriptuser/scripts"
TFTP_ROOT = "/run/tftp"
PROCESSING = "Command processing error\n"
services = []


def scriptuser():
    try:
        return pwd.getpwnam("scriptuser")
    except KeyError:
        return None


def place(*names):
    os.makedirs(SCRIPTS, exist_ok=True)
    for n in os.listdir(SCRIPTS):
        os.unlink(os.path.join(SCRIPTS, n))
    for n in names:
        with open(os.path.join(SCRIPTS, n), "w") as f:
            f.write("print('%s')\n" % n)
    write_json(SETTINGS, {"scripts": [{"enabled": False, "name": n, "comment": "", "restartOnFail": False,
                                       "hidden": False} for n in names]})


def record():
    with open(SETTINGS) as f:
        return json.load(f)["scripts"]


def state():
    with open(SETTINGS, "rb") as f:
        data = f.read()
    return data, sorted(os.listdir(SCRIPTS))


def setUpModule():
    default_users()
    # The current log is the sandbox's log file, as on a console's sandbox.
    os.makedirs("/var/log", exist_ok=True)
    os.symlink(os.path.join(os.environ["PDU_SANDBOX_DIR"], "syslog.log"), "/var/log/messages")
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    services.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})


def tearDownModule():
    for p in services:
        p.terminate()
        p.wait(timeout=bound(10))


class Scripts(unittest.TestCase):
    def setUp(self):
        place("test.py", "b.py")

    def test_table_and_edits(self):
        self.assertEqual(one("oper", "scripts"), NO_PERMISSION)
        self.assertEqual(one("admin", "scripts"),
                         "| #   | Name                 | Enabled   | Restart on Fail  | Comment              |\n"
                         "| 1   | test.py              | OFF       | OFF              |                      |\n"
                         "| 2   | b.py                 | OFF       | OFF              |                      |\n")
        mark = len(log_text())
        for line in ("scripts 2 on", "scripts 2 on", "scripts 2 restart-on-fail on", "scripts 2 hidden on",
                     "scripts 1 comment " + "c" * 60):
            self.assertEqual(one("admin", line), "OK\n", line)
        wait_log('(F) Script "b.py" enabled by user "admin"', mark)
        s = record()
        self.assertEqual((s[1]["enabled"], s[1]["restartOnFail"], s[1]["hidden"]), (True, True, True))
        self.assertEqual(s[0]["comment"], "c" * 50)
        before = state()
        for line, answer in (("scripts 3 on", "Script index must be 1..2\n"),
                             ("scripts x on", "Script index must be 1..2\n"),
                             ("scripts 1 hidden yes", BAD_VALUE),
                             ("scripts 1 jump", UNKNOWN_ARG),
                             ("scripts 1", "Command `scripts 1` requires an argument\n"),
                             ("scripts load ftp a.py", UNKNOWN_ARG)):
            self.assertEqual(one("admin", line), answer, line)
        self.assertEqual(state(), before)

    def test_remove_asks_first(self):
        self.assertEqual(cli("admin", "scripts 1 remove", "n"),
                         ["Are you sure you want to remove script test.py (Y/N): Canceled\nOK\n"])
        self.assertEqual(len(record()), 2)
        self.assertEqual(cli("admin", "scripts 1 remove", "Y"),
                         ["Are you sure you want to remove script test.py (Y/N): OK\n"])
        self.assertEqual([s["name"] for s in record()], ["b.py"])
        self.assertEqual(os.listdir(SCRIPTS), ["b.py"])
        place()
        self.assertEqual(one("admin", "scripts 1 on"),
                         "No scripts. Use 'scripts load tftp <name>' or 'scripts load storage <n> <name>' first.\n")

    def test_refused_names_write_nothing(self):
        with open(os.path.join(TFTP_ROOT, "x.txt"), "w") as f:
            f.write("print(1)\n")
        before = state()
        served = sorted(os.listdir(TFTP_ROOT))
        for name, answer in (("../x.py", "Bad script name\n"), ("a/b.py", "Bad script name\n"),
                             (".x.py", "Bad script name\n"), ("a" * 48 + ".py", "Bad script name\n"),
                             ("x.txt", "Bad script name\n"), ("Test.PY", "Script already exists\n")):
            with self.subTest(name=name):
                self.assertEqual(one("admin", "scripts load tftp " + name), answer)
        self.assertEqual(state(), before)
        self.assertEqual(sorted(os.listdir(TFTP_ROOT)), served)
        # The 11th script.
        with open(os.path.join(TFTP_ROOT, "new.py"), "w") as f:
            f.write("print(1)\n")
        place(*["s%d.py" % i for i in range(10)])
        before = state()
        self.assertEqual(one("admin", "scripts load tftp new.py"), "Too many scripts\n")
        self.assertEqual(state(), before)

    def test_a_broken_file_is_never_overwritten(self):
        with open(SETTINGS, "w") as f:
            f.write("{broken")
        self.assertEqual(one("admin", "scripts 1 on"),
                         "No scripts. Use 'scripts load tftp <name>' or 'scripts load storage <n> <name>' first.\n")
        self.assertEqual(one("admin", "scripts load tftp t.py"), PROCESSING)
        with open(SETTINGS) as f:
            self.assertEqual(f.read(), "{broken")

    @unittest.skipUnless(scriptuser(), "no second user is mapped in this sandbox: no scriptuser")
    def test_load_from_tftp(self):
        with open(os.path.join(TFTP_ROOT, "t.py"), "w") as f:
            f.write("print('t')\n")
        with open(os.path.join(TFTP_ROOT, "big.py"), "w") as f:
            f.write("#" * (1024 * 1024 + 1))
        mark = len(log_text())
        self.assertEqual(one("admin", "scripts load tftp t.py"), "OK\n")
        wait_log('(F) Script "t.py" loaded by user "admin"', mark)
        st = os.stat(os.path.join(SCRIPTS, "t.py"))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (scriptuser().pw_uid, 0o700))
        self.assertEqual([(s["name"], s["enabled"]) for s in record()][-1], ("t.py", False))
        before = state()
        self.assertEqual(one("admin", "scripts load tftp big.py"), "Script file is too big\n")
        self.assertEqual(one("admin", "scripts load tftp none.py"), "Script file transfer failed\n")
        self.assertEqual(state(), before)


class ScriptsLog(unittest.TestCase):
    def test_view_export_clear(self):
        mark = len(log_text())
        subprocess.run(["logger", "-p", "local2.info", "-t", "s.py", "line one"], check=True)
        subprocess.run(["logger", "-p", "daemon.info", "-t", "other", "not a script line"], check=True)
        subprocess.run(["logger", "-p", "local2.info", "-t", "s.py", "line two"], check=True)
        wait_log("line two", mark)
        self.assertEqual(one("admin", "scripts log tail 1"), "local2.info s.py: line two\nOK\n")
        whole = one("admin", "scripts log")
        self.assertIn("line one", whole)
        self.assertNotIn("not a script line", whole)
        self.assertEqual(one("admin", "scripts log tail 0"), BAD_VALUE)
        target = os.path.join(TFTP_ROOT, "slog.txt")
        open(target, "w").close()
        os.chmod(target, 0o666)
        exported = tftp_delivered(services[0], target, lambda: self.assertEqual(
            one("admin", "scripts log export tftp slog.txt"), "OK\n")).decode()
        self.assertIn("line two", exported)
        self.assertNotIn("not a script line", exported)
        self.assertEqual(one("admin", "scripts log export tftp ../x"), BAD_VALUE)
        self.assertEqual(one("admin", "scripts log clear"), "OK\n")
        wait_log('(F) Scripts log cleared by user "admin"', mark)
        after = one("admin", "scripts log").splitlines()
        self.assertEqual(len(after), 2, after)
        self.assertRegex(after[0], r'^local2\.info \[CLI\]\[\d+\]: Scripts log cleared by user "admin"$')
        self.assertEqual(one("obs", "scripts log"), NO_PERMISSION)


if __name__ == "__main__":
    unittest.main()
