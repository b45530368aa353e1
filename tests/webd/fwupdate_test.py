"""Firmware updates through webd: images uploaded with curl stream into the
dry-run update daemon (the sandbox's S80swupdate), progress arrives on "/ws"
(python websockets), the TFTP road runs the update client against tftpd-hpa,
and the cancel routes stop a client that waits on a silent TFTP server."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import swu
from webdkit import (ACCOUNT, Webd, curl, header, log_text, setup, token_of, wait_for, wait_log, write_http_settings,
                     write_json)
from e2ekit import WAIT, bound  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
TFTP_ROOT = "/run/tftp"
IMAGES = "/tmp/images"
VIEWER = ("viewer", "view-pw-2")
OWNER = {"type": "fwupdate", "index": -1}
webd = Webd()
state = {}


def setUpModule():
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    write_http_settings(http=True, logout=600)
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    # The daemon's init script makes the test certificate and its key.
    subprocess.run(["/etc/init.d/S80swupdate", "start"], check=True)
    key, cert = "/run/swupdate/test-key.pem", "/run/swupdate/public.pem"
    os.makedirs(IMAGES, exist_ok=True)
    os.makedirs(TFTP_ROOT, exist_ok=True)
    for kind in ("signed", "unsigned", "tampered"):
        swu.build("%s/%s.swu" % (IMAGES, kind), key, cert, kind)
    # Near the route's limit: 40 MiB of payload and the form's few hundred bytes.
    state["big"] = swu.build(IMAGES + "/big.swu", key, cert, "signed", 40 * 1024 * 1024 - 4096)
    shutil.copy(IMAGES + "/signed.swu", TFTP_ROOT + "/signed.swu")
    state["tftpd"] = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-s", "-u", "nobody", TFTP_ROOT])
    webd.start()
    state["token"] = token_of()
    state["viewer"] = token_of(user=VIEWER[0], password=VIEWER[1])


def tearDownModule():
    state["tftpd"].terminate()
    state["tftpd"].wait(bound(10))
    subprocess.run(["/etc/init.d/S80swupdate", "stop"])
    assert webd.stop() == 0


def upload(path, *forms, token=None, extra=()):
    args = []
    for f in forms:
        args += ["-F", f]
    return curl(BASE + path, *args, *extra, "--max-time", "%g" % bound(120), token=token or state["token"])


def raw(request_head, body=b"", read_only=False):
    """Sends a head (and body), returns the reply's status line and body."""
    s = socket.create_connection(("127.0.0.1", 80), timeout=bound(20))
    s.sendall(request_head + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    head, _, text = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), text.decode()


def post_head(path, length, content_type="multipart/form-data; boundary=B", token=None):
    return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\nContent-Type: %s\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n"
            % (path.encode(), (token or state["token"]).encode(), content_type.encode(), length))


class Progress:
    """A client of "/ws": the tagged lines as parsed objects."""

    def __init__(self, token=None):
        self.token = token or state["token"]

    async def __aenter__(self):
        import websockets
        self.ws = await websockets.connect("ws://127.0.0.1/ws", extra_headers={"Cookie": "jwt=" + self.token},
                                           open_timeout=bound(10), close_timeout=bound(1), ping_interval=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def next(self, timeout=bound(30)):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def until_end(self, timeout=bound(60)):
        """The lines up to SUCCESS or FAILURE."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = await self.next(deadline - time.monotonic())
            except asyncio.TimeoutError:
                raise AssertionError("no end in %r" % lines)
            lines.append(line)
            if line.get("status") in ("SUCCESS", "FAILURE"):
                return lines
        raise AssertionError("no end in %r" % lines)

    async def until_type(self, wanted, timeout=bound(10)):
        while True:
            line = await self.next(timeout)
            if line.get("type") == wanted:
                return line


def run(coro):
    return asyncio.run(coro)


def pids_named(name):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == name:
                    found.append(int(pid))
        except OSError:
            pass
    return found


def status_of(field):
    with open("/proc/%d/status" % webd.proc.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


class Refusals(unittest.TestCase):
    def test_checks_before_the_body(self):
        cases = [
            # (path, content length, body sent, content type, token, status, text)
            ("/fwupdate.fcgi", 2047, True, None, None, 417, "File is empty"),
            ("/fwupdate.fcgi", 41947137, False, None, None, 417, "File is too big"),
            ("/pfwu.fcgi?num=1", 300000, False, None, None, 413, "File is too big"),
            ("/dfwu.fcgi?num=1", 131073, False, None, None, 413, "File is too big"),
            ("/dfwu.fcgi?num=abc", 4096, True, None, None, 417, None),
            ("/dfwu.fcgi?num=51", 4096, True, None, None, 417, "Wrong device number"),
            ("/dfwu.fcgi?num=257", 4096, True, None, None, 417, "Wrong device number"),
            ("/pfwu.fcgi?num=9", 4096, True, None, None, 417, "Wrong PDU number"),
            ("/fwupdate.fcgi", 4096, True, "text/plain", None, 400, "request Content-Type isn't multipart/form-data"),
            ("/fwupdate.fcgi", 4096, True, None, "viewer", 400, "You don't have permissions for this action"),
        ]
        for path, length, send, ctype, who, status, text in cases:
            token = state["viewer"] if who else None
            head = post_head(path, length, ctype or "multipart/form-data; boundary=B", token)
            got = raw(head, b"x" * length if send else b"")
            self.assertEqual(got[0], status, (path, length, got))
            if text:
                self.assertEqual(got[1], text + "\n", path)
            else:
                self.assertIn("abc", got[1])
        self.assertEqual(pids_named("swupdate-client"), [])
        self.assertNotIn("Connected to swupdate pipe", log_text())
        s, _, body = curl(BASE + "/tftp_firm_upd.fcgi", token=state["token"])
        self.assertEqual((s, body), (400, "Empty file name for TFTP update\n"))
        s, _, body = curl(BASE + "/tftp_firm_upd.fcgi?filename=x.swu", token=state["viewer"])
        self.assertEqual(s, 400)


class Uploads(unittest.TestCase):
    def through(self, *forms):
        """Uploads with a progress channel open; (status, body, lines)."""
        # A cancel forgets the last update, so the channel replays nothing of it.
        self.assertEqual(curl(BASE + "/stop_pfwu.fcgi", token=state["token"])[0], 200)

        async def go():
            async with Progress() as p:
                loop = asyncio.get_running_loop()
                reply = loop.run_in_executor(None, lambda: upload("/fwupdate.fcgi", *forms))
                lines = await p.until_end()
                if lines[-1]["status"] == "FAILURE" and not any(l.get("type") == "message" for l in lines):
                    lines.append(await p.until_type("message"))  # the daemon's notice may come after
                status, _, body = await reply
                return status, body, lines
        return run(go())

    def test_1_signed_image(self):
        mark = len(log_text())
        status, body, lines = self.through("file=@%s/signed.swu" % IMAGES)
        self.assertEqual((status, body), (202, ""))
        statuses = [l for l in lines if l.get("type") == "status"]
        self.assertEqual(statuses[0], {"instance": OWNER, "status": "START", "type": "status"}, lines)
        self.assertEqual(list(statuses[0]), ["instance", "status", "type"], "keys in lexical order")
        self.assertEqual(lines[-1]["status"], "SUCCESS", lines)
        steps = [(int(l["step"]), int(l["percent"])) for l in lines if l.get("type") == "step"]
        self.assertTrue(steps == sorted(steps) and (1, 100) in steps and len(steps) > 2, lines)
        # The progress carries the owner (notices the daemon still sends of
        # an earlier update may come first, with the owner of the moment).
        self.assertTrue(all(l["instance"] == OWNER for l in lines if l["type"] in ("status", "step")), lines)
        log = log_text()[mark:]
        self.assertIn("(F) Software update started", log)
        self.assertIn("Connected to swupdate pipe", log)

    def test_2_unsigned_and_tampered_fail_in_the_daemon(self):
        for kind in ("unsigned", "tampered"):
            status, body, lines = self.through("file=@%s/%s.swu" % (IMAGES, kind))
            self.assertEqual((status, body), (202, ""), kind)
            self.assertIn({"instance": OWNER, "status": "FAILURE", "type": "status"}, lines, kind)
            messages = [l for l in lines if l.get("type") == "message"]
            self.assertTrue(messages, (kind, lines))
            self.assertTrue(all(set(m) == {"instance", "level", "text", "type"} for m in messages))

    def test_3_two_form_parts_make_one_image(self):
        with open(IMAGES + "/signed.swu", "rb") as f:
            image = f.read()
        cut = len(image) // 3
        for name, data in (("a", image[:cut]), ("b", image[cut:])):
            with open("%s/%s.part" % (IMAGES, name), "wb") as f:
                f.write(data)
        status, _, lines = self.through("one=@%s/a.part" % IMAGES, "two=@%s/b.part" % IMAGES)
        self.assertEqual(status, 202)
        self.assertEqual(lines[-1]["status"], "SUCCESS", lines)

    def test_4_a_late_channel_gets_nothing_of_an_ended_update_and_a_newer_one_closes_it(self):
        self.through("file=@%s/signed.swu" % IMAGES)

        async def quiet(p):
            late = []
            with self.assertRaises(asyncio.TimeoutError):
                while True:
                    late.append(await p.next(bound(2)))
            return late

        async def go():
            async with Progress() as first:
                # A page that opens its channel and then sends an upload that
                # fails at the checks: nothing of the update before.
                refused = upload("/fwupdate.fcgi", "file=@/etc/hostname")
                stale = await quiet(first)
                async with Progress() as second:
                    import websockets
                    with self.assertRaises(websockets.ConnectionClosed):
                        while True:
                            await asyncio.wait_for(first.ws.recv(), bound(10))
                    loop = asyncio.get_running_loop()
                    reply = loop.run_in_executor(None, lambda: upload("/fwupdate.fcgi", "file=@%s/signed.swu" % IMAGES))
                    lines = await second.until_end()
                    await reply
                    return refused, stale, lines
        refused, stale, lines = run(go())
        self.assertEqual(refused[::2], (417, "File is empty\n"))
        self.assertEqual(stale, [])
        # The next update's lines reach the newer channel, its end only after its start.
        statuses = [l["status"] for l in lines if l.get("type") == "status"]
        self.assertEqual((statuses[0], statuses[-1]), ("START", "SUCCESS"), lines)
        self.assertFalse([l for l in lines[:lines.index({"instance": OWNER, "status": "START", "type": "status"})]
                          if "successful" in l.get("text", "")], lines)

    def test_5_memory_of_a_large_upload_and_a_channel_opened_mid_way(self):
        self.assertEqual(curl(BASE + "/stop_pfwu.fcgi", token=state["token"])[0], 200)
        before = status_of("VmHWM")
        rss = status_of("VmRSS")

        async def go():
            import websockets
            async with Progress() as first:
                loop = asyncio.get_running_loop()
                # Paced, so that the update is still running when the second channel opens.
                reply = loop.run_in_executor(None, lambda: upload("/fwupdate.fcgi", "file=@%s/big.swu" % IMAGES,
                                                                  extra=("--limit-rate", "8M")))
                seen = []
                while not any(l.get("type") == "step" for l in seen):
                    seen.append(await first.next(60))
                    self.assertNotIn(seen[-1].get("status"), ("SUCCESS", "FAILURE"), seen)
                # A channel opened now gets the last status and the last
                # step first, and closes the older one.
                last_step = (int(seen[-1]["step"]), int(seen[-1]["percent"]))
                async with Progress() as second:
                    replay = [await second.next(10), await second.next(10)]
                    with self.assertRaises(websockets.ConnectionClosed):
                        while True:
                            seen.append(json.loads(await asyncio.wait_for(first.ws.recv(), bound(10))))
                    lines = await second.until_end(120)
                status, _, body = await reply
                return status, body, seen, replay, lines, last_step
        status, body, seen, replay, lines, last_step = run(go())
        self.assertEqual((status, body), (202, ""))
        self.assertEqual(replay[0]["type"], "status", (seen, replay))
        self.assertEqual(replay[0]["instance"], OWNER, replay)
        self.assertEqual(replay[1]["type"], "step", replay)
        self.assertGreaterEqual((int(replay[1]["step"]), int(replay[1]["percent"])), last_step, (seen, replay))
        # Nothing of the update is lost in the hand-over: its end reaches the newer channel.
        self.assertEqual(lines[-1]["status"], "SUCCESS", lines)
        growth = status_of("VmHWM") - max(before, rss)
        print("\nwebd memory during a %.1f MiB upload: VmHWM grew by %.2f MiB (VmRSS %.1f MiB before)"
              % (state["big"] / 2**20, max(growth, 0) / 2**20, rss / 2**20), file=sys.stderr)
        self.assertLess(growth, 4 << 20)


class Tftp(unittest.TestCase):
    def test_1_tftp_road(self):
        self.assertEqual(curl(BASE + "/stop_pfwu.fcgi", token=state["token"])[0], 200)

        async def go():
            async with Progress() as p:
                loop = asyncio.get_running_loop()
                reply = loop.run_in_executor(None, lambda: curl(BASE + "/tftp_firm_upd.fcgi?filename=signed.swu",
                                                                 "--max-time", "%g" % bound(120), token=state["token"]))
                lines = await p.until_end()
                return await reply, lines
        (status, hdrs, body), lines = run(go())
        self.assertEqual(lines[-1], {"instance": OWNER, "status": "SUCCESS", "type": "status"}, lines)
        self.assertEqual((status, body), (200, "Successfully updated"))
        self.assertEqual(header(hdrs, "content-type"), "text/plain")
        self.assertIn("swupdate-client -q -t 127.0.0.1:69 signed.swu", open("/run/sandbox/standins.log").read())
        status, _, body = curl(BASE + "/tftp_firm_upd.fcgi?filename=missing.swu", "--max-time", "%g" % bound(120),
                               token=state["token"])
        self.assertEqual(status, 500)
        self.assertIn("missing.swu", body)
        self.assertIn("swupclient", log_text())
        status, _, _ = curl(BASE + "/tftp_firm_upd.fcgi", "--max-time", "%g" % bound(120), "-G", "--data-urlencode",
                            'filename="$(touch /tmp/p)"', token=state["token"])
        self.assertEqual(status, 500)
        self.assertFalse(os.path.exists("/tmp/p"))

    def test_2_cancel_stops_a_waiting_client(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": silent.getsockname()[1]})
        try:
            result = {}
            waiting = threading.Thread(target=lambda: result.update(reply=curl(
                BASE + "/tftp_firm_upd.fcgi?filename=signed.swu", "--max-time", "%g" % bound(120), token=state["token"])))
            waiting.start()
            wait_for(lambda: pids_named("swupdate-client"), what="the client waiting on the silent server")

            async def go():
                async with Progress() as p:
                    # An observer may not cancel, nor take the channel's
                    # place: the channel stays.
                    s, _, _ = curl(BASE + "/cancel_fwupdate.fcgi", token=state["viewer"])
                    self.assertEqual(s, 400)
                    import websockets
                    with self.assertRaises(websockets.InvalidStatusCode) as taken:
                        async with Progress(state["viewer"]):
                            pass
                    self.assertEqual(taken.exception.status_code, 503)
                    self.assertTrue(pids_named("swupdate-client"))
                    await p.ws.ping()
                    mark = len(log_text())
                    s, hdrs, _ = curl(BASE + "/cancel_fwupdate.fcgi", token=state["token"])
                    self.assertEqual((s, header(hdrs, "location")), (303, "/index.html"))
                    wait_log("(F) Software update canceled", mark)
                    import websockets
                    with self.assertRaises(websockets.ConnectionClosed):
                        while True:
                            await asyncio.wait_for(p.ws.recv(), bound(10))
                # A new channel replays nothing of the cancelled update, and
                # tags what the daemon still sends with the empty owner.
                async with Progress() as p:
                    late = []
                    with self.assertRaises(asyncio.TimeoutError):
                        while True:
                            late.append(await p.next(1.5))
                    self.assertEqual([l for l in late if l["type"] in ("status", "step")], [], late)
                    self.assertTrue(all(l["instance"] == {"type": "", "index": 0} for l in late), late)
            run(go())
            waiting.join(WAIT)
            self.assertEqual(result["reply"][0], 500, result)
            wait_for(lambda: not pids_named("swupdate-client"), what="the client gone")
        finally:
            silent.close()
            write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
        s, _, body = curl(BASE + "/stop_pfwu.fcgi", token=state["token"])
        self.assertEqual((s, body), (200, "Update cancelled"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
