"""A switch answered as done stays done: curl switches outlets of the default
rack through webd and relayd on the simulated board, and relayd is killed
(SIGKILL) right after each answer. Once relayd is back and has polled the
modules, every answered switch is on the board."""
import signal
import subprocess
import unittest

from webdkit import Webd, curl, setup, start_pdusim, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
ROUNDS = 20
OUTLETS = 12
webd = Webd()
services = []
relayd = None


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def relay(outlet):
    """The board's relay of an outlet (0-based): modules at 1 and 2, six each."""
    return int(sim("dev", "get", "1", "pdu.m%d" % (outlet // 6 + 1), "relay%d" % (outlet % 6 + 1)).split()[1])


def relay_reads(module):
    """How often relayd read the relay states of the module at `module` (family 16, six relays) since the clear."""
    return sim("framelog", "1").count(" in %02x0405000006" % module)


def start_relayd():
    global relayd
    relayd = subprocess.Popen(["relayd"])


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    services.append(start_pdusim())
    start_relayd()
    webd.start()
    # relayd switches every outlet on at its first start.
    wait_for(lambda: [relay(k) for k in range(OUTLETS)] == [1] * OUTLETS, bound(60), "every outlet on")


def tearDownModule():
    assert webd.stop() == 0
    relayd.send_signal(signal.SIGINT)
    relayd.wait(timeout=bound(30))
    for p in reversed(services):
        p.send_signal(signal.SIGINT)
        p.wait(timeout=bound(30))


class AnsweredSwitchSurvivesACrash(unittest.TestCase):
    def test_relayd_killed_right_after_each_answer(self):
        token = token_of()
        for round in range(ROUNDS):
            outlet = round % OUTLETS
            on = relay(outlet) == 0
            with self.subTest(round=round, outlet=outlet + 1, on=on):
                # The page asks for on with "false".
                status = curl(BASE + "/loads.fcgi?num=%d&state=%s" % (outlet, "false" if on else "true"),
                              token=token)[0]
                relayd.send_signal(signal.SIGKILL)
                relayd.wait(timeout=bound(30))
                self.assertEqual(status, 200)
                self.assertEqual(sim("framelog", "1", "clear"), "ok")
                start_relayd()
                # Three reads of the module's relays: the restarted relayd's
                # first poll, which writes what differs from what it restored,
                # is over.
                module = outlet // 6 + 1
                wait_for(lambda: relay_reads(module) >= 3, bound(60), "relayd polling the module at %d again" % module)
                self.assertEqual(relay(outlet), 1 if on else 0, "the answered switch was undone by the restart")


if __name__ == "__main__":
    unittest.main(verbosity=2)
