"""webd's settings and system pages, one table of cases run with curl as each
role (owner, admin, operator, user): status, reply text, the settings file's
SHA-256 before and after, and the number of audit lines. A role without the
route's right gets the refusal, and nothing changes; bad input gets 400 with
its text, the file unchanged and no audit line."""
import hashlib
import json
import os
import socket
import subprocess
import time
import unittest

from webdkit import (ACCOUNT, SOURCE, Webd, curl, log_text, remove_file, setup, wait_for, write_http_settings,
                     write_json)

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
REFUSED = "You don't have permissions for this action"
ROLES = ("owner", "admin", "operator", "user")
USERS = {"owner": ACCOUNT, "admin": ("adm", "test-pw-3"), "operator": ("op", "test-pw-4"),
         "user": ("viewer", "test-pw-5")}
SPARE = ("spare", "test-pw-6")
# Rights a role holds (the library's table): the owner all, the admin all but
# 30 (and user management of an owner), the operator the equipment's.
OPERATOR = {0, 3, 4, 5, 11, 36, 37}
webd = Webd()
TOKENS = {}


def holds(role, right):
    if right is None:
        return True
    return {"owner": True, "admin": right != 30, "operator": right in OPERATOR, "user": False}[role]


def sha(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def snapshot(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def restore(path, data):
    if data is None:
        remove_file(path)
    else:
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


MARK = [0]


def audit_lines(text):
    """Lines of the log holding text, counted once every line logged so far is in (a marker sent
    after webd's reply comes after webd's lines on /dev/log)."""
    MARK[0] += 1
    mark = "pages-test-mark-%d" % MARK[0]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(("<14>test: " + mark).encode(), "/dev/log")
    s.close()
    wait_for(lambda: mark in log_text(), what=mark)
    return log_text().count(text)


def sign_in(role):
    user, password = USERS[role]
    status, _, body = curl(BASE + "/auth.fcgi", data="login=%s&password=%s" % (user, password))
    assert status == 200, (role, status, body)
    TOKENS[role] = json.loads(body)["token"]


def request(role, method, path, body=None, content_type="application/json"):
    headers = ["Content-Type: " + content_type] if body is not None else []
    return curl(BASE + path, method=method, data=body, token=TOKENS[role], headers=headers)


class Case:
    """One request: which right it needs (None: any signed-in user), what a holder gets, which
    settings file it changes, and the audit line it writes (None: none)."""

    def __init__(self, method, path, body=None, right=None, status=200, text=None, file=None, changes=False,
                 audit=None, roles=ROLES, after=None, content_type="application/json"):
        self.method, self.path, self.body, self.right = method, path, body, right
        self.status, self.text, self.file, self.changes, self.audit = status, text, file, changes, audit
        self.roles, self.after, self.content_type = roles, after, content_type

    def __repr__(self):
        return "%s %s %s" % (self.method, self.path, (self.body or "")[:60])


def confirm_network():
    request("owner", "GET", "/confirm_changes.fcgi")


SNMP_OK = {"snmp_enable": True, "snmp_v1": False, "snmp_v2": True, "snmp_v3": False, "snmp_comm_read": "ropub",
           "snmp_comm_write": "rwpriv", "snmp_comm_trap": "trapc", "snmp_sec_lvl": 0, "snmp_user": "admin",
           "snmp_auth": "", "snmp_auth_pass": "", "snmp_enc": "", "snmp_enc_pass": "", "snmp_trap_format": 1,
           "snmp_traps": [{"ip": "127.0.0.1", "port": 0, "enable": True}]}
MODBUS_OK = {"tcp_enabled": True, "rtu_enabled": False, "tcp_port": 1502, "id": 254, "serial_bus": 2}
SMTP_OK = {"server": "127.0.0.1", "port": 2525, "user": "pdu", "ssl": False, "password": "mail-pw",
           "address1": "ops@example.net", "address2": ""}
# Inputs and external devices of the table's controller: none enabled.
INPUTS = {"ob": [], "din": ["Door;0;0;0;0;0;0;0"], "ain": []}
DEVICES = {"devices": ["Spare;0;5;0;0;0;2;0;4;+"]}
SYSLOG_OFF = {k: v for n in range(1, 5) for k, v in (("enable%d" % n, False), ("server%d" % n, ""),
                                                    ("port%d" % n, 514))}


def body(value):
    return value if isinstance(value, str) else json.dumps(value)


CASES = [
    # HTTP/HTTPS and RADIUS
    Case("GET", "/protocols/http_https.fcgi"),
    Case("POST", "/protocols/http_https.fcgi", body({"http": True, "logout_timeout": 65536}), right=6, status=400,
         text="logout_timeout should be between 0 and 65535", file=PDU + "http_https.json"),
    Case("GET", "/protocols/radius.fcgi"),
    Case("POST", "/protocols/radius.fcgi", body({"server": "127.0.0.1", "port": 1812, "secret": "s" * 64}), right=16,
         file=PDU + "radius.json", changes=True, audit="changed radius settings"),
    Case("POST", "/protocols/radius.fcgi", body({"server": "127.0.0.1", "port": 1812, "secret": "s" * 65}), right=16,
         status=400, text="Invalid parameter: secret", file=PDU + "radius.json"),
    Case("POST", "/protocols/radius.fcgi", body({"server": "   ", "port": 1812}), right=16, status=400,
         text="Invalid parameter: server", file=PDU + "radius.json"),
    Case("POST", "/protocols/radius.fcgi", "{", right=16, status=400, text="Wrong JSON format",
         file=PDU + "radius.json"),
    # Time server, syslog, telnet, TFTP, ping watchdog
    Case("GET", "/protocols/sntp.fcgi"),
    Case("POST", "/protocols/sntp.fcgi", body({"enable": True, "server": "127.0.0.1"}), right=21,
         file=PDU + "sntp.json", changes=True, audit="changed ntp settings"),
    Case("POST", "/protocols/sntp.fcgi", body({"enable": True, "server": " "}), right=21, status=400,
         text="Invalid parameter: server", file=PDU + "sntp.json"),
    Case("POST", "/protocols/sntp.fcgi", body({"enable": False, "server": "-x;reboot"}), right=21, status=400,
         text="Invalid parameter: server", file=PDU + "sntp.json"),
    Case("GET", "/protocols/syslog.fcgi"),
    Case("POST", "/protocols/syslog.fcgi", body(dict(SYSLOG_OFF, enable1=True, server1=" 127.0.0.1 ")), right=19,
         file=PDU + "syslog.json", changes=True, audit="changed syslog settings"),
    Case("POST", "/protocols/syslog.fcgi", body(dict(SYSLOG_OFF, port3=0)), right=19, status=400,
         text="port3 should be between 1 and 65535", file=PDU + "syslog.json"),
    Case("POST", "/protocols/syslog.fcgi", body(dict(SYSLOG_OFF, server2="logs.example")), right=19, status=400,
         text="Invalid parameter: server2", file=PDU + "syslog.json"),
    Case("GET", "/protocols/telnet.fcgi"),
    Case("POST", "/protocols/telnet.fcgi", body({"enable": False, "port": 2323}), right=6, file=PDU + "telnet.json",
         changes=True, audit="changed telnet settings"),
    Case("POST", "/protocols/telnet.fcgi", body({"enable": True, "port": 0}), right=6, status=400,
         text="Port should be between 1 and 65535", file=PDU + "telnet.json"),
    Case("GET", "/protocols/tftp.fcgi"),
    Case("POST", "/protocols/tftp.fcgi", body({"server": "127.0.0.1", "port": 6969}), right=20,
         file=PDU + "tftp.json", changes=True, audit="changed tftp settings"),
    Case("POST", "/protocols/tftp.fcgi", body({"server": "-l", "port": 69}), right=20, status=400,
         text="Invalid parameter: server", file=PDU + "tftp.json"),
    Case("GET", "/protocols/watchdog.fcgi"),
    Case("POST", "/protocols/watchdog.fcgi", body({"enable": False, "server": "", "period": 255, "repetitions": 3}),
         right=15, file=PDU + "pingwdg.json", changes=True, audit="changed watchdog settings"),
    Case("POST", "/protocols/watchdog.fcgi", body({"enable": False, "server": "", "period": 10, "repetitions": 0}),
         right=15, status=400, text="retries should be between 1 and 255", file=PDU + "pingwdg.json"),
    # SNMP, serial lines, Modbus
    Case("GET", "/protocols/snmp.fcgi"),
    Case("POST", "/protocols/snmp.fcgi", body(SNMP_OK), right=18, file=PDU + "snmp.json", changes=True,
         audit="changed snmp settings"),
    Case("POST", "/protocols/snmp.fcgi", body(dict(SNMP_OK, snmp_auth="sha1")), right=18, status=400,
         text="Invalid parameter: snmp_auth", file=PDU + "snmp.json"),
    # SNMPv3 that snmpd would refuse (no pass phrases) is not taken.
    Case("POST", "/protocols/snmp.fcgi", body(dict(SNMP_OK, snmp_v3=True)), right=18, status=400,
         text="Invalid parameter: snmp_auth_pass", file=PDU + "snmp.json"),
    Case("POST", "/protocols/snmp.fcgi", body(dict(SNMP_OK, snmp_v3=True, snmp_auth_pass="authpass1")), right=18,
         status=400, text="Invalid parameter: snmp_enc_pass", file=PDU + "snmp.json"),
    Case("POST", "/protocols/snmp.fcgi", body(dict(SNMP_OK, snmp_comm_read="pub\nrwcommunity x")), right=18,
         status=400, text="Invalid parameter: snmp_comm_read", file=PDU + "snmp.json"),
    Case("GET", "/serial.fcgi"),
    Case("POST", "/serial.fcgi", body({"num": 2, "baud": 9600, "parity": 0, "stopbit": 1, "datalen": 8,
                                       "transparent": False, "port": 60001, "tt": 1}),
         right=9, file=PDU + "serial.json", changes=True, audit="changed serial interfaces settings"),
    Case("POST", "/serial.fcgi", body({"num": 2, "baud": 1200, "parity": 0, "stopbit": 1, "datalen": 8, "port": 1}),
         right=9, status=400, text="Invalid parameter: baud", file=PDU + "serial.json"),
    Case("GET", "/protocols/modbus.fcgi"),
    Case("POST", "/protocols/modbus.fcgi", body(MODBUS_OK), right=13, status=303, file=PDU + "modbus_tcp.json",
         changes=True, audit="changed modbus settings"),
    Case("POST", "/protocols/modbus.fcgi", body(dict(MODBUS_OK, id=255)), right=13, status=400,
         text="id should be between 1 and 254", file=PDU + "modbus_tcp.json"),
    Case("POST", "/protocols/modbus.fcgi", body(dict(MODBUS_OK, serial_bus=3)), right=13, status=400,
         text="serial_bus should be between 1 and 2", file=PDU + "modbus_tcp.json"),
    # Mail
    Case("GET", "/protocols/smtp.fcgi"),
    Case("POST", "/protocols/smtp.fcgi", body(SMTP_OK), right=17, file=PDU + "smtp.json", changes=True,
         audit="changed smtp settings"),
    Case("POST", "/protocols/smtp.fcgi", body(dict(SMTP_OK, server="  ")), right=17, status=400,
         text="Invalid parameter: server", file=PDU + "smtp.json"),
    Case("POST", "/protocols/smtp.fcgi", body(dict(SMTP_OK, port=0)), right=17, status=400,
         text="smtp_port should be between 1 and 65535", file=PDU + "smtp.json"),
    Case("POST", "/protocols/smtp.fcgi", body(dict(SMTP_OK, password="p" * 65)), right=17, status=400,
         text="Invalid parameter: password", file=PDU + "smtp.json"),
    # Guard
    Case("GET", "/alarm.fcgi"),
    Case("POST", "/alarm.fcgi", body({"delay": 10, "time": 20}), right=0, file=PDU + "guard.json", changes=True,
         audit="changed alarm settings"),
    Case("POST", "/alarm.fcgi", body({"delay": 0, "time": 20}), right=0, status=400,
         text="delay should be between 1 and 256", file=PDU + "guard.json"),
    Case("GET", "/alarm_state.fcgi?state=1", right=0, text='{"enabled":true}', file=PDU + "guard.json",
         changes=True, audit="has armed the controller"),
    Case("GET", "/alarm_state.fcgi", right=0, status=400, text="state parameter is required",
         file=PDU + "guard.json"),
    Case("GET", "/resetalarm.fcgi", right=5, status=500, text="Unable to open guardd queue"),
    # Information, identity, time, logs, reboot
    Case("GET", "/info.fcgi"),
    Case("POST", "/info.fcgi", body({"name": "Rack 7", "address": "Hall B"}), right=7, file=PDU + "info.json",
         changes=True, audit="changed controller info"),
    Case("GET", "/pduinfo.fcgi"),
    Case("GET", "/time.fcgi"),
    Case("GET", "/pdutime.fcgi"),
    Case("POST", "/time.fcgi", body({"date": "2024-02-03", "time": "12:30", "timezone": 3}), right=21,
         file="/home/system/settings/TZ", changes=True, audit="set new time"),
    Case("POST", "/time.fcgi", body({"time": "24:00", "timezone": 3}), right=21, status=400,
         text="Invalid parameter: time", file="/home/system/settings/TZ"),
    Case("POST", "/time.fcgi", body({"timezone": 13}), right=21, status=400,
         text="timezone should be between -12 and 12", file="/home/system/settings/TZ"),
    Case("GET", "/logs.fcgi?param=next"),
    Case("GET", "/logs.fcgi?param=clear", right=12, audit="Log was cleared by user"),
    Case("GET", "/log_export_tftp.fcgi?filename=../x.log", right=12, status=400,
         text="Invalid parameter: filename"),
    Case("GET", "/log_export_tftp.fcgi", right=12, status=417, text="Empty file name for TFTP operation"),
    Case("GET", "/reboot.fcgi", right=29, audit="has rebooted the controller"),
    # Users and passwords
    Case("GET", "/users.fcgi"),
    Case("GET", "/user_config.fcgi?num=2"),
    Case("GET", "/user_config.fcgi?num=9", status=400, text="Bad num value"),
    Case("POST", "/user_add.fcgi", body({"name": "new{role}", "role": "user", "comment": "c", "pass": "abcdefg1"}),
         right=26, file=PDU + "users.json", changes=True, audit="add new user"),
    Case("POST", "/user_add.fcgi", body({"name": "boss", "role": "owner", "comment": "", "pass": "abcdefg1"}),
         right=26, status=400, text="Unknown role", file=PDU + "users.json"),
    Case("POST", "/user_config.fcgi?num=5", body({"name": "spare", "role": "operator", "comment": "x"}), right=22,
         file=PDU + "users.json", changes=True, audit='set new role "operator"'),
    Case("POST", "/user_enable.fcgi?num=5", right=28, file=PDU + "users.json", changes=True, audit="enabled by"),
    Case("POST", "/user_disable.fcgi?num=1", status=400, text="You cant disable owner", file=PDU + "users.json"),
    Case("POST", "/user_changepass.fcgi?num=5&pass=Spare-pw-7", right=24, file=PDU + "users.json", changes=True,
         audit="changed password for user"),
    Case("POST", "/user_changepass.fcgi?num=5&pass=short", right=24, status=400, text="Bad password",
         roles=("owner",)),
    Case("POST", "/passwords.fcgi", body({"pass_admin": ACCOUNT[1]}), right=24, file="/etc/shadow", changes=True,
         roles=("owner", "operator", "user")),
    Case("POST", "/passwords.fcgi", body({}), right=24, status=400, text="Mandatory parameter is abcent",
         roles=("owner",)),
    # The administrator's password follows every user's password rules.
    Case("POST", "/passwords.fcgi", body({"pass_admin": "bad:pw-1"}), right=24, status=400,
         text="Bad password", file="/etc/shadow", roles=("owner", "user")),
    Case("POST", "/passwords.fcgi", body({"pass_admin": "x"}), right=24, status=400, text="Bad password",
         file="/etc/shadow", roles=("owner",)),
    # Network
    Case("GET", "/lan.fcgi"),
    Case("POST", "/lan.fcgi", body({"iface": [{"ip": "10.0.0.7", "mask": "255.255.255.0", "gate": "10.0.0.1"}],
                                    "dns": ["10.0.0.1"]}),
         right=14, status=303, file=PDU + "lan.json", changes=True, audit="changed network settings",
         after=confirm_network),
    Case("POST", "/lan.fcgi", body({"iface": [{"ip": "300.1.1.1", "mask": "255.255.255.0", "gate": "10.0.0.1"}]}),
         right=14, status=400, text="Invalid parameter: iface[0].ip", file=PDU + "lan.json"),
    Case("POST", "/lan.fcgi", body({"iface": [{"ip": "10.0.0.7", "mask": "255.255.255.0\nup reboot"}]}),
         right=14, status=400, text="Invalid parameter: iface[0].mask", file=PDU + "lan.json"),
    Case("GET", "/confirm_changes.fcgi", right=14, status=202),
    # Numbers: metering, layout, limits, HTS-1
    Case("GET", "/power_mon.fcgi"),
    Case("GET", "/power_mon.fcgi?pdu=x", status=400, text="Invalid PDU index"),
    Case("GET", "/power_mon.fcgi?pdu=7", status=400, text="PDU index out of range"),
    Case("GET", "/phc.fcgi"),
    Case("POST", "/phc.fcgi", status=303),
    Case("GET", "/limits.fcgi"),
    Case("GET", "/hts1_mon.fcgi", text="[]"),
    Case("GET", "/hts1_mon.fcgi?dinIdx=x", status=400, text="Invalid dinIdx"),
    # Sensor selection (the flags themselves: test_sensor_selection)
    Case("GET", "/add_sensors.fcgi"),
    Case("POST", "/add_sensors.fcgi", "abc=1", right=3, status=400, text='parsing "abc": invalid syntax',
         file=PDU + "inputs.json", content_type="application/x-www-form-urlencoded"),
    Case("POST", "/remove_sensor.fcgi?id=55", right=3, status=303, file=PDU + "devices.json"),
    # Certificates (the uploads themselves: certificates_test)
    Case("POST", "/cert.fcgi", "--b\r\nContent-Disposition: form-data; name=\"pass\"\r\n\r\nx\r\n--b--\r\n", right=6,
         status=400, text="Certificate file is required", content_type="multipart/form-data; boundary=b"),
    # A body that is no multipart form is no upload at all.
    Case("POST", "/cert.fcgi", "cert_file=x&private_key_file=y", right=6, status=400,
         text="Failed to process upload", content_type="application/x-www-form-urlencoded"),
    Case("POST", "/ca_cert.fcgi", "ca_cert_file=x", right=6, status=400, text="Failed to process upload",
         content_type="application/x-www-form-urlencoded"),
    Case("GET", "/export_ca_cert.fcgi", right=6, status=404),
    # Rights of the outlet routes, now the route table's
    Case("GET", "/loads.fcgi", right=11, status=400, text="Argument is required"),
    Case("GET", "/add_cpdu.fcgi", right=2, roles=("user",)),
]


def setUpModule():
    setup()
    for name, password in [USERS[r] for r in ROLES[1:]] + [SPARE]:
        subprocess.run([SOURCE + "/sim/webd/setup", "--account", name, password], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "adm", "role": 2, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "op", "role": 3, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "spare", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_json(PDU + "lan.json", {"activeIfaceNum": 1, "iface": [
        {"ip": "192.168.0.2", "mask": "255.255.255.0", "gate": "192.168.0.1", "dhcp": False}], "bridged": False,
        "dns": ["192.168.0.1", ""]})
    # The current log, a file of its own here (clearing it leaves the sandbox's log alone).
    os.makedirs("/var/log", exist_ok=True)
    with open("/var/log/messages", "w") as f:
        f.write("Jan  1 00:00:00 pdu test: (F) a line before\n")
    write_json(PDU + "banks.json", {"pdu": [{"hasATS": 0, "banks": [{"phase": 0, "bank": 0, "edit": 1},
                                                                    {"phase": 5, "bank": 1, "edit": 0}]}]})
    with open("/home/system/settings/TZ", "w") as f:
        f.write("UTC")
    write_json(PDU + "inputs.json", INPUTS)
    write_json(PDU + "devices.json", DEVICES)
    write_http_settings(http=True, logout=600)
    os.environ["PDU_NETWORK_CONFIRM_SECONDS"] = "30"
    webd.start()
    for role in ROLES:
        sign_in(role)


def tearDownModule():
    assert webd.stop() == 0


class Pages(unittest.TestCase):
    def run_case(self, case, role):
        baseline = snapshot(case.file) if case.file else None
        before = sha(case.file) if case.file else None
        audits = audit_lines(case.audit) if case.audit else 0
        text = case.body.replace("{role}", role) if case.body else case.body
        status, _, reply = request(role, case.method, case.path, text, case.content_type)
        allowed = holds(role, case.right)
        where = "%s as %s" % (case, role)
        if allowed:
            self.assertEqual(status, case.status, (where, reply))
            if case.text is not None:
                self.assertEqual(reply.rstrip("\n"), case.text, where)
        else:
            self.assertEqual((status, reply), (400, REFUSED + "\n"), where)
        if case.file:
            changed = sha(case.file) != before
            self.assertEqual(changed, allowed and case.changes, where + ": " + case.file)
        if case.audit:
            self.assertEqual(audit_lines(case.audit) - audits, 1 if allowed and case.status < 400 else 0,
                             where + ": audit " + case.audit)
        if case.after and allowed:
            case.after()
        if case.file and sha(case.file) != before:
            restore(case.file, baseline)

    def test_secrets(self):
        """The RADIUS secret, the mail password and the SNMP communities and pass phrases go only to
        holders of rights 16, 17 and 18; others read empty texts."""
        for path, value in [
                ("/protocols/radius.fcgi", {"server": "127.0.0.1", "port": 1812, "secret": "rad-secret"}),
                ("/protocols/smtp.fcgi", dict(SMTP_OK, password="mail-secret")),
                ("/protocols/snmp.fcgi", dict(SNMP_OK, snmp_comm_read="ro-secret", snmp_comm_write="rw-secret",
                                              snmp_comm_trap="trap-secret", snmp_auth_pass="auth-pass-secret",
                                              snmp_enc_pass="enc-pass-secret"))]:
            status, _, reply = request("owner", "POST", path, body(value))
            self.assertLess(status, 400, (path, reply))
        pages = [("/protocols/radius.fcgi", 16, ["secret"]), ("/protocols/smtp.fcgi", 17, ["password"]),
                 ("/protocols/snmp.fcgi", 18, ["snmp_comm_read", "snmp_comm_write", "snmp_comm_trap",
                                               "snmp_auth_pass", "snmp_enc_pass"])]
        for path, right, keys in pages:
            for role in ROLES:
                with self.subTest(path=path, role=role):
                    status, _, reply = request(role, "GET", path)
                    self.assertEqual(status, 200, reply)
                    page = json.loads(reply)
                    for key in keys:
                        if holds(role, right):
                            self.assertTrue(page[key].endswith("-secret"), (key, page[key]))
                        else:
                            self.assertEqual(page[key], "", key)

    def test_sensor_selection(self):
        write_json(PDU + "inputs.json", {"ob": [], "din": ["Door;1;0;0;0;1;0;0", ";1;0;0;0;0;0;0"], "ain": []})
        write_json(PDU + "devices.json", {"devices": ["Rack 7;1;7;0;0;0;2;0;4;+"]})
        form = "application/x-www-form-urlencoded"

        def candidates():
            status, _, reply = request("operator", "GET", "/add_sensors.fcgi")
            self.assertEqual(status, 200, reply)
            return json.loads(reply)["sensors"]

        try:
            self.assertEqual(candidates(), [{"n": "din 2", "id": 201}, {"n": "Rack 7", "id": 7}])
            self.assertEqual(request("operator", "POST", "/add_sensors.fcgi", "250=on", form)[::2],
                             (400, "Unrecognized resource ID\n"))
            self.assertEqual(request("operator", "POST", "/add_sensors.fcgi", "201=on&7=on", form)[0], 303)
            self.assertIsNone(candidates())
            self.assertEqual(request("operator", "POST", "/remove_sensor.fcgi?id=201")[0], 303)
            self.assertEqual(request("operator", "POST", "/remove_sensor.fcgi?id=7")[0], 303)
            self.assertEqual(candidates(), [{"n": "din 2", "id": 201}, {"n": "Rack 7", "id": 7}])
            self.assertEqual(request("operator", "POST", "/remove_sensor.fcgi?id=x")[::2],
                             (400, 'parsing "x": invalid syntax\n'))
        finally:
            write_json(PDU + "inputs.json", INPUTS)
            write_json(PDU + "devices.json", DEVICES)

    def test_limits_document_byte_for_byte(self):
        with open(os.path.join(os.path.dirname(__file__), "limits.golden"), "rb") as f:
            golden = f.read()
        out = subprocess.run(["curl", "-s", "-H", "Cookie: jwt=" + TOKENS["user"], BASE + "/limits.fcgi"],
                             capture_output=True).stdout
        self.assertEqual(out, golden)

    def test_modbus_rtu_with_external_devices(self):
        """RTU and the external devices share the line: RTU is refused while a device is enabled."""
        path = PDU + "modbus_tcp.json"
        before = sha(path)
        write_json(PDU + "devices.json", {"devices": ["Rack 1;1;3;0;1;1;2;0;4;+"]})
        try:
            status, _, reply = request("owner", "POST", "/protocols/modbus.fcgi", body(dict(MODBUS_OK, rtu_enabled=True)))
            self.assertEqual((status, reply.rstrip("\n")), (500, "Cant turn on Modbus RTU. Please, disable ext devices"))
            self.assertEqual(sha(path), before)
            write_json(PDU + "devices.json", {"devices": ["Rack 1;0;3;0;1;1;2;0;4;+"]})
            status, _, reply = request("owner", "POST", "/protocols/modbus.fcgi", body(dict(MODBUS_OK, rtu_enabled=True)))
            self.assertEqual(status, 303, reply)
        finally:
            write_json(PDU + "devices.json", DEVICES)

    def test_table(self):
        for case in CASES:
            for role in case.roles:
                with self.subTest(case=repr(case), role=role):
                    self.run_case(case, role)


if __name__ == "__main__":
    unittest.main()
