"""Helpers of the webd end-to-end tests: run inside sim/sandbox --net as its root."""
import base64
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import (SANDBOX, SOURCE, WAIT, Process, bound, curl, header, log_text, port_open,  # noqa: E402,F401
                    remove_file, reportfixture, settle, signin_curl, start_pdusim, wait_for, wait_log, write_file,
                    write_json)

SETTINGS = "/home/system/settings/pdu/http_https.json"
SSL = "/home/system/settings/ssl"
ACCOUNT = ("admin", "test-pw-1")


def setup():
    subprocess.run([SOURCE + "/sim/webd/setup", "--account", *ACCOUNT], check=True)


def write_http_settings(http=True, https=False, mtls=False, logout=600):
    """webd's HTTP settings. A "minute" of the idle logout is a (stretched)
    second in webd-test: a test of the idle logout gives a short one, the
    others a logout no pause between their requests comes near."""
    write_json(SETTINGS, {"http": http, "https": https, "mTLS": mtls, "logout_timeout": logout})


class Webd(Process):
    """webd-test in the background."""

    def __init__(self):
        super().__init__(["webd-test"])

    def start(self, ports=(80,)):
        mark = len(log_text())
        super().start()
        wait_log("hbName: webd-test", mark)
        for port in ports:
            wait_for(lambda: port_open(port), what="port %d" % port)
        return self

    def restart_mark(self):
        return len(log_text())

    def wait_restart(self, mark, started_line):
        """Until webd has restarted its servers and the one of started_line
        listens again (the line comes just before its port is bound)."""
        after = wait_log("HTTP/HTTPS settings changed, restarting servers", mark)
        wait_log(started_line, after)
        port = 80 if started_line.startswith("HTTP server") else 443
        wait_for(lambda: port_open(port), what="port %d after the restart" % port)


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
    status, _, body = signin_curl(base + "/auth.fcgi", "login=%s&password=%s" % (user, password))
    assert status == 200, (status, body)
    return json.loads(body)["token"]


def claims_in_order(token):
    payload = token.split(".")[1]
    payload += "=" * (-len(payload) % 4)
    return json.loads(base64.urlsafe_b64decode(payload), object_pairs_hook=list)


class Dashboard:
    """A client of "/ws-mon" (python websockets, independent of webd's code)
    that decodes the dashboard messages: (type, text) with the Base64 texts of
    "mon" and "guard" decoded and parsed."""

    def __init__(self, token, locale=None, base="ws://127.0.0.1"):
        import websockets
        cookie = "jwt=" + token + ("; locale=" + locale if locale else "")
        # The tests read at their own pace: no pings of the client's own.
        self._connect = websockets.connect(base + "/ws-mon", extra_headers={"Cookie": cookie},
                                           open_timeout=bound(10), close_timeout=bound(1), ping_interval=None)
        self.ws = None

    async def __aenter__(self):
        self.ws = await self._connect
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def next(self, timeout=bound(10)):
        """The next message as (type, text), text decoded for "mon" and "guard"."""
        import asyncio
        raw = await asyncio.wait_for(self.ws.recv(), timeout)
        message = json.loads(raw)
        if message.get("type") in ("mon", "guard"):
            return message["type"], json.loads(base64.b64decode(message["text"], validate=True))
        return message.get("type"), message.get("text")

    async def alert(self, accept=lambda text: True, limit=5):
        """Reads messages until an alert whose text `accept`s; returns its text.
        Gives up after about `limit` * 3 of the channel's one-second ticks
        (stretched), however many messages came meanwhile."""
        seen = []
        deadline = time.monotonic() + bound(limit * 3)
        while time.monotonic() < deadline:
            kind, text = await self.next()
            if kind == "alert" and accept(text):
                return text
            seen.append((kind, text if kind == "alert" else "..."))
        raise AssertionError("no such alert in %r" % seen)

    async def until_type(self, wanted, limit=10):
        """Reads messages until one of type `wanted`; returns its (decoded)
        text. Gives up after about `limit` of the channel's one-second ticks
        (stretched)."""
        seen = []
        deadline = time.monotonic() + bound(limit)
        while time.monotonic() < deadline:
            kind, text = await self.next()
            if kind == wanted:
                return text
            seen.append(kind)
        raise AssertionError("no %s message in %r" % (wanted, seen))
