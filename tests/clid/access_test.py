"""Signing in to the console over SSH and telnet, the sign-in's log line and
LED indication, the user taken from the server, reboot."""
import os
import socket
import subprocess
import threading
import unittest

import pexpect

from clidkit import (NO_PERMISSION, SSH_OPTIONS, command, console_setup, log_text, ssh_session, wait_for,
                     wait_log, write_json)
from e2ekit import bound, settle, terminal  # noqa: E402

LED_SOCKET = "/tmp/statledd.sock"
led_requests = []


def led_listener():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(LED_SOCKET)
    while True:
        data = s.recv(256)
        led_requests.append((len(data), data[0], data[1], data[2:].split(b"\0")[0].decode()))


def setUpModule():
    # eth0 of the controller and the rack's end of the cable, as make run has them.
    subprocess.run(["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "rack0"], check=True)
    subprocess.run(["ip", "addr", "add", "192.168.0.100/24", "dev", "eth0"], check=True)
    subprocess.run(["ip", "addr", "add", "192.168.0.50/24", "dev", "rack0"], check=True)
    for link in ("eth0", "rack0"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)
    write_json("/home/system/settings/pdu/lan.json", {"activeIfaceNum": 1, "iface": [
        {"ip": "192.168.0.100", "mask": "255.255.255.0", "gate": "192.168.0.1", "dhcp": False},
        {"ip": "192.168.1.254", "mask": "255.255.255.0", "gate": "192.168.1.1", "dhcp": False}],
        "bridged": False, "dns": ["192.168.0.1", ""]})
    threading.Thread(target=led_listener, daemon=True).start()
    wait_for(lambda: os.path.exists(LED_SOCKET), bound(5), "the LED socket")
    console_setup()


def standins():
    try:
        with open("/run/sandbox/standins.log") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def telnet_session(name, password):
    c = terminal("telnet", ["127.0.0.1", "23"], encoding="utf-8", timeout=bound(20))
    c.expect("login: ")
    c.sendline(name)
    c.expect("Password: ")
    c.sendline(password)
    return c


class SignIn(unittest.TestCase):
    def test_ssh_reaches_the_prompt_and_logs_the_sign_in(self):
        mark = len(log_text())
        c = ssh_session("admin", "pdu-admin1")
        wait_log('[CLI]: (F) User "admin" successfully authenicated', mark)
        self.assertEqual(command(c, "HELP"), "Unknown command\n")
        c.sendline("exit")
        c.expect("Ciao!")
        c.expect(pexpect.EOF)

    def test_telnet_reaches_the_prompt(self):
        mark = len(log_text())
        c = telnet_session("admin", "pdu-admin1")
        c.expect("admin@00001234> ")
        wait_log('[CLI]: (F) User "admin" successfully authenicated', mark)
        self.assertEqual(command(c, "clear x"), "Unknown argument\n")
        c.sendline("exit")
        c.expect("Ciao!")
        c.expect(pexpect.EOF)

    def test_a_user_named_by_the_client_is_not_taken(self):
        # sshd takes no client environment; the console takes the signed-in account.
        reboots = standins().count("reboot")
        c = ssh_session("obs", "obs-pass1", extra=["-o", "SetEnv=USER=admin"])
        self.assertEqual(command(c, "reboot"), NO_PERMISSION)
        self.assertEqual(command(c, "log clear"), NO_PERMISSION)
        c.sendline("exit")
        c.expect(pexpect.EOF)
        # telnet's NEW-ENVIRON USER proposes a login name at most; the
        # password decides who signs in.
        c = terminal("telnet", ["-l", "admin", "127.0.0.1", "23"], encoding="utf-8", timeout=bound(20))
        if c.expect(["Password: ", "login: "]) == 0:
            c.sendline("obs-pass1")
            c.expect("Login incorrect")
            c.expect("login: ")
        c.sendline("obs")
        c.expect("Password: ")
        c.sendline("obs-pass1")
        c.expect("obs@00001234> ")
        self.assertEqual(command(c, "reboot"), NO_PERMISSION)
        c.sendline("exit")
        c.expect(pexpect.EOF)
        self.assertEqual(standins().count("reboot"), reboots)

    def test_led_marks_the_port_of_the_client(self):
        del led_requests[:]
        c = ssh_session("oper", "oper-pass1", host="192.168.0.100", extra=["-b", "192.168.0.50"])
        wait_for(lambda: len(led_requests) == 1, bound(5), "one LED add")
        self.assertEqual(led_requests, [(53, 0, 1, "oper")])
        c.sendline("exit")
        c.expect(pexpect.EOF)
        wait_for(lambda: len(led_requests) == 2, bound(5), "one LED remove")
        self.assertEqual(led_requests[1], (53, 0, 0, "oper"))
        # From the loopback no port is marked.
        c = ssh_session("oper", "oper-pass1")
        c.sendline("exit")
        c.expect(pexpect.EOF)
        settle(0.5)
        self.assertEqual(len(led_requests), 2)


class Input(unittest.TestCase):
    def test_piped_lines_and_their_end(self):
        p = subprocess.run(["timeout", "%g" % bound(10), "clid"], input="HELP\n   \nclear x\n", capture_output=True, text=True,
                           env=dict(os.environ, USER="obs"))
        self.assertEqual(p.returncode, 0)
        out = p.stdout
        self.assertEqual(out.count("Unknown command\n"), 1)
        self.assertEqual(out.count("Unknown argument\n"), 1)
        self.assertNotIn("OK", out, "a blank line prints nothing")
        self.assertTrue(out.endswith("Ciao!\n"), "the end of piped input ends the session")

    def test_ctrl_d_on_a_terminal_prompts_again(self):
        c = ssh_session("obs", "obs-pass1")
        c.send("\x04")
        c.expect("obs@00001234> ")
        self.assertEqual(command(c, "clear x"), "Unknown argument\n")
        c.sendline("exit")
        c.expect("Ciao!")
        c.expect(pexpect.EOF)


    def test_ctrl_c_drops_the_typed_line_and_the_session_goes_on(self):
        def over_telnet():
            c = telnet_session("admin", "pdu-admin1")
            c.expect("admin@00001234> ")
            return c

        for name, session in (("ssh", lambda: ssh_session("admin", "pdu-admin1")), ("telnet", over_telnet)):
            with self.subTest(name):
                reboots = standins().count("reboot")
                c = session()
                c.send("reboot")
                c.expect_exact("reboot")
                c.sendintr()
                c.expect_exact("^C")
                c.expect("admin@00001234> ")
                c.send("\r")
                c.expect("admin@00001234> ")
                self.assertEqual(command(c, "clear x"), "Unknown argument\n")
                c.sendline("exit")
                c.expect("Ciao!")
                c.expect(pexpect.EOF)
                self.assertEqual(standins().count("reboot"), reboots, "the dropped line never ran")


class Reboot(unittest.TestCase):
    def test_reboot_by_admin_ends_the_session(self):
        mark = len(log_text())
        c = ssh_session("admin", "pdu-admin1")
        c.sendline("reboot")
        c.expect("Ciao!")
        c.expect(pexpect.EOF)
        wait_log("[CLI]: System reboot with CLI request", mark)
        wait_log('[CLI]: (F) User "admin" rebooted the controller', mark)
        self.assertIn("reboot", standins())


if __name__ == "__main__":
    unittest.main()
