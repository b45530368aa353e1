"""Settings commands of the console against their peers: webd for http,
https and mTLS, tftpd-hpa for exports, the system accounts and webd's sign-in
for users; the log; refusals that change nothing."""
import gzip
import json
import os
import subprocess
import unittest

import pexpect

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, cli, command, console_setup, log_text, one,
                     settings_hashes, sha, ssh_session, wait_for, wait_log, write_json)
from e2ekit import bound, settle, terminal, tftp_delivered  # noqa: E402
import webdkit

TFTP_ROOT = "/run/tftp"
HTTP = "/home/system/settings/pdu/http_https.json"
services = []
webd = webdkit.Webd()


def audit_lines(text):
    return [l for l in text.splitlines() if "(F) User" in l and "successfully authenicated" not in l]


def setUpModule():
    webdkit.setup()
    console_setup()
    webdkit.write_http_settings(http=True, https=True, mtls=False, logout=5)
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    services.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
    webd.start(ports=(80, 443))


def tearDownModule():
    webd.stop()
    for p in services:
        p.terminate()
        p.wait(timeout=bound(10))


class Web(unittest.TestCase):
    def test_http_off_and_on(self):
        self.assertEqual(one("admin", "http"), "Enable: on\n")
        self.assertEqual(one("admin", "http off"), "OK\n")
        wait_for(lambda: not webdkit.port_open(80), bound(15), "port 80 closed")
        self.assertEqual(one("obs", "http"), "Enable: off\n")
        self.assertEqual(one("admin", "http on"), "OK\n")
        wait_for(lambda: webdkit.port_open(80), bound(15), "port 80 open again")
        mark = len(log_text())
        self.assertEqual(one("admin", "http on"), "OK\n")
        settle(0.3)
        self.assertEqual(audit_lines(log_text()[mark:]), [], "no change, no audit line")

    def test_timeouts_are_shared(self):
        self.assertEqual(one("obs", "https timeout 30"), "OK\n", "the timeout needs no right")
        self.assertEqual(one("obs", "mTLS timeout"), "30\n")
        self.assertEqual(one("obs", "http timeout 70000"), BAD_VALUE)
        self.assertEqual(one("obs", "http foo"), UNKNOWN_ARG)
        self.assertEqual(one("admin", "http timeout 5"), "OK\n")

    def test_mtls_needs_a_client_certificate(self):
        self.assertEqual(one("obs", "mTLS on"), NO_PERMISSION)
        self.assertEqual(one("root2", "mTLS on"), "OK\n")
        try:
            def refused():
                p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-quiet"],
                                   input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=bound(10))
                return p.returncode != 0 or b"HTTP/1" not in p.stdout
            wait_for(refused, bound(20), "a handshake without client certificate refused")
        finally:
            self.assertEqual(one("root2", "mTLS off"), "OK\n")

    def test_a_file_that_does_not_load_is_never_overwritten(self):
        with open(HTTP) as f:
            good = f.read()
        try:
            with open(HTTP, "w") as f:
                f.write('{"http": tru')
            before = sha(HTTP)
            self.assertEqual(one("admin", "http"), "Enable: on\n", "the defaults are shown")
            self.assertEqual(one("admin", "mTLS off"), "OK\n", "no change")
            self.assertEqual(one("admin", "http off"), "Command processing error\n")
            self.assertEqual(sha(HTTP), before)
        finally:
            with open(HTTP, "w") as f:
                f.write(good)


class WatchdogAndRadius(unittest.TestCase):
    def test_ping_watchdog(self):
        self.assertEqual(one("oper", "pingwdg on"), NO_PERMISSION)
        self.assertEqual(one("root2", "pingwdg ip 192.168.0.1"), "OK\n")
        self.assertEqual(one("root2", "pingwdg interval 30"), "OK\n")
        self.assertEqual(one("root2", "pingwdg retry 0"), BAD_VALUE)
        self.assertEqual(one("root2", "pingwdg ip '-c 9 x'"), BAD_VALUE, "no options through the host")
        self.assertEqual(one("root2", "pingwdg ip " + "h" * 51), BAD_VALUE)
        self.assertEqual(one("root2", "pingwdg on"), "OK\n")
        self.assertEqual(one("obs", "pingwdg"), "Server:   192.168.0.1\nInterval: 30\nRetry:    3\nON/OFF:   on\n")

    def test_radius_secret_only_for_its_right(self):
        self.assertEqual(one("oper", "radius secret s3cret"), NO_PERMISSION)
        self.assertEqual(one("root2", "radius server radius.example"), "OK\n")
        self.assertEqual(one("root2", "radius port 1812"), "OK\n")
        self.assertEqual(one("root2", "radius secret s3cret-value"), "OK\n")
        self.assertEqual(one("root2", "radius port 0"), BAD_VALUE)
        self.assertEqual(one("root2", "radius server " + "r" * 65), BAD_VALUE)
        self.assertEqual(one("obs", "radius"), "Server:    radius.example\nPort:      1812\nSecret:    \n")
        self.assertEqual(one("oper", "radius"), "Server:    radius.example\nPort:      1812\nSecret:    \n")
        self.assertEqual(one("root2", "radius"), "Server:    radius.example\nPort:      1812\nSecret:    s3cret-value\n")
        self.assertNotIn("s3cret", log_text())


class Guard(unittest.TestCase):
    def test_guard_and_alarm_with_guardd(self):
        mark = len(log_text())
        guardd = subprocess.Popen(["guardd"])
        try:
            wait_for(lambda: one("obs", "alarm").startswith("Alarm :   "), bound(15), "guardd's report")
            self.assertEqual(one("obs", "guard"), "Enabled:   off\nDelay:     30\nLength:    60\n")
            self.assertEqual(one("obs", "guard on"), NO_PERMISSION)
            self.assertEqual(one("oper", "guard delay 0"), BAD_VALUE)
            self.assertEqual(one("oper", "guard length 257"), BAD_VALUE)
            self.assertEqual(one("oper", "guard delay 5"), "OK\n")
            self.assertEqual(one("oper", "guard on"), "OK\n")
            self.assertIn("Enabled:   on\nDelay:     5\n", one("obs", "guard"))
            self.assertEqual(one("oper", "guard off"), "OK\n")
            self.assertEqual(one("obs", "alarm clear"), NO_PERMISSION)
            # The confirmation goes on guardd's queue, while guardd serves one.
            queued = os.path.exists("/dev/mqueue/mq-guard-input")
            self.assertEqual(one("oper", "alarm clear"), "OK\n" if queued else "Command processing error\n")
            if queued:
                wait_log('(F) User "oper" acknowledged the alarm', mark)
            self.assertEqual(one("oper", "alarm length 70000"), BAD_VALUE)
            self.assertEqual(one("oper", "alarm length 90"), "OK\n")
            self.assertIn("Length:   90\n", one("obs", "alarm"))
            self.assertEqual(one("root2", "alarm test on"), NO_PERMISSION, "a service command")
            self.assertEqual(one("admin", "alarm test maybe"), UNKNOWN_ARG)
            self.assertEqual(one("admin", "alarm test on"), "OK\n" if queued else "Command processing error\n")
        finally:
            if guardd.poll() is None:
                guardd.send_signal(2)
            guardd.wait(timeout=bound(20))

    def test_a_broken_file_is_never_overwritten(self):
        path = "/home/system/settings/pdu/guard.json"
        with open(path, "w") as f:
            f.write("{broken")
        try:
            for line in ("alarm length 100", "guard length 100", "guard delay 5", "guard on"):
                self.assertEqual(one("admin", line), "Command processing error\n", line)
            with open(path) as f:
                self.assertEqual(f.read(), "{broken")
        finally:
            os.remove(path)


class Tftp(unittest.TestCase):
    def test_tftp_settings_and_transfers(self):
        self.assertEqual(one("obs", "tftp"), "Server: 127.0.0.1\nPort:   69\n")
        self.assertEqual(one("oper", "tftp port 70"), NO_PERMISSION)
        self.assertEqual(one("root2", "tftp port 0"), BAD_VALUE)
        self.assertEqual(one("root2", "tftp server '-x'"), BAD_VALUE)
        self.assertTrue(tftp_delivered(services[0], TFTP_ROOT + "/t.set",
                                       lambda: self.assertEqual(one("root2", "tftp confexp t.set"), "OK\n")))
        self.assertEqual(one("root2", "tftp confimp t.set"), "OK\n")
        self.assertEqual(one("root2", "tftp confimp missing.set"),
                         "the archive can't be fetched by TFTP\nCommand processing error\n")
        self.assertEqual(one("root2", "tftp btupdate b.bin"), "Command is not supported yet\n")
        self.assertEqual(one("root2", "tftp swupdate 'x$(touch /tmp/p)'"), BAD_VALUE)
        self.assertFalse(os.path.exists("/tmp/p"))
        # The update client fetches the image and feeds it to the dry-run daemon.
        subprocess.run(["/etc/init.d/S80swupdate", "start"], check=True)
        import swu
        swu.build(TFTP_ROOT + "/img.swu", "/run/swupdate/test-key.pem", "/run/swupdate/public.pem")
        wait_for(lambda: os.path.exists("/tmp/sockinstctrl"), bound(15), "the update daemon")
        self.assertEqual(one("root2", "tftp swupdate missing.swu"), "Command processing error\n")
        self.assertEqual(cli("root2", "tftp swupdate img.swu", "clear x", notices=True)[:2],
                         ["OK\n!!! System reboot is required. Please use `reboot` command\n",
                          "Unknown argument\n!!! System reboot is required. Please use `reboot` command\n"])
        os.remove("/run/pdu/reboot_required")
        with open("/run/sandbox/standins.log") as f:
            self.assertIn("swupdate-client -t 127.0.0.1:69 img.swu", f.read())
        self.assertEqual(one("admin", "tftp server 127.0.0.2"), "OK\n")
        self.assertEqual(one("obs", "tftp"), "Server: 127.0.0.2\nPort:   69\n")
        self.assertEqual(one("admin", "tftp server 127.0.0.1"), "OK\n")

    def test_certificates_come_from_the_server(self):
        def cert(name, cn):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                            "/CN=" + cn, "-keyout", "%s/%s.key" % (TFTP_ROOT, name),
                            "-out", "%s/%s.crt" % (TFTP_ROOT, name)], check=True, capture_output=True)
            for ext in ("key", "crt"):
                os.chmod("%s/%s.%s" % (TFTP_ROOT, name, ext), 0o644)
        cert("a", "from-tftp-a")
        cert("b", "from-tftp-b")
        installed = "/home/system/settings/ssl/certs/www.crt"
        self.assertEqual(one("root2", "tftp certload a.crt"), "Private key fileName is not specified\n")
        self.assertEqual(one("oper", "tftp certload a.crt a.key"), NO_PERMISSION)
        self.assertEqual(one("root2", "tftp certload a.crt a.key"), "OK\n")
        pem = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443"], stdin=subprocess.DEVNULL,
                             capture_output=True).stdout
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject"], input=pem,
                                 capture_output=True).stdout.decode()
        self.assertIn("from-tftp-a", subject, "webd's next handshake")
        before = sha(installed)
        self.assertEqual(one("root2", "tftp certload a.crt b.key"),
                         "Can't apply SSL certificates, certificate and private key don't match each other\n")
        self.assertEqual(sha(installed), before, "nothing installed")
        self.assertEqual(one("root2", "tftp certload a.crt missing.key"), "Command processing error\n")
        self.assertEqual(one("root2", "tftp CAcertload"), "CA certificate fileName is not specified\n")
        self.assertEqual(one("root2", "tftp CAcertload b.key"),
                         "Can't apply SSL CA certificate, bad certificate format\n")
        self.assertEqual(one("root2", "tftp CAcertload b.crt"), "OK\n")
        self.assertIn("from-tftp-b", subprocess.run(["openssl", "x509", "-noout", "-subject", "-in",
                                      "/home/system/settings/ssl/certs/ca.crt"],
                                     capture_output=True, text=True).stdout)
        self.assertFalse([n for n in os.listdir("/run/pdu/tmp") if n.startswith("clid-tftp.")], "no key left behind")
        self.assertFalse(os.path.exists("/tmp/www.key"))
        # Nothing listens on the port: refused before any transfer.
        self.assertEqual(one("root2", "tftp port 6970"), "OK\n")
        try:
            for line in ("tftp confexp off.set", "tftp confimp t.set", "tftp certload a.crt a.key",
                         "tftp CAcertload b.crt"):
                self.assertEqual(one("root2", line), "Remote server is offline\n", line)
            self.assertFalse(os.path.exists(TFTP_ROOT + "/off.set"))
        finally:
            self.assertEqual(one("root2", "tftp port 69"), "OK\n")


class Telnet(unittest.TestCase):
    def test_telnet_server_follows_its_settings(self):
        self.assertEqual(one("root2", "telnet on"), "OK\n", "on again, whatever a reset left")
        self.assertEqual(one("obs", "telnet"), "Enable: on\nPort: 23\n")
        wait_for(lambda: webdkit.port_open(23), bound(15), "telnet on")
        self.assertEqual(one("oper", "telnet off"), NO_PERMISSION)
        self.assertEqual(one("root2", "telnet port 0"), BAD_VALUE)
        self.assertEqual(one("root2", "telnet port"), "23\n")
        self.assertEqual(one("root2", "telnet foo"), UNKNOWN_ARG)
        mark = len(log_text())
        self.assertEqual(one("root2", "telnet off"), "OK\n")
        wait_for(lambda: not webdkit.port_open(23), bound(15), "telnet stopped")
        wait_log('(F) User "root2" changed telnet settings', mark)
        self.assertEqual(one("root2", "telnet port 2424"), "OK\n")
        self.assertEqual(one("root2", "telnet on"), "OK\n")
        wait_for(lambda: webdkit.port_open(2424), bound(15), "telnet on its new port")
        self.assertFalse(webdkit.port_open(23))
        c = terminal("busybox", ["telnet", "127.0.0.1", "2424"], encoding="utf-8", timeout=bound(20))
        c.expect("login: ")
        c.close()
        self.assertEqual(one("root2", "telnet port 23"), "OK\n")
        wait_for(lambda: webdkit.port_open(23), bound(15), "telnet back on 23")


class Info(unittest.TestCase):
    def test_info_texts(self):
        mark = len(log_text())
        self.assertEqual(cli("root2", 'info location "Row 3 rack 7"', "info name " + "n" * 20),
                         ["OK\n", "OK\n"])
        text = one("obs", "info")
        self.assertIn("Location:      Row 3 rack 7\n", text)
        self.assertIn("Name:          " + "n" * 20 + "\n", text)
        self.assertIn("PDU S/N:       IS NOT SET\n", text, "no board serial without the board")
        wait_log('(F) User "root2" changed controller info', mark)
        self.assertEqual(one("root2", "info name " + "n" * 21), BAD_VALUE)
        self.assertEqual(one("obs", "info foo"), NO_PERMISSION)
        self.assertEqual(one("root2", "info foo"), UNKNOWN_ARG)
        mark = len(log_text())
        self.assertEqual(one("root2", "info name " + "n" * 20), "OK\n")
        settle(0.3)
        self.assertEqual(audit_lines(log_text()[mark:]), [])


class Display(unittest.TestCase):
    def test_display(self):
        self.assertEqual(one("admin", "display default"), "OK\n")
        self.assertEqual(one("oper", "display brightness 39"), "Brightness should be between 40 and 255 value.\n")
        self.assertEqual(one("oper", "display timeout 0"), "Timeout should be between 1 and 255 minutes.\n")
        self.assertEqual(one("oper", "display rotation"), "Command `display rotation` requires an argument\n")
        self.assertEqual(one("oper", "display rotation maybe"), UNKNOWN_ARG)
        self.assertEqual(one("oper", "display default"), NO_PERMISSION)
        self.assertEqual(one("obs", "display"), NO_PERMISSION)
        self.assertEqual(one("oper", "display timeout 255"), "OK\n")
        self.assertEqual(one("oper", "display brightness"), "Brightness is 200.\n")
        self.assertIn("    Timeout:     255\n", one("oper", "display"))
        self.assertEqual(one("admin", "display default"), "OK\n")
        self.assertIn("    Timeout:     5\n", one("oper", "display"))


class Refusals(unittest.TestCase):
    def test_refused_and_malformed_changes_touch_nothing(self):
        settle(0.5)
        before = settings_hashes()
        mark = len(log_text())
        cases = [("obs", "http off"), ("obs", "https on"), ("obs", "info name x"), ("oper", "info location y"),
                 ("oper", "display default"), ("obs", "display on"), ("oper", "display brightness 300"),
                 ("obs", "log clear"), ("obs", "user add zed"), ("oper", "user obs off"),
                 ("obs", "user admin remove"), ("obs", "user default"), ("root2", "user default"),
                 ("obs", "reboot"), ("admin", "user admin role wizard"), ("admin", "user nosuch on"),
                 ("admin", "user obs comment " + "c" * 21), ("root2", "version hw set 9"),
                 ("admin", "log tail 0"), ("admin", "log tail 70000"), ("admin", "log full x"),
                 ("admin", "log export usb x"), ("oper", "config"), ("obs", "cpdu 1 name x"),
                 ("obs", "telnet off"), ("admin", "telnet port 70000"), ("oper", "user export tftp u.set"),
                 ("oper", "radius port 1"), ("obs", "pingwdg off"), ("admin", "pingwdg ip a;b")]
        for user, line in cases:
            cli(user, line)
        settle(0.5)
        self.assertEqual(settings_hashes(), before)
        self.assertEqual(audit_lines(log_text()[mark:]), [])


class Log(unittest.TestCase):
    def test_views(self):
        c = ssh_session("obs", "obs-pass1")
        # Services the earlier tests reconfigured (webd restarting its
        # servers) may still log; the tail is right once nothing came between.
        for attempt in range(5):
            ev, plain = "(F) ev-%d" % attempt, "plain-%d" % attempt
            subprocess.run(["logger", "-t", "TEST", ev], check=True)
            subprocess.run(["logger", "-t", "TEST", plain], check=True)
            wait_log(plain)
            text = command(c, "log")
            self.assertIn(ev, text)
            self.assertNotIn(plain, text)
            self.assertTrue(text.endswith("OK\n"))
            both = command(c, "log full tail 2")
            self.assertEqual(both.count("\n"), 3, both)
            if ev in both and plain in both:
                break
        else:
            self.fail("log full tail 2 never showed the two newest lines: " + both)
        self.assertIn(ev, command(c, "log tail 1"))
        self.assertEqual(command(c, "log tail"), "Command `log tail` requires an argument\n")
        c.sendline("exit")
        c.expect(pexpect.EOF)

    def test_export(self):
        sent = tftp_delivered(services[0], TFTP_ROOT + "/out.gz",
                              lambda: self.assertEqual(one("obs", "log export tftp out.gz"), "OK\n",
                                                       "export needs no right"))
        self.assertIn("successfully authenicated", gzip.decompress(sent).decode(errors="replace"))
        self.assertFalse(os.path.exists("/home/system/logs/merged"))
        # A name is handed to the client as one argument, and only a plain one.
        self.assertEqual(one("admin", "log export tftp 'x$(touch /tmp/p)'"), BAD_VALUE)
        self.assertEqual(one("admin", "log export tftp ../x"), BAD_VALUE)
        self.assertFalse(os.path.exists("/tmp/p"))
        # (text mode reads the "\n\r" ending as two line ends)
        self.assertEqual(cli("admin", "log export tftp")[0], "Provide a file name for export!\n\n" +
                         "Command `log export tftp` requires an argument\n")


    def test_export_to_the_default_server(self):
        """No TFTP settings stored: the exports go to the server the `tftp` view shows."""
        stored = "/home/system/settings/pdu/tftp.json"
        with open(stored) as f:
            kept = f.read()
        os.remove(stored)
        # The default server's address on this sandbox's own loopback.
        subprocess.run(["ip", "addr", "add", "192.168.0.100/32", "dev", "lo"], check=True)
        try:
            self.assertEqual(one("obs", "tftp"), "Server: 192.168.0.100\nPort:   69\n")
            for line, name in (("log export tftp fresh.gz", "fresh.gz"),
                               ("acs log export tftp fresh-acs.gz", "fresh-acs.gz")):
                with self.subTest(line=line):
                    self.assertEqual(one("admin", line), "OK\n")
                    wait_for(lambda: os.path.exists(TFTP_ROOT + "/" + name), bound(30), name + " at the server")
            # No script has logged a line here: there is nothing to export,
            # and no empty file is sent as done.
            self.assertEqual(cli("admin", "scripts log export tftp fresh-scripts.gz")[0],
                             "Can't merge scripts logs!\n\nCommand processing error\n")
            status, _, body = webdkit.curl("http://127.0.0.1/scripts_log_export_tftp.fcgi?filename=fresh-web.gz",
                                           token=webdkit.token_of(user="root2", password="root2-pass1"))
            self.assertEqual((status, body), (500, "Can't merge scripts logs\n"))
            for name in ("fresh-scripts.gz", "fresh-web.gz"):
                self.assertFalse(os.path.exists(TFTP_ROOT + "/" + name))
            self.assertFalse(os.path.exists(stored), "a view or an export stores nothing")
        finally:
            subprocess.run(["ip", "addr", "del", "192.168.0.100/32", "dev", "lo"], check=True)
            write_json(stored, json.loads(kept))


class Config(unittest.TestCase):
    def test_archive_brings_the_old_name_back(self):
        self.assertEqual(one("root2", "info name before"), "OK\n")
        self.assertTrue(tftp_delivered(services[0], TFTP_ROOT + "/a.set",
                                       lambda: self.assertEqual(one("root2", "config export tftp a.set"), "OK\n")))
        self.assertEqual(one("root2", "info name after"), "OK\n")
        self.assertEqual(one("root2", "config import tftp a.set"), "OK\n")
        self.assertIn("Name:          before\n", one("obs", "info"))
        self.assertIn("Couldn't import settings from TFTP!", one("root2", "config import tftp nosuch.set"))
        self.assertEqual(one("oper", "config export tftp b.set"), NO_PERMISSION)
        self.assertEqual(one("root2", "config export usb b.set"), UNKNOWN_ARG)
        self.assertEqual(one("root2", "config export storage 0 b.set"), BAD_VALUE)
        self.assertEqual(one("root2", "config export storage 1 b.set"), BAD_VALUE, "no storage device")
        self.assertEqual(one("root2", "config export tftp 'x$(touch /tmp/p)'"), BAD_VALUE)
        self.assertFalse(os.path.exists("/tmp/p"))

    def test_confirmation_reset_and_profiles(self):
        self.assertEqual(one("root2", "config"), "Settings are confirmed!\n")
        self.assertEqual(one("root2", "config confirm"), "OK\n")
        self.assertEqual(one("root2", "config reset acs"), UNKNOWN_ARG)
        self.assertEqual(one("root2", "display brightness 99"), "OK\n")
        self.assertEqual(one("root2", "config profile add first mine"), "OK\n")
        listing = one("root2", "config profile")
        self.assertIn("|  1  | first              | mine               | yes     |", listing)
        self.assertEqual(one("root2", "display brightness 98"), "OK\n")
        self.assertEqual(one("root2", "config profile 1 apply"), "OK\n")
        self.assertEqual(one("oper", "display brightness"), "Brightness is 99.\n")
        self.assertEqual(one("root2", "config profile 6 remove"), "Provide a profile number!" + BAD_VALUE)
        self.assertEqual(one("root2", "config profile 3 add"), "No profile found at this index!" + BAD_VALUE)
        self.assertEqual(one("root2", "config profile 1 name second"), "OK\n")
        self.assertIn("| second ", one("root2", "config profile"))
        self.assertEqual(one("root2", "config profile 1 remove"), "OK\n")
        self.assertIn("|  1  |                    |                    | no      |", one("root2", "config profile"))
        write_json("/home/system/settings/pdu/scripts.json", {"scripts": []})
        write_json("/home/system/settings/pdu/serial.json", {"lines": []})
        self.assertEqual(one("root2", "config reset serial"), "OK\n")
        self.assertFalse(os.path.exists("/home/system/settings/pdu/serial.json"))
        self.assertTrue(os.path.exists("/home/system/settings/pdu/scripts.json"))
        mark = len(log_text())
        self.assertEqual(one("root2", "config reset"), "OK\n")
        wait_log('(F) User "root2" reset settings to default', mark)
        self.assertFalse(os.path.exists("/home/system/settings/pdu/scripts.json"))
        self.assertEqual(one("oper", "display brightness"), "Brightness is 99.\n", "systems are kept")
        self.assertIn("admin", one("obs", "user list"), "users are kept")


class Users(unittest.TestCase):
    def test_add_password_and_sign_in(self):
        c = ssh_session("admin", "pdu-admin1")
        c.sendline("user add carol")
        c.expect(r"Are you sure you want to add a new user carol \(Y/N\): ")
        c.sendline("Y")
        c.expect("admin@00001234> ")
        self.assertIn("OK", c.before)
        for password, answer in (("short77", "Password is shorter than 8 characters"),
                                 ("Carol-pass1", None)):
            c.sendline("user carol password")
            c.expect("Enter password: ")
            c.sendline(password)
            if answer:
                c.expect("admin@00001234> ")
                self.assertIn(answer, c.before)
                self.assertNotIn(password, c.before, "never echoed")
                continue
            c.expect("Confirm password: ")
            self.assertNotIn(password, c.before)
            c.sendline(password)
            c.expect("admin@00001234> ")
            self.assertNotIn(password, c.before)
            self.assertIn("OK", c.before)
        self.assertIn("You can't remove yourself", command(c, "user admin remove"))
        self.assertIn("carol", command(c, "user list"))
        c.sendline("exit")
        c.expect(pexpect.EOF)
        wait_log('(F) User "admin" changed password for user "carol"')

        carol = ssh_session("carol", "Carol-pass1")
        self.assertEqual(command(carol, "reboot"), NO_PERMISSION)
        carol.sendline("exit")
        carol.expect(pexpect.EOF)
        status, _, body = webdkit.curl("http://127.0.0.1/auth.fcgi", data="login=carol&password=Carol-pass1")
        self.assertEqual(status, 200, body)
        self.assertIn("token", body)

    def test_export_and_import_of_the_users(self):
        self.assertEqual(one("oper", "user export tftp u.set"), NO_PERMISSION)
        self.assertEqual(one("root2", "user export usb u.set"), UNKNOWN_ARG)
        self.assertTrue(tftp_delivered(services[0], TFTP_ROOT + "/u.set",
                                       lambda: self.assertEqual(one("root2", "user export tftp u.set"), "OK\n")))
        self.assertEqual(one("root2", "user obs comment before"), "OK\n")
        self.assertEqual(one("root2", "user import tftp u.set"), "OK\n")
        self.assertNotIn("before", one("root2", "user obs"))
        wait_log('(F) User "root2" imported users settings from TFTP')

    def test_questions_and_codes(self):
        self.assertEqual(cli("admin", "user add dave", "N"), [
            "\nAre you sure you want to add a new user dave (Y/N): Canceled\nOK\n"])
        self.assertEqual(one("admin", "user nosuch"), "User not found\n")
        self.assertEqual(one("admin", "user"), "Command `user` requires an argument\n")
        self.assertEqual(one("admin", "user oper role operator"),
                         'User "admin" set new role "Operator" for user "oper"\n')
        self.assertEqual(one("admin", "user obs comment " + "c" * 20), "OK\n")
        self.assertEqual(one("admin", "user obs comment " + "c" * 21), "Comment is longer than 20 characters\n")


if __name__ == "__main__":
    unittest.main()
