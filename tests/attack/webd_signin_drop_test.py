"""A full connection table of busy connections gives a newcomer from a clean
address the place of a sign-in that waits for the login stack, never of one
whose check has begun: that sign-in gets its answer and its session, as
before, and the newcomer is refused. (A sign-in dropped while its check ran
was found done all the same: a session nobody held, which ended the user's
own session from that address.) A connection that carried a signed-in
user's requests keeps its place before others' only while its session is
valid: once a request on it is refused for its ended session, it goes as
any other.

The login stack is made to wait here (a pam_exec step that holds the
victim's check, as a network-backed one may be slow, until the newcomer has
been answered), so that the newcomer comes while the check runs."""
import json
import os
import select
import socket
import subprocess
import threading
import unittest

from webdkit import Webd, setup, token_of, wait_for, write_http_settings
from e2ekit import bound, curl
from signinflood import KeptAlive, sign_in

OPERATOR = ("admin", "test-pw-1")
VICTIM = "127.0.0.81"
NEWCOMER = "127.0.5.6"
TABLE = 128  # config::kMaxConnections
PER_ADDRESS = 16  # config::kMaxConnectionsPerAddress
# A step of the login stack that holds each check while the gate (a FIFO)
# is there, until a line is written into it; its process tells the check runs.
GATE = "/run/signin-gate"
GATE_STEP = "/run/signin-gate-step"
webd = Webd()


def setUpModule():
    setup()
    with open(GATE_STEP, "w") as f:
        f.write("#!/bin/sh\n[ -p %s ] && read _ < %s\nexit 0\n" % (GATE, GATE))
    os.chmod(GATE_STEP, 0o755)
    with open("/etc/pam.d/backend", "a") as f:
        f.write("auth     required pam_exec.so quiet %s\n" % GATE_STEP)
    write_http_settings(http=True, https=False, logout=600)
    webd.start(ports=(80,))


def tearDownModule():
    assert webd.stop() == 0


def page_status(source, token):
    page = KeptAlive(source, token, timeout=bound(30))
    try:
        return page.get()[0]
    finally:
        page.close()


def check_runs():
    return subprocess.run(["pgrep", "-f", GATE_STEP], capture_output=True).returncode == 0


def release():
    """Lets the check that waits at the gate go on: False while none waits."""
    try:
        fd = os.open(GATE, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        os.write(fd, b"\n")
    finally:
        os.close(fd)
    return True


def unread_on_port_80():
    """Bytes webd has not read yet, of its connections on port 80."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :80 )"], capture_output=True,
                         text=True, check=True).stdout
    return sum(int(line.split()[0]) for line in out.splitlines() if line.strip())


class DroppedSignIn(unittest.TestCase):
    def test_a_sign_in_whose_check_runs_keeps_its_place(self):
        admin = token_of()
        # The victim's address has failed once: its sign-ins may give way.
        status, _, body, _ = sign_in(VICTIM, *OPERATOR, timeout=bound(30))
        self.assertEqual(status, 200, body)
        status, _, body, _ = sign_in(VICTIM, OPERATOR[0], "typo", timeout=bound(30))
        self.assertEqual(status, 403, body)
        # The rest of the table: signed-in users' posts whose bodies come
        # slowly (requests in progress, offering nothing).
        fillers = []
        try:
            for i in range(TABLE - 1):
                s = socket.create_connection(("127.0.0.1", 80), timeout=bound(30),
                                             source_address=("127.0.3.%d" % (1 + i // PER_ADDRESS), 0))
                s.sendall(("POST /user_config.fcgi HTTP/1.1\r\nHost: pdu\r\nCookie: jwt=%s\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\n"
                           "login=a" % admin).encode())
                fillers.append(s)
            wait_for(lambda: unread_on_port_80() == 0, what="webd to read every filler's head")
            os.mkfifo(GATE)
            result = {}
            victim = threading.Thread(target=lambda: result.update(victim=sign_in(VICTIM, *OPERATOR,
                                                                                  timeout=bound(30))))
            victim.start()
            wait_for(check_runs, what="the victim's check to run")
            newcomer = sign_in(NEWCOMER, OPERATOR[0], "wrong", timeout=bound(30))
            wait_for(release, what="the victim's check to wait at the gate")
            victim.join()
        finally:
            if os.path.exists(GATE):
                release()
                os.unlink(GATE)
            for s in fillers:
                s.close()
        status, _, body, _ = result["victim"]
        self.assertEqual(status, 200, "the victim's sign-in: %s" % body)
        token = json.loads(body)["token"]
        # The fillers' places come free once webd has seen them go.
        wait_for(quiet, what="webd to let the fillers go")
        self.assertEqual(page_status(VICTIM, token), 200, "the victim's new session")
        self.assertIsNone(newcomer[0], "the newcomer, with no place to take: %s" % (newcomer[2],))


def request(sock, token):
    """GET /mon.fcgi on a kept-alive connection (with the session's cookie,
    when a token is given): the answer's status."""
    cookie = "Cookie: jwt=%s\r\n" % token if token else ""
    sock.sendall(("GET /mon.fcgi HTTP/1.1\r\nHost: pdu\r\n%s\r\n" % cookie).encode())
    reply = sock.makefile("rb")
    status = int(reply.readline().split()[1])
    length = 0
    while True:
        line = reply.readline().strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            length = int(value)
    reply.read(length)
    return status


def closed(sock):
    """webd closed the connection (it has nothing else to say on it)."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except ConnectionError:
        return True


def quiet(but=0):
    """webd holds no more than so many connections on port 80 (those closed
    by their clients have gone)."""
    out = subprocess.run(["ss", "-Htn", "( sport = :80 )"], capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip() and not line.startswith("TIME-WAIT")]) <= but


def connect(source):
    return socket.create_connection(("127.0.0.1", 80), timeout=bound(30), source_address=(source, 0))


class EndedSession(unittest.TestCase):
    def test_a_connection_of_an_ended_session_is_protected_no_more(self):
        token = token_of()
        wait_for(quiet, what="webd to close the connections of the test before")
        page = connect("127.0.0.91")
        others = []
        try:
            self.assertEqual(request(page, token), 200)
            self.assertEqual(request(page, None), 403)  # a request naming no session (a link of another site)
            # The table fills with idle connections of clean addresses, one
            # each, all newer than the page's: the page's is a signed-in
            # user's, so the oldest of theirs gives way.
            others = [connect("127.0.4.%d" % (1 + i)) for i in range(TABLE)]
            wait_for(lambda: closed(page) or any(closed(s) for s in others),
                     what="a connection to give way for the newcomer")
            self.assertFalse(closed(page), "the signed-in user's connection")
            self.assertTrue(closed(others[0]))
            # Signed out, and a request on it refused for that: the page's
            # connection is one as any other, and now the oldest of a full
            # table of idle connections.
            self.assertEqual(curl("http://127.0.0.1/logout.fcgi", token=token)[0], 303)
            self.assertEqual(request(page, token), 403)
            for s in others:
                s.close()
            wait_for(lambda: quiet(but=1), what="webd to close every connection but the page's")
            others = [connect("127.0.6.%d" % (1 + i)) for i in range(TABLE)]
            wait_for(lambda: closed(page) or any(closed(s) for s in others),
                     what="a connection to give way for the newcomer")
            self.assertTrue(closed(page), "the ended session's connection")
        finally:
            page.close()
            for s in others:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
