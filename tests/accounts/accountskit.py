"""Helpers of the account tests (run inside sim/sandbox --net as its root):
webd and the console (sshd and telnetd) in one sandbox, the users record
and the account files, sign-ins, and every place a session lives (a web
token, each WebSocket channel, the camera stream, SSH and telnet console
sessions), each told apart as open or ended by the peer's own protocol."""
import base64
import grp
import io
import json
import os
import pwd
import socket
import spwd
import struct
import subprocess
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in ("kit", "clid", "webd", "usbcamd"):
    sys.path.insert(0, os.path.join(HERE, os.pardir, folder))
from e2ekit import SOURCE, bound, curl, lock_waiters, port_open, signin_curl, terminal, wait_for, write_json, writes_held  # noqa: E402,F401
from clidkit import SSH_OPTIONS, cli  # noqa: E402,F401
from webdkit import Webd  # noqa: E402,F401

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
ADMIN = ("admin", "pdu-admin1")
# The web's settings of the tests: plain HTTP, sessions that outlast a test.
WEB_SETTINGS = {"http": True, "https": False, "mTLS": False, "logout_timeout": 600}
CONSOLE_PROMPT = r"[a-z0-9_-]+@[0-9]*> "
# Whatever ends a session ends its channels within a second.
ENDS_WITHIN = bound(1)


# A board's account tools (useradd, userdel, ...) each take about this long
# before their work and after it (sim/slowaccounts): the board's slow
# processor and flash make them last hundreds of milliseconds.
BOARD_ACCOUNT_TOOL_SECONDS = (0.2, 0.05)
ACCOUNT_TOOLS = ("useradd", "userdel", "usermod", "groupadd", "groupdel", "groupmod", "chpasswd")
# Where an account tool runs from: its place, or (slowed) the copy its wrapper runs.
TOOL_FOLDERS = ("/usr/sbin/", "/usr/libexec/pdu-sandbox/slow/")


def setup(*accounts):
    """webd's and the console's sandbox parts; accounts: (name, password,
    role) listed in the users record beside the owner admin."""
    subprocess.run([SOURCE + "/sim/webd/setup"], check=True)
    with open("/etc/pam.d/backend", "w") as f:
        f.write("auth required pam_unix.so\naccount required pam_unix.so\npassword required pam_unix.so sha512\n")
    extra = []
    for name, password, role in accounts:
        extra += ["--account", name, password, str(role)]
    subprocess.run([SOURCE + "/sim/clid/setup", "--ssh", "--telnet", *extra], check=True)
    wait_for(lambda: port_open(22) and port_open(23), bound(10), "sshd and telnet listening")
    write_json(PDU + "http_https.json", WEB_SETTINGS)


# ---- the record and the account files ---------------------------------------

def users():
    """The users record as stored: name -> entry."""
    try:
        with open(PDU + "users.json") as f:
            return {u["name"]: u for u in json.load(f)["users"]}
    except FileNotFoundError:
        return {}


def user_names():
    """The names the users record lists, in its order (a name listed twice shows twice)."""
    try:
        with open(PDU + "users.json") as f:
            return [u["name"] for u in json.load(f)["users"]]
    except FileNotFoundError:
        return []


def user_num(name):
    with open(PDU + "users.json") as f:
        return [u["name"] for u in json.load(f)["users"]].index(name) + 1


def account(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


def group(name):
    try:
        return grp.getgrnam(name)
    except KeyError:
        return None


def locked(name):
    return spwd.getspnam(name).sp_pwdp.startswith("!")


def account_files():
    """The account files' text, for "nothing changed"."""
    out = {}
    for path in ("/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"):
        try:
            with open(path) as f:
                out[path] = f.read()
        except FileNotFoundError:
            out[path] = None
    return out


def state():
    """The users record's bytes and the account files together."""
    try:
        with open(PDU + "users.json", "rb") as f:
            record = f.read()
    except FileNotFoundError:
        record = None
    return record, account_files()


def slow_accounts(before=BOARD_ACCOUNT_TOOL_SECONDS[0], after=BOARD_ACCOUNT_TOOL_SECONDS[1]):
    """Makes the account tools as slow as the board's (sim/slowaccounts);
    0 makes them as fast as the host's again. Not stretched: it is the
    board's speed, not a bound."""
    subprocess.run([os.path.join(SOURCE, "sim", "slowaccounts", "slowaccounts"), str(before), str(after)],
                   check=True)


def account_tools(parent=None):
    """The pids of the account tools running now (a slowed tool's wrapper
    counts as the tool), of parent's children only when given."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")[:2]
            if parent is not None:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) != parent:
                        continue
        except (OSError, IndexError, ValueError):
            continue
        if any(a.startswith(TOOL_FOLDERS) and os.path.basename(a) in ACCOUNT_TOOLS for a in argv):
            found.append(int(entry))
    return found


# ---- the web pages -------------------------------------------------------------

def web(method, path, body=None, token=None, form=None):
    """One request (JSON body, or multipart fields with @file values): (status, text)."""
    args = []
    headers = []
    data = None
    if form is not None:
        for k, v in form.items():
            args += ["-F", "%s=%s" % (k, v)]
    elif body is not None:
        data = body if isinstance(body, str) else json.dumps(body)
        headers = ["Content-Type: application/json"]
    status, _, text = curl(BASE + path, *args, method=method, data=data, token=token, headers=headers)
    return status, text


def signin(name, password, source="127.0.0.1"):
    """A web token, or None when the sign-in is refused. A sign-in that
    webd answers 503 (as on a loaded machine) is tried again, as its user
    would."""
    status, _, body = signin_curl(BASE + "/auth.fcgi", "login=%s&password=%s" % (name, password), "--interface",
                                  source)
    return json.loads(body)["token"] if status == 200 else None


def valid(token):
    return web("GET", "/sw_revision.fcgi", token=token)[0] == 200


# ---- channels ------------------------------------------------------------------

class WebSocket:
    """A WebSocket client on a plain socket (RFC 6455, independent of webd's
    code): open() does the handshake; ended() tells whether the server has
    closed the channel (a Close frame or the connection's end) within a wait."""

    def __init__(self, path, token):
        self.path, self.token = path, token
        self.sock = None
        self.buffer = b""
        self.closed = False

    def open(self):
        self.sock = socket.create_connection(("127.0.0.1", 80), timeout=bound(10))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n"
                           "Cookie: jwt=%s\r\n\r\n" % (self.path, key, self.token)).encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        status = head.split(b"\r\n")[0]
        if b" 101 " not in status:
            raise AssertionError("%s not opened: %r" % (self.path, head[:200]))
        return self

    def _frame(self, deadline):
        """The next frame (opcode, payload), or None at the connection's end."""
        while True:
            if len(self.buffer) >= 2:
                length = self.buffer[1] & 0x7F
                at = 2
                if length == 126:
                    if len(self.buffer) >= 4:
                        length = struct.unpack(">H", self.buffer[2:4])[0]
                    at = 4
                elif length == 127:
                    if len(self.buffer) >= 10:
                        length = struct.unpack(">Q", self.buffer[2:10])[0]
                    at = 10
                if len(self.buffer) >= at and len(self.buffer) >= at + length:
                    opcode = self.buffer[0] & 0x0F
                    payload = self.buffer[at:at + length]
                    self.buffer = self.buffer[at + length:]
                    return opcode, payload
            # Past the deadline, what has already arrived still counts: one
            # read that does not block (timeout 0), then the answer.
            self.sock.settimeout(max(0.0, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except BlockingIOError:
                raise TimeoutError
            except ConnectionError:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def _send(self, opcode, payload=b""):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def ended(self, within):
        """True when the server ends the channel within the wait (messages
        before its end are read and dropped)."""
        deadline = time.monotonic() + within
        while not self.closed:
            try:
                frame = self._frame(deadline)
            except (TimeoutError, socket.timeout):
                return False
            if frame is None or frame[0] == 0x8:
                self.closed = True
        return True

    def alive(self):
        """True when the channel still answers a ping (with a pong)."""
        if self.closed:
            return False
        try:
            self._send(0x9, b"here")
        except OSError:
            return False
        deadline = time.monotonic() + bound(5)
        while True:
            try:
                frame = self._frame(deadline)
            except (TimeoutError, socket.timeout):
                return False
            if frame is None or frame[0] == 0x8:
                self.closed = True
                return False
            if frame[0] == 0xA:
                return True

    def close(self):
        if self.sock:
            self.sock.close()


class SocketStream:
    """A stream the server sends on a plain socket until it ends it, read
    as it comes by a task of its own, as a viewer's browser or player does
    (a client that reads nothing has its stream ended at the server's write
    stall time)."""

    sock = None
    closed = False

    def watch(self):
        """Begins reading (after open's exchange)."""
        self.received = 0
        self.changed = threading.Condition()
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        while True:
            try:
                n = len(self.sock.recv(65536))
            except OSError:
                n = 0
            with self.changed:
                if n:
                    self.received += n
                else:
                    self.closed = True
                self.changed.notify_all()
            if not n:
                return

    def ended(self, within):
        """True when the server closes the connection within the wait."""
        with self.changed:
            return self.changed.wait_for(lambda: self.closed, timeout=within)

    def alive(self):
        """More of the stream still comes."""
        with self.changed:
            seen = self.received
            return self.changed.wait_for(lambda: self.closed or self.received > seen, timeout=bound(5)) \
                and not self.closed

    def close(self):
        if self.sock:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class CameraStream(SocketStream):
    """The camera stream (/camera_stream.fcgi) read on a plain socket."""

    def __init__(self, token, port=0):
        self.token, self.port = token, port

    def open(self):
        self.sock = socket.create_connection(("127.0.0.1", 80), timeout=bound(10))
        self.sock.sendall(("GET /camera_stream.fcgi?portIdx=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\n\r\n"
                           % (self.port, self.token)).encode())
        head = b""
        deadline = time.monotonic() + bound(10)
        while b"--frame" not in head:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("camera stream not opened: %r" % head[:200])
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise AssertionError("camera stream not opened: %r" % head[:200])
        return self.watch()


class Console:
    """A console session over SSH or telnet (pexpect)."""

    def __init__(self, kind, name, password):
        self.kind, self.name, self.password = kind, name, password
        self.session = None
        self.closed = False

    def open(self):
        import pexpect
        if self.kind == "ssh":
            c = terminal("ssh", ["-p", "22", *SSH_OPTIONS, "%s@127.0.0.1" % self.name], encoding="utf-8",
                              timeout=bound(20))
            c.expect("password:")
        else:
            c = terminal("telnet", ["127.0.0.1", "23"], encoding="utf-8", timeout=bound(20))
            c.expect("login: ")
            c.sendline(self.name)
            c.expect("Password: ")
        c.sendline(self.password)
        # A refused password is asked again (or the connection ends).
        if c.expect([CONSOLE_PROMPT, "password:", "Login incorrect", pexpect.EOF]) != 0:
            c.close(force=True)
            raise pexpect.EOF("%s refused on %s" % (self.name, self.kind))
        self.session = c
        return self

    def ended(self, within):
        import pexpect
        if not self.closed:
            try:
                self.session.expect(["Ciao!", pexpect.EOF], timeout=within)
            except pexpect.TIMEOUT:
                return False
            self.closed = True
        return True

    def command(self, line):
        """The answer to a line at the prompt; None when the session ends instead."""
        import pexpect
        self.session.sendline(line)
        got = self.session.expect([CONSOLE_PROMPT, "Ciao!", pexpect.EOF])
        if got != 0:
            self.closed = True
            return None
        return self.session.before.replace("\r\n", "\n")

    def alive(self):
        return not self.closed and self.command("user list") is not None

    def close(self):
        if self.session:
            self.session.close(force=True)


def console_signs_in(kind, name, password):
    """True when the account reaches the console's prompt."""
    import pexpect
    c = Console(kind, name, password)
    try:
        c.open()
    except (pexpect.EOF, pexpect.TIMEOUT):
        return False
    finally:
        c.close()
    return True


# ---- archives ------------------------------------------------------------------

def users_archive(entries):
    """A settings archive of the users group holding the record entries."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in (("pdu-settings.json", b'{"groups":["users"]}'),
                           ("pdu/users.json", json.dumps({"users": entries}, separators=(",", ":")).encode())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def entry(name, role=4, enabled=True, password=True, comment=""):
    return {"name": name, "role": role, "enabled": enabled, "passwordIsSet": password, "comment": comment}


def import_users(archive, token):
    """POST /config_import.fcgi with the users group: (status, text)."""
    with open("/tmp/users.set", "wb") as f:
        f.write(archive)
    return web("POST", "/config_import.fcgi", token=token,
               form={"sett": "@/tmp/users.set", "selection": json.dumps({"users": True})})


def console_line(*lines, user="admin"):
    """A piped console session of user: the answers of the lines."""
    return cli(user, *lines)


class Rtsp(SocketStream):
    """An RTSP session of usbcamd playing over its TCP connection (Basic
    sign-in, RTP interleaved), read on a plain socket."""

    def __init__(self, name, password, mount="cam1"):
        self.name, self.password, self.mount = name, password, mount

    def _ask(self, text):
        self.sock.sendall(text.encode())
        data = b""
        deadline = time.monotonic() + bound(10)
        while b"\r\n\r\n" not in data:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def open(self):
        url = "rtsp://127.0.0.1:8554/" + self.mount
        auth = base64.b64encode(("%s:%s" % (self.name, self.password)).encode()).decode()
        self.sock = socket.create_connection(("127.0.0.1", 8554), timeout=bound(10))
        answer = self._ask("SETUP %s RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic %s\r\n"
                           "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n" % (url, auth))
        if "200 OK" in answer:
            answer = self._ask("PLAY %s RTSP/1.0\r\nCSeq: 2\r\n\r\n" % url)
        if "200 OK" not in answer:
            self.close()
            raise AssertionError("RTSP not playing: %r" % answer[:200])
        return self.watch()
