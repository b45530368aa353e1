"""Protocol settings through the console (modbus, snmp, syslog, smtp, pingwdg,
radius, telnet, tftp): tables of lines as
each role, with the answer, the files' sha256 before and after and the audit
lines; the same change through the web page leaves the same bytes; modbusd,
snmpd and the log forwarding take the change up."""
import json
import os
import subprocess
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, default_users, log_mark, log_synced, log_text, one, sha,
                     start_pdusim, wait_for, write_json)
from e2ekit import bound  # noqa: E402
import webdkit

PDU = "/home/system/settings/pdu/"
MODBUS = PDU + "modbus_tcp.json"
SNMP = PDU + "snmp.json"
SNMPD_CONF = "/home/system/settings/snmpd.conf"
SYSLOG = PDU + "syslog.json"
SYSLOG_REMOTE = "/home/system/settings/syslog.remote"
SMTP = PDU + "smtp.json"
PINGWDG = PDU + "pingwdg.json"
RADIUS = PDU + "radius.json"
TELNET = PDU + "telnet.json"
TFTP = PDU + "tftp.json"
PROCESSING = "Command processing error\n"
NOT_SUPPORTED = "Command is not supported yet\n"
BASE = "http://127.0.0.1"
services = []
webd = webdkit.Webd()
TOKEN = []


def audit_count(mark):
    """Audit lines sent since the mark, a late line of an earlier step never
    among them: both read the log once it holds every line sent before (this
    test shows no log through the console, so its marks are in nobody's way)."""
    return sum(1 for l in log_synced()[mark:].splitlines() if "(F) User" in l and "authenicated" not in l)


def setUpModule():
    webdkit.setup()
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    write_json(PDU + "devices.json", {"devices": []})
    webdkit.write_http_settings(http=True, logout=600)
    webd.start()
    TOKEN.append(webdkit.token_of())


def tearDownModule():
    webd.stop()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class Table:
    """Rows of (user, line, answer, files changed, audit lines)."""

    def run(self, case, files, rows):
        for user, line, answer, changes, audits in rows:
            with case.subTest(user=user, line=line):
                before = [sha(f) for f in files]
                mark = log_mark()
                case.assertEqual(one(user, line), answer)
                after = [sha(f) for f in files]
                case.assertEqual(before != after, changes, "files changed")
                # The audit line is written before the answer.
                case.assertEqual(audit_count(mark), audits)


class ReadOnlySettings:
    """The settings folder mounted read-only: every save fails, loads work."""

    def __enter__(self):
        subprocess.run(["mount", "--bind", PDU, PDU], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", PDU], check=True)

    def __exit__(self, *exc):
        subprocess.run(["umount", PDU], check=True)


def standins():
    try:
        with open("/run/sandbox/standins.log") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def web_change(route, change):
    status, _, body = webdkit.curl(BASE + route, token=TOKEN[0])
    assert status == 200, (status, body)
    value = json.loads(body)
    change(value)
    status, _, body = webdkit.curl(BASE + route, method="POST", data=json.dumps(value), token=TOKEN[0],
                                   headers=["Content-Type: application/json"])
    assert status in (200, 303), (status, body)


def same_bytes(case, files, line, route, change):
    """The line through the console and the change through the page, each
    from the same files, leave the same bytes."""
    start = {f: open(f, "rb").read() for f in files}

    def restore():
        for f, data in start.items():
            with open(f, "wb") as out:
                out.write(data)

    restore()
    case.assertEqual(one("admin", line), "OK\n")
    console = [sha(f) for f in files]
    restore()
    web_change(route, change)
    case.assertEqual([sha(f) for f in files], console, line)
    restore()


class Modbus(unittest.TestCase):
    def test_table(self):
        view = ("[Modbus server configuration]\n    TCP server enabled:     off\n"
                "    RTU server enabled:     off\n    TCP server port:        502\n"
                "    RTU server serial bus:  RS485-2\n    Modbus address:         1\n")
        self.assertEqual(one("admin", "modbus config default"), "OK\n")
        Table().run(self, [MODBUS], [
            ("obs", "modbus", view, False, 0),
            ("obs", "modbus tcp on", NO_PERMISSION, False, 0),
            ("oper", "modbus address 17", NO_PERMISSION, False, 0),
            ("admin", "modbus address 255", BAD_VALUE, False, 0),
            ("admin", "modbus address 0", BAD_VALUE, False, 0),
            ("admin", "modbus address x", BAD_VALUE, False, 0),
            ("admin", "modbus rtu port 3", BAD_VALUE, False, 0),
            ("admin", "modbus rtu port 0", BAD_VALUE, False, 0),
            ("admin", "modbus tcp port 65536", BAD_VALUE, False, 0),
            ("admin", "modbus regs pdurls 768", UNKNOWN_ARG, False, 0),
            ("admin", "modbus tcp", "Command `modbus tcp` requires an argument\n", False, 0),
            ("admin", "modbus config", "Command `modbus config` requires an argument\n", False, 0),
            ("admin", "modbus tcp maybe", UNKNOWN_ARG, False, 0),
            ("root2", "modbus address 17", "OK\n", True, 1),
            ("root2", "modbus rtu port 1", "OK\n", True, 1),
            ("root2", "modbus tcp on", "OK\n", True, 1),
            ("root2", "modbus tcp on", "OK\n", False, 0),
            # The port and address forms store and log an unchanged value too.
            ("root2", "modbus tcp port 502", "OK\n", False, 1),
            ("obs", "modbus", view.replace("enabled:     off\n    RTU", "enabled:     on\n    RTU")
             .replace("RS485-2", "RS485-1").replace("address:         1\n", "address:         17\n"), False, 0),
            ("admin", "modbus config default", "OK\n", True, 1),
            ("obs", "modbus", view, False, 0),
        ])

    def test_rtu_refused_while_a_device_is_enabled(self):
        try:
            write_json(PDU + "devices.json", {"devices": ["Leak;1;1;0;0;0;2;6;2"]})
            before = sha(MODBUS)
            self.assertEqual(one("admin", "modbus rtu on"),
                             "Can't enable Modbus RTU. Please turn off external deviced\n")
            self.assertEqual(sha(MODBUS), before)
            self.assertEqual(one("admin", "modbus rtu off"), "OK\n")
        finally:
            write_json(PDU + "devices.json", {"devices": []})

    def test_a_file_that_does_not_load_is_never_overwritten(self):
        self.assertEqual(one("admin", "modbus config default"), "OK\n")
        good = open(MODBUS, "rb").read()
        try:
            with open(MODBUS, "w") as f:
                f.write('{"modbusTCPEnabled": tru')
            self.assertEqual(one("admin", "modbus"), "Internal error\n")
            self.assertEqual(one("admin", "modbus tcp port 1503"), "Internal error\n")
            self.assertEqual(open(MODBUS).read(), '{"modbusTCPEnabled": tru')
        finally:
            with open(MODBUS, "wb") as f:
                f.write(good)

    def test_console_and_web_write_one_file(self):
        self.assertEqual(one("admin", "modbus config default"), "OK\n")
        for line, change in [
            ("modbus tcp port 1503", lambda v: v.update(tcp_port=1503)),
            ("modbus address 9", lambda v: v.update(id=9)),
            ("modbus tcp on", lambda v: v.update(tcp_enabled=True)),
            ("modbus rtu port 1", lambda v: v.update(serial_bus=1)),
        ]:
            with self.subTest(line=line):
                same_bytes(self, [MODBUS], line, "/protocols/modbus.fcgi", change)

    def test_modbusd_serves_the_new_port(self):
        services.append(start_pdusim())
        services.append(subprocess.Popen(["relayd"]))
        wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in log_text(), bound(40),
                 "relayd's first start")
        webdkit.write_file("/tmp/misc/hwrev", "GEN3v7\n")
        webdkit.reportfixture({"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
        self.assertEqual(one("admin", "modbus config default"), "OK\n")
        self.assertEqual(one("admin", "modbus tcp on"), "OK\n")
        services.append(subprocess.Popen(["modbusd"]))
        wait_for(lambda: webdkit.port_open(502), bound(30), "modbusd on 502")
        self.assertEqual(one("admin", "modbus tcp port 1503"), "OK\n")

        def reads():
            p = subprocess.run(["mbpoll", "-0", "-1", "-o", "2", "-p", "1503", "-r", "1792", "-c", "9",
                                "127.0.0.1"], capture_output=True, text=True, timeout=bound(30))
            return p.returncode == 0 and "[1800]" in p.stdout
        wait_for(reads, bound(30), "mbpoll reading 1792-1800 on 1503")
        wait_for(lambda: not webdkit.port_open(502), bound(30), "502 closed")


class Snmp(unittest.TestCase):
    def setUp(self):
        if os.path.exists(SNMP):
            os.remove(SNMP)

    def test_table(self):
        Table().run(self, [SNMP, SNMPD_CONF], [
            ("obs", "snmp v3 on", NO_PERMISSION, False, 0),
            ("oper", "snmp community read c0ns0le", NO_PERMISSION, False, 0),
            # snmpd would refuse the user: not before both pass phrases are set.
            ("admin", "snmp v3 on", BAD_VALUE, False, 0),
            ("admin", "snmp authpass 7chars!", BAD_VALUE, False, 0),
            ("admin", "snmp privpass 7chars!", BAD_VALUE, False, 0),
            ("admin", "snmp community read " + "c" * 21, BAD_VALUE, False, 0),
            ("admin", 'snmp community read "a b"', BAD_VALUE, False, 0),
            ("admin", "snmp community read a#b", BAD_VALUE, False, 0),
            ("admin", "snmp community other x", UNKNOWN_ARG, False, 0),
            ("admin", "snmp seclevel high", BAD_VALUE, False, 0),
            ("admin", "snmp v2 maybe", UNKNOWN_ARG, False, 0),
            ("admin", "snmp trap server 5 on", BAD_VALUE, False, 0),
            ("admin", "snmp trap server 2", "Command `snmp trap server 2` requires an argument\n", False, 0),
            ("admin", "snmp trap server 1 ip 300.1.1.1", BAD_VALUE, False, 0),
            ("admin", "snmp trap", NOT_SUPPORTED, False, 0),
            ("admin", "snmp trap other", UNKNOWN_ARG, False, 0),
            ("admin", "snmp frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "snmp v2 on", "OK\n", False, 0),
            ("root2", "snmp authpass 8chars!!", "OK\n", True, 1),
            ("root2", "snmp privpass priv-pass", "OK\n", True, 1),
            ("root2", "snmp v3 on", "OK\n", True, 1),
            ("root2", "snmp seclevel authpriv", "OK\n", True, 1),
            ("root2", "snmp trap version 1", "OK\n", True, 1),
            ("root2", "snmp trap community trapc", "OK\n", True, 1),
            ("root2", "snmp trap server 1 ip 2001:db8::5", "OK\n", True, 1),
            ("root2", "snmp trap server 1 port 1162", "OK\n", True, 1),
            ("root2", "snmp trap server 1 on", "OK\n", True, 1),
            ("root2", "snmp community read c0ns0le", "OK\n", True, 1),
        ])
        text = one("root2", "snmp")
        self.assertIn("Seclevel:        authpriv\n", text, "the trap community left the level alone")
        self.assertIn("Community Read:  c0ns0le\n", text)
        self.assertIn("Auth password:   8chars!!\n", text)
        self.assertIn("Trap version:    1\n", text)
        self.assertIn("Trap server 1:  on\t[2001:db8::5]:1162\n", text)
        # Secrets only for those holding the SNMP right.
        for user in ("obs", "oper"):
            text = one(user, "snmp")
            self.assertIn("Community Read:  \n", text)
            self.assertIn("Auth password:   \n", text)
            self.assertIn("Priv password:   \n", text)
            self.assertIn("Trap community:  \n", text)
            self.assertNotIn("c0ns0le", text)
        self.assertNotIn("8chars!!", log_text())

    def test_a_file_that_does_not_load_is_never_overwritten(self):
        with open(SNMP, "w") as f:
            f.write('{"snmp_enable": tru')
        self.assertEqual(one("admin", "snmp"), PROCESSING)
        self.assertEqual(one("admin", "snmp v1 on"), PROCESSING)
        self.assertEqual(open(SNMP).read(), '{"snmp_enable": tru')

    def test_console_and_web_write_the_same_files(self):
        for line in ("snmp v1 on", "snmp authpass authpass1", "snmp privpass privpass1"):
            self.assertEqual(one("admin", line), "OK\n")
        for line, change in [
            ("snmp community read c0ns0le", lambda v: v.update(snmp_comm_read="c0ns0le")),
            ("snmp v3 on", lambda v: v.update(snmp_v3=True)),
            ("snmp authpass 8chars!!", lambda v: v.update(snmp_auth_pass="8chars!!")),
            ("snmp trap version 3", lambda v: v.update(snmp_trap_format=2)),
        ]:
            with self.subTest(line=line):
                same_bytes(self, [SNMP, SNMPD_CONF], line, "/protocols/snmp.fcgi", change)

    def test_running_snmpd_takes_the_new_community_up(self):
        self.assertEqual(one("admin", "snmp community read old-c0mm"), "OK\n")
        log = open("/tmp/snmpd-clid.log", "w")
        snmpd = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", SNMPD_CONF], stdout=log,
                                 stderr=subprocess.STDOUT)
        try:
            def answer(community):
                p = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "1", "-r", "0", "-On",
                                    "tcp:127.0.0.1:161", ".1.3.6.1.2.1.1.5.0"], capture_output=True, text=True)
                return p.returncode == 0 and ".1.3.6.1.2.1.1.5.0 = " in p.stdout
            wait_for(lambda: answer("old-c0mm"), bound(20), "snmpd answering the first community")
            self.assertEqual(one("admin", "snmp community read c0ns0le"), "OK\n")
            # The running agent re-reads its file: no restart.
            wait_for(lambda: answer("c0ns0le"), bound(30), "snmpd answering the console's community")
            self.assertFalse(answer("old-c0mm"), "the old community is refused")
            self.assertIsNone(snmpd.poll())
        finally:
            snmpd.terminate()
            snmpd.wait()
            log.close()


class Syslog(unittest.TestCase):
    def setUp(self):
        for f in (SYSLOG, SYSLOG_REMOTE):
            if os.path.exists(f):
                os.remove(f)

    def test_table(self):
        Table().run(self, [SYSLOG, SYSLOG_REMOTE], [
            ("obs", "syslog 1 on", NO_PERMISSION, False, 0),
            ("oper", "syslog 1 port 5514", NO_PERMISSION, False, 0),
            ("admin", "syslog 5 on", BAD_VALUE, False, 0),
            ("admin", "syslog 0 on", BAD_VALUE, False, 0),
            ("admin", "syslog 2", "Command `syslog 2` requires an argument\n", False, 0),
            ("admin", "syslog 1 server " + "s" * 65, BAD_VALUE, False, 0),
            ("admin", "syslog 1 server -x", BAD_VALUE, False, 0),
            ("admin", "syslog 1 port 0", BAD_VALUE, False, 0),
            ("admin", "syslog 1 maybe", UNKNOWN_ARG, False, 0),
            ("admin", "syslog 1 off", "OK\n", False, 0),
            ("root2", "syslog 1 server 127.0.0.1", "OK\n", True, 1),
            ("root2", "syslog 1 port 5514", "OK\n", True, 1),
            ("root2", "syslog 1 on", "OK\n", True, 1),
            ("root2", "syslog 1 on", "OK\n", False, 0),
            # The forwarding takes address literals only.
            ("root2", "syslog 1 server logs.example", BAD_VALUE, False, 0),
            ("root2", "syslog 3 server logs.example", BAD_VALUE, False, 0),
            ("root2", "syslog 3 server 2001:db8::7", "OK\n", True, 1),
        ])
        self.assertEqual(one("obs", "syslog"),
                         " #| Server IP       | Port  | Enabled |\n"
                         " 1| 127.0.0.1       | 5514  | on      |\n"
                         " 2|                 | 514   | off     |\n"
                         " 3| 2001:db8::7     | 514   | off     |\n"
                         " 4|                 | 514   | off     |\n")

    def test_forwarded_audit_line(self):
        out = open("/tmp/socat-5514.log", "w+")
        rx = subprocess.Popen(["socat", "-u", "UDP-RECV:5514,bind=127.0.0.1", "-"], stdout=out)
        try:
            wait_for(lambda: "5514" in subprocess.run(["ss", "-lun", "sport = :5514"], capture_output=True,
                                                      text=True).stdout, bound(10), "socat on 5514")
            self.assertEqual(one("admin", "syslog 1 server 127.0.0.1"), "OK\n")
            self.assertEqual(one("admin", "syslog 1 port 5514"), "OK\n")
            self.assertEqual(one("admin", "syslog 1 on"), "OK\n")
            self.assertEqual(one("admin", "modbus address 3"), "OK\n")
            wait_for(lambda: '(F) User "admin" changed modbus settings' in open(out.name).read(), bound(30),
                     "the audit line at socat")
        finally:
            rx.terminate()
            rx.wait()
            out.close()

    def test_console_and_web_write_the_same_files(self):
        self.assertEqual(one("admin", "syslog 4 port 515"), "OK\n")
        for line, change in [
            ("syslog 1 server 192.0.2.7", lambda v: v.update(server1="192.0.2.7")),
            ("syslog 2 port 1514", lambda v: v.update(port2=1514)),
        ]:
            with self.subTest(line=line):
                same_bytes(self, [SYSLOG, SYSLOG_REMOTE], line, "/protocols/syslog.fcgi", change)


class Smtp(unittest.TestCase):
    def setUp(self):
        if os.path.exists(SMTP):
            os.remove(SMTP)

    def test_table(self):
        Table().run(self, [SMTP], [
            ("obs", "smtp port 26", NO_PERMISSION, False, 0),
            ("oper", "smtp password pw", NO_PERMISSION, False, 0),
            ("admin", "smtp server mail.example", BAD_VALUE, False, 0),
            ("admin", "smtp port 0", BAD_VALUE, False, 0),
            ("admin", "smtp email 3 a@b.example", BAD_VALUE, False, 0),
            ("admin", "smtp email", "Command `smtp email` requires an argument\n", False, 0),
            ("admin", "smtp email 1 not-an-address", BAD_VALUE, False, 0),
            ("admin", 'smtp email 1 "a b@c.example"', BAD_VALUE, False, 0),
            ("admin", "smtp user " + "u" * 65, BAD_VALUE, False, 0),
            ("admin", "smtp ssl", UNKNOWN_ARG, False, 0),
            ("admin", "smtp ssl off", "OK\n", False, 0),
            ("admin", "smtp relay x", UNKNOWN_ARG, False, 0),
            ("root2", "smtp user mailer", "OK\n", True, 1),
            ("root2", "smtp password m4il-Secret", "OK\n", True, 1),
            ("root2", "smtp server 192.0.2.25", "OK\n", True, 1),
            ("root2", "smtp port 465", "OK\n", True, 1),
            ("root2", "smtp email 2 ops@rack.example", "OK\n", True, 1),
            ("root2", "smtp ssl on", "OK\n", True, 1),
        ])
        view = ("Server:    192.0.2.25\nPort:      465\nUser:      mailer\nPassword:  %s\nEmail 1:   \n"
                "Email 2:   ops@rack.example\nSSL:       on\n")
        self.assertEqual(one("root2", "smtp"), view % "m4il-Secret")
        self.assertEqual(one("oper", "smtp"), view % "")
        self.assertEqual(one("obs", "smtp"), view % "")
        self.assertNotIn("m4il-Secret", log_text())

    def test_console_and_web_write_the_same_file(self):
        self.assertEqual(one("admin", "smtp server 192.0.2.25"), "OK\n")
        for line, change in [
            ("smtp port 587", lambda v: v.update(port=587)),
            ("smtp password pw-2", lambda v: v.update(password="pw-2")),
            ("smtp email 1 a@rack.example", lambda v: v.update(address1="a@rack.example")),
        ]:
            with self.subTest(line=line):
                same_bytes(self, [SMTP], line, "/protocols/smtp.fcgi", change)


class NetworkServices(unittest.TestCase):
    """pingwdg, radius, telnet and tftp: a view of a missing file stores
    nothing; refusals leave the file; each change is one audit line."""

    def test_views_store_nothing(self):
        for f in (PINGWDG, RADIUS, TELNET, TFTP):
            if os.path.exists(f):
                os.remove(f)
        for line in ("pingwdg", "radius", "telnet", "tftp"):
            with self.subTest(line=line):
                self.assertNotEqual(one("obs", line), PROCESSING)
        self.assertEqual([f for f in (PINGWDG, RADIUS, TELNET, TFTP) if os.path.exists(f)], [])
        self.assertEqual(one("obs", "tftp"), "Server: 192.168.0.100\nPort:   69\n")

    def test_tables(self):
        host = "h" * 46 + ".net"
        self.assertEqual(one("admin", "pingwdg ip 192.0.2.1"), "OK\n")
        Table().run(self, [PINGWDG], [
            ("obs", "pingwdg on", NO_PERMISSION, False, 0),
            ("oper", "pingwdg interval 9", NO_PERMISSION, False, 0),
            ("admin", "pingwdg interval 0", BAD_VALUE, False, 0),
            ("admin", "pingwdg retry 256", BAD_VALUE, False, 0),
            ("admin", "pingwdg ip a;b", BAD_VALUE, False, 0),
            # (well past 50: a line ending at the terminal's edge comes back redrawn)
            ("admin", "pingwdg ip " + host + "x" * 10, BAD_VALUE, False, 0),
            ("admin", "pingwdg foo", UNKNOWN_ARG, False, 0),
            ("admin", "pingwdg ip " + host, "OK\n", True, 0),
            ("admin", "pingwdg interval 30", "OK\n", True, 0),
            ("admin", "pingwdg interval 30", "OK\n", False, 0),
            ("obs", "pingwdg", "Server:   %s\nInterval: 30\nRetry:    3\nON/OFF:   off\n" % host, False, 0),
        ])
        self.assertEqual(one("admin", "radius port 1812"), "OK\n")
        Table().run(self, [RADIUS], [
            ("obs", "radius port 1813", NO_PERMISSION, False, 0),
            ("oper", "radius secret x", NO_PERMISSION, False, 0),
            ("admin", "radius port 0", BAD_VALUE, False, 0),
            ("admin", "radius server 'a b'", BAD_VALUE, False, 0),
            ("admin", "radius secret " + "s" * 65, BAD_VALUE, False, 0),
            ("admin", "radius server 192.0.2.7", "OK\n", True, 1),
            ("admin", "radius secret t0p-secret", "OK\n", True, 1),
            ("obs", "radius", "Server:    192.0.2.7\nPort:      1812\nSecret:    \n", False, 0),
            ("admin", "radius", "Server:    192.0.2.7\nPort:      1812\nSecret:    t0p-secret\n", False, 0),
        ])
        self.assertEqual(one("admin", "telnet off"), "OK\n")
        Table().run(self, [TELNET], [
            ("obs", "telnet on", NO_PERMISSION, False, 0),
            ("oper", "telnet port 2525", NO_PERMISSION, False, 0),
            ("admin", "telnet port 0", BAD_VALUE, False, 0),
            ("admin", "telnet port 70000", BAD_VALUE, False, 0),
            ("admin", "telnet foo", UNKNOWN_ARG, False, 0),
            ("admin", "telnet port 2424", "OK\n", True, 1),
            ("obs", "telnet", "Enable: off\nPort: 2424\n", False, 0),
        ])
        self.assertEqual(one("admin", "tftp port 69"), "OK\n")
        Table().run(self, [TFTP], [
            ("obs", "tftp port 70", NO_PERMISSION, False, 0),
            ("admin", "tftp port 0", BAD_VALUE, False, 0),
            ("admin", "tftp server '-x'", BAD_VALUE, False, 0),
            ("admin", "tftp server " + "t" * 65, BAD_VALUE, False, 0),
            ("admin", "tftp certload c.crt", "Private key fileName is not specified\n", False, 0),
            ("admin", "tftp btupdate b.bin", NOT_SUPPORTED, False, 0),
            ("admin", "tftp server 127.0.0.1", "OK\n", True, 1),
            ("admin", "tftp port 6969", "OK\n", True, 1),
            ("oper", "tftp swupdate x.swu", NO_PERMISSION, False, 0),
        ])
        # The update client gets the server and the name as arguments; with
        # nothing serving the image it fails, and the failure is told.
        before = len(standins())
        self.assertEqual(one("admin", "tftp swupdate x.swu"), PROCESSING)
        self.assertIn("swupdate-client -t 127.0.0.1:6969 x.swu", standins()[before:])
        self.assertEqual(one("admin", "tftp swupdate 'x$(touch /tmp/p)'"), BAD_VALUE)
        self.assertEqual(one("admin", "tftp swupdate ../x.swu"), BAD_VALUE)
        self.assertFalse(os.path.exists("/tmp/p"))
        self.assertEqual(len(standins()), before + 1)

    def test_files_that_do_not_load_are_shown_as_defaults_and_never_written(self):
        for path, view, shown, change in [
            (PINGWDG, "pingwdg", "Server:   \nInterval: 10\nRetry:    3\nON/OFF:   off\n", "pingwdg on"),
            (RADIUS, "radius", "Server:    \nPort:      1812\nSecret:    \n", "radius port 1645"),
            (TELNET, "telnet", "Enable: off\nPort: 23\n", "telnet on"),
            (TFTP, "tftp", "Server: 192.168.0.100\nPort:   69\n", "tftp port 6969"),
        ]:
            with self.subTest(view=view):
                with open(path, "w") as f:
                    f.write("{")
                mark = log_mark()
                self.assertEqual(one("admin", view), shown)
                self.assertEqual(one("admin", change), PROCESSING)
                if view == "telnet":
                    self.assertEqual(one("admin", "telnet port"), "23\n")
                    self.assertEqual(one("obs", "telnet off"), NO_PERMISSION)
                self.assertEqual(open(path).read(), "{")
                self.assertEqual(audit_count(mark), 0)
                os.remove(path)

    def test_failed_saves_are_told(self):
        self.assertEqual(one("admin", "modbus config default"), "OK\n")
        for line in ("pingwdg ip 192.0.2.1", "radius port 1812", "telnet off", "tftp port 69", "syslog 2 port 514",
                     "smtp port 25", "snmp v1 on"):
            self.assertEqual(one("admin", line), "OK\n", line)
        files = [MODBUS, PINGWDG, RADIUS, TELNET, TFTP, SYSLOG, SMTP, SNMP]
        before = [sha(f) for f in files]
        mark = log_mark()
        with ReadOnlySettings():
            for line in ("modbus tcp port 1503", "modbus config default", "pingwdg retry 9", "radius port 1645",
                         "telnet port 2525", "tftp port 6969", "syslog 2 port 1514", "smtp port 587",
                         "snmp v1 off"):
                with self.subTest(line=line):
                    self.assertEqual(one("admin", line), PROCESSING)
        self.assertEqual([sha(f) for f in files], before)
        self.assertEqual(audit_count(mark), 0)

    def test_console_and_web_write_the_same_files(self):
        self.assertEqual(one("admin", "pingwdg ip 192.0.2.1"), "OK\n")
        self.assertEqual(one("admin", "radius server 192.0.2.7"), "OK\n")
        self.assertEqual(one("admin", "telnet off"), "OK\n")
        self.assertEqual(one("admin", "tftp server 127.0.0.1"), "OK\n")
        for files, line, route, change in [
            ([PINGWDG], "pingwdg retry 7", "/protocols/watchdog.fcgi", lambda v: v.update(repetitions=7)),
            ([PINGWDG], "pingwdg ip 192.0.2.9", "/protocols/watchdog.fcgi", lambda v: v.update(server="192.0.2.9")),
            ([RADIUS], "radius port 1645", "/protocols/radius.fcgi", lambda v: v.update(port=1645)),
            ([RADIUS], "radius secret other-secret", "/protocols/radius.fcgi",
             lambda v: v.update(secret="other-secret")),
            ([TELNET], "telnet port 2525", "/protocols/telnet.fcgi", lambda v: v.update(port=2525)),
            ([TFTP], "tftp server 192.0.2.3", "/protocols/tftp.fcgi", lambda v: v.update(server="192.0.2.3")),
        ]:
            with self.subTest(line=line):
                same_bytes(self, files, line, route, change)


if __name__ == "__main__":
    unittest.main()
