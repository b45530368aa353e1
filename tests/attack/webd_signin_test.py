"""Sign-in against an outside party: loops of wrong passwords from one
address and from many hold neither the operator's sign-in from another
address nor the server (the failures cost their addresses time, never the
account), and a session belongs to its account, not to a name that another
account may take over. webd keeps its process through all of it."""
import json
import multiprocessing
import sys
import threading
import time
import unittest

from webdkit import Webd, curl, log_text, setup, token_of, wait_for, wait_log, write_http_settings
from e2ekit import bound  # noqa: E402
from signinflood import sign_in

import e2ekit

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
OPERATOR = ("admin", "test-pw-1")
# When webd answers a sign-in on /auth.fcgi that still waits for the login
# stack (config::kAuthWatchdogSeconds less config::kSigninAnswerMargin).
AUTH_ANSWER_SECONDS = 3
webd = Webd()
STATE = {}


def setUpModule():
    setup()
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


def auth(source, login, password, timeout=bound(30)):
    """POST /auth.fcgi on a new connection from source: (status, headers, body,
    seconds); status None when the connection failed."""
    return sign_in(source, login, password, timeout)


class WrongPasswordLoops:
    """Loops that post wrong passwords for the operator's own account, each
    from its address, as fast as webd answers. They run in processes of
    their own (a few loops each), so that the test's own requests never
    wait for them behind one interpreter lock."""

    PER_PROCESS = 8
    # None: a connection closed unanswered, when the table of 16 connections
    # an address may hold gives its place to the loop's next one. 503: the
    # sign-ins waiting for the login stack were full of better placed ones.
    KINDS = (403, 429, 503, None, "other")

    def __init__(self, sources):
        self.sources = sources
        self.stopping = multiprocessing.Event()
        # Answers of each kind, and the addresses answered at least once.
        self.counts = multiprocessing.Array("q", len(self.KINDS))
        self.answered = multiprocessing.Array("b", len(sources))
        self.procs = [multiprocessing.Process(target=self._run, daemon=True,
                                              args=(range(i, min(i + self.PER_PROCESS, len(sources))),))
                      for i in range(0, len(sources), self.PER_PROCESS)]

    def _run(self, indexes):
        threads = [threading.Thread(target=self._loop, args=(i,)) for i in indexes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def _loop(self, i):
        tries = 0
        while not self.stopping.is_set():
            tries += 1
            status, _, _, _ = auth(self.sources[i], OPERATOR[0], "wrong-%d-%d" % (i, tries), timeout=bound(10))
            kind = self.KINDS.index(status) if status in self.KINDS else len(self.KINDS) - 1
            with self.counts.get_lock():
                self.counts[kind] += 1
            self.answered[i] = 1

    def __enter__(self):
        for p in self.procs:
            p.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for p in self.procs:
            p.join()

    def count(self, status):
        return self.counts[self.KINDS.index(status)]

    def sources_answered(self):
        return all(self.answered)

    def summary(self):
        return dict(zip(self.KINDS, self.counts))


class A_SignInFloods(unittest.TestCase):
    def operator_signs_in_during(self, loops, what, source):
        with loops:
            # Every loop has met the login stack.
            wait_for(loops.sources_answered, what="an answer to every loop")
            times = []
            for n in range(20):
                status, _, body, seconds = auth(source, *OPERATOR)
                # One that waited behind the loops would get webd's 503 at
                # the request's time limit; how long the answers take is the
                # benchmark's (tools/webdbench/signinflood).
                self.assertEqual(status, 200, "%s: sign-in %d: %s" % (what, n, body))
                times.append(seconds)
        answers = loops.summary()
        print("\n%s: 20 operator sign-ins, %.0f ms at most, %.0f ms median; the loops' answers %s"
              % (what, max(times) * 1000, sorted(times)[10] * 1000, answers), file=sys.stderr)
        self.assertEqual(answers["other"], 0,
                         "the loops are refused, 403 by the login stack, 429 or 503 before it")
        self.assertGreater(answers[429], 0)
        keeps_running()

    def test_loops_from_one_address(self):
        self.operator_signs_in_during(WrongPasswordLoops(["127.0.6.1"] * 16), "16 loops from one address",
                                      "127.0.0.61")

    def test_loops_from_24_addresses(self):
        self.operator_signs_in_during(WrongPasswordLoops(["127.0.7.%d" % n for n in range(1, 25)]),
                                      "24 loops from 24 addresses", "127.0.0.62")

    def test_loops_from_24_addresses_and_16_from_one(self):
        sources = ["127.0.8.%d" % n for n in range(1, 25)] + ["127.0.9.1"] * 16
        self.operator_signs_in_during(WrongPasswordLoops(sources), "24 loops from 24 addresses and 16 from one",
                                      "127.0.0.63")


class B_FailuresCostTheirAddress(unittest.TestCase):
    def test_an_address_that_failed_waits_and_the_account_stays_open(self):
        source = "127.0.10.1"
        mark = len(log_text())
        # A few failures are let through at once; the costs of those past
        # them double, so that one soon owes more than it may.
        failures = late = 0
        for n in range(10):
            asked = time.monotonic()
            status, headers, body, _ = auth(source, OPERATOR[0], "wrong-%d" % n)
            if status == 503 and body == "Request timed out\n":
                late += 1  # its check, on a loaded machine, outran the answer's time: it may still fail later
                continue
            if status != 403:
                break
            self.assertEqual(body, "Authentication failure\n")
            failures += 1
        self.assertEqual(status, 429, body)
        self.assertGreaterEqual(failures, 3)
        self.assertEqual(body, "Too many failed sign-ins from this address, try again later\n")
        retry = int(headers["retry-after"])
        self.assertGreaterEqual(retry, 1)
        status, _, _, _ = auth(source, *OPERATOR)
        # Retry-After is the wait rounded up to whole seconds, counted from
        # the refusal, which came after the refused request was sent: only
        # an answer within that request's start and the wait less a second
        # was surely asked for while the address was still held back.
        if time.monotonic() - asked < retry - 1:
            self.assertEqual(status, 429, "the right password is held back too: the login stack never sees it")
        line = "Unsuccessful authentication attempt from %s:" % source
        wait_log("Sign-ins from %s held back for " % source, mark)
        self.assertIn(log_text()[mark:].count(line), range(failures, failures + late + 1),
                      "refused attempts never reach the login stack")
        # The account is not locked: another address signs in at once.
        self.assertEqual(auth("127.0.10.2", *OPERATOR)[0], 200)
        # The address itself once it has waited.
        wait_for(lambda: auth(source, *OPERATOR)[0] == 200, timeout=retry + e2ekit.WAIT,
                 what="a sign-in from the address after its wait")
        keeps_running()

    # The login stack's results, each from an address of its own with the
    # right password: (pam_debug.so's name, None for a step that cannot be
    # loaded; the status; charged). Only a refusal of the credentials or
    # the account is the address's to pay; the stack's own failure is told
    # as the server's.
    STACK_RESULTS = [
        ("auth_err", 403, True),
        ("perm_denied", 403, True),
        ("user_unknown", 403, True),
        ("system_err", 503, False),
        ("authinfo_unavail", 503, False),
        ("cred_insufficient", 503, False),
        ("try_again", 503, False),
        ("module_unknown", 503, False),
        (None, 503, False),
    ]

    def test_only_refused_credentials_cost_the_address(self):
        for n, (code, status, charged) in enumerate(self.STACK_RESULTS):
            with self.subTest(code=code):
                source = "127.0.40.%d" % (n + 1)
                mark = len(log_text())
                statuses = []
                with e2ekit.login_stack_answers("backend", code):
                    # One past the free failures: the last is held back when
                    # the others were charged.
                    for _ in range(5):
                        got, _, body, _ = auth(source, *OPERATOR)
                        statuses.append(got if body != "Request timed out\n" else "late")
                if charged:
                    self.assertEqual(statuses[0], status)
                    self.assertEqual(statuses[-1], 429, statuses)
                    wait_log("Sign-ins from %s held back for " % source, mark)
                else:
                    self.assertIn(status, statuses)
                    self.assertEqual([s for s in statuses if s not in (status, "late")], [])
                    self.assertNotIn("Sign-ins from %s held back" % source, log_text()[mark:])
                    self.assertEqual(auth(source, *OPERATOR)[0], 200, "the address signs in once the stack works")
        keeps_running()


    # A login stack slower than the answer's time (webd answers "Request
    # timed out" while the check still runs): the refusals it finds reach
    # nobody, so none is charged, however often.
    def test_a_refusal_found_after_the_answer_costs_nothing(self):
        source = "127.0.41.1"
        mark = len(log_text())
        e2ekit.slow_login("backend", seconds=AUTH_ANSWER_SECONDS + e2ekit.BOARD_LOGIN_SECONDS)
        try:
            answers = [auth(source, OPERATOR[0], "wrong")[2] for _ in range(5)]
        finally:
            e2ekit.slow_login("backend", seconds=0)
        self.assertEqual(answers, ["Request timed out\n"] * 5)
        # Once the five checks have ended, no later.
        wait_for(lambda: log_text()[mark:].count("Unsuccessful authentication attempt from %s:" % source) >= 5,
                 what="the five checks' ends")
        self.assertNotIn("Sign-ins from %s held back" % source, log_text()[mark:])
        self.assertEqual(auth(source, OPERATOR[0], "wrong")[0], 403, "a first failure")
        keeps_running()


def request(method, path, token, body=None):
    status, _, reply = curl(BASE + path, method=method, token=token,
                            data=json.dumps(body) if body is not None else None,
                            headers=["Content-Type: application/json"] if body is not None else ())
    return status, reply


def user_num(name):
    with open(PDU + "users.json") as f:
        return [u["name"] for u in json.load(f)["users"]].index(name) + 1


def add_user(token, name, role, password):
    return request("POST", "/user_add.fcgi", token, {"name": name, "role": role, "comment": "", "pass": password})


def rename(token, old, new):
    return request("POST", "/user_config.fcgi?num=%d" % user_num(old), token, {"name": new, "role": "", "comment": ""})


class C_SessionsFollowAccounts(unittest.TestCase):
    def test_a_renamed_account_keeps_its_session_and_rights_and_frees_its_name(self):
        admin = STATE["token"]
        self.assertEqual(add_user(admin, "q1", "user", "q1-pass-11"), (200, ""))
        self.assertEqual(add_user(admin, "q9", "admin", "q9-pass-11"), (200, ""))
        first = json.loads(auth("127.0.11.1", "q1", "q1-pass-11")[2])["token"]
        ninth = json.loads(auth("127.0.11.2", "q9", "q9-pass-11")[2])["token"]
        self.assertEqual(rename(admin, "q1", "q2"), (200, ""))
        self.assertEqual(rename(admin, "q9", "q1"), (200, ""))
        # q1's old session is the account now named q2, of role user.
        self.assertEqual(add_user(first, "q3", "user", "q3-pass-11"),
                         (400, "You don't have permissions for this action\n"))
        self.assertEqual(request("GET", "/mon.fcgi", first)[0], 200, "the renamed account stays signed in")
        # q9's session is the account now named q1, an admin: under its new name.
        mark = len(log_text())
        self.assertEqual(add_user(ninth, "q3", "user", "q3-pass-11"), (200, ""))
        wait_log('(F) User "q1" add new user "q3" with role "user"', mark)
        # The names given up are free again, system group and all.
        self.assertEqual(add_user(admin, "q9", "user", "q9-pass-22"), (200, ""))
        self.assertEqual(auth("127.0.11.3", "q9", "q9-pass-22")[0], 200)
        # q2 deleted: its session ends with it.
        self.assertEqual(request("POST", "/user_delete.fcgi?num=%d" % user_num("q2"), admin)[0], 200)
        self.assertEqual(request("GET", "/mon.fcgi", first), (403, "Invalid token\n"))
        keeps_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
