"""webd's process: SIGINT stop, the time limit of the request frame and the
fault catcher (each fails its request alone), and running without servers."""
import http.client
import json
import os
import select
import signal
import subprocess
import time
import unittest

from webdkit import Webd, curl, log_text, setup, token_of, wait_for, wait_log, write_http_settings
from e2ekit import bound, settle  # noqa: E402

BASE = "http://127.0.0.1"


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup()

    def setUp(self):
        write_http_settings(http=True)
        self.webd = Webd().start()
        self.mark = len(log_text())

    def tearDown(self):
        self.webd.stop()

    def test_starts_without_client_failures(self):
        # The camera client opens; the device channel is each command's own.
        log = log_text()
        start = log.rfind("hbName: webd-test")
        self.assertNotIn("Can't init usb camera events API", log[start:])
        self.assertNotIn("Can't init extdev api", log[start:])

    def test_sigint_stops_in_order(self):
        self.assertTrue(os.path.exists("/dev/shm/sem.webd-test"), "heartbeat semaphore")
        self.webd.proc.send_signal(signal.SIGINT)
        self.webd.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.webd.proc.wait(timeout=bound(30)), 0)
        log = log_text()[self.mark:]
        self.assertEqual(log.count("Finished"), 1)
        self.assertLess(log.index("hb done readed"), log.index("Finished"))

    def test_handler_past_its_limit_fails_alone(self):
        # Given up at its limit: answered at once, the handler runs on alone
        # and its late reply goes nowhere; everyone else is served meanwhile.
        token = token_of()
        # A session of another client address (one session per user and address).
        status, _, body = curl(BASE + "/auth.fcgi", "--interface", "127.0.0.2", data="login=admin&password=test-pw-1")
        self.assertEqual(status, 200, body)
        other = json.loads(body)["token"]
        status, _, body = curl(BASE + "/test_hold.fcgi", token=token)
        self.assertEqual((status, body), (503, "Request timed out\n"))
        wait_log("Handler didn't exit after 1 seconds timeout", self.mark)
        self.assertEqual(curl(BASE + "/sw_revision.fcgi", token=other)[0], 200, "other sessions live on")
        self.assertEqual(curl(BASE + "/sw_revision.fcgi", token=token)[0], 200)
        self.assertTrue(self.webd.alive())

    def test_fault_fails_alone(self):
        token = token_of()
        status, _, body = curl(BASE + "/test_fault.fcgi", token=token)
        self.assertEqual((status, body), (500, "Internal Server Error\n"))
        after = wait_log("panic stacktrace: ", self.mark)
        self.assertIn("test fault", log_text()[after:])
        self.assertEqual(curl(BASE + "/sw_revision.fcgi", token=token)[0], 200)
        self.assertTrue(self.webd.alive())

    def test_no_server_enabled(self):
        mark = self.webd.restart_mark()
        write_http_settings(http=False, https=False)
        wait_log("HTTP/HTTPS settings changed, restarting servers", mark)
        wait_for(lambda: subprocess.run(["curl", "-s", BASE]).returncode == 7, what="port 80 closed")
        settle(0.2)
        self.assertTrue(self.webd.alive())
        self.assertEqual(self.webd.stop(), 0)

    def test_server_stop_closes_idle_connections_at_once(self):
        # A kept-alive connection waiting for its next request holds no
        # stop up: it is closed as the servers stop, not at its idle time.
        token = token_of()
        conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=bound(30))
        conn.request("GET", "/sw_revision.fcgi", headers={"Cookie": "jwt=" + token})
        reply = conn.getresponse()
        reply.read()
        self.assertEqual(reply.status, 200)
        self.assertFalse(reply.will_close)
        mark = self.webd.restart_mark()
        write_http_settings(http=False, https=False)
        wait_log("HTTP/HTTPS settings changed, restarting servers", mark)
        readable, _, _ = select.select([conn.sock], [], [], bound(20))
        self.assertTrue(readable, "the idle connection is closed")
        self.assertEqual(conn.sock.recv(64), b"")
        conn.close()
        self.assertTrue(self.webd.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
