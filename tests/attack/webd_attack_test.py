"""webd under attack from outside: wrong and right sign-ins at once on a
loaded machine, dead and silent TFTP servers behind every TFTP route (and the
console's TFTP words, which share the transfer), idle and slow connection
floods, a setting that would lock everyone out, weak administrator
passwords, card numbers beyond what a double holds, and JSON that cJSON would
read another way or that is no JSON at all. webd keeps its process through all of it."""
import collections
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from webdkit import (SANDBOX, Webd, curl, log_text, setup, token_of, wait_for, write_http_settings, write_json)
from e2ekit import bound, measure_slowness  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
ACS = PDU + "acs.json"
webd = Webd()
STATE = {}


def setUpModule():
    setup()
    # Logs for the exports: the current system log, as on the console kit.
    os.makedirs("/var/log", exist_ok=True)
    if not os.path.lexists("/var/log/messages"):
        os.symlink(os.path.join(SANDBOX, "syslog.log"), "/var/log/messages")
    subprocess.run(["logger", "-p", "local1.info", "-t", "[BACKEND]", "(F) ACS: a line"], check=True)
    subprocess.run(["logger", "-p", "local2.info", "-t", "t.py", "a script line"], check=True)
    write_http_settings(http=True, logout=600)
    webd.start()
    STATE["pid"] = webd.proc.pid
    STATE["token"] = token_of()


def tearDownModule():
    keeps_running()
    assert webd.stop() == 0


def keeps_running():
    assert webd.alive(), "webd ended (status %s)" % webd.proc.returncode
    assert webd.proc.pid == STATE["pid"]
    with open("/proc/%d/cmdline" % STATE["pid"], "rb") as f:
        assert f.read().split(b"\0")[0].endswith(b"webd-test")


def request(method, path, body=None, token=None, content_type="application/json", timeout=bound(30), source=None):
    """(status, text, seconds); status None when no answer came."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(timeout), "-X", method,
           "-H", "Cookie: jwt=" + (token or STATE["token"])]
    if source:
        cmd += ["--interface", source]
    if body is not None:
        cmd += ["-H", "Content-Type: " + content_type, "--data-binary", body]
    started = time.monotonic()
    out = subprocess.run(cmd + [BASE + path], capture_output=True, text=True)
    text, _, code = out.stdout.rpartition("\n")
    if code == "000":
        return None, "curl: exit status %d" % out.returncode, time.monotonic() - started
    return int(code), text, time.monotonic() - started


def sign_in(password, source="127.0.0.2"):
    """/auth.fcgi from an address of its own: a sign-in ends the same user's
    session of the same address, and the tests' own session is 127.0.0.1's."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "%g" % bound(60), "-d",
           "login=admin&password=" + password, "--interface", source]
    started = time.monotonic()
    out = subprocess.run(cmd + [BASE + "/auth.fcgi"], capture_output=True, text=True)
    text, _, code = out.stdout.rpartition("\n")
    if code == "000":
        return None, "curl: exit status %d" % out.returncode, time.monotonic() - started
    return int(code), text, time.monotonic() - started


def at_once(calls):
    """Runs the calls in threads at the same moment; their results in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i, call):
        start.wait()
        results[i] = call()
    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Crowding:
    """How crowded the machine is while requests run: the worst of the
    slowness figures taken every half second (the kit's measurement)."""

    # Slower than this, a route's fixed limit can pass before its own work is
    # done.
    CROWDED = 2.0

    def __init__(self):
        self.worst = measure_slowness()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self.stopping.wait(0.5):
            self.worst = max(self.worst, measure_slowness())

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()

    def crowded(self):
        return self.worst >= self.CROWDED


class Load:
    """A machine as loaded as a flood of requests makes it, as webd sees it:
    webd's tasks and `loops` busy loops share one processor (the other
    processors, other people's, are left alone), which gives that processor
    a load of `loops` and webd a small share of it. Each loop ends by itself
    after `seconds` at the latest; webd gets its processors back at the end."""

    def __init__(self, pid, loops=40, seconds=90):
        self.pid = pid
        self.mask = os.sched_getaffinity(pid)
        self.cpu = min(self.mask)
        self.procs = [subprocess.Popen(["timeout", str(seconds), "sh", "-c", "while :; do :; done"],
                                       start_new_session=True, preexec_fn=lambda: os.sched_setaffinity(0, {self.cpu}))
                      for _ in range(loops)]
        self._pin({self.cpu})

    def _pin(self, cpus):
        for task in os.listdir("/proc/%d/task" % self.pid):
            try:
                os.sched_setaffinity(int(task), cpus)
            except OSError:
                pass  # a task that ended meanwhile

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            os.killpg(p.pid, signal.SIGKILL)
        for p in self.procs:
            p.wait()
        self._pin(self.mask)


class A_SignInsUnderLoad(unittest.TestCase):
    def test_wrong_and_right_signins_at_once_on_a_loaded_machine_fail_alone(self):
        # A session from another address must outlive the storm.
        before = token_of_from("127.0.0.9")
        with Load(STATE["pid"]):
            # Each from an address of its own: failures cost their address
            # time, which its other sign-ins would wait out (429).
            wrong = [lambda n=n: sign_in("wrong-pw", source="127.0.12.%d" % n) for n in range(1, 4)]
            right = [lambda n=n: sign_in("test-pw-1", source="127.0.13.%d" % n) for n in range(1, 13)]
            results = at_once(wrong + right)
        keeps_running()
        for status, text, _ in results[:3]:
            self.assertIn(status, (403, 503), text)
        for status, text, _ in results[3:]:
            self.assertIn(status, (200, 503), text)
        print("\nsign-ins under load: wrong %s, right %s (status/seconds)" % (
            [(s, round(t, 1)) for s, _, t in results[:3]], [(s, round(t, 1)) for s, _, t in results[3:]]),
            file=sys.stderr)
        self.assertEqual(request("GET", "/sw_revision.fcgi", token=before)[0], 200, "the other session lives on")
        self.assertEqual(sign_in("test-pw-1")[0], 200)
        self.assertEqual(sign_in("wrong-pw")[0], 403)


def token_of_from(source):
    status, text, _ = sign_in("test-pw-1", source=source)
    assert status == 200, (status, text)
    return json.loads(text)["token"]


# Every web route that runs a TFTP transfer, each with a file name of its
# own, and what it needs beside the server.
SELECTION = json.dumps({"systems": True})
TFTP_ROUTES = [
    ("GET", "/log_export_tftp.fcgi?filename=w1.log", None),
    ("GET", "/acs_log_export_tftp.fcgi?filename=w2.log", None),
    ("GET", "/scripts_log_export_tftp.fcgi?filename=w3.log", None),
    ("GET", "/tftp_export_cfg.fcgi?filename=w4.set", None),
    ("GET", "/tftp_import_cfg.fcgi?filename=w5.set", None),
    ("POST", "/config_export_tftp.fcgi?filename=w6.set", SELECTION),
    ("POST", "/config_import_tftp.fcgi?filename=w7.set", SELECTION),
    ("GET", "/custom_config_tftp_import.fcgi?filename=w8.set", None),
    ("POST", "/script_tftpload.fcgi?name=w9.py", None),
]
# The console's words that run the same transfer.
CONSOLE_TFTP = ["log export tftp c1.log", "acs log export tftp c2.log", "scripts log export tftp c3.log",
                "config export tftp c4.set", "config import tftp c5.set", "config custom tftp c6.set",
                "scripts load tftp c7.py"]


def file_name(target):
    return target.rsplit("=", 1)[-1] if "=" in target else target.rsplit(" ", 1)[-1]


class SilentServer:
    """A UDP port that takes every request and never answers."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.names = set()
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        while True:
            try:
                packet, _ = self.sock.recvfrom(2048)
            except OSError:
                return
            # A read or write request: opcode, then the file name.
            if packet[:2] in (b"\0\1", b"\0\2"):
                self.names.add(packet[2:].split(b"\0", 1)[0].decode(errors="replace"))

    def close(self):
        self.sock.close()


def leftovers():
    """Files a transfer might leave: under /tmp and the merged logs."""
    found = set(os.listdir("/tmp"))
    if os.path.isdir("/home/system/logs"):
        found |= {"logs/" + n for n in os.listdir("/home/system/logs") if n.startswith("merged")}
    return found


class B_TftpServers(unittest.TestCase):
    def check_routes(self, kind):
        before = leftovers()
        settings = {n: file_bytes(os.path.join(PDU, n)) for n in os.listdir(PDU)}
        with Crowding() as crowding:
            results = at_once([lambda m=m, p=p, b=b: request(m, p, b) for m, p, b in TFTP_ROUTES])
        keeps_running()
        times = []
        for (method, path, _), (status, text, seconds) in zip(TFTP_ROUTES, results):
            with self.subTest(server=kind, path=path):
                self.assertIsNotNone(status, "an answer, not a dropped connection")
                self.assertGreaterEqual(status, 400, text)
                self.assertNotEqual(status, 403, text)
                if status == 503 and crowding.crowded():
                    # What comes before the transfer (a log copy, a merge,
                    # a program started) took the route's whole limit: the
                    # limit's own answer is the right one then.
                    self.assertEqual(text.strip(), "Request timed out")
                    print("%s: the route's limit answered, the machine %.1f times slower than calm"
                          % (path, crowding.worst), file=sys.stderr)
                else:
                    self.assertNotEqual(status, 503, "the transfer's own error, before the route's limit: " + text)
                times.append(seconds)
        print("\n%s TFTP server: every route answered an error within %.1f s" % (kind, max(times)),
              file=sys.stderr)
        self.answers = results
        # A route answered at its limit runs on until its transfer ends.
        wait_for(lambda: not (leftovers() - before), bound(30), "temporary files are removed")
        self.assertEqual({n: file_bytes(os.path.join(PDU, n)) for n in os.listdir(PDU)}, settings,
                         "a failed import changes no settings")

    def check_console(self, kind):
        def run(line):
            started = time.monotonic()
            p = subprocess.run(["clid"], input=line + "\n", capture_output=True, text=True,
                               env=dict(os.environ, USER="admin"), timeout=bound(60))
            return p, time.monotonic() - started
        results = at_once([lambda line=line: run(line) for line in CONSOLE_TFTP])
        for line, (p, seconds) in zip(CONSOLE_TFTP, results):
            with self.subTest(server=kind, line=line):
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn("OK\n", p.stdout.split(line, 1)[-1])
        print("%s TFTP server: every console word answered an error within %.1f s"
              % (kind, max(s for _, s in results)), file=sys.stderr)

    def test_dead_server(self):
        # Nothing listens: the network answers "port unreachable", which
        # the client does not heed.
        write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 6970})
        self.check_routes("dead")
        self.check_console("dead")

    def test_silent_server(self):
        server = SilentServer(6971)
        try:
            write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 6971})
            self.check_routes("silent")
            # Every route that answered its transfer's error sent its request.
            tried = {file_name(p) for (_, p, _), (status, _, _) in zip(TFTP_ROUTES, self.answers) if status != 503}
            self.assertEqual(tried - server.names, set(),
                             "every route's transfer reached the server: %r" % self.answers)
            self.check_console("silent")
        finally:
            server.close()


class Flood(threading.Thread):
    """Connections from many addresses that hold their places without a
    request: idle ones send nothing, slow ones a header a byte at a time that
    never ends. A connection webd closes comes back at once, as an attacker's
    would."""

    HEADER = b"GET /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000

    def __init__(self, sources, slow, period=0.3):
        super().__init__(daemon=True)
        self.period = period
        self.stopping = threading.Event()
        # source, socket, header bytes sent, slow, the round it was opened in
        self.clients = [[source, None, 0, is_slow, 0] for source, is_slow in zip(sources, slow)]
        self.cut = 0
        self.rounds = 0
        self.cuts_of_round = collections.Counter()  # cut connections by the round they were opened in
        self.round_done = threading.Condition()
        for client in self.clients:
            self._open(client)

    def _open(self, client):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((client[0], 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 80))
            client[1], client[2], client[4] = s, 0, self.rounds
        except OSError:
            client[1] = None

    def run(self):
        while not self.stopping.wait(self.period):
            for client in self.clients:
                s = client[1]
                if s is None:
                    self._open(client)
                    continue
                try:
                    if client[3]:
                        s.send(self.HEADER[client[2]:client[2] + 1])
                        client[2] += 1
                    if s.recv(1) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    with self.round_done:
                        self.cut += 1
                        self.cuts_of_round[client[4]] += 1
                    self._open(client)
            with self.round_done:
                self.rounds += 1
                self.round_done.notify_all()

    def wait(self, predicate, what, timeout=bound(30)):
        """Waits, at the end of a round, until predicate holds."""
        with self.round_done:
            if not self.round_done.wait_for(lambda: predicate() or not self.is_alive(), timeout):
                raise AssertionError("%s: not within %d s" % (what, timeout))
        assert self.is_alive(), "the flood ended"

    def next_round(self):
        seen = self.rounds
        self.wait(lambda: self.rounds > seen, "the flood's next round")

    def cut_opened_after(self, mark):
        """Connections opened after the round mark (a value of rounds) that
        webd has closed."""
        return sum(n for opened, n in self.cuts_of_round.items() if opened > mark)

    def stop(self):
        self.stopping.set()
        self.join()
        for client in self.clients:
            if client[1]:
                client[1].close()


class C_ConnectionFloods(unittest.TestCase):
    def probe(self, flood, sources, what):
        # Only a table the flood holds and churns is worth probing.
        flood.wait(lambda: flood.cut > 0, "webd closes flood connections")
        latencies = []
        for source in sources:
            status, text, seconds = request("GET", "/mon.fcgi", source=source, timeout=bound(20))
            self.assertEqual(status, 200, "%s: a probe from %s is answered: %r" % (what, source, text[:200]))
            latencies.append(seconds)
            # The next probe meets a table the flood has churned again.
            flood.next_round()
        print("\nGET /mon.fcgi during %s: %.1f ms at most, %.1f ms median (%d probes; %d flood connections cut)"
              % (what, max(latencies) * 1000, sorted(latencies)[len(latencies) // 2] * 1000, len(latencies),
                 flood.cut), file=sys.stderr)

    def test_200_slow_clients(self):
        sources = ["127.0.2.%d" % (1 + n % 10) for n in range(200)]
        flood = Flood(sources, [True] * 200)
        flood.start()
        try:
            # Newcomers, and clients behind the slow clients' addresses (every
            # client of a port forward or a NAT shares one).
            self.probe(flood, ["127.0.3.%d" % n for n in range(1, 6)] + ["127.0.2.%d" % n for n in range(1, 6)],
                       "200 slow clients")
        finally:
            flood.stop()
        keeps_running()

    def test_640_from_40_addresses_half_slow_half_idle(self):
        sources = ["127.0.4.%d" % (1 + n % 40) for n in range(640)]
        flood = Flood(sources, [n % 2 == 0 for n in range(640)])
        flood.start()
        try:
            # Newcomers, and clients behind the flooding addresses (one NAT
            # address for many users).
            self.probe(flood, ["127.0.5.%d" % n for n in range(1, 6)] + ["127.0.4.%d" % n for n in range(1, 6)],
                       "640 idle and slow clients from 40 addresses")
        finally:
            flood.stop()
        keeps_running()


    def test_kept_alive_client_keeps_its_place_in_a_flood_from_other_addresses(self):
        sources = ["127.0.4.%d" % (1 + n % 40) for n in range(640)]
        flood = Flood(sources, [n % 2 == 0 for n in range(640)])
        flood.start()
        client = http.client.HTTPConnection("127.0.0.1", 80, timeout=bound(20), source_address=("127.0.5.9", 0))
        headers = {"Cookie": "jwt=" + STATE["token"]}
        try:
            flood.wait(lambda: flood.cut > 0, "webd closes flood connections")
            client.request("GET", "/mon.fcgi", headers=headers)
            reply = client.getresponse()
            reply.read()
            self.assertEqual(reply.status, 200)
            # Idle between requests until webd has closed a table's worth of
            # flood connections newer than it: the one client of its address
            # keeps its place all the same.
            mark = flood.rounds
            flood.wait(lambda: flood.cut_opened_after(mark) >= 128, "webd closes newer flood connections")
            try:
                client.request("GET", "/mon.fcgi", headers=headers)
                reply = client.getresponse()
                reply.read()
            except (http.client.HTTPException, OSError) as e:
                self.fail("the kept-alive connection was closed: %r" % e)
            self.assertEqual(reply.status, 200)
        finally:
            client.close()
            flood.stop()
        keeps_running()


def file_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class D_Settings(unittest.TestCase):
    def test_http_and_https_off_is_refused(self):
        before = file_bytes(PDU + "http_https.json")
        status, text, _ = request("POST", "/protocols/http_https.fcgi",
                                  json.dumps({"http": False, "https": False, "mTLS": False, "logout_timeout": 5}))
        self.assertEqual((status, text), (400, "At least one of HTTP and HTTPS must stay enabled\n"))
        self.assertEqual(file_bytes(PDU + "http_https.json"), before)
        self.assertEqual(request("GET", "/sw_revision.fcgi")[0], 200)
        keeps_running()

    def test_admin_password_follows_the_password_rules(self):
        shadow = file_bytes("/etc/shadow")
        for weak in ("x", "", "short"):
            with self.subTest(password=weak):
                status, text, _ = request("POST", "/passwords.fcgi", json.dumps({"pass_admin": weak}))
                self.assertEqual((status, text), (400, "Bad password\n"))
        self.assertEqual(file_bytes("/etc/shadow"), shadow)
        self.assertEqual(sign_in("test-pw-1")[0], 200, "the password is unchanged")
        keeps_running()


class E_CardNumbers(unittest.TestCase):
    def test_card_numbers_are_exact_or_refused(self):
        # Readers and locks carry 32 bits: a number past them is refused,
        # never wrapped onto another card.
        cases = [
            ("4294967295", 200),
            ("4294967296", 400),
            ("12345678901234567", 400),
            ("9007199254740993", 400),
            ("18446744073709551615", 400),
            ("18446744073709551616", 400),
            ("-1", 400),
            ("1.5", 400),
            ("1e3", 200),
        ]
        for n, (literal, status) in enumerate(cases):
            with self.subTest(card=literal):
                name = "U%d" % n
                before = file_bytes(ACS)
                got, text, _ = request("POST", "/acs_user_add.fcgi",
                                       '{"name":"%s","password":"%d","card_id":%s}' % (name, 7000 + n, literal))
                self.assertEqual(got, status, text)
                if status != 200:
                    self.assertEqual(file_bytes(ACS), before)
                    continue
                users = json.loads(request("GET", "/acs_users.fcgi")[1])["users"]
                got, text, _ = request("GET", "/acs_user_config.fcgi?num=%d" % (users.index(name) + 1))
                # The number as it was written, read back through the file.
                expected = literal if literal != "1e3" else "1000"
                self.assertIn('"card_id":%s,' % expected, text)
        keeps_running()


class F_JsonRefusals(unittest.TestCase):
    def test_json_that_is_not_json_is_refused(self):
        cases = [
            ("/protocols/radius.fcgi", '{"server":"10.0.0.1\\u0000evil","port":1812,"secret":"s"}',
             "radius.json", "Wrong JSON format"),
            ("/protocols/radius.fcgi", '{"server":"10.0.0.1","port":1812,"port":1813,"secret":"s"}',
             "radius.json", "Wrong JSON format"),
            ("/protocols/http_https.fcgi", '{"http":true,"https":false,"https":true,"logout_timeout":5}',
             "http_https.json", "Wrong JSON format"),
            ("/acs_user_add.fcgi", '{"name":"Mallory\\u0000","password":"9911","card_id":77}', "acs.json", None),
            ("/acs_user_add.fcgi", '{"name":"Eve","name":"Mallory","password":"9912","card_id":78}', "acs.json",
             None),
            # RFC 8259: UTF-8 throughout, numbers without leading zeros and
            # with digits after their point.
            ("/acs_user_add.fcgi", b'{"name":"a\xffb","password":"9913","card_id":79}'.decode(errors="surrogateescape"),
             "acs.json", "invalid UTF-8 at offset 10"),
            ("/acs_user_add.fcgi", '{"name":"Trudy","password":"9914","card_id":080}', "acs.json",
             "invalid number at offset 44"),
            ("/protocols/radius.fcgi", '{"server":"10.0.0.1","port":069,"secret":"s"}', "radius.json",
             "Wrong JSON format"),
            ("/protocols/radius.fcgi", '{"server":"10.0.0.1","port":1812.,"secret":"s"}', "radius.json",
             "Wrong JSON format"),
        ]
        for path, body, area, text in cases:
            with self.subTest(path=path, body=body):
                before = file_bytes(PDU + area)
                status, reply, _ = request("POST", path, body)
                self.assertEqual(status, 400, reply)
                if text:
                    self.assertEqual(reply, text + "\n")
                self.assertEqual(file_bytes(PDU + area), before)
        keeps_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
