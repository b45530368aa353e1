"""usbcamd's second network port in the sandbox's network namespace: eth0
and eth1 are veth pairs; ifup/ifdown are the sandbox's recording stand-ins,
ip is the real one."""
import os
import signal
import subprocess
import unittest

from usbcamdkit import (MJPEG_HD, Pdusim, Usbcamd, log_mark, log_text, setup, standins_text, wait_for, wait_log,
                        write_json)

LAN = "/home/system/settings/pdu/lan.json"


def lan(bridged, gateway="192.168.1.1"):
    iface = {"mask": "255.255.255.0", "dhcp": False}
    return {"activeIfaceNum": 2, "bridged": bridged, "dns": [],
            "iface": [dict(iface, ip="192.168.0.100", gate="192.168.0.1"),
                      dict(iface, ip="192.168.1.254", gate=gateway)]}


def ip(*args, check=True):
    out = subprocess.run(["ip", *args], capture_output=True, text=True)
    if check and out.returncode != 0:
        raise AssertionError("ip %s: %s" % (" ".join(args), out.stderr))
    return out


def link(name):
    return ip("-o", "link", "show", name, check=False).stdout


class SecondPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup(accounts=())
        for n in (0, 1):
            ip("link", "add", "eth%d" % n, "type", "veth", "peer", "name", "rack%d" % n)
            ip("link", "set", "rack%d" % n, "up")
        ip("addr", "add", "192.168.0.100/24", "dev", "eth0")
        ip("link", "set", "eth0", "up")
        cls.sim = Pdusim([MJPEG_HD]).start()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_1_bridge(self):
        write_json(LAN, lan(True))
        usbcamd = Usbcamd().start()
        try:
            for name in ("eth0", "eth1"):
                self.assertIn("master br0", link(name))
            self.assertIn("br0", ip("-o", "link", "show", "type", "bridge").stdout)
            calls = standins_text()
            self.assertNotIn("ifup eth1\nip route", calls)
            before = len(calls)
        finally:
            self.assertEqual(usbcamd.stop(), 0)
        self.assertEqual(link("br0"), "", "the bridge is gone")
        for name in ("eth0", "eth1"):
            self.assertNotIn("master br0", link(name))
        self.assertIn("ifup eth0", standins_text()[before:], "eth0 takes its address again")

    def test_2_separate_port(self):
        ip("addr", "add", "192.168.1.254/24", "dev", "eth1")
        ip("link", "set", "eth1", "up")
        write_json(LAN, lan(False))
        before = len(standins_text())
        usbcamd = Usbcamd().start()
        try:
            self.assertIn("ifup eth1", standins_text()[before:])
            self.assertIn("default via 192.168.1.1 dev eth1", ip("route").stdout)
        finally:
            self.assertEqual(usbcamd.stop(), 0)
        calls = standins_text()[before:]
        self.assertIn("ifdown eth1", calls)
        self.assertEqual(ip("-o", "-4", "addr", "show", "dev", "eth1").stdout, "", "flushed")

    def test_3_gateway_is_never_a_command(self):
        ip("addr", "add", "192.168.1.254/24", "dev", "eth1")
        ip("link", "set", "eth1", "up")
        ip("route", "del", "default", check=False)
        write_json(LAN, lan(False, gateway="1.2.3.4;touch /tmp/pwned"))
        mark = log_mark()
        usbcamd = Usbcamd().start()
        try:
            wait_log("Gateway of eth1 is not an IPv4 address, no default route added", mark)
            self.assertNotIn("default", ip("route").stdout)
            self.assertFalse(os.path.exists("/tmp/pwned"))
        finally:
            self.assertEqual(usbcamd.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
