"""An outside party holds a live-data report's lock, as the lock tool (or a
stalled writer) does: the report readers under the supervisor go on with
their last good copy. snmpd keeps answering gets, modbusd keeps answering
mbpoll, displayd keeps beating, and the supervisor restarts nobody. Once the
lock is let go, the next report reaches the readers."""
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
SOURCE = os.environ["PDU_SOURCE_DIR"]
sys.path[:0] = [os.path.join(SOURCE, "tests", "snmp"), os.path.join(SOURCE, "tests", "modbusd"),
                os.path.join(SOURCE, "sim", "sandbox-tools")]
from modbuskit import factory, mbpoll, reportfixture, start_pdusim, write_file, write_modbus_settings  # noqa: E402
from e2ekit import beat, bound  # noqa: E402
from sandbox_log import log_synced  # noqa: E402
from snmpkit import E, get, install_module, sanitizer_env, set_, wait_for  # noqa: E402

RELAYS_LOCK = "/run/pdu/locks/report-198.lock"
SNMPD_CONF = "/tmp/snmpd-attack.conf"
# The heartbeat time of modbusd and displayd (a calm machine's 10 s) and
# displayd's warm-up (5 s), stretched as a beat a program keeps; the lock is
# held longer than the heartbeat time, counted from the lock and from the end
# of displayd's warm-up, whichever is later.
FAST_HB = beat(10)
DISPLAYD_WARMUP = beat(5)
HOLD_SECONDS = FAST_HB + bound(2)
supervisor = None
displayd_seen = 0.0


def outlet_name():
    return get(E + ".4.1.3.1")


def outlet_state(n):
    return get(E + ".4.1.4.%d" % n)


def outlets_register():
    """Input register 0 (the own unit's outlets), or what mbpoll printed of its failure."""
    return mbpoll("-t", "3", "-r", "0", "-c", "1", check=False)


def holds_writer_lock(pid):
    """True while process pid holds the relays report's writer lock."""
    try:
        fd = os.open(RELAYS_LOCK, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        # struct flock on x86-64: type, whence, start, len, pid.
        query = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 1, 0)
        kind, _, _, _, holder = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, query))
        return kind == fcntl.F_WRLCK and holder == pid
    finally:
        os.close(fd)


def setUpModule():
    global supervisor, displayd_seen
    factory()
    write_file("/etc/swrevision", "3.6.12\n")
    write_modbus_settings(tcp=True)
    write_file(SNMPD_CONF, "dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\n"
               "rocommunity public\nrwcommunity private\n")
    install_module()
    # The reports of services not run here: written once, as by their writers.
    reportfixture({"report": "guard"}, {"report": "extdev"})
    start_pdusim()
    env = [{"key": k, "val": v} for k, v in sanitizer_env().items()
           if k in ("LD_PRELOAD", "LSAN_OPTIONS", "SNMP_PERSISTENT_DIR", "ASAN_OPTIONS")]
    write_file("/tmp/services.json", json.dumps({"config": {"dispatcher": {"proc_rst_s": 1}, "modules": [
        {"name": "inputd", "enabled": True, "hb": beat(30), "warmup": beat(5), "config": {}},
        {"name": "relayd", "enabled": True, "hb": beat(20), "warmup": beat(20), "config": {}},
        {"name": "modbusd", "enabled": True, "hb": FAST_HB, "config": {}},
        {"name": "displayd", "enabled": True, "hb": FAST_HB, "warmup": DISPLAYD_WARMUP, "config": {}},
        {"name": "/usr/sbin/snmpd", "enabled": True, "hb": beat(30),
         "config": "-f -C -c %s -Ls0 udp:127.0.0.1:161" % SNMPD_CONF, "env": env}]}}))
    supervisor = subprocess.Popen(["supervisor", "-f", "/tmp/services.json"])
    # relayd switches every outlet on at its first start.
    wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in log_synced(), bound(90),
             "relayd's first start")
    wait_for(lambda: outlet_state(4) == "1", bound(60), "snmpd with the module")
    wait_for(lambda: "[0]: \t" in outlets_register(), bound(60), "modbusd")
    wait_for(lambda: "started displayd pid" in log_synced(), bound(60), "displayd")
    displayd_seen = time.monotonic()


def tearDownModule():
    supervisor.send_signal(signal.SIGINT)
    supervisor.wait(timeout=bound(30))


class ReportLockHeld(unittest.TestCase):
    def test_readers_keep_serving_while_an_outsider_holds_the_lock(self):
        name, outlets = outlet_name(), outlets_register()
        self.assertTrue(name.startswith('"'), name)
        self.assertIn("[0]: \t", outlets)
        mark = len(log_synced())
        locktest = subprocess.Popen(["locktest", "LOCKT", "test4"])
        try:
            wait_for(lambda: holds_writer_lock(locktest.pid), bound(30), "locktest holding the relays report's lock")
            until = max(time.monotonic(), displayd_seen + DISPLAYD_WARMUP) + HOLD_SECONDS
            while time.monotonic() < until:
                self.assertEqual(outlet_name(), name, "snmpd answers from its last copy")
                self.assertEqual(outlets_register(), outlets, "modbusd answers from its last copy")
            self.assertTrue(holds_writer_lock(locktest.pid), "the lock was held throughout")
        finally:
            locktest.send_signal(signal.SIGINT)
            locktest.wait(timeout=bound(30))

        # relayd's next reports reach the readers once the lock is free.
        self.assertIn("INTEGER: 0", set_(E + ".4.1.4.4", "i", 0))
        wait_for(lambda: outlet_state(4) == "0", bound(30), "outlet 4 off in snmpd's table")
        log = log_synced()[mark:]
        for line in ("missed heartbeat", "exited", "killed by signal", "restarting", "started"):
            self.assertNotIn("supervisor: " + line, log)
        # Each reader logged the stale copy once, however often it served it.
        stale = [line for line in log.splitlines() if "Can't lock the relays report in time" in line]
        for tag in ("[MODBUS]", "snmpd", "[DISPLAY]"):  # relayd is the writer: it waits
            self.assertEqual(len([line for line in stale if tag in line]), 1, "\n".join(stale))


if __name__ == "__main__":
    unittest.main()
