"""usbcamd from outside: its request socket is open to every local account,
and a bind request naming a path instead of a video node must not make root
open it; its RTSP port is open to the network, and must not tell a client
without credentials which ports have a camera, nor log each request whose
credentials cannot be read; and loops of wrong passwords from many addresses,
with the login stack as slow as the board's, must not keep a viewer with the
right password from a fresh address out of a full table of their sign-ins."""
import concurrent.futures
import os
import sys
import unittest

from usbcamdkit import (MJPEG_HD, SNAPSHOTS, VIEWER, Client, Pdusim, RtspGuessLoops, Usbcamd, log_mark, log_text,
                        report, rtsp_describe, rtsp_raw, setup, slow_login, wait_for, wait_log)
from e2ekit import login_stack_answers

PEERS = {}


def setUpModule():
    setup()
    # One camera, on port 0 (mount cam1); ports 1 and 2 have none.
    PEERS["sim"] = Pdusim([MJPEG_HD]).start()
    PEERS["usbcamd"] = Usbcamd().start(wait_ports=(0,))


def tearDownModule():
    PEERS["usbcamd"].stop()
    PEERS["sim"].stop()


class BindPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.usbcamd = PEERS["usbcamd"]
        cls.client = Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()

    def test_names_with_a_path_are_not_bound(self):
        # A planted link where a traversing name would lead.
        with open("/tmp/victim", "w") as f:
            f.write("keep")
        os.symlink("/tmp/victim", "/tmp/video0")
        os.makedirs("/tmp/x", exist_ok=True)
        os.symlink("/tmp/victim", "/tmp/x/video0")
        names = [b"../tmp/video0", b"../../../../tmp/video0", b"../tmp/x/video0", b"video0/../../tmp/video0",
                 b"video0 ", b"video-1"]
        mark = log_mark()
        for name in names:
            self.client.send(self.client.record(0, device=name))
        wait_for(lambda: log_text()[mark:].count("USB device name is not a video node, skipping bind") == len(names),
                 what="every forged bind refused")
        # The camera keeps its node, the port stays bound, the service serves on.
        cams = report()["cameras"][: report()["num"]]
        self.assertEqual([(c["portIdx"]) for c in cams], [0])
        self.assertNotIn("..", str(cams))
        self.assertEqual(self.client.snapshot(0, b"after.jpg", 2), 0)
        wait_for(lambda: os.path.exists(SNAPSHOTS + "/after.jpg"), what="a snapshot after the forged binds")
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "keep")
        self.assertTrue(self.usbcamd.proc.poll() is None)
        # An unbind with a path is ignored too: the camera stays.
        mark = log_mark()
        self.client.send(self.client.record(1, device=b"../tmp/video0"))
        wait_log("USB device ../tmp/video0 unbinded", mark)
        self.assertEqual([c["portIdx"] for c in report()["cameras"][: report()["num"]]], [0])



class RtspWithoutCredentials(unittest.TestCase):
    def test_every_mount_answers_alike(self):
        url = "rtsp://127.0.0.1:8554/"
        for method in ("DESCRIBE", "SETUP", "PLAY"):
            for mount in ("cam1", "cam2", "cam3", "cam4", "camx"):
                with self.subTest(method=method, mount=mount):
                    text, s = rtsp_raw("%s %s%s RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n"
                                       % (method, url, mount))
                    with s:
                        self.assertEqual(text, 'RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\n'
                                         'WWW-Authenticate: Basic realm="RTSP"\r\n\r\n')
                        # The connection stays, as for every refused sign-in.
                        text, _ = rtsp_raw("OPTIONS %s%s RTSP/1.0\r\nCSeq: 4\r\n\r\n" % (url, mount), s)
                        self.assertTrue(text.startswith("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"), text)

    def test_credentials_that_cannot_be_read_are_logged_at_a_bounded_rate(self):
        url = "rtsp://127.0.0.1:8554/cam1"
        mark = log_mark()
        tries = 50
        s = None
        for n in range(tries):
            text, s = rtsp_raw("DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAuthorization: Basic !!!\r\n\r\n" % (url, n), s)
            self.assertTrue(text.startswith("RTSP/1.0 401 Unauthorized\r\n"), text)
        s.close()
        wait_log("RTSP: Failed to parse auth header", mark)
        lines = log_text()[mark:]
        self.assertLessEqual(lines.count("RTSP: Failed to parse auth header"), tries // 10, lines[-2000:])
        self.assertLessEqual(lines.count("RTSP: Failed to decode base64 auth header"), tries // 10)


class RtspLoginStackResults(unittest.TestCase):
    # (pam_debug.so's name, None for a step that cannot be loaded; the
    # status of a right password; charged to the address).
    RESULTS = [
        ("auth_err", "RTSP/1.0 401 Unauthorized", True),
        ("system_err", "RTSP/1.0 503 Service Unavailable", False),
        ("cred_insufficient", "RTSP/1.0 503 Service Unavailable", False),
        ("module_unknown", "RTSP/1.0 503 Service Unavailable", False),
        (None, "RTSP/1.0 503 Service Unavailable", False),
    ]

    def test_only_refused_credentials_cost_the_address(self):
        for n, (code, status, charged) in enumerate(self.RESULTS):
            with self.subTest(code=code):
                source = "127.0.41.%d" % (n + 1)
                mark = log_mark()
                with login_stack_answers("rtsp", code):
                    # One past the free failures: held back when charged.
                    answers = [rtsp_describe(source, *VIEWER[:2])[0] for _ in range(5)]
                self.assertEqual(answers[0], status, answers)
                held = "sign-ins from %s held back" % source
                if charged:
                    wait_log(held, mark)
                else:
                    self.assertEqual(set(answers), {status})
                    self.assertNotIn(held, log_text()[mark:])
                    self.assertEqual(rtsp_describe(source, *VIEWER[:2])[0], "RTSP/1.0 200 OK")


class RtspSignInFlood(unittest.TestCase):
    # Loops from more addresses than the table has sessions (8), and the
    # viewer's DESCRIBEs, each from an address never seen before.

    @classmethod
    def setUpClass(cls):
        slow_login("rtsp")

    @classmethod
    def tearDownClass(cls):
        slow_login("rtsp", seconds=0)

    def viewers_beside(self, guessers, viewers, what):
        answers = []
        with RtspGuessLoops(guessers, VIEWER[0]) as loops:
            # The table is theirs (a guesser turned away), their sign-ins
            # waiting for the login stack (a guess refused since), and every
            # guesser's address stands behind a fresh one: a table of
            # sign-ins as clean as the viewer's (of loops that have not met
            # the full table yet) gives way to no newcomer.
            wait_for(lambda: {None, 401} <= loops.summary().keys() and loops.all_stand(),
                     what="a full table of the guessers' sign-ins, every guesser turned away or refused")
            for source in viewers:
                answers.append(rtsp_describe(source, *VIEWER[:2]))
            guesses = loops.summary()
        print("\nthe viewer's DESCRIBEs beside 32 guessers %s, slow login stack: %s; the guesses' answers %s"
              % (what, ["%s in %.0f ms" % (status or "closed", took * 1000) for status, took in answers], guesses),
              file=sys.stderr)
        for status, _ in answers:
            self.assertEqual(status, "RTSP/1.0 200 OK", "a right password from a fresh address")
        self.assertIn(401, guesses)

    def test_a_viewer_takes_the_place_of_a_guessers_sign_in(self):
        # Every guesser's address fails first, a few at a time.
        guessers = ["127.0.30.%d" % n for n in range(1, 33)]

        def fail_once(source):
            wait_for(lambda: rtsp_describe(source, VIEWER[0], "wrong")[0] == "RTSP/1.0 401 Unauthorized",
                     what="a refused password from " + source)

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as workers:
            list(workers.map(fail_once, guessers))
        self.viewers_beside(guessers, ["127.0.31.%d" % n for n in range(1, 7)], "that failed before")

    # The guessers' addresses never failed before: turned away, they stand
    # behind a viewer all the same.
    def test_a_viewer_takes_the_place_of_fresh_guessers_sign_in(self):
        self.viewers_beside(["127.0.32.%d" % n for n in range(1, 33)], ["127.0.33.%d" % n for n in range(1, 7)],
                            "that never failed before")


if __name__ == "__main__":
    unittest.main(verbosity=2)
