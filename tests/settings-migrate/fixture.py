#!/usr/bin/env python3
"""Lays the settings tree of an older software version at the device paths
(inside a sandbox only: it writes /home/system, /tmp/misc and /etc).

    fixture.py lay VERSION [--swrevision TEXT] [--lan]
    fixture.py snapshot          (prints path, sha256 of every file compared)

VERSION is 3.0.0, 3.1.0, 3.1.1, 3.3.0 or 3.5.0. Files a delivered controller
of today holds that VERSION lacked are removed; files already there that the
tree needs (the model code, the calibration) are kept, so the tree can be
laid over the factory's files (`make run` with PDU_RUN_FROM).
"""
import hashlib
import os
import subprocess
import sys

VERSIONS = ["3.0.0", "3.1.0", "3.1.1", "3.3.0", "3.5.0"]

SETTINGS = "/home/system/settings"
PDU = SETTINGS + "/pdu"
CARDS_DIR = "/home/system/state/devices"
MISC = "/tmp/misc"
CUSTOM_OLD = "/home/system/custom/settings/pdu"

# The model code of pdusim's default rack.
MODEL = "V-1MC3-32-12xC13-A-MCL-1820-3-3PN"
OLD_ROOT_PASSWORD = "123"
NEW_ROOT_PASSWORD = "Qm7r!Tz2Kp9w#Hv4Nc8x@Bd5L"
SALT = "fixture0"

# Two card locks; the list files as each layout keeps them.
DEVICES = '{"devices":["Door;1;1;0;0;0;0;4;1","Gate;1;2;0;0;0;0;4;1"]}'
LOCKS = {
    1: ("door_cards", "305,Guard 1\n12,A B C\n",
        '{"cards":[{"cardID":305,"cardType":1,"employeeName":"Guard 1"},'
        '{"cardID":12,"cardType":1,"employeeName":"A B C"}]}'),
    2: ("gate_cards", "4294967295,Night shift\n",
        '{"cards":[{"cardID":4294967295,"cardType":1,"employeeName":"Night shift"}]}'),
}
EMETER = '{"gain_u":[1.01,0.99],"gain_i":[1.0,1.0]}'
CROSSBOARD = "CB-000123\n"
SNTP_OLD = '{"timezone":3,"sntp_ip":"pool.example","sntp_enable":true}'
LAN = '{"eth0":{"dhcp":false,"ip":"192.168.0.100","mask":"255.255.255.0","gw":"192.168.0.1"}}'
CUSTOM = {"user.conf": "custom 1\n", "scripts/run.sh": "#!/bin/sh\necho custom\n"}

# The trees a migration changes (and the tests compare).
ROOTS = ["/home/system", MISC]

# What 3.6.0 and later keep that the older trees lack.
NEWER_ONLY = [
    MISC + "/model-params.json",
    SETTINGS + "/TZ",
    SETTINGS + "/.chk",
    SETTINGS + "/custom",
    SETTINGS + "/backup",
]


def vt(v):
    return tuple(int(x) for x in v.split("."))


def write(path, text, keep=False):
    if keep and os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)
    elif os.path.lexists(path):
        os.unlink(path)


def shadow_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-salt", SALT, password],
                          check=True, capture_output=True, text=True).stdout.strip()


def set_root_hash(hash_text):
    with open("/etc/shadow") as f:
        lines = f.read().splitlines()
    out = [l for l in lines if not l.startswith("root:")]
    out.insert(0, "root:%s:19000:0:99999:7:::" % hash_text)
    with open("/etc/shadow", "w") as f:
        f.write("\n".join(out) + "\n")


def root_hash():
    with open("/etc/shadow") as f:
        for l in f:
            if l.startswith("root:"):
                return l.split(":")[1]
    return None


def clear():
    """Empties the compared trees (a test's fresh start)."""
    for root in ROOTS:
        os.makedirs(root, exist_ok=True)
        for name in os.listdir(root):
            remove(os.path.join(root, name))


def lay(version, swrevision=None, lan=False, fresh=False):
    if version not in VERSIONS:
        raise SystemExit("fixture: no tree for %s (%s)" % (version, ", ".join(VERSIONS)))
    if fresh:
        clear()
    v = vt(version)
    for p in NEWER_ONLY:
        remove(p)
    write(PDU + "/devices.json", DEVICES)
    for n, (name, old, new) in LOCKS.items():
        write("%s/devices/%d.json" % (PDU, n),
              '{"id":%d,"open_timeout":8,"cards":"%s","model":"","dh":-1,"device2FA":-1}' % (n, name))
        write(CARDS_DIR + "/" + name, new if v >= (3, 1, 0) else old)
    # Calibration: in settings/ only before 3.1.1, also in the misc area since.
    write(SETTINGS + "/emeter_calibration.json", EMETER, keep=True)
    write(SETTINGS + "/crossboard_serial", CROSSBOARD, keep=True)
    for name in ("emeter_calibration.json", "crossboard_serial"):
        if v >= (3, 1, 1):
            with open(SETTINGS + "/" + name) as f:
                write(MISC + "/" + name, f.read())
        else:
            remove(MISC + "/" + name)
    remove("/home/system/custom")
    for name, text in CUSTOM.items():
        write(CUSTOM_OLD + "/" + name, text)
    write(PDU + "/sntp.json", SNTP_OLD)
    if lan:
        write(PDU + "/lan.json", LAN)
    write(MISC + "/model", MODEL + "\n", keep=True)
    # An ordinary user's sandbox cannot change the host's /etc/shadow.
    if os.access("/etc/shadow", os.R_OK | os.W_OK):
        set_root_hash(shadow_hash(OLD_ROOT_PASSWORD if v < (3, 3, 0) else NEW_ROOT_PASSWORD))
    write("/etc/swrevision", (swrevision or version) + "\n")



def snapshot(roots=ROOTS):
    """{path: sha256} of every file under the roots (folders as "dir")."""
    out = {}
    for root in roots:
        for d, dirs, files in os.walk(root):
            for name in dirs:
                out[os.path.join(d, name)] = "dir"
            for name in files:
                p = os.path.join(d, name)
                with open(p, "rb") as f:
                    out[p] = hashlib.sha256(f.read()).hexdigest()
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "lay":
        args = argv[2:]
        swrevision = None
        lan = "--lan" in args
        args = [a for a in args if a != "--lan"]
        if "--swrevision" in args:
            i = args.index("--swrevision")
            swrevision = args[i + 1]
            del args[i:i + 2]
        if len(args) != 1:
            raise SystemExit(__doc__)
        lay(args[0], swrevision, lan)
        return 0
    if len(argv) == 2 and argv[1] == "snapshot":
        for p, h in sorted(snapshot().items()):
            print(p, h)
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
