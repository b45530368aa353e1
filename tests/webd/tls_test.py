"""webd over HTTPS: per-handshake certificate, Secure cookie, WebSocket
upgrades and their Origin, server restart on a settings change with live
channels and streams, mutual TLS."""
import asyncio
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import websockets

from webdkit import (SSL, Webd, cookies, curl, header, log_text, setup, token_of, wait_for, wait_log,
                     write_http_settings, ACCOUNT)
from e2ekit import bound  # noqa: E402

webd = Webd()


def setUpModule():
    setup()
    # The test build's logout minutes last a second: sessions outlast a
    # restart on a slow machine.
    write_http_settings(http=True, https=True, logout=600)
    webd.start(ports=(80, 443))


def tearDownModule():
    assert webd.stop() == 0


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def server_subject():
    pem = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443"],
                         stdin=subprocess.DEVNULL, capture_output=True).stdout
    subject = openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253", stdin=pem).decode()
    return subject.strip().rpartition("CN=")[2]


def make_cert(cn, key, cert):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=" + cn,
            "-keyout", key, "-out", cert)


async def ws_session(url, token, origin=None, messages=("ping",)):
    kwargs = {"extra_headers": {"Cookie": "jwt=" + token}}
    if origin:
        kwargs["origin"] = origin
    if url.startswith("wss"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        kwargs["ssl"] = ctx
    async with websockets.connect(url, **kwargs) as ws:
        replies = [await ws.recv()]
        for m in messages:
            await ws.send(m)
            replies.append(await ws.recv())
        return replies


def ws_status(url, token, origin=None):
    try:
        asyncio.run(ws_session(url, token, origin))
        return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


class Https(unittest.TestCase):
    def test_old_protocol_versions_refused_with_protocol_version_alert(self):
        # A client that offers only TLS 1.0 or 1.1 (its own security level
        # lowered so that it sends the offer at all) is told the version is
        # the problem (alert 70), not that the server failed (alert 80).
        for version in ("-tls1", "-tls1_1"):
            with self.subTest(version=version):
                out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", version,
                                      "-cipher", "DEFAULT@SECLEVEL=0"],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=bound(30))
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("alert protocol version", out.stderr)
                self.assertNotIn("internal error", out.stderr)
        self.assertEqual(curl("https://127.0.0.1/sw_revision.fcgi")[0], 403, "TLS 1.2 and later are served")

    def test_certificate_read_at_each_handshake(self):
        self.assertEqual(curl("https://127.0.0.1/")[0], 303)
        self.assertEqual(server_subject(), "pdu")
        mark = len(log_text())
        with tempfile.TemporaryDirectory(dir=SSL) as d:
            make_cert("replaced", d + "/k", d + "/c")
            os.replace(d + "/k", SSL + "/private/www.key")
            os.replace(d + "/c", SSL + "/certs/www.crt")
        self.assertEqual(server_subject(), "replaced")
        self.assertNotIn("restarting servers", log_text()[mark:])

    def test_request_past_its_limit_is_answered_over_tls(self):
        # The timeout's answer goes out on the TLS stream from another task
        # than the handler's, which runs on.
        token = token_of(base="https://127.0.0.1")
        status, _, body = curl("https://127.0.0.1/test_hold.fcgi", token=token)
        self.assertEqual((status, body), (503, "Request timed out\n"))
        self.assertEqual(curl("https://127.0.0.1/sw_revision.fcgi", token=token)[0], 200)
        self.assertTrue(webd.alive())

    def test_jwt_cookie_is_secure_over_https(self):
        status, hdrs, _ = curl("https://127.0.0.1/signin.fcgi", data="login=%s&password=%s" % ACCOUNT)
        self.assertEqual(status, 303)
        self.assertTrue(cookies(hdrs)["jwt"].endswith("; SameSite=Strict; Secure"))

    def test_websocket_upgrade_and_origin(self):
        token = token_of()
        self.assertEqual(asyncio.run(ws_session("ws://127.0.0.1/test_ws", token)),
                         ["hello admin", "ping"])
        self.assertEqual(asyncio.run(ws_session("wss://127.0.0.1/test_ws", token, "https://127.0.0.1")),
                         ["hello admin", "ping"])
        self.assertEqual(ws_status("ws://127.0.0.1/test_ws", token, "http://127.0.0.1"), 101)
        self.assertEqual(ws_status("ws://127.0.0.1/test_ws", token, "http://evil.example"), 403)
        self.assertEqual(ws_status("ws://127.0.0.1/test_ws", "bad"), 403)
        status, hdrs, body = curl("http://127.0.0.1/ws-mon", token=token)
        self.assertEqual((status, header(hdrs, "sec-websocket-version")), (400, "13"))
        self.assertTrue(body.startswith("Bad Request\nwebsocket: "), body)


class Restart(unittest.TestCase):
    def test_restart_leaves_channels_and_streams_alive(self):
        token = token_of()

        # An endless stream on the plain server.
        stream = socket.create_connection(("127.0.0.1", 80))
        stream.sendall(("GET /test_stream.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\n\r\n"
                        % token).encode())
        reader = stream.makefile("rb")
        self.assertTrue(reader.readline().startswith(b"HTTP/1.1 200"))
        while reader.readline() not in (b"\r\n", b""):
            pass
        self.assertTrue(reader.readline().startswith(b"tick 0"))

        async def scenario():
            async with websockets.connect("wss://127.0.0.1/test_ws",
                                          extra_headers={"Cookie": "jwt=" + token},
                                          ssl=insecure()) as ws:
                self.assertEqual(await ws.recv(), "hello admin")
                mark = webd.restart_mark()
                write_http_settings(http=True, https=True, logout=700)
                await asyncio.get_running_loop().run_in_executor(
                    None, webd.wait_restart, mark, "HTTPs server started")
                await ws.send("after restart")
                return await ws.recv()

        self.assertEqual(asyncio.run(scenario()), "after restart")
        wait_for(lambda: curl("https://127.0.0.1/")[0] == 303, what="HTTPS back")
        lines = [reader.readline() for _ in range(3)]
        self.assertTrue(all(line.startswith(b"tick ") for line in lines), lines)
        reader.close()
        stream.close()


class ZMutualTls(unittest.TestCase):
    def test_client_certificate_required(self):
        d = tempfile.mkdtemp()
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=test-ca",
                "-keyout", d + "/ca.key", "-out", d + "/ca.crt")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=operator",
                "-keyout", d + "/client.key", "-out", d + "/client.csr")
        with open(d + "/ext", "w") as f:
            f.write("extendedKeyUsage=clientAuth\n")
        openssl("x509", "-req", "-in", d + "/client.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-days", "30", "-extfile", d + "/ext", "-out", d + "/client.crt")
        make_cert("stranger", d + "/other.key", d + "/other.crt")
        with open(d + "/ca.crt") as src, open(SSL + "/certs/ca.crt", "w") as dst:
            dst.write(src.read())

        mark = webd.restart_mark()
        write_http_settings(http=False, https=True, mtls=True)
        webd.wait_restart(mark, "HTTPs server with mTLS started")
        wait_for(lambda: not subprocess.run(["curl", "-sk", "-o", "/dev/null", "https://127.0.0.1/"]).returncode == 7,
                 what="listener")
        self.assertIsNone(curl("https://127.0.0.1/")[0], "no client certificate")
        self.assertIsNone(curl("https://127.0.0.1/", "--cert", d + "/other.crt", "--key", d + "/other.key")[0])
        self.assertEqual(curl("https://127.0.0.1/", "--cert", d + "/client.crt", "--key", d + "/client.key")[0],
                         303)
        # A TLS 1.2 client resumes its session.
        client = ["openssl", "s_client", "-connect", "127.0.0.1:443", "-tls1_2",
                  "-cert", d + "/client.crt", "-key", d + "/client.key"]
        first = subprocess.run(client + ["-sess_out", d + "/session"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
        self.assertIn("New, TLSv1.2", first.stdout)
        again = subprocess.run(client + ["-sess_in", d + "/session"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
        self.assertTrue("Reused, TLSv1.2" in again.stdout, again.stderr[-300:])
        self.assertFalse(subprocess.run(["curl", "-s", "http://127.0.0.1/"]).returncode == 0,
                         "HTTP is off")


def insecure():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


if __name__ == "__main__":
    unittest.main(verbosity=2)
