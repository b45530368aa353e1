"""Every settings page takes back what it shows, on the controller as it is met:
an empty /home/system, the rack of `make run` (the default scenario as the
start hooks lay it out) and the state right after each reset route, and a settings tree
holding values an older build or an SNMP set stored that today's rules
refuse. For every page of the table: the GET is answered 200, posting its
body back is answered 200, the page then shows the same, and no settings
file that existed changes its meaning (its JSON; its bytes where it holds
bytes that are no UTF-8). The page of every device of the rack
takes back what it shows too; where a reset removed the LAN settings the page
gives the controller an address that the generated file brings up on eth0;
guardd runs on through every reset that removes its settings. In the tree of
stored values the pages show what is no UTF-8 as U+FFFD and each bad value,
changed from the web, the console or SNMP, is refused with its field named.
One sandbox and one webd for all states, in order."""
import json
import os
import shlex
import signal
import subprocess
import unittest

from webdkit import ACCOUNT, SOURCE, Webd, curl, log_text, setup, start_pdusim, token_of, wait_for, wait_log
from e2ekit import Process, bound, log_mark, tree_files, write_file  # noqa: E402
from clidkit import BAD_VALUE, NOTICE, PROMPT
from snmpkit import E, Snmpd, answers, set_, snmp
from snmpkit import get as snmp_get

BASE = "http://127.0.0.1"
SETTINGS = "/home/system/settings"


def device_list(shown):
    return {"devices": shown["devices"]}


def serial_lines(shown):
    return shown


def user_one(shown):
    return {k: shown[k] for k in ("name", "role", "comment") if k in shown}


class Page:
    """A settings page: its GET path, its POST path (the same unless given)
    and how the shown JSON becomes the body posted back (as it is unless
    given); `same` lists the keys whose values must read back unchanged
    (all when None), `skip` the states where the page is left out."""

    def __init__(self, path, post=None, body=None, same=None, skip=(), restarts=False, owns=()):
        self.path, self.post, self.body, self.same, self.skip = path, post or path, body, same, skip
        self.owns = owns  # files of relayd's that this page writes
        self.restarts = restarts  # a save restarts the servers: the next request waits for them

    def __repr__(self):
        return self.path


PAGES = [
    Page("/info.fcgi"),
    Page("/time.fcgi", same=("timezone", "inactive")),
    Page("/lan.fcgi"),
    Page("/serial.fcgi", body=serial_lines, owns=("serial.json",)),
    Page("/alarm.fcgi"),
    Page("/protocols/http_https.fcgi", restarts=True),
    Page("/protocols/radius.fcgi"),
    Page("/protocols/sntp.fcgi"),
    Page("/protocols/syslog.fcgi"),
    Page("/protocols/telnet.fcgi"),
    Page("/protocols/tftp.fcgi"),
    Page("/protocols/watchdog.fcgi"),
    Page("/protocols/snmp.fcgi"),
    Page("/protocols/smtp.fcgi"),
    Page("/protocols/modbus.fcgi"),
    Page("/devices.fcgi", body=device_list),
    # The inputs record holds fewer inputs than the default rack's model has
    # (its capacity is another change's): the rack's own list is left out.
    Page("/inputs.fcgi", skip=("default",)),
    Page("/internal_ats_conf.fcgi"),
    Page("/camera_config.fcgi"),
    Page("/acs_config.fcgi"),
    Page("/sock_conf.fcgi", owns=("sock_conf.json",)),
    # No unit of the empty controller has banks yet.
    Page("/phc_conf.fcgi?pdu=0&num=0", skip=("empty",), owns=("led_levels.json",)),
    Page("/user_config.fcgi?num=1", body=user_one),
]


# relayd writes these as it takes up changes and its units (the line it
# reserves, the units' outlets, levels and banks): only their own pages are
# held to them.
RELAYD_FILES = ("serial.json", "sock_conf.json", "led_levels.json", "banks.json")
# The network files a LAN write generates from lan.json and the board's MAC
# address (which the factory's files bring): lan.json holds their meaning.
GENERATED_FILES = ("interfaces", "resolv.conf")


def settings_files(owns=()):
    """Every settings file as its JSON (its text when it is no JSON)."""
    files = {}
    for path, data in tree_files(SETTINGS).items():
        name = os.path.basename(path)
        if (name in RELAYD_FILES and name not in owns) or name in GENERATED_FILES:
            continue
        try:
            files[path] = json.loads(data)
        except ValueError:
            files[path] = data
    return files


webd = Webd()
TOKEN = []


def in_session(request):
    """A request of the session. A session runs out after a few seconds
    here: when webd has logged a logout since the session began and answers
    that its token is no longer valid, the session ran out at its idle time
    (on a crowded machine one slow request can take that long) and the
    request is made once more in a fresh one."""
    status, body = request()
    if status == 403 and "Invalid token" in body and "User logout:" in log_text()[TOKEN[1]:]:
        sign_in()
        status, body = request()
    return status, body


def get(path):
    return in_session(lambda: curl(BASE + path, token=TOKEN[0])[::2])


def post(path, data):
    return in_session(lambda: curl(BASE + path, method="POST", data=data, token=TOKEN[0],
                                   headers=["Content-Type: application/json"])[::2])


def across_restart(request, mark):
    """A request that found no server because webd was restarting its servers
    (it does so when a reset changes the web settings, a moment after the
    reset) is made again once they are up."""
    status, body = request()
    if status is None and "HTTP/HTTPS settings changed, restarting servers" in log_text()[mark:]:
        webd.wait_restart(mark, "HTTP server started")
        status, body = request()
    return status, body


def sign_in(since=None):
    """Signs in again; with since (a log mark taken before a reset), across a
    restart of the web servers that the reset brought."""
    mark = log_mark()
    if since is None:
        TOKEN[:] = [token_of(), mark]
        return
    status, body = across_restart(
        lambda: curl(BASE + "/auth.fcgi", data="login=%s&password=%s" % tuple(ACCOUNT))[::2], since)
    assert status == 200, (status, body)
    TOKEN[:] = [json.loads(body)["token"], mark]


def hooks(*names):
    """Runs `make run`'s start hooks (sim/run.d/start) as its inside script does."""
    script = "note() { :; }; have_program() { [[ -x $PDU_BUILD_DIR/bin/$1 ]]; }; build=$PDU_BUILD_DIR; " \
             "scenario=%s; " % shlex.quote(SOURCE + "/sim/pdusim/scenarios/default.json")
    script += "".join(". %s; " % shlex.quote("%s/sim/run.d/start/%s" % (SOURCE, n)) for n in names)
    subprocess.run(["bash", "-c", script], check=True, stdout=subprocess.DEVNULL)


class Board:
    """pdusim on the default scenario and relayd, which makes the power units' files."""

    def __init__(self):
        self.sim = start_pdusim()
        self.relayd = None

    def start_relayd(self):
        mark = webd.restart_mark()
        self.relayd = subprocess.Popen(["relayd"])
        wait_log("RELAYS: Started", mark)
        self.settled()

    @staticmethod
    def settled():
        """relayd has made its files again (after a start or a reset of them)."""
        wait_for(lambda: all(os.path.exists(SETTINGS + "/pdu/" + f) for f in ("sock_conf.json", "led_levels.json")),
                 what="relayd's sockets settings and levels")

    def stop_relayd(self):
        self.relayd.send_signal(signal.SIGINT)
        assert self.relayd.wait(timeout=bound(30)) == 0

    def stop(self):
        self.stop_relayd()
        self.sim.send_signal(signal.SIGINT)
        self.sim.wait(timeout=bound(30))


board = []


def setUpModule():
    setup()
    os.environ["PDU_NETWORK_CONFIRM_SECONDS"] = "3600"
    board.append(Board())
    board[0].start_relayd()
    webd.start()
    sign_in()


def tearDownModule():
    assert webd.stop() == 0
    board[0].stop()


class RoundTrip(unittest.TestCase):
    def sweep(self, state):
        for page in PAGES:
            if state in page.skip:
                continue
            with self.subTest(state=state, page=page.path):
                since = webd.restart_mark()
                status, shown = across_restart(lambda: get(page.path), since)
                self.assertEqual(status, 200, shown)
                value = json.loads(shown)
                data = json.dumps(page.body(value) if page.body else value)
                before = settings_files(page.owns)
                mark = webd.restart_mark()
                status, answer = across_restart(lambda: post(page.post, data), since)
                self.assertIn(status, (200, 303), answer)
                if page.restarts:
                    webd.wait_restart(mark, "HTTP server started")
                after = settings_files(page.owns)
                for path, content in before.items():
                    self.assertEqual(after.get(path), content, path)
                status, again = get(page.path)
                self.assertEqual(status, 200, again)
                again = json.loads(again)
                if page.same:
                    again, value = ({k: v.get(k) for k in page.same} for v in (again, value))
                self.assertEqual(again, value)
            # A network write asks for a confirmation: signing in again gives it.
            sign_in()

    def test_states(self):
        # guardd reads guard.json itself: it runs on through every reset that removes it.
        guardd = Process(["guardd"]).start()
        try:
            wait_log("Guard started with globalState")
            self.states(guardd)
            self.assertTrue(guardd.alive())
        finally:
            self.assertEqual(guardd.stop(), 0)

    def states(self, guardd):
        self.sweep("empty")
        # The rack as `make run` delivers it: the factory's files before relayd starts.
        board[0].stop_relayd()
        hooks("05-factory", "07-network", "15-extdev")
        board[0].start_relayd()
        # The session of the last page may have run out meanwhile.
        sign_in()
        self.sweep("default")
        self.device_pages("default", 1)
        mark = self.guard_stored()
        status, body = get("/reset_settings.fcgi")
        self.assertEqual(status, 200, body)
        self.guard_runs(guardd, mark)
        Board.settled()
        sign_in()
        self.sweep("reset")
        for group in ("systems", "devicesInputsAndACS", "power", "network", "protocols", "scripts", "serial",
                      "users"):
            mark = self.guard_stored() if group == "devicesInputsAndACS" else None
            since = webd.restart_mark()
            status, body = post("/config_reset.fcgi", json.dumps({group: True}))
            self.assertEqual(status, 200, (group, body))
            if mark is not None:
                self.guard_runs(guardd, mark)
            Board.settled()
            sign_in(since)
            self.sweep("reset " + group)
            if group == "network":
                self.address_set()
        self.new_devices()

    def guard_stored(self):
        """A changed guard setting stored (and taken up by guardd) before a
        reset that removes it; where the log goes on from."""
        sign_in()
        mark = log_mark()
        self.assertEqual(post("/alarm.fcgi", json.dumps({"delay": 31, "time": 60}))[0], 200)
        wait_log("Guard started with globalState", wait_log("Applying new settings", mark))
        # A session runs out after seconds here: a fresh one for the reset.
        sign_in()
        return log_mark()

    def guard_runs(self, guardd, mark):
        """The reset removed guard.json: guardd takes the defaults up and runs on."""
        wait_log("Guard started with globalState", wait_log("Applying new settings", mark))
        self.assertTrue(guardd.alive())

    def address_set(self):
        """Without a LAN file the page shows the factory address of the first
        port and takes another one, which the generated file brings up on eth0."""
        sign_in()
        status, shown = get("/lan.fcgi")
        self.assertEqual(status, 200, shown)
        shown = json.loads(shown)
        self.assertEqual(shown["iface"][0], {"ip": "192.168.0.100", "mask": "255.255.255.0", "gate": "192.168.0.1",
                                             "dhcp": False})
        shown["iface"][0]["ip"] = "192.168.0.78"
        status, answer = post("/lan.fcgi", json.dumps(shown))
        self.assertEqual(status, 303, answer)
        status, again = get("/lan.fcgi")
        self.assertEqual(json.loads(again)["iface"][0]["ip"], "192.168.0.78")
        with open(SETTINGS + "/interfaces") as f:
            self.assertIn("auto eth0\niface eth0 inet static\n    address 192.168.0.78\n", f.read())
        sign_in()

    def device_pages(self, state, first):
        """The page of every device from `first` on takes back what it shows."""
        status, shown = get("/devices.fcgi")
        count = len(json.loads(shown)["devices"])
        for num in range(first, count + 1):
            with self.subTest(state=state, device=num):
                status, shown = get("/device-conf.fcgi?num=%d" % num)
                self.assertEqual(status, 200, shown)
                status, answer = post("/device-conf.fcgi?num=%d" % num, shown)
                self.assertEqual(status, 200, (answer, shown))
                status, again = get("/device-conf.fcgi?num=%d" % num)
                self.assertEqual(json.loads(again), json.loads(shown))

    def new_devices(self):
        """A device of each template, just added: its page takes back what it shows."""
        status, shown = get("/devices.fcgi")
        devices = json.loads(shown)["devices"]
        for template in range(11):
            devices.append({"name": "New %d" % template, "enable": 0, "snmp": 0, "smtp": 0, "show": 0, "group": 2,
                            "template": template, "port": 0 if template == 0 else 2})
        status, answer = post("/devices.fcgi", json.dumps({"devices": devices}))
        self.assertEqual(status, 200, answer)
        self.device_pages("new", len(devices) - 10)


# A settings tree as an older build or an SNMP set of one left it. 0xFC and
# 0xDF are "ü" and "ß" in ISO 8859-1: no UTF-8 (held here as Python's
# surrogate escapes, written as the bytes).
PDU = SETTINGS + "/pdu/"
LATIN1 = "\udcfcber"
SHOWN = "\ufffdber"
STREET = "Stra\udcdfe 5"
PAGE_STREET = "Stra\ufffde 5"


def raw_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8", "surrogateescape"))


def write_raw_json(path, value):
    write_file(path, json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "surrogateescape"))


def renamed(entry, name):
    """A list file's entry ("name;flags...") with another name."""
    return name + entry[entry.index(";"):]


def outlets(conf):
    """The own unit's outlet entries of the outlets file, in outlet order."""
    return [load for mdu in conf["pdu"][0]["mdu"] for load in mdu["loads"]]


def stored_fixture():
    conf = raw_json(PDU + "sock_conf.json")
    outlets(conf)[1]["n"] = "Bell\x07"
    outlets(conf)[6]["n"] = LATIN1
    write_raw_json(PDU + "sock_conf.json", conf)
    inputs = raw_json(PDU + "inputs.json")
    inputs["din"][0] = renamed(inputs["din"][0], "Door\x07bell")
    inputs["din"][1] = renamed(inputs["din"][1], LATIN1)
    write_raw_json(PDU + "inputs.json", inputs)
    devices = raw_json(PDU + "devices.json")
    devices["devices"][0] = renamed(devices["devices"][0], "Rack\x1b1")
    write_raw_json(PDU + "devices.json", devices)
    write_raw_json(PDU + "info.json", {"name": STREET, "address": "Hall\r2", "owner": "ops", "responsible": "",
                                       "installer": ""})
    snmp_conf = raw_json(PDU + "snmp.json")
    snmp_conf.update({"snmp_v3": True, "snmp_sec_lvl": 2, "snmp_auth_pass": "", "snmp_enc_pass": ""})
    write_raw_json(PDU + "snmp.json", snmp_conf)
    users = raw_json(PDU + "users.json")
    users["users"][0]["comment"] = "caf\udce9"
    write_raw_json(PDU + "users.json", users)


def raw_get(path):
    """The page's body as webd sent it: its bytes must be UTF-8."""
    out = subprocess.run(["curl", "-s", "--max-time", "%g" % bound(20), "-H", "Cookie: jwt=" + TOKEN[0], BASE + path],
                         capture_output=True, check=True).stdout
    return json.loads(out.decode("utf-8"))


def console(line):
    """One console line as the admin types it: each control character after
    Ctrl-V (the line editor takes the next key as it is), other bytes as
    they are, in a session without a locale (the board's), where the line
    editor hands on every byte. Its answer (the console shows no bytes that
    are no UTF-8)."""
    typed = "".join("\x16" + c if ord(c) < 0x20 else c for c in line)
    p = subprocess.run(["clid"], input=(typed + "\n").encode("utf-8", "surrogateescape"), capture_output=True,
                       env=dict(os.environ, USER=ACCOUNT[0], LANG="C"), timeout=bound(30))
    assert p.returncode == 0, p.stderr
    # The echo of the line after the prompt, then the answer.
    # (The line editor's echo holds the bytes as typed.)
    answer = PROMPT.split(p.stdout.decode("utf-8", "replace"))[1].partition("\n")[2]
    return NOTICE.sub("", answer)


class StoredValues(unittest.TestCase):
    """Values today's rules refuse, stored before: every page loads them and
    saves unchanged; each changed from a front end is refused, its field named."""

    def test_stored_values(self):
        board[0].stop_relayd()
        stored_fixture()
        board[0].start_relayd()
        sign_in()
        RoundTrip.sweep(self, "stored")
        sign_in()
        shown = raw_get("/sock_conf.fcgi")
        self.assertEqual([o["n"] for o in outlets(shown)][1:7:5], ["Bell\x07", SHOWN])
        shown = raw_get("/inputs.fcgi")
        self.assertEqual([d["name"] for d in shown["din"][:2]], ["Door\x07bell", SHOWN])
        self.assertEqual(raw_get("/info.fcgi")["name"], PAGE_STREET)
        self.assertEqual(raw_get("/user_config.fcgi?num=1")["comment"], "caf\ufffd")
        self.web_refusals()
        self.console_refusals()
        self.snmp_refusals()

    def web_refusals(self):
        def outlet(page, name):
            outlets(page)[1]["n"] = name

        def din(page, name):
            page["din"][0]["name"] = name

        def level(page, value):
            page["snmp_sec_lvl"] = value

        cases = [
            ("/sock_conf.fcgi", outlet, "Bell\x08", "Invalid parameter: pdu[0].mdu[0].loads[1].n"),
            ("/inputs.fcgi", din, "Door\x01", "Bad inputs name format: din[0].name"),
            ("/info.fcgi", lambda p, v: p.update(address=v), "Hall\r3", "Invalid parameter: address"),
            ("/devices.fcgi", lambda p, v: p["devices"][0].update(name=v), "Rack\x1b2",
             "Bad device name format: devices[0].name"),
            ("/protocols/snmp.fcgi", level, 3, "Invalid parameter: snmp_auth_pass"),
            ("/user_config.fcgi?num=1", lambda p, v: p.update(comment=v), "caf\x07", "Invalid parameter: comment"),
        ]
        before = settings_files(RELAYD_FILES)
        for path, change, value, text in cases:
            with self.subTest(web=path):
                status, page = get(path)
                self.assertEqual(status, 200, page)
                page = json.loads(page)
                change(page, value)
                body = device_list(page) if path == "/devices.fcgi" else user_one(page) if "user_" in path else page
                self.assertEqual(post(path, json.dumps(body)), (400, text + "\n"))
        # Bytes that are no UTF-8 are refused before any field.
        self.assertEqual(post("/info.fcgi", json.dumps({"name": STREET}, ensure_ascii=False))[0], 400)
        self.assertEqual(settings_files(RELAYD_FILES), before)

    def console_refusals(self):
        before = settings_files(RELAYD_FILES)
        # Other values than the stored ones (a value as stored would be no change).
        for line, answer in (("load 7 name " + LATIN1 + "2", BAD_VALUE), ("load 2 name Bell\x08", BAD_VALUE),
                             ("input din 1 name Door\x01", "Bad input name format\n"),
                             ("input din 2 name " + LATIN1 + "2", "Bad input name format\n"),
                             ("info name " + STREET + "0", BAD_VALUE)):
            with self.subTest(console=line):
                self.assertEqual(console(line), answer)
        self.assertEqual(settings_files(RELAYD_FILES), before)
        # The same file's other fields change: SNMP v2 beside v3 without pass phrases.
        for line in ("snmp v2 off", "snmp v2 on"):
            self.assertEqual(console(line), "OK\n", line)

    def snmp_refusals(self):
        snmpd = Snmpd("dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\nrocommunity public\n"
                      "rwcommunity private\n")
        snmpd.start()
        try:
            snmpd.wait_ready()
            # socketName.7, dinName.2, controllerName: the bytes an older agent stored.
            oids = (E + ".4.1.3.7", E + ".2.1.2.2", E + ".1.3.0")
            for oid in oids:
                wait_for(lambda: answers(snmp_get(oid)), bound(30), oid + " served")
            before = settings_files(RELAYD_FILES)
            for oid in oids:
                with self.subTest(snmp=oid):
                    out = set_(oid, "x", "FC 62 65 72")
                    self.assertIn("badValue", out)
                    self.assertIn("Failed object: " + oid.replace(".1.3.6.1.4.1", "iso.3.6.1.4.1"), out)
            self.assertEqual(settings_files(RELAYD_FILES), before)
            # A name of 19 bytes reads back whole (the tools print 16 bytes a line).
            self.assertIn("STRING:", set_(E + ".4.1.3.3", "s", "\u20ac" * 6 + "x"))
            wait_for(lambda: "".join(snmp("snmpget", "-Ox", E + ".4.1.3.3").split("Hex-STRING:")[-1].split())
                     == ("E282AC" * 6 + "78"), bound(20), "the whole name in the socket table")
        finally:
            snmpd.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
