"""webd over HTTP: request frame, sign-in through PAM, tokens, logout, idle
logout, start page and web root."""
import json
import os
import select
import socket
import subprocess
import unittest

import jwt
from cryptography.hazmat.primitives import serialization

from webdkit import (ACCOUNT, SSL, Webd, claims_in_order, cookies, curl, header, log_text,
                     setup, token_of, wait_for, wait_log, write_http_settings)
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
webd = Webd()


def setUpModule():
    setup()
    write_http_settings(http=True, logout=5)
    webd.start()


def tearDownModule():
    assert webd.stop() == 0


class Frame(unittest.TestCase):
    def test_without_token(self):
        self.assertEqual(curl(BASE + "/mon.fcgi")[::2], (403, "http: named cookie not present\n"))
        self.assertEqual(curl(BASE + "/mon.fcgi", headers=["Authorization: Bearer x.y.z"])[::2],
                         (403, "Invalid token\n"))
        self.assertEqual(curl(BASE + "/mon.fcgi", token="garbage")[::2], (403, "Invalid token\n"))
        status, _, body = curl(BASE + "/mon.fcgi", method="PUT")
        self.assertEqual((status, body), (403, "http: named cookie not present\n"),
                         "the session check comes before the method")

    def test_methods_and_ip_cookie(self):
        token = token_of()
        for method in ("PUT", "DELETE", "get"):
            self.assertEqual(curl(BASE + "/mon.fcgi", method=method, token=token)[::2],
                             (405, method + "\n"))
        status, hdrs, _ = curl(BASE + "/mon.fcgi", method="HEAD", token=token)
        self.assertEqual(status, 405)
        self.assertEqual(curl(BASE + "/cert.fcgi", token=token)[::2], (405, "GET\n"))
        status, hdrs, body = curl(BASE + "/mon.fcgi", token=token)
        self.assertEqual((status, header(hdrs, "content-type")), (200, "application/json"))
        self.assertIn("ip", cookies(hdrs), "every accepted GET sets the ip cookie")
        status, hdrs, body = curl(BASE + "/config_reset.fcgi", data="x", token=token)
        self.assertEqual((status, body), (400, "Invalid Content-Type for selection\n"))
        self.assertNotIn("ip", cookies(hdrs), "a POST never sets it")
        status, _, body = curl(BASE + "/mon.fcgi", headers=["Authorization: Bearer " + token])
        self.assertEqual(status, 200, "a Bearer header alone is accepted")

    def test_small_status_routes(self):
        token = token_of()
        status, hdrs, body = curl(BASE + "/sw_revision.fcgi", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(header(hdrs, "content-type"), "application/json")
        self.assertEqual(list(json.loads(body)), ["sw_rev"])
        for route in ("/dfwu_state.fcgi", "/pfwu_state.fcgi"):
            self.assertEqual(curl(BASE + route, token=token)[2],
                             '{"updating":false,"state":"","progress":0}')
        self.assertEqual(curl(BASE + "/pinfo.fcgi", token=token)[::2],
                         (417, "Parameter `num` is abcent\n"))


def exchange(data):
    """Sends raw bytes on a new connection; returns all that comes back until
    webd closes it (the socket time-out only guards against a hang)."""
    with socket.create_connection(("127.0.0.1", 80), timeout=bound(20)) as s:
        s.sendall(data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply


class Connections(unittest.TestCase):
    def test_refusals_come_before_the_body(self):
        token = token_of()
        # Only the header is sent: a refusal must neither wait for the body
        # nor keep the connection.
        cases = [("/mon.fcgi", None, b"403 Forbidden", b"http: named cookie not present\n"),
                 ("/mon.fcgi", token, b"405 Method Not Allowed", b"POST\n"),
                 ("/ws-mon", token, b"405 Method Not Allowed", b"POST\n"),
                 ("/sock_conf.fcgi", token, b"413 ", b"Request Entity Too Large\n"),
                 # a firmware route refuses a body above its limit unread
                 ("/fwupdate.fcgi", token, b"417 Expectation Failed", b"File is too big\n"),
                 # a built JSON route refuses a body beyond its limit
                 ("/acs_config.fcgi", token, b"413 ", b"Request Entity Too Large\n"),
                 ("/config_reset.fcgi", token, b"413 ", b"Request Entity Too Large\n"),
                 ("/auth.fcgi", None, b"413 ", b"Request Entity Too Large\n")]
        for path, tok, status, body in cases:
            head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (path, 50 << 20)
            if tok:
                head += "Cookie: jwt=%s\r\n" % tok
            reply = exchange((head + "\r\n").encode())
            self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), (path, reply[:80]))
            self.assertTrue(reply.endswith(b"\r\n\r\n" + body), (path, reply))
        # An upload route takes more than a form route may.
        upload = b"x" * (2 << 20)
        reply = exchange(b"POST /test_upload.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         b"Cookie: jwt=" + token.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(upload)
                         + upload)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:80])
        self.assertEqual(reply.partition(b"\r\n\r\n")[2].split()[0], b"%d" % len(upload))

    def test_head_reply_has_no_body(self):
        token = token_of().encode()
        reply = exchange(b"HEAD /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=" + token + b"\r\n\r\n"
                         b"GET /sw_revision.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         b"Cookie: jwt=" + token + b"\r\n\r\n")
        head, _, rest = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 405"), head)
        self.assertIn(b"\r\nContent-Length: 5", head, "the length of the GET reply's body")
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), "the next reply follows the header: %r" % rest[:40])

    def test_idle_connections_beyond_the_cap_give_way_to_newer_ones(self):
        # One address may hold 16 connections: each newer idle one takes the
        # place of the oldest, which webd closes unserved.
        per_address = 16
        idle = [socket.create_connection(("127.0.0.1", 80), timeout=bound(20)) for _ in range(128 + 4)]
        try:
            closed = set()
            def given_way():
                readable, _, _ = select.select([s for s in idle if s not in closed], [], [], 0.2)
                closed.update(readable)
                return len(closed) >= len(idle) - per_address
            wait_for(given_way, timeout=bound(30), what="the older connections closed")
            self.assertEqual(closed, set(idle[:-per_address]), "the oldest give way")
            for s in closed:
                self.assertEqual(s.recv(100), b"", "closed unserved")
            kept = idle[-1]
            kept.sendall(b"GET /mon.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue(kept.recv(100).startswith(b"HTTP/1.1 403"), "held connections are served")
        finally:
            for s in idle:
                s.close()
        self.assertTrue(webd.alive())
        wait_for(lambda: curl(BASE + "/mon.fcgi")[0] == 403, what="new connections served again")


class SignIn(unittest.TestCase):
    def test_signin_sets_cookies_and_redirects(self):
        status, hdrs, _ = curl(BASE + "/signin.fcgi", data="login=%s&password=%s" % ACCOUNT)
        self.assertEqual(status, 303)
        self.assertEqual(header(hdrs, "location"), "/")
        jar = cookies(hdrs)
        self.assertEqual(jar["user"], "admin")
        token, _, attributes = jar["jwt"].partition("; ")
        self.assertEqual(attributes, "SameSite=Strict", "no Secure over plain HTTP")
        self.assertEqual(header(hdrs, "cache-control"), "no-cache, private, max-age=0")
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)

    def test_token_decodes_with_an_independent_library(self):
        status, hdrs, body = curl(BASE + "/auth.fcgi", data="login=%s&password=%s" % ACCOUNT)
        self.assertEqual(status, 200)
        self.assertEqual(header(hdrs, "content-type"), "application/json")
        self.assertTrue(body.endswith("}\n"))
        self.assertNotIn("set-cookie", [n for n, _ in hdrs])
        token = json.loads(body)["token"]
        with open(SSL + "/private/session.key", "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        claims = jwt.decode(token, key.public_key(), algorithms=["RS256"])
        self.assertEqual(jwt.get_unverified_header(token), {"alg": "RS256", "typ": "JWT"})
        self.assertEqual([k for k, _ in claims_in_order(token)],
                         ["username", "Random", "session_id", "jti", "iss", "sub"])
        self.assertEqual(claims["username"], "admin")
        self.assertEqual(claims["jti"], "none")
        self.assertEqual(claims["iss"], "var-pdu:00001234")
        self.assertEqual(claims["sub"], "www-user")
        self.assertEqual(len(claims["Random"]), 8)
        self.assertTrue(all(0 <= b <= 255 for b in claims["Random"]))
        self.assertRegex(claims["session_id"], "^[0-9a-f]{32}$")
        self.assertNotIn("exp", claims)

    def test_refusals(self):
        mark = len(log_text())
        self.assertEqual(curl(BASE + "/auth.fcgi", data="login=admin&password=wrong")[::2],
                         (403, "Authentication failure\n"))
        wait_log("Unsuccessful authentication attempt from 127.0.0.1:", mark)
        self.assertEqual(curl(BASE + "/signin.fcgi")[::2], (405, "GET\n"))
        self.assertEqual(curl(BASE + "/logout.fcgi", data="")[::2], (405, "POST\n"))

    def test_use_radius_must_be_exactly_on(self):
        status, _, _ = curl(BASE + "/auth.fcgi",
                            data="login=%s&password=%s&use_radius=On" % ACCOUNT)
        self.assertEqual(status, 200, "\"On\" keeps the platform login")

    def test_multipart_form(self):
        status, _, _ = curl(BASE + "/auth.fcgi", "-F", "login=" + ACCOUNT[0], "-F",
                            "password=" + ACCOUNT[1])
        self.assertEqual(status, 200)

    def test_second_signin_from_same_address_ends_the_first(self):
        first = token_of()
        second = token_of()
        self.assertEqual(curl(BASE + "/mon.fcgi", token=first)[::2], (403, "Invalid token\n"))
        self.assertEqual(curl(BASE + "/mon.fcgi", token=second)[0], 200)

    def test_logout(self):
        self.assertEqual(curl(BASE + "/logout.fcgi")[0:1], (303,))
        token = token_of()
        mark = len(log_text())
        status, hdrs, _ = curl(BASE + "/logout.fcgi", token=token)
        self.assertEqual((status, header(hdrs, "location")), (303, "/"))
        wait_log("User logout:  admin", mark)
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[::2], (403, "Invalid token\n"))

    def test_bearer_logout_ends_no_session(self):
        token = token_of()
        curl(BASE + "/logout.fcgi", headers=["Authorization: Bearer " + token])
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)


class StartPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs("/var/www/pdu/fonts", exist_ok=True)
        with open("/var/www/pdu/fonts/a.woff", "w") as f:
            f.write("font")

    def test_without_session(self):
        status, hdrs, _ = curl(BASE + "/")
        self.assertEqual((status, header(hdrs, "location")), (303, "signin.html"))
        self.assertEqual(sorted(cookies(hdrs)), sorted(["model", "vhw", "vsw", "sn", "mac", "ip"]))
        self.assertEqual(cookies(hdrs)["model"], "PDU-SIM-8")
        self.assertEqual(header(hdrs, "cache-control"), "no-store, no-cache, must-revalidate")
        self.assertEqual(header(hdrs, "pragma"), "no-cache")
        self.assertEqual(header(hdrs, "expires"), "0")
        cases = [("/signin.html", 200, None), ("/js/main.js", 200, None),
                 ("/fonts/a.woff", 200, None), ("/fonts/", 303, "signin.html"),
                 ("/js/other.js", 303, "signin.html"), ("/dashboard.html", 303, "signin.html"),
                 ("/../etc/passwd", 400, None), ("/%2e%2e/etc/passwd", 400, None)]
        for path, want, location in cases:
            status, hdrs, _ = curl(BASE + path)
            self.assertEqual((status, header(hdrs, "location")), (want, location), path)
        self.assertEqual(curl(BASE + "/", data="")[::2], (405, "POST\n"))
        self.assertEqual(curl(BASE + "/nowhere", data="")[::2], (405, "POST\n"))

    def test_with_session(self):
        token = token_of()
        cases = [("/", 303, "dashboard.html"), ("/signin.html", 303, "dashboard.html"),
                 ("/dashboard.html", 200, None), ("/js/other.js", 404, None),
                 ("/css", 301, "css/"), ("/index.html", 301, "./")]
        for path, want, location in cases:
            status, hdrs, _ = curl(BASE + path, token=token)
            self.assertEqual((status, header(hdrs, "location")), (want, location), path)
        status, hdrs, body = curl(BASE + "/css/main.css", token=token)
        self.assertEqual(header(hdrs, "content-type"), "text/css; charset=utf-8")
        modified = header(hdrs, "last-modified")
        self.assertTrue(modified)
        status, _, body = curl(BASE + "/css/main.css", token=token,
                               headers=["If-Modified-Since: " + modified])
        self.assertEqual((status, body), (304, ""))
        status, _, _ = curl(BASE + "/css/main.css", token=token,
                            headers=["If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT"])
        self.assertEqual(status, 200)


class ZIdleLogout(unittest.TestCase):
    """Runs last: it changes the settings (the test build's minutes are seconds)."""

    def test_idle_time_ends_the_session(self):
        # The session an earlier test left is ended first: the restart below
        # would give it the short idle time too, and its logout line could
        # then be taken for the one of the session this test opens.
        mark = len(log_text())
        self.assertEqual(curl(BASE + "/logout.fcgi", token=token_of())[0], 303)
        wait_log("User logout:  admin", mark)
        mark = webd.restart_mark()
        write_http_settings(http=True, logout=2)
        webd.wait_restart(mark, "HTTP server started")
        wait_for(lambda: curl(BASE + "/mon.fcgi")[0] == 403, what="server back")
        # Marked before the sign-in: its idle time may run out before a
        # mark taken after the requests.
        mark = len(log_text())
        token = token_of()
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)
        wait_log("User logout:  admin", mark, timeout=bound(30))
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[::2], (403, "Invalid token\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
