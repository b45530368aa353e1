"""webd under the open files limit a board may give it (1024, soft and
hard): a flood of wrong passwords over HTTP and HTTPS at once, and a
signed-in user without rights opening ever more WebSocket channels from a
few addresses. webd fits its connection caps to the limit and says so; its
descriptors stay below the limit by its reserve, so the login stack never
runs short: a clean operator signs in, a signed-in admin's page and channel
keep answering, and webd keeps its process."""
import re
import socket
import subprocess
import sys
import unittest

from webdkit import SOURCE, Process, log_text, setup, token_of, wait_for, wait_log, port_open, write_http_settings
from e2ekit import bound
from signinflood import DescriptorWatch, Flood, KeptAlive, addresses_v4, sign_in

OPEN_FILES = 1024
# What the rest of webd keeps for itself (config::kReservedDescriptors).
RESERVE = 256
OPERATOR = ("admin", "test-pw-1")
VIEWER = ("viewer", "test-pw-2")
SIGNINS = 10
STATE = {}
webd = Process(["prlimit", "--nofile=%d" % OPEN_FILES, "webd-test"])


def setUpModule():
    setup()
    subprocess.run([SOURCE + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_http_settings(http=True, https=True, logout=600)
    mark = len(log_text())
    webd.start()
    wait_log("hbName: webd-test", mark)
    for port in (80, 443):
        wait_for(lambda: port_open(port), what="port %d" % port)
    STATE["pid"] = webd.proc.pid
    line = wait_log("Open files limited to %d" % OPEN_FILES, mark)
    caps = re.search(r"at most (\d+) connections and (\d+) channels per server", log_text()[line:])
    STATE["channels"] = int(caps.group(2))
    STATE["token"] = token_of()


def tearDownModule():
    keeps_running()
    assert webd.stop() == 0


def keeps_running():
    assert webd.alive(), "webd ended (status %s)" % webd.proc.returncode
    assert webd.proc.pid == STATE["pid"]


def upgrade(source, path, token):
    """A WebSocket request on a new connection from source: the socket and
    the reply's status (None: no reply)."""
    s = socket.create_connection(("127.0.0.1", 80), timeout=bound(20), source_address=(source, 0))
    s.sendall(("GET %s HTTP/1.1\r\nHost: pdu\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Cookie: jwt=%s\r\n\r\n" % (path, token)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            return s, None
        head += got
    return s, int(head.split(b" ", 2)[1])


def close_frame_in(data):
    """Whether the server's frames in data hold a close frame."""
    while len(data) >= 2:
        length, at = data[1] & 0x7F, 2
        if length == 126:
            length, at = int.from_bytes(data[2:4], "big"), 4
        elif length == 127:
            length, at = int.from_bytes(data[2:10], "big"), 10
        if data[0] & 0x0F == 0x8:
            return True
        data = data[at + length:]
    return False


def closed_by_webd(s):
    """Whether webd has closed the channel, or begun to (its close frame
    came); what it sent meanwhile is read."""
    s.setblocking(False)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
            got += chunk
    except BlockingIOError:
        return close_frame_in(got)
    except OSError:
        return True
    finally:
        s.setblocking(True)


def frame_arrives(s):
    """The next bytes of a channel come within the bound."""
    s.settimeout(bound(10))
    try:
        return len(s.recv(65536)) > 0
    except OSError:
        return False


class UnderTheLimit(unittest.TestCase):
    def test_wrong_passwords_over_http_and_https_at_once(self):
        mark = len(log_text())
        admin = KeptAlive("127.0.0.72", STATE["token"], timeout=bound(30))
        self.assertEqual(admin.get()[0], 200)
        times = []
        with DescriptorWatch(STATE["pid"]) as fds:
            with Flood(addresses_v4(150), login=OPERATOR[0], timeout=bound(30)) as plain, \
                    Flood(addresses_v4(150, "127.2"), login=OPERATOR[0], timeout=bound(30), tls=True) as tls:
                wait_for(lambda: plain.all_answered() and tls.all_answered(), what="an answer to every loop")
                for n in range(SIGNINS):
                    status, _, body, seconds = sign_in("127.0.0.71", *OPERATOR, timeout=bound(30))
                    self.assertEqual(status, 200, "sign-in %d: %s" % (n, body))
                    times.append(seconds)
                    self.assertEqual(admin.get()[0], 200, "the admin's page: %s" % admin.failures)
                answers = (plain.summary(), tls.summary())
        admin.close()
        print("\nHTTP and HTTPS floods under %d open files: %d operator sign-ins, %.0f ms at most; "
              "%d descriptors at most; the admin's page sent again on a new connection %d times; "
              "the loops' answers %s"
              % (OPEN_FILES, SIGNINS, max(times) * 1000, fds.most, admin.reopened, answers), file=sys.stderr)
        self.assertLessEqual(fds.most, OPEN_FILES - RESERVE, "webd's descriptors")
        self.assertEqual(admin.failures, [])
        for summary in answers:
            self.assertEqual(summary["other"], 0, "the loops are refused: 403, 429 or 503")
        self.assertNotIn("Too many open files", log_text()[mark:])
        keeps_running()

    def test_a_user_without_rights_opens_ever_more_channels(self):
        mark = len(log_text())
        status, _, body, _ = sign_in("127.0.0.80", *OPERATOR, timeout=bound(30))
        self.assertEqual(status, 200, body)
        admin, status = upgrade("127.0.0.80", "/ws-mon", re.search(r'"token":"([^"]+)"', body).group(1))
        self.assertEqual(status, 101)
        self.assertTrue(frame_arrives(admin))
        sources = ["127.0.8.%d" % n for n in range(1, 11)]
        tokens = {}
        for source in sources:
            status, _, body, _ = sign_in(source, *VIEWER, timeout=bound(30))
            self.assertEqual(status, 200, body)
            tokens[source] = re.search(r'"token":"([^"]+)"', body).group(1)
        channels = []
        with DescriptorWatch(STATE["pid"]) as fds:
            for n in range(12 * STATE["channels"]):
                source = sources[n % len(sources)]
                s, status = upgrade(source, "/ws-dev?num=1", tokens[source])
                # Each newcomer gets its place: that of an older channel.
                self.assertEqual(status, 101, "channel %d" % n)
                channels.append(s)
            # The places the newcomers took are given up as webd gets to
            # them: on a loaded machine the last close frames may still be
            # on their way.
            closed = set()

            def under_the_cap():
                closed.update(i for i, s in enumerate(channels) if i not in closed and closed_by_webd(s))
                return len(channels) - len(closed) < STATE["channels"]
            wait_for(under_the_cap, bound(10), "the newcomers' places given up")
            open_ = [s for i, s in enumerate(channels) if i not in closed]
            print("\n%d channels asked for from %d addresses under %d open files: %d kept open, "
                  "%d descriptors at most" % (len(channels), len(sources), OPEN_FILES, len(open_), fds.most),
                  file=sys.stderr)
            self.assertLess(len(open_), STATE["channels"])
            self.assertFalse(closed_by_webd(admin), "the admin's channel, from an address holding one")
            self.assertTrue(frame_arrives(admin))
        for s in channels:
            s.close()
        admin.close()
        self.assertLessEqual(fds.most, OPEN_FILES - RESERVE, "webd's descriptors")
        self.assertEqual(sign_in("127.0.0.71", *OPERATOR, timeout=bound(30))[0], 200)
        self.assertNotIn("Too many open files", log_text()[mark:])
        keeps_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
