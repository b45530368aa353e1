"""The inputs pages against inputd on the simulated board: an HTS-1 on DIN1
whose alarm bound is set through the web goes into alarm in inputd's report
when pdusim's sensor passes it."""
import json
import os
import subprocess
import unittest

from webdkit import Webd, curl, setup, start_pdusim, token_of, wait_for, write_http_settings, write_json
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
HTS1 = {"temp_warn_low": 10, "temp_warn_high": 28, "temp_alarm_low": 5, "temp_alarm_high": 40, "temp_hyst": 1,
        "humid_warn_low": 20, "humid_warn_high": 65, "humid_alarm_low": 10, "humid_alarm_high": 75,
        "humid_hyst": 2}
webd = Webd()
procs = []


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def din1():
    out = subprocess.run(["reportfixture", "dump", "inputs"], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    dins = json.loads(out.stdout)["dins"]
    return dins[0] if dins else None


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    write_json(PDU + "inputs.json", {"ob": ["Hit;1;0;0;0;0;2;0"], "din": ["Rack;1;0;0;0;0;2;7", "din2;0;0;0;0;0;2;9"],
                                     "ain": ["ain1;0;0;0;0;0;2;1", "ain2;0;0;0;0;0;2;1"]})
    os.makedirs(PDU + "inputs/din", exist_ok=True)
    write_json(PDU + "inputs/din/1.json", HTS1)
    procs.append(start_pdusim())
    assert sim("board", "set", "hts1.192.temp", "31") == "ok"
    assert sim("board", "set", "hts1.192.rh", "40") == "ok"
    procs.append(subprocess.Popen(["inputd"]))
    webd.start()


def tearDownModule():
    webd.stop()
    for p in reversed(procs):
        p.send_signal(2)
        p.wait(timeout=bound(30))


class Hts1(unittest.TestCase):
    def test_alarm_bound_from_the_web(self):
        # 31 degrees: a warning under the bound of 40.
        wait_for(lambda: (din1() or {}).get("status") == 1, bound(30), "DIN1 in warning at 31 degrees")
        status, _, body = curl(BASE + "/input-conf.fcgi?num=1", method="POST", token=token_of(),
                               data=json.dumps(dict(HTS1, temp_alarm_high=30)),
                               headers=["Content-Type: application/json"])
        self.assertEqual(status, 200, body)
        wait_for(lambda: (din1() or {}).get("status") == 2, bound(30), "DIN1 in alarm once the bound is 30")


if __name__ == "__main__":
    unittest.main()
