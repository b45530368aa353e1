"""Helpers of the webd end-to-end tests: run inside sim/sandbox --net as its root."""
import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

SOURCE = os.environ["PDU_SOURCE_DIR"]
SANDBOX = os.environ["PDU_SANDBOX_DIR"]
SETTINGS = "/home/system/settings/pdu/http_https.json"
SSL = "/home/system/settings/ssl"
ACCOUNT = ("admin", "test-pw-1")
sys.path.insert(0, os.path.join(SOURCE, "sim", "sandbox-tools"))
from sandbox_log import log_synced  # noqa: E402


def setup():
    subprocess.run([SOURCE + "/sim/webd/setup", "--account", *ACCOUNT], check=True)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def write_http_settings(http=True, https=False, mtls=False, logout=5):
    write_json(SETTINGS, {"http": http, "https": https, "mTLS": mtls, "logout_timeout": logout})


def log_text():
    """The log with every line sent before the call."""
    return log_synced()


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_log(text, after=0, timeout=30):
    """Waits until `text` appears in the log past offset `after`; returns the offset after it."""
    def found():
        log = log_text()
        i = log.find(text, after)
        return i + len(text) if i >= 0 else None
    return wait_for(found, timeout, "log line " + repr(text))


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Webd:
    """webd-test in the background."""

    def __init__(self):
        self.proc = None

    def start(self, ports=(80,)):
        mark = len(log_text())
        self.proc = subprocess.Popen(["webd-test"])
        wait_log("hbName: webd-test", mark)
        for port in ports:
            wait_for(lambda: port_open(port), what="port %d" % port)
        return self

    def restart_mark(self):
        return len(log_text())

    def wait_restart(self, mark, started_line):
        after = wait_log("HTTP/HTTPS settings changed, restarting servers", mark)
        wait_log(started_line, after)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            return self.proc.wait(timeout=30)
        return self.proc.returncode if self.proc else None

    def alive(self):
        return self.proc.poll() is None


def curl(url, *args, method=None, data=None, cookie=None, token=None, headers=(), insecure=True):
    """Returns (status, headers as a list of (name, value), body)."""
    cmd = ["curl", "-s", "--path-as-is", "-D", "-", "--max-time", "20"]
    if insecure:
        cmd.append("-k")
    if method:
        cmd += ["-X", method] if method != "HEAD" else ["-I"]
    if data is not None:
        cmd += ["--data-raw", data]
    if cookie:
        cmd += ["-H", "Cookie: " + cookie]
    if token:
        cmd += ["-H", "Cookie: jwt=" + token]
    for h in headers:
        cmd += ["-H", h]
    cmd += list(args) + [url]
    out = subprocess.run(cmd, capture_output=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/"):
        return None, [], out
    status = int(lines[0].split()[1])
    hdrs = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs.append((name.strip().lower(), value.strip()))
    return status, hdrs, body.decode(errors="replace")


def header(hdrs, name):
    for n, v in hdrs:
        if n == name.lower():
            return v
    return None


def cookies(hdrs):
    result = {}
    for n, v in hdrs:
        if n == "set-cookie":
            name, _, rest = v.partition("=")
            result[name] = rest
    return result


def token_of(base="http://127.0.0.1", user=None, password=None):
    user = user or ACCOUNT[0]
    password = password or ACCOUNT[1]
    status, _, body = curl(base + "/auth.fcgi", data="login=%s&password=%s" % (user, password))
    assert status == 200, (status, body)
    return json.loads(body)["token"]


def claims_in_order(token):
    payload = token.split(".")[1]
    payload += "=" * (-len(payload) % 4)
    return json.loads(base64.urlsafe_b64decode(payload), object_pairs_hook=list)


def reportfixture(*reports):
    """Writes live-data reports (the reportfixture tool's JSON form)."""
    subprocess.run(["reportfixture", "write", "-"], input=json.dumps(list(reports)).encode(), check=True)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.replace(tmp, path)


def remove_file(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class Dashboard:
    """A client of "/ws-mon" (python websockets, independent of webd's code)
    that decodes the dashboard messages: (type, text) with the Base64 texts of
    "mon" and "guard" decoded and parsed."""

    def __init__(self, token, locale=None, base="ws://127.0.0.1"):
        import websockets
        cookie = "jwt=" + token + ("; locale=" + locale if locale else "")
        # The tests read at their own pace: no pings of the client's own.
        self._connect = websockets.connect(base + "/ws-mon", extra_headers={"Cookie": cookie},
                                           open_timeout=10, close_timeout=1, ping_interval=None)
        self.ws = None

    async def __aenter__(self):
        self.ws = await self._connect
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def next(self, timeout=10):
        """The next message as (type, text), text decoded for "mon" and "guard"."""
        import asyncio
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
        message = json.loads(raw)
        if message.get("type") in ("mon", "guard"):
            return message["type"], json.loads(base64.b64decode(message["text"], validate=True))
        return message.get("type"), message.get("text")

    async def alert(self, accept=lambda text: True, limit=5):
        """Reads messages until an alert whose text `accept`s; returns its text."""
        seen = []
        for _ in range(limit * 3):
            kind, text = await self.next()
            if kind == "alert" and accept(text):
                return text
            seen.append((kind, text if kind == "alert" else "..."))
        raise AssertionError("no such alert in %r" % seen)

    async def until_type(self, wanted, limit=10):
        """Reads messages until one of type `wanted`; returns its (decoded) text."""
        seen = []
        for _ in range(limit):
            kind, text = await self.next()
            if kind == wanted:
                return text
            seen.append(kind)
        raise AssertionError("no %s message in %r" % (wanted, seen))
