"""The camera word of the console over a fixture USB report: the ports, their
settings and their refusals (the file left as it was); snapshot names that
could lead a write elsewhere are refused before usbcamd is asked."""
import json
import subprocess
import unittest

from clidkit import BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, default_users, log_text, one, sha, wait_log, write_json

SETTINGS = "/home/system/settings/pdu/usb_cameras.json"
SAME = "Requested parameter already has this value\n"
RANGE = "Index out of range\n"


def nl(text):
    """The console's text as the pipe's reader gives it (CR LF and CR read as LF)."""
    return text.replace("\r\n", "\n").replace("\r", "\n")


def setUpModule():
    default_users()
    # Port 0: a 1280x720 camera; port 1: a 640x480 one; port 2: none.
    subprocess.run(["reportfixture", "write", "-"], check=True, input=json.dumps([
        {"report": "usb", "cameras": [{"portIdx": 0, "maxResolution": 1}, {"portIdx": 1, "maxResolution": 0}]}
    ]).encode())


class Camera(unittest.TestCase):
    def setUp(self):
        write_json(SETTINGS, {"cams": [{"resolution": 0, "fps": 30, "brightness": 0, "rtspEnabled": False}] * 3})

    def test_table_and_details(self):
        self.assertEqual(one("obs", "camera"), nl(
                         "USB camera ports:\n\r| # | Port        | Resolution    | FPS | Connected | RTSP |\n"
                         "|---|-------------|---------------|-----|-----------|------|\n"
                         "| 1 | USB         | 640x480       |  30 | yes       | no   |\n\r"
                         "| 2 | USB-2       | 640x480       |  30 | yes       | no   |\n\r"
                         "| 3 | USB-3       | 640x480       |  30 | no        | no   |\n\r"))
        text = one("obs", "camera 3")
        self.assertTrue(text.startswith(nl("Port 3 (USB-3):\n\r    Connected: no\n\r    RTSP Mount: rtsp://")), text)
        self.assertIn(nl(":8554/cam3\n\r    Resolution: 640x480\n\r    FPS: 30\n\r    Brightness: 0\n\r"
                         "    RTSP Enabled: no\n\r"), text)

    def test_settings_and_refusals(self):
        mark = len(log_text())
        for line in ("camera 1 resolution 2", "camera 1 fps 15", "camera 2 brightness -64", "camera 3 rtsp on"):
            self.assertEqual(one("oper", line), "OK\n", line)
        wait_log('(F) User "oper" changed camera 1 settings', mark)
        with open(SETTINGS) as f:
            cams = json.load(f)["cams"]
        self.assertEqual((cams[0]["resolution"], cams[0]["fps"], cams[1]["brightness"], cams[2]["rtspEnabled"]),
                         (1, 15, -64, True))
        before = sha(SETTINGS)
        cases = [
            ("oper", "camera 3 rtsp on", SAME),
            ("oper", "camera 2 resolution 2", BAD_VALUE),
            ("oper", "camera 3 resolution 1280x720", BAD_VALUE),
            ("oper", "camera 1 resolution 800x600", BAD_VALUE),
            ("oper", "camera 1 fps 4", BAD_VALUE),
            ("oper", "camera 1 fps 61", BAD_VALUE),
            ("oper", "camera 1 brightness -65", BAD_VALUE),
            ("oper", "camera 1 rtsp yes", BAD_VALUE),
            ("oper", "camera 1 fps", "Command `camera 1 fps` requires an argument\n"),
            ("oper", "camera 4", RANGE),
            ("oper", "camera 0 fps 10", RANGE),
            ("oper", "camera 1 zoom 2", UNKNOWN_ARG),
            ("obs", "camera 1 fps 10", NO_PERMISSION),
            ("obs", "camera 1 snapshot tftp a.jpg", NO_PERMISSION),
            ("oper", "camera 1 snapshot ftp a.jpg", UNKNOWN_ARG),
            ("oper", "camera 1 snapshot tftp", "Provide a file name for snapshot!\n\r"),
            ("oper", "camera 1 snapshot storage", "Storage index required\n\r"),
            ("oper", "camera 1 snapshot storage 1 a.jpg", BAD_VALUE),
            ("oper", "camera 1 snapshot tftp ../etc/hostname", BAD_VALUE),
            ("oper", "camera 1 snapshot tftp a/b.jpg", BAD_VALUE),
        ]
        for user, line, answer in cases:
            with self.subTest(line=line, user=user):
                self.assertEqual(one(user, line), nl(answer))
        self.assertEqual(sha(SETTINGS), before)

    def test_a_broken_file_is_never_overwritten(self):
        with open(SETTINGS, "w") as f:
            f.write("{broken")
        self.assertEqual(one("oper", "camera 1 fps 10"), nl("Failed to load USB cameras config\n\r"))
        with open(SETTINGS) as f:
            self.assertEqual(f.read(), "{broken")


if __name__ == "__main__":
    unittest.main()
