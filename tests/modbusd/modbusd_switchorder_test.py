"""Switching order across front ends: Modbus writes of several coils (mbpoll)
and the web (curl against webd) switch outlets of the display rack and its
cascaded unit through relayd, on the simulated board. While relayd takes
nothing, a write is answered busy in time and is never carried out later: a
web switch accepted afterwards is not undone by it, and a write accepted is
carried out. Several masters writing at once while relayd stands still for
a while: each write is carried out if and only if its master saw it done."""
import os
import signal
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from modbuskit import (RELAYS_CMD_CPDU_ADD, Service, log_text, mbpoll_command, relays_request, reportfixture, sim,
                       start_pdusim, wait_for, wait_log, write_file, write_modbus_settings)
from e2ekit import bound, sigstop  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "webd"))
from webdkit import Webd, curl, setup, token_of, write_http_settings  # noqa: E402

SCENARIO = os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/display-ats.json")
UNIT = 1
CASCADED_BASE = 80
BUSY = "Slave device or server is busy"  # exception 6 as libmodbus names it
# A master's usual time-out: an answer later than this is a failed request to it.
MASTER_TIMEOUT = 1.0
CHANGED = "Relay state has been changed,cpduId=%d,relayIdx=%d,newState=%d"
# How long relayd stands still in each round of several masters' writes.
STOPS = (0.2, 0.6, 1.1, 1.6, 2.0)
# Each outlet's relay on the board, in outlet order: the own unit's modules
# of 3 and 6 relays, the cascaded unit's (behind its bank meter) likewise.
OWN = [("pdu.m1", k) for k in range(1, 4)] + [("pdu.m2", k) for k in range(1, 7)]
CASCADED = [("cpdu.m1", k) for k in range(1, 4)] + [("cpdu.m2", k) for k in range(1, 7)]

modbusd = Service(["modbusd"])
webd = Webd()
services = []
relayd = None


def relays(table):
    return [int(sim("dev", "get", "1", module, "relay%d" % k).split()[1]) for module, k in table]


def writes_read():
    """modbusd's connections of the masters whose requests it has read:
    bytes received, none left unread."""
    out = subprocess.run(["ss", "-Htni", "state", "established", "( sport = :502 )"], capture_output=True,
                         text=True).stdout.splitlines()
    read = 0
    for head, info in zip(out[::2], out[1::2]):
        received = [f for f in info.split() if f.startswith("bytes_received:")]
        read += int(head.split()[0]) == 0 and bool(received) and int(received[0].split(":")[1]) > 0
    return read


def setUpModule():
    global relayd
    subprocess.run(["pdufactory", "--scenario", SCENARIO], check=True, stdout=subprocess.DEVNULL)
    write_file("/home/system/settings/pdu/devices.json", '{"devices":[]}')
    setup()
    write_http_settings(http=True, logout=600)
    services.append(start_pdusim(SCENARIO))
    relayd = subprocess.Popen(["relayd"])
    services.append(relayd)
    # relayd switches every outlet on at its first start; then it finds the cascaded unit.
    wait_for(lambda: relays(OWN) == [1] * len(OWN), bound(60), "relayd's first start")
    relays_request(RELAYS_CMD_CPDU_ADD)
    wait_log("New cpdu added in config", timeout=bound(90))
    reportfixture({"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
    write_modbus_settings(tcp=True, port=502, unit=UNIT)
    modbusd.start()
    wait_log("Modbus TCP server started")
    webd.start()


def tearDownModule():
    assert webd.stop() == 0
    assert modbusd.stop() == 0
    for p in reversed(services):
        p.send_signal(signal.SIGCONT)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=bound(30))


def write(base, states):
    """mbpoll's write of coils from `base`: (done, its output, seconds to the answer)."""
    start = time.monotonic()
    r = subprocess.run(mbpoll_command("-t", "0", "-r", str(base), "--", *("1" if on else "0" for on in states)),
                       capture_output=True, text=True, timeout=bound(30))
    return r.returncode == 0, r.stdout + r.stderr, time.monotonic() - start


class SwitchOrder(unittest.TestCase):
    def setUp(self):
        self.token = token_of()

    def web(self, outlet, on):
        # The page asks for on with "false".
        return curl("http://127.0.0.1/loads.fcgi?num=%d&state=%s" % (outlet, "false" if on else "true"),
                    token=self.token)[0]

    def test_a_busy_write_never_undoes_a_later_web_switch(self):
        # Outlet 9 of the own unit off to begin with, through the web.
        self.assertEqual(self.web(8, False), 200)
        wait_for(lambda: relays(OWN[8:]) == [0], what="outlet 9 off")
        wait_for(lambda: relays(CASCADED) == [1] * len(CASCADED), what="the cascaded unit's outlets on")
        sigstop(relayd)
        try:
            cascaded = write(CASCADED_BASE, [False] * len(CASCADED))
            own = write(0, [False] * len(OWN))
            # modbusd stands still too, so that nothing it may hold for
            # relayd goes before the web's switch: a later switch, accepted
            # once relayd takes requests again.
            sigstop(modbusd.proc)
            relayd.send_signal(signal.SIGCONT)
            status = wait_for(lambda: (lambda s: s if s != 500 else None)(self.web(8, True)), what="the web's switch")
            self.assertEqual(status, 200)
        finally:
            relayd.send_signal(signal.SIGCONT)
            modbusd.proc.send_signal(signal.SIGCONT)
        # Every request sent so far is behind relayd once a switch sent after
        # them through Modbus is carried out: cascaded outlet 1 off and on.
        mark = len(log_text())
        for on in (False, True):
            wait_for(lambda: write(CASCADED_BASE, [on])[0], what="cascaded outlet 1 switched through Modbus")
        wait_log(CHANGED % (1, 0, 1), mark)

        self.assertEqual(relays(OWN[8:]), [1], "the web's switch of outlet 9 undone by an earlier Modbus write")
        for (done, out, took), table, what in [(cascaded, CASCADED[1:], "cascaded unit"), (own, OWN[:8], "own unit")]:
            with self.subTest(what):
                self.assertFalse(done, "answered done while relayd took nothing: " + out)
                self.assertIn(BUSY, out)
                self.assertLess(took, bound(MASTER_TIMEOUT), "the busy answer came after a master's time-out")
                self.assertEqual(relays(table), [1] * len(table), "a write answered busy switched outlets")

        # The master's next try is carried out.
        done, out, took = write(CASCADED_BASE, [False] * len(CASCADED))
        self.assertTrue(done, out)
        self.assertLess(took, bound(MASTER_TIMEOUT))
        wait_for(lambda: relays(CASCADED) == [0] * len(CASCADED), what="the cascaded unit's outlets off")
        done, out, _ = write(CASCADED_BASE, [True] * len(CASCADED))
        self.assertTrue(done, out)
        wait_for(lambda: relays(CASCADED) == [1] * len(CASCADED), what="the cascaded unit's outlets on")


    def test_several_masters_each_write_done_if_and_only_if_answered_done(self):
        """Four masters, one coil each, write at once while relayd stands still
        for 0.2 to 2 s; each master gives up after its usual time-out."""
        coils = [1, 2, 3, 4]
        timeout = "%.2f" % min(10.0, bound(MASTER_TIMEOUT))
        violations = []
        outcomes = []
        for stop in STOPS:
            before = relays(OWN)
            wanted = [1 - before[c] for c in coils]
            sigstop(relayd)
            try:
                with ThreadPoolExecutor(len(coils)) as pool:
                    runs = [pool.submit(subprocess.run, mbpoll_command("-o", timeout, "-t", "0", "-r", str(c), "--",
                                                                       str(w)),
                                        capture_output=True, text=True, timeout=bound(30))
                            for c, w in zip(coils, wanted)]
                    # The stand-still is the round's: how long the masters' writes wait for relayd,
                    # counted once modbusd has read them (a loaded machine may be slow to start mbpoll).
                    wait_for(lambda: writes_read() >= len(coils), bound(30), "modbusd to read the masters' writes")
                    time.sleep(stop)
                    relayd.send_signal(signal.SIGCONT)
                    results = [r.result() for r in runs]
            finally:
                relayd.send_signal(signal.SIGCONT)
            # Every write sent so far is behind relayd once a later one is carried out.
            mark = len(log_text())
            last = relays(OWN)[8]
            wait_for(lambda: write(8, [not last])[0], what="a later write carried out")
            wait_log(CHANGED % (0, 8, 1 - last), mark)
            after = relays(OWN)
            for c, w, r in zip(coils, wanted, results):
                done, applied = r.returncode == 0, after[c] == w
                outcomes.append((stop, c, done, applied))
                if done != applied:
                    violations.append((stop, c, "done" if done else (r.stdout + r.stderr).strip()[-80:], applied))
        self.assertEqual(violations, [], "writes whose outcome differs from their master's answer")
        # The rounds where relayd stood still longer than a master waits left every write undone.
        self.assertTrue(all(not done for stop, _, done, _ in outcomes if stop >= 1.0), outcomes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
