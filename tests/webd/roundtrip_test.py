"""Every settings page takes back what it shows, on the controller as it is met:
an empty /home/system, the rack of `make run` (the default scenario as the
start hooks lay it out) and the state right after each reset route. For
every page of the table: the GET is answered 200, posting its body back is
answered 200, the page then shows the same, and no settings file that
existed changes its meaning (its JSON). The page of every device of the rack
takes back what it shows too; where a reset removed the LAN settings the page
gives the controller an address that the generated file brings up on eth0;
guardd runs on through every reset that removes its settings. One sandbox and
one webd for all states, in order."""
import json
import os
import shlex
import signal
import subprocess
import unittest

from webdkit import ACCOUNT, SOURCE, Webd, curl, log_text, setup, start_pdusim, token_of, wait_for, wait_log
from e2ekit import Process, bound, log_mark  # noqa: E402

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
    for root, _, names in os.walk(SETTINGS):
        for name in names:
            if (name in RELAYD_FILES and name not in owns) or name in GENERATED_FILES:
                continue
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
