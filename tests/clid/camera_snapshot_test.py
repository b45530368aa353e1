"""Console snapshots through usbcamd and pdusim's cameras to tftpd-hpa and to
a stick pdusim plugs."""
import os
import subprocess
import unittest

from clidkit import BAD_VALUE, default_users, one, sim, wait_for, write_json
from e2ekit import bound, tftp_delivered  # noqa: E402
from usbcamdkit import CAMS, MJPEG_HD, Pdusim, Usbcamd, cams, ffprobe_stream, setup

TFTP_ROOT = "/run/tftp"
procs = []


def setUpModule():
    setup(accounts=())
    default_users()
    write_json(CAMS, cams((1, 30, 0, True)))
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
    procs.append(Pdusim([MJPEG_HD]).start())
    procs.append(Usbcamd().start(wait_ports=(0,)))


def tearDownModule():
    for p in reversed(procs):
        if isinstance(p, subprocess.Popen):
            p.terminate()
            p.wait(timeout=bound(10))
        else:
            p.stop()


def snapshot(line):
    """The console's answer to a snapshot that should be taken. On a crowded
    machine the camera's first frame can miss usbcamd's 500 ms wait for it
    ("Camera service failure", nothing delivered): such a failure is asked
    again, a few times."""
    for _ in range(3):
        answer = one("admin", line)
        if "Camera service failure" not in answer:
            break
    return answer


class Snapshot(unittest.TestCase):
    def test_tftp(self):
        path = os.path.join(TFTP_ROOT, "shot.jpg")
        self.assertTrue(tftp_delivered(procs[0], path,
                                       lambda: self.assertEqual(snapshot("camera 1 snapshot tftp shot.jpg"), "OK\n")))
        st = ffprobe_stream(path)
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
        self.assertEqual(one("admin", "camera 3 snapshot tftp none.jpg").splitlines()[0],
                         "Snapshot request failed: Camera is not connected")
        self.assertFalse(os.path.exists(os.path.join(TFTP_ROOT, "none.jpg")))

    def test_storage(self):
        self.assertEqual(one("admin", "camera 1 snapshot storage 1 c.jpg"), BAD_VALUE, "no stick yet")
        self.assertEqual(sim("storage", "plug", "usba1", "16M"), "ok 1")
        try:
            stick = "/run/media/storage0"
            self.assertEqual(snapshot("camera 1 snapshot storage 1 c.jpg"), "OK\n")
            wait_for(lambda: os.path.exists(os.path.join(stick, "c.jpg")), bound(10), "c.jpg on the stick")
            st = ffprobe_stream(os.path.join(stick, "c.jpg"))
            self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
            for line in ("camera 1 snapshot storage 2 d.jpg", "camera 1 snapshot storage 1 ../d.jpg",
                         "camera 1 snapshot storage 1 a/d.jpg"):
                self.assertEqual(one("admin", line), BAD_VALUE, line)
            self.assertEqual(os.listdir(stick), ["c.jpg"])
        finally:
            sim("storage", "unplug", "1")


if __name__ == "__main__":
    unittest.main()
