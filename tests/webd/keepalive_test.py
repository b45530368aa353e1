"""webd's kept-alive plain-HTTP connections: between requests they wait parked,
without a task of their own, and a pool of tasks serves them. Pipelined
requests are answered in order; slow handlers hold nobody up; a connection
that sends nothing is closed at the header time, one that stays idle after a
request at the idle time; a stop closes parked connections at once. Client
addresses are played from 127.0.0.0/8, which the sandbox's lo answers in full."""
import json
import random
import select
import signal
import socket
import subprocess
import time
import unittest

from webdkit import WAIT, Webd, setup, wait_for, write_http_settings

SOURCES = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
PER_ADDRESS = 16  # connections one client address may hold
IDLE_TIME = 60    # a kept-alive connection's wait for its next request (s)
webd = Webd()
tokens = {}
idle_watch = {}


def setUpModule():
    setup()
    write_http_settings(http=True, logout=600)
    webd.start()
    for source in SOURCES:
        out = subprocess.run(["curl", "-s", "--interface", source, "-d", "login=admin&password=test-pw-1",
                              "http://127.0.0.1/auth.fcgi"], capture_output=True, text=True).stdout
        tokens[source] = json.loads(out)["token"]
    # A connection left idle after one request, watched while the other
    # tests run: webd closes it at the idle time.
    conn = Conn("127.0.0.1")
    conn.send(conn.get("/test_echo.fcgi?idle"))
    assert conn.replies(1) == ["idle\n"]
    idle_watch["conn"] = conn
    idle_watch["since"] = time.monotonic()


def tearDownModule():
    idle_watch["conn"].close()
    if webd.alive():
        assert webd.stop() == 0


class Conn:
    """A kept-alive connection from a client address, its replies read in turn."""

    def __init__(self, source):
        self.source = source
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", 80))
        self.held = b""

    def get(self, target):
        return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\n\r\n"
                % (target, tokens[self.source])).encode()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("connection from %s closed by webd" % self.source)
        self.held += data

    def replies(self, n):
        """The bodies of the next n replies (each must be a 200)."""
        bodies = []
        while len(bodies) < n:
            while b"\r\n\r\n" not in self.held:
                self._more()
            head, _, rest = self.held.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            assert lines[0].startswith("HTTP/1.1 200"), lines[0]
            length = next(int(v) for k, _, v in (line.partition(":") for line in lines[1:])
                          if k.lower() == "content-length")
            while len(rest) < length:
                self._more()
                rest = self.held.partition(b"\r\n\r\n")[2]
            bodies.append(rest[:length].decode())
            self.held = rest[length:]
        return bodies

    def closed_by_webd(self, timeout):
        readable, _, _ = select.select([self.sock], [], [], timeout)
        if not readable:
            return False
        try:
            return self.sock.recv(4096) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class KeptAlive(unittest.TestCase):
    def test_pipelined_requests_of_many_connections_answered_in_order(self):
        # 36 connections from three addresses; in each round every one sends
        # five requests, in two parts cut anywhere (inside a header too), the
        # second parts after all the first ones, before any reply is read:
        # many connections ready at once, each with more requests buffered
        # than the one being served, or with half a header to wait for.
        rand = random.Random(7)
        conns = [Conn(SOURCES[n % 3]) for n in range(36)]
        try:
            for round_ in range(4):
                expected, rests = [], []
                for c, conn in enumerate(conns):
                    queries = ["c=%d&r=%d&i=%d" % (c, round_, i) for i in range(5)]
                    burst = b"".join(conn.get("/test_echo.fcgi?" + q) for q in queries)
                    cut = rand.randrange(1, len(burst))
                    conn.send(burst[:cut])
                    rests.append(burst[cut:])
                    expected.append([q + "\n" for q in queries])
                for c, conn in enumerate(conns):
                    conn.send(rests[c])
                for c, conn in enumerate(conns):
                    self.assertEqual(conn.replies(5), expected[c], "connection %d, round %d" % (c, round_))
        finally:
            for conn in conns:
                conn.close()

    def test_slow_handlers_hold_nobody_up(self):
        # Five handlers wait (more than the pool keeps); kept-alive
        # connections are served meanwhile, among them the one whose request
        # lets the waiting ones go. A request pipelined behind a waiting one
        # is answered after it.
        others = [Conn(SOURCES[n % 3]) for n in range(6)]
        for n, conn in enumerate(others):
            conn.send(conn.get("/test_echo.fcgi?warm=%d" % n))
            self.assertEqual(conn.replies(1), ["warm=%d\n" % n])
        waiting = [Conn("127.0.0.1") for _ in range(5)]
        try:
            waiting[0].send(waiting[0].get("/test_wait.fcgi") + waiting[0].get("/test_echo.fcgi?behind"))
            for conn in waiting[1:]:
                conn.send(conn.get("/test_wait.fcgi"))
            for round_ in range(3):
                for n, conn in enumerate(others[1:]):
                    conn.send(conn.get("/test_echo.fcgi?during=%d.%d" % (round_, n)))
                    self.assertEqual(conn.replies(1), ["during=%d.%d\n" % (round_, n)])
            others[0].send(others[0].get("/test_waiting.fcgi?5") + others[0].get("/test_release.fcgi"))
            self.assertEqual(others[0].replies(2), ["5 waiting\n", "5 released\n"])
            for conn in waiting:
                self.assertEqual(conn.replies(1), ["released\n"])
            self.assertEqual(waiting[0].replies(1), ["behind\n"])
        finally:
            for conn in others + waiting:
                conn.close()

    def test_silent_connection_closed_at_the_header_time(self):
        conn = Conn("127.0.0.4")
        try:
            self.assertTrue(conn.closed_by_webd(WAIT), "a connection that sends nothing is closed")
        finally:
            conn.close()

    def test_y_idle_connection_closed_at_the_idle_time(self):
        # The connection of setUpModule, idle since its one request.
        conn = idle_watch["conn"]
        left = IDLE_TIME + WAIT - (time.monotonic() - idle_watch["since"])
        self.assertTrue(conn.closed_by_webd(max(left, 1)), "an idle kept-alive connection is closed")


class ZStop(unittest.TestCase):
    def test_stop_closes_parked_connections_at_once(self):
        # 40 parked connections, and one request in progress (a handler that
        # waits its 20 s, as nothing can release it once the server stops):
        # the stop closes the parked ones at once and waits for the other.
        conns = [Conn(SOURCES[n % 3]) for n in range(40)]
        busy = Conn("127.0.0.1")
        try:
            for n, conn in enumerate(conns):
                conn.send(conn.get("/test_echo.fcgi?n=%d" % n))
                self.assertEqual(conn.replies(1), ["n=%d\n" % n])
            busy.send(busy.get("/test_wait.fcgi"))
            conns[0].send(conns[0].get("/test_waiting.fcgi?1"))
            self.assertEqual(conns[0].replies(1), ["1 waiting\n"])
            webd.proc.send_signal(signal.SIGINT)
            for n, conn in enumerate(conns):
                self.assertTrue(conn.closed_by_webd(WAIT), "parked connection %d closed by the stop" % n)
            self.assertTrue(webd.alive(), "the stop waits for the requests in progress")
            self.assertEqual(busy.replies(1), ["not released\n"])
            self.assertEqual(webd.stop(timeout=WAIT), 0)
        finally:
            for conn in conns + [busy]:
                conn.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
