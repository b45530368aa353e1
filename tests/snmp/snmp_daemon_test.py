"""snmpd as the system runs it: the configuration generated from the SNMP
settings, the supervisor watching the module's heartbeat, and outlets
switched through relayd on the simulated board."""
import json
import os
import socket
import struct
import subprocess
import time
import unittest

from snmpkit import (E, Snmpd, Trapd, answers, get, read_file, sanitizer_env, set_, snmp, start_pdusim,  # noqa: F401
                     wait_for, write_file)
from e2ekit import bound  # noqa: E402

SNMP_SETTINGS = "/home/system/settings/pdu/snmp.json"
SNMPD_CONF = "/home/system/settings/snmpd.conf"
SYSLOG = os.path.join(os.environ["PDU_SANDBOX_DIR"], "syslog.log")
# How long the agent waits after an unanswered ask for acsd's door states
# before it asks again.
DOOR_STATES_RETRY = 10
# SO_TIMESTAMPNS (asm-generic/socket.h; Python has no name for it): a
# datagram socket's reads carry the time each datagram was sent.
SO_TIMESTAMPNS = 35
services = []


def sent_datagram(sock):
    """The next datagram on sock (SO_TIMESTAMPNS set before it was sent): its
    bytes and when it was sent (the wall clock's seconds), however late the
    test reads it."""
    data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(16))
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = struct.unpack("qq", value[:16])
            return data, seconds + nanoseconds / 1e9
    raise AssertionError("a datagram without its send time")


def settings(comm_read="public", comm_write="private", targets='"127.0.0.1;1162;1","","",""', v1=False, v2=True,
             v3=False, user="admin", auth_pass="", enc_pass="", level=0, trap_format=1):
    b = lambda v: "true" if v else "false"
    write_file(SNMP_SETTINGS, (
        '{"snmp_enable":true,"snmp_v1":%s,"snmp_v2":%s,"snmp_v3":%s,"snmp_comm_read":"%s",'
        '"snmp_comm_write":"%s","snmp_comm_trap":"public","snmp_user":"%s","snmp_auth_pass":"%s",'
        '"snmp_enc_pass":"%s","snmp_auth":"SHA1","snmp_enc":"AES","snmp_sec_lvl":%d,"snmp_trap_format":%d,'
        '"snmp_traps":[%s]}') % (b(v1), b(v2), b(v3), comm_read, comm_write, user, auth_pass, enc_pass, level,
                                 trap_format, targets))


def apply():
    return subprocess.run(["snmp_apply"], capture_output=True, text=True).returncode


def queue(text):
    """Queues a relay notification, once the queue has room (earlier tests'
    switches may have filled it)."""
    wait_for(lambda: subprocess.run(["snmp_trapsend", "9", "4", text]).returncode == 0, bound(20),
             "room in the notification queue")


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in read_file(SYSLOG), bound(40),
             "relayd's first start")


def tearDownModule():
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


class Daemon(unittest.TestCase):
    def test_generated_configuration(self):
        trapd = Trapd(port=1162)
        trapd.log = "/tmp/coldstart.log"
        trapd.start()
        settings()
        self.assertEqual(apply(), 0)
        conf = read_file(SNMPD_CONF)
        # The daemon sends nothing itself: the module's notifiers do, the cold start too.
        self.assertNotIn("trapsess", conf)
        # The file as it is (agentaddress tcp:161), nothing on the command line.
        snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
        snmpd.log = "/tmp/snmpd-generated.log"
        snmpd.start()
        try:
            wait_for(lambda: answers(get("SNMPv2-MIB::sysDescr.0", host="tcp:127.0.0.1:161")), bound(20),
                     "snmpd on the generated file")
            wait_for(lambda: ".1.3.6.1.6.3.1.1.5.1" in trapd.text(), bound(10), "coldStart at the target")
            self.assertIn("notWritable", set_("SNMPv2-MIB::sysDescr.0", "s", "x", host="tcp:127.0.0.1:161"))
        finally:
            snmpd.stop()
            trapd.stop()
        # A community with a blank or a newline is refused; the file stays.
        for bad in ("pub lic", "pub\\nextend x /bin/sh"):
            settings(comm_write=bad)
            self.assertNotEqual(apply(), 0)
            self.assertEqual(read_file(SNMPD_CONF), conf)
        settings()

    def test_running_agent_takes_an_applied_change_up(self):
        settings(comm_read="before-ro", targets='"","","",""')
        self.assertEqual(apply(), 0)
        snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
        snmpd.log = "/tmp/snmpd-reread.log"
        snmpd.start()
        descr = lambda community: get("SNMPv2-MIB::sysDescr.0", host="tcp:127.0.0.1:161",
                                      community=community)
        try:
            wait_for(lambda: answers(descr("before-ro")), bound(20), "snmpd answering the first community")
            settings(comm_read="after-ro", targets='"","","",""')
            self.assertEqual(apply(), 0)
            # Re-read without a restart: the module is brought down and up again
            # with the file and goes on serving its tree and ticking.
            wait_for(lambda: answers(descr("after-ro")), bound(20), "snmpd answering the applied community")
            self.assertFalse(answers(descr("before-ro")))
            snmpd.ticks(2)
            self.assertIsNone(snmpd.proc.poll())
        finally:
            snmpd.stop()
        settings()

    def test_only_the_versions_that_are_on_are_served(self):
        descr = lambda version, community="public": get("SNMPv2-MIB::sysDescr.0", host="tcp:127.0.0.1:161",
                                                        community=community, version=version)
        for v1, v2 in ((False, True), (True, False), (True, True)):
            with self.subTest(v1=v1, v2=v2):
                settings(targets='"","","",""', v1=v1, v2=v2)
                self.assertEqual(apply(), 0)
                snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
                snmpd.log = "/tmp/snmpd-versions.log"
                snmpd.start()
                try:
                    on = "2c" if v2 else "1"
                    wait_for(lambda: answers(descr(on)), bound(20), "snmpd answering SNMPv" + on)
                    self.assertEqual(answers(descr("1")), v1)
                    self.assertEqual(answers(descr("2c")), v2)
                    # The write community writes, the read community only reads.
                    contact = lambda community: set_("SNMPv2-MIB::sysContact.0", "s", "ops-" + on,
                                                     host="tcp:127.0.0.1:161", version=on, community=community)
                    self.assertIn("STRING: ops-" + on, contact("private"))
                    self.assertNotIn("STRING:", contact("public"))
                finally:
                    snmpd.stop()
                # The agent loads no MIB module: no lines about missing ones.
                log = snmpd.log_text()
                self.assertNotIn("Cannot find module", log)
                self.assertNotIn("Unlinked OID", log)
        settings()

    def test_v3_notifications_reach_a_v3_receiver(self):
        trapd = Trapd(port=1163, conf="createUser v3user SHA1 authpass1 AES privpass1\nauthUser log v3user priv\n")
        trapd.log = "/tmp/trapd-v3.log"
        trapd.start()
        settings(targets='"127.0.0.1;1163;1","","",""', v2=False, v3=True, user="v3user", auth_pass="authpass1",
                 enc_pass="privpass1", level=2, trap_format=2)
        self.assertEqual(apply(), 0)
        snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
        snmpd.log = "/tmp/snmpd-v3.log"
        snmpd.start()
        try:
            wait_for(lambda: ".1.3.6.1.6.3.1.1.5.1" in trapd.text(), bound(20), "coldStart at the v3 receiver")
            subprocess.run(["snmp_trapsend", "9", "4", "Relay state has been changed,cpduId=0,relayIdx=4,newState=0"],
                           check=True)
            wait_for(lambda: "relayIdx=4,newState=0" in trapd.text(), bound(20), "the relay notification at the v3 receiver")
            self.assertIn(E + ".1000.9", trapd.text())
        finally:
            snmpd.stop()
            trapd.stop()
        settings()

    def test_every_enabled_target_gets_every_notification(self):
        """Two receivers at once, SNMPv2c and SNMPv3: each gets the cold start
        and a relay notification."""
        v3 = "createUser v3user SHA1 authpass1 AES privpass1\nauthUser log v3user priv\n"
        for version, conf, options in (
                ("2c", None, dict(trap_format=1)),
                ("3", v3, dict(v2=False, v3=True, user="v3user", auth_pass="authpass1", enc_pass="privpass1", level=2,
                               trap_format=2))):
            with self.subTest(version=version):
                receivers = []
                for port in (1164, 1165):
                    trapd = Trapd(port=port, conf=conf)
                    trapd.log = "/tmp/trapd-%s-%d.log" % (version, port)
                    trapd.start()
                    receivers.append(trapd)
                settings(targets='"127.0.0.1;1164;1","","127.0.0.1;1165;1",""', **options)
                self.assertEqual(apply(), 0)
                snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
                snmpd.log = "/tmp/snmpd-two-%s.log" % version
                snmpd.start()
                try:
                    for trapd in receivers:
                        wait_for(lambda: ".1.3.6.1.6.3.1.1.5.1" in trapd.text(), bound(20),
                                 "coldStart at port %d" % trapd.port)
                    subprocess.run(["snmp_trapsend", "9", "4",
                                    "Relay state has been changed,cpduId=0,relayIdx=4,newState=0"], check=True)
                    for trapd in receivers:
                        wait_for(lambda: "relayIdx=4,newState=0" in trapd.text(), bound(20),
                                 "the relay notification at port %d" % trapd.port)
                    self.assertNotIn("Cannot add new trap destination", snmpd.log_text())
                finally:
                    snmpd.stop()
                    for trapd in receivers:
                        trapd.stop()
        settings()

    def test_dead_and_silent_receivers_hold_nothing(self):
        """Notification targets that never answer (nothing listens at one, the
        other takes every packet and answers none) beside a live receiver:
        the agent answers every GET at once while outlets switch and the
        notifications of the switches go out, and the live receiver gets
        each of them."""
        v3 = "createUser v3user SHA1 authpass1 AES privpass1\nauthUser log v3user priv\n"
        for version, conf, options in (
                ("3", v3, dict(v2=True, v3=True, user="v3user", auth_pass="authpass1", enc_pass="privpass1", level=2,
                               trap_format=2)),
                ("2c", None, dict(trap_format=1))):
            with self.subTest(version=version):
                silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                silent.bind(("127.0.0.1", 0))
                trapd = Trapd(port=1167, conf=conf)
                trapd.log = "/tmp/trapd-live-%s.log" % version
                trapd.start()
                settings(targets='"127.0.0.1;16299;1","127.0.0.1;%d;1","127.0.0.1;1167;1",""' %
                         silent.getsockname()[1], **options)
                self.assertEqual(apply(), 0)
                snmpd = Snmpd(conf_path=SNMPD_CONF, address="udp:127.0.0.1:161")
                snmpd.log = "/tmp/snmpd-dead-%s.log" % version
                snmpd.start()
                outlet = lambda: get(E + ".4.1.4.3", retries=0)
                try:
                    # The cold start goes out behind nothing: before the agent's first answer.
                    wait_for(lambda: ".1.3.6.1.6.3.1.1.5.1" in trapd.text(), bound(20), "coldStart at the live receiver")
                    snmpd.wait_ready()
                    wait_for(lambda: answers(outlet()), bound(20), "the outlet in the table")
                    # Each switch's notification goes out while GETs are
                    # answered without a resend.
                    for n in range(6):
                        state = n % 2
                        mark = len(trapd.text())
                        self.assertIn("INTEGER: %d" % state, set_(E + ".4.1.4.3", "i", state, retries=0))
                        end = time.monotonic() + bound(20)
                        while "relayIdx=2,newState=%d" % state not in trapd.text()[mark:]:
                            self.assertLess(time.monotonic(), end, "switch %d's notification at the live receiver" % n)
                            self.assertTrue(answers(outlet()), "a GET while switch %d's notification goes out" % n)
                    self.assertIsNone(snmpd.proc.poll())
                finally:
                    snmpd.stop()
                    trapd.stop()
                    silent.close()
        settings()

    def test_a_silent_acsd_holds_no_request_of_the_agent(self):
        """acsd's sockets are there and nobody reads them: the agent's ask for
        the door states goes unanswered once, then waits a retry period before
        it asks again, and every GET meanwhile is answered."""
        settings(targets='"","","",""')
        self.assertEqual(apply(), 0)
        silent = []
        for path in ("/tmp/acsd.sock", "/tmp/acsd-mon.sock"):
            if os.path.exists(path):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(path)
            os.chmod(path, 0o666)
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            silent.append(s)
        mon = silent[1]
        snmpd = Snmpd(conf_path=SNMPD_CONF, address="udp:127.0.0.1:161")
        snmpd.start()
        try:
            snmpd.wait_ready()
            mon.settimeout(bound(20))
            request, asked = sent_datagram(mon)
            reply = request[44:44 + 108].split(b"\0")[0].decode()
            wait_for(lambda: not os.path.exists(reply), bound(20), "the agent's wait for the door states over")
            for _ in range(5):
                self.assertTrue(answers(get(E + ".4.1.4.3", retries=0)), "a GET while acsd is silent")
            # The next ask comes once a retry period has passed since the
            # unanswered one began, at the tick after. Each is judged by when
            # the agent sent it, not when this test got to read it; the
            # slack is the agent's own step from its clock to the send.
            mon.settimeout(DOOR_STATES_RETRY + bound(20))
            _, again = sent_datagram(mon)
            self.assertGreaterEqual(again - asked, DOOR_STATES_RETRY - bound(0.1),
                                    "the door states asked again %.2f s after the unanswered ask" % (again - asked))
        finally:
            snmpd.stop()
            for s in silent:
                s.close()
            for path in ("/tmp/acsd.sock", "/tmp/acsd-mon.sock"):
                os.unlink(path)

    def test_a_restarted_v3_receiver_gets_the_next_notifications(self):
        """An SNMPv3 receiver that restarts keeps its engine and counts a new
        boot: the notifications after its restart reach it without a reload
        of the agent."""
        v3 = "createUser v3user SHA1 authpass1 AES privpass1\nauthUser log v3user priv\n"
        trapd = Trapd(port=1168, conf=v3)
        trapd.log = "/tmp/trapd-restart.log"
        trapd.start()
        settings(targets='"127.0.0.1;1168;1","","",""', v2=False, v3=True, user="v3user", auth_pass="authpass1",
                 enc_pass="privpass1", level=2, trap_format=2)
        self.assertEqual(apply(), 0)
        snmpd = Snmpd(conf_path=SNMPD_CONF, address=None)
        snmpd.log = "/tmp/snmpd-restart.log"
        snmpd.start()
        try:
            wait_for(lambda: ".1.3.6.1.6.3.1.1.5.1" in trapd.text(), bound(20), "coldStart at the v3 receiver")
            queue("before the restart")
            wait_for(lambda: "before the restart" in trapd.text(), bound(20), "a notification before the restart")
            trapd.stop()
            trapd.start()
            # Each try is a new event; the receiver's engine is learnt again
            # after the first that it refuses.
            for n in range(5):
                queue("after the restart %d" % n)
                snmpd.ticks(1)
            wait_for(lambda: "after the restart" in trapd.text().split("before the restart")[-1], bound(20),
                     "a notification after the restart")
        finally:
            snmpd.stop()
            trapd.stop()
        settings()

    def test_outlet_renames_on_the_default_scenario(self):
        settings(targets='"","","",""')
        self.assertEqual(apply(), 0)
        snmpd = Snmpd(conf_path=SNMPD_CONF, address="udp:127.0.0.1:161")
        snmpd.log = "/tmp/snmpd-rename.log"
        snmpd.start()
        try:
            wait_for(lambda: get(E + ".4.1.4.4") in ("0", "1"), bound(20), "the outlets in the table")
            for outlet, name in ((2, "Rack-PSU-A"), (4, "Zed")):
                out = set_("PDU-CONTROLLER-MIB::socketName.%d" % outlet, "s", name)
                self.assertIn("STRING: %s" % name, out)
                stored = json.loads(read_file("/home/system/settings/pdu/sock_conf.json"))
                names = [l["n"] for m in stored["pdu"][0]["mdu"] for l in m["loads"]]
                self.assertEqual(names[outlet - 1], name)
        finally:
            snmpd.stop()

    def test_outlet_switch_through_relayd(self):
        settings(targets='"","","",""')
        self.assertEqual(apply(), 0)
        snmpd = Snmpd(conf_path=SNMPD_CONF, address="udp:127.0.0.1:161")
        snmpd.start()
        try:
            wait_for(lambda: get(E + ".4.1.4.4") == "1", bound(20), "outlet 4 on in the table")
            self.assertEqual(subprocess.run(["pdusimctl", "dev", "get", "1", "pdu.m1", "relay4"], capture_output=True,
                                            text=True).stdout.strip(), "ok 1")
            self.assertIn("INTEGER: 0", set_(E + ".4.1.4.4", "i", 0))
            wait_for(lambda: subprocess.run(["pdusimctl", "dev", "get", "1", "pdu.m1", "relay4"], capture_output=True,
                                            text=True).stdout.strip() == "ok 0", bound(10), "relay 4 off on the board")
            wait_for(lambda: get(E + ".4.1.4.4") == "0", bound(10), "outlet 4 off in the table")
            self.assertIn("INTEGER: 1", set_(E + ".4.1.4.4", "i", 1))
            wait_for(lambda: get(E + ".4.1.4.4") == "1", bound(10), "outlet 4 on again")
        finally:
            snmpd.stop()

    def test_heartbeat_satisfies_the_supervisor(self):
        settings(targets='"","","",""')
        self.assertEqual(apply(), 0)
        env = [{"key": k, "val": v} for k, v in sanitizer_env().items()
               if k in ("LD_PRELOAD", "LSAN_OPTIONS", "SNMP_PERSISTENT_DIR", "ASAN_OPTIONS")]
        from snmpkit import install_module
        install_module()
        # Above the module's 7 s period by a margin a loaded machine stretches.
        hb = max(10, round(bound(10)))
        write_file("/tmp/supervised.json", json.dumps({"config": {"dispatcher": {"proc_rst_s": 1}, "modules": [
            {"name": "/usr/sbin/snmpd", "enabled": True, "hb": hb,
             "config": "-f -C -c %s -Ls0 udp:127.0.0.1:1161" % SNMPD_CONF, "env": env}]}}))
        mark = len(read_file(SYSLOG))
        supervisor = subprocess.Popen(["supervisor", "-f", "/tmp/supervised.json"])
        try:
            # Numeric: the version may be empty here, and a bare empty text says nothing.
            wait_for(lambda: answers(get(E + ".1.1.0", host="127.0.0.1:1161")), bound(20),
                     "the supervised snmpd")
            time.sleep(hb + 7)   # more than the heartbeat time and the module's period
            log = read_file(SYSLOG)[mark:]
            self.assertIn("started snmpd", log)
            self.assertIn("snmpd is up: first heartbeat", log)
            self.assertNotIn("missed heartbeat", log)
            self.assertNotIn("exited", log)
        finally:
            supervisor.send_signal(2)
            supervisor.wait(timeout=bound(20))


if __name__ == "__main__":
    unittest.main()
