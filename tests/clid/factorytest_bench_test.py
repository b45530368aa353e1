"""factorytest on pdusim's production test bench (bench.json): the rig and
the stand on line 1, storage on every port, the second LAN port and the expander in sysfs,
the hit line, the DEFAULT button, and the bench's fault switches. One console
session runs the service mode around the tests, as an operator does; the
services it stops are stand-ins under the supervisor."""
import os
import subprocess
import unittest

from clidkit import cli, default_users, sim, start_pdusim, wait_for
from e2ekit import bound  # noqa: E402
from factorytest_test import OK, PROCESSING, SERVICE_NAMES, running, service_list

SOURCE = os.environ["PDU_SOURCE_DIR"]
services = []


def error(code):
    return "Error %d\n" % code + PROCESSING


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    services.append(start_pdusim(os.path.join(SOURCE, "sim/pdusim/scenarios/bench.json")))
    service_list(real=())
    services.append(subprocess.Popen(["supervisor"]))
    wait_for(lambda: all(running(n) for n in SERVICE_NAMES), bound(30), "every service running")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


def fault(name, state):
    assert sim("bench", "fault", name, state) == "ok", name


class Bench(unittest.TestCase):
    def setUp(self):
        sim("bench", "clear")

    def session(self, *lines):
        """The lines between init and deinit in one console session: their answers."""
        answers = cli("admin", "factorytest init", *lines, "factorytest deinit", timeout=bound(120))
        self.assertTrue(answers[0].endswith("Тестирование началось...\n" + OK), answers[0])
        self.assertTrue(answers[-1].endswith("Сервисы запущены!\n" + OK), answers[-1])
        return answers[1:-1]

    def test_the_board_passes(self):
        lines = ["factorytest din", "factorytest dout", "factorytest ain", "factorytest rs485-1",
                 "factorytest rs485-2", "factorytest currentLimiter", "factorytest currentLimiter rs485",
                 "factorytest accel", "factorytest 1wire", "factorytest sd", "factorytest usb", "factorytest lan2",
                 "factorytest mduPort", "factorytest voltageDetector", "factorytest power on",
                 "factorytest power off"]
        answers = self.session(*lines)
        self.assertEqual(len(answers), len(lines), answers)
        for line, answer in zip(lines, answers):
            with self.subTest(line=line):
                self.assertTrue(answer.endswith(OK), answer)

    def test_rig_faults_give_their_codes(self):
        # DIN 2 never driven, no current on AIN 1, the lines not linked.
        for name in ("din2", "ain1", "loop"):
            fault(name, "on")
        try:
            answers = self.session("factorytest din", "factorytest ain", "factorytest rs485-2")
        finally:
            sim("bench", "clear")
        self.assertEqual(len(answers), 3, answers)
        for answer, code in zip(answers, (4, 15, 48)):
            self.assertTrue(answer.endswith(error(code)), (code, answer))

    def test_faults_give_their_codes(self):
        cases = [("hit", "factorytest accel", error(26)),
                 ("one-sensor", "factorytest 1wire", error(29)),
                 ("sensor-80", "factorytest 1wire", error(30)),
                 ("usb2-corrupt", "factorytest usb a", error(97)),
                 ("eth1-100", "factorytest lan2", error(70)),
                 ("eth1-missing", "factorytest lan2", error(69)),
                 ("unit2-12", "factorytest mduPort", error(45)),
                 ("stand-silent", "factorytest power on", PROCESSING)]
        for name, line, answer in cases:
            with self.subTest(fault=name):
                fault(name, "on")
                try:
                    got = cli("admin", line, timeout=bound(120))[0]
                finally:
                    fault(name, "off")
                self.assertTrue(got.endswith(answer), got)


if __name__ == "__main__":
    unittest.main()
