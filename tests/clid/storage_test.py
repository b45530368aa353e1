"""The storage word over sticks pdusim plugs (tmpfs at the slot folders, port,
name and ID in the board store): lists, one port, space as `stat -f` sees
it, stale mount points; and the scripts word with a stick: a script loaded
from it and from tftpd-hpa, run and removed through scriptd, the scripts log
exported onto it."""
import hashlib
import json
import os
import pwd
import re
import subprocess
import unittest

from clidkit import (BAD_VALUE, UNKNOWN_ARG, cli, default_users, log_text, one, sim, start_pdusim, wait_for, wait_log,
                     write_json)
from e2ekit import bound, tree_files  # noqa: E402

procs = []
STATS = ("Total space", "Free space", "Used space", "Block size")
SCRIPTS = "/home/scriptuser/scripts"
SCRIPTS_SETTINGS = "/home/system/settings/pdu/scripts.json"
TFTP_ROOT = "/run/tftp"
STICK = "/run/media/storage0"


def scriptuser():
    try:
        return pwd.getpwnam("scriptuser")
    except KeyError:
        return None


def setUpModule():
    default_users()
    # The current log is the sandbox's log file, as on a console's sandbox.
    os.makedirs("/var/log", exist_ok=True)
    os.symlink(os.path.join(os.environ["PDU_SANDBOX_DIR"], "syslog.log"), "/var/log/messages")
    procs.append(start_pdusim())
    if scriptuser():
        os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
        os.chmod(TFTP_ROOT, 0o777)
        procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
        write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
        write_json(SCRIPTS_SETTINGS, {"scripts": []})
        # scriptd makes the scripts' folders, owned by scriptuser, as on the board.
        mark = len(log_text())
        procs.append(subprocess.Popen(["scriptd"]))
        wait_log("[SCRIPTS]: Started", mark)


def tearDownModule():
    for p in reversed(procs):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def size_text(n):
    if n < 1024:
        return "%d B" % n
    v, unit = n / 1024, 0
    while v >= 1024 and unit < 3:
        v, unit = v / 1024, unit + 1
    return "%.2f %s" % (v, ("KiB", "MiB", "GiB", "TiB")[unit])


def tty(text):
    """The console's text as the piped session reads it (universal newlines)."""
    return text.replace("\r\n", "\n").replace("\r", "\n")


class Storage(unittest.TestCase):
    def test_sticks(self):
        heading = "Device list:\n\r|  \u2116  |" + " " * 26 + "Name" + " " * 26 + "|       ID       |\r\n"
        self.assertEqual(one("admin", "storage"), tty(heading))
        self.assertEqual(one("admin", "storage volume 1"), BAD_VALUE)
        self.assertEqual(sim("storage", "plug", "usba1", "64M", "My", "Stick", "ID-1"), "ok 1")
        self.assertEqual(sim("storage", "plug", "sd", "16M"), "ok 2")
        row = "|  %d  | %-54s | %-14s |\n\r"
        self.assertEqual(one("admin", "storage"),
                         tty(heading + row % (1, "My Stick", "ID-1") + row % (2, "Flash Disk 2", "SIM1001")))
        self.assertEqual(one("admin", "storage port sd"), tty(heading + row % (1, "Flash Disk 2", "SIM1001")))
        self.assertEqual(one("admin", "storage port usba2"), tty(heading))
        self.assertEqual(one("admin", "storage port usb"), UNKNOWN_ARG)
        fs = os.statvfs("/run/media/storage0")
        figures = (fs.f_blocks * fs.f_frsize, fs.f_bavail * fs.f_frsize, (fs.f_blocks - fs.f_bfree) * fs.f_frsize,
                   fs.f_bsize)
        self.assertEqual(figures[0], 64 << 20)
        self.assertEqual(one("admin", "storage volume 1"), tty("Device My Stick volume stats:\n\r" + "".join(
            "    %s: %s\n\r" % (k, size_text(v)) for k, v in zip(STATS, figures))))
        self.assertEqual(one("admin", "storage volume 3"), BAD_VALUE)
        self.assertEqual(one("admin", "storage volume"),
                         tty("Provice the device index\n\rCommand `storage volume` requires an argument\n"))
        # Unplugged: the folder stays, a stale mount point, until cleaned up.
        self.assertEqual(sim("storage", "unplug", "1"), "ok")
        self.assertTrue(os.path.isdir("/run/media/storage0"))
        self.assertEqual(one("admin", "storage"), tty(heading + row % (1, "Flash Disk 2", "SIM1001")))
        self.assertEqual(one("admin", "storage cleanup"), "OK\n")
        self.assertFalse(os.path.exists("/run/media/storage0"))
        self.assertTrue(os.path.isdir("/run/media/storage1"))
        self.assertEqual(sim("storage", "unplug", "2"), "ok")


def scripts_state():
    """The scripts' settings, their folder and the stick."""
    h = hashlib.sha256()
    for path, data in tree_files(*(SCRIPTS, STICK, os.path.dirname(SCRIPTS_SETTINGS))).items():
        h.update(path.encode() + data)
    return h.hexdigest()


@unittest.skipUnless(scriptuser(), "no second user is mapped in this sandbox: no scriptuser")
class ScriptsAndStick(unittest.TestCase):
    def setUp(self):
        self.assertEqual(sim("storage", "plug", "usba1", "16M"), "ok 1")

    def tearDown(self):
        sim("storage", "unplug", "1")
        one("admin", "storage cleanup")

    def test_load_run_remove_export(self):
        with open(os.path.join(TFTP_ROOT, "t.py"), "w") as f:
            f.write("print('t')\n")
        # It marks when it runs: removed before the interpreter has read it,
        # it would end by itself and there would be nothing to stop.
        running = "/tmp/s-py-running"
        if os.path.exists(running):
            os.unlink(running)
        with open(os.path.join(STICK, "s.py"), "w") as f:
            f.write("import time\nopen(%r, 'w').close()\ntime.sleep(600)\n" % running)
        mark = len(log_text())
        self.assertEqual(one("admin", "scripts load tftp t.py"), "OK\n")
        self.assertEqual(one("admin", "scripts load storage 1 s.py"), "OK\n")
        st = os.stat(os.path.join(SCRIPTS, "s.py"))
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (scriptuser().pw_uid, 0o700))
        with open(SCRIPTS_SETTINGS) as f:
            self.assertEqual([(s["name"], s["enabled"]) for s in json.load(f)["scripts"]],
                             [("t.py", False), ("s.py", False)])
        # scriptd runs it once switched on, and stops it once removed.
        self.assertEqual(one("admin", "scripts 2 on"), "OK\n")
        wait_log("Micropython script s.py started", mark)
        pid = int(re.search(r"Micropython script s\.py started, PID: (\d+)", log_text()[mark:]).group(1))
        # Started is logged at the fork: the script is read only later.
        wait_for(lambda: os.path.exists(running), bound(30), "s.py running")
        self.assertEqual(cli("admin", "scripts 2 remove", "Y"),
                         ["Are you sure you want to remove script s.py (Y/N): OK\n"])
        wait_log("Stopping the script s.py, PID: %d" % pid, mark)
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                 open("/proc/%d/stat" % pid).read().split(") ")[1][0] == "Z", bound(20), "s.py's process gone")
        self.assertFalse(os.path.exists(os.path.join(SCRIPTS, "s.py")))
        # The scripts log onto the stick.
        subprocess.run(["logger", "-p", "local2.info", "-t", "t.py", "stick line"], check=True)
        wait_log("stick line", mark)
        self.assertEqual(one("admin", "scripts log export storage 1 slog.txt"), "OK\n")
        with open(os.path.join(STICK, "slog.txt")) as f:
            self.assertIn("stick line", f.read())

    def test_refused_names_write_nothing(self):
        with open(os.path.join(STICK, "x.txt"), "w") as f:
            f.write("print(1)\n")
        # A stick is anyone's: a link on it is not followed off the stick.
        os.symlink("/etc/passwd", os.path.join(STICK, "l.py"))
        before = scripts_state()
        for line, answer in (("scripts load storage 1 ../x.py", "Bad script name\n"),
                             ("scripts load storage 1 a/b.py", "Bad script name\n"),
                             ("scripts load storage 1 .x.py", "Bad script name\n"),
                             ("scripts load storage 1 x.txt", "Bad script name\n"),
                             ("scripts load storage 2 s.py", BAD_VALUE),
                             ("scripts load storage 1 none.py", "Script file transfer failed\n"),
                             ("scripts load storage 1 l.py", "Script file transfer failed\n"),
                             ("scripts log export storage 1 ../x", BAD_VALUE),
                             ("scripts log export storage 2 x", BAD_VALUE)):
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), answer)
        self.assertEqual(scripts_state(), before)


if __name__ == "__main__":
    unittest.main()
