"""The console's time, network and interface words: tables of lines as each
role (answer, the files' sha256 before and after, audit lines); the same
change through the web page leaves the same bytes; the clocks are set on
pdusim's board, `config apply` takes a new address up through the network
confirmation program, relayd bridges a line the console made transparent."""
import json
import math
import os
import socket
import subprocess
import time
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, cli, default_users, log_mark, log_text, one, sha, sim,
                     start_pdusim, wait_for, wait_log)
from e2ekit import beat, bound, settle  # noqa: E402
import webdkit
from protocols_test import ReadOnlySettings, Table, same_bytes, standins
import protocols_test

PDU = "/home/system/settings/pdu/"
LAN = PDU + "lan.json"
SERIAL = PDU + "serial.json"
NTP = PDU + "sntp.json"
TZ = "/home/system/settings/TZ"
PROCESSING = "Command processing error\n"
NOT_SUPPORTED = "Command is not supported yet\n"
HINT = "Please, apply settings with `config apply` command\n"
BASE = "http://127.0.0.1"
LAN_START = {"activeIfaceNum": 1, "iface": [
    {"ip": "192.168.0.100", "mask": "255.255.255.0", "gate": "192.168.0.1", "dhcp": False, "ipv6Enabled": False,
     "ipv6Dhcp": False, "ipv6": "2001:db8::10", "ipv6mask": 64, "ipv6gw": "2001:db8::1"}],
    "bridged": False, "dns": ["192.168.0.1", ""]}
services = []



def text(path):
    with open(path) as f:
        return f.read()

def confirm_within(seconds):
    """The environment of a network apply whose confirmation period is a calm
    machine's `seconds`, stretched as a beat the confirmation program keeps:
    what the test checks before the period ends comes in time on a crowded
    machine too."""
    return {"PDU_NETWORK_CONFIRM_SECONDS": str(math.ceil(beat(seconds)))}


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, separators=(",", ":"))


def setUpModule():
    protocols_test.setUpModule()
    write_json(LAN, LAN_START)
    services.append(start_pdusim())


def tearDownModule():
    protocols_test.tearDownModule()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


def crc16(frame):
    c = 0xFFFF
    for b in frame:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes(frame) + bytes([c & 0xFF, c >> 8])


def web_post(route, body):
    status, _, reply = webdkit.curl(BASE + route, method="POST", data=json.dumps(body),
                                    token=protocols_test.TOKEN[0], headers=["Content-Type: application/json"])
    assert status in (200, 303), (status, reply)


def same_bytes_as(case, files, line, answer, web):
    """The line through the console and web() through the page, each from the
    same files, leave the same bytes."""
    start = {}
    for f in files:
        with open(f, "rb") as data:
            start[f] = data.read()

    def restore():
        for f, data in start.items():
            with open(f, "wb") as out:
                out.write(data)

    restore()
    case.assertEqual(one("admin", line), answer)
    console = [sha(f) for f in files]
    restore()
    web()
    case.assertEqual([sha(f) for f in files], console, line)
    restore()


class Time(unittest.TestCase):
    def setUp(self):
        for f in (NTP, TZ):
            if os.path.exists(f):
                os.remove(f)
        sim("rtc", "sysclock", "ok")
        sim("rtc", "state", "ok")

    def rtc(self):
        return one("obs", "time rtc")

    def test_table(self):
        Table().run(self, [NTP, TZ], [
            ("obs", "time set 2024/01/01 10:00", NO_PERMISSION, False, 0),
            ("oper", "time zone 3", NO_PERMISSION, False, 0),
            ("obs", "time ntp on", NO_PERMISSION, False, 0),
            ("obs", "time rtc test start", NO_PERMISSION, False, 0),
            ("admin", "time zone 13", BAD_VALUE, False, 0),
            ("admin", "time zone x", BAD_VALUE, False, 0),
            ("admin", "time set 2024/01/01", BAD_VALUE, False, 0),
            ("admin", "time set 2024/x/01 10:00", BAD_VALUE, False, 0),
            ("admin", "time set 2024/01/01 1O:00", BAD_VALUE, False, 0),
            ("admin", "time ntp server " + "n" * 65, BAD_VALUE, False, 0),
            ("admin", "time ntp server -x", BAD_VALUE, False, 0),
            ("admin", "time ntp maybe", UNKNOWN_ARG, False, 0),
            ("admin", "time rtc test", UNKNOWN_ARG, False, 0),
            ("admin", "time rtc other", UNKNOWN_ARG, False, 0),
            ("admin", "time frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "time ntp off", "OK\n", False, 0),
            ("admin", "time zone -12", "OK\n", True, 0),
            ("obs", "time zone", "Timezone: -12\n", False, 0),
            ("root2", "time ntp server 127.0.0.1", "OK\n", True, 1),
            ("root2", "time ntp on", "OK\n", True, 1),
            ("root2", "time ntp on", "OK\n", False, 0),
            ("obs", "time ntp", "Server:   127.0.0.1\nEnable:   on\n", False, 0),
            ("admin", "time set 2024/01/01 10:00", "NTP is enabled: manual time setting is disabled\n", False, 0),
            ("admin", "time ntp off", "OK\n", True, 1),
        ])
        self.assertIn("ntpd -n -p 127.0.0.1", standins(), "the time client started with the server")
        self.assertRegex(one("obs", "time"), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC-12\n$")

    def test_both_clocks_are_set_on_the_board(self):
        for line, shown in [("time set 2024/02/30 10:00", "2024-03-01 10:00"),
                            ("time set 2024/13/40 25:70", "2024-12-31 23:59"),
                            ("time set 1999/01/01 00:00", "2000-01-01 00:00")]:
            with self.subTest(line=line):
                clock = time.time()
                self.assertEqual(one("admin", line), "OK\n")
                self.assertTrue(self.rtc().startswith("RTC time: %s:0" % shown), self.rtc())
                recorded = int(sim("rtc", "sysclock").split()[-1].split("=")[1])
                self.assertEqual(time.strftime("%Y-%m-%d %H:%M", time.localtime(recorded)), shown)
                self.assertLess(abs(time.time() - clock), bound(60), "the host clock never moves")

        # Clock failures are told and answered as failures; the chip is set all the same.
        sim("rtc", "sysclock", "fail")
        self.assertEqual(one("admin", "time set 2025/05/05 05:05"), "Unable to set time\n" + PROCESSING)
        self.assertTrue(self.rtc().startswith("RTC time: 2025-05-05 05:05:0"))
        sim("rtc", "sysclock", "ok")
        sim("rtc", "state", "absent")
        self.assertEqual(one("admin", "time set 2025/06/06 06:06"), "Unable to update RTC\n" + PROCESSING)
        self.assertEqual(self.rtc(), "Error opening RTC /dev file (/dev/rtc0): No such file or directory\n")
        sim("rtc", "state", "fail")
        self.assertEqual(self.rtc(), "Error reading RTC time: Input/output error\n")

    def test_console_and_web_write_the_same_file(self):
        self.assertEqual(one("admin", "time ntp server 192.0.2.123"), "OK\n")
        same_bytes(self, [NTP], "time ntp server 192.0.2.7", "/protocols/sntp.fcgi",
                   lambda v: v.update(server="192.0.2.7"))


class Network(unittest.TestCase):
    def setUp(self):
        write_json(LAN, LAN_START)

    def test_table(self):
        Table().run(self, [LAN], [
            ("obs", "network ip 192.0.2.10", NO_PERMISSION, False, 0),
            ("oper", "network dhcp on", NO_PERMISSION, False, 0),
            ("admin", "network ip 2 192.0.2.10", BAD_VALUE, False, 0),
            ("admin", "network ip 1", BAD_VALUE, False, 0),
            ("admin", "network ip 300.1.1.1", BAD_VALUE, False, 0),
            ("admin", "network mask 1 255.0.255.0", BAD_VALUE, False, 0),
            ("admin", "network bridge on", BAD_VALUE, False, 0),
            ("admin", "network dns 3 192.0.2.53", BAD_VALUE, False, 0),
            ("admin", "network ipv6 mask 129", BAD_VALUE, False, 0),
            ("admin", "network ipv6 dhcp on", NOT_SUPPORTED, False, 0),
            ("admin", "network ipv6", "Command `network ipv6` requires an argument\n", False, 0),
            ("admin", "network ipv6 1 maybe", UNKNOWN_ARG, False, 0),
            ("admin", "network dhcp maybe", UNKNOWN_ARG, False, 0),
            ("admin", "network frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "network dhcp off", "OK\n", False, 0),
            ("admin", "network ipv6 mask 64", "OK\n", False, 0),
            ("root2", "network ip 192.0.2.10", HINT, True, 1),
            ("root2", "network ip 192.0.2.10", "OK\n", False, 0),
            ("root2", "network mask 1 255.255.0.0", HINT, True, 1),
            ("root2", "network gate 192.0.2.1", HINT, True, 1),
            ("root2", "network dns 2 192.0.2.53", HINT, True, 1),
            ("root2", "network ipv6 1 on", HINT, True, 1),
            ("root2", "network ipv6 addr 2001:db8::77", HINT, True, 1),
            ("root2", "network ipv6 mask 48", HINT, True, 1),
            ("root2", "network bridge off", "OK\n", False, 0),
        ])
        self.assertEqual(one("obs", "network"),
                         "LAN 1\n    IP:    192.0.2.10\n    Mask:  255.255.0.0\n    Gate:  192.0.2.1\n"
                         "    DHCP:  off\n    IPv6: on\n    IPv6 addr:  2001:db8::77\n    IPv6 mask:  48\n"
                         "    IPv6 gate:  2001:db8::1\n    IPv6 dhcp:  off\nDNS 1: 192.168.0.1\nDNS 2: 192.0.2.53\n")

    def test_failures_store_nothing(self):
        before = sha(LAN)
        with ReadOnlySettings():
            mark = log_mark()
            self.assertEqual(one("admin", "network ip 192.0.2.99"), PROCESSING)
            self.assertEqual(protocols_test.audit_count(mark), 0)
        self.assertEqual(sha(LAN), before)
        with open(LAN, "w") as f:
            f.write('{"activeIfaceNum": 1, "iface": [')
        self.assertEqual(one("admin", "network"), PROCESSING)
        self.assertEqual(one("admin", "network ip 192.0.2.99"), PROCESSING)
        self.assertEqual(text(LAN), '{"activeIfaceNum": 1, "iface": [')

    def test_console_and_web_write_the_same_file(self):
        def lan(change):
            def apply(v):
                v["iface"][0].update(change)
            return apply
        for line, change in [("network ip 192.0.2.10", lan({"ip": "192.0.2.10"})),
                             ("network gate 192.168.0.254", lan({"gate": "192.168.0.254"}))]:
            with self.subTest(line=line):
                same_bytes_as(self, [LAN], line, HINT, lambda: protocols_test.web_change("/lan.fcgi", change))
        # The page applies at once: confirmed, its confirmation program ends.
        self.assertEqual(one("admin", "config confirm"), "OK\n")

    def test_apply_confirm_and_restore(self):
        """Stored only; `config apply` takes it up, unconfirmed it goes back."""
        short = confirm_within(2)
        # The areas applied before the network's: stored ones.
        write_json(NTP, {"address": "", "enable": False})
        if os.path.exists(PDU + "snmp.json"):
            os.remove(PDU + "snmp.json")
        self.assertEqual(one("admin", "snmp v1 on"), "OK\n")
        old = text(LAN)
        before = len(standins())
        self.assertEqual(one("admin", "network ip 192.168.0.101"), HINT)
        self.assertEqual(standins()[before:], [], "nothing applied yet")
        self.assertEqual(one("admin", "config apply", env=short), "OK\n")
        wait_for(lambda: "ifup -i /home/system/settings/interfaces eth0" in standins()[before:], bound(30), "ifup")
        self.assertIn("ifdown -i /home/system/settings/interfaces eth0", standins()[before:])
        shown = subprocess.run(["ifquery", "-i", "/home/system/settings/interfaces", "eth0"],
                               executable="/usr/libexec/pdu-sandbox/host/ifup", capture_output=True, text=True)
        self.assertIn("address: 192.168.0.101", shown.stdout, shown.stderr)
        # Left unconfirmed: the confirmed settings come back and are applied again.
        wait_for(lambda: text(LAN) == old, bound(30), "the confirmed lan.json back")
        wait_for(lambda: "address 192.168.0.100" in text("/home/system/settings/interfaces"), bound(30),
                 "the confirmed interfaces file")
        # Confirmed in time, the new one stays.
        self.assertEqual(one("admin", "network ip 192.168.0.102"), HINT)
        self.assertEqual(cli("admin", "config apply", "config confirm", env=confirm_within(20)),
                         ["OK\n", "OK\n"])
        self.assertEqual(one("admin", "config"), "Settings are confirmed!\n")
        settle(0.5)
        self.assertIn("192.168.0.102", text(LAN))


    def test_fresh_controller(self):
        """Nothing stored yet: every view shows the defaults and `config apply`
        applies them, up to the network and the reboot request."""
        for path in (LAN, NTP, TZ, PDU + "snmp.json", PDU + "syslog.json", PDU + "telnet.json"):
            if os.path.exists(path):
                os.remove(path)
        # The factory's address on the board's one port.
        self.assertEqual(one("obs", "network"), "LAN 1\n    IP:    192.168.0.100\n    Mask:  255.255.255.0\n"
                         "    Gate:  192.168.0.1\n    DHCP:  off\n    IPv6: off\nDNS 1: 192.168.0.1\nDNS 2: NOT SET\n")
        self.assertEqual(one("obs", "time zone"), "Timezone: 0\n")
        before = len(standins())
        reboot = "!!! System reboot is required. Please use `reboot` command\n"
        self.assertEqual(cli("admin", "config apply", "config confirm", notices=True,
                             env=confirm_within(20)), ["OK\n" + reboot, "OK\n" + reboot])
        wait_for(lambda: "ifup -i /home/system/settings/interfaces eth0" in standins()[before:], bound(30), "ifup")
        self.assertIn("auto eth0\niface eth0 inet static\n    address 192.168.0.100\n    netmask 255.255.255.0\n"
                      "    gateway 192.168.0.1\n", text("/home/system/settings/interfaces"))
        os.remove("/run/pdu/reboot_required")
        for path in (LAN, NTP, TZ):
            self.assertFalse(os.path.exists(path), path + ": a view or an apply stores nothing")
        # The first change stores; left unconfirmed, the defaults it changed
        # come back.
        self.assertEqual(one("admin", "network ip 192.168.0.101"), HINT)
        self.assertIn("192.168.0.101", text(LAN))
        self.assertEqual(one("admin", "config apply", env=confirm_within(2)), "OK\n")
        os.remove("/run/pdu/reboot_required")
        wait_for(lambda: "address 192.168.0.100" in text("/home/system/settings/interfaces"), bound(30),
                 "the factory address back in the interfaces file")
        wait_for(lambda: one("admin", "config") == "Settings are confirmed!\n", bound(30), "the restore confirmed")
        self.assertIn("IP:    192.168.0.100\n", one("obs", "network"))

    def test_a_save_is_confirmed_until_applied(self):
        self.assertEqual(one("admin", "config confirm"), "OK\n")
        # Stored, not applied: no prompt of any user asks for a confirmation.
        self.assertEqual(cli("root2", "network dns 2 8.8.4.4", "config", notices=True),
                         [HINT, "Settings are confirmed!\n"])
        for user in ("admin", "obs"):
            self.assertNotIn("!!!", "".join(cli(user, "network", "network", notices=True)))
        self.assertEqual(one("admin", "config apply", env=confirm_within(20)), "OK\n")
        os.remove("/run/pdu/reboot_required")
        # Applied: every prompt asks for the confirmation until it comes.
        self.assertEqual(cli("admin", "config", notices=True),
                         ["Confirmation is required\n"
                          "!!! Network settings have been changed. Please use `config confirm` command\n"])
        self.assertEqual(one("admin", "config confirm"), "OK\n")

    def test_addresses_that_are_no_addresses_never_reach_the_network_files(self):
        generated = "/home/system/settings/interfaces"
        kept = text(generated) if os.path.exists(generated) else None
        bad = json.loads(json.dumps(LAN_START))
        bad["iface"][0]["ip"] = "1.2.3.4\nup id"
        write_json(LAN, bad)
        mark = len(log_text())
        self.assertEqual(cli("admin", "config apply"), ["Couldn't apply Network settings!\n" + PROCESSING])
        wait_log('lan.json: "ip" 1 is no address, the LAN settings are not used', mark)
        self.assertEqual(text(generated) if os.path.exists(generated) else None, kept)
        self.assertEqual(one("obs", "network"), PROCESSING)


class Interface(unittest.TestCase):
    def setUp(self):
        if os.path.exists(SERIAL):
            os.remove(SERIAL)

    def test_table(self):
        # The lines of a missing file are the device's defaults; the first change stores them.
        table = one("obs", "interface")
        self.assertTrue(table.startswith(" #| Type  | Settings     | Transparent: Timeout, Port\n"), table)
        Table().run(self, [SERIAL], [
            ("obs", "interface 2 baud 9600", NO_PERMISSION, False, 0),
            ("admin", "interface 0 baud 9600", "Index out of range\n", False, 0),
            ("admin", "interface 9 baud 9600", "Index out of range\n", False, 0),
            ("admin", "interface 1 baud 299", BAD_VALUE, False, 0),
            ("admin", "interface 1 baud 1000001", BAD_VALUE, False, 0),
            ("admin", "interface 2 transparent port 0", BAD_VALUE, False, 0),
            ("admin", "interface 2 transparent timeout x", BAD_VALUE, False, 0),
            ("admin", "interface 2 transparent timeout 11", BAD_VALUE, False, 0),
            ("admin", "interface 2 transparent", UNKNOWN_ARG, False, 0),
            ("admin", "interface 1 parity mark", BAD_VALUE, False, 0),
            ("admin", "interface 1 stopbit 3", BAD_VALUE, False, 0),
            ("admin", "interface 1 datalen 7", BAD_VALUE, False, 0),
            ("admin", "interface 1 speed 9600", UNKNOWN_ARG, False, 0),
            ("admin", "interface 1", "Command `interface 1` requires an argument\n", False, 0),
            ("oper", "interface 2 baud 9600", NO_PERMISSION, False, 0),
            ("admin", "interface 2 baud 9600", "OK\n", True, 0),
            ("root2", "interface 2 baud 9600", "OK\n", False, 0),
            ("admin", "interface 2 transparent timeout 0", "OK\n", True, 0),
            ("admin", "interface 2 parity even", "OK\n", True, 0),
            ("admin", "interface 2 stopbit 2", "OK\n", True, 0),
            ("admin", "interface 2 transparent port 60002", "OK\n", True, 0),
            ("admin", "interface 2 transparent on", "OK\n", True, 0),
        ])
        self.assertIn("\n 2| RS485 | 9600-8-E-2 |          on,       0, 60002\n", one("obs", "interface"))

    def test_failures_store_nothing(self):
        self.assertEqual(one("admin", "interface 2 baud 19200"), "OK\n")
        before = sha(SERIAL)
        with ReadOnlySettings():
            self.assertEqual(one("admin", "interface 2 baud 9600"), PROCESSING)
        self.assertEqual(sha(SERIAL), before)
        with open(SERIAL, "w") as f:
            f.write('{"serial": [')
        self.assertEqual(one("admin", "interface 2 baud 9600"), PROCESSING)
        self.assertEqual(text(SERIAL), '{"serial": [')

    def test_console_and_web_write_the_same_file(self):
        self.assertEqual(one("admin", "interface 2 baud 19200"), "OK\n")
        line2 = {p: json.loads(text(SERIAL))["serial"][1][p]
                 for p in ("baud", "parity", "stopbit", "datalen", "transparent", "port", "tt")}
        for line, change in [("interface 2 baud 9600", {"baud": 9600}),
                             ("interface 2 transparent port 60010", {"port": 60010}),
                             ("interface 2 transparent on", {"transparent": True})]:
            with self.subTest(line=line):
                body = dict(line2, num=2, **change)
                same_bytes_as(self, [SERIAL], line, "OK\n", lambda: web_post("/serial.fcgi", body))

    def test_relayd_bridges_the_line_made_transparent(self):
        relayd = subprocess.Popen(["relayd"])

        def stop():
            relayd.send_signal(2)
            relayd.wait(timeout=bound(30))

        # Stopped before the next test: relayd stores line 1's reservation
        # when it finds no serial.json, which the other tests remove.
        self.addCleanup(stop)
        wait_for(lambda: "RELAYS: Started" in log_text(), bound(40), "relayd started")
        self.assertEqual(one("admin", "interface 1 transparent port 60001"), "OK\n")
        self.assertEqual(one("admin", "interface 1 transparent on"), "OK\n")
        wait_for(lambda: "RELAYS: Listening transparent port 60001" in log_text(), bound(30), "the bridge on 60001")
        with socket.create_connection(("127.0.0.1", 60001), timeout=bound(10)) as s:
            # Holding 0x0001-0x0002 of the module at 1: its family and variant (17, 22).
            s.sendall(crc16([1, 3, 0, 1, 0, 2]))
            answer = b""
            while len(answer) < 9:
                answer += s.recv(64)
        self.assertEqual(answer[:7], bytes([1, 3, 4, 0, 17, 0, 22]))
        self.assertEqual(one("admin", "interface 1 transparent off"), "OK\n")
        wait_for(lambda: "RELAYS: Transparent server: closed" in log_text(), bound(30), "the bridge closed")


class NoTransferSwitch(unittest.TestCase):
    def test_every_form_names_the_model(self):
        for user, line in [("obs", "ats"), ("admin", "ats mon"), ("admin", "ats priority a")]:
            with self.subTest(user=user, line=line):
                self.assertEqual(one(user, line), "This model of PDU doesn't support internal ATS\n" + NOT_SUPPORTED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
