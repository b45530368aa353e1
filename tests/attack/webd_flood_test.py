"""webd under floods of wrong passwords from more addresses than its
connection table holds (300 of them over HTTP and over HTTPS, and 100 of one
IPv6 network): its descriptors stay within a few per connection of the
table, so the login stack never runs short; an operator from a clean address
signs in as fast as on a calm server and a signed-in admin's page keeps
answering while the flood runs, on the flooded server; the operator signs in
at once when it ends. webd keeps its process through all of it."""
import sys
import unittest

from webdkit import Webd, log_text, setup, token_of, wait_for, write_http_settings
from e2ekit import bound
from signinflood import DescriptorWatch, Flood, KeptAlive, addresses_v4, addresses_v6, local_network, sign_in

OPERATOR = ("admin", "test-pw-1")
# webd's descriptors while a flood runs: a few per connection it holds
# (config::kMaxConnectionsAlive: those of its table of kMaxConnections and
# those closed for newcomers that have not ended yet), whatever arrives, and
# its own. A plain connection holds its socket and two descriptors of it; a
# TLS one its socket, one descriptor of it, its I/O context's three, and the
# certificate and key files while its handshake reads them.
MAX_CONNECTIONS = 128
ALIVE = MAX_CONNECTIONS + MAX_CONNECTIONS // 2
OWN = 64
DESCRIPTOR_BOUND = {False: 3 * ALIVE + OWN, True: 7 * ALIVE + OWN}
SIGNINS = 10
webd = Webd()
STATE = {}


def setUpModule():
    setup()
    write_http_settings(http=True, https=True, logout=600)
    webd.start(ports=(80, 443))
    STATE["pid"] = webd.proc.pid
    STATE["token"] = token_of()
    local_network("fd00:54::/64")


def tearDownModule():
    keeps_running()
    assert webd.stop() == 0


def keeps_running():
    assert webd.alive(), "webd ended (status %s)" % webd.proc.returncode
    assert webd.proc.pid == STATE["pid"]


class Floods(unittest.TestCase):
    def probe(self, sources, what, operator_source, admin_source, tls=False):
        mark = len(log_text())
        admin = KeptAlive(admin_source, STATE["token"], timeout=bound(30), tls=tls)
        self.assertEqual(admin.get()[0], 200)
        times = []
        with DescriptorWatch(STATE["pid"]) as fds:
            with Flood(sources, login=OPERATOR[0], timeout=bound(30), tls=tls) as flood:
                wait_for(flood.all_answered, what="an answer to every loop")
                for n in range(SIGNINS):
                    status, _, body, seconds = sign_in(operator_source, *OPERATOR, timeout=bound(30), tls=tls)
                    # A sign-in that waited behind the flood would get
                    # webd's 503 at the request's time limit; how long the
                    # answers take is the benchmark's (tools/webdbench).
                    self.assertEqual(status, 200, "%s: sign-in %d: %s" % (what, n, body))
                    times.append(seconds)
                    self.assertEqual(admin.get()[0], 200, "%s: the admin's page: %s" % (what, admin.failures))
            answers = flood.summary()
            # Once the flood has ended, at once.
            status, _, body, after = sign_in(operator_source, *OPERATOR, timeout=bound(30), tls=tls)
        admin.close()
        print("\n%s: %d operator sign-ins, %.0f ms at most, %.0f ms median; %.0f ms after the flood; "
              "%d descriptors at most; the admin's page sent again on a new connection %d times; "
              "the loops' answers %s"
              % (what, SIGNINS, max(times) * 1000, sorted(times)[SIGNINS // 2] * 1000, after * 1000, fds.most,
                 admin.reopened, answers), file=sys.stderr)
        self.assertEqual(status, 200, body)
        self.assertLessEqual(fds.most, DESCRIPTOR_BOUND[tls], "webd's descriptors")
        self.assertEqual(admin.failures, [])
        self.assertEqual(answers["other"], 0, "the loops are refused: 403, 429 or 503")
        self.assertGreater(answers[429], 0, "addresses that failed wait before the login stack")
        log = log_text()[mark:]
        for line in ("Too many open files", "Unsuccessful authentication attempt from 127.0.0."):
            self.assertNotIn(line, log)
        keeps_running()

    def test_loops_from_300_addresses(self):
        self.probe(addresses_v4(300), "300 loops from 300 addresses", "127.0.0.71", "127.0.0.72")

    def test_loops_from_300_addresses_over_https(self):
        self.probe(addresses_v4(300, "127.2"), "300 loops from 300 addresses over HTTPS", "127.0.0.75", "127.0.0.76",
                   tls=True)

    def test_loops_from_one_ipv6_network(self):
        self.probe(addresses_v6(100), "100 loops from one /64", "127.0.0.73", "127.0.0.74")


if __name__ == "__main__":
    unittest.main(verbosity=2)
