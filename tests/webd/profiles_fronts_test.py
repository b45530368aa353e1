"""Settings profiles and archives across the two front ends: a profile made
through the web is listed by the console's `config profile`, and applying it
brings the old input names back into inputd's report and the old controller
name into the console's `info`; the console's `config import tftp` reads an
archive the web exported to tftpd-hpa; an upload import takes only the
selected groups of an archive that holds more. inputd and pdusim play the
board."""
import json
import os
import subprocess
import unittest

from clidkit import cli, one, start_pdusim, users
from e2ekit import bound, tftp_delivered  # noqa: E402
from webdkit import Webd, curl, log_text, setup, token_of, wait_for, write_http_settings, write_json

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
TFTP_ROOT = "/run/tftp"
OLD_NAME, NEW_NAME = "Night-rack", "Day-rack"
webd = Webd()
procs = []
state = {}


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup", "--account", "obs", "obs-pass1", "4"],
                   check=True)
    setup()
    users(("admin", 1), ("obs", 4))
    write_http_settings(http=True, logout=600)
    write_json(PDU + "inputs.json", {"ob": ["Hit;1;0;0;0;0;2;0"], "din": ["Door;1;0;0;0;1;1;0", "din2;0;0;0;0;0;2;9"],
                                     "ain": ["ain1;0;0;0;0;0;2;0", "ain2;0;0;0;0;0;2;1"]})
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    procs.append(start_pdusim())
    procs.append(subprocess.Popen(["inputd"]))
    webd.start()
    state["token"] = token_of()
    assert one("admin", "info name %s" % OLD_NAME) == "OK\n"


def tearDownModule():
    assert webd.stop() == 0
    for p in reversed(procs):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def report_name():
    out = subprocess.run(["reportfixture", "dump", "inputs"], capture_output=True, text=True)
    dins = json.loads(out.stdout).get("dins") if out.returncode == 0 else None
    return dins[0]["name"] if dins else None


def console_name():
    for line in one("obs", "info").splitlines():
        if line.startswith("Name:"):
            return line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else ""
    raise AssertionError("no Name line")


def rename_input(name):
    entry = lambda n, t, g=2, show=0, en=0: {"template": t, "name": n, "group": g, "snmp": 0, "smtp": 0, "show": show,
                                             "enable": en}
    body = {"ob": [entry("Hit", 0, en=1)], "din": [entry(name, 0, g=1, show=1, en=1), entry("din2", 9)],
            "ain": [entry("ain1", 0), entry("ain2", 1)]}
    status, _, text = curl(BASE + "/inputs.fcgi", method="POST", data=json.dumps(body), token=state["token"],
                           headers=["Content-Type: application/json"])
    assert status == 200, (status, text)


def change_both():
    """The day's names: a renamed input (web) and controller (console)."""
    rename_input("Day door")
    assert one("admin", "info name %s" % NEW_NAME) == "OK\n"
    wait_for(lambda: report_name() == "Day door", bound(20), "the new input name in inputd's report")
    assert console_name() == NEW_NAME


def post_json(path, body):
    return curl(BASE + path, "-H", "Content-Type: application/json", data=json.dumps(body), token=state["token"])


class Fronts(unittest.TestCase):
    def setUp(self):
        wait_for(lambda: report_name() == "Door", bound(20), "Door in inputd's report")

    def test_1_web_profile_listed_and_applied(self):
        mark = len(log_text())
        self.assertEqual(post_json("/settings_profiles.fcgi", {"action": "create", "name": "night",
                                                                "comment": "quiet"})[::2], (200, "OK"))
        self.assertIn('User "admin" created settings profile night', log_text()[mark:])
        rows = [l for l in one("admin", "config profile").splitlines() if l.startswith("|  ") and "Name" not in l]
        self.assertEqual(len(rows), 5, rows)
        self.assertEqual(rows[0], "|  1  | night              | quiet              | yes     |")
        self.assertTrue(all(r.endswith("| no      |") for r in rows[1:]), rows)

        change_both()
        self.assertEqual(post_json("/settings_profiles.fcgi", {"action": "apply", "index": 1})[::2], (200, "OK"))
        wait_for(lambda: report_name() == "Door", bound(20), "the profile's input name in inputd's report")
        self.assertEqual(console_name(), OLD_NAME)

    def test_2_console_imports_the_webs_tftp_export(self):
        def export():
            status, _, body = post_json("/config_export_tftp.fcgi?filename=web.set",
                                        {"systems": True, "devicesInputsAndACS": True})
            self.assertEqual((status, body), (200, "Settings have been exported successfully"))
        self.assertTrue(tftp_delivered(procs[0], TFTP_ROOT + "/web.set", export))
        change_both()
        self.assertEqual(one("admin", "config import tftp web.set"), "OK\n")
        self.assertEqual(console_name(), OLD_NAME)
        wait_for(lambda: report_name() == "Door", bound(20), "the exported input name in inputd's report")

    def test_3_upload_import_takes_the_selected_groups_only(self):
        archive = subprocess.run(["curl", "-s", "--max-time", "%g" % bound(20), "-H", "Cookie: jwt=" + state["token"], "-H",
                                  "Content-Type: application/json", "--data-raw",
                                  '{"systems":true,"devicesInputsAndACS":true}', "-o", "-",
                                  BASE + "/config_export.fcgi"], capture_output=True).stdout
        with open("/tmp/both.set", "wb") as f:
            f.write(archive)
        change_both()
        info = open(PDU + "info.json", "rb").read()

        def upload(selection):
            return curl(BASE + "/config_import.fcgi", "-F", "sett=@/tmp/both.set", "-F",
                        "selection=" + json.dumps(selection), token=state["token"])[::2]
        ok = (200, "Settings have been imported successfully")
        self.assertEqual(upload({"devicesInputsAndACS": True}), ok)
        wait_for(lambda: report_name() == "Door", bound(20), "the archive's input name in inputd's report")
        self.assertEqual(open(PDU + "info.json", "rb").read(), info, "an unselected group is left as it is")
        self.assertEqual(console_name(), NEW_NAME)
        self.assertEqual(upload({"systems": True}), ok)
        self.assertEqual(console_name(), OLD_NAME)


if __name__ == "__main__":
    unittest.main(verbosity=2)
