"""The scripts pages with curl, scriptd running what they enable on the
simulated board (relayd, pdusim), tftpd-hpa as the TFTP server; refusals
write nothing anywhere, through the web and the console alike."""
import hashlib
import json
import os
import pwd
import re
import subprocess
import tempfile
import unittest
from urllib.parse import quote

from clidkit import one, start_pdusim
from e2ekit import bound, tftp_delivered, tree_files  # noqa: E402
from webdkit import Webd, curl, log_text, setup, token_of, wait_for, wait_log, write_http_settings, write_json

BASE = "http://127.0.0.1"
SETTINGS = "/home/system/settings/pdu/scripts.json"
SCRIPTS = "/home/scriptuser/scripts"
TFTP_ROOT = "/run/tftp"
STICK = "/run/media/storage0"
SW = "import time\nimport pduapi\nok = pduapi.outlet_switch(0, 3, 0)\npduapi.log('sw ok=%d' % ok)\ntime.sleep(600)\n"
webd = Webd()
services = []
TOKEN = []


def second_user_mapped():
    with open("/proc/self/uid_map") as f:
        return sum(int(line.split()[2]) for line in f) > 1


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def setUpModule():
    if not second_user_mapped():
        raise unittest.SkipTest("no second user is mapped in this sandbox: scripts cannot run as scriptuser")
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    os.makedirs("/var/log", exist_ok=True)
    os.symlink(os.path.join(os.environ["PDU_SANDBOX_DIR"], "syslog.log"), "/var/log/messages")
    write_json(SETTINGS, {"scripts": []})
    os.makedirs(TFTP_ROOT, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
    services.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    wait_log("Relay state has been changed,cpduId=0,relayIdx=11,newState=1", timeout=bound(60))
    mark = len(log_text())
    services.append(subprocess.Popen(["scriptd"]))
    wait_log("[SCRIPTS]: Started", mark)
    webd.start()
    TOKEN.append(token_of())


def tearDownModule():
    webd.stop()
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


def request(method, path, *args, data=None):
    return curl(BASE + path, *args, method=method, data=data, token=TOKEN[0])


def upload(name, content):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "upload")
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return request("POST", "/script_load.fcgi", "-F", "file=@%s;filename=%s" % (path, name))


def listing():
    status, _, body = request("GET", "/scripts.fcgi")
    assert status == 200, body
    return json.loads(body)["scripts"]


def set_scripts(*entries):
    write_json(SETTINGS, {"scripts": [dict(enabled=False, name=n, comment="", restartOnFail=False, hidden=h)
                                      for n, h in entries]})


def put_script(name, text="print('x')\n"):
    path = os.path.join(SCRIPTS, name)
    with open(path, "w") as f:
        f.write(text)
    pw = pwd.getpwnam("scriptuser")
    os.chown(path, pw.pw_uid, pw.pw_gid)


def state_hash():
    """The scripts folder, the settings and the TFTP folder."""
    h = hashlib.sha256()
    for path, data in tree_files(*(SCRIPTS, os.path.dirname(SETTINGS), TFTP_ROOT, STICK)).items():
        h.update(path.encode() + data)
    return h.hexdigest()


def console(line):
    """One console line as admin: its answer."""
    return one("admin", line)


def clear_scripts():
    set_scripts()
    for name in os.listdir(SCRIPTS):
        os.remove(os.path.join(SCRIPTS, name))


class Scripts(unittest.TestCase):
    def setUp(self):
        clear_scripts()

    def tearDown(self):
        clear_scripts()

    def test_upload_enable_runs_on_the_board(self):
        self.assertEqual(upload("sw.py", SW)[:3:2], (200, ""))
        st = os.stat(os.path.join(SCRIPTS, "sw.py"))
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, oct(st.st_mode & 0o777)), ("scriptuser", "0o700"))
        self.assertEqual(listing(), [{"enabled": False, "name": "sw.py", "hidden": False, "comment": "",
                                      "restartOnFail": False}])
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        mark = len(log_text())
        self.assertEqual(request("POST", "/script_enable.fcgi?num=1")[0], 200)
        wait_log('(F) Script "sw.py" enabled by user "admin"', mark)
        wait_log("Micropython script sw.py started", mark)
        wait_for(lambda: " in 010605030000" in sim("framelog", "1"), bound(20), "function 6 switching outlet 3 off")
        wait_for(lambda: json.loads(request("GET", "/mon.fcgi")[2])["pdu"][0]["loads"][3]["s"] is False, bound(20),
                 "outlet 3 off in /mon.fcgi")
        # The script's log line in the scripts log, and no other facility's.
        wait_for(lambda: "sw ok=1" in request("GET", "/scripts_log.fcgi")[2], bound(20), "the script's line")
        self.assertTrue(all(l.startswith("local2.") for l in request("GET", "/scripts_log.fcgi")[2].splitlines()))
        # A running script's text is not edited; disabled it is.
        self.assertEqual(request("POST", "/script_save.fcgi?num=1", data="x")[::2],
                         (400, "Cannot edit enabled script\n"))
        self.assertEqual(request("POST", "/script_disable.fcgi?num=1")[0], 200)
        wait_log('(F) Script "sw.py" disabled by user "admin"', mark)
        self.assertEqual(request("GET", "/script_read.fcgi?num=1")[2], SW)
        self.assertEqual(request("POST", "/script_save.fcgi?num=1", data="print(1)\n")[::2],
                         (200, "Script saved successfully"))
        self.assertEqual(request("GET", "/script_read.fcgi?num=1")[2], "print(1)\n")
        st = os.stat(os.path.join(SCRIPTS, "sw.py"))
        self.assertEqual((pwd.getpwuid(st.st_uid).pw_name, oct(st.st_mode & 0o777)), ("scriptuser", "0o700"))
        self.assertEqual(request("POST", "/script_settings.fcgi",
                                 data='{"num":1,"comment":"lights","restartOnFail":true}')[::2], (200, "OK"))
        wait_log('(F) Script "sw.py" settings changed by user "admin"', mark)
        self.assertEqual(listing()[0]["comment"], "lights")
        self.assertEqual(request("POST", "/script_delete.fcgi?num=1")[0], 200)
        wait_log('(F) Script "sw.py" deleted by user "admin"', mark)
        self.assertEqual(listing(), [])

    def test_console_switches_on_through_scriptd(self):
        self.assertEqual(upload("con.py", "import time\ntime.sleep(600)\n")[0], 200)
        mark = len(log_text())
        out = subprocess.run(["clid"], input="scripts 1 on\n", capture_output=True, text=True,
                             env=dict(os.environ, USER="admin"), timeout=bound(30)).stdout
        self.assertIn("OK", out)
        wait_log('(F) Script "con.py" enabled by user "admin"', mark)
        wait_log("Micropython script con.py started", mark)
        self.assertTrue(listing()[0]["enabled"])

    def test_tftp_load_and_log_export(self):
        with open(os.path.join(TFTP_ROOT, "t.py"), "w") as f:
            f.write("print('t')\n")
        os.chmod(os.path.join(TFTP_ROOT, "t.py"), 0o644)
        mark = len(log_text())
        self.assertEqual(request("POST", "/script_tftpload.fcgi?name=t.py")[0], 200)
        wait_log('(F) Script "t.py" loaded by user "admin" from TFTP server', mark)
        self.assertEqual([s["name"] for s in listing()], ["t.py"])
        self.assertEqual(request("POST", "/script_tftpload.fcgi?name=none.py")[::2],
                         (500, 'Can\'t load script "none.py" from TFTP server\n'))
        subprocess.run(["logger", "-p", "local2.info", "-t", "t.py", "exported line"], check=True)
        wait_log("exported line", mark)
        open(os.path.join(TFTP_ROOT, "slog.txt"), "w").close()
        os.chmod(os.path.join(TFTP_ROOT, "slog.txt"), 0o666)
        exported = tftp_delivered(services[0], os.path.join(TFTP_ROOT, "slog.txt"), lambda: self.assertEqual(
            request("GET", "/scripts_log_export_tftp.fcgi?filename=slog.txt")[::2],
            (200, "Scripts log exported successfully"))).decode()
        self.assertIn("exported line", exported)
        self.assertNotIn("daemon.", exported)
        self.assertIn("exported line", request("GET", "/scripts_log_archived.fcgi")[2])
        # Clearing starts the current scripts log with its own line.
        self.assertEqual(request("POST", "/scripts_log_clear.fcgi")[0], 200)
        wait_log('(F) Scripts log was cleared by user "admin"', mark)
        self.assertEqual(request("GET", "/scripts_log.fcgi")[2].splitlines(), ["local2.info [BACKEND]: Log cleared"])

    def test_refusals_write_nothing(self):
        """One table of refused names and files, through the web (upload and
        TFTP) and the console (TFTP and a stick): each file is there to be
        taken, only the rules refuse it."""
        set_scripts(("test.py", False), ("hidden.py", True))
        put_script("test.py")
        put_script("hidden.py")
        self.assertEqual(sim("storage", "plug", "usba1", "16M"), "ok 1")
        self.addCleanup(sim, "storage", "unplug", "1")
        big = b"#" * (1024 * 1024 + 1)
        long_name = "x" * 48 + ".py"
        invalid, bad = (400, "Invalid script name"), "Bad script name\n"
        # name, content, the web's answer (upload when the name is one plain
        # name, which the upload keeps whole; TFTP always), the console's
        # (TFTP and storage).
        cases = [
            ("../x.py", "print(1)\n", invalid, bad, bad),
            ("a/b.py", "print(1)\n", invalid, bad, bad),
            (".x.py", "print(1)\n", invalid, bad, bad),
            (long_name, "print(1)\n", (400, "Script name too long (max 50 characters)"), bad, bad),
            ("x.txt", "print(1)\n", (400, "Script name should end with .py"), bad, bad),
            ("Test.PY", "print(1)\n", (400, "Script Test.PY already exists"), "Script already exists\n",
             "Script already exists\n"),
            ("big.py", big, (400, "Script file is too big"), "Script file is too big\n",
             "Script file is too big\n"),
        ]
        for name, content, _, _, _ in cases:
            for root in (TFTP_ROOT, STICK):
                path = os.path.normpath(os.path.join(root, name))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
                os.chmod(path, 0o644)
        before = state_hash()
        for name, content, web, console_tftp, console_storage in cases:
            with self.subTest(name=name[:20]):
                if "/" not in name:
                    self.assertEqual(upload(name, content)[::2], (web[0], web[1] + "\n"), "upload")
                self.assertEqual(request("POST", "/script_tftpload.fcgi?name=" + quote(name))[::2],
                                 (web[0], web[1] + "\n"), "web TFTP")
                self.assertEqual(console("scripts load tftp " + name), console_tftp, "console TFTP")
                self.assertEqual(console("scripts load storage 1 " + name), console_storage, "console storage")
        for query, status, text in [("..%2Fx.py", 400, "Invalid script name"),
                                    ("", 417, "Empty file name for TFTP operation")]:
            self.assertEqual(request("POST", "/script_tftpload.fcgi?name=" + query)[::2], (status, text + "\n"))
        for path, status, text in [
            ("/script_read.fcgi?num=2", 403, "Script is hidden"),
            ("/script_read.fcgi?num=0", 400, "Bad num value"),
            ("/script_read.fcgi", 400, "num parameter is ommited"),
            ("/script_read.fcgi?num=x", 400, 'parsing "x": invalid syntax'),
        ]:
            with self.subTest(path=path):
                self.assertEqual(request("GET", path)[::2], (status, text + "\n"))
        for body, text in [('{"num":3,"comment":"","restartOnFail":false}', "Bad num value"),
                           ('{"num":1,"comment":"%s","restartOnFail":false}' % ("c" * 51), "comment too long"),
                           ("{", "Invalid JSON")]:
            self.assertEqual(request("POST", "/script_settings.fcgi", data=body)[::2], (400, text + "\n"))
        self.assertEqual(request("POST", "/script_save.fcgi?num=2", data="x")[::2], (403, "Script is hidden\n"))
        self.assertEqual(state_hash(), before)
        # The 11th script, offered through each way.
        set_scripts(*[("s%d.py" % i, False) for i in range(10)])
        for root in (TFTP_ROOT, STICK):
            with open(os.path.join(root, "new.py"), "w") as f:
                f.write("print(1)\n")
            os.chmod(os.path.join(root, "new.py"), 0o644)
        before = state_hash()
        self.assertEqual(upload("new.py", "x")[::2], (400, "Too many scripts\n"))
        self.assertEqual(request("POST", "/script_tftpload.fcgi?name=new.py")[::2], (400, "Too many scripts\n"))
        self.assertEqual(console("scripts load tftp new.py"), "Too many scripts\n")
        self.assertEqual(console("scripts load storage 1 new.py"), "Too many scripts\n")
        self.assertEqual(state_hash(), before)

    def test_link_planted_in_the_folder_is_not_followed(self):
        set_scripts(("victim.py", False))
        target = "/home/system/planted-target"
        with open(target, "w") as f:
            f.write("secret\n")
        os.symlink(target, os.path.join(SCRIPTS, "victim.py"))
        self.assertEqual(request("GET", "/script_read.fcgi?num=1")[0], 500)
        self.assertEqual(request("POST", "/script_save.fcgi?num=1", data="owned\n")[0], 200)
        with open(target) as f:
            self.assertEqual(f.read(), "secret\n")
        self.assertEqual(os.stat(target).st_uid, 0)
        self.assertFalse(os.path.islink(os.path.join(SCRIPTS, "victim.py")))
        os.remove(target)


if __name__ == "__main__":
    unittest.main()
