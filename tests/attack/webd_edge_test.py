"""webd's edge as an outside client meets it: request heads that HTTP/1.1
refuses (no Host or two, transfer codings it does not know, Transfer-Encoding
beside Content-Length, folded lines), a body shorter than its length, clients
that send requests and read no answer, TLS 1.2 suites without forward secrecy
or with CBC, the end of a TLS session, and the server certificate a sandbox
is set up with."""
import datetime
import os
import socket
import ssl
import subprocess
import unittest

from webdkit import SSL, Webd, setup, token_of, wait_for, write_http_settings
from e2ekit import WAIT  # on the path webdkit sets
from signinflood import sign_in

PDU = "/home/system/settings/pdu/"
webd = Webd()
STATE = {}
ERRORS = "/tmp/webd-stderr.log"  # webd's own lines


def setUpModule():
    setup()
    write_http_settings(http=True, https=True, logout=600)
    STATE["errors"] = open(ERRORS, "ab")
    webd.kw["stderr"] = STATE["errors"]
    webd.start(ports=(80, 443))
    STATE["pid"] = webd.proc.pid
    STATE["token"] = token_of()


def tearDownModule():
    assert webd.alive(), "webd ended (status %s)" % webd.proc.returncode
    assert webd.stop() == 0
    STATE["errors"].close()


def file_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # Debian's Python takes a TLS connection that ends without close_notify
    # as ended; here it is an error.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    return ctx


def connect(tls=False):
    s = socket.create_connection(("127.0.0.1", 443 if tls else 80), timeout=WAIT)
    if tls:
        # A TLS end without close_notify is an error here, not an end.
        s = tls_context().wrap_socket(s, suppress_ragged_eofs=False)
    return s


def exchange(data, tls=False):
    """Sends data on a new connection and reads until webd closes it (or
    takes it over for a WebSocket: up to the 101 answer's head): the
    replies' statuses in order and the first reply's body."""
    with connect(tls) as s:
        s.sendall(data)
        got = b""
        while not (got.startswith(b"HTTP/1.1 101 ") and b"\r\n\r\n" in got):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    statuses, first_body, rest = [], None, got
    while rest.startswith(b"HTTP/1."):
        head, _, rest = rest.partition(b"\r\n\r\n")
        statuses.append(int(head.split(b" ", 2)[1]))
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if first_body is None:
            first_body = rest[:length].decode(errors="replace")
        rest = rest[length:]
    return statuses, first_body


def cookie():
    return b"Cookie: jwt=" + STATE["token"].encode() + b"\r\n"


RADIUS = b'{"server":"10.9.9.9","port":1812,"secret":"s"}'
# A request hidden in a body: served as a second request where the body's
# framing is read another way than the client meant.
SMUGGLED = b"GET /sw_revision.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def chunked(body):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)


def post(extra, body):
    return (b"POST /protocols/radius.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie() +
            b"Content-Type: application/json\r\n" + extra + b"\r\n" + body)


def get(extra, version=b"1.1"):
    return b"GET /sw_revision.fcgi HTTP/" + version + b"\r\n" + cookie() + extra + b"Connection: close\r\n\r\n"


KEY = b"dGhlIHNhbXBsZSBub25jZQ=="  # 16 bytes


def handshake(keys):
    """An opening handshake of a silent device channel with these
    Sec-WebSocket-Key lines."""
    return (b"GET /ws-dev?num=50 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie() +
            b"Connection: Upgrade, close\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" +
            b"".join(b"Sec-WebSocket-Key: " + key + b"\r\n" for key in keys) + b"\r\n")


class Heads(unittest.TestCase):
    def cases(self):
        host = b"Host: 127.0.0.1\r\n"
        return [
            ("no Host", get(b""), [400]),
            ("two Hosts", get(host + b"Host: evil.example\r\n"), [400]),
            ("folded line", get(host + b"X-Note: a\r\n b\r\n"), [400]),
            ("folded line, empty first line", get(host + b"X-Note:\r\n\tb\r\n"), [400]),
            ("folded Host", get(b"Host:\r\n 127.0.0.1\r\n"), [400]),
            ("unknown coding", post(b"Transfer-Encoding: xchunked\r\n", chunked(SMUGGLED)), [501]),
            ("gzip, then chunked", post(b"Transfer-Encoding: gzip, chunked\r\n", chunked(SMUGGLED)), [501]),
            ("identity with Content-Length",
             post(b"Transfer-Encoding: identity\r\nContent-Length: %d\r\n" % len(SMUGGLED), SMUGGLED), [400]),
            ("a list of Hosts", get(b"Host: a, b\r\n"), [400]),
            ("a Host that is no host", get(b"Host: 127.0.0.1/x\r\n"), [400]),
            # Chunked bodies the parser would take another way, or wait on.
            ("chunk size past 64 bits", post(b"Transfer-Encoding: chunked\r\n", b"1" + b"0" * 16 + b"\r\nx\r\n"),
             [400]),
            ("chunk lines ended by a bare LF",
             post(b"Transfer-Encoding: chunked\r\n", b"%x\n%s\n0\n\n" % (len(RADIUS), RADIUS)), [400]),
            ("a trailer line ended by a bare LF",
             post(b"Transfer-Encoding: chunked\r\n", chunked(RADIUS)[:-2] + b"X-T: 1\n\r\n"), [400]),
            ("a chunk extension without end",
             post(b"Transfer-Encoding: chunked\r\n", b"5;" + b"e" * 9000), [400]),
            # WebSocket keys that are not one Base64 value of 16 bytes.
            ("no WebSocket key", handshake([]), [400]),
            ("an empty WebSocket key", handshake([b""]), [400]),
            ("a WebSocket key of 15 bytes", handshake([b"dGhlIHNhbXBsZSBub25j"]), [400]),
            ("a WebSocket key that is not Base64", handshake([b"dGhlIHNhbXBsZSBub25jZQ!!"]), [400]),
            ("two WebSocket keys", handshake([KEY, b"AAAAAAAAAAAAAAAAAAAAAA=="]), [400]),
            # What stays served.
            ("HTTP/1.0 without Host", get(b"", version=b"1.0"), [200]),
            ("Host with a port", get(b"Host: 127.0.0.1:80\r\n"), [200]),
            ("IPv6 literal Host", get(b"Host: [::1]:80\r\n"), [200]),
            ("chunked body", post(b"Transfer-Encoding: chunked\r\nConnection: close\r\n", chunked(RADIUS)), [200]),
            ("a WebSocket key of 16 bytes", handshake([KEY]), [101]),
        ]

    def test_heads_that_http_1_1_refuses(self):
        for what, data, expected in self.cases():
            for tls in (False, True):
                with self.subTest(what, tls=tls):
                    before = file_bytes(PDU + "radius.json")
                    statuses, body = exchange(data, tls)
                    # One answer and the connection closed: nothing behind a
                    # refused head is taken for a request.
                    self.assertEqual(statuses, expected, body)
                    if expected[0] != 200:
                        self.assertEqual(file_bytes(PDU + "radius.json"), before)
        self.assertTrue(webd.alive())

    def test_body_shorter_than_its_length_is_answered_at_its_deadline(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                before = file_bytes(PDU + "radius.json")
                statuses, body = exchange(post(b"Content-Length: %d\r\n" % (len(RADIUS) + 10), RADIUS), tls)
                self.assertEqual(statuses, [408], body)
                self.assertEqual(body, "Request Timeout\n")
                self.assertEqual(file_bytes(PDU + "radius.json"), before)


def established_from(prefix, port, queued=None):
    """webd's connections on port from addresses that begin with prefix;
    queued, when given, gets the most bytes they held for their clients at
    once."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d )" % port], capture_output=True,
                         text=True, check=True).stdout
    lines = [line.split() for line in out.splitlines() if prefix in line]
    if queued is not None:
        queued[0] = max(queued[0], sum(int(fields[1]) for fields in lines))
    return len(lines)


# What webd's socket holds of a connection's answers at most: its limit of
# unsent bytes, a write that went past it, what the client's window took.
SEND_HELD = 2 * 64 * 1024 + 32 * 1024


class AnswersNobodyTakes(unittest.TestCase):
    """More connections than the table holds (10 addresses at their share)
    that send requests back to back and read none of the answers."""
    ADDRESSES = 10
    EACH = 16  # the share of one address

    def test_a_clean_newcomer_gets_in_and_the_stalled_connections_end(self):
        request = b"GET /signin.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2000
        for tls in (False, True):
            with self.subTest(tls=tls):
                port = 443 if tls else 80
                prefix = "127.0.%d." % (9 + tls)
                held = []
                try:
                    for a in range(self.ADDRESSES):
                        for _ in range(self.EACH):
                            s = socket.socket()
                            held.append(s)
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                            s.bind((prefix + str(a + 1), 0))
                            s.settimeout(WAIT)
                            try:
                                s.connect(("127.0.0.1", port))
                                if tls:
                                    s = tls_context().wrap_socket(s)
                                    held.append(s)
                                s.setblocking(False)
                                s.send(request)
                            except (BlockingIOError, ssl.SSLWantWriteError):
                                pass
                            except OSError:
                                pass  # a full table of the others
                    # Each connection's answers wait on its client: a clean
                    # newcomer takes the place of one of them.
                    signed = wait_for(lambda: sign_in("127.0.0.9", "admin", "test-pw-1", WAIT, tls)[0] == 200,
                                      what="a clean sign-in")
                    self.assertTrue(signed)
                    # And webd ends those that take nothing (the clients
                    # keep their sockets), having held for them no more
                    # than its limit of unsent answers: left to the kernel,
                    # the buffers grew to megabytes each, and webd made
                    # answers to fill them.
                    queued = [0]
                    wait_for(lambda: established_from(prefix, port, queued) == 0,
                             what="webd ends the stalled connections")
                    self.assertLessEqual(queued[0], self.ADDRESSES * self.EACH * SEND_HELD)
                finally:
                    for s in held:
                        s.close()
        self.assertTrue(webd.alive())
        self.assertEqual(webd.proc.pid, STATE["pid"])


def s_client(*args):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", *args],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    for line in out.stdout.splitlines():
        if "Cipher is " in line:
            return out.returncode, line.rpartition("Cipher is ")[2].strip()
    return out.returncode, None


class Tls(unittest.TestCase):
    def test_tls_1_2_offers_only_forward_secret_aead_suites_in_its_own_order(self):
        refused = ["AES128-SHA", "AES256-SHA256", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA",
                   "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"]
        for cipher in refused:
            with self.subTest(cipher=cipher):
                status, taken = s_client("-tls1_2", "-cipher", cipher)
                self.assertNotEqual(status, 0, "handshake with %s" % taken)
                self.assertIn(taken, (None, "(NONE)"))
        for cipher in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"):
            with self.subTest(cipher=cipher):
                self.assertEqual(s_client("-tls1_2", "-cipher", cipher), (0, cipher))
        # The server's order, not the client's.
        offer = "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"
        self.assertEqual(s_client("-tls1_2", "-cipher", offer), (0, "ECDHE-RSA-AES128-GCM-SHA256"))
        status, taken = s_client()
        self.assertEqual(status, 0)
        self.assertTrue(taken.startswith("TLS_"), "TLS 1.3 as the library has it: " + taken)

    def test_failed_handshakes_are_logged_at_a_bounded_rate(self):
        mark = os.path.getsize(ERRORS)
        tries = 100
        for _ in range(tries):
            with socket.create_connection(("127.0.0.1", 443), timeout=WAIT) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # no TLS
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
        # Served all the same.
        statuses, _ = exchange(get(b"Host: 127.0.0.1\r\n"), tls=True)
        self.assertEqual(statuses, [200])
        with open(ERRORS, "rb") as f:
            f.seek(mark)
            lines = f.read().decode(errors="replace").count("TLS handshake error")
        self.assertLessEqual(lines, tries // 10)
        self.assertTrue(webd.alive())

    def test_sessions_end_with_close_notify(self):
        # An answered request, and a refused head.
        statuses, _ = exchange(get(b"Host: 127.0.0.1\r\n"), tls=True)
        self.assertEqual(statuses, [200])
        statuses, _ = exchange(get(b""), tls=True)
        self.assertEqual(statuses, [400])

    def test_setup_certificate_is_a_server_certificate_for_a_year(self):
        cert = SSL + "/certs/www.crt"
        text = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-text"], capture_output=True, text=True,
                              check=True).stdout
        self.assertIn("CA:FALSE", text)
        self.assertNotIn("CA:TRUE", text)
        dates = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-startdate", "-enddate"],
                               capture_output=True, text=True, check=True).stdout
        start, end = [datetime.datetime.strptime(line.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")
                      for line in dates.splitlines()]
        self.assertLessEqual((end - start).days, 398, "about a year")
        # A client that trusts this certificate reaches webd by its name and
        # its address.
        for name in ("localhost", "127.0.0.1"):
            with self.subTest(name=name):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(WAIT),
                                      "--cacert", cert, "--resolve", "localhost:443:127.0.0.1",
                                      "https://%s/sw_revision.fcgi" % name], capture_output=True, text=True)
                self.assertEqual((out.returncode, out.stdout), (0, "403"), out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
