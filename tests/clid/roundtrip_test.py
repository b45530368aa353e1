"""Every console view answers, and setting a value to what the view shows
answers OK, on the controller as it is met: an empty /home/system, the rack
of `make run` (the default scenario as its start hooks lay it out) and the
state right after each `config reset` word and each `default` word. No set
of a shown value changes the meaning (the JSON) of a settings file that
existed. Where a reset removed the LAN settings the console gives the
controller an address and `config apply` writes it for eth0; guardd runs on
through every reset that removes its settings. One sandbox for all states,
in order."""
import json
import os
import re
import shlex
import subprocess
import unittest

from clidkit import cli, log_text, one, wait_log
from e2ekit import Process, tree_files

SETTINGS = "/home/system/settings"
# What a set of the shown value may answer: done, or (the console's code 10)
# that the value is already the shown one.
ACCEPTED = ("OK\n", "Requested parameter already has this value\n")
ERRORS = ("Command processing error", "Internal error", "Unknown argument", "Value has a wrong format",
          "You have no permission", "requires an argument", "out of bounds")
PARITY = {"N": "none", "O": "odd", "E": "even"}


def quoted(text):
    return '"%s"' % text if " " in text else text


class Word:
    """A view and the set lines its answer gives: each rule is (pattern, line)
    with the pattern's groups put into the line; a rule whose text is not in
    the view (an empty value) gives no line."""

    def __init__(self, view, *rules, absent=()):
        self.view, self.rules, self.absent = view, rules, absent  # absent: never in the view

    def sets(self, shown):
        lines = []
        for pattern, line in self.rules:
            for m in re.finditer(pattern, shown, re.M):
                groups = [quoted(g) for g in m.groups()]
                lines.append(line(*groups) if callable(line) else line.format(*groups))
        return lines


ADDRESS = r"(\d+\.\d+\.\d+\.\d+)"
WORDS = [
    Word("network", (r"^LAN (\d)\n    IP:    " + ADDRESS, "network ip {} {}"),
         (r"^LAN (\d)\n.*\n    Mask:  " + ADDRESS, "network mask {} {}"),
         (r"^LAN (\d)\n.*\n.*\n    Gate:  " + ADDRESS, "network gate {} {}"),
         (r"^LAN (\d)\n.*\n.*\n.*\n    DHCP:  (on|off)", "network dhcp {} {}"),
         (r"^DNS (\d): " + ADDRESS, "network dns {} {}")),
    Word("snmp", (r"^(v[123]): +(on|off)$", "snmp {} {}"), (r"^Community Read: +(\S+)$", "snmp community read {}"),
         (r"^Community Write: +(\S+)$", "snmp community write {}"), (r"^Seclevel: +(\S+)$", "snmp seclevel {}"),
         (r"^Username: +(\S+)$", "snmp username {}"), (r"^Trap version: +(\d)$", "snmp trap version {}"),
         (r"^Trap community: +(\S+)$", "snmp trap community {}"),
         (r"^Trap server (\d): +(on|off)", "snmp trap server {} {}"),
         (r"^Trap server (\d):.*:(\d+)$", "snmp trap server {} port {}")),
    Word("interface", (r"^ *(\d)\| \S+ *\| (\d+)-", "interface {} baud {}"),
         (r"^ *(\d)\| \S+ *\| \d+-(\d)-", "interface {} datalen {}"),
         (r"^ *(\d)\| \S+ *\| \d+-\d-([NOE])-", lambda n, p: "interface %s parity %s" % (n, PARITY[p])),
         (r"^ *(\d)\| \S+ *\| \d+-\d-[NOE]-(\d)", "interface {} stopbit {}"),
         (r"^ *(\d)\|.*\| *(on|off),", "interface {} transparent {}"),
         (r"^ *(\d)\|.*\| *(?:on|off), *(\d+),", "interface {} transparent timeout {}"),
         (r"^ *(\d)\|.*\| *(?:on|off), *\d+, *(\d+)$", "interface {} transparent port {}")),
    Word("http", (r"^Enable: (on|off)$", "http {}")),
    Word("https", (r"^Enable: (on|off)$", "https {}")),
    Word("modbus", (r"TCP server enabled: +(on|off)$", "modbus tcp {}"),
         (r"RTU server enabled: +(on|off)$", "modbus rtu {}"), (r"TCP server port: +(\d+)$", "modbus tcp port {}"),
         (r"RTU server serial bus: +RS485-(\d)$", "modbus rtu port {}"),
         (r"Modbus address: +(\d+)$", "modbus address {}")),
    Word("syslog", (r"^ *(\d)\| *(\S+) *\|", "syslog {} server {}"), (r"^ *(\d)\|[^|]*\| (\d+) ", "syslog {} port {}"),
         (r"^ *(\d)\|[^|]*\|[^|]*\| (on|off) ", "syslog {} {}")),
    Word("radius", (r"^Server: +(\S+)$", "radius server {}"), (r"^Port: +(\d+)$", "radius port {}"),
         (r"^Secret: +(\S+)$", "radius secret {}")),
    Word("info", (r"^Name: +(\S.*)$", "info name {}"), (r"^Location: +(\S.*)$", "info location {}"),
         (r"^Contact: +(\S.*)$", "info contact {}"), (r"^Responsible: +(\S.*)$", "info responsible {}"),
         (r"^Installer: +(\S.*)$", "info installer {}")),
    Word("guard", (r"^Enabled: +(on|off)$", "guard {}"), (r"^Delay: +(\d+)$", "guard delay {}"),
         (r"^Length: +(\d+)$", "guard length {}")),
    Word("pingwdg", (r"^Server: +(\S+)$", "pingwdg ip {}"), (r"^Interval: +(\d+)$", "pingwdg interval {}"),
         (r"^Retry: +(\d+)$", "pingwdg retry {}"), (r"^ON/OFF: +(on|off)$", "pingwdg {}")),
    Word("tftp", (r"^Server: +(\S+)$", "tftp server {}"), (r"^Port: +(\d+)$", "tftp port {}")),
    Word("smtp", (r"^Server: +(\S+)$", "smtp server {}"), (r"^Port: +(\d+)$", "smtp port {}"),
         (r"^User: +(\S+)$", "smtp user {}"), (r"^Email (\d): +(\S+)$", "smtp email {} {}"),
         (r"^SSL: +(on|off)$", "smtp ssl {}")),
    Word("telnet", (r"^Enable: (on|off)$", "telnet {}"), (r"^Port: (\d+)$", "telnet port {}")),
    Word("time zone", (r"^Timezone: (-?\d+)$", "time zone {}")),
    Word("time ntp", (r"^Server: +(\S+)$", "time ntp server {}"), (r"^Enable: +(on|off)$", "time ntp {}")),
    Word("extlog", (r"^devices: (on|off)$", "extlog devices {}")),
    Word("camera", (r"^\| (\d) \| \S+ *\| \S+ *\| *(\d+) \|", "camera {} fps {}"),
         (r"^\| (\d) \| \S+ *\| (\d+x\d+) ", "camera {} resolution {}"),
         (r"^\| (\d) \|.*\| (yes|no) *\|$", lambda n, on: "camera %s rtsp %s" % (n, "on" if on == "yes" else "off"))),
    Word("device", (r"^ *(\d+)\|.*\| RS485-(\d)$", "device {} port 485-{}"),
         (r"^ *(\d+)\| .{20} \| (on|off) ", "device {} {}"),
         (r"^ *(\d+)\| .{20} \| \S+ +\| (on|off) ", "device {} monitor {}"), absent=("| unknown",)),
    Word("acs traps", (r"^.*\b(on|off)$", "acs traps {}")),
    Word("display"),
    Word("input"),
    Word("scripts"),
    Word("config"),
    Word("user list"),
]

# How a state is made: the console words of each reset.
RESETS = ["config reset", "config reset devices", "config reset power", "config reset network",
          "config reset protocols", "config reset scripts", "config reset serial", "config reset all",
          "device default", "display default", "modbus config default", "acs default"]
# The resets that remove lan.json and guard.json.
NETWORK_RESETS = ("config reset network", "config reset all")
GUARD_RESETS = ("config reset", "config reset devices", "config reset all")
HINT = "Please, apply settings with `config apply` command\n"


def settings_files():
    files = {}
    for path, data in tree_files(SETTINGS).items():
        try:
            files[path] = json.loads(data)
        except ValueError:
            files[path] = data
    return files


def hooks(*names):
    """Runs `make run`'s start hooks (sim/run.d/start) as its inside script does."""
    source = os.environ["PDU_SOURCE_DIR"]
    script = "note() { :; }; have_program() { [[ -x $PDU_BUILD_DIR/bin/$1 ]]; }; build=$PDU_BUILD_DIR; " \
             "scenario=%s; " % shlex.quote(source + "/sim/pdusim/scenarios/default.json")
    script += "".join(". %s; " % shlex.quote("%s/sim/run.d/start/%s" % (source, n)) for n in names)
    subprocess.run(["bash", "-c", script], check=True, stdout=subprocess.DEVNULL)


class RoundTrip(unittest.TestCase):
    def sweep(self, state):
        # A view's sets and the view again in one console session, as an
        # operator would type them (a console run signs in through PAM: a
        # process a line made this test the suite's longest).
        for word in WORDS:
            with self.subTest(state=state, view=word.view):
                shown = one("admin", word.view)
                for error in ERRORS + word.absent:
                    self.assertNotIn(error, shown)
                lines = word.sets(shown)
                before = settings_files()
                answers = cli("admin", *lines, word.view)
                self.assertEqual(len(answers), len(lines) + 1, (lines, answers))
                for line, answer in zip(lines, answers):
                    self.assertIn(answer, ACCEPTED, (line, shown))
                after = settings_files()
                for path, content in before.items():
                    self.assertEqual(after.get(path), content, (lines, path))
                self.assertEqual(answers[-1], shown)

    def address_set(self, state):
        """Without a LAN file the controller has its factory address, and the
        console gives it another one that `config apply` writes for eth0."""
        with self.subTest(state=state, check="address"):
            self.assertIn("LAN 1\n    IP:    192.168.0.100\n    Mask:  255.255.255.0\n    Gate:  192.168.0.1\n"
                          "    DHCP:  off\n", one("admin", "network"))
            self.assertEqual(one("admin", "network ip 1 192.168.0.77"), HINT)
            self.assertEqual(cli("admin", "config apply", "config confirm",
                                 env={"PDU_NETWORK_CONFIRM_SECONDS": "3600"}), ["OK\n", "OK\n"])
            os.remove("/run/pdu/reboot_required")
            with open(SETTINGS + "/interfaces") as f:
                self.assertIn("auto eth0\niface eth0 inet static\n    address 192.168.0.77\n", f.read())
            self.assertIn("IP:    192.168.0.77\n", one("admin", "network"))

    def test_states(self):
        # `config apply` restarts the telnet server: its init script as
        # `make run` installs it.
        os.makedirs("/etc/init.d", exist_ok=True)
        subprocess.run(["install", "-m", "755", os.environ["PDU_SOURCE_DIR"] + "/sim/clid/S52telnet",
                        "/etc/init.d/S52telnet"], check=True)
        # guardd reads guard.json itself: it runs on without one.
        guardd = Process(["guardd"]).start()
        try:
            wait_log("Guard started with globalState")
            self.states(guardd)
            self.assertTrue(guardd.alive())
        finally:
            self.assertEqual(guardd.stop(), 0)

    def states(self, guardd):
        self.sweep("empty")
        hooks("05-factory", "07-network", "15-extdev")
        self.sweep("default")
        for reset in RESETS:
            if reset in GUARD_RESETS:
                # A stored guard setting, which the reset removes.
                mark = len(log_text())
                self.assertEqual(one("admin", "guard delay 31"), "OK\n")
                wait_log("Guard started with globalState", wait_log("Applying new settings", mark))
            mark = len(log_text())
            # The confirmations a word asks for are answered yes.
            answers = cli("admin", reset, "Y")
            self.assertTrue(answers and answers[0].endswith("OK\n"), (reset, answers))
            if reset in GUARD_RESETS:
                wait_log("Guard started with globalState", wait_log("Applying new settings", mark))
                self.assertTrue(guardd.alive(), reset)
            self.sweep(reset)
            if reset in NETWORK_RESETS:
                self.address_set(reset)

if __name__ == "__main__":
    unittest.main(verbosity=2)
