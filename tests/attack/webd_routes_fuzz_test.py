"""A fuzzing pass over every route of webd as a signed-in administrator:
malformed query strings, forms, JSON bodies and multipart bodies. Bad input
is the client's fault: it is answered 4xx with the route's text, never 500
(nor the timeout's 503), and webd keeps its process. The route table is read
from webd's own source, so a new route is fuzzed without a change here."""
import http.client
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import unittest
import urllib.parse
from collections import defaultdict

from webdkit import SANDBOX, SOURCE, Webd, setup, token_of, write_http_settings, write_json
from e2ekit import bound, children, queued_datagrams, wait_for  # noqa: E402

PDU = "/home/system/settings/pdu/"
TFTP_ROOT = "/run/tftp"
webd = Webd()
STATE = {}

# Routes left out, and why.
SKIPPED = {
    "/signin.fcgi": "signs in: no query or body to fuzz beyond the form (the attack test's sign-ins)",
    "/auth.fcgi": "the same",
    "/logout.fcgi": "would end the fuzzer's own session",
    "/reset_settings.fcgi": "takes no input and resets every setting, the web servers' too",
}

# 5xx answers that are the sandbox's, not the input's: a peer that does not
# run here, or a settings file that a controller fresh from the factory has
# not written yet.
NOT_THE_INPUT = [
    (r"(?i)(failed|unable) to load|No such file or directory|ConfigLoad failed", "settings file not written yet"),
    (r"^Guard shared memory not initialized$|^Unable to open guardd queue$", "guardd does not run here"),
    (r"^Unable to (add|reset) cpdu$", "relayd does not run here"),
    (r"^swupdate-client: ", "the update daemon and its image are the peers' (the client's own answer)"),
]

# Routes that fetch a settings archive the routes before them exported to
# the TFTP server, by the name in filename.
TFTP_IMPORTS = {"/tftp_import_cfg.fcgi", "/custom_config_tftp_import.fcgi"}


def broken_on_the_server(target):
    """True when a TFTP import's archive is no whole archive on the server
    once the server's transfers have ended. BusyBox's client sends its write
    request again after 100 ms; in.tftpd, slower than that on a crowded
    machine, answers the repeat with a second transfer that empties the
    file the first one wrote. Importing what is left fails, as it must: the
    server's doing, not the input's."""
    server = STATE["tftpd"].pid
    wait_for(lambda: not children(server) and not queued_datagrams(server), bound(30), "in.tftpd's transfers ended")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
    name = (query.get("filename") or [""])[0] or "pdu.set"
    path = os.path.join(TFTP_ROOT, name)
    if not os.path.exists(path):
        return False  # never exported: the import's failure is the route's
    try:
        # A second transfer that emptied the file while the first still
        # wrote leaves zeros at its head, which a tar reader takes for the
        # archive's end.
        with tarfile.open(path) as archive:
            return not archive.getmembers()
    except (OSError, tarfile.TarError, ValueError):
        return True

# Query parameter names the handlers read.
NAMES = ["num", "name", "filename", "fileName", "id", "state", "pass", "cnum", "clnum", "card", "ctype",
         "withusers", "prior", "portIdx", "pdu", "param", "dinIdx", "devIdx", "index", "type", "selection"]
VALUES = ["abc", "", "-1", "99999999999999999999", "1.5", "%00", "%zz", "%ff%fe", "..%2F..%2Fx", "1e99", "0x10",
          "A" * 3000]
RAW_QUERIES = ["", "?%", "?&&&", "?num", "?=1", "?num=1&num=abc"]

JSON = "application/json"
FORM = "application/x-www-form-urlencoded"
BODIES = [
    (JSON, b""), (JSON, b"{"), (JSON, b"["), (JSON, b"null"), (JSON, b"[]"), (JSON, b"1"), (JSON, b'"x"'),
    (JSON, b'{"a":}'), (JSON, b"{}"), (JSON, b"[" * 5000), (JSON, b'{"x":1e999}'), (JSON, b"\xff\xfe"),
    (JSON, b'{"a":"\\ud800"}'), (JSON, b'{"a":1}garbage'), (JSON, b'{"a":"\\u0000"}'), (JSON, b'{"a":1,"a":2}'),
    (JSON, json.dumps({n: {"x": [None, -1, "y" * 300]} for n in NAMES}).encode()),
    (JSON, json.dumps({n: -99999999999999999999 for n in NAMES}).encode()),
    (FORM, b"num=abc&name=%zz&filename=../x&&&=&pass"),
    ("multipart/form-data", b"garbage"),
    ("multipart/form-data; boundary=x", b"--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated"),
    ("multipart/form-data; boundary=x", b"--x--\r\n"),
    ("multipart/form-data; boundary=x",
     b"--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../etc/x\"\r\n\r\ndata\r\n--x--\r\n"),
    ("text/plain", b"\x00\x01\x02"),
]


def route_table():
    """(path, GET served, POST served) of every framed route, from the table's source."""
    with open(os.path.join(SOURCE, "backend/main/routes.cpp")) as f:
        text = f.read()
    routes = []
    for path, get, post in re.findall(r'add\("(/[^"]*)", (\w+), (\w+)', text):
        routes.append((path, get != "noSuchMethodHandler", post != "noSuchMethodHandler"))
    for path in re.findall(r'own\("(/[^"]*)"', text):
        routes.append((path, True, True))
    return routes


def setUpModule():
    # A controller as the factory leaves it, a TFTP server that holds no
    # file, and logs to export: failures are then the input's.
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    STATE["tftpd"] = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    os.makedirs("/var/log", exist_ok=True)
    if not os.path.lexists("/var/log/messages"):
        os.symlink(os.path.join(SANDBOX, "syslog.log"), "/var/log/messages")
    for facility in ("local1", "local2"):
        subprocess.run(["logger", "-p", facility + ".info", "-t", "t.py", "a line"], check=True)
    write_http_settings(http=True, logout=600)
    webd.start()
    STATE["pid"] = webd.proc.pid
    STATE["token"] = token_of()


def tearDownModule():
    STATE["tftpd"].terminate()
    STATE["tftpd"].wait(bound(10))
    assert webd.alive() and webd.proc.pid == STATE["pid"]
    assert webd.stop() == 0


class Client:
    """One kept-alive connection, opened again when webd closes it."""

    def __init__(self):
        self.conn = None

    def send(self, method, target, body=None, content_type=None):
        headers = {"Cookie": "jwt=" + STATE["token"]}
        if content_type:
            headers["Content-Type"] = content_type
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=bound(30))
            try:
                self.conn.request(method, target, body=body, headers=headers)
                response = self.conn.getresponse()
                text = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return response.status, text.decode(errors="replace")
            except (http.client.HTTPException, ConnectionError, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    return None, ""


class RoutesFuzz(unittest.TestCase):
    def test_bad_input_is_answered_4xx(self):
        client = Client()
        failures = defaultdict(set)
        spent = defaultdict(float)
        count = 0
        for path, get, post in route_table():
            if path in SKIPPED:
                continue
            requests = []
            queries = RAW_QUERIES + ["?" + "&".join("%s=%s" % (n, v) for n in NAMES) for v in VALUES]
            if get:
                requests += [("GET", path + q, None, None) for q in queries]
            if post:
                requests += [("POST", path + q, None, None) for q in queries[:3]]
                requests += [("POST", path, body, ctype) for ctype, body in BODIES]
            for method, target, body, ctype in requests:
                started = time.monotonic()
                # A route answered at its time limit is asked again: on a
                # crowded machine a slow peer (the log copier, TFTP) can take
                # longer than the limit once; an input that hangs the
                # handler does so every time.
                for _ in range(3):
                    status, text = client.send(method, target, body, ctype)
                    if status != 503 or text.strip() != "Request timed out":
                        break
                spent[path] += time.monotonic() - started
                count += 1
                text = text.strip()
                peers = status is not None and status >= 500 and path in TFTP_IMPORTS and broken_on_the_server(target)
                if peers:
                    print("%s %s: the TFTP server's copy was broken by its own second transfer" % (method, target[:80]),
                          file=sys.stderr)
                elif status is None or (status >= 500 and not any(re.search(p, text) for p, _ in NOT_THE_INPUT)):
                    failures[(method, path, status, text[:120])].add(target[len(path):][:60])
                self.assertTrue(webd.alive(), "webd ended at %s %s" % (method, target[:200]))
        report = "\n".join("%s %s -> %s %r (e.g. %r%s)" % (m, p, s, t, sorted(q)[0],
                                                            " and %d more" % (len(q) - 1) if len(q) > 1 else "")
                           for (m, p, s, t), q in sorted(failures.items(), key=lambda i: str(i[0])))
        slowest = sorted(spent.items(), key=lambda i: -i[1])[:5]
        print("\n%d requests over %d routes; %d kinds of 5xx answers; slowest routes %s"
              % (count, len(route_table()), len(failures), ", ".join("%s %.1f s" % i for i in slowest)),
              file=sys.stderr)
        self.assertEqual(report, "", "bad input answered 5xx:\n" + report)
        self.assertEqual(webd.proc.pid, STATE["pid"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
