"""webd's plain-HTTP connection slots under slow clients: a cap in all and per
client address, where a newcomer takes the place of the longest-waiting idle or
incomplete connection of the address that holds the most, and a bounded time for
a whole request header. Client addresses are played from 127.0.0.0/8,
which the sandbox's lo answers in full."""
import json
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

from webdkit import Webd, curl, setup, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
SLOTS = 128         # connections one server serves at once
PER_ADDRESS = 16    # of them from one client address
webd = Webd()


def setUpModule():
    setup()
    write_http_settings(http=True, logout=5)
    webd.start()


def tearDownModule():
    assert webd.stop() == 0


def webd_connections():
    """Connections webd holds on port 80 (its side, open or closed by the client
    but not yet by webd), as the kernel lists them."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):  # webd's socket is dual-stack
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, _, state = line.split()[1:4]
                n += local.endswith(":0050") and state in ("01", "08")
    return n


def connect(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(bound(20))
    s.bind((source, 0))
    s.connect(("127.0.0.1", 80))
    return s


def request_on(s):
    """Sends an unsigned GET on a connection; returns the start of the reply,
    or None when webd closed the connection unserved."""
    try:
        s.sendall(b"GET /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        reply = s.recv(4096)
    except (ConnectionResetError, BrokenPipeError):
        return None
    return reply or None


def closed_by_webd(s, timeout):
    """True when webd ends the connection within timeout (it may be sending meanwhile)."""
    readable, _, _ = select.select([s], [], [], timeout)
    if not readable:
        return False
    try:
        return s.recv(4096) == b""
    except ConnectionResetError:
        return True


class SlowClients(threading.Thread):
    """Clients that send a request header a byte at a time and never end it;
    a client that webd closes comes back at once, as an attacker would."""

    HEADER = b"GET /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000

    def __init__(self, sources, period=0.3):
        super().__init__(daemon=True)
        self.sources = sources
        self.period = period
        self.stopping = threading.Event()
        self.clients = []  # [source, socket, bytes sent]
        self.cut = 0       # connections webd ended
        for source in sources:
            self.clients.append(self._open(source))

    def _open(self, source):
        s = connect(source)
        s.setblocking(False)
        return [source, s, 0]

    def run(self):
        while not self.stopping.wait(self.period):
            for client in self.clients:
                source, s, sent = client
                try:
                    s.send(self.HEADER[sent:sent + 1])
                    client[2] += 1
                    if s.recv(1) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.cut += 1
                    try:
                        client[:] = self._open(source)
                    except OSError:
                        pass

    def stop(self):
        self.stopping.set()
        self.join()
        for _, s, _ in self.clients:
            s.close()


class Connections(unittest.TestCase):
    def test_normal_request_is_answered_while_200_slow_clients_hold_connections(self):
        # The token comes first: signing in is a request like any other.
        token = token_of()
        # 200 slow clients from ten addresses, 20 each: more than the slots.
        slow = SlowClients(["127.0.0.%d" % (2 + n % 10) for n in range(200)])
        slow.start()
        try:
            latencies, held = [], []
            for n in range(10):
                held.append(webd_connections())
                out = subprocess.run(
                    ["curl", "-s", "--max-time", "%g" % bound(20), "--interface", "127.0.0.%d" % (200 + n),
                     "-H", "Cookie: jwt=" + token, "-o", "-", "-w", "\n%{http_code} %{time_total}",
                     BASE + "/mon.fcgi"], capture_output=True, text=True).stdout
                body, _, tail = out.rpartition("\n")
                status, seconds = tail.split()
                self.assertEqual(status, "200", "a normal request is answered during the attack: %r" % out)
                self.assertIsInstance(json.loads(body), dict)
                latencies.append(float(seconds))
                time.sleep(0.5)
        finally:
            slow.stop()
        print("\nGET /mon.fcgi under 200 slow clients: %.1f ms at most, %.1f ms median (%d answers; "
              "webd held %s connections before each; %d slow connections cut meanwhile)"
              % (max(latencies) * 1000, sorted(latencies)[len(latencies) // 2] * 1000, len(latencies),
                 held, slow.cut), file=sys.stderr)
        self.assertTrue(webd.alive())

    def test_whole_header_has_a_bounded_time(self):
        # One byte every 0.2 s: each byte is well inside any per-byte limit,
        # the whole header never arrives. Before a first request and after one.
        for first in (True, False):
            with self.subTest(first=first):
                s = connect("127.0.0.30")
                if not first:
                    reply = request_on(s)
                    self.assertTrue(reply and reply.startswith(b"HTTP/1.1 403"), reply)
                s.setblocking(False)
                header = SlowClients.HEADER
                cut = False
                for n in range(100):  # 20 s, far more than the header time
                    try:
                        s.send(header[n:n + 1])
                    except OSError:
                        cut = True
                        break
                    if closed_by_webd(s, 0.2):
                        cut = True
                        break
                s.close()
                self.assertTrue(cut, "a header sent a byte at a time is cut off")

    def test_full_table_gives_way_to_newcomers(self):
        # Held connections are idle after one request each; every
        # connection's fate is known before the next one is opened.
        wait_for(lambda: webd_connections() == 0, what="no connections left of earlier tests")
        held = []
        def served(source):
            s = connect(source)
            reply = request_on(s)
            self.assertTrue(reply and reply.startswith(b"HTTP/1.1 403"), (source, reply))
            held.append(s)
            return s
        try:
            for n in range(PER_ADDRESS):
                served("127.0.1.1")
            # One address over its share: its own longest-idle connection goes.
            served("127.0.1.1")
            self.assertTrue(closed_by_webd(held[0], 10), "the address's oldest idle connection is closed")
            self.assertFalse(closed_by_webd(held[1], 0.1))
            for a in range(2, SLOTS // PER_ADDRESS + 1):
                for n in range(PER_ADDRESS):
                    served("127.0.1.%d" % a)
            # The table is full and every address holds its share alike: a
            # newcomer takes the place of the connection idle the longest of all.
            served("127.0.2.1")
            self.assertTrue(closed_by_webd(held[1], 10), "the longest-idle connection is closed")
            for s in held[PER_ADDRESS::PER_ADDRESS]:
                self.assertTrue((request_on(s) or b"").startswith(b"HTTP/1.1 403"), "the others are served")
        finally:
            for s in held:
                s.close()
        self.assertTrue(webd.alive())

    def test_connections_with_requests_in_progress_are_not_evicted(self):
        # Signed-in requests whose bodies are on their way keep their places:
        # an address whose share is all such is refused another connection.
        wait_for(lambda: webd_connections() == 0, what="no connections left of earlier tests")
        token = token_of()
        busy = []
        try:
            for n in range(PER_ADDRESS):
                s = connect("127.0.6.1")
                s.sendall(b"POST /protocols/radius.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=" +
                          token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                          b"Expect: 100-continue\r\n\r\n")
                # webd asks for the body once the request has passed its checks.
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 100 Continue"))
                s.sendall(b"{")
                busy.append(s)
            s = connect("127.0.6.1")
            self.assertIsNone(request_on(s), "refused: nothing in its way may give way")
            s.close()
            for s in busy:
                self.assertFalse(closed_by_webd(s, 0.05), "requests in progress keep their connections")
            self.assertTrue((request_on(connect("127.0.6.2")) or b"").startswith(b"HTTP/1.1 403"),
                            "another address is served")
        finally:
            for s in busy:
                s.close()
        self.assertTrue(webd.alive())
        wait_for(lambda: curl(BASE + "/mon.fcgi")[0] == 403, what="new connections served again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
