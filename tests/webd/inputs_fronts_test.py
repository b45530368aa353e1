"""An input renamed through the web page and through the console (over ssh)
reaches inputd's report, the monitoring page and the SNMP agent's dinTable
(snmpwalk against snmpd with the module); refused renames leave the file as
it was, in both front ends. inputd and pdusim play the board."""
import hashlib
import json
import os
import subprocess
import unittest

from clidkit import BAD_VALUE, command, port_open, ssh_session, start_pdusim, users
from e2ekit import bound  # noqa: E402
from snmpkit import E, Snmpd, walk_numeric
from webdkit import Webd, curl, log_text, setup, token_of, wait_for, wait_log, write_http_settings, write_json

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
INPUTS = PDU + "inputs.json"
CONSOLE = ("ops", "ops-pass1")
webd = Webd()
snmpd = Snmpd("dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\nrocommunity public\n")
procs = []
TOKEN = []


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup", "--ssh", "--account", *CONSOLE, "1"],
                   check=True)
    wait_for(lambda: port_open(22), bound(10), "sshd listening")
    setup()
    users(("admin", 1), (CONSOLE[0], 1))
    write_http_settings(http=True, logout=600)
    # DIN1 enabled, shown on the monitor, in the guard group; an external
    # device whose name an input may not take.
    write_json(INPUTS, {"ob": ["Hit;1;0;0;0;0;2;0"], "din": ["Door;1;0;0;0;1;1;0", "din2;0;0;0;0;0;2;9"],
                        "ain": ["ain1;0;0;0;0;0;2;0", "ain2;0;0;0;0;0;2;1"]})
    write_json(PDU + "devices.json", {"devices": ["Rack 1;0;3;0;1;1;2;0;4;+"]})
    procs.append(start_pdusim())
    procs.append(subprocess.Popen(["inputd"]))
    snmpd.start()
    snmpd.wait_ready()  # a walk sent before its port is open is lost
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()
    snmpd.stop()
    for p in reversed(procs):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def report_name():
    out = subprocess.run(["reportfixture", "dump", "inputs"], capture_output=True, text=True)
    dins = json.loads(out.stdout).get("dins") if out.returncode == 0 else None
    return dins[0]["name"] if dins else None


def mon_names():
    status, _, body = curl(BASE + "/mon.fcgi", token=TOKEN[0])
    return [s["n"] for s in json.loads(body).get("sensors") or []] if status == 200 else []


def din_name():
    return walk_numeric(E + ".2").get(E + ".2.1.2.1")


def seen_everywhere(name):
    """Waits for the name in inputd's report, /mon.fcgi and the dinTable."""
    wait_for(lambda: report_name() == name, bound(20), "%s in inputd's report" % name)
    wait_for(lambda: name in mon_names(), bound(20), "%s in /mon.fcgi" % name)
    wait_for(lambda: din_name() == '"%s"' % name, bound(20), "%s in dinTable" % name)


def listing(din1="Door", din=None):
    entry = lambda n, t, g=2, show=0, en=0: {"template": t, "name": n, "group": g, "snmp": 0, "smtp": 0, "show": show,
                                             "enable": en}
    return {"ob": [entry("Hit", 0, en=1)],
            "din": din if din is not None else [entry(din1, 0, g=1, show=1, en=1), entry("din2", 9)],
            "ain": [entry("ain1", 0), entry("ain2", 1)]}


def post(body):
    return curl(BASE + "/inputs.fcgi", method="POST", data=json.dumps(body), token=TOKEN[0],
                headers=["Content-Type: application/json"])


def file_sha():
    with open(INPUTS, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Rename(unittest.TestCase):
    def test_a_web_then_console(self):
        seen_everywhere("Door")
        mark = len(log_text())
        status, _, body = post(listing("Door-A"))
        self.assertEqual(status, 200, body)
        wait_log('(F) User "admin" changed inputs settings', mark)
        seen_everywhere("Door-A")

        session = ssh_session(*CONSOLE)
        try:
            mark = len(log_text())
            self.assertEqual(command(session, "input din 1 name Door-B"), "OK\n")
            wait_log('(F) User "%s" changed inputs settings' % CONSOLE[0], mark)
            seen_everywhere("Door-B")
        finally:
            session.close()

    def test_b_refusals_leave_the_file(self):
        short = listing("Door-B")
        short["din"] = short["din"][:1]
        web = [
            (short, "Invalid array lengths: ob=1 (expected 1), din=1 (2), ain=2 (2)"),
            (listing("x" * 21), "Input name must be at most 20 characters: din[0].name"),
            (listing("Rack 1"), "There is already an external device or expander input with name Rack 1"),
        ]
        taken = "There is already a device, expander input, or input device with this name\n"
        console = [("input din 1 name " + "x" * 21, BAD_VALUE), ('input din 1 name "Rack 1"', taken)]
        before = file_sha()
        for body, text in web:
            with self.subTest(web=text):
                self.assertEqual(post(body)[::2], (400, text + "\n"))
        session = ssh_session(*CONSOLE)
        try:
            for line, answer in console:
                with self.subTest(console=line):
                    self.assertEqual(command(session, line), answer)
        finally:
            session.close()
        self.assertEqual(file_sha(), before)


if __name__ == "__main__":
    unittest.main()
