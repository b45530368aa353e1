"""What the tests of lost sources share: the rack with the built-in transfer
switch and a cascaded unit (pdusim's display-ats scenario) with external
devices on lines 2 and 3, their settings, and the services that read them
(relayd, extdevd and others, modbusd, snmpd with the agent module, webd;
the console runs per command)."""
import json
import os
import subprocess

from clidkit import cli, default_users
from e2ekit import bound, curl, log_mark, reportfixture, start_pdusim, wait_log, write_json
from modbuskit import write_modbus_settings
from snmpkit import Snmpd
from webdkit import Webd, setup, token_of, write_http_settings

SOURCE = os.environ["PDU_SOURCE_DIR"]
PDU = "/home/system/settings/pdu/"
THERMOMETER = "28ff0a1b2c3d4e01"
OTHER_THERMOMETER = "28ff0a1b2c3d4e02"
INPUT = "%s;1;0;1;1;1;2;%d"  # an expander input: name, enabled, traps, mails, monitoring, group, template
# The first five devices' settings (entry, template): a 1-Wire thermometer;
# a transfer switch, a flood sensor, a conditioner and a thermostat on line 2.
DEVICES = [
    ("Rack top;1;1;1;1;1;2;0;0", {"id": THERMOMETER.upper(), "temp_wrn_low": 10, "temp_wrn_high": 35,
                                  "temp_alm_low": 5, "temp_alm_high": 40, "temp_hyst": 1}),
    ("Transfer switch;1;2;1;1;1;0;7;2",
     {"id": 15, "avr_prior": "A", "u_min_a": 180, "u_min_b": 180, "u_max_a": 260, "u_max_b": 260,
      "nonsyn_enable": False, "toggle_prior_on_disp": False, "avr_max_c": 16, "avr_warn_c": 12, "avr_hyst": 1,
      "prior_delay": 5, "qual_sens": "high", "avr_sw": "1.9/2.0", "sound": "all"}),
    ("Floor leak;1;3;1;1;1;0;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600}),
    ("Cooler;1;4;1;1;1;2;2;2", {"id": 10, "model": 0, "turn_on": True, "temp_cold_off": 25,
                                "temp_cold_off_hist": 2, "temp_hot_on": -5, "temp_hot_on_hist": 2,
                                "temp_fan_off": 30}),
    ("Climate;1;5;1;1;1;2;3;2", {"id": 3, "on_off": True}),
]


def scenario(name, line2, line3, board, change=None):
    """The rack's scenario with these devices on lines 2 and 3 and these board
    values, `change` applied to it: its path."""
    with open(SOURCE + "/sim/pdusim/scenarios/display-ats.json") as f:
        s = json.load(f)
    s["lines"][1]["devices"] = line2
    s["lines"][2]["devices"] = line3
    s["board"].update(board)
    if change:
        change(s)
    path = "/tmp/%s.json" % name
    with open(path, "w") as f:
        json.dump(s, f)
    return path


def serial_settings():
    """Line 1 for relayd, lines 2 and 3 at 9600 for the external devices."""
    line = ('{"type":"%s","baud":%d,"parity":0,"stopbit":1,"datalen":8,"port":%d,"transparent":false,'
            '"ro":false,"hw":%d,"tt":1}')
    lines = [line % ("RS485", 115200, 60000, 1), line % ("RS485", 9600, 60001, 2), line % ("RS485", 9600, 60002, 2),
             line % ("RS232", 9600, 60003, 2)]
    with open(PDU + "serial.json", "w") as f:
        f.write('{"serial":[' + ",".join(lines) + "]}")


class Rack:
    """The board on a scenario with its devices' settings (entry, template),
    the services running, a signed-in web token, the cascaded unit added."""

    def __init__(self):
        self.snmpd = Snmpd("dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\nrocommunity public\n")
        self.webd = Webd()
        self.services = []
        self.programs = {}
        self.token = None

    def start(self, path, devices, programs=("relayd", "extdevd"), settings=None):
        """`settings`: writes more settings before the services start."""
        subprocess.run(["pdufactory", "--scenario", path], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([SOURCE + "/sim/clid/setup"], check=True)
        setup()
        default_users()
        write_http_settings(http=True, logout=600)
        write_modbus_settings(tcp=True, port=502, unit=1)
        serial_settings()
        os.makedirs(PDU + "devices", exist_ok=True)
        for n, (_, template) in enumerate(devices, 1):
            write_json(PDU + "devices/%d.json" % n, template)
        write_json(PDU + "devices.json", {"devices": [entry for entry, _ in devices]})
        if settings:
            settings()
        self.services.append(start_pdusim(path))
        mark = log_mark()
        for program in programs:
            self.programs[program] = subprocess.Popen([program])
            self.services.append(self.programs[program])
        wait_log("Relays state have been restored", mark)
        reportfixture({"report": "guard"})
        self.services.append(subprocess.Popen(["modbusd"]))
        self.snmpd.start()
        self.snmpd.wait_ready()
        self.webd.start()
        self.token = token_of()
        mark = log_mark()
        assert cli("admin", "cpdu add")[0] == "OK\n"
        wait_log("New cpdu added in config", mark, timeout=bound(40))

    def page(self, path):
        """A JSON page, None when it is not answered."""
        status, _, body = curl("http://127.0.0.1" + path, token=self.token)
        return json.loads(body) if status == 200 else None

    def restart(self, program):
        """A service ended (as by a crash) and started again."""
        old = self.programs[program]
        old.kill()
        old.wait(timeout=bound(30))
        self.services.remove(old)
        self.programs[program] = subprocess.Popen([program])
        self.services.append(self.programs[program])

    def stop(self):
        self.webd.stop()
        self.snmpd.stop()
        for p in reversed(self.services):
            if p.poll() is None:
                p.send_signal(2)
                p.wait(timeout=bound(30))
