"""A lost module's outlet switched from every front end: once relayd has lost
the second module of the own unit (its cable out), a switch or reboot of one
of its outlets is answered as failed by the web, Modbus (exception 4, for a
write of several coils too, which then switches none of them), SNMP and the
console, nothing is saved or switched, and every view (the monitoring page,
SNMP's socketState, the console's table) shows the loss instead of a state.
With the cable back the same switches are done."""
import json
import os
import subprocess
import unittest

from clidkit import cli
from e2ekit import WAIT, curl, log_mark, log_text, read_file, start_pdusim, wait_for, wait_log, write_json
from modbuskit import mbpoll_command, reportfixture, write_modbus_settings
from snmpkit import E, Snmpd, get, set_
from webdkit import Webd, setup, token_of, write_http_settings

PDU = "/home/system/settings/pdu/"
STATE = "/home/system/state/relays.st"
CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rocommunity public
rwcommunity private
"""
# Outlets 7-12 (web and Modbus 6-11) are the second module's ("pdu.m2").
OUTLET = 8
CHANGED = "Relay state has been changed"
snmpd = Snmpd(CONF)
webd = Webd()
services = []
TOKEN = []


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def relays():
    """The relays of both modules on the board, in outlet order."""
    return [sim("dev", "get", "1", module, "relay%d" % k) for module in ("pdu.m1", "pdu.m2") for k in range(1, 7)]


def console_row(outlet):
    """The console's state column of one outlet."""
    for line in cli("admin", "load %d" % outlet)[0].splitlines()[1:]:
        cols = [c.strip() for c in line.split("|")]
        if cols and cols[0] == str(outlet):
            return cols[2]
    return None


def mon_outlet(outlet):
    status, _, body = curl("http://127.0.0.1/mon.fcgi", token=TOKEN[0])
    assert status == 200, (status, body)
    units = json.loads(body)["pdu"]
    return units[0]["loads"][outlet - 1]


def modbus_write(first, *values):
    r = subprocess.run(mbpoll_command("-t", "0", "-r", str(first), "--", *[str(v) for v in values]),
                       capture_output=True, text=True, timeout=WAIT)
    return r.returncode == 0, r.stdout + r.stderr


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup"], check=True)
    setup()
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    write_modbus_settings(tcp=True, port=502, unit=1)
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    wait_log(CHANGED + ",cpduId=0,relayIdx=11,newState=1")
    # The reports modbusd waits for besides relayd's.
    reportfixture({"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
    services.append(subprocess.Popen(["modbusd"]))
    wait_log("Modbus TCP server started")
    snmpd.start()
    snmpd.wait_ready()
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()
    snmpd.stop()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=WAIT)


class LostOutlet(unittest.TestCase):
    def test_every_front_end_refuses_and_every_view_shows_the_loss(self):
        wait_for(lambda: console_row(OUTLET) == "on", WAIT, "outlet %d on" % OUTLET)
        board = relays()
        self.assertEqual(sim("dev", "unplug", "1", "pdu.m2"), "ok")
        try:
            wait_for(lambda: console_row(OUTLET) == "lost", WAIT, "relayd losing the module")
            saved = read_file(STATE)
            mark = log_mark()
            # The views: no state, the loss.
            outlet = wait_for(lambda: (lambda o: o if "s" not in o else None)(mon_outlet(OUTLET)), WAIT,
                              "the monitoring page without the outlet's state")
            self.assertEqual(outlet.get("p"), "Connection lost")
            # The agent's tables follow the report at its next tick.
            wait_for(lambda: get(E + ".4.1.4.%d" % OUTLET) == "2", WAIT, "socketState: lost")
            self.assertEqual(get(E + ".4.1.4.1"), "1", "an outlet of the module that answers")

            # The switches, each refused.
            status, _, body = curl("http://127.0.0.1/loads.fcgi?num=%d&state=true" % (OUTLET - 1), token=TOKEN[0])
            self.assertEqual(status, 500)
            self.assertIn("Outlet is lost", body)
            status, _, body = curl("http://127.0.0.1/loads_reboot.fcgi", method="POST",
                                   data=json.dumps({"num": OUTLET - 1}), token=TOKEN[0],
                                   headers=["Content-Type: application/json"])
            self.assertEqual(status, 500, body)
            self.assertIn("Outlet is lost", body)
            done, out = modbus_write(OUTLET - 1, 0)
            self.assertFalse(done, out)
            self.assertIn("Slave device or server failure", out)
            # Outlets 5 and 6 answer, 7 and 8 do not: none of them is switched.
            done, out = modbus_write(4, 0, 0, 0, 0)
            self.assertFalse(done, out)
            self.assertIn("Slave device or server failure", out)
            self.assertIn("genErr", set_(E + ".4.1.4.%d" % OUTLET, "i", 0))
            for line in ("load %d off" % OUTLET, "load %d reboot" % OUTLET):
                self.assertEqual(cli("admin", line)[0],
                                 "Outlet %d is lost: its module does not answer, nothing was switched\n" % OUTLET)

            self.assertEqual(read_file(STATE), saved, "nothing saved")
            self.assertNotIn(CHANGED, log_text()[mark:])
            self.assertEqual(relays()[:6], board[:6], "the first module's outlets as they were")
        finally:
            self.assertEqual(sim("dev", "plug", "1", "pdu.m2", "--keep"), "ok")
        # relayd would probe the module again a minute later; started anew, it
        # finds it at once and sets every relay as saved.
        relayd = services[1]
        relayd.send_signal(2)
        relayd.wait(timeout=WAIT)
        mark = log_mark()
        services[1] = subprocess.Popen(["relayd"])
        wait_log("Request-thread started", mark)
        wait_for(lambda: console_row(OUTLET) == "on", WAIT, "the module back")
        self.assertEqual(relays(), board, "no refused switch was carried out later")
        # Back: the same switches are done.
        status, _, _ = curl("http://127.0.0.1/loads.fcgi?num=%d&state=true" % (OUTLET - 1), token=TOKEN[0])
        self.assertEqual(status, 200)
        wait_for(lambda: relays()[OUTLET - 1] == "ok 0", WAIT, "outlet %d off" % OUTLET)
        self.assertEqual(cli("admin", "load %d on" % OUTLET)[0], "OK\n")
        wait_for(lambda: relays()[OUTLET - 1] == "ok 1", WAIT, "outlet %d on" % OUTLET)


if __name__ == "__main__":
    unittest.main(verbosity=2)
