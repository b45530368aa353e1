"""A service the supervisor starts again announces only what changed since it
last announced. The system as `make run` starts it (its inside script), with
the services that announce states (inputd, relayd, extdevd, acsd, guardd) and
maild and snmpd, on the default board with a card lock beside the transfer switch,
with an SMTP sink (aiosmtpd) and snmptrapd as the peers. Alarms stand in
every one of them: two leaks, a thermometer over its limit, the transfer
switch's line A low, the lock's door open, a bank over its current, two door
contacts open (one of them an access-control door), the guard alarm with its
signal. Then each service in turn is stopped, one of its
sources changed behind its back, and the service killed (SIGKILL, a crash);
the supervisor starts it again. The new process announces that change once
(log line, mail, notification as the source's flags ask) and nothing that
stood: every other announcement keeps its count."""
import email
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import unittest

SOURCE = os.environ["PDU_SOURCE_DIR"]
STATE = os.environ["PDU_SANDBOX_DIR"]
for kit in ("kit", "snmp"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", kit))
from e2ekit import (WAIT, bound, log_read, log_text, pdusimctl, sigstop, start_system, stop_system,  # noqa: E402
                    wait_for, wait_log, write_json)
from snmpkit import Trapd  # noqa: E402

PDU = "/home/system/settings/pdu/"
MAIL_DIR = os.path.join(STATE, "mail")
SERVICES = ("inputd", "relayd", "extdevd", "acsd", "guardd", "maild", "/usr/sbin/snmpd")
TRAP_PORT = 1162

# What stands once the alarms are raised: each text is announced before the
# first kill, and no restart may announce it again. The alarms come one at a
# time, each once its announcements have reached their peers: the
# notification queue holds ten.
STARTED = ['Door "Cabinet" in unknown lock state', "Relay state has been changed"]
RAISED = [
    # The guard's signal sounds for its time (a second here) and stays off.
    ("dev set 2 flood-floor leak 1", ["Floor leak:Normal -> Alarm", "24 hours group sensor has triggered",
                                      "state changed Normal -> Alarm", "Signal activated", "Alarm enabled",
                                      "Alarm disabled"]),
    ("dev set 3 flood-ups leak 1", ["UPS room leak:Normal -> Alarm"]),
    ("board set onewire.28ff0a1b2c3d4e01.temp 45", ["Rack top:Normal -> Alarm"]),
    ("dev set 2 ats a_voltage 150", ["Transfer switch: Line A low voltage alarm",
                                     "Transfer switch: Active line switched: A -> B",
                                     "Transfer switch:Normal -> Alarm"]),
    ("dev set 2 lock door 1", ["Lock: Opened"]),
    ("board set emeter.0.current 40000", ["PDU channel: 1. Critical current value exceeded"]),
    ("board set gpio.192 1", ["Door:Normal -> Alarm"]),
    ("board set gpio.193 1", ["Cabinet:Normal -> Alarm", 'Door "Cabinet" is opened']),
]
STANDING = STARTED + [t for _, texts in RAISED for t in texts]
LOG, MAIL, TRAP = "log", "mail", "trap"

# One row a service: the board changes made while it is down, the source it
# shows changed then, and what the change announces (the text and its
# outlets, each once); guardd's sources latch, so nothing of them changes
# behind its back.
ROWS = [
    ("extdevd", ["dev set 2 flood-floor leak 0"], "Floor leak", {"Floor leak:Alarm -> Normal": (LOG, MAIL, TRAP)}),
    # A door is no status of its lock: its change is announced against the
    # door the process before announced.
    ("extdevd", ["dev set 2 lock door 0"], "Lock", {"Lock: Closed": (LOG, MAIL, TRAP)}),
    ("inputd", ["board set gpio.192 0"], "Door", {"Door:Alarm -> Normal": (LOG, MAIL, TRAP)}),
    ("relayd", ["board set emeter.0.current 6420"], 0, {"PDU channel: 1. Parameters are normal": (LOG, TRAP)}),
    # The door's contact is inputd's too, which runs on and announces it at once.
    ("acsd", ["board set gpio.193 0"], "Cabinet",
     {'Door "Cabinet" is closed': (LOG, TRAP), "Cabinet:Alarm -> Normal": (LOG, MAIL, TRAP)}),
    ("guardd", [], None, {}),
]

state = {}


def mail_texts():
    texts = []
    for name in os.listdir(MAIL_DIR) if os.path.isdir(MAIL_DIR) else ():
        if re.fullmatch(r"mail-\d+\.json", name):
            with open(os.path.join(MAIL_DIR, name)) as f:
                message = email.message_from_string(json.load(f)["content"])
            texts.append(message.get_payload(decode=True).decode("utf-8", "replace"))
    return texts


def trap_texts():
    """The texts of the notifications snmptrapd took (a text with bytes
    beyond ASCII comes as Hex-STRING, over several lines)."""
    texts = []
    for trap in state["trapd"].text().split("TRAP ")[1:]:
        for kind, value in re.findall(r'= (STRING|Hex-STRING): ("(?:[^"\\]|\\.)*"|[0-9A-F \n]+)', trap):
            if kind == "STRING":
                texts.append(value[1:-1].replace('\\"', '"'))
            else:
                texts.append(bytes.fromhex(value.replace("\n", " ")).decode("utf-8", "replace"))
    return texts


def counts(texts, synced=True):
    """How often each text was announced so far, on each outlet (the log with
    every line sent before the call when synced)."""
    log = (log_text() if synced else log_read())[state["mark"]:]
    mails, traps = mail_texts(), trap_texts()
    return {t: {LOG: log.count(t), MAIL: sum(m.count(t) for m in mails), TRAP: sum(x.count(t) for x in traps)}
            for t in texts}


_markers = [0]


def outlets_drained():
    """Returns once every mail and notification queued before the call has
    reached its peer: a marker sent after them through maild's queue and the
    notification queue arrives after them."""
    _markers[0] += 1
    marker = "outlets marker %d" % _markers[0]
    subprocess.run(["mailqueue", "send", "Marker", marker], check=True)
    wait_for(lambda: subprocess.run(["snmp_trapsend", "9", "4", marker]).returncode == 0, bound(20),
             "room in the notification queue")
    wait_for(lambda: any(marker in m for m in mail_texts()) and any(marker in t for t in trap_texts()), WAIT,
             "the marker mail and notification")


def dump(kind):
    out = subprocess.run(["reportfixture", "dump", kind], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None


def door_states():
    """acsd's answer to a door-state request: name -> (sensor, lock, broken).
    It computes the states (and announces their changes) before it answers."""
    path = "/tmp/announce-test-reply.sock"
    if os.path.exists(path):
        os.unlink(path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(path)
        s.settimeout(bound(3))
        request = bytearray(304)
        struct.pack_into("<i", request, 0, 2)
        request[40] = 1
        request[44:44 + len(path)] = path.encode()
        try:
            s.sendto(bytes(request), "/tmp/acsd-mon.sock")
            data = s.recv(2000)
        except OSError:  # acsd not there (yet), or no answer
            return None
    os.unlink(path)
    doors = {}
    for i in range(data[8]):
        o = 16 + 72 * i
        sensor, lock = struct.unpack_from("<II", data, o + 28)
        doors[data[o + 4:o + 25].split(b"\0")[0].decode()] = (sensor, lock, data[o + 36])
    return doors


def picture(service):
    """What the service shows of each of its sources now, and the report's
    time (None for acsd, whose answer comes from the process that computed
    it). A report is written after what it shows was announced and recorded."""
    if service == "acsd":
        doors = door_states()
        return (doors, None) if doors else None
    kind = {"extdevd": "extdev", "inputd": "inputs", "relayd": "relays", "guardd": "guard"}[service]
    report = dump(kind)
    if not report or not report.get("lastTimeUpdated"):
        return None
    if kind == "extdev":
        shown = {d["name"]: (d["status"], d["state"]) for d in report["device"]}
    elif kind == "inputs":
        shown = {d["name"]: (d["status"], d["state"]) for d in report["dins"]}
    elif kind == "relays":
        shown = dict(enumerate(b["status"] for b in report["pdu"][0]["banks"]))
    else:
        shown = {"status": report["status"], "alarmIsOn": report["alarmIsOn"]}
    return shown, report["lastTimeUpdated"]


def pid_of(service, after=0):
    found = re.findall(r"supervisor: started %s pid (\d+)" % re.escape(service), log_text()[after:])
    return int(found[-1]) if found else None


def setUpModule():
    hooks = "/tmp/announce-hooks"
    os.makedirs(hooks, exist_ok=True)
    for hook in ("05-factory", "10-pdusim", "15-extdev", "55-mail", "55-snmp"):
        os.symlink(os.path.join(SOURCE, "sim", "run.d", "start", hook), os.path.join(hooks, hook))
    # After the factory's files: the inputs (two door contacts, traps and
    # mails on), an access-control door on the second with traps on, the
    # guard's signal time, and snmptrapd as the notification target.
    settings = "/tmp/announce-settings"
    write_json(settings + "/guard.json", {"enabled": False, "alarm": {"delay": 30, "time": 1}})
    write_json(settings + "/inputs.json",
               {"ob": [], "din": ["Door;1;0;1;1;1;2;0", "Cabinet;1;0;1;1;1;2;0"], "ain": []})
    write_json(settings + "/acs.json", {"traps": True, "doors": [
        {"name": "Cabinet", "readers": [], "lock": -1, "sensor": 201, "hasButton": False, "button": -1,
         "device2FA": -1}], "doorGroups": [], "zones": [], "users": []})
    write_json(settings + "/snmp.json", {
        "snmp_enable": True, "snmp_v1": False, "snmp_v2": True, "snmp_v3": False, "snmp_comm_read": "public",
        "snmp_comm_write": "private", "snmp_comm_trap": "public", "snmp_user": "admin", "snmp_auth_pass": "",
        "snmp_enc_pass": "", "snmp_auth": "SHA1", "snmp_enc": "AES", "snmp_sec_lvl": 0, "snmp_trap_format": 1,
        "snmp_traps": ["127.0.0.1;%d;1" % TRAP_PORT, "", "", ""]})
    write_json(settings + "/devices/7.json", {"id": 7, "open_timeout": 8, "cards": "lock.json", "dh": -1,
                                              "device2FA": -1})
    with open(os.path.join(hooks, "20-settings"), "w") as f:
        f.write("cp -a %s/. %s\n" % (settings, PDU))
        # The lock joins the devices the board's start lists.
        f.write("""python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); d["devices"].append(sys.argv[2]); """
                """json.dump(d, open(sys.argv[1], "w"))' %sdevices.json 'Lock;1;7;1;1;1;2;4;2'\n""" % PDU)
    with open(os.path.join(SOURCE, "sim", "pdusim", "scenarios", "default.json")) as f:
        scenario = json.load(f)
    next(l for l in scenario["lines"] if l["line"] == 2)["devices"].append(
        {"type": "cardlock", "id": "lock", "address": 7})
    write_json("/tmp/announce-scenario.json", scenario)
    with open(os.path.join(SOURCE, "sim", "run.d", "services")) as f:
        lines = [l for l in f if not l.startswith("#") and len(l.split(None, 1)) == 2
                 and json.loads(l.split(None, 1)[1])["name"] in SERVICES]
    with open(os.path.join(STATE, "services"), "w") as f:
        f.writelines(lines)
    state["trapd"] = Trapd(port=TRAP_PORT)
    state["trapd"].start()
    state["mark"] = len(log_text())
    state["system"] = start_system(PDU_RUN_HOOKS=hooks, PDU_RUN_RESTART_S="1",
                                   PDU_RUN_SCENARIO="/tmp/announce-scenario.json")


def tearDownModule():
    stop_system(state["system"])
    state["trapd"].stop()


class RestartAnnounces(unittest.TestCase):
    maxDiff = None

    def test_a_crashed_service_announces_only_what_changed_while_it_was_down(self):
        for text in STARTED:
            wait_log(text, state["mark"])
        outlets_drained()
        for command, texts in RAISED:
            self.assertEqual(pdusimctl(*command.split()), "ok", command)
            for text in texts:
                wait_log(text, state["mark"])
            outlets_drained()
        tracked = STANDING + [t for _, _, _, announced in ROWS for t in announced]
        before = counts(tracked)
        for text in ("Floor leak:Normal -> Alarm", "Rack top:Normal -> Alarm", "Transfer switch:Normal -> Alarm"):
            self.assertEqual(before[text], {LOG: 1, MAIL: 1, TRAP: 1}, text)

        for service, changes, changed, announced in ROWS:
            with self.subTest(service=service):
                # Shown, so announced and on record: the kill comes after.
                shown, stamp = wait_for(lambda: picture(service), WAIT, service + "'s picture")
                pid = pid_of(service)
                mark = len(log_text())
                sigstop(pid)
                for command in changes:
                    self.assertEqual(pdusimctl(*command.split()), "ok", command)
                os.kill(pid, signal.SIGKILL)
                wait_log("supervisor: %s is up: first heartbeat" % service, mark, timeout=2 * WAIT)
                self.assertNotEqual(pid_of(service, mark), pid)
                # The new process has looked at every source: it shows each as
                # it stood, the changed one with its change.

                def settled():
                    now = picture(service)
                    if not now or (stamp is not None and now[1] <= stamp) or now[0].keys() != shown.keys():
                        return False
                    return all((now[0][k] != shown[k]) == (k == changed) for k in shown)
                wait_for(settled, WAIT, service + " showing its sources again")
                expected = {t: dict(c) for t, c in before.items()}
                for text, outlets in announced.items():
                    for outlet in outlets:
                        expected[text][outlet] += 1
                    try:
                        wait_for(lambda: all(counts([text], False)[text][o] >= expected[text][o] for o in outlets),
                                 WAIT, "%s announced" % text)
                    except AssertionError:
                        pass  # the comparison below shows it with the rest
                outlets_drained()
                after = counts(tracked)
                self.assertEqual({t: c for t, c in after.items() if c != expected[t]},
                                 {t: c for t, c in expected.items() if c != after[t]}, service)
                before = after


if __name__ == "__main__":
    unittest.main(verbosity=2)
