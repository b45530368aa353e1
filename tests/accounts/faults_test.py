"""Account changes that used to half-apply, each made whole or refused with
nothing changed: deleting a user whose console session is open (web and
console), a new user over a leftover system account, renames of signed-in
console users (a console user renaming himself ends his session), a group
an older rename left behind, a users import that cannot give passwords,
every channel of a session ending with it, whichever front end made the
change, and a change or an import whose console was killed halfway taken
back at once. webd, sshd and telnetd in one sandbox."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import pexpect

from accountskit import (ADMIN, CONSOLE_PROMPT, ENDS_WITHIN, PDU, WEB_SETTINGS, Console, WebSocket, Webd, account,
                         account_files, account_tools, bound, console_line, console_signs_in, entry, group,
                         import_users, lock_waiters, locked, setup, signin, slow_accounts, state, user_num, users,
                         users_archive, valid, wait_for, web, write_json, writes_held)
from archivekit import files_of
from e2ekit import SLOWNESS, WAIT, log_mark, log_text, settle

webd = Webd()
ADMIN_TOKEN = []
# Each sign-in of a test from an address of its own: one user's sign-in
# from an address ends his earlier session from there.
SOURCES = iter("127.0.%d.%d" % (a, b) for a in range(20, 30) for b in range(1, 250))
# A change cut short is taken back within this of its end, with no console
# or step started meanwhile: what the test shows is who settles it (webd's
# watch, not a later start); how fast is no bound of a loaded machine's. On
# a calm one it takes a tenth of a second, a second for a reset of all users.
SETTLED_WITHIN = bound(10)
# The journals of an account step and of an import under way.
JOURNALS = ("/home/system/settings/.accounts", "/home/system/settings/.import")
# Rounds of each change cut while its account program runs, and how long
# (stretched) each is watched again once it was settled: one for CI; the
# measurement takes ACCOUNTS_CUT_ROUNDS=20 ACCOUNTS_CUT_LATER=30.
MEASURING = "ACCOUNTS_CUT_ROUNDS" in os.environ
CUT_ROUNDS = int(os.environ.get("ACCOUNTS_CUT_ROUNDS", "1"))
CUT_LATER = float(os.environ.get("ACCOUNTS_CUT_LATER", "1"))
# Such a change, the programs as slow as a board's, is settled within this
# of the cut (of webd's start again, when webd was cut): the rest of that
# program, then the ones that take it back. The measurement holds it to 2 s
# (stretched); CI, whose load may grow after the slowness was taken, to the
# settling's bound: a step settled early or never is wrong at either.
CUT_SETTLED_SECONDS = 2 if MEASURING else 10
CUT_SETTLED_WITHIN = bound(CUT_SETTLED_SECONDS)
TFTP_ROOT = "/run/tftp"


def setUpModule():
    setup()
    webd.start()
    ADMIN_TOKEN.append(signin(*ADMIN))


def tearDownModule():
    assert webd.stop() == 0


def admin():
    return ADMIN_TOKEN[0]


def add(name, password, role="user"):
    status, text = web("POST", "/user_add.fcgi", {"name": name, "role": role, "comment": "", "pass": password},
                       token=admin())
    assert status == 200, (name, status, text)


def web_token(name, password):
    token = signin(name, password, next(SOURCES))
    assert token, "%s signs in on the web" % name
    return token


def sessions_of(name, password):
    """A web token and its dashboard channel, and an SSH console session."""
    token = web_token(name, password)
    places = {"token": token, "ws-mon": WebSocket("/ws-mon", token).open(),
              "ssh": Console("ssh", name, password).open()}
    return places


def close_all(places):
    for place in places.values():
        if hasattr(place, "close"):
            place.close()


def read(path):
    with open(path) as f:
        return f.read()


def entries():
    """The account files as sets of lines (an entry put back goes to the
    end of its file) and the password fields by name."""
    files = account_files()
    shadow = {line.split(":")[0]: line.split(":")[1] for line in files["/etc/shadow"].splitlines() if line}
    return (set(files["/etc/passwd"].splitlines()), set(files["/etc/group"].splitlines()), shadow)


class A_DeleteWithConsoleOpen(unittest.TestCase):
    def check_gone(self, name, password, places, started):
        self.assertTrue(places["ssh"].ended(max(0, started + ENDS_WITHIN - time.monotonic())),
                        "the console session ends with Ciao! within a second")
        self.assertTrue(places["ws-mon"].ended(bound(1)), "the dashboard channel ends")
        self.assertFalse(valid(places["token"]), "the web token is refused")
        self.assertNotIn(name, users())
        self.assertIsNone(account(name), "the system account goes")
        self.assertIsNone(group(name), "its group goes")
        self.assertIsNone(signin(name, password, next(SOURCES)))
        self.assertFalse(console_signs_in("ssh", name, password))

    def test_web_delete(self):
        add("c1", "c1-pass-11")
        places = sessions_of("c1", "c1-pass-11")
        self.addCleanup(close_all, places)
        started = time.monotonic()
        self.assertEqual(web("POST", "/user_delete.fcgi?num=%d" % user_num("c1"), token=admin()), (200, ""))
        self.check_gone("c1", "c1-pass-11", places, started)

    def test_console_delete(self):
        add("c2", "c2-pass-11")
        places = sessions_of("c2", "c2-pass-11")
        self.addCleanup(close_all, places)
        started = time.monotonic()
        answers = console_line("user c2 remove", "Y")
        self.assertTrue(answers[0].endswith("OK\n"), answers)
        self.check_gone("c2", "c2-pass-11", places, started)

    def test_a_transfer_the_session_runs_ends_with_it(self):
        # A TFTP server that never answers holds the console in the command.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": silent.getsockname()[1]})
        self.addCleanup(os.remove, PDU + "tftp.json")
        add("c5", "c5-pass-11", role="admin")
        console = Console("ssh", "c5", "c5-pass-11").open()
        self.addCleanup(console.close)
        console.session.sendline("user export tftp c5.set")

        def transfers():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if b"c5.set" in f.read():
                            found.append(pid)
                except OSError:
                    pass
            return found
        wait_for(transfers, bound(10), "the console's transfer runs")
        self.assertEqual(web("POST", "/user_delete.fcgi?num=%d" % user_num("c5"), token=admin()), (200, ""))
        self.assertTrue(console.ended(ENDS_WITHIN))
        wait_for(lambda: not transfers(), ENDS_WITHIN, "the transfer ends with its session")
        self.assertIsNone(account("c5"))

    def test_a_new_user_never_takes_a_leftover_account(self):
        # An older firmware's half-applied delete: users.json lost the user,
        # the system kept his account, and his sessions went on.
        add("c3", "old-pass-11")
        places = sessions_of("c3", "old-pass-11")
        self.addCleanup(close_all, places)
        old = account("c3")
        with open(PDU + "users.json") as f:
            record = json.load(f)
        record["users"] = [u for u in record["users"] if u["name"] != "c3"]
        with open(PDU + "users.json.new", "w") as f:
            json.dump(record, f)
        os.rename(PDU + "users.json.new", PDU + "users.json")
        # A leftover is no user: his sessions end, whoever changed the record.
        self.assertTrue(places["ssh"].ended(ENDS_WITHIN), "the leftover's console session ends")
        self.assertTrue(places["ws-mon"].ended(ENDS_WITHIN))
        self.assertFalse(valid(places["token"]))
        self.assertIsNone(signin("c3", "old-pass-11", next(SOURCES)), "a leftover signs in nowhere")
        self.assertFalse(console_signs_in("ssh", "c3", "old-pass-11"))
        add("c3", "new-pass-11", role="admin")
        new = account("c3")
        self.assertNotEqual(new.pw_uid, old.pw_uid, "never the leftover's uid")
        self.assertNotEqual(new.pw_gecos, old.pw_gecos, "never its mark")
        self.assertNotEqual(group("c3").gr_gid, old.pw_gid, "never its group")
        self.assertFalse(valid(places["token"]), "the leftover's web session gets none of the new user's rights")
        self.assertEqual(web("POST", "/user_add.fcgi", {"name": "c4", "role": "admin", "comment": "",
                                                        "pass": "c4-pass-11"}, token=places["token"])[0], 403)
        self.assertIsNone(signin("c3", "old-pass-11", next(SOURCES)), "the old password is gone")
        self.assertTrue(signin("c3", "new-pass-11", next(SOURCES)))


class B_RenameSignedInConsoleUsers(unittest.TestCase):
    def test_web_rename_of_a_signed_in_console_user(self):
        add("r1", "r1-pass-11")
        places = sessions_of("r1", "r1-pass-11")
        self.addCleanup(close_all, places)
        self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % user_num("r1"),
                             {"name": "r2", "role": "", "comment": ""}, token=admin()), (200, ""))
        self.assertIn("r2", users())
        self.assertNotIn("r1", users())
        self.assertIsNone(account("r1"))
        self.assertEqual(group("r2").gr_gid, account("r2").pw_gid, "the own group goes with the name")
        self.assertIsNone(group("r1"))
        self.assertTrue(places["ssh"].ended(ENDS_WITHIN), "the console session under the old name ends")
        self.assertTrue(valid(places["token"]), "the web session follows its account")
        self.assertTrue(places["ws-mon"].alive(), "and so do its channels")
        self.assertTrue(console_signs_in("ssh", "r2", "r1-pass-11"))

    def test_console_rename_of_another_signed_in_user(self):
        add("r3", "r3-pass-11")
        places = sessions_of("r3", "r3-pass-11")
        self.addCleanup(close_all, places)
        self.assertEqual(console_line("user r3 rename r4"), ["OK\n"])
        self.assertEqual((account("r3"), group("r3")), (None, None))
        self.assertEqual(group("r4").gr_gid, account("r4").pw_gid)
        self.assertTrue(places["ssh"].ended(ENDS_WITHIN))
        self.assertTrue(valid(places["token"]))

    def test_a_console_user_renaming_himself_ends_his_session(self):
        add("r5", "r5-pass-11", role="admin")
        own = Console("ssh", "r5", "r5-pass-11").open()
        self.addCleanup(own.close)
        other = Console("telnet", "r5", "r5-pass-11").open()
        self.addCleanup(other.close)
        token = web_token("r5", "r5-pass-11")
        own.session.sendline("user r5 rename r6")
        own.session.expect("Ciao!")
        own.session.expect(pexpect.EOF)
        self.assertTrue(other.ended(ENDS_WITHIN), "his other console session ends too")
        self.assertIn("r6", users())
        self.assertIsNone(account("r5"))
        self.assertEqual(group("r6").gr_gid, account("r6").pw_gid)
        self.assertTrue(valid(token))
        self.assertTrue(console_signs_in("telnet", "r6", "r5-pass-11"))


class C_GroupOfAnOlderRename(unittest.TestCase):
    def test_the_old_name_can_be_given_again(self):
        add("g1", "g1-pass-11")
        # An older firmware renamed the account alone: its group kept the old name.
        subprocess.run(["usermod", "-l", "g2", "g1"], check=True)
        with open(PDU + "users.json") as f:
            record = json.load(f)
        for u in record["users"]:
            if u["name"] == "g1":
                u["name"] = "g2"
        with open(PDU + "users.json", "w") as f:
            json.dump(record, f)
        self.assertEqual(group("g1").gr_gid, account("g2").pw_gid)
        add("g1", "g1-pass-22")
        self.assertEqual(group("g1").gr_gid, account("g1").pw_gid, "the new user's own group")
        self.assertEqual(group("g2").gr_gid, account("g2").pw_gid, "the old group took its account's name")
        self.assertTrue(signin("g2", "g1-pass-11", next(SOURCES)))
        self.assertTrue(signin("g1", "g1-pass-22", next(SOURCES)))

    def test_a_group_in_use_refuses_the_name_and_changes_nothing(self):
        subprocess.run(["groupadd", "busy"], check=True)
        subprocess.run(["gpasswd", "-a", "admin", "busy"], check=True, stdout=subprocess.DEVNULL)
        before = (read(PDU + "users.json"), account_files())
        status, text = web("POST", "/user_add.fcgi", {"name": "busy", "role": "user", "comment": "",
                                                      "pass": "busy-pass-11"}, token=admin())
        self.assertEqual((status, text), (500, "Failed to apply users config: A group busy is in use\n"))
        self.assertEqual((read(PDU + "users.json"), account_files()), before)


class D_ImportWithoutPasswords(unittest.TestCase):
    def test_users_an_import_cannot_give_a_password_come_in_disabled(self):
        add("i1", "i1-pass-11", role="admin")
        archive = users_archive([entry("admin", role=1), entry("i1", role=2)])
        self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % user_num("i1"),
                             {"name": "i2", "role": "", "comment": ""}, token=admin()), (200, ""))
        places = sessions_of("i2", "i1-pass-11")
        self.addCleanup(close_all, places)
        status, text = import_users(archive, admin())
        self.assertEqual(status, 200, text)
        self.assertIn("Settings have been imported successfully", text)
        self.assertIn("i1", text.split("successfully", 1)[1], "the answer names the user without a password")
        record = users()
        self.assertEqual((record["i1"]["enabled"], record["i1"]["passwordIsSet"]), (False, False))
        listed = {u["name"]: u for u in json.loads(web("GET", "/users.fcgi", token=admin())[1])["users"]}
        self.assertFalse(listed["i1"]["enabled"], "the list shows it disabled")
        self.assertTrue(locked("i1"))
        self.assertIsNone(account("i2"), "the user the archive does not hold goes")
        self.assertTrue(places["ssh"].ended(ENDS_WITHIN))
        self.assertFalse(valid(places["token"]))
        self.assertIsNone(signin("i1", "i1-pass-11", next(SOURCES)))
        # A password set makes him whole.
        self.assertEqual(web("POST", "/user_changepass.fcgi?num=%d&pass=i1-pass-22" % user_num("i1"),
                             token=admin()), (200, ""))
        self.assertEqual(web("POST", "/user_enable.fcgi?num=%d" % user_num("i1"), token=admin()), (200, ""))
        self.assertTrue(signin("i1", "i1-pass-22", next(SOURCES)))


class E_ChannelsEndWithTheirSession(unittest.TestCase):
    def channels(self, token):
        return {path: WebSocket(path, token).open() for path in ("/ws-mon", "/ws-dev?num=1", "/ws")}

    def check_ended(self, channels, what):
        started = time.monotonic()
        for path, channel in channels.items():
            self.assertTrue(channel.ended(max(0.0, started + ENDS_WITHIN - time.monotonic())),
                            "%s: %s ends within a second" % (what, path))

    def test_logout_disable_and_delete_on_the_web(self):
        add("w1", "w1-pass-11")
        for what in ("logout", "disable", "delete"):
            if what != "logout" and not users()["w1"]["enabled"]:
                web("POST", "/user_enable.fcgi?num=%d" % user_num("w1"), token=admin())
            token = web_token("w1", "w1-pass-11")
            channels = self.channels(token)
            self.addCleanup(lambda c=channels: [x.close() for x in c.values()])
            if what == "logout":
                web("GET", "/logout.fcgi", token=token)
            else:
                path = "/user_disable.fcgi" if what == "disable" else "/user_delete.fcgi"
                self.assertEqual(web("POST", "%s?num=%d" % (path, user_num("w1")), token=admin()), (200, ""))
            self.check_ended(channels, what)
            self.assertFalse(valid(token))

    def test_console_changes_reach_the_web_sessions_at_once(self):
        add("w2", "w2-pass-11")
        add("w3", "w3-pass-11")
        for name, lines in (("w2", ("user w2 off",)), ("w3", ("user w3 remove", "Y"))):
            token = web_token(name, "%s-pass-11" % name)
            channels = self.channels(token)
            self.addCleanup(lambda c=channels: [x.close() for x in c.values()])
            self.assertTrue(console_line(*lines)[0].endswith("OK\n"))
            self.check_ended(channels, lines[0])
            self.assertFalse(valid(token))

    def test_bystanders_keep_theirs(self):
        add("w4", "w4-pass-11")
        add("w5", "w5-pass-11")
        token = web_token("w5", "w5-pass-11")
        channels = self.channels(token)
        self.addCleanup(lambda: [x.close() for x in channels.values()])
        self.assertTrue(console_line("user w4 remove", "Y")[0].endswith("OK\n"))
        for path, channel in channels.items():
            self.assertTrue(channel.alive(), path)


class F_FailuresChangeNothing(unittest.TestCase):
    def test_a_record_that_cannot_be_saved_takes_the_accounts_back(self):
        add("f1", "f1-pass-11")
        token = web_token("f1", "f1-pass-11")
        before_files = entries()
        before_record = read(PDU + "users.json")
        # The settings folder read-only: the record loads, its save fails.
        subprocess.run(["mount", "--bind", PDU, PDU], check=True)
        self.addCleanup(subprocess.run, ["umount", PDU], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", PDU], check=True)
        for method, path, body, text in (
                ("POST", "/user_config.fcgi?num=%d" % user_num("f1"), {"name": "f2", "role": "", "comment": ""},
                 "Failed to save users config"),
                ("POST", "/user_add.fcgi", {"name": "f3", "role": "user", "comment": "", "pass": "f3-pass-11"},
                 "Failed to save users config"),
                ("POST", "/user_disable.fcgi?num=%d" % user_num("f1"), None, "Failed to save users config")):
            status, answer = web(method, path, body, token=admin())
            self.assertEqual(status, 500, (path, answer))
            self.assertTrue(answer.startswith(text), answer)
            self.assertEqual(entries(), before_files, path)
            self.assertEqual(read(PDU + "users.json"), before_record)
        self.assertEqual(console_line("user f1 rename f4")[0].split(":")[0], "Unable to save users settings")
        self.assertEqual(entries(), before_files)
        self.assertTrue(valid(token), "the user's session stays")
        self.assertTrue(signin("f1", "f1-pass-11", next(SOURCES)))


class F_OtherAccountsLocksHoldNoStep(unittest.TestCase):
    def test_locks_on_the_record_and_its_folder(self):
        """The scripts account holds a record lock on the users record (which
        all may read) and an flock on its folder: account changes on the web
        and the console go on at once and are done when answered."""
        holder = subprocess.Popen(
            ["setpriv", "--reuid=4100", "--regid=4100", "--clear-groups", "python3", "-c",
             "import fcntl, os, sys\n"
             "f = open(sys.argv[1]); fcntl.lockf(f, fcntl.LOCK_SH)\n"
             "d = os.open(sys.argv[2], os.O_RDONLY); fcntl.flock(d, fcntl.LOCK_EX)\n"
             "print('held', flush=True); sys.stdin.read()", PDU + "users.json", PDU],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, bound(10))
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        add("l1", "l1-pass-11")
        self.assertTrue(console_line("user add l2", "Y")[0].endswith("OK\n"))
        self.assertTrue(console_line("user l2 remove", "Y")[0].endswith("OK\n"))
        self.assertEqual([n for n in users() if n in ("l1", "l2")], ["l1"])
        self.assertIsNone(account("l2"))


class F_AStoredNameListedTwice(unittest.TestCase):
    """The record an older build's import could leave: the owner "admin" and
    a disabled admin also named "admin". It is mended where it is read
    (the owner's entry stays, the log names the one dropped), so each change
    from the web and the console goes through and stores the record with
    the name once."""
    DROPPED = 'Users settings list user "admin" twice: its entry with role admin, disabled, dropped'

    @staticmethod
    def listed(name):
        """The user's number as the users page lists him."""
        listed = json.loads(web("GET", "/users.fcgi", token=admin())[1])["users"]
        return [u["name"] for u in listed].index(name) + 1

    def test_each_change_from_the_web_and_the_console(self):
        changes = [
            ("web add", lambda: web("POST", "/user_add.fcgi", {"name": "t1", "role": "user", "comment": "",
                                                               "pass": "t1-pass-11"}, token=admin()), (200, "")),
            ("web edit", lambda: web("POST", "/user_config.fcgi?num=%d" % self.listed("t1"),
                                     {"name": "t1", "role": "operator", "comment": "edited"}, token=admin()),
             (200, "")),
            ("web password", lambda: web("POST", "/user_changepass.fcgi?num=%d&pass=t1-pass-22" % self.listed("t1"),
                                         token=admin()), (200, "")),
            ("web delete", lambda: web("POST", "/user_delete.fcgi?num=%d" % self.listed("t1"), token=admin()),
             (200, "")),
            ("console add", lambda: console_line("user add t2", "Y")[0].endswith("OK\n"), True),
            ("console rename", lambda: console_line("user t2 rename t3"), ["OK\n"]),
            ("console password", lambda: console_line("user t3 password", "t3-pass-22", "t3-pass-22")[0]
             .endswith("OK\n"), True),
            ("console remove", lambda: console_line("user t3 remove", "Y")[0].endswith("OK\n"), True),
        ]
        for i, (what, change, answer) in enumerate(changes):
            with open(PDU + "users.json") as f:
                record = json.load(f)
            # Before the owner's entry, or after it.
            record["users"].insert(0 if i % 2 else len(record["users"]), entry("admin", role=2, enabled=False))
            mark = log_mark()
            write_json(PDU + "users.json", record)
            self.assertEqual(change(), answer, what)
            self.assertEqual([u["role"] for u in record_users() if u["name"] == "admin"], [1], what)
            self.assertIn(self.DROPPED, log_text()[mark:], what)
        self.assertEqual([n for n in users() if n.startswith("t")], [])
        self.assertTrue(signin(*ADMIN, next(SOURCES)), "the owner signs in")


class G_ConsoleRightsJudgedAtTheChange(unittest.TestCase):
    def test_an_operator_demoted_while_asked_changes_nothing(self):
        add("d1", "d1-pass-11", role="admin")
        add("d2", "d2-pass-11")
        console = Console("ssh", "d1", "d1-pass-11").open()
        self.addCleanup(console.close)
        for line in ("user d2 remove", "user add d3"):
            self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % user_num("d1"),
                                 {"name": "d1", "role": "admin", "comment": ""}, token=admin()), (200, ""))
            console.session.sendline(line)
            console.session.expect(r"\(Y/N\): ")
            # The owner takes his rights away while the question waits.
            self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % user_num("d1"),
                                 {"name": "d1", "role": "user", "comment": ""}, token=admin()), (200, ""))
            before = state()
            console.session.sendline("Y")
            console.session.expect(CONSOLE_PROMPT)
            self.assertIn("You have no permission to use this command", console.session.before, line)
            self.assertEqual(state(), before, line)
        self.assertIn("d2", users())


class G_AStepCutShortIsSettledAtOnce(unittest.TestCase):
    """A console killed in the middle of an account change or an import (held
    at the users record's save, the accounts already changed): webd's watch
    of the accounts takes it back as soon as it sees it, before any console
    or step starts."""

    def killed_at_the_save(self, *lines):
        """A console session running the lines, killed while its step waits
        to save the users record; the time of the kill."""
        with writes_held(PDU + "users.json") as held:
            proc = subprocess.Popen(["clid"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=dict(os.environ, USER="admin"))
            self.addCleanup(proc.stdin.close)
            proc.stdin.write("".join(line + "\n" for line in lines).encode())
            proc.stdin.flush()
            wait_for(lambda: lock_waiters(held) > 0, bound(30), "the step at its save")
            proc.kill()
            proc.wait(bound(10))
            return time.monotonic()

    def settled(self, before, cut, what):
        wait_for(lambda: (read(PDU + "users.json"), entries()) == before and not journals(),
                 max(0.0, cut + SETTLED_WITHIN - time.monotonic()), "%s taken back at once" % what)

    def test_each_account_change(self):
        add("k1", "k1-pass-11")
        for what, lines in (("add", ("user add k2", "Y")), ("remove", ("user k1 remove", "Y")),
                            ("rename", ("user k1 rename k3",)),
                            ("password", ("user k1 password", "k1-pass-22", "k1-pass-22")),
                            ("off", ("user k1 off",)), ("default", ("user default", "Y"))):
            before = (read(PDU + "users.json"), entries())
            self.settled(before, self.killed_at_the_save(*lines), what)
            self.assertTrue(signin("k1", "k1-pass-11", next(SOURCES)), what)

    def test_an_import(self):
        os.makedirs("/run/tftp", mode=0o777, exist_ok=True)
        tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", "/run/tftp"])
        self.addCleanup(tftpd.wait, bound(10))
        self.addCleanup(tftpd.terminate)
        write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
        self.addCleanup(os.remove, PDU + "tftp.json")
        with open(PDU + "users.json") as f:
            record = json.load(f)["users"]
        with open("/run/tftp/cut.set", "wb") as f:
            f.write(files_of({"pdu/users.json": {"users": record + [entry("k9")]},
                              "pdu/info.json": {"name": "imported", "address": "", "owner": "", "responsible": "",
                                                "installer": ""}}))
        os.chmod("/run/tftp/cut.set", 0o644)
        before = (read(PDU + "users.json"), entries())
        info = read(PDU + "info.json") if os.path.exists(PDU + "info.json") else None
        self.settled(before, self.killed_at_the_save("config import tftp cut.set"), "the import")
        self.assertEqual(read(PDU + "info.json") if os.path.exists(PDU + "info.json") else None, info)
        self.assertIsNone(account("k9"))


def record_users():
    """The users record's entries as stored (a name listed twice shows twice)."""
    with open(PDU + "users.json") as f:
        return json.load(f)["users"]


def journals():
    return [n for folder in JOURNALS if os.path.isdir(folder) for n in os.listdir(folder)]


def start_tftpd(test):
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
    test.addCleanup(tftpd.wait, bound(10))
    test.addCleanup(tftpd.terminate)
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    test.addCleanup(os.remove, PDU + "tftp.json")


def first_program(parent):
    """Waits until parent runs an account tool (looking often: the tool's
    work begins a board's start-up time after it appears)."""
    deadline = time.monotonic() + WAIT
    while not account_tools(parent):
        if time.monotonic() > deadline:
            raise AssertionError("no account program of pid %d" % parent)
        time.sleep(0.005)


class G_ProgramsOfACutStepEndBeforeItIsSettled(unittest.TestCase):
    """Each account change, from the console and from the web, cut by kill -9
    of its process while the first account program it started runs, the
    programs as slow as a board's: the step is settled only once every
    program it started has ended, and then from what is on disk, so the
    record and the account files are as before the change (it never
    saved), within 2 s and still later. A console started at once after
    webd's end (as an operator may) settles nothing early either."""

    # (change, the console's lines, the web's request (method, path, body;
    #  {num}: the number of q2, the upload: the archive))
    CHANGES = [
        ("add", ("user add q3", "Y"),
         ("POST", "/user_add.fcgi", {"name": "q3", "role": "user", "comment": "", "pass": "q3-pass-11"})),
        ("delete", ("user q2 remove", "Y"), ("POST", "/user_delete.fcgi?num={num}", None)),
        # The name's unused group goes first (groupdel).
        ("rename", ("user q2 rename q4",),
         ("POST", "/user_config.fcgi?num={num}", {"name": "q4", "role": "", "comment": ""})),
        ("password", ("user q2 password", "q2-pass-22", "q2-pass-22"),
         ("POST", "/user_changepass.fcgi?num={num}&pass=q2-pass-22", None)),
        ("disable", ("user q2 off",), ("POST", "/user_disable.fcgi?num={num}", None)),
        ("default", ("user default", "Y"), ("POST", "/config_reset.fcgi", {"users": True})),
        ("import", ("user import tftp cut.set",), ("POST", "/config_import.fcgi", None)),
    ]

    def setUp(self):
        start_tftpd(self)
        add("q1", "q1-pass-11")
        add("q2", "q2-pass-11")
        subprocess.run(["groupadd", "q4"], check=True)
        self.archive = users_archive([entry("admin", role=1), entry("q1"), entry("q5")])
        with open(TFTP_ROOT + "/cut.set", "wb") as f:
            f.write(self.archive)
        os.chmod(TFTP_ROOT + "/cut.set", 0o644)
        slow_accounts()
        self.addCleanup(self.cleanUp)

    def cleanUp(self):
        slow_accounts(0)
        for name in ("q1", "q2", "q3", "q4", "q5"):
            if name in users():
                web("POST", "/user_delete.fcgi?num=%d" % user_num(name), token=admin())
            # What a failed round left.
            subprocess.run(["userdel", name], stderr=subprocess.DEVNULL)
            subprocess.run(["groupdel", name], stderr=subprocess.DEVNULL)

    def cut_console(self, lines):
        proc = subprocess.Popen(["clid"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, USER="admin"))
        proc.stdin.write("".join(line + "\n" for line in lines).encode())
        proc.stdin.flush()
        first_program(proc.pid)
        proc.kill()
        cut = time.monotonic()
        proc.wait(bound(10))
        proc.stdin.close()
        return cut, cut

    def cut_webd(self, request):
        method, path, body = request
        if path == "/config_import.fcgi":
            sent = threading.Thread(target=import_users, args=(self.archive, admin()), daemon=True)
        else:
            path = path.format(num=user_num("q2"))
            sent = threading.Thread(target=web, args=(method, path, body, admin()), daemon=True)
        sent.start()
        first_program(webd.proc.pid)
        webd.proc.kill()
        cut = time.monotonic()
        # An operator's console at once, then webd again, as its supervisor starts it.
        console = subprocess.Popen(["clid"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=dict(os.environ, USER="admin"))
        webd.proc.wait(bound(10))
        console.communicate(b"user list\n", timeout=bound(30))
        webd.start()
        up = time.monotonic()
        ADMIN_TOKEN[0] = signin(*ADMIN)
        sent.join(bound(30))
        return cut, up

    def rounds(self, front, cut):
        """Each change cut CUT_ROUNDS times: the cases not settled as before
        within CUT_SETTLED_WITHIN, and those changed again CUT_LATER after."""
        late, later = [], []
        slowest = {}
        for r in range(CUT_ROUNDS):
            for what, lines, request in self.CHANGES:
                before = (read(PDU + "users.json"), entries())
                cut_at, counted_from = cut(lines if front == "console" else request)

                def settled():
                    return not journals() and not account_tools() and (read(PDU + "users.json"), entries()) == before
                try:
                    wait_for(settled, max(0.0, counted_from + CUT_SETTLED_WITHIN - time.monotonic()), what)
                except AssertionError:
                    late.append("%s (round %d): %s" % (what, r + 1, self.unsettled(before)))
                    break
                slowest[what] = max(slowest.get(what, 0), time.monotonic() - cut_at)
                settle(CUT_LATER)
                if not settled():
                    later.append("%s (round %d): %s" % (what, r + 1, self.unsettled(before)))
                    break
            if late or later:
                break
        print("%s: %d rounds of each account change cut while its program runs, programs slowed: "
              "%d inconsistent at %g s, %d at %g s (stretched by the machine's slowness %.2f: %.1f s, %.1f s)"
              % (front, CUT_ROUNDS, len(late), CUT_SETTLED_SECONDS, len(later), CUT_LATER, SLOWNESS,
                 CUT_SETTLED_WITHIN, bound(CUT_LATER)),
              file=sys.stderr)
        print("%s: settled at most this long after the cut: %s" % (
            front, ", ".join("%s %.2f s" % (w, t) for w, t in slowest.items())), file=sys.stderr)
        if late or later:
            self.fail("%s: not as before at %g s: %s; at %g s: %s" % (front, CUT_SETTLED_WITHIN, late, CUT_LATER,
                                                                     later))

    @staticmethod
    def unsettled(before):
        """What is not as it was before."""
        now = (read(PDU + "users.json"), entries())
        return {"journals": journals(), "programs": account_tools(),
                "record": (before[0], now[0]) if now[0] != before[0] else None,
                "passwd": before[1][0] ^ now[1][0], "group": before[1][1] ^ now[1][1],
                "shadow": {n for n in set(before[1][2]) | set(now[1][2]) if before[1][2].get(n) != now[1][2].get(n)}}

    def test_console_killed(self):
        self.rounds("console", self.cut_console)

    def test_webd_killed(self):
        self.rounds("web", self.cut_webd)


class H_ResetKeepsTheOwner(unittest.TestCase):
    """Runs last: it renames the owner and resets the users."""

    def rename_owner(self, name):
        self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % user_num(owner_name()),
                             {"name": name, "role": "", "comment": ""}, token=admin()), (200, ""))

    def check_owner(self, name, owner_uid):
        self.assertEqual(list(users()), [name])
        self.assertEqual(users()[name], entry(name, role=1))
        self.assertEqual(account(name).pw_uid, owner_uid, "the owner's own account")
        self.assertEqual(group(name).gr_gid, account(name).pw_gid)
        self.assertTrue(valid(admin()), "the owner's session goes on")
        self.assertTrue(signin(name, ADMIN[1], next(SOURCES)), "the owner signs in with his password")
        self.assertTrue(console_signs_in("ssh", name, ADMIN[1]))

    def test_a_the_owner_keeps_his_role(self):
        # Not even he can give it up: the controller would be left ownerless.
        before = state()
        num = user_num("admin")
        self.assertEqual(web("POST", "/user_config.fcgi?num=%d" % num, {"name": "admin", "role": "admin",
                                                                        "comment": ""}, token=admin()),
                         (400, "You cant change owner's role\n"))
        self.assertEqual(console_line("user admin role admin"), ["The owner's role can't be changed\n"])
        self.assertEqual(state(), before)

    def test_b_an_admins_reset_of_the_users_keeps_the_owner_as_he_is(self):
        uid = account("admin").pw_uid
        self.rename_owner("boss")

        def web_settings_back(reset):
            """A reset of every group: the web's settings go back to theirs
            (and its idle logout with them) and then to the test's."""
            def run(token):
                mark = webd.restart_mark()
                answer = reset(token)
                webd.wait_restart(mark, "HTTP server started")
                mark = webd.restart_mark()
                write_json(PDU + "http_https.json", WEB_SETTINGS)
                webd.wait_restart(mark, "HTTP server started")
                return answer
            return run

        def console_reset(token):
            answers = console_line("config reset all", user="admin")
            return (200, "") if answers == ["OK\n"] else answers

        # Each by an admin of the default owner's name, which the owner's
        # reset would give the owner.
        for route, reset in (("/config_reset.fcgi", lambda t: web("POST", "/config_reset.fcgi", {"users": True},
                                                                  token=t)),
                             ("/reset_settings.fcgi", web_settings_back(lambda t: web("GET", "/reset_settings.fcgi",
                                                                                      token=t))),
                             ("config reset all", web_settings_back(console_reset))):
            with self.subTest(route=route):
                add("admin", "adm-pass-11", role="admin")
                add("u7", "u7-pass-111")
                token = web_token("admin", "adm-pass-11")
                self.assertEqual(reset(token), (200, ""))
                self.assertFalse(valid(token))
                self.assertEqual((account("admin"), account("u7")), (None, None), "the others reset")
                self.check_owner("boss", uid)

    def test_c_the_owners_own_reset_gives_him_the_default_name_back(self):
        uid = account(owner_name()).pw_uid
        self.assertEqual(web("POST", "/config_reset.fcgi", {"users": True}, token=admin()), (200, ""))
        self.check_owner("admin", uid)
        self.assertEqual((account("boss"), group("boss")), (None, None))
        # A leftover account of that name (no user lists it) goes.
        self.rename_owner("boss")
        subprocess.run(["useradd", "-M", "-s", "/usr/bin/clid", "admin"], check=True)
        self.assertTrue(console_line("user default", "Y", user="boss")[0].endswith("OK\n"))
        self.check_owner("admin", uid)

    def test_d_a_reset_without_an_owner_gives_no_admin_the_owners_role(self):
        # An older build let the owner step down; an admin now has the
        # default owner's name and his own password.
        old_mark = account("admin").pw_gecos
        write_json(PDU + "users.json", {"users": [entry("admin", role=2)]})
        token = web_token(*ADMIN)
        self.assertEqual(web("POST", "/config_reset.fcgi", {"users": True}, token=token), (200, ""))
        self.assertEqual(users()["admin"]["role"], 1)
        self.assertNotEqual(account("admin").pw_gecos, old_mark, "an account of his own")
        self.assertFalse(signin(*ADMIN, next(SOURCES)), "the admin's password is no owner's")
        self.assertFalse(valid(token))


def owner_name():
    return next(n for n, u in users().items() if u["role"] == 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
