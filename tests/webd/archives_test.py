"""Settings archives through webd and libcommon: export by selection, import
(upload, TFTP with tftpd-hpa, legacy, custom) checked whole before anything is
written, reset, and settings profiles. Hostile archives change nothing."""
import glob
import hashlib
import io
import json
import os
import subprocess
import tarfile
import time
import unittest

from archivekit import ALL, CUSTOM, LEGACY, checked_archives, files_of, hostile_archives, takes
from webdkit import Webd, curl, log_text, setup, token_of, wait_for, write_http_settings, write_json
from e2ekit import bound, tree_files  # noqa: E402

BASE = "http://127.0.0.1"
ROOT = "/home/system"
PDU = ROOT + "/settings/pdu/"
SCRIPTS = "/home/scriptuser/scripts"
TFTP_ROOT = "/run/tftp"
VIEWER = ("viewer", "view-pw-2")
INFO = {"name": "Rack A", "location": "Hall 1", "contact": "ops"}
webd = Webd()
state = {}


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def settings_hashes():
    """sha256 of every file under /home/system and the scripts folder."""
    return {path: hashlib.sha256(data).hexdigest() for path, data in tree_files(ROOT, SCRIPTS).items()}


def new_files(marker):
    found = subprocess.run(["find", ROOT, "/home/scriptuser", "-newer", marker], capture_output=True, text=True).stdout
    return [l for l in found.split() if l and not l.startswith(ROOT + "/logs")]


def reboots():
    try:
        with open("/run/sandbox/standins.log") as f:
            return f.read().count("reboot\n")
    except FileNotFoundError:
        return 0


def setUpModule():
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_json(PDU + "info.json", INFO)
    write_json(PDU + "scripts.json", {"scripts": [{"name": "hello.py", "comment": "greets", "enabled": False}]})
    write_text(SCRIPTS + "/hello.py", "print('hello')\n")
    write_json(PDU + "lan.json", {"activeIfaceNum": 1, "iface": [
        {"ip": "192.168.0.2", "mask": "255.255.255.0", "gate": "192.168.0.1", "dhcp": False}], "bridged": False,
        "dns": ["192.168.0.1", ""]})
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    write_http_settings(http=True, logout=600)
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    state["tftpd"] = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
    webd.start()
    state["token"] = token_of()
    state["viewer"] = token_of(user=VIEWER[0], password=VIEWER[1])


def tearDownModule():
    state["tftpd"].terminate()
    state["tftpd"].wait(bound(10))
    assert webd.stop() == 0


def post_json(path, body, content_type="application/json", token=None):
    return curl(BASE + path, "-H", "Content-Type: " + content_type, data=body, token=token or state["token"])


def export(selection):
    """The archive of a selection as bytes."""
    out = subprocess.run(["curl", "-s", "--max-time", "%g" % bound(20), "-H", "Cookie: jwt=" + state["token"], "-H",
                          "Content-Type: application/json", "--data-raw", json.dumps(selection), "-o", "-",
                          BASE + "/config_export.fcgi"], capture_output=True).stdout
    return out


def names(archive):
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        return sorted(t.getnames())


def upload(path, field, archive, selection=None, token=None):
    with open("/tmp/upload.set", "wb") as f:
        f.write(archive)
    args = ["-F", "%s=@/tmp/upload.set" % field]
    if selection is not None:
        args += ["-F", "selection=" + json.dumps(selection)]
    return curl(BASE + path, *args, token=token or state["token"])


class Archives(unittest.TestCase):
    def test_1_export_import_by_selection(self):
        selection = {"systems": True, "scripts": True}
        archive = export(selection)
        listed = names(archive)
        self.assertIn("pdu/info.json", listed)
        self.assertIn("scripts/hello.py", listed)
        self.assertIn("pdu/scripts.json", listed)
        self.assertNotIn("pdu/lan.json", listed)
        self.assertNotIn("pdu/users.json", listed)
        before = {p: read(p) for p in (PDU + "info.json", PDU + "scripts.json", SCRIPTS + "/hello.py")}
        write_json(PDU + "info.json", dict(INFO, name="Changed"))
        write_json(PDU + "scripts.json", {"scripts": [{"name": "hello.py", "comment": "changed", "enabled": False}]})
        write_text(SCRIPTS + "/hello.py", "print('changed')\n")
        lan = dict(json.loads(read(PDU + "lan.json")), bridged=True)
        write_json(PDU + "lan.json", lan)
        lan_bytes = read(PDU + "lan.json")
        rebooted = reboots()
        status, _, body = upload("/config_import.fcgi", "sett", archive, selection)
        self.assertEqual((status, body), (200, "Settings have been imported successfully"))
        self.assertEqual({p: read(p) for p in before}, before, "the files byte for byte as exported")
        self.assertEqual(read(PDU + "lan.json"), lan_bytes, "the LAN change kept")
        self.assertEqual(reboots(), rebooted, "no network group: no restart")

        # With the network selected: one restart request.
        full = export({"systems": True, "network": True})
        self.assertIn("pdu/lan.json", names(full))
        status, _, _ = upload("/config_import.fcgi", "sett", full, {"network": True})
        self.assertEqual(status, 200)
        self.assertEqual(reboots(), rebooted + 1)

    def test_2_selection_errors(self):
        self.assertEqual(post_json("/config_export.fcgi", '{"systems":true}', "text/plain")[::2],
                         (400, "Invalid Content-Type for selection\n"))
        self.assertEqual(post_json("/config_export.fcgi", "{}")[::2], (400, "Missing selection fields\n"))
        self.assertEqual(post_json("/config_export.fcgi", '{"users":false}',
                                   "application/json; charset=utf-8")[::2], (400, "Missing selection fields\n"))
        self.assertEqual(upload("/config_import.fcgi", "sett", b"x", {})[::2], (400, "Missing selection fields\n"))

    def test_3_legacy_export_holds_no_network_or_users(self):
        out = subprocess.run(["curl", "-s", "-H", "Cookie: jwt=" + state["token"], "-o", "-",
                              BASE + "/export.fcgi"], capture_output=True).stdout
        listed = names(out)
        self.assertIn("pdu/info.json", listed)
        self.assertNotIn("pdu/lan.json", listed)
        self.assertNotIn("pdu/users.json", listed)
        self.assertIn('User "admin" exported settings', log_text())
        # The TFTP import of the console's kind needs the settings right now.
        status, _, _ = curl(BASE + "/tftp_import_cfg.fcgi?filename=x.set", token=state["viewer"])
        self.assertEqual(status, 400)

    def test_4_hostile_archives_change_nothing(self):
        """Archives refused whole, and archives whose files or names the check
        refuses (wrong types, values out of range, half-valid, names of the
        wrong kind), through every road that takes their files."""
        # Each answer: the road's text, then why (the log's reason).
        roads = [
            ("upload", ALL, lambda a: upload("/config_import.fcgi", "sett", a, ALL), (400, "Settings import failed")),
            ("legacy", LEGACY, lambda a: upload("/import.fcgi", "sett", a), (400, "Settings import failed")),
            ("custom", CUSTOM, lambda a: upload("/custom_config_import.fcgi", "custom", a),
             (500, "Couldn't extract custom settings from archive")),
            ("tftp", ALL, lambda a: (write_tftp(a), post_json("/config_import_tftp.fcgi?filename=h.set",
                                                              json.dumps(ALL)))[1],
             (500, "Settings import failed")),
        ]
        cases = [(name, reason, archive, []) for name, reason, archive in hostile_archives()]
        cases += [(name, reason, files_of(files), list(files)) for name, reason, files in checked_archives()]
        tried = 0
        for name, reason, archive, names in cases:
            for road, selection, send, expected in roads:
                if not takes(selection, names):
                    continue
                tried += 1
                mark = len(log_text())
                before = settings_hashes()
                rebooted = reboots()
                marker = "/tmp/marker"
                write_text(marker, "")
                time.sleep(0.01)
                status, _, body = send(archive)
                self.assertEqual(status, expected[0], (name, road, body))
                self.assertTrue(body.startswith(expected[1] + ": " + reason), (name, road, body))
                self.assertEqual(settings_hashes(), before, (name, road))
                self.assertEqual(new_files(marker), [], (name, road))
                self.assertEqual(reboots(), rebooted, (name, road))
                self.assertFalse(os.path.exists("/tmp/x"), (name, road))
                self.assertIn("refused: " + reason, log_text()[mark:], (name, road))
                self.assertNotIn("\x1b", log_text()[mark:], (name, road))
                self.assertEqual(transfer_files(), [], (name, road))
        self.assertGreater(tried, 80)


def transfer_files():
    """The private transfer files of webd and libcommon left behind (in the
    private temporary folder, or in /tmp where they once were)."""
    return sorted(name for folder in ("/run/pdu/tmp", "/tmp") for pattern in
                  ("webd-settings.*", "pdu-archive.*", "pdu-settings.*", "pdu.set*")
                  for name in glob.glob(os.path.join(folder, pattern)))


def write_tftp(archive):
    with open(TFTP_ROOT + "/h.set", "wb") as f:
        f.write(archive)
    os.chmod(TFTP_ROOT + "/h.set", 0o644)


class Profiles(unittest.TestCase):
    def profiles(self):
        status, _, body = curl(BASE + "/settings_profiles.fcgi", token=state["token"])
        self.assertEqual(status, 200)
        return json.loads(body)["profiles"]

    def act(self, body, token=None):
        return post_json("/settings_profiles.fcgi", json.dumps(body), token=token)[::2]

    def test_profiles(self):
        self.assertEqual(len(self.profiles()), 5)
        write_json(PDU + "info.json", dict(INFO, name="Night"))
        kept = read(PDU + "info.json")
        self.assertEqual(self.act({"action": "create", "name": "night", "comment": "quiet"}), (200, "OK"))
        self.assertIn('User "admin" created settings profile night', log_text())
        self.assertEqual(self.profiles()[0], {"created": True, "name": "night", "comment": "quiet"})
        write_json(PDU + "info.json", dict(INFO, name="Day"))
        self.assertEqual(self.act({"action": "apply", "index": 1}), (200, "OK"))
        self.assertEqual(read(PDU + "info.json"), kept, "the profile's file byte for byte")
        cases = [({"action": "Apply", "index": 1}, (400, "Unknown action\n")),
                 ({"action": "apply", "index": 0}, (400, "Invalid profile index\n")),
                 ({"action": "apply", "index": 6}, (400, "Invalid profile index\n")),
                 ({"action": "update", "index": 7, "name": "n" * 60}, (400, "Invalid profile index\n")),
                 ({"action": "create", "name": "n" * 51}, (400, "Failed to create settings profile\n"))]
        for body, expected in cases:
            self.assertEqual(self.act(body), expected, body)
        self.assertEqual(self.act({"action": "delete", "index": 1}, token=state["viewer"])[0], 403)
        lan = read(PDU + "lan.json")
        status, _, _ = curl(BASE + "/reset_settings.fcgi", token=state["token"])
        self.assertEqual(status, 200)
        self.assertEqual(read(PDU + "lan.json"), lan, "the reset keeps the network")
        self.assertFalse(os.path.exists(PDU + "info.json"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
