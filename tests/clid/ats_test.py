"""The console on a unit with an internal transfer switch: clid, relayd and
pdusim's display-and-switch scenario in one sandbox."""
import os
import shutil
import subprocess
import unittest

from clidkit import SETTINGS, cli, default_users, log_text, wait_for

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../sim/pdusim/scenarios/display-ats.json")
ATS_SETTINGS = SETTINGS + "/internal_ats.json"
services = []
started = 0   # the log's length once relayd stored the switch's version


def mdu_sw():
    return cli("obs", "pdu mdu_sw")[0]


def setUpModule():
    subprocess.run(["pdufactory", "--scenario", SCENARIO], check=True, stdout=subprocess.DEVNULL)
    default_users()
    services.append(subprocess.Popen(["pdusim", "--scenario", SCENARIO], stdout=subprocess.DEVNULL))
    assert subprocess.run(["pdusimctl", "--wait", "10", "ping"], capture_output=True).returncode == 0
    services.append(subprocess.Popen(["relayd"]))
    # relayd stores the version it read from the switch at first contact.
    wait_for(lambda: "ATS sw version: 1.9/2.0\n" in mdu_sw(), 40, "the switch's version in the console")
    global started
    started = len(log_text())


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=30)


class SoftwareState(unittest.TestCase):
    def test_switch_version_from_its_settings(self):
        text = mdu_sw()
        self.assertIn("MDU sw version: ", text)
        self.assertIn("MDUs sw is new\n", text)
        self.assertTrue(text.endswith("ATS sw version: 1.9/2.0\nATS sw is new\nOK\n"), text)
        self.assertNotIn("Can't load internal ATS config", log_text()[started:])

    def test_unreadable_settings(self):
        kept = ATS_SETTINGS + ".kept"
        shutil.copyfile(ATS_SETTINGS, kept)
        try:
            # Not JSON, not an object, missing.
            for content in ("{", "[]", None):
                if content is None:
                    os.remove(ATS_SETTINGS)
                else:
                    with open(ATS_SETTINGS, "w") as f:
                        f.write(content)
                mark = len(log_text())
                text = mdu_sw()
                self.assertTrue(text.endswith("Can't load internal ATS config\nOK\n"), (content, text))
                self.assertNotIn("ATS sw version", text)
                wait_for(lambda: "Can't load internal ATS config" in log_text()[mark:], 5, "the log line")
        finally:
            os.replace(kept, ATS_SETTINGS)
        self.assertIn("ATS sw version: 1.9/2.0\n", mdu_sw())


if __name__ == "__main__":
    unittest.main(verbosity=2)
