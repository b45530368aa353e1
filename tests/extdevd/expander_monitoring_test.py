"""An I/O expander on the web page: pdusim's EXDIO08 on line 2, extdevd and
webd in one sandbox; "/mon.fcgi" lists the expander with the digital inputs
that are enabled and monitored, in their order, and shows an input flipped
at the device."""
import json
import os
import subprocess
import unittest

from webdkit import Webd, curl, setup, start_pdusim, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
SETTINGS = "/home/system/settings/pdu"
SCENARIO = "/tmp/expander-scenario.json"
webd = Webd()
services = []

# Door (normally closed), smoke and flood inputs monitored; a fourth enabled
# but not monitored; the rest and every output off.
TEMPLATE = {"id": 13, "model": 2,
            "din": ["Door;1;0;1;1;1;2;0", "Smoke;1;0;1;1;1;2;3", "Leak;1;0;1;1;1;2;5", "Quiet;1;0;0;0;0;2;8",
                    "in5;0;0;0;0;0;2;0", "in6;0;0;0;0;0;2;0", "in7;0;0;0;0;0;2;0", "in8;0;0;0;0;0;2;0"],
            "dout": ["o%d;0;0;0;0;0;2;0" % k for k in range(1, 9)]}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def expanders(token):
    status, _, body = curl(BASE + "/mon.fcgi", token=token)
    assert status == 200, (status, body)
    return {e["n"]: e for e in json.loads(body).get("exp", [])}


def setUpModule():
    setup()
    write_http_settings(http=True, logout=600)
    with open(os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/extdev.json")) as f:
        scenario = json.load(f)
    line2 = next(line for line in scenario["lines"] if line["line"] == 2)
    line2["devices"].append({"type": "expander", "id": "exp", "address": 13, "model": "EXDIO08"})
    write(SCENARIO, json.dumps(scenario))
    # The lines as make run's start hook writes them; the expander alone on them.
    subprocess.run(["bash", "-c", 'note() { :; }; source "$PDU_SOURCE_DIR/sim/run.d/start/15-extdev"'], check=True)
    write(SETTINGS + "/devices.json", json.dumps({"devices": ["Expander;1;1;0;0;1;0;8;2"]}))
    write(SETTINGS + "/devices/1.json", json.dumps(TEMPLATE))
    services.append(start_pdusim(SCENARIO))
    services.append(subprocess.Popen(["extdevd"]))
    webd.start()
    token = token_of()
    wait_for(lambda: len(expanders(token).get("Expander", {}).get("inputs") or []) == 3, timeout=bound(30),
             what="extdevd's expander on the page")


def tearDownModule():
    assert webd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        assert p.wait(timeout=bound(30)) == 0


class Expander(unittest.TestCase):
    def test_monitored_inputs_listed_and_a_flip_shown(self):
        token = token_of()
        inputs = expanders(token)["Expander"]["inputs"]
        self.assertEqual([(i["n"], i["t"]) for i in inputs], [("Door", "door"), ("Smoke", "smoke"), ("Leak", "leak")])
        self.assertEqual(len({i["id"] for i in inputs}), 3, inputs)
        # A normally closed door contact reading 0 is open.
        self.assertEqual(inputs[0]["m"], "Open", inputs[0])
        self.assertEqual(sim("dev", "set", "2", "exp", "din0", "1"), "ok")
        try:
            wait_for(lambda: expanders(token)["Expander"]["inputs"][0]["m"] == "Closed", what="the door closed")
            self.assertEqual(expanders(token)["Expander"]["inputs"][0]["id"], inputs[0]["id"])
        finally:
            sim("dev", "set", "2", "exp", "din0", "0")

if __name__ == "__main__":
    unittest.main(verbosity=2)
