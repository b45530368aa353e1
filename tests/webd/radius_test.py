"""Sign-in through a real RADIUS server (freeradius on loopback), and the
exchange's own deadline when the server stays silent."""
import json
import os
import shutil
import socket
import subprocess
import threading
import unittest

from webdkit import ACCOUNT, Webd, curl, log_text, remove_file, setup, wait_for, wait_log, write_http_settings, write_json
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
RADIUS = "/home/system/settings/pdu/radius.json"
USERS = "/home/system/settings/pdu/users.json"
SECRET = "testing123"
webd = Webd()
server = None


def start_freeradius():
    raddb = "/tmp/raddb"
    shutil.copytree("/etc/freeradius/3.0", raddb, symlinks=True)
    with open(raddb + "/radiusd.conf") as f:
        conf = f.read()
    # Stay the sandbox's root: switching to the service account is not needed here.
    conf = conf.replace("\tuser = freerad", "\t#user").replace("\tgroup = freerad", "\t#group")
    with open(raddb + "/radiusd.conf", "w") as f:
        f.write(conf)
    with open(raddb + "/clients.conf", "w") as f:
        # The server drops requests without a valid Message-Authenticator.
        f.write("client loopback {\n ipaddr = 127.0.0.1\n secret = %s\n"
                " require_message_authenticator = yes\n}\n" % SECRET)
    with open(raddb + "/mods-config/files/authorize", "w") as f:
        # The server also vouches for the owners' names: an admin who sets the
        # RADIUS server could make it do so.
        f.write('radadmin Cleartext-Password := "radius-pw"\n'
                'admin Cleartext-Password := "radius-pw"\nboss Cleartext-Password := "radius-pw"\n')
    proc = subprocess.Popen(["freeradius", "-f", "-l", "stdout", "-d", raddb],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        if "Ready to process requests" in line:
            break
    else:
        raise AssertionError("freeradius did not start")
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc


def setUpModule():
    global server
    setup()
    # The device address for NAS-IP-Address: an eth0 of this namespace only.
    for cmd in (["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"],
                ["ip", "addr", "add", "192.0.2.10/24", "dev", "eth0"],
                ["ip", "link", "set", "eth0", "up"]):
        subprocess.run(cmd, check=True)
    write_http_settings(http=True)
    server = start_freeradius()
    webd.start()


def tearDownModule():
    assert webd.stop() == 0
    server.terminate()
    server.wait()


def signin(user, password, route="/signin.fcgi"):
    return curl(BASE + route, data="login=%s&password=%s&use_radius=on" % (user, password))


class Radius(unittest.TestCase):
    def test_accept_and_reject(self):
        write_json(RADIUS, {"server": "127.0.0.1", "secret": SECRET, "port": 1812})
        status, hdrs, _ = signin("radadmin", "radius-pw")
        self.assertEqual(status, 303)
        token = [v for n, v in hdrs if n == "set-cookie" and v.startswith("jwt=")][0]
        token = token[4:].split(";")[0]
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)
        mark = len(log_text())
        self.assertEqual(signin("radadmin", "wrong")[::2], (403, "Authentication request rejected\n"))
        wait_log("Radius authentication failed", mark)
        write_json(RADIUS, {"server": "127.0.0.1", "secret": "other-secret", "port": 1812})
        status, _, body = signin("radadmin", "radius-pw", "/auth.fcgi")
        self.assertEqual(status, 500, "answers signed with another secret are not taken")

    def test_the_owner_signs_in_by_his_own_password_only(self):
        # Refused before any exchange: a server that would answer never hears
        # the name or the password, and the owner's own sign-in still works.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        owner = lambda name: {"name": name, "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}
        admin = {"name": "radadmin", "role": 2, "enabled": True, "passwordIsSet": True, "comment": ""}
        # (users record or None for the defaults, name signing in, its answer)
        cases = [(None, "admin", 403), ({"users": [owner("boss"), admin]}, "boss", 403),
                 ({"users": [owner("boss"), admin]}, "radadmin", 303)]
        try:
            for record, name, answer in cases:
                with self.subTest(name=name, record=record):
                    remove_file(USERS) if record is None else write_json(USERS, record)
                    write_json(RADIUS, {"server": "127.0.0.1", "secret": SECRET, "port": 1812})
                    mark = len(log_text())
                    status, _, body = signin(name, "radius-pw")
                    self.assertEqual(status, answer, body)
                    if answer == 403:
                        self.assertEqual(body, "Authentication request rejected\n")
                        wait_log("RADIUS sign-in as the owner \"%s\" refused" % name, mark)
                        write_json(RADIUS, {"server": "127.0.0.1", "secret": SECRET,
                                            "port": silent.getsockname()[1]})
                        self.assertEqual(signin(name, "radius-pw", "/auth.fcgi")[0], 403)
                        silent.settimeout(0)
                        self.assertRaises(BlockingIOError, silent.recv, 4096)
            remove_file(USERS)
            status, _, body = curl(BASE + "/auth.fcgi", data="login=%s&password=%s" % ACCOUNT)
            self.assertEqual(status, 200, body)
        finally:
            remove_file(USERS)

    def test_silent_server_gets_an_error_not_a_restart(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        silent.settimeout(bound(10))
        write_json(RADIUS, {"server": "127.0.0.1", "secret": SECRET, "port": silent.getsockname()[1]})
        status, _, body = signin("radadmin", "radius-pw", "/auth.fcgi")  # 4 s watchdog
        self.assertEqual(status, 500, body)
        self.assertTrue(webd.alive())
        self.assertEqual(curl(BASE + "/mon.fcgi")[0], 403)
        packets = []
        silent.settimeout(bound(0.1))
        try:
            while True:
                packets.append(silent.recv(4096))
        except socket.timeout:
            pass
        self.assertGreaterEqual(len(packets), 1)
        self.assertEqual(len(set(packets)), 1, "the same request is sent again")
        request = packets[0]
        self.assertEqual(request[0], 1)
        attributes, i = {}, 20
        while i < len(request):
            attributes[request[i]] = request[i + 2:i + request[i + 1]]
            i += request[i + 1]
        self.assertEqual(attributes[1], b"radadmin")
        self.assertEqual(attributes[4], socket.inet_aton("192.0.2.10"))
        self.assertNotIn(b"radius-pw", request)
        silent.close()

    def test_unreachable_port(self):
        write_json(RADIUS, {"server": "127.0.0.1", "secret": SECRET, "port": 9})
        status, _, body = signin("radadmin", "radius-pw", "/auth.fcgi")
        self.assertEqual(status, 500, body)
        self.assertIn("refused", body)

    def test_settings_missing(self):
        # Nothing stored: the defaults, which name no server to ask.
        os.unlink(RADIUS) if os.path.exists(RADIUS) else None
        status, _, body = signin("radadmin", "radius-pw", "/auth.fcgi")
        self.assertEqual(status, 500, body)
        self.assertTrue(body.startswith("radius: "), body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
