"""Settings archives for the import tests: tar archives of any members, the
groups their files belong to, and the table of archives every import must
refuse whole (each with the reason the log gives after "refused: ")."""
import io
import json
import tarfile

# The files of each group, as an import takes them (scripts/NAME too).
GROUPS = {
    "systems": ["pdu/info.json", "pdu/display.json", "pdu/http_https.json", "pdu/radius.json", "pdu/tftp.json",
                "pdu/led_levels.json", "pdu/sntp.json", "TZ"],
    "devicesInputsAndACS": ["pdu/devices.json", "pdu/inputs.json", "pdu/acs.json", "pdu/guard.json",
                            "pdu/usb_cameras.json"],
    "power": ["pdu/sock_conf.json", "pdu/banks.json", "pdu/cpdu_bus.json", "pdu/phc.json", "pdu/internal_ats.json"],
    "network": ["pdu/lan.json"],
    "protocols": ["pdu/snmp.json", "pdu/syslog.json", "pdu/smtp.json", "pdu/modbus_tcp.json", "pdu/telnet.json",
                  "pdu/pingwdg.json"],
    "scripts": ["pdu/scripts.json"],
    "serial": ["pdu/serial.json"],
    "users": ["pdu/users.json"],
}
ALL = {g: True for g in GROUPS}
# Every group but the network and the users (the legacy routes, the console's `tftp confimp`).
LEGACY = {g: True for g in GROUPS if g not in ("network", "users")}
# Every group but the network (custom settings, profiles).
CUSTOM = {g: True for g in GROUPS if g != "network"}
USERS = {"users": True}


def group_of(name):
    if name.startswith("scripts/"):
        return "scripts"
    for group, files in GROUPS.items():
        if name in files:
            return group
    return None


def takes(selection, names):
    """Whether an import with the selection takes every one of the files."""
    return all(selection.get(group_of(n)) for n in names)


def tar_of(members):
    """A tar archive of (TarInfo changes, data) with the manifest first."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        manifest = b'{"groups":["systems","scripts"]}'
        info = tarfile.TarInfo("pdu-settings.json")
        info.size = len(manifest)
        t.addfile(info, io.BytesIO(manifest))
        for fields, data in members:
            fields = dict(fields)
            info = tarfile.TarInfo(fields.pop("name"))
            for k, v in fields.items():
                setattr(info, k, v)
            info.size = len(data) if data is not None else 0
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def text_of(value):
    """A member's bytes: bytes as they are, text encoded, anything else as compact JSON."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode()
    return json.dumps(value, separators=(",", ":")).encode()


def files_of(files):
    """A tar archive of name -> member (see text_of)."""
    return tar_of([({"name": n}, text_of(v)) for n, v in files.items()])


GOOD_INFO = json.dumps({"name": "Evil", "location": "", "contact": ""}).encode()


def hostile_archives():
    """(name, reason, archive): refused whole before any file is looked at."""
    big = b"{" + b" " * (1024 * 1024) + b"}"
    many = [({"name": "scripts/s%03d.py" % i}, b"x") for i in range(130)]
    good = tar_of([({"name": "pdu/info.json"}, GOOD_INFO)])
    bad_sum = bytearray(good)
    bad_sum[1024 + 10] ^= 0x20  # the second member's name, under its checksum
    return [
        ("climbs", "name with ..", tar_of([({"name": "../x"}, b"{}"), ({"name": "pdu/info.json"}, GOOD_INFO)])),
        ("absolute", "absolute name", tar_of([({"name": "/home/system/x"}, b"{}"), ({"name": "pdu/info.json"}, GOOD_INFO)])),
        ("symlink", "link pdu", tar_of([({"name": "pdu", "type": tarfile.SYMTYPE, "linkname": "/tmp"}, None),
                            ({"name": "pdu/info.json"}, GOOD_INFO)])),
        ("hard link", "link pdu/info.json", tar_of([({"name": "pdu/info.json", "type": tarfile.LNKTYPE, "linkname": "/etc/passwd"}, None)])),
        ("device", "device or pipe", tar_of([({"name": "pdu/info.json", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3}, None)])),
        ("oversize", "file too large", tar_of([({"name": "pdu/info.json"}, big)])),
        ("too many", "too many files", tar_of(many)),
        ("no group", "file of no settings group pdu/evil.json", tar_of([({"name": "pdu/info.json"}, GOOD_INFO), ({"name": "pdu/evil.json"}, b"{}")])),
        ("bad checksum", "bad header checksum", bytes(bad_sum)),
        ("truncated", "the archive is cut short", good[:1024 + 300]),
        # A script's file takes the name every front end gives a script.
        ("script name with control bytes", "file of no settings group scripts/a\\x1b[2Jb\\x0ac",
         tar_of([({"name": "pdu/scripts.json"}, b'{"scripts":[]}'), ({"name": "scripts/a\x1b[2Jb\nc"}, b"x")])),
    ]


TELNET = {"enable": True, "port": 2323}
ADMIN = {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}


def user(name):
    return {"name": name, "role": 4, "enabled": True, "passwordIsSet": False, "comment": ""}


def checked_archives():
    """(name, reason, files name -> text): archives whose every member is a
    file of a group, refused by the check of their values or names. An
    import takes a case only when its selection takes all of its files."""
    return [
        ("not JSON", "pdu/info.json is not a settings file", {"pdu/info.json": "not json"}),
        ("users not a list beside a good file", "pdu/users.json does not load (-120)",
         {"pdu/telnet.json": TELNET, "pdu/users.json": {"users": "zzz"}}),
        ("guard armed as text", "pdu/guard.json does not load (-120)", {"pdu/guard.json": {"armed": "yes"}}),
        ("serial ports as text", "pdu/serial.json does not load (-121)", {"pdu/serial.json": {"ports": "zzz"}}),
        ("sockets of no form", "pdu/sock_conf.json does not load", {"pdu/sock_conf.json": {"sockets": 7, "units": "q"}}),
        ("lan interface number as text", "pdu/lan.json does not load", {"pdu/lan.json": {"activeIfaceNum": "x"}}),
        ("a good file, then a guard flag as text", "pdu/guard.json does not load",
         {"pdu/info.json": GOOD_INFO.decode(), "pdu/guard.json": {"enabled": "yes", "alarm": {"delay": 5, "time": 60}}}),
        ("tftp port as text", "pdu/tftp.json does not load", {"pdu/tftp.json": {"server": "h", "port": "69"}}),
        ("telnet port out of range", "pdu/telnet.json does not load", {"pdu/telnet.json": {"enable": True, "port": 70000}}),
        ("display brightness not whole", "pdu/display.json: brightness is not taken as it stands",
         {"pdu/display.json": {"enabled": 1, "rotated": 0, "brightness": 99.5, "timeout": 5}}),
        ("info name too long", "pdu/info.json: name is not taken as it stands", {"pdu/info.json": {"name": "n" * 80}}),
        ("a lan address that is a command", "pdu/lan.json does not load",
         {"pdu/lan.json": {"activeIfaceNum": 1, "iface": [{"ip": "1.2.3.4; reboot", "mask": "255.0.0.0", "gate": "",
                                                            "dhcp": False}], "bridged": False, "dns": ["", ""]}}),
        ("a name with a terminal escape", "pdu/info.json: name holds a control character or is not UTF-8",
         {"pdu/info.json": {"name": "a\x1b[2Jb"}}),
        ("an outlet name that is no UTF-8",
         "pdu/sock_conf.json: pdu[0].mdu[0].loads[0].n holds a control character or is not UTF-8",
         {"pdu/sock_conf.json": b'{"pdu":[{"name":"u","model":"","sw":"","mdu":[{"addr":1,"hi":0,"lo":0,'
                                b'"loads":[{"n":"\xfcber","rt":0,"wd":false,"type":0}]}]}]}'}),
        ("a reserved user name", 'pdu/users.json: user name "root" is not taken',
         {"pdu/users.json": {"users": [ADMIN, user("root")]}}),
        ("a user name with a blank", 'pdu/users.json: user name "a b" is not taken',
         {"pdu/users.json": {"users": [ADMIN, user("a b")]}}),
        ("a script name of no script", 'pdu/scripts.json: script name "run.sh" is not taken',
         {"pdu/scripts.json": {"scripts": [{"name": "run.sh", "comment": "", "enabled": False}]}}),
        ("a script the scripts settings do not list", "script x.py is not in the scripts settings",
         {"pdu/scripts.json": {"scripts": []}, "scripts/x.py": "print(1)\n"}),
    ]
