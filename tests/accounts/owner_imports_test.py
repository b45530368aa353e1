"""Settings imports and profiles against the owner: who imports (the owner,
an admin) x what the archive's users record says of the owner (the owner as
he is, his name before he renamed himself, another controller's owner, no
owner, two owners) x the road (the web's upload import and profile apply,
the console's `config import tftp`, `config profile N apply` and `user
import tftp`). The owner's own import applies whole: his account takes the
name the archive gives him, with his password. An admin's import keeps the
owner as he is, makes no one else owner and applies the rest, and the answer
says what was kept. After each: the users record, the accounts, the owner's
sign-in and one other file of the archive. webd, the console and tftpd-hpa
in one sandbox. And a stored state the readers mend (a users record that
lists a name twice, a text past its field): every export carries it as it
is read and comes back by every road, the web's TFTP and legacy imports
too; a backup made before (the record as stored) comes back, the entry
left out named."""
import io
import json
import os
import subprocess
import tarfile
import unittest

from accountskit import (ADMIN, BASE, PDU, Webd, account, bound, console_line, setup, signin, user_names, users, web,
                         write_json)
from archivekit import files_of

TFTP_ROOT = "/run/tftp"
PROFILE = "/home/system/profiles/slot1.set"
OWNER_PASSWORD = ADMIN[1]
ADMIN_USER = ("adm1", "adm1-pass-11")
KEPT = "The owner kept as he is"
NOT_OWNER = "Not made owner: "
webd = Webd()
procs = []
SOURCES = iter("127.0.%d.%d" % (a, b) for a in range(60, 80) for b in range(1, 250))
OTHER_NAMES = ("admin", "boss", "root2", "adm1", "u1")


def setUpModule():
    setup()
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    webd.start()


def tearDownModule():
    assert webd.stop() == 0
    for p in procs:
        p.terminate()
        p.wait(timeout=bound(10))


def owner():
    return next(name for name, u in users().items() if u["role"] == 1)


def info_name():
    with open(PDU + "info.json") as f:
        return json.load(f)["name"]


def baseline():
    """The owner "admin" (his own account) and the admin adm1, nobody else."""
    answers = console_line("user default", "Y", user=owner())
    assert answers[-1].endswith("OK\n"), answers
    answers = console_line("user add adm1", "Y", "user adm1 password", ADMIN_USER[1], ADMIN_USER[1],
                           "user adm1 role admin")
    assert answers[0].endswith("OK\n") and answers[1].endswith("OK\n") and "set new role" in answers[2], answers
    assert list(users()) == ["admin", "adm1"], users()
    assert console_line("info name before")[0] == "OK\n"


def entry(name, role, enabled=True):
    return {"name": name, "role": role, "enabled": enabled, "passwordIsSet": True, "comment": ""}


def archive_of(owners, name):
    """The users group (the owner entries, by name or as whole entries, adm1
    and a new observer u1) and the systems group's info file naming the
    controller `name`."""
    record = [entry(n, 1) if isinstance(n, str) else n for n in owners] + [entry("adm1", 2), entry("u1", 4)]
    return files_of({"pdu/users.json": {"users": record},
                     "pdu/info.json": {"name": name, "address": "", "owner": "", "responsible": "",
                                       "installer": ""}})


def token_of(name, password):
    token = signin(name, password, next(SOURCES))
    assert token, "%s signs in on the web" % name
    return token


def placed(path, archive):
    with open(path, "wb") as f:
        f.write(archive)
    os.chmod(path, 0o644)


# The roads: (name, takes the info file, send(importer, password, archive) -> (done, answer)).
def web_import(who, password, archive):
    placed("/tmp/owner.set", archive)
    status, text = web("POST", "/config_import.fcgi", token=token_of(who, password),
                       form={"sett": "@/tmp/owner.set", "selection": json.dumps({"systems": True, "users": True})})
    return status == 200, text


def web_profile(who, password, archive):
    placed(PROFILE, archive)
    status, text = web("POST", "/settings_profiles.fcgi", {"action": "apply", "index": 1},
                       token=token_of(who, password))
    return status == 200 and text.startswith("OK"), text


def console_import(who, _, archive):
    placed(TFTP_ROOT + "/owner.set", archive)
    answer = console_line("config import tftp owner.set", user=who)[0]
    return answer.endswith("OK\n"), answer


def console_profile(who, _, archive):
    placed(PROFILE, archive)
    answer = console_line("config profile 1 apply", user=who)[0]
    return answer.endswith("OK\n"), answer


def users_import(who, _, archive):
    placed(TFTP_ROOT + "/owner.set", archive)
    answer = console_line("user import tftp owner.set", user=who)[0]
    return answer.endswith("OK\n"), answer


ROADS = [("web import", True, web_import), ("web profile apply", True, web_profile),
         ("config import tftp", True, console_import), ("config profile apply", True, console_profile),
         ("user import tftp", False, users_import)]


def web_tftp_import(who, password, archive):
    placed(TFTP_ROOT + "/owner.set", archive)
    status, text = web("POST", "/config_import_tftp.fcgi?filename=owner.set", {"systems": True, "users": True},
                       token=token_of(who, password))
    return status == 200, text


def legacy_import(who, password, archive):
    """The legacy upload (every group but the network and the users): a redirect when done."""
    placed("/tmp/owner.set", archive)
    status, text = web("POST", "/import.fcgi", token=token_of(who, password), form={"sett": "@/tmp/owner.set"})
    return status == 303, text


# Every road an archive comes back by: (name, takes the users, send).
BACK_ROADS = [("web import", True, web_import), ("web tftp import", True, web_tftp_import),
              ("legacy import", False, legacy_import), ("web profile apply", True, web_profile),
              ("config import tftp", True, console_import), ("config profile apply", True, console_profile),
              ("user import tftp", True, users_import)]


def download(path, token, selection=None):
    """The archive a web export answers (bytes)."""
    args = ["curl", "-s", "--max-time", "%g" % bound(20), "-H", "Cookie: jwt=" + token, "-o", "-", "-w",
            "\n%{http_code}"]
    if selection is not None:
        args += ["-H", "Content-Type: application/json", "--data-raw", json.dumps(selection)]
    out = subprocess.run(args + [BASE + path], capture_output=True, check=True).stdout
    archive, _, status = out.rpartition(b"\n")
    assert status == b"200", (path, out[-300:])
    return archive


def console_export(line, who):
    """The archive a console export sends to the TFTP server (bytes)."""
    path = TFTP_ROOT + "/exported.set"
    if os.path.exists(path):
        os.remove(path)
    answer = console_line(line + " exported.set", user=who)[0]
    assert answer.endswith("OK\n"), (line, answer)
    with open(path, "rb") as f:
        return f.read()


def member(archive, name):
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        return t.extractfile(name).read()


def users_listed(text):
    return [(e["name"], e["role"]) for e in json.loads(text)["users"]]


# Stored records an older build's import left, which every reader mends
# (one entry of a name: the owner's, else the first): the record as stored
# beside the owner, the admin adm1 and the observer u1.
TWICE = [
    ("the owner listed again as a disabled admin", [entry("admin", 2, enabled=False)], "admin"),
    ("a user listed twice with two roles", [entry("u1", 3)], "u1"),
]
AS_READ = [("admin", 1), ("adm1", 2), ("u1", 4)]

# (case, the owner's name when the import runs, the archive's owner entries,
#  {importer: (the users then in order, the owner among them, kept as he is,
#              the archive's owners not made owner)})
CASES = [
    ("the same", "admin", ["admin"], {"owner": (["admin", "adm1", "u1"], "admin", False, []),
                                      "admin": (["admin", "adm1", "u1"], "admin", False, [])}),
    ("renamed since", "boss", ["admin"], {"owner": (["admin", "adm1", "u1"], "admin", False, []),
                                          "admin": (["boss", "adm1", "u1"], "boss", True, ["admin"])}),
    ("another name", "admin", ["root2"], {"owner": (["root2", "adm1", "u1"], "root2", False, []),
                                          "admin": (["admin", "adm1", "u1"], "admin", True, ["root2"])}),
    ("none", "admin", [], {"owner": (["admin", "adm1", "u1"], "admin", True, []),
                           "admin": (["admin", "adm1", "u1"], "admin", True, [])}),
    ("two", "admin", ["admin", "root2"], {"owner": (["admin", "adm1", "u1"], "admin", False, ["root2"]),
                                          "admin": (["admin", "adm1", "u1"], "admin", True, ["root2"])}),
    ("none, his name a disabled observer", "admin", [entry("admin", 4, enabled=False)],
     {"owner": (["admin", "adm1", "u1"], "admin", True, []), "admin": (["admin", "adm1", "u1"], "admin", True, [])}),
]


class OwnerImports(unittest.TestCase):
    def test_1_the_owner_applies_his_profile_after_renaming_himself(self):
        baseline()
        owner_uid = account("admin").pw_uid
        self.assertEqual(console_line("smtp server 192.0.2.25", "info name profiled", "config profile add P1 c1"),
                         ["OK\n"] * 3)
        self.assertEqual(console_line("smtp server 192.0.2.26", "info name changed"), ["OK\n"] * 2)
        token = token_of(*ADMIN)
        self.assertEqual(web("POST", "/user_config.fcgi?num=1",
                             {"enabled": True, "name": "boss", "role": "owner", "comment": ""}, token=token), (200, ""))
        answer = console_line("config profile 1 apply", user="boss")[0]
        self.assertEqual(answer, "The owner's name is now admin\nOK\n")
        self.assertEqual(info_name(), "profiled")
        with open(PDU + "smtp.json") as f:
            self.assertIn("192.0.2.25", f.read())
        # His archive applies whole: his name in it comes back, with his own account and password.
        self.assertEqual(users()["admin"]["role"], 1)
        self.assertEqual(account("admin").pw_uid, owner_uid)
        self.assertIsNone(account("boss"))
        self.assertTrue(signin(*ADMIN, next(SOURCES)))

    def test_2_who_imports_what_owner_on_every_road(self):
        for case, owner_then, owners, expected in CASES:
            for road, takes_info, send in ROADS:
                for importer in ("owner", "admin"):
                    what = "%s, %s by the %s" % (case, road, importer)
                    with self.subTest(what):
                        self.check(what, owner_then, owners, expected[importer], road, takes_info, send, importer)

    def test_3_past_the_users_limit_only_the_last_new_users_are_left_out(self):
        # Sixteen users without an owner, by an admin: the owner kept beside
        # them makes seventeen, and the last new one is left out, said so.
        baseline()
        record = [entry("adm1", 2)] + [entry("u%d" % i, 4) for i in range(15)]
        archive = files_of({"pdu/users.json": {"users": record},
                            "pdu/info.json": {"name": "imported", "address": "", "owner": "", "responsible": "",
                                              "installer": ""}})
        done, answer = web_import(*ADMIN_USER, archive)
        self.assertTrue(done, answer)
        self.assertIn("Left out (more than 16 users): u14", answer)
        self.assertEqual(user_names(), ["admin", "adm1"] + ["u%d" % i for i in range(14)])
        self.assertIsNone(account("u14"))
        self.assertEqual(info_name(), "imported")

    def test_4_every_entry_left_out_or_refused_is_named(self):
        # An entry without a role gives nobody rights: a new one is left out,
        # one the controller has keeps his record; the answer names both.
        # More users than the controller holds refuse the archive, saying so.
        no_role = {"name": "nr1", "enabled": True, "passwordIsSet": True, "comment": ""}
        known = dict(no_role, name="adm1")
        past = [entry("admin", 1), entry("adm1", 2)] + [entry("u%d" % i, 4) for i in range(15)]
        for road, takes_info, send in ROADS:
            if road not in ("web import", "user import tftp"):
                continue
            baseline()
            done, answer = send(*ADMIN_USER, files_of({"pdu/users.json": {"users": [entry("admin", 1), known, no_role,
                                                                                     entry("u1", 4)]}}))
            self.assertTrue(done, (road, answer))
            self.assertIn("Left out (no role): adm1, nr1", answer, road)
            self.assertEqual(user_names(), ["admin", "adm1", "u1"], road)
            self.assertEqual(users()["adm1"]["role"], 2, road)
            self.assertIsNone(account("nr1"), road)
            baseline()
            before = users()
            done, answer = send(*ADMIN_USER, files_of({"pdu/users.json": {"users": past}}))
            self.assertFalse(done, road)
            self.assertIn("pdu/users.json lists 17 users, more than the 16 the controller holds", answer, road)
            self.assertEqual(users(), before, road)

    def test_5_a_stored_record_that_lists_a_name_twice_comes_back_on_every_road(self):
        """The record as stored lists a name twice: every export carries it
        as it is read, and comes back by every road, by the owner and by an
        admin; a backup made before (the record as stored) comes back too,
        the entry left out named. The legacy roads carry no users."""
        for case, extra, twice in TWICE:
            baseline()
            answers = console_line("user add u1", "Y")
            self.assertTrue(answers[0].endswith("OK\n"), answers)
            stored = [entry("admin", 1), entry("adm1", 2), dict(entry("u1", 4), passwordIsSet=False)] + extra
            # The same names as the accounts: only the record lists one twice.
            write_json(PDU + "users.json", {"users": stored})
            self.assertEqual(user_names(), [n for n, _ in AS_READ] + [twice], case)
            token = token_of(*ADMIN)
            exports = {
                "web, users": download("/config_export.fcgi", token, {"users": True}),
                "web, whole": download("/config_export.fcgi", token, {g: True for g in (
                    "systems", "devicesInputsAndACS", "power", "network", "protocols", "scripts", "serial",
                    "users")}),
                "console, users": console_export("user export tftp", "adm1"),
                "console, whole": console_export("config export tftp", "admin"),
            }
            for kind, archive in exports.items():
                self.assertEqual(users_listed(member(archive, "pdu/users.json")), AS_READ, (case, kind))
            # The state saved as a profile too, while the record lists the name twice.
            self.assertEqual(web("POST", "/settings_profiles.fcgi",
                                 {"action": "update", "index": 1, "name": "twice", "comment": ""}, token=token),
                             (200, "OK"))
            with open(PROFILE, "rb") as f:
                profile = f.read()
            backup = files_of({"pdu/users.json": {"users": stored}})
            for road, takes_users, send in BACK_ROADS:
                if not takes_users:
                    continue
                archives = [("export", exports["web, whole"], None), ("backup as stored", backup, twice)]
                if road in ("web profile apply", "config profile apply"):
                    archives.append(("profile made then", profile, twice))
                for importer in (("owner", "admin") if road == "web import" else ("admin",)):
                    for kind, archive, named in archives:
                        what = "%s: %s by the %s, %s" % (case, road, importer, kind)
                        with self.subTest(what):
                            write_json(PDU + "users.json", {"users": stored})
                            who = ADMIN if importer == "owner" else ADMIN_USER
                            done, answer = send(*who, archive)
                            self.assertTrue(done, (what, answer))
                            self.assertEqual("Left out (listed twice): %s" % named in answer, named is not None,
                                             (what, answer))
                            self.assertEqual([(n, u["role"]) for n, u in users().items()], AS_READ, what)
                            self.assertTrue(users()["admin"]["enabled"], what)
                            self.assertTrue(signin(*ADMIN, next(SOURCES)), (what, "the owner signs in"))
        baseline()

    def test_6_a_text_past_its_field_comes_back_as_it_is_read(self):
        """A stored text past its field (an older build's), which the reader
        cuts: every export, the legacy one too, carries it cut, and it comes
        back so by every road. A backup made before, from elsewhere than
        this controller's stored text, is still refused."""
        baseline()
        cut = "i" * 50
        write_json(PDU + "info.json", {"name": "stored", "address": "", "owner": "", "responsible": "",
                                       "installer": "i" * 60})
        token = token_of(*ADMIN)
        exports = {"web": download("/config_export.fcgi", token, {"systems": True}),
                   "legacy": download("/export.fcgi", token), "console": console_export("config export tftp", "admin")}
        for kind, archive in exports.items():
            self.assertEqual(json.loads(member(archive, "pdu/info.json"))["installer"], cut, kind)
        for road, takes_users, send in BACK_ROADS:
            if road in ("user import tftp", "web profile apply", "config profile apply"):
                continue
            with self.subTest(road):
                self.assertEqual(console_line("info name other")[0], "OK\n")
                done, answer = send(*ADMIN_USER, exports["legacy" if road == "legacy import" else "web"])
                self.assertTrue(done, (road, answer))
                with open(PDU + "info.json") as f:
                    info = json.load(f)
                self.assertEqual((info["name"], info["installer"]), ("stored", cut), road)
        done, answer = legacy_import(*ADMIN_USER, files_of({"pdu/info.json": {"name": "x", "installer": "i" * 60}}))
        self.assertFalse(done, answer)
        self.assertIn("pdu/info.json: installer is not taken as it stands", answer)

    def check(self, what, owner_then, owners, expected, road, takes_info, send, importer):
        baseline()
        owner_uid = account("admin").pw_uid
        if owner_then != "admin":
            self.assertEqual(web("POST", "/user_config.fcgi?num=1",
                                 {"enabled": True, "name": owner_then, "role": "owner", "comment": ""},
                                 token=token_of(*ADMIN)), (200, ""))
        listed, new_owner, kept, not_owner = expected
        who = (owner_then, OWNER_PASSWORD) if importer == "owner" else ADMIN_USER
        done, answer = send(*who, archive_of(owners, "imported"))
        self.assertTrue(done, (what, answer))
        self.assertEqual(KEPT in answer, kept, (what, answer))
        named = answer.split(NOT_OWNER, 1)[1].split("\n")[0] if NOT_OWNER in answer else None
        self.assertEqual(named, ", ".join(not_owner) or None, (what, answer))
        self.assertEqual(user_names(), listed, what)
        record = users()
        self.assertEqual([n for n, u in record.items() if u["role"] == 1], [new_owner], what)
        self.assertTrue(record[new_owner]["enabled"], what)
        self.assertEqual(record["adm1"]["role"], 2, what)
        for name in OTHER_NAMES:
            made = account(name)
            self.assertEqual(made is not None, name in listed, (what, name))
        self.assertEqual(account(new_owner).pw_uid, owner_uid, (what, "the owner's own account"))
        self.assertTrue(signin(new_owner, OWNER_PASSWORD, next(SOURCES)), (what, "the owner signs in"))
        self.assertEqual(info_name(), "imported" if takes_info else "before", what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
