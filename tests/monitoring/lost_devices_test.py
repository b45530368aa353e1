"""Devices with inputs or channels of their own lost and found again while
their inputs stand in alarm: an expander (four inputs open, a loop of no
template), a door hub (door open, its two sensors within limits), a
conditioner and a thermostat (an alarm raised), a card lock (door open) and
a cascaded unit (a bank over its warning current), beside a transfer switch
and a flood sensor (alarm flags, water), a 1-Wire thermometer and the
built-in transfer switch (an alarm flag). All of them lost at once, then
plugged back as they were:
- while they are lost every front end gives each the one severity of a loss,
  Warning: the web's /mon.fcgi, the console's "sensors" and "ats mon
  status", SNMP's status columns;
- while they are lost SNMP gives their readings as -1 and every flag word,
  state and boolean of theirs as 0, never -1 (the whole tree walked with
  snmpwalk); Modbus's device windows read their flags as 0;
- the event log holds one line per real change of what a device or an input
  shows: a device's loss and return, an input's change at the loss (once)
  and back at the return, nothing of the standing alarms.
pdusim, relayd, extdevd, modbusd, webd, snmpd and clid in one sandbox."""
import re
import unittest

from pymodbus.client import ModbusTcpClient

from clidkit import cli
from e2ekit import bound, log_mark, log_text, pdusimctl, wait_for
from lostkit import DEVICES as BASE_DEVICES, INPUT, OTHER_THERMOMETER, THERMOMETER, Rack
from lostkit import scenario as rack_scenario
from snmpkit import E, get, walk_numeric

# A warning alarm flag of a transfer switch (bits 8 to 12).
SWITCH_WARNING = 256


def scenario():
    """The rack with the built-in switch and a cascaded unit whose bank draws
    more than its warning level, every kind of external device, each with
    an alarm or an input in alarm."""
    def alarms(s):
        for d in s["lines"][0]["devices"]:
            if d["type"] == "ats":
                d["alarms"] = SWITCH_WARNING
            if d["type"] == "cpdu":
                d["modules"][0]["channels"][0]["current"] = 12
    return rack_scenario(
        "lost-devices",
        [{"type": "ats", "id": "switch", "address": 15, "sw": "1.9", "hw": "2.0", "aVoltage": 231, "bVoltage": 229,
          "current": 6.2, "prior": "A", "alarms": SWITCH_WARNING},
         {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2, "leak": True},
         {"type": "conditioner", "id": "cond", "address": 10, "model": 0,
          "fields": {"temp0500": 231, "flag0": 1, "alarm0": 1}},
         {"type": "thermostat", "id": "thermo", "address": 3, "version": 533,
          "fields": {"intTemp": 215, "t1State": 1, "relay1": 1, "alarmsLow": 1}},
         {"type": "cardlock", "id": "lock", "address": 9, "fields": {"door": 1}}],
        [{"type": "expander", "id": "exp", "address": 12, "model": "EXMIX14", "fields": {"ain0": 400}},
         {"type": "doorhub", "id": "hub", "address": 20, "sw": 263}],
        {"onewire.roms": THERMOMETER, "onewire.%s.temp" % THERMOMETER: 23.5}, alarms)


OFF = "%s;0;0;0;0;0;2;0"
HEAD = {"enabled": True, "monitoring": True, "email": True, "snmp": True, "group": 2}
DEVICES = BASE_DEVICES + [
    ("Lock;1;6;1;1;1;2;4;2", {"id": 9, "open_timeout": 8, "cards": "lock6.json", "dh": -1, "device2FA": -1}),
    # Door contacts (template 0) reading open: each input in alarm.
    ("Expander;1;7;1;1;1;2;8;3", {"id": 12, "model": 0, "din": [INPUT % ("In%d" % k, 0) for k in range(1, 5)],
                                  "ain": [INPUT % ("Loop", 0)] + [OFF % ("ain%d" % k) for k in range(2, 7)],
                                  "dout": [OFF % ("out%d" % k) for k in range(1, 5)]}),
    # Its door open (an alarm), its own sensor and an HTS-1 sensor within their limits.
    ("Hub;1;8;1;1;1;2;10;3", {"id": 20, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 9600,
                             "internalNTC": dict(HEAD, name="Inside"), "door": dict(HEAD, name="Front", template=1),
                             "sensors": [dict(HEAD, name="Air", template=2), {"template": 0}, {"template": 0}]}),
]
NAMES = [entry.split(";")[0] for entry, _ in DEVICES]
ON_MON_PAGE = ["Rack top", "Transfer switch", "Floor leak", "Cooler", "Climate", "Lock"]  # the rest under "exp"

UNPLUG = [("dev", "unplug", 2, d) for d in ("switch", "flood", "cond", "thermo", "lock")] + \
    [("dev", "unplug", 3, d) for d in ("exp", "hub")] + \
    [("dev", "unplug", 1, d) for d in ("ats", "cpdu.m0", "cpdu.m1", "cpdu.m2")] + \
    [("board", "set", "onewire.roms", OTHER_THERMOMETER)]
PLUG = [c[:1] + ("plug",) + c[2:] + ("--keep",) for c in UNPLUG[:-1]] + \
    [("board", "set", "onewire.roms", THERMOMETER)]


# ---- what the front ends show ------------------------------------------------

def mon():
    """The devices of /mon.fcgi by name: (severity or colour, message), with
    each expander's and door hub's inputs under "name.input"."""
    p = rack.page("/mon.fcgi") or {}
    shown = {s["n"]: (s["a"], s["m"]) for s in p.get("sensors") or []}
    for e in p.get("exp") or []:
        shown[e["n"]] = (e["color"], e["msg"])
        for i in e.get("inputs") or []:
            name = i["n"] if i["n"].startswith(e["n"] + ".") else e["n"] + "." + i["n"]
            shown[name] = (i["a"], i["m"])
    return shown


def console_states():
    """Each external device's state on the console's "sensors", and the
    built-in switch's status."""
    sensors, ats = cli("admin", "sensors", "ats mon status")
    states = {}
    for line in sensors.splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) == 4 and cells[0].isdigit():
            states[cells[1]] = cells[2]
    states["Internal ATS"] = ats.strip()
    return states


def cascaded_bank_current():
    return get(E + ".50.3.1.7.1.1")


def lost(name, shown):
    return shown.get(name, (None, None))[1] == "No connection"


def all_lost(shown):
    """Every device lost, by the message the web gives it."""
    return all(lost(n, shown) for n in NAMES + ["Internal ATS"]) and cascaded_bank_current() == "-1"


# What each device says once it has answered and been read whole: its
# alarms and its inputs' levels found.
ANSWERING = {"Rack top": "Normal", "Transfer switch": "Alarm", "Floor leak": "Water detected", "Cooler": "Alarm",
             "Climate": "Alarm", "Lock": "Open, locked", "Expander": "Normal", "Hub": "Normal",
             "Internal ATS": "Alarm", "Expander.In1": "Open", "Expander.In4": "Open", "Hub.Front": "Open"}


def all_back(shown):
    """Every device read whole, and the cascaded bank's 12 A (its warning
    announced once it is measured)."""
    return all(shown.get(n, (None, None))[1] == m for n, m in ANSWERING.items()) and \
        cascaded_bank_current() == "1200"


def wait_shown(predicate, timeout, what):
    """Waits until the devices on /mon.fcgi meet `predicate`; the last look
    is in the failure."""
    last = {}

    def met():
        last.update(mon())
        return predicate(last)
    try:
        wait_for(met, timeout, what)
    except AssertionError:
        raise AssertionError("%s: %r" % (what, last))


# Modbus device windows (base, selection) and the registers that carry flags:
# the conditioner's alarm word, the flood sensor's water and alarm, the card
# lock's error, status and open, the thermostat's relays.
MODBUS_FLAGS = [(3072, 1, [6]), (4096, 1, [1, 2]), (4352, 1, [1, 2, 3]), (4608, 1, [7, 8, 9])]


def modbus_flags():
    """{register: value, or ("exception", code)} of every flag register."""
    client = ModbusTcpClient("127.0.0.1", port=502, timeout=bound(10), retries=0)
    try:
        assert client.connect(), "modbusd's port"
        out = {}
        for base, selection, offsets in MODBUS_FLAGS:
            assert not client.write_register(base, selection, slave=1).isError(), base
            for o in offsets:
                rr = client.read_holding_registers(base + o, 1, slave=1)
                out[base + o] = ("exception", rr.exception_code) if rr.isError() else rr.registers[0]
        return out
    finally:
        client.close()


# ---- SNMP columns of a lost device ---------------------------------------------

READING, FLAGS, ALWAYS = "reading", "flags", "always -1"
# Per table (its OID under the enterprise's objects), the columns a lost
# device's row gives as "no reading" (-1) and as nothing set (0); the
# cascaded tables' reserved columns are -1 at all times. The door hub's row
# gives the fallbacks of a hub without a report entry.
COLUMNS = {
    "extTemperatureTable": (".7", {4: READING, 5: FLAGS}),
    "conditionTable": (".5", {6: FLAGS, 7: FLAGS, 13: READING, 14: READING, 15: READING}),
    "thermocontrollerTable": (".8", {4: READING, 5: READING, 6: READING, 7: READING, 8: FLAGS, 9: READING,
                                     10: FLAGS, 11: READING, 12: FLAGS, 13: FLAGS, 14: FLAGS, 15: FLAGS,
                                     16: FLAGS}),
    "lockTable": (".11", {4: FLAGS, 5: FLAGS}),
    "extAtsTable": (".12", {4: FLAGS, 5: READING, 6: READING, 7: READING, 8: READING, 9: READING, 10: READING,
                            11: FLAGS}),
    "varFloodTable": (".13", {4: FLAGS}),
    "doorhubTable": (".15.1", {4: FLAGS}),
    "expanderDinTable": (".14.2", {4: FLAGS}),
    "expanderAinTable": (".14.3", {4: READING, 5: FLAGS}),
    "cpduInfoTable": (".50.1", {5: ALWAYS}),
    "cpduPhaseTable": (".50.2", {5: READING, 6: READING, 7: READING, 8: ALWAYS, 9: ALWAYS, 10: READING}),
    "cpduBankTable": (".50.3", {6: READING, 7: READING, 8: READING, 9: ALWAYS, 10: ALWAYS, 11: READING}),
    "cpduSocketTable": (".50.4", {5: READING, 6: READING, 7: READING, 8: ALWAYS, 9: ALWAYS, 10: READING}),
}
# The built-in transfer switch's scalars (E.30.k.0).
ATS_SCALARS = {2: FLAGS, 3: READING, 4: READING, 5: READING, 6: READING, 7: FLAGS, 8: READING, 9: READING}
# Each device's status column, by table.
STATUS = {"extTemperatureTable": 3, "conditionTable": 3, "thermocontrollerTable": 3, "lockTable": 3,
          "extAtsTable": 3, "varFloodTable": 3, "doorhubTable": 3}


def snmp_table(walk, suffix):
    """{(column, index): value} of a table in a walk."""
    prefix = E + suffix + ".1."
    cells = {}
    for oid, value in walk.items():
        if oid.startswith(prefix):
            column, _, index = oid[len(prefix):].partition(".")
            cells[(int(column), index)] = value
    return cells


# ---- the event log -------------------------------------------------------------

EVENT = re.compile(r"\(F\) (.*)$", re.M)
LEVEL = r"(Normal|Warning|Alarm|Unknown)"
TRANSITION = re.compile(r"^(.+?): ?%s -> %s\b" % (LEVEL, LEVEL))
# The prefixes of every line the devices and the cascaded unit announce.
SOURCES = tuple(NAMES) + ("INTERNAL ATS", "CPDU1", "Relay state has been changed,cpduId=1")


def events(text):
    """The devices' event lines of a log: (element, from, to) for a change of
    status, (None, line) for any other line."""
    out = []
    for line in EVENT.findall(text):
        if not line.startswith(SOURCES):
            continue
        m = TRANSITION.match(line)
        out.append((m.group(1), m.group(2), m.group(3)) if m else (None, line))
    return out


rack = Rack()
SEEN = {}  # what the cycle found: the front ends while lost, the log


def setUpModule():
    rack.start(scenario(), DEVICES)
    cycle()


def pass_after(loop, current=12):
    """Waits for a pass of extdevd and of relayd that began after the call,
    each shown by a value no status depends on: the expander's loop of no
    template (hundredths of a mA), the cascaded bank's current (A, within
    its warning band)."""
    assert pdusimctl("dev", "set", 3, "exp", "ain0", loop) == "ok"
    assert pdusimctl("dev", "set", 1, "cpdu.m0", "ch1.current", current) == "ok"
    wait_for(lambda: get(E + ".14.3.1.4.1.1") == str(loop // 100) and
             cascaded_bank_current() == str(int(current * 100)), bound(60), "a pass")


def cycle():
    """Everything answering, one answer of the expander missed, then every
    device lost at once, then back: what each front end showed while lost,
    and the log."""
    wait_shown(all_back, bound(120), "every device answering, its inputs in alarm")
    # A single missed answer is no loss: nothing of the expander changes.
    assert pdusimctl("dev", "unplug", 3, "exp", "--for", 1) == "ok"
    pass_after(500)
    mark = log_mark()
    for step in UNPLUG:
        assert pdusimctl(*step) == "ok", step
    # Lost after their failures run out: a pass over lines of lost devices
    # takes their time-outs, which a loaded machine stretches.
    wait_shown(all_lost, bound(240), "every device lost")
    rack.snmpd.ticks(2)
    SEEN["mon"], SEEN["console"] = mon(), console_states()
    SEEN["walk"], SEEN["modbus"] = walk_numeric(), modbus_flags()
    for step in PLUG:
        assert pdusimctl(*step) == "ok", step
    wait_shown(all_back, bound(240), "every device back")
    for loop, current in ((700, 12.5), (900, 13)):
        pass_after(loop, current)
    text = log_text()
    SEEN["before"], SEEN["cycle"] = events(text[:mark]), events(text[mark:])


def tearDownModule():
    rack.stop()


class LostDevices(unittest.TestCase):
    def test_one_severity_of_a_loss_on_every_front_end(self):
        shown, console = SEEN["mon"], SEEN["console"]
        for name in ON_MON_PAGE + ["Internal ATS", "Expander.In1", "Expander.Loop", "Hub.Front", "Hub.Inside",
                                   "Hub.Air"]:
            self.assertEqual(shown[name][0], "Warning", "%s on /mon.fcgi: %r" % (name, shown[name]))
        for name in ("Expander", "Hub"):
            self.assertEqual(shown[name][0], 1, "%s's colour on /mon.fcgi: the warning colour" % name)
        for name in NAMES + ["Internal ATS"]:
            self.assertEqual(console.get(name), "Warning", "%s on the console" % name)
        walk = SEEN["walk"]
        for table, column in STATUS.items():
            for (c, index), value in snmp_table(walk, COLUMNS[table][0]).items():
                if c == column:
                    self.assertEqual(value, "1", "%s status of row %s" % (table, index))
        self.assertEqual(walk.get(E + ".30.1.0"), "1", "the built-in switch's status")

    def test_no_flag_state_or_boolean_reads_minus_one_while_lost(self):
        walk = SEEN["walk"]
        note = []
        for table, (suffix, kinds) in COLUMNS.items():
            cells = snmp_table(walk, suffix)
            self.assertTrue(cells, "%s has rows" % table)
            for (column, index), value in sorted(cells.items()):
                kind = kinds.get(column)
                if kind == FLAGS:
                    self.assertEqual(value, "0", "%s column %d row %s" % (table, column, index))
                elif kind in (READING, ALWAYS):
                    self.assertEqual(value, "-1", "%s column %d row %s" % (table, column, index))
                else:
                    self.assertNotEqual(value, "-1", "%s column %d row %s: -1 outside the readings"
                                        % (table, column, index))
            note.append("%s: 0 in %s; -1 in %s" % (
                table, sorted(c for c, k in kinds.items() if k == FLAGS) or "-",
                sorted(c for c, k in kinds.items() if k != FLAGS) or "-"))
        for k, kind in ATS_SCALARS.items():
            self.assertEqual(walk.get(E + ".30.%d.0" % k), "0" if kind == FLAGS else "-1", "scalar .30.%d" % k)
        for register, value in SEEN["modbus"].items():
            self.assertEqual(value, 0, "Modbus register %d" % register)
        print("\nWhile lost: " + "\n            ".join(note))

    def test_found_again_announces_only_real_changes(self):
        # Every line of a change of status goes on from the level announced
        # last, boot included: none announces a change nobody heard begin.
        last = {}
        for element, *rest in SEEN["before"] + SEEN["cycle"]:
            if element is None:
                continue
            was, now = rest
            self.assertNotEqual(was, now, element)
            self.assertEqual(was, last.get(element, "Normal"),
                             "%s: %s -> %s, after %s was announced" % (element, was, now, last.get(element)))
            last[element] = now
        cycle = SEEN["cycle"]
        self.assertEqual([e for e in cycle if e[0] is None], [], "the standing alarms, announced again")
        changes = {}
        for element, *_ in cycle:
            changes[element] = changes.get(element, 0) + 1
        # Each loss and return once: the devices (a device already at
        # Warning for its alarms has neither), each input the loss changes.
        expected = {n: 2 for n in ("Rack top", "Floor leak", "Lock", "Expander", "Hub", "Expander In1",
                                   "Expander In2", "Expander In3", "Expander In4", "Expander Loop", "Hub.Front",
                                   "Hub.Inside", "Hub.Air")}
        self.assertEqual(changes, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
