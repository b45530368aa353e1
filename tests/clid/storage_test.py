"""The storage word over sticks pdusim plugs (tmpfs at the slot folders, port,
name and ID in the board store): lists, one port, space as `stat -f` sees
it, stale mount points, and a script loaded from a stick."""
import os
import subprocess
import unittest

from clidkit import BAD_VALUE, UNKNOWN_ARG, default_users, one, sim

procs = []
STATS = ("Total space", "Free space", "Used space", "Block size")


def setUpModule():
    default_users()
    procs.append(subprocess.Popen(["pdusim"], stdout=subprocess.DEVNULL))
    assert subprocess.run(["pdusimctl", "--wait", "10", "ping"], capture_output=True).returncode == 0


def tearDownModule():
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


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
        self.assertTrue(one("admin", "storage volume").startswith("Provice the device index\n\n"))
        # A script from the stick; the scripts log onto it.
        with open("/run/media/storage1/s.py", "w") as f:
            f.write("print('s')\n")
        if os.path.isdir("/home/scriptuser/scripts"):
            self.assertEqual(one("admin", "scripts load storage 2 s.py"), "OK\n")
        # Unplugged: the folder stays, a stale mount point, until cleaned up.
        self.assertEqual(sim("storage", "unplug", "1"), "ok")
        self.assertTrue(os.path.isdir("/run/media/storage0"))
        self.assertEqual(one("admin", "storage"), tty(heading + row % (1, "Flash Disk 2", "SIM1001")))
        self.assertEqual(one("admin", "storage cleanup"), "OK\n")
        self.assertFalse(os.path.exists("/run/media/storage0"))
        self.assertTrue(os.path.isdir("/run/media/storage1"))
        self.assertEqual(sim("storage", "unplug", "2"), "ok")


if __name__ == "__main__":
    unittest.main()
