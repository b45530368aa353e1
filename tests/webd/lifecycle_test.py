"""webd's process: SIGINT stop, the time limit of the request frame, the
fault catcher, and running without servers."""
import os
import signal
import subprocess
import time
import unittest

from webdkit import Webd, curl, log_text, setup, token_of, wait_for, wait_log, write_http_settings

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

    def test_sigint_stops_in_order(self):
        self.assertTrue(os.path.exists("/dev/shm/sem.webd-test"), "heartbeat semaphore")
        self.webd.proc.send_signal(signal.SIGINT)
        self.webd.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.webd.proc.wait(timeout=30), 0)
        log = log_text()[self.mark:]
        self.assertEqual(log.count("Finished"), 1)
        self.assertLess(log.index("hb done readed"), log.index("Finished"))

    def test_handler_past_its_limit_ends_the_process(self):
        token = token_of()
        status, _, _ = curl(BASE + "/test_hold.fcgi", token=token)
        self.assertIsNone(status, "no reply for the request")
        self.assertEqual(self.webd.proc.wait(timeout=30), 1)
        wait_log("Handler didn't exit after 1 seconds timeout", self.mark)

    def test_fault_ends_the_process(self):
        token = token_of()
        curl(BASE + "/test_fault.fcgi", token=token)
        self.assertEqual(self.webd.proc.wait(timeout=30), 1)
        after = wait_log("panic stacktrace: ", self.mark)
        self.assertIn("test fault", log_text()[after:])

    def test_no_server_enabled(self):
        mark = self.webd.restart_mark()
        write_http_settings(http=False, https=False)
        wait_log("HTTP/HTTPS settings changed, restarting servers", mark)
        wait_for(lambda: subprocess.run(["curl", "-s", BASE]).returncode == 7, what="port 80 closed")
        time.sleep(0.2)
        self.assertTrue(self.webd.alive())
        self.assertEqual(self.webd.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
