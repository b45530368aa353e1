"""Outlet renames over SNMP, the web and the console while relayd rewrites the
power-unit settings itself (a cascaded unit found and the cascade reset, each
ending in relayd's store of sock_conf.json): every name a client was told is
saved stays in the file, and relayd's report (read over SNMP) takes it up."""
import json
import os
import subprocess
import threading
import unittest

from clidkit import cli
from e2ekit import WAIT, log_mark, read_file, start_pdusim, wait_for, wait_log, write_json
from snmpkit import Snmpd, get, set_
from webdkit import Webd, curl, setup, token_of, write_http_settings

PDU = "/home/system/settings/pdu/"
SOCK_CONF = PDU + "sock_conf.json"
ROUNDS = 50
# Who renames which outlet of the own unit (numbered from 1; the web's is the
# first outlet of the first module, which a body of one outlet reaches).
WEB_OUTLET, SNMP_OUTLET, CONSOLE_OUTLET = 1, 6, 12
CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rocommunity public
rwcommunity private
"""
snmpd = Snmpd(CONF)
webd = Webd()
services = []
TOKEN = []


def own_names():
    """The own unit's outlet names in sock_conf.json, in outlet order."""
    unit = json.loads(read_file(SOCK_CONF))["pdu"][0]
    return [load["n"] for module in unit["mdu"] for load in module["loads"]]


def snmp_name(outlet):
    return get("PDU-CONTROLLER-MIB::socketName.%d" % outlet).strip('"')


def rename_web(name):
    body = {"pdu": [{"name": "", "mdu": [{"addr": 1, "loads": [{"n": name, "rt": 2, "wd": False}]}]}]}
    status, _, reply = curl("http://127.0.0.1/sock_conf.fcgi", method="POST", data=json.dumps(body),
                            token=TOKEN[0], headers=["Content-Type: application/json"])
    assert status == 200, (status, reply)


def rename_snmp(name):
    out = set_("PDU-CONTROLLER-MIB::socketName.%d" % SNMP_OUTLET, "s", name)
    assert "STRING: " + name in out, out


def rename_console(name):
    answer = cli("admin", "load %d name %s" % (CONSOLE_OUTLET, name))[0]
    assert answer == "OK\n", answer


def relayd_store(add):
    """A cascade request to relayd that ends in its store of the settings."""
    mark = log_mark()
    assert cli("admin", "cpdu add" if add else "cpdu reset")[0] == "OK\n"
    if add:
        wait_log("New cpdu added in config", mark)
    else:
        wait_log("Resetting all cascade MDU addresses to default", mark)
        wait_for(lambda: len(json.loads(read_file(SOCK_CONF))["pdu"]) == 1, WAIT, "the reset's store")


def at_once(*jobs):
    errors = []
    go = threading.Barrier(len(jobs))

    def run(job):
        try:
            go.wait()
            job()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=run, args=(j,)) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * WAIT)
    assert not errors, errors


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup"], check=True)
    setup()
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    wait_log("Relay state has been changed,cpduId=0,relayIdx=11,newState=1")
    snmpd.start()
    snmpd.wait_ready()
    webd.start()
    TOKEN.append(token_of())
    wait_for(lambda: snmp_name(CONSOLE_OUTLET) not in ("", "No Such Instance currently exists at this OID"), WAIT,
             "the outlets over SNMP")


def tearDownModule():
    webd.stop()
    snmpd.stop()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=WAIT)


class Renames(unittest.TestCase):
    def test_no_name_is_lost_while_relayd_stores_its_units(self):
        for r in range(ROUNDS):
            names = {WEB_OUTLET: "web-%d" % r, SNMP_OUTLET: "snmp-%d" % r, CONSOLE_OUTLET: "con-%d" % r}
            at_once(lambda: rename_web(names[WEB_OUTLET]), lambda: rename_snmp(names[SNMP_OUTLET]),
                    lambda: rename_console(names[CONSOLE_OUTLET]), lambda: relayd_store(r % 2 == 0))
            stored = own_names()
            for outlet, name in names.items():
                self.assertEqual(stored[outlet - 1], name, "round %d: outlet %d in the file" % (r, outlet))
            for outlet, name in names.items():
                wait_for(lambda: snmp_name(outlet) == name, WAIT,
                         "round %d: outlet %d named %s over SNMP" % (r, outlet, name))


if __name__ == "__main__":
    unittest.main()
