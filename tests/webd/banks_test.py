"""Outlet labels against bank labels on the monitoring page: webd, relayd and
pdusim in one sandbox, on the default rack built as a three-phase unit of
three and of six banks. An outlet's "phc" names its bank as the bank list
does ("L<phase>.<cir>")."""
import json
import os
import subprocess
import unittest

from webdkit import Webd, curl, setup, start_pdusim, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
SOURCE = os.environ["PDU_SOURCE_DIR"]
webd = Webd()


def page(token):
    status, _, body = curl(BASE + "/mon.fcgi", token=token)
    assert status == 200, (status, body)
    return json.loads(body)


def scenario(model):
    with open(SOURCE + "/sim/pdusim/scenarios/default.json") as f:
        s = json.load(f)
    s["factory"]["model"] = model
    s["lines"][0]["devices"] = [d for d in s["lines"][0]["devices"] if d["type"] == "mdu"]
    path = "/tmp/banks-%s.json" % model
    with open(path, "w") as f:
        json.dump(s, f)
    return path


def setUpModule():
    setup()
    write_http_settings(http=True, logout=600)
    webd.start()


def tearDownModule():
    assert webd.stop() == 0


class BankLabels(unittest.TestCase):
    def run_rack(self, model, expected, path=None, outlets=12):
        subprocess.run(["rm", "-rf", "/home/system/settings/pdu/sock_conf.json", "/home/system/state", "/tmp/misc"],
                       check=True)
        path = path or scenario(model)
        subprocess.run(["pdufactory", "--scenario", path], check=True, stdout=subprocess.DEVNULL)
        services = [start_pdusim(path)]
        try:
            services.append(subprocess.Popen(["relayd"]))
            token = token_of()

            def unit():
                p = page(token)["pdu"]
                return p[0] if p and len(p[0]["loads"]) == outlets and len(p[0]["phases"]) == expected[0] else None

            u = wait_for(unit, timeout=bound(30), what="relayd's report of the %d-bank unit" % expected[0])
            banks = ["%s.%d" % (b["name"], b["cir"]) for b in u["phases"]]
            self.assertEqual(banks, expected[1])
            phc = [l["phc"] for l in u["loads"]]
            self.assertEqual(phc, expected[2])
            for label in phc:
                self.assertIn(label, banks)
        finally:
            for p in reversed(services):
                p.send_signal(2)
                p.wait(timeout=bound(30))

    def test_three_banks(self):
        # One bank a phase: the outlets of the modules at 1 and 2 on banks 2 and 3.
        self.run_rack("V-3MC3-3x16-12xC13-A-MCL-1820-3-3PN",
                      (3, ["L1.1", "L2.1", "L3.1"], ["L2.1"] * 6 + ["L3.1"] * 6))

    def test_six_banks(self):
        # Two banks a phase: the module at 1 on bank 1 (L1.1), the one at 2 on bank 2 (L1.2).
        self.run_rack("V-3MC3-3x32-12xC13-A-MCL-1820-3-3PN",
                      (6, ["L1.1", "L1.2", "L2.1", "L2.2", "L3.1", "L3.2"], ["L1.1"] * 6 + ["L1.2"] * 6))

    def test_outlets_of_the_modules(self):
        # The display-and-switch rack: modules of 3 and 6 outlets on two
        # banks (its model code names the 9), beside the default's 12.
        self.run_rack(None, (2, ["L1.1", "L1.2"], ["L1.1"] * 3 + ["L1.2"] * 6),
                      path=SOURCE + "/sim/pdusim/scenarios/display-ats.json", outlets=9)


if __name__ == "__main__":
    unittest.main(verbosity=2)
