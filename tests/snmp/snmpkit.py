"""Helpers of the SNMP end-to-end tests: Debian's snmpd with the agent module,
the SNMP tools and snmptrapd, inside sim/sandbox --net as its root.

The module is placed at its path (/usr/share/snmp/libVarnoAutomation.so),
and its notifier beside it, on a private overlay of /usr/share/snmp. In a
sanitizer build the module carries AddressSanitizer, which must be the
first library of the process: snmpd
then runs with the sanitizer run-time preloaded (LD_PRELOAD), and Net-SNMP's
own allocations left at exit are not reported (lsan.supp). A ThreadSanitizer
build (make tsan) preloads its run-time the same way."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import (BUILD, SANDBOX, SOURCE, STANDINS, WAIT, bound, read_file, reportfixture,  # noqa: E402,F401
                    settle, start_pdusim, wait_for, write_file)

SYSLOG = os.path.join(SANDBOX, "syslog.log")
MODULE = "/usr/share/snmp/libVarnoAutomation.so"
NOTIFIER = "/usr/share/snmp/snmpnotify"  # the module's notifier, beside it
MIBDIR = os.path.join(SOURCE, "snmp", "mib")
# The IETF modules the MIB imports (Debian ships none) are in ietf/.
MIB = ["-M", "+%s:%s/ietf" % (MIBDIR, MIBDIR), "-m", "PDU-CONTROLLER-MIB:SNMPv2-MIB"]
E = ".1.3.6.1.4.1.32473.1.1"
# The tools and the daemons keep their persistent files in the sandbox.
os.environ["SNMP_PERSISTENT_DIR"] = "/tmp/snmp-persist"
os.environ["HOME"] = "/tmp"


def trapsend(*triples):
    subprocess.run(["snmp_trapsend", *[str(x) for x in triples]], check=True)


def install_module():
    if os.path.exists(os.path.join("/tmp/snmp-ov/done")):
        return
    for d in ("upper", "work"):
        os.makedirs("/tmp/snmp-ov/" + d, exist_ok=True)
    subprocess.run(["mount", "-t", "overlay", "-o",
                    "lowerdir=/usr/share/snmp,upperdir=/tmp/snmp-ov/upper,workdir=/tmp/snmp-ov/work",
                    "snmp-ov", "/usr/share/snmp"], check=True)
    subprocess.run(["cp", os.path.join(BUILD, "lib", "libVarnoAutomation.so"), MODULE], check=True)
    subprocess.run(["cp", os.path.join(BUILD, "bin", "snmpnotify"), NOTIFIER], check=True)
    open("/tmp/snmp-ov/done", "w").close()


def sanitizer_env():
    """The environment snmpd needs to load a sanitizer build of the module."""
    env = dict(os.environ)
    ldd = subprocess.run(["ldd", os.path.join(BUILD, "lib", "libVarnoAutomation.so")], capture_output=True, text=True).stdout
    if "libasan" in ldd:
        libs = [subprocess.run(["gcc", "-print-file-name=" + n], capture_output=True, text=True).stdout.strip()
                for n in ("libasan.so", "libubsan.so")]
        env["LD_PRELOAD"] = ":".join(libs)
        # The suppressions name the daemon's libraries. Only an allocation's
        # direct caller is recorded: the frames above it pass through
        # libraries built without frame pointers, so a deeper stack would
        # reach those libraries (and hide a leak of the module) only on some
        # runs. The table of suppressions used is no finding.
        supp = os.path.join(SOURCE, "tests", "snmp", "lsan.supp")
        # Quoted: a checkout's path may hold a blank, which ends a value.
        ours = ['suppressions="%s"' % supp, "malloc_context_size=2", "print_suppressions=0"]
        env["LSAN_OPTIONS"] = ":".join(filter(None, ours + [env.get("LSAN_OPTIONS")]))
    elif "libtsan" in ldd:
        # A ThreadSanitizer build (make tsan): its run-time first as well.
        env["LD_PRELOAD"] = subprocess.run(["gcc", "-print-file-name=libtsan.so"], capture_output=True,
                                           text=True).stdout.strip()
    return env


class Snmpd:
    """snmpd with the module, on a configuration file, logging to a file."""

    def __init__(self, conf_text=None, conf_path="/tmp/snmpd-test.conf", address="udp:127.0.0.1:161"):
        self.conf_text = conf_text
        self.conf_path = conf_path
        self.address = address
        self.log = "/tmp/snmpd.log"
        self.proc = None

    def start(self):
        install_module()
        if self.conf_text is not None:
            write_file(self.conf_path, self.conf_text)
        self.logfile = open(self.log, "a")
        self.mark = len(self.log_text())
        # -DpduTick: the module logs each tick, so tests wait for ticks, not times.
        args = ["snmpd", "-f", "-Lo", "-DpduTick", "-C", "-c", self.conf_path]
        if self.address:
            args.append(self.address)
        self.proc = subprocess.Popen(args, stdout=self.logfile, stderr=subprocess.STDOUT, env=sanitizer_env())

    def log_text(self):
        return read_file(self.log)

    def wait_ready(self, timeout=bound(60)):
        """Returns once snmpd has loaded its modules and opened its ports: it
        logs its version then. A sanitizer build on a loaded machine takes a
        while to get there."""
        wait_for(lambda: "NET-SNMP version" in self.log_text()[self.mark:], timeout, "snmpd's start")

    def ticks(self, n=1, timeout=bound(20)):
        """Returns once n whole ticks of the module began after the call
        (a tick running at the call ends first: one more line)."""
        count = lambda: self.log_text().count("pduTick: tick ")
        mark = count()
        wait_for(lambda: count() >= mark + n + 1, timeout, "%d ticks of the module" % n)

    def stop(self):
        if self.proc is None:
            return 0
        self.proc.terminate()
        try:
            rc = self.proc.wait(timeout=bound(15))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        self.logfile.close()
        return rc


def snmp(tool, *args, community="public", host="127.0.0.1:161", check=False, version="2c", extra=(), mib=None,
         retries=1):
    """One run of an SNMP tool: output options (-O...) before the host, OIDs and values after.
    The MIB is loaded where an OID is named (MODULE::name); otherwise the tool
    loads no MIB module (numeric OIDs, strings quoted as the agent sends them;
    DisplayString's hint would print them bare)."""
    if mib is None:
        mib = any("::" in str(a) for a in args)
    opts = [a for a in args if a.startswith("-O")]
    rest = [a for a in args if not a.startswith("-O")]
    mibs = MIB if mib else ["-m", ":"]
    cmd = [tool, "-v" + version, *(["-c", community] if version != "3" else []), *extra, *mibs, "-t", "%g" % bound(2),
           "-r", str(retries), *opts, host, *rest]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=bound(60))
    out = (r.stdout + r.stderr).strip()
    if check and r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(cmd), out))
    return out


def get(*oids, **kw):
    return snmp("snmpget", "-Oqv", *oids, **kw)


def answers(text):
    """True when a tool's output is a value (not a time-out, an error or a missing object)."""
    return bool(text) and not any(w in text for w in ("Timeout", "No Such", "Error", "Unknown", "authorizationError"))


def walk_numeric(root=E, **kw):
    """{oid: value} of a walk, numeric OIDs, values as the tools print them."""
    out = snmp("snmpwalk", "-OnQ", root, check=True, **kw)
    result = {}
    for line in out.splitlines():
        if " = " in line:
            k, v = line.split(" = ", 1)
            result[k] = v
    return result


def set_(oid, typ, value, community="private", **kw):
    return snmp("snmpset", oid, typ, str(value), community=community, **kw)


class Trapd:
    """snmptrapd on 127.0.0.1:162, numeric OIDs, one notification a line."""

    def __init__(self, user="admin", port=162, conf=None):
        self.user = user
        self.port = port
        self.conf = conf
        self.log = "/tmp/snmptrapd.log"
        self.proc = None

    def start(self):
        # Files of its own: receivers may run side by side (the persistent
        # folder holds each one's engine ID).
        conf = "/tmp/snmptrapd-%d.conf" % self.port
        write_file(conf, self.conf or
                   "authCommunity log public\ncreateUser %s\nauthUser log %s noauth\n" % (self.user, self.user))
        self.logfile = open(self.log, "a")
        mark = len(self.text())
        env = dict(os.environ, SNMP_PERSISTENT_DIR="/tmp/snmp-persist-trapd-%d" % self.port)
        self.proc = subprocess.Popen(
            ["snmptrapd", "-f", "-Lo", "-On", "-C", "-c", conf, "-F",
             "TRAP %v\n", "udp:127.0.0.1:%d" % self.port],
            stdout=self.logfile, stderr=subprocess.STDOUT, env=env)
        # Its version line comes once its port is open.
        wait_for(lambda: "NET-SNMP version" in self.text()[mark:], bound(20), "snmptrapd on port %d" % self.port)

    def text(self):
        return read_file(self.log)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=bound(10))
            self.proc = None
            self.logfile.close()
