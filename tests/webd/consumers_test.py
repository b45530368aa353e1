"""What the settings and system pages change reaches the programs that use
it: the log collector forwards to a new syslog server, a log export goes to a
new TFTP server, snmpd on the generated file answers a new community, an
uploaded certificate is the next handshake's, a new RADIUS server lets a
sign-in through, mutual TLS refuses a client without a certificate. The
network page writes its files, restarts eth0 through the stand-ins and
undoes itself unless confirmed. Guard arming and the alarm's queue, reboot
and clock through their stand-ins, a new user signs in, the HTS-1 page over
a fixture report."""
import asyncio
import ctypes
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from webdkit import (ACCOUNT, SANDBOX, SSL, Dashboard, Webd, curl, log_text, remove_file, reportfixture, setup,
                     wait_for, wait_log, write_http_settings, write_json)
from e2ekit import bound, tftp_delivered  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from radius_test import SECRET, start_freeradius  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
STANDINS = "/run/sandbox/standins.log"
webd = Webd()
radius = None
SSL_CERT = "/home/system/settings/ssl/certs/www.crt"
SSL_KEY = "/home/system/settings/ssl/private/www.key"
TOKEN = [None]


def sign_in(user=ACCOUNT[0], password=ACCOUNT[1]):
    status, _, reply = curl(BASE + "/auth.fcgi", data="login=%s&password=%s" % (user, password))
    return status, (json.loads(reply)["token"] if status == 200 else reply)


def post(path, value, base=BASE, *args):
    return curl(base + path, *args, method="POST", data=json.dumps(value), token=TOKEN[0],
                headers=["Content-Type: application/json"])


def get(path, base=BASE, *args):
    return curl(base + path, *args, token=TOKEN[0])


def standins():
    try:
        with open(STANDINS) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def start_webd(confirm_seconds):
    os.environ["PDU_NETWORK_CONFIRM_SECONDS"] = str(confirm_seconds)
    webd.start(ports=(80, 443))
    status, TOKEN[0] = sign_in()
    assert status == 200, TOKEN[0]


def setUpModule():
    global radius
    setup()
    for cmd in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"],
                ["ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"],
                ["ip", "link", "set", "eth0", "up"]):
        subprocess.run(cmd, check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_json(PDU + "lan.json", {"activeIfaceNum": 1, "iface": [
        {"ip": "192.168.0.2", "mask": "255.255.255.0", "gate": "192.168.0.1", "dhcp": False}], "bridged": False,
        "dns": ["192.168.0.1", ""]})
    write_http_settings(http=True, https=True, logout=600)
    radius = start_freeradius()
    start_webd(120)


def tearDownModule():
    assert webd.stop() == 0
    radius.terminate()
    radius.wait()


class Mqueue:
    """A POSIX message queue made by the test (ctypes: no module needed)."""

    class Attr(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long), ("msgsize", ctypes.c_long),
                    ("curmsgs", ctypes.c_long), ("reserved", ctypes.c_long * 4)]

    def __init__(self, name, depth, size):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.mq_open.restype = ctypes.c_int
        self.name, self.size = name.encode(), size
        attr = self.Attr(0, depth, size, 0)
        self.fd = self.libc.mq_open(self.name, os.O_CREAT | os.O_RDONLY | os.O_NONBLOCK, ctypes.c_uint(0o660),
                                    ctypes.byref(attr))
        assert self.fd >= 0, os.strerror(ctypes.get_errno())

    def receive(self):
        buf = ctypes.create_string_buffer(self.size)
        n = self.libc.mq_receive(self.fd, buf, ctypes.c_size_t(self.size), None)
        return buf.raw[:n] if n >= 0 else None

    def close(self):
        os.close(self.fd)
        self.libc.mq_unlink(self.name)


class A_Consumers(unittest.TestCase):
    def test_syslog_server_gets_the_next_audit_line(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 5514))
        rx.settimeout(bound(15))
        value = {k: v for n in range(1, 5) for k, v in (("enable%d" % n, False), ("server%d" % n, ""),
                                                      ("port%d" % n, 514))}
        value.update(enable1=True, server1="127.0.0.1", port1=5514)
        status, _, reply = post("/protocols/syslog.fcgi", value)
        self.assertLess(status, 400, reply)
        self.assertEqual(post("/info.fcgi", {"name": "Rack 9", "address": "Hall C"})[0], 200)
        # The first "(F)" line after the info change is the info change's.
        while True:
            line = rx.recv(4096).decode(errors="replace")
            if "(F)" in line and "changed syslog settings" not in line:
                break
        self.assertIn('changed controller info', line)
        rx.close()

    def test_tftp_export_reaches_the_new_server(self):
        with open("/var/log/messages", "w") as f:
            f.write("Jan  1 00:00:00 pdu webd: (F) User \"admin\" a line to export\n")
        root = tempfile.mkdtemp()
        os.chmod(root, 0o777)
        server = subprocess.Popen(["in.tftpd", "-L", "-c", "-s", "-a", "127.0.0.1:6969", "-u", "root", root])
        try:
            wait_for(lambda: subprocess.run(["ss", "-lun", "sport = :6969"], capture_output=True,
                                            text=True).stdout.count("6969"), what="tftpd")
            self.assertLess(post("/protocols/tftp.fcgi", {"server": "127.0.0.1", "port": 6969})[0], 400)

            def export():
                status, _, reply = get("/log_export_tftp.fcgi?filename=x.log")
                self.assertEqual(status, 200, reply)
            sent = tftp_delivered(server, os.path.join(root, "x.log"), export)
            self.assertIn("a line to export", gzip.decompress(sent).decode(errors="replace"))
        finally:
            server.terminate()
            server.wait()

    def test_snmpd_answers_the_new_community(self):
        value = {"snmp_enable": True, "snmp_v1": False, "snmp_v2": True, "snmp_v3": False,
                 "snmp_comm_read": "fresh-ro", "snmp_comm_write": "fresh-rw", "snmp_comm_trap": "trapc",
                 "snmp_sec_lvl": 0, "snmp_user": "admin", "snmp_auth": "", "snmp_auth_pass": "", "snmp_enc": "",
                 "snmp_enc_pass": "", "snmp_trap_format": 1,
                 "snmp_traps": [{"ip": "127.0.0.1", "port": 0, "enable": False}]}
        status, _, reply = post("/protocols/snmp.fcgi", value)
        self.assertEqual(status, 200, reply)
        log = open("/tmp/snmpd-consumers.log", "w")
        snmpd = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", "/home/system/settings/snmpd.conf"],
                                 stdout=log, stderr=subprocess.STDOUT)
        try:
            def answer(community):
                out = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "%g" % bound(1), "-r", "0", "-On",
                                      "tcp:127.0.0.1:161", ".1.3.6.1.2.1.1.5.0"], capture_output=True, text=True)
                return out.returncode == 0 and ".1.3.6.1.2.1.1.5.0 = " in out.stdout
            wait_for(lambda: answer("fresh-ro"), bound(20), "snmpd answering the new community")
            self.assertFalse(answer("public"))
        finally:
            snmpd.terminate()
            snmpd.wait()

    def test_uploaded_certificate_is_the_next_handshake(self):
        d = tempfile.mkdtemp()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                        "/CN=uploaded-by-test", "-keyout", d + "/k.pem", "-out", d + "/c.pem"],
                       check=True, capture_output=True)
        status, _, reply = curl(BASE + "/cert.fcgi", "-F", "cert_file=@%s/c.pem" % d,
                                "-F", "private_key_file=@%s/k.pem" % d, token=TOKEN[0])
        self.assertEqual((status, reply), (200, "Certificate and private key have been imported successfully"))
        pem = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443"], stdin=subprocess.DEVNULL,
                             capture_output=True).stdout
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem,
                                 capture_output=True).stdout.decode()
        self.assertIn("uploaded-by-test", subject)
        self.assertFalse([n for n in os.listdir("/tmp") if n.startswith(("webd-cert.", "webd-key."))],
                         "the request's files are gone")

    def test_a_certificate_that_cannot_be_saved_keeps_the_old_pair(self):
        """The certificate's folder read-only: the upload fails with a 500
        saying what, and the key and certificate stay the old pair."""
        d = tempfile.mkdtemp()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                        "/CN=never-installed", "-keyout", d + "/k.pem", "-out", d + "/c.pem"],
                       check=True, capture_output=True)
        certs, private = os.path.dirname(SSL_CERT), os.path.dirname(SSL_KEY)
        pair = [open(p, "rb").read() for p in (SSL_KEY, SSL_CERT)]
        subprocess.run(["mount", "--bind", certs, certs], check=True)
        self.addCleanup(subprocess.run, ["umount", certs], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", certs], check=True)
        status, _, reply = curl(BASE + "/cert.fcgi", "-F", "cert_file=@%s/c.pem" % d,
                                "-F", "private_key_file=@%s/k.pem" % d, token=TOKEN[0])
        self.assertEqual((status, reply), (500, "Certificate and private key not installed: "
                                                "the certificate can't be written"))
        self.assertEqual([open(p, "rb").read() for p in (SSL_KEY, SSL_CERT)], pair)
        self.assertFalse([n for n in os.listdir(private) + os.listdir(certs) if n.endswith((".new", ".old", ".swap"))])

    def test_new_radius_server_lets_a_sign_in_through(self):
        value = {"server": "127.0.0.1", "port": 1812, "secret": SECRET}
        status, _, reply = post("/protocols/radius.fcgi", value)
        self.assertLess(status, 400, reply)
        status, _, _ = curl(BASE + "/signin.fcgi", data="login=radadmin&password=radius-pw&use_radius=on")
        self.assertEqual(status, 303)


def ifquery(*args):
    """ifupdown's own parser: ifquery is ifup by another name, and ifup is a
    stand-in here; the sandbox keeps the real program aside."""
    return subprocess.run(["ifquery", "-i", "/home/system/settings/interfaces", *args],
                          executable="/usr/libexec/pdu-sandbox/host/ifup", capture_output=True, text=True)


class B_Network(unittest.TestCase):
    def dashboard_alert(self, wanted):
        async def run():
            async with Dashboard(TOKEN[0]) as d:
                return await d.alert(lambda text: text == wanted)
        return asyncio.run(run())

    def test_lan_apply_confirm_and_restore(self):
        old = open(PDU + "lan.json").read()
        before = len(standins())
        new = {"iface": [{"ip": "10.0.0.7", "mask": "255.255.255.0", "gate": "10.0.0.1"}], "dns": ["10.0.0.1"]}
        status, hdrs, reply = post("/lan.fcgi", new)
        self.assertEqual(status, 303, reply)
        self.assertEqual(os.stat("/home/system/state/settings").st_mode & 0o777, 0o644)
        wait_for(lambda: [l for l in standins()[before:] if l.startswith("ifup")], what="ifup")
        calls = standins()[before:]
        self.assertIn("ifdown -i /home/system/settings/interfaces eth0", calls)
        self.assertIn("ifup -i /home/system/settings/interfaces eth0", calls)
        listed = ifquery("--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.split(), ["lo", "eth0"])
        shown = ifquery("eth0")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("address: 10.0.0.7", shown.stdout)
        self.assertEqual(self.dashboard_alert("reset-required"), "reset-required")
        # After a restart only the confirmation is awaited.
        remove_file("/run/pdu/reboot_required")
        self.assertEqual(self.dashboard_alert("conf-pending"), "conf-pending")
        self.assertEqual(get("/confirm_changes.fcgi")[0], 202)
        self.assertEqual(open("/home/system/state/settings", "rb").read(1), b"\0")
        self.assertIn("10.0.0.7", open(PDU + "lan.json").read())
        self.assertNotEqual(open(PDU + "lan.json").read(), old)

        # Left unconfirmed (a short period): the confirmed settings come back and are taken up.
        confirmed = open(PDU + "lan.json").read()
        self.assertEqual(webd.stop(), 0)
        start_webd(2)
        before = len(standins())
        self.assertEqual(post("/lan.fcgi", {"iface": [{"ip": "10.0.0.99"}]})[0], 303)
        wait_for(lambda: open(PDU + "lan.json").read() == confirmed, bound(30), "the confirmed lan.json back")
        wait_for(lambda: "address 10.0.0.7" in open("/home/system/settings/interfaces").read(), bound(30),
                 "the confirmed interfaces file")
        wait_for(lambda: len([l for l in standins()[before:] if l.startswith("ifup")]) >= 2, bound(30),
                 "eth0 taken up again with the restored settings")
        wait_for(lambda: open("/home/system/state/settings", "rb").read(1) == b"\0", bound(30), "confirmed again")


class C_System(unittest.TestCase):
    def test_guard_arming_and_alarm_queue(self):
        reportfixture({"report": "guard", "status": 2, "alarmIsOn": True})
        self.assertEqual(get("/alarm_state.fcgi?state=1")[::2], (400, "Unable to switch guard on\n"))
        reportfixture({"report": "guard", "status": 0})
        self.assertEqual(get("/alarm_state.fcgi?state=1")[::2], (200, '{"enabled":true}\n'))
        self.assertTrue(json.load(open(PDU + "guard.json"))["enabled"])
        self.assertEqual(get("/resetalarm.fcgi")[::2], (500, "Unable to open guardd queue\n"))
        queue = Mqueue("/mq-guard-input", 10, 32)
        try:
            self.assertEqual(get("/resetalarm.fcgi")[0], 200)
            message = wait_for(queue.receive, what="the guard command")
            self.assertEqual(int.from_bytes(message[:4], "little"), 1)
            self.assertEqual(message[4:].split(b"\0")[0], b"web")
        finally:
            queue.close()

    def test_reboot_and_clock_reach_their_stand_ins(self):
        before = len(standins())
        clock = time.time()
        self.assertEqual(get("/reboot.fcgi")[0], 200)
        self.assertEqual(post("/time.fcgi", {"date": "2031-02-03", "time": "12:30", "timezone": 3})[0], 200)
        wait_for(lambda: any(l.startswith("reboot") for l in standins()[before:]), what="reboot stand-in")
        calls = standins()[before:]
        self.assertTrue(any(l.startswith(("date", "hwclock")) for l in calls), calls)
        self.assertLess(abs(time.time() - clock), 60, "the host clock never moves")

    def test_new_user_signs_in_and_a_disabled_one_is_signed_out(self):
        status, _, reply = post("/user_add.fcgi", {"name": "newop", "role": "operator", "comment": "",
                                                   "pass": "Newop-pw-1"})
        self.assertEqual(status, 200, reply)
        status, token = sign_in("newop", "Newop-pw-1")
        self.assertEqual(status, 200, token)
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)
        num = [i for i, u in enumerate(json.load(open(PDU + "users.json"))["users"]) if u["name"] == "newop"][0]
        self.assertEqual(curl(BASE + "/user_disable.fcgi?num=%d" % (num + 1), method="POST", token=TOKEN[0])[0],
                         200)
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 403, "signed out at once")
        self.assertEqual(curl(BASE + "/user_disable.fcgi?num=1", method="POST", token=TOKEN[0])[::2],
                         (400, "You cant disable owner\n"))

    def test_time_server_that_never_answers(self):
        """The time-server apply has a deadline inside the route's: 500, and webd stays."""
        # The stand-in is a link into the source tree: replace the link, never write through it.
        standin = os.readlink("/usr/sbin/ntpd")
        with open("/usr/sbin/ntpd.new", "w") as f:
            f.write("#!/bin/sh\necho \"ntpd $*\" >>/run/sandbox/standins.log\nexec sleep 600\n")
        os.chmod("/usr/sbin/ntpd.new", 0o755)
        os.replace("/usr/sbin/ntpd.new", "/usr/sbin/ntpd")
        try:
            status, _, reply = post("/protocols/sntp.fcgi", {"enable": True, "server": "127.0.0.1"})
            self.assertEqual((status, reply), (500, "Failed to apply SNTP config\n"))
            self.assertTrue(webd.alive())
            self.assertEqual(get("/protocols/sntp.fcgi")[0], 200)
        finally:
            os.symlink(standin, "/usr/sbin/ntpd.new")
            os.replace("/usr/sbin/ntpd.new", "/usr/sbin/ntpd")
        self.assertEqual(post("/protocols/sntp.fcgi", {"enable": True, "server": "127.0.0.1"})[0], 200)

    def test_parallel_archive_downloads_each_get_the_whole_archive(self):
        with open("/var/log/messages", "w") as f:
            f.write("".join("Jan  1 00:00:%02d pdu test: line %d\n" % (i % 60, i) for i in range(20000)))
        results = [None] * 4

        def download(k):
            out = subprocess.run(["curl", "-s", "-H", "Cookie: jwt=" + TOKEN[0], BASE + "/getlog.fcgi"],
                                 capture_output=True).stdout
            results[k] = out

        threads = [threading.Thread(target=download, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for out in results:
            text = gzip.decompress(out).decode()
            self.assertIn("line 19999\n", text)
        self.assertFalse([n for n in os.listdir("/home/system/logs") if n.startswith("merged.")],
                         "the request's merged files are gone")

    def test_hts1_temperature_in_tenths(self):
        reportfixture({"report": "inputs", "dins": [{"name": "Rack HTS", "uri": 0, "type": 7, "state": 1,
                                                     "temperature": 23.46, "humidity": 41.6}]})
        status, _, reply = get("/hts1_mon.fcgi")
        self.assertEqual(status, 200, reply)
        sensors = json.loads(reply)
        self.assertEqual([(s["name"], s["temperature"], s["humidity"]) for s in sensors], [("Rack HTS", 235, 42)])


class Z_MutualTls(unittest.TestCase):
    def test_mtls_on_refuses_a_client_without_certificate(self):
        d = tempfile.mkdtemp()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                        "/CN=test-ca", "-keyout", d + "/ca.key", "-out", d + "/ca.crt"], check=True,
                       capture_output=True)
        shutil.copy(d + "/ca.crt", SSL + "/certs/ca.crt")
        mark = webd.restart_mark()
        status, _, reply = post("/protocols/http_https.fcgi",
                                {"http": True, "https": True, "mTLS": True, "logout_timeout": 600})
        self.assertEqual(status, 303, reply)
        webd.wait_restart(mark, "HTTPs server with mTLS started")
        # TLS 1.2: the handshake itself fails. TLS 1.3: the server's alert
        # comes after the client's Finished; a request gets no answer.
        started = time.monotonic()
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-tls1_2"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=bound(30))
        elapsed = time.monotonic() - started
        self.assertNotEqual(out.returncode, 0, out.stdout[-400:])
        out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-tls1_3", "-quiet"],
                             input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True, timeout=bound(30))
        self.assertNotIn("HTTP/1.1", out.stdout)
        self.assertIn("certificate required", out.stderr)
        self.assertIsNone(curl("https://127.0.0.1/")[0])
        print("s_client without a client certificate refused after %.2f s" % elapsed, file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
