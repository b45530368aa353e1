"""The console on a unit with an internal transfer switch: clid, relayd and
pdusim's display-and-switch scenario in one sandbox."""
import json
import os
import shutil
import subprocess
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, SETTINGS, UNKNOWN_ARG, cli, default_users, log_mark, log_synced, log_text,
                     one, sha, sim, start_pdusim, wait_for, wait_log)
from e2ekit import bound  # noqa: E402
from mqueue import Mqueue

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../sim/pdusim/scenarios/display-ats.json")
ATS_SETTINGS = SETTINGS + "/internal_ats.json"
services = []


def text(path):
    with open(path) as f:
        return f.read()


def mdu_sw():
    return cli("obs", "pdu mdu_sw")[0]


def setUpModule():
    subprocess.run(["pdufactory", "--scenario", SCENARIO], check=True, stdout=subprocess.DEVNULL)
    default_users()
    services.append(start_pdusim(SCENARIO))
    services.append(subprocess.Popen(["relayd"]))
    # relayd stores the version it read from the switch at first contact.
    wait_for(lambda: "ATS sw version: 1.9/2.0\n" in mdu_sw(), bound(40), "the switch's version in the console")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class LostSwitch(unittest.TestCase):
    def test_its_last_state_is_not_shown(self):
        wait_for(lambda: one("admin", "ats mon gone") == "off\n", bound(90), "the switch answering")
        self.assertNotEqual(one("admin", "ats mon a voltage"), "No data\n")
        self.assertEqual(sim("dev", "unplug", "1", "ats"), "ok")
        try:
            wait_for(lambda: one("admin", "ats mon gone") == "on\n", bound(30), "the switch lost")
            for word in ("active", "current", "power", "alarms", "voltage", "freq", "uptime", "a voltage", "b freq"):
                self.assertEqual(one("admin", "ats mon " + word), "No data\n", word)
            self.assertEqual(one("admin", "ats mon status"), "Warning\n")
            self.assertEqual(one("admin", "ats mon a current"), UNKNOWN_ARG)
            self.assertTrue(one("admin", "ats mon").startswith("Connection Lost\n"))
        finally:
            # Found again by relayd's next probe; nothing after this waits for it.
            self.assertEqual(sim("dev", "plug", "1", "ats"), "ok")


class SoftwareState(unittest.TestCase):
    def test_switch_version_from_its_settings(self):
        # (other tests break the file on purpose: only this read counts)
        mark = log_mark()
        text = mdu_sw()
        self.assertIn("MDU sw version: ", text)
        self.assertIn("MDUs sw is new\n", text)
        self.assertTrue(text.endswith("ATS sw version: 1.9/2.0\nATS sw is new\nOK\n"), text)
        self.assertNotIn("Can't load internal ATS config", log_synced()[mark:])

    def test_unreadable_settings(self):
        kept = ATS_SETTINGS + ".kept"
        shutil.copyfile(ATS_SETTINGS, kept)
        try:
            # Not JSON, not an object.
            for content in ("{", "[]"):
                with open(ATS_SETTINGS, "w") as f:
                    f.write(content)
                mark = len(log_text())
                text = mdu_sw()
                self.assertTrue(text.endswith("Can't load internal ATS config\nOK\n"), (content, text))
                self.assertNotIn("ATS sw version", text)
                wait_for(lambda: "Can't load internal ATS config" in log_text()[mark:], bound(5), "the log line")
            # Missing: the defaults, which know no version yet.
            os.remove(ATS_SETTINGS)
            mark = log_mark()
            self.assertIn("ATS sw version: \n", mdu_sw())
            # The console's lines only: relayd reads the file too, and its
            # line of the broken file before may come in late.
            self.assertEqual([line for line in log_synced()[mark:].splitlines()
                              if "Can't load internal ATS config" in line and "RELAYS:" not in line], [])
        finally:
            os.replace(kept, ATS_SETTINGS)
        self.assertIn("ATS sw version: 1.9/2.0\n", mdu_sw())


def audits(mark):
    """Audit lines sent since a log_mark(), none of a step before among them."""
    return sum(1 for l in log_synced()[mark:].splitlines() if "(F) User" in l and "authenicated" not in l)


def writes(log, head):
    return log.count(" in " + head)


class AtsCommand(unittest.TestCase):
    """The `ats` word: settings stored for relayd to drive into the switch,
    the live state from the relays report, the buttons test through relayd."""

    def test_table(self):
        rows = [
            ("obs", "ats priority a", NO_PERMISSION, False, 0),
            ("oper", "ats mon", NO_PERMISSION, False, 0),
            ("oper", "ats btnTest", NO_PERMISSION, False, 0),
            ("admin", "ats vmin a 159", BAD_VALUE, False, 0),
            ("admin", "ats vmax b 281", BAD_VALUE, False, 0),
            ("admin", "ats vmin a", BAD_VALUE, False, 0),
            ("admin", "ats vmin", "Command `ats vmin` requires an argument\n", False, 0),
            ("admin", "ats vmin c 170", UNKNOWN_ARG, False, 0),
            ("admin", "ats priorDelay 30", BAD_VALUE, False, 0),
            ("admin", "ats priorDelay x", BAD_VALUE, False, 0),
            ("admin", "ats hyst 4", BAD_VALUE, False, 0),
            ("admin", "ats sound loud", UNKNOWN_ARG, False, 0),
            ("admin", "ats sound", "Command `ats sound` requires an argument\n", False, 0),
            ("admin", "ats ups maybe", UNKNOWN_ARG, False, 0),
            ("admin", "ats frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "ats mon frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "ats mon a", "Command `ats mon a` requires an argument\n", False, 0),
            ("root2", "ats priorDelay 2.5", "OK\n", True, 0),
            ("root2", "ats priorDelay 2.5", "OK\n", False, 0),
            ("root2", "ats sound all", "OK\n", None, 0),
            ("root2", "ats sensitivity low", "OK\n", None, 0),
            ("root2", "ats traps on", "OK\n", None, 0),
            ("root2", "ats hyst 3", "OK\n", None, 0),
            ("admin", "ats vmin b 200", "OK\n", None, 0),
        ]
        for user, line, answer, changes, audit in rows:
            with self.subTest(user=user, line=line):
                before, mark = sha(ATS_SETTINGS), log_mark()
                self.assertEqual(one(user, line), answer)
                if changes is not None:
                    self.assertEqual(sha(ATS_SETTINGS) != before, changes)
                self.assertEqual(audits(mark), audit)
        view = one("obs", "ats")
        for shown in ("  Return time to priority input:   2.5 min\n", "  Sound:                           All\n",
                      "  Sensititivity to line quality:   Low\n", "  Traps:                           on\n",
                      "  Hyst:                            3\n", "  Line B min voltage:              200\n",
                      "  Software vers/hardware rev       1.9/2.0\n"):
            self.assertIn(shown, view)
        self.assertTrue(view.endswith("OK\n"), view)
        stored = json.loads(text(ATS_SETTINGS))
        self.assertEqual((stored["prior_delay"], stored["sound"], stored["u_min_b"]), (25, 3, 200))

    def test_broken_settings_are_shown_as_defaults_and_never_written(self):
        kept = ATS_SETTINGS + ".kept"
        shutil.copyfile(ATS_SETTINGS, kept)
        try:
            with open(ATS_SETTINGS, "w") as f:
                f.write("{")
            view = one("admin", "ats")
            self.assertTrue(view.startswith("Can't load internal ATS config\n  Traps:"), view)
            self.assertEqual(one("admin", "ats priority b"), "Can't load internal ATS config\n"
                             "Command processing error\n")
            self.assertEqual(text(ATS_SETTINGS), "{")
        finally:
            os.replace(kept, ATS_SETTINGS)

    def test_relayd_drives_a_limit_into_the_switch(self):
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        self.assertEqual(one("admin", "ats vmax a 250"), "OK\n")
        wait_for(lambda: sim("dev", "regs", "1", "ats", "0x15", "1", "holding") == "ok 00FA", bound(30), "U max A 250")
        at = sim("framelog", "1").count(" in 0F04")
        # Two more polls of the switch: the write is not repeated.
        wait_for(lambda: sim("framelog", "1").count(" in 0F04") >= at + 2, bound(30), "the switch polled again")
        self.assertEqual(writes(sim("framelog", "1"), "0F060015"), 1)

    def test_live_state_matches_the_switch(self):
        sim("dev", "set", "1", "ats", "a_voltage", "231")
        sim("dev", "set", "1", "ats", "b_voltage", "219")
        wait_for(lambda: one("admin", "ats mon voltage") == "A:231 B:219\n", bound(30), "the voltages in the report")
        self.assertEqual(one("admin", "ats mon a voltage"), "231\n")
        self.assertEqual(one("admin", "ats mon b voltage"), "219\n")
        block = one("admin", "ats mon")
        self.assertIn("Line A:          231 V, ", block)
        self.assertIn("Alarms:          ", block)
        self.assertEqual(one("admin", "ats mon gone"), "off\n")

    def test_buttons_test_is_not_decided_by_a_stale_reply(self):
        self.assertEqual(sim("dev", "set", "1", "ats", "buttons_auto", "1"), "ok")
        stale = Mqueue("/mq-ats-feedback", 10, 8, writable=True)
        try:
            stale.send((8).to_bytes(4, "little") + bytes(4))   # a failed test's reply, never read
            mark = len(log_text())
            self.assertEqual(one("root2", "ats btnTest", timeout=bound(90)), "OK\n")
            wait_log('(F) User "root2" started ATS buttons test', mark)
        finally:
            stale.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
