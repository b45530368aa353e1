"""webd under floods of wrong passwords from more addresses than its
connection table holds (300 of them over HTTP and over HTTPS, and 100 of one
IPv6 network): its descriptors stay within a few per connection of the
table, so the login stack never runs short; an operator from a clean address
signs in as fast as on a calm server and a signed-in admin's page keeps
answering while the flood runs, on the flooded server; the operator signs in
at once when it ends. With the login stack as slow as the board's, an
operator beside a flood (of addresses that fail again and again, or of
addresses never seen before, over HTTP and HTTPS) is never held back for
webd's own refusals (busy, a time-out, a place given to another), signs in
during the flood of addresses that fail, and after every flood. Beside
loops from addresses that never failed before, an operator at an address
never seen and one whose address failed once (a typo) sign in; beside
right-password loops of an operator's account from many addresses, so does
an admin at an address never seen. A user
without rights who opens dashboard channels from more addresses than the
channel table holds never closes an admin's; the channels closed for others
are told why. webd keeps its process through all of it."""
import asyncio
import collections
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import websockets
from webdkit import SOURCE, Webd, log_text, setup, token_of, wait_for, write_http_settings
from e2ekit import bound, login_stack_answers, slow_login
from signinflood import (DescriptorWatch, Flood, KeptAlive, addresses_v4, addresses_v6, fail_each, local_network,
                         sign_in, until_checked)

OPERATOR = ("admin", "test-pw-1")
# webd's descriptors while a flood runs: a few per connection it holds
# (config::kMaxConnectionsAlive: those of its table of kMaxConnections and
# those closed for newcomers that have not ended yet), whatever arrives, and
# its own. A plain connection holds its socket and two descriptors of it; a
# TLS one its socket, one descriptor of it, its I/O context's three, and the
# certificate and key files while its handshake reads them.
MAX_CONNECTIONS = 128
ALIVE = MAX_CONNECTIONS + MAX_CONNECTIONS // 2
OWN = 64
DESCRIPTOR_BOUND = {False: 3 * ALIVE + OWN, True: 7 * ALIVE + OWN}
SIGNINS = 10
# WebSocket channels of one server (config::kMaxChannels).
MAX_CHANNELS = 128
VIEWER = ("viewer", "test-pw-2")  # signed in, without rights
VIEWER2 = ("viewer2", "test-pw-5")
ADMIN2 = ("admin2", "test-pw-6")
OPERATOR2 = ("oper", "test-pw-7")
# Lines of channels closed for another user's, logged as they come for each
# pair of users in a minute (config::kChannelLogBurst).
CHANNEL_LOG_BURST = 4
# The operator's sign-ins beside a flood with the slow login stack.
OPERATOR_SIGNINS = 10
# Of those, at least so many are signed in beside loops that never failed
# before: the rest may meet the loops' first refusals.
OPERATOR_SIGNED_IN = 8
# Loops from addresses that never failed before the flood (the benchmark,
# tools/webdbench/signinflood, measures 300).
FRESH_LOOPS = int(os.environ.get("WEBD_FLOOD_FRESH_LOOPS", "100"))
# The users record beside the login stack's accounts (roles: 1 owner,
# 2 admin, 3 operator): an operator's right-password loops earn trust.
USERS = {"users": [{"name": name, "role": role, "enabled": True, "passwordIsSet": True, "comment": ""}
                   for name, role in ((OPERATOR[0], 1), (ADMIN2[0], 2), (OPERATOR2[0], 3))]}
webd = Webd()
STATE = {}


def setUpModule():
    setup()
    # Accounts of the login stack, before webd starts: a change of them
    # ends the sessions of the moment.
    for account in (VIEWER, VIEWER2, ADMIN2, OPERATOR2):
        subprocess.run([SOURCE + "/sim/webd/setup", "--account", *account], check=True)
    with open("/home/system/settings/pdu/users.json", "w") as f:
        json.dump(USERS, f)
    write_http_settings(http=True, https=True, logout=600)
    webd.start(ports=(80, 443))
    STATE["pid"] = webd.proc.pid
    STATE["token"] = token_of()
    local_network("fd00:54::/64")


def tearDownModule():
    keeps_running()
    assert webd.stop() == 0


def keeps_running():
    assert webd.alive(), "webd ended (status %s)" % webd.proc.returncode
    assert webd.proc.pid == STATE["pid"]


class Floods(unittest.TestCase):
    def probe(self, sources, what, operator_source, admin_source, tls=False):
        mark = len(log_text())
        admin = KeptAlive(admin_source, STATE["token"], timeout=bound(30), tls=tls)
        self.assertEqual(admin.get()[0], 200)
        times = []
        with DescriptorWatch(STATE["pid"]) as fds:
            with Flood(sources, login=OPERATOR[0], timeout=bound(30), tls=tls) as flood:
                wait_for(flood.all_answered, what="an answer to every loop")
                for n in range(SIGNINS):
                    status, _, body, seconds = sign_in(operator_source, *OPERATOR, timeout=bound(30), tls=tls)
                    # A sign-in that waited behind the flood would get
                    # webd's 503 at the request's time limit; how long the
                    # answers take is the benchmark's (tools/webdbench).
                    self.assertEqual(status, 200, "%s: sign-in %d: %s" % (what, n, body))
                    times.append(seconds)
                    self.assertEqual(admin.get()[0], 200, "%s: the admin's page: %s" % (what, admin.failures))
                # Only failed checks count: each address is held back once it
                # has failed more than a few times, however many addresses.
                wait_for(lambda: flood.count(429) > 0, what="%s: an address held back after its failures" % what)
            answers = flood.summary()
            # Once the flood has ended, at once.
            status, _, body, after = sign_in(operator_source, *OPERATOR, timeout=bound(30), tls=tls)
        admin.close()
        print("\n%s: %d operator sign-ins, %.0f ms at most, %.0f ms median; %.0f ms after the flood; "
              "%d descriptors at most; the admin's page sent again on a new connection %d times; "
              "the loops' answers %s"
              % (what, SIGNINS, max(times) * 1000, sorted(times)[SIGNINS // 2] * 1000, after * 1000, fds.most,
                 admin.reopened, answers), file=sys.stderr)
        self.assertEqual(status, 200, body)
        self.assertLessEqual(fds.most, DESCRIPTOR_BOUND[tls], "webd's descriptors")
        self.assertEqual(admin.failures, [])
        self.assertEqual(answers["other"], 0, "the loops are refused: 403, 429 or 503")
        log = log_text()[mark:]
        for line in ("Too many open files", "Unsuccessful authentication attempt from 127.0.0."):
            self.assertNotIn(line, log)
        keeps_running()

    def test_loops_from_300_addresses(self):
        self.probe(addresses_v4(300), "300 loops from 300 addresses", "127.0.0.71", "127.0.0.72")

    def test_loops_from_300_addresses_over_https(self):
        self.probe(addresses_v4(300, "127.2"), "300 loops from 300 addresses over HTTPS", "127.0.0.75", "127.0.0.76",
                   tls=True)

    def test_loops_from_one_ipv6_network(self):
        self.probe(addresses_v6(100), "100 loops from one /64", "127.0.0.73", "127.0.0.74")


def token_from(source, login, password):
    status, _, body, _ = sign_in(source, login, password, timeout=bound(30))
    assert status == 200, body
    return json.loads(body)["token"]


def web_request(method, path, token, body):
    """(status, headers, body) of a JSON request with the token's cookie."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=bound(30))
    try:
        conn.request(method, path, body=json.dumps(body),
                     headers={"Cookie": "jwt=" + token, "Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, reply.getheaders(), reply.read().decode(errors="replace")
    finally:
        conn.close()


def dashboard(source, token):
    """A "/ws-mon" channel from source (python websockets, a client webd's
    code has no part in)."""
    return websockets.connect("ws://127.0.0.1/ws-mon", extra_headers={"Cookie": "jwt=" + token},
                              local_addr=(source, 0), open_timeout=bound(10), close_timeout=bound(2),
                              ping_interval=None)


class Watch:
    """Reads a channel in the background: how many messages came, and how
    it ended (None while open)."""

    def __init__(self, ws):
        self.ws, self.count, self.ended = ws, 0, None
        self.changed = asyncio.Event()
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for _ in self.ws:
                self.count += 1
                self.changed.set()
            self.ended = "closed"
        except websockets.ConnectionClosed as e:
            self.ended = e
        finally:
            self.changed.set()

    async def next_message(self):
        """Until the next message comes, or the channel ends."""
        self.changed.clear()
        if self.ended is None:
            await self.changed.wait()


class Channels(unittest.TestCase):
    def test_a_user_without_rights_floods_the_channel_table(self):
        # A sign-in succeeded from each address of the flood, as from the
        # admins' (though one of a user without rights earns no trust), each
        # holding one channel as theirs do, all newer than the first admin's.
        sources = addresses_v4(MAX_CHANNELS + 12, "127.4")
        tokens = [token_from(source, *VIEWER) for source in sources]
        admins = [token_from(source, *OPERATOR) for source in ("127.0.0.81", "127.0.0.82")]
        mark = len(log_text())

        async def flood():
            first = Watch(await dashboard("127.0.0.81", admins[0]))
            viewers = []
            for n, (source, token) in enumerate(zip(sources, tokens)):
                viewers.append(await dashboard(source, token))
                if n == MAX_CHANNELS:
                    # An admin who comes to a full table gets a place.
                    second = Watch(await dashboard("127.0.0.82", admins[1]))
            # The oldest viewer's channel went for a newer one, told why.
            await asyncio.wait_for(viewers[0].wait_closed(), bound(10))
            for admin in (first, second):
                await asyncio.wait_for(admin.next_message(), bound(10))
            ended = [(admin.ended, admin.count) for admin in (first, second)]
            told = (viewers[0].close_code, viewers[0].close_reason)
            for ws in viewers + [first.ws, second.ws]:
                await ws.close()
            return ended, told

        ended, told = asyncio.run(flood())
        self.assertEqual(ended[0][0], None, "the first admin's channel")
        self.assertEqual(ended[1][0], None, "the second admin's channel")
        self.assertEqual(told, (1013, "too many channels"))
        self.assertIn("channel of viewer from %s closed for" % sources[0], log_text()[mark:])
        keeps_running()

    def test_two_users_who_take_each_others_channels_do_not_fill_the_log(self):
        # Two users without rights, each from addresses of his own, open
        # channels in turn beyond the table: each newcomer closes the
        # other's oldest. The log says so for each pair of users a few times,
        # the rest counted (in a line once the interval is over).
        # One channel an address: an address at its share gives way only among its own.
        count = (MAX_CHANNELS + 40) // 2
        users = [(source, token_from(source, *VIEWER)) for source in addresses_v4(count, "127.12")]
        users2 = [(source, token_from(source, *VIEWER2)) for source in addresses_v4(count, "127.13")]
        mark = len(log_text())

        async def flood():
            held = []
            for n in range(MAX_CHANNELS + 40):
                # Past the table, the turns shift by one: the oldest channel
                # is the other user's.
                held.append(await dashboard(*(users if (n + (n >= MAX_CHANNELS)) % 2 == 0 else users2)[n // 2]))
            lines = [line for line in log_text()[mark:].splitlines() if "closed for one of" in line]
            for ws in held:
                await ws.close()
            return lines

        lines = asyncio.run(flood())
        self.assertGreater(len(lines), 0, "a channel closed for another user's is logged")
        self.assertLessEqual(len(lines), 2 * CHANNEL_LOG_BURST, "\n".join(lines))
        keeps_running()

    def test_a_demoted_users_channels_weigh_as_he_is_now(self):
        # An admin fills the channel table, then the owner makes him a user
        # without rights: an operator's channel then takes one of his places.
        admin2, operator = ADMIN2, OPERATOR2
        path = "/home/system/settings/pdu/users.json"
        # The owner alone, as a fresh board has him, and the two.
        users = {"users": [{"name": OPERATOR[0], "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]}
        for (name, password), role in ((admin2, 2), (operator, 3)):
            users["users"].append({"name": name, "role": role, "enabled": True, "passwordIsSet": True,
                                   "comment": ""})
        with open(path, "w") as f:
            json.dump(users, f)
        num = [u["name"] for u in users["users"]].index(admin2[0]) + 1
        sources = addresses_v4(MAX_CHANNELS, "127.14")
        tokens = [token_from(source, *admin2) for source in sources]
        owner = token_from("127.0.0.87", *OPERATOR)
        oper = token_from("127.0.0.88", *operator)

        async def fill_demote_and_come():
            held = [await dashboard(source, token) for source, token in zip(sources, tokens)]
            status, _, body = web_request("POST", "/user_config.fcgi?num=%d" % num, owner,
                                          {"enabled": True, "name": admin2[0], "role": "user", "comment": ""})
            self.assertEqual(status, 200, body)
            try:
                ws = await dashboard("127.0.0.88", oper)
                await ws.close()
                came = True
            except websockets.InvalidStatusCode as e:
                came = e.status_code
            for ws in held:
                await ws.close()
            return came

        try:
            self.assertIs(asyncio.run(fill_demote_and_come()), True, "the operator's channel")
        finally:
            # The accounts changed: the module's admin signs in anew.
            STATE["token"] = token_of()
        keeps_running()


class SlowLoginStack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        slow_login("backend")

    @classmethod
    def tearDownClass(cls):
        slow_login("backend", seconds=0)

    def beside(self, flood, what, operator, tls=False):
        """Once every loop has had an answer (the login stack's line is full),
        the operator signs in OPERATOR_SIGNINS times, each attempt on the
        answer to the last, and after the flood until he is signed in; he is
        never held back. Returns his statuses in the flood."""
        mark = len(log_text())
        during, after = [], []
        with flood:
            wait_for(flood.all_answered, what="%s: an answer to every loop" % what)
            for _ in range(OPERATOR_SIGNINS):
                during.append(sign_in(operator, *OPERATOR, timeout=bound(30), tls=tls)[0])
                self.assertNotEqual(during[-1], 429, "%s: the operator held back: %s" % (what, during))
            answers = flood.summary()
        # The sign-ins the flood left waiting end by their time limit.
        wait_for(lambda: after.append(sign_in(operator, *OPERATOR, timeout=bound(30), tls=tls)[0]) or
                 after[-1] == 200, what="%s: the operator's sign-in after the flood" % what)
        print("\n%s, slow login stack: the operator's sign-ins in the flood %s, after it %s; the loops' answers %s"
              % (what, during, after, answers), file=sys.stderr)
        self.assertNotIn(429, after, "%s: the operator held back" % what)
        self.assertNotIn("Sign-ins from %s held back" % operator, log_text()[mark:])
        self.assertEqual(answers["other"], 0)
        keeps_running()
        return during

    def test_loops_from_150_addresses_over_https(self):
        # Just before the flood the login stack failed for a while: the
        # operator's sign-ins then met the server's own failure, more of them
        # than an address may fail, and none is his to pay.
        # The loops' addresses have guessed before (a failure each, made at
        # the login stack's own speed): a flood of addresses without any
        # record is a flood of strangers, which may take every place.
        sources = addresses_v4(150, "127.9")
        slow_login("backend", seconds=0)
        fail_each(sources, OPERATOR[0], timeout=bound(30), tls=True)
        slow_login("backend")
        with login_stack_answers("backend", "try_again"):
            for _ in range(4):
                self.assertEqual(sign_in("127.0.0.78", *OPERATOR, timeout=bound(30), tls=True)[0], 503)
        # More loops than the connection table holds.
        during = self.beside(Flood(sources, login=OPERATOR[0], timeout=bound(30), tls=True),
                             "150 loops from 150 addresses over HTTPS", "127.0.0.78", tls=True)
        self.assertIn(200, during, "the operator signed in during the flood")

    # Loops from addresses that never failed before (none has a record when
    # the flood begins; their sign-ins are mostly refused before any check).
    # Beside them, in turn, an operator at an address never seen each time,
    # and one at an address whose one failure (a typo) came just before the
    # flood: each signs in, never held back.
    def test_loops_from_fresh_addresses_over_https(self):
        what = "%d loops from addresses that never failed, over HTTPS" % FRESH_LOOPS
        sources = addresses_v4(FRESH_LOOPS, "127.15")
        clean = addresses_v4(OPERATOR_SIGNINS, "127.16")
        typo = addresses_v4(OPERATOR_SIGNINS, "127.17")
        slow_login("backend", seconds=0)
        fail_each(typo, OPERATOR[0], timeout=bound(30), tls=True)
        slow_login("backend")
        mark = len(log_text())
        got = {"clean": [], "typo": []}
        with Flood(sources, login=OPERATOR[0], timeout=bound(30), tls=True) as flood:
            wait_for(flood.all_answered, what="%s: an answer to every loop" % what)
            for n in range(OPERATOR_SIGNINS):
                for who, source in (("clean", clean[n]), ("typo", typo[n])):
                    got[who].append(sign_in(source, *OPERATOR, timeout=bound(30), tls=True)[0])
            answers = flood.summary()
        print("\n%s, slow login stack: the clean operator's sign-ins %s, the one with a typo %s; the loops' answers %s"
              % (what, got["clean"], got["typo"], answers), file=sys.stderr)
        for who, statuses in got.items():
            self.assertNotIn(429, statuses, "%s: the %s operator held back" % (what, who))
            self.assertGreaterEqual(statuses.count(200), OPERATOR_SIGNED_IN, "%s: the %s operator: %s"
                                    % (what, who, statuses))
        for source in clean + typo:
            self.assertNotIn("Sign-ins from %s held back" % source, log_text()[mark:])
        self.assertEqual(answers[200] + answers["other"], 0)
        keeps_running()

    # Every attempt from an address never seen: the loops may take every
    # place, but never hold the operator back.
    def test_loops_of_strangers(self):
        self.beside(Flood([None] * 100, login=OPERATOR[0], timeout=bound(30), strangers=100),
                    "100 loops of addresses never seen", "127.0.0.79")

    def test_loops_of_strangers_over_https(self):
        self.beside(Flood([None] * 100, login=OPERATOR[0], timeout=bound(30), tls=True, strangers=110),
                    "100 loops of addresses never seen over HTTPS", "127.0.0.80", tls=True)

    # An operator who signed in and then mistyped his password once keeps his
    # address's trust: he goes before a flood of addresses never seen.
    def test_a_trusted_operator_who_mistyped_once(self):
        operator = "127.0.0.84"
        # The login stack's own answers: the sign-ins an earlier flood left
        # waiting may still take its line, and the server's busy answer is no
        # check of the password.
        until_checked(operator, *OPERATOR, want=200, timeout=bound(30))
        until_checked(operator, OPERATOR[0], "typo", want=403, timeout=bound(30))
        during = self.beside(Flood([None] * 100, login=OPERATOR[0], timeout=bound(30), strangers=120),
                             "100 loops of addresses never seen, the operator's typo before", operator)
        self.assertIn(200, during, "the operator signed in during the flood")

    # A user without rights who loops his right password from a few
    # addresses (more loops than the login stack's line holds) earns them no
    # place before others: an operator from a clean address signs in beside
    # him.
    def test_a_user_without_rights_loops_his_password(self):
        stop = threading.Event()
        answers = collections.Counter()

        def loop(source):
            while not stop.is_set():
                answers[sign_in(source, *VIEWER, timeout=bound(30))[0]] += 1

        # Three loops an address: as many sign-ins at once as an address is let.
        loops = [threading.Thread(target=loop, args=(source,)) for source in addresses_v4(6, "127.11") * 3]
        for t in loops:
            t.start()
        try:
            wait_for(lambda: answers[200] >= len(loops), what="the viewer's loops signed in")
            during = [sign_in("127.0.0.86", *OPERATOR, timeout=bound(30))[0] for _ in range(OPERATOR_SIGNINS)]
        finally:
            stop.set()
            for t in loops:
                t.join()
        print("\nthe viewer's right-password loops, slow login stack: the operator's sign-ins %s; the loops' answers %s"
              % (during, dict(answers)), file=sys.stderr)
        self.assertGreaterEqual(during.count(200), OPERATOR_SIGNINS - 1, during)
        keeps_running()


    # An operator's account signed in from many addresses (each trusted by
    # it), and its right password looped from each: its trust counts once,
    # so an admin at an address never seen signs in beside the loops, and
    # after them.
    def test_an_operators_loops_from_100_addresses(self):
        sources = addresses_v4(100, "127.18")
        admins = iter(addresses_v4(1000, "127.19"))
        slow_login("backend", seconds=0)
        fail_each(sources, OPERATOR2[0], timeout=bound(30), password=OPERATOR2[1], want=200)
        slow_login("backend")
        with Flood(sources, login=OPERATOR2[0], password=OPERATOR2[1], timeout=bound(30)) as flood:
            wait_for(flood.all_answered, what="an answer to every loop of the operator")
            during = [sign_in(next(admins), *OPERATOR, timeout=bound(30))[0] for _ in range(OPERATOR_SIGNINS)]
            answers = flood.summary()
        after = []
        wait_for(lambda: after.append(sign_in(next(admins), *OPERATOR, timeout=bound(30))[0]) or after[-1] == 200,
                 what="the admin's sign-in after the operator's loops")
        print("\nthe operator's right-password loops from 100 addresses, slow login stack: the admin's sign-ins %s, "
              "after them %s; the loops' answers %s" % (during, after, answers), file=sys.stderr)
        self.assertGreater(answers[200], 0, "the loops sign in")
        self.assertGreaterEqual(during.count(200), OPERATOR_SIGNED_IN, during)
        keeps_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
