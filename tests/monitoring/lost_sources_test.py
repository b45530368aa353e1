"""Every kind of source lost at once and back, read as an operator reads it on
every front end: the web's JSON pages (curl), the console (clid), SNMP
(snmpget) and Modbus (pymodbus). While a source is lost no front end shows a
figure of it: a key left out, an empty value or "No data"/"-" on the
console, SNMP's -1 (65535 for a door hub's sensor), a Modbus exception 3 for
a device window, 0 in the own unit's outlet registers. A flag (a flood
sensor's water) reads 0 while lost, nothing set: SNMP tells the loss by the
device's status, Modbus's flood window not at all. Once the source is
back every front end shows the value set on the simulated device while it
was away, not the one it had before. pdusim (the rack with a transfer switch
built in, external devices on lines 2 and 3, 1-Wire thermometers, an HTS-1
sensor), relayd, extdevd, inputd, webd, snmpd, modbusd and clid in one
sandbox."""
import re
import unittest

from pymodbus.client import ModbusTcpClient

from clidkit import cli
from e2ekit import bound, pdusimctl, wait_for, write_json
from lostkit import DEVICES as BASE_DEVICES, INPUT, OTHER_THERMOMETER, PDU, THERMOMETER, Rack
from lostkit import scenario as rack_scenario
from snmpkit import E, get


def scenario():
    """The rack with the built-in switch, with every kind of external device."""
    return rack_scenario(
        "lost-sources",
        [{"type": "ats", "id": "switch", "address": 15, "sw": "1.9", "hw": "2.0", "aVoltage": 231, "bVoltage": 229,
          "current": 6.2, "prior": "A"},
         {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2},
         {"type": "conditioner", "id": "cond", "address": 10, "model": 0, "fields": {"temp0500": 231}},
         {"type": "thermostat", "id": "thermo", "address": 3, "version": 533, "fields": {"intTemp": 215}}],
        [{"type": "expander", "id": "exp", "address": 12, "model": "EXMIX14", "fields": {"ain0": 400}},
         {"type": "doorhub", "id": "hub", "address": 20, "sw": 263}],
        {"onewire.roms": THERMOMETER + " " + OTHER_THERMOMETER, "onewire.%s.temp" % THERMOMETER: 23.5,
         "onewire.%s.temp" % OTHER_THERMOMETER: 27.25, "hts1.192.temp": 22.5, "hts1.192.rh": 41})


# Settings slots (1-based) of the external devices, as the web's device pages number them.
DEVICES = BASE_DEVICES + [
    ("Expander;1;6;1;1;1;2;8;3", {"id": 12, "model": 0, "din": [INPUT % ("In%d" % k, 0) for k in range(1, 5)],
                                  "ain": [INPUT % ("Loop", 0)] + ["ain%d;0;0;0;0;0;2;0" % k for k in range(2, 7)],
                                  "dout": ["out%d;0;0;0;0;0;2;0" % k for k in range(1, 5)]}),
    ("Hub;1;7;1;1;1;2;10;3", {"id": 20, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 9600,
                             "sensors": [{"name": "Air", "enabled": True, "monitoring": True, "template": 2},
                                         {"template": 0}, {"template": 0}]}),
]


# ---- what each front end shows ------------------------------------------------

CONSOLE = ["sensors values", "ats mon a voltage", "load 4", "cpdu 1 bank 1 i"]
MODBUS_WINDOWS = {3584: 1, 4096: 1, 3072: 1, 4608: 1, 5120: 1}  # thermometer, flood, conditioner, thermostat, HTS-1
MODBUS_HOLDING = [3585, 3074, 4614, 5121]
MODBUS_OUTLET_CURRENT = 57 + 3  # outlet 4: the second module's first


def page(path):
    return rack.page(path)


def console_rows(text):
    """The rows of "sensors values" by name: (value, message)."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) == 5 and cells[0].isdigit():
            rows[cells[1]] = (cells[3], cells[4])
    return rows


def modbus_reads():
    client = ModbusTcpClient("127.0.0.1", port=502, timeout=bound(10), retries=0)
    try:
        assert client.connect(), "modbusd's port"
        out = {}
        for address in MODBUS_HOLDING:
            rr = client.read_holding_registers(address, 1, slave=1)
            out[address] = ("exception", rr.exception_code) if rr.isError() else rr.registers[0]
        rr = client.read_input_registers(MODBUS_OUTLET_CURRENT, 1, slave=1)
        out["outlet"] = None if rr.isError() else rr.registers[0]
        return out
    finally:
        client.close()


SNMP = {"ext ats": E + ".12.1.5.1", "flood": E + ".13.1.4.1", "flood status": E + ".13.1.3.1",
        "thermometer": E + ".7.1.4.1",
        "conditioner": E + ".5.1.13.1", "thermostat": E + ".8.1.4.1", "expander": E + ".14.3.1.4.1.1",
        "hub": E + ".15.1.1.11.1", "hts1": E + ".9.1.13.1", "ats": E + ".30.3.0", "outlet": E + ".4.1.6.4",
        "cpdu": E + ".50.3.1.7.1.1"}


def views():
    """One look at every front end."""
    v = {"mon": page("/mon.fcgi"), "power": page("/power_mon.fcgi"), "hts1": page("/hts1_mon.fcgi"),
         "hub": page("/doorhub_mon.fcgi"),
         "values": {n: page("/device-conf-values.fcgi?num=%d" % n) for n in range(1, len(DEVICES) + 1)}}
    answers = cli("admin", *CONSOLE)
    v["console"] = dict(zip(CONSOLE, answers))
    v["rows"] = console_rows(v["console"]["sensors values"])
    names = list(SNMP)
    values = get(*[SNMP[n] for n in names]).splitlines()
    v["snmp"] = {n: int(x) if re.fullmatch(r"-?\d+", x or "") else None for n, x in zip(names, values)}
    v["modbus"] = modbus_reads()
    return v


# Readers: the figure a front end shows, in the device's own unit; None for
# the front end's own "no reading"; MISSING when the view does not show the
# source at all (an answer that is neither, which no wait accepts).
MISSING = "not shown"


def number(text, pattern=r"(-?\d+(?:\.\d+)?)"):
    m = re.search(pattern, text or "")
    return float(m.group(1)) if m else MISSING


def snmp(name, scale=1, none=-1):
    def read(v):
        x = v["snmp"].get(name)
        return MISSING if x is None else None if x == none else x / scale
    return read


def flood_snmp(v):
    """The water flag, which reads 0 while the sensor is lost: its status
    (Warning) says it is."""
    x, status = v["snmp"].get("flood"), v["snmp"].get("flood status")
    return MISSING if x is None else None if status == 1 and x == 0 else float(x)


def modbus(address, scale=1):
    def read(v):
        r = v["modbus"][address]
        if isinstance(r, tuple):
            return None if r[1] == 3 else MISSING  # exception 3: a device without a reading
        return r / scale
    return read


def outlet_modbus(v):
    r = v["modbus"]["outlet"]
    return MISSING if r is None else r / 100 if r else None  # no reading reads 0


def value(slot, key, convert=float):
    def read(v):
        values = v["values"].get(slot)
        return MISSING if values is None else convert(values[key]) if key in values else None
    return read


def row(name, pattern=r"(-?\d+(?:\.\d+)?)"):
    def read(v):
        if name not in v["rows"]:
            return MISSING
        shown, message = v["rows"][name]
        # No figure: a lost source, or one not read yet.
        none = message in ("No connection", "Not evaluated")
        return (None if none else MISSING) if not shown else number(shown, pattern)
    return read


def flood_message(v):
    if "Floor leak" not in v["rows"]:
        return MISSING
    return {"No water": 0.0, "Water detected": 1.0, "No connection": None}.get(v["rows"]["Floor leak"][1], MISSING)


def shown(item, key, lost, scale=1):
    """A figure of a JSON item: None only where the item says it has none."""
    if item is None:
        return MISSING
    if key not in item:
        return None if lost(item) else MISSING
    return item[key] / scale if isinstance(item[key], (int, float)) else number(item[key])


def mon_sensor(uri, pattern):
    def read(v):
        for x in (v["mon"] or {}).get("sensors") or []:
            if x["id"] == uri:
                return number(x["s"], pattern) if x["s"] else None if x["m"] == "No connection" else MISSING
        return MISSING
    return read


def expander_input(v):
    for e in (v["mon"] or {}).get("exp") or []:
        for x in e.get("inputs") or []:
            if x["n"] == "Loop":
                return number(x["s"]) if x["s"] else None if x["m"] == "No connection" else MISSING
    return MISSING


def hub_sensor(v):
    sensors = (v["hub"] or [{}])[0].get("sensors") or [None]
    return shown(sensors[0], "t", lambda x: x["lost"], 10)


def hts1(v):
    return shown((v["hts1"] or [None])[0], "temperature", lambda x: x["lost"], 10)


def outlet_web(v):
    loads = (v["power"] or {"pdu": [{}]})["pdu"][0].get("loads") or []
    return shown(loads[3] if len(loads) > 3 else None, "current", lambda x: x["is_gone"], 100)


def bank_web(v):
    units = (v["power"] or {}).get("pdu") or []
    return shown(units[1]["banks"][0] if len(units) > 1 else None, "current", lambda x: True, 100)


def console_word(line):
    return lambda v: None if v["console"][line] == "No data\n" else number(v["console"][line])


def load_current(v):
    for line in v["console"]["load 4"].splitlines()[1:]:
        cells = [c.strip() for c in line.split("|")]
        if cells[0] == "4":
            return None if cells[2:4] == ["lost", "-"] else number(cells[3])
    return MISSING


class Kind:
    """A source's cycle: its `away` steps (pdusimctl commands, or callables)
    and its `change` while away, then its `back` steps once no front end shows
    a figure of it. `after_kind`: the cycle starts once that one has ended.
    `only_none`: while away, its figure goes straight from the one before to
    none (no other figure shown on the way)."""

    def __init__(self, name, away, back, change, before, after, tolerance, web, console, snmp_, modbus_,
                 after_kind=None, only_none=False):
        self.name, self.away, self.back, self.change = name, away, back, change
        self.before, self.after, self.tolerance = before, after, tolerance
        self.readers = {"web": web, "console": console, "SNMP": snmp_, "Modbus": modbus_}
        self.after_kind, self.only_none = after_kind, only_none


def unit(line, devices):
    """The cables of devices out and back in (each keeps its state)."""
    return [("dev", "unplug", line, d) for d in devices], [("dev", "plug", line, d, "--keep") for d in devices]


def cable(line, device):
    return unit(line, [device])


KINDS = [
    Kind("external transfer switch", *cable(2, "switch"), [("dev", "set", 2, "switch", "a_voltage", 215)], 231, 215,
         0.5,
         value(2, "u_a"), row("Transfer switch", r"A (\d+) V"), snmp("ext ats"), None),
    Kind("flood sensor", *cable(2, "flood"), [("dev", "set", 2, "flood", "leak", 1)], 0, 1, 0,
         value(3, "flood"), flood_message, flood_snmp, None),
    Kind("1-Wire thermometer", [("board", "set", "onewire.roms", OTHER_THERMOMETER)],
         [("board", "set", "onewire.roms", THERMOMETER + " " + OTHER_THERMOMETER)],
         [("board", "set", "onewire.%s.temp" % THERMOMETER, 26)], 23.5, 26, 0.06,
         value(1, "temp"), row("Rack top"), snmp("thermometer", 10), modbus(3585, 10)),
    Kind("conditioner", *cable(2, "cond"), [("dev", "set", 2, "cond", "temp0500", 245)], 23.1, 24.5, 0.06,
         value(4, "it", lambda t: t / 10), row("Cooler", r"In (-?\d+\.\d)"), snmp("conditioner", 10), modbus(3074, 10)),
    Kind("thermostat", *cable(2, "thermo"), [("dev", "set", 2, "thermo", "intTemp", 230)], 21.5, 23, 0.06,
         value(5, "int", number), row("Climate", r"Int (-?\d+\.\d)"),
         snmp("thermostat", 10), modbus(4614, 10)),
    Kind("expander", *cable(3, "exp"), [("dev", "set", 3, "exp", "ain0", 1200)], 4, 12, 0.06,
         expander_input, None, snmp("expander"), None),
    Kind("door hub", *cable(3, "hub"), [("dev", "set", 3, "hub", "temp1", 235)], 22, 23.5, 0.06,
         hub_sensor, None, snmp("hub", 10, 65535), None),
    # Failing already when inputd starts (after a process that had read it):
    # no figure until its first good read, however long it takes to be lost.
    Kind("HTS-1 sensor failing at inputd's start",
         [("board", "set", "hts1.192.mode", "missing"), lambda: rack.restart("inputd")],
         [("board", "set", "hts1.192.mode", "ok")], [("board", "set", "hts1.192.temp", 23)], 22.5, 23, 0.06,
         hts1, row("Humidity"), snmp("hts1", 10), modbus(5121, 10), only_none=True),
    Kind("HTS-1 sensor", [("board", "set", "hts1.192.mode", "missing")], [("board", "set", "hts1.192.mode", "ok")],
         [("board", "set", "hts1.192.temp", 24)], 23, 24, 0.06,
         hts1, row("Humidity"), snmp("hts1", 10), modbus(5121, 10), after_kind="HTS-1 sensor failing at inputd's start"),
    Kind("internal transfer switch", *cable(1, "ats"), [("dev", "set", 1, "ats", "a_voltage", 215)], 231, 215, 0.5,
         mon_sensor(500, r"A (\d+) V"), console_word("ats mon a voltage"), snmp("ats"), None),
    Kind("metering module", *cable(1, "pdu.m2"), [("dev", "set", 1, "pdu.m2", "ch1.current", 1.5)], 0.94, 1.5, 0.06,
         outlet_web, load_current, snmp("outlet", 100), outlet_modbus),
    Kind("cascaded unit", *unit(1, ["cpdu.m0", "cpdu.m1", "cpdu.m2"]),
         [("dev", "set", 1, "cpdu.m0", "ch1.current", 9)], 8.44, 9, 0.06,
         bank_web, console_word("cpdu 1 bank 1 i"), snmp("cpdu", 100), None),
]


def mismatches(expected):
    """What differs from `expected` (kind -> figure, None for none) on one look
    at every front end: a list of texts, empty when all show it."""
    v = views()
    wrong = []
    for k in KINDS:
        for front, read in k.readers.items():
            if read is None:
                continue
            want, got = expected(k), read(v)
            ok = got is None if want is None else isinstance(got, float) and abs(got - want) <= k.tolerance
            if not ok:
                wrong.append("%s on %s: %r, not %r" % (k.name, front, got, want))
    return wrong


def figure_is(got, want, tolerance):
    return got is None if want is None else isinstance(got, float) and abs(got - want) <= tolerance


def run_step(step):
    if callable(step):
        step()
    else:
        assert pdusimctl(*step) == "ok", step


def cycles(timeout):
    """Each kind's cycle at its own pace, all at once: away, no figure on any
    front end, back, the fresh figure on every front end. A figure from before
    the loss shown again once none was shown fails at once; so does any
    figure but the one before and none while away for a kind that asks it.
    Returns what is still not done at the timeout."""
    phase = {k.name: "waiting" for k in KINDS}
    trouble = []

    def step():
        for k in KINDS:
            if phase[k.name] == "waiting" and (k.after_kind is None or phase[k.after_kind] == "done"):
                for command in k.away + k.change:
                    run_step(command)
                phase[k.name] = "away"
        v = views()
        for k in KINDS:
            got = {front: read(v) for front, read in k.readers.items() if read is not None}
            if phase[k.name] == "away":
                if k.only_none:
                    trouble.extend("%s on %s: %r while away" % (k.name, front, g) for front, g in got.items()
                                   if isinstance(g, float) and not figure_is(g, k.before, k.tolerance))
                if all(g is None for g in got.values()):
                    for command in k.back:
                        run_step(command)
                    phase[k.name] = "back"
            elif phase[k.name] == "back":
                if abs(k.before - k.after) > k.tolerance:
                    trouble.extend("%s on %s: the figure from before the loss, %r, after none" % (k.name, front, g)
                                   for front, g in got.items() if figure_is(g, k.before, k.tolerance))
                if all(figure_is(g, k.after, k.tolerance) for g in got.values()):
                    phase[k.name] = "done"
        return trouble or all(p == "done" for p in phase.values())
    try:
        wait_for(step, timeout, "every source away and back")
    except AssertionError:
        pass
    return trouble + ["%s: %s" % (name, p) for name, p in phase.items() if p != "done"]


def all_show(expected, what, timeout):
    last = []

    def right():
        last[:] = mismatches(expected)
        return not last
    try:
        wait_for(right, timeout, what)
    except AssertionError:
        raise AssertionError("%s: %s" % (what, "; ".join(last)))


rack = Rack()


def inputs_settings():
    write_json(PDU + "inputs.json", {"ob": ["Hit;1;0;0;0;0;2;0"],
                                     "din": ["Humidity;1;0;0;0;0;2;7", "din2;0;0;0;0;0;2;9"],
                                     "ain": ["ain1;0;0;0;0;0;2;1", "ain2;0;0;0;0;0;2;1"]})
    write_json(PDU + "inputs/din/1.json", {"temp_warn_low": 10, "temp_warn_high": 35, "temp_alarm_low": 5,
                                          "temp_alarm_high": 40, "temp_hyst": 1, "humid_warn_low": 20,
                                          "humid_warn_high": 65, "humid_alarm_low": 10, "humid_alarm_high": 75,
                                          "humid_hyst": 2})


def setUpModule():
    rack.start(scenario(), DEVICES, programs=("relayd", "extdevd", "inputd"), settings=inputs_settings)
    wait_for(modbus_selected, bound(30), "modbusd's windows selected")


def modbus_selected():
    client = ModbusTcpClient("127.0.0.1", port=502, timeout=bound(10), retries=0)
    try:
        return client.connect() and all(not client.write_register(a, n, slave=1).isError()
                                        for a, n in MODBUS_WINDOWS.items())
    finally:
        client.close()


def tearDownModule():
    rack.stop()


class LostSources(unittest.TestCase):
    def test_no_figure_while_lost_the_fresh_one_after(self):
        # A cycle that follows another starts from that one's figure before.
        first = {k.name: k.before for k in KINDS if k.after_kind is None}
        all_show(lambda k: first[k.after_kind] if k.after_kind else k.before,
                 "every source's figure on every front end", bound(90))
        # An HTS-1 sensor is lost after its thirtieth failed reading (two
        # minutes); lost modules are searched for again once a minute.
        self.assertEqual(cycles(bound(300)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
