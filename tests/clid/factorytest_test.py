"""The console's service words: factorytest (single self-tests, the clock
chip's correction, the service mode), hts1stat (inputd's humidity-sensor
statistics, exported to tftpd-hpa) and extlog (extdevd's extended device log).
inputd and extdevd run under the supervisor beside stand-ins of the other
services the service mode stops; pdusim plays the board and the test stand on
line 1, prodserver the production server. Tables of lines as each role: the
answer, the files' sha256 before and after, the audit lines."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, UNKNOWN_ARG, cli, command, console_setup, default_users, log_text, one,
                     sha, sim, ssh_session, start_pdusim, wait_for, wait_log, write_json)
from e2ekit import bound, pdusim_command, tftp_delivered  # noqa: E402
from protocols_test import Table

SOURCE = os.environ["PDU_SOURCE_DIR"]
SETTINGS = "/home/system/settings/"
PDU = SETTINGS + "pdu/"
EXTLOG = PDU + "extlog.json"
CORRECTION = "/home/rtc_correction"
STATS = "/run/pdu/hts1"
FLAG = STATS + "/hts1_stat_flag"
PERIOD = STATS + "/hts1_stat_period"
CSV0 = STATS + "/hts1_stat_0.csv"
LAST_SET = "/home/system/autonomusrtc_lasttime_ms"
TFTP_ROOT = "/tmp/tftproot"
STANDINS = "/tmp/standin-services"
PROCESSING = "Command processing error\n"
OK = "OK\n"
HOUR_MS = 3600 * 1000
# The services the console's service mode stops; inputd and extdevd run for real.
SERVICE_NAMES = ["pingwatchd", "relayd", "extdevd", "ledd", "inputd", "displayd", "guardd", "webd", "scriptd",
                 "modbusd", "acsd"]
services = []


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def missing(text):
    return "Command `%s` requires an argument\n" % text


def running(name):
    """A process of that program name in this sandbox (other sandboxes of the
    host may run services of the same names)."""
    own = os.readlink("/proc/self/ns/mnt")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/mnt" % pid) != own:
                continue
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() == name:
                    return True
        except OSError:
            continue
    return False


def rtc_fields():
    return dict(f.split("=", 1) for f in sim("rtc").split()[1:])


def scenario():
    """pdusim's default board, with the test stand alone on line 1."""
    with open(os.path.join(SOURCE, "sim/pdusim/scenarios/default.json")) as f:
        s = json.load(f)
    s["lines"] = [{"line": 1, "device": "/dev/ttyS1", "baud": 9600, "devices": [{"type": "stand"}]}] + \
        [l for l in s["lines"] if l["line"] != 1]
    out = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(s, out)
    out.close()
    return out.name


def service_list(real=("inputd", "extdevd")):
    """The services named real, and a sleeping stand-in under each other name."""
    os.makedirs(STANDINS, exist_ok=True)
    modules = []
    for name in SERVICE_NAMES:
        if name in real:
            modules.append({"name": name, "enabled": True, "hb": 0, "config": {}})
            continue
        path = os.path.join(STANDINS, name)
        if not os.path.exists(path):
            os.symlink("/bin/sleep", path)
        modules.append({"name": path, "enabled": True, "hb": 0, "config": "infinity"})
    with open(SETTINGS + "pdu.json", "w") as f:
        f.write(json.dumps({"config": {"dispatcher": {"proc_rst_s": 0.2}, "modules": modules}},
                           separators=(",", ":")))


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    # DIN1: an HTS-1 sensor, pdusim's sensor in range.
    write_json(PDU + "inputs/din/1.json", {"temp_warn_low": 10, "temp_warn_high": 28, "temp_alarm_low": 5,
                                           "temp_alarm_high": 30, "temp_hyst": 1, "humid_warn_low": 20,
                                           "humid_warn_high": 65, "humid_alarm_low": 10, "humid_alarm_high": 75,
                                           "humid_hyst": 2})
    write_json(PDU + "inputs.json", {"ob": ["Hit sensor;1;0;0;0;0;2;0"], "din": ["Climate;1;0;0;0;0;0;7"],
                                     "ain": ["ain1;0;0;0;0;0;2;0"]})
    write_json(PDU + "devices.json", {"devices": []})
    write_json(PDU + "tftp.json", {"server": "127.0.0.1", "port": 69})
    if not os.path.exists(PDU + "serial.json"):
        write_json(PDU + "serial.json", {"serial": []})
    os.makedirs(TFTP_ROOT, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    services.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    services.append(start_pdusim(scenario()))
    assert sim("board", "set", "hts1.192.temp", "21") == "ok"
    assert sim("board", "set", "hts1.192.rh", "40") == "ok"
    service_list()
    services.append(subprocess.Popen(["supervisor"]))
    wait_log("Registered queue: /mq-inputs-input")
    wait_for(lambda: all(running(n) for n in SERVICE_NAMES), bound(30), "every service running")


def tearDownModule():
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            try:
                p.wait(timeout=bound(30))
            except subprocess.TimeoutExpired:
                p.kill()


class A_Factorytest(unittest.TestCase):
    def test_table(self):
        sim("rtc", "state", "ok")
        sim("rtc", "correction", "0")
        range_text = "PPM может быть в пределах от -189 до 189!\n"
        Table().run(self, [CORRECTION], [
            ("obs", "factorytest rtc setcorrection -189", NO_PERMISSION, False, 0),
            ("oper", "factorytest rtc", NO_PERMISSION, False, 0),
            # The factory right is the owner's alone.
            ("root2", "factorytest rtc setcorrection 10", NO_PERMISSION, False, 0),
            ("admin", "factorytest", missing("factorytest"), False, 0),
            ("admin", "factorytest frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "factorytest rtc other", UNKNOWN_ARG, False, 0),
            ("admin", "factorytest rtc setcorrection",
             "Укажите коррекцию в ppm!\n" + missing("factorytest rtc setcorrection"), False, 0),
            ("admin", "factorytest rtc setcorrection 200", range_text + BAD_VALUE, False, 0),
            ("admin", "factorytest rtc setcorrection -190", range_text + BAD_VALUE, False, 0),
            ("admin", "factorytest rtc setcorrection 1O", range_text + BAD_VALUE, False, 0),
            ("admin", "factorytest rtc verify",
             "Укажите время между этапами тестирования (в часах)\n" + missing("factorytest rtc verify"), False, 0),
            ("admin", "factorytest rtc verify 73", "Время может быть от 0 до 72 часов!\n" + BAD_VALUE, False, 0),
            ("admin", "factorytest power", missing("factorytest power"), False, 0),
            ("admin", "factorytest power maybe", UNKNOWN_ARG, False, 0),
            ("admin", "factorytest usb x", UNKNOWN_ARG, False, 0),
            ("admin", "factorytest currentLimiter rs232", PROCESSING, False, 0),
            ("admin", "factorytest display maybe", PROCESSING, False, 0),
        ])
        self.assertEqual(rtc_fields()["correction"], "0", "refused lines leave the chip alone")

    def test_manual_clock_correction_reaches_the_chip(self):
        sim("rtc", "state", "ok")
        # 189 / 3.051 = 61.9: whole steps, the sign kept.
        for ppm, value in [("-189", "-61"), ("189", "61"), ("-3", "0"), ("7", "2")]:
            with self.subTest(ppm=ppm):
                self.assertEqual(one("admin", "factorytest rtc setcorrection " + ppm), OK)
                self.assertEqual(read(CORRECTION), value)
                self.assertEqual(rtc_fields()["correction"], value)
        # No chip: 5 with nothing printed; a chip that fails: its error.
        sim("rtc", "state", "absent")
        self.assertEqual(one("admin", "factorytest rtc setcorrection 30"), PROCESSING)
        sim("rtc", "state", "fail")
        self.assertEqual(one("admin", "factorytest rtc setcorrection 30"),
                         "Не удалось записать коррекцию RTC: Input/output error\n" + PROCESSING)
        sim("rtc", "state", "ok")

    def test_clock_chip_test(self):
        # A chip that runs passes when its seconds move by the 4 s waited, which a
        # loaded machine can stretch across one more second: shown on a stopped chip.
        sim("rtc", "state", "ok")
        sim("rtc", "stop")
        try:
            answer = one("admin", "factorytest rtc")
        finally:
            sim("rtc", "run")
        self.assertRegex(answer, r"^Время на микросхеме RTC не поменялось, \(время 1: (\d+), время 2: \1\)\n"
                                 r"Error 41\n" + PROCESSING + "$")
        sim("rtc", "state", "absent")
        answer = one("admin", "factorytest rtc")
        sim("rtc", "state", "ok")
        self.assertTrue(answer.startswith("Не удалось открыть /dev файл микросхемы RTC (/dev/rtc0)"), answer)
        self.assertTrue(answer.endswith("Error 40\n" + PROCESSING), answer)

    def test_operator_answers_on_the_terminal(self):
        green = "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" горит ЗЕЛЕНЫМ\n"
        red = "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" горит КРАСНЫМ\n"
        off = "Отправьте латинскую \"y\" в консоль если светодиод \"STAT\" выключился\n"
        answers = cli("admin", "factorytest statusLed", "y", "y", "y", "factorytest statusLed", "y", "n",
                      "extlog")
        self.assertEqual(answers, [green + red + off + OK, green + red + "Error 66\n" + PROCESSING,
                                   "devices: off\n"])

    def test_board_tests_on_the_default_board(self):
        error = lambda code: "Error %d\n" % code + PROCESSING
        self.assertEqual(sim("storage", "plug", "usbc", "16M").split()[0], "ok")
        for line, answer in [
            # Both thermometers of the 1-Wire bus in range; the model meters no phase.
            ("factorytest 1wire", OK),
            ("factorytest vms", OK),
            # USB-C alone: `usb` stops at the missing USB-2 port, `usb c` passes.
            ("factorytest usb", error(89)),
            ("factorytest usb a", error(89)),
            ("factorytest usb c", OK),
            ("factorytest sd", error(88)),
            # No second LAN port, no expander on this board.
            ("factorytest lan2", error(69)),
            ("factorytest voltageDetector", error(81)),
        ]:
            with self.subTest(line=line):
                self.assertEqual(one("admin", line), answer)
        board = "Отправьте латинскую \"y\" в консоль если шахматная доска на дисплее отображается корректно\n"
        inverse = "Отправьте латинскую \"y\" в консоль если шахматная доска отразилась по цвету\n"
        self.assertEqual(cli("admin", "factorytest display", "y", "y", "factorytest display", "y", "n"),
                         [board + inverse + OK, board + inverse + error(78)])

    def test_stand_power_and_port(self):
        self.assertEqual(one("admin", "factorytest power on"), OK)
        self.assertEqual(sim("dev", "get", "1", "stand.meter", "powered"), "ok 1")
        self.assertEqual(one("admin", "factorytest mduPort"), OK)
        self.assertEqual(one("admin", "factorytest power off"), OK)
        self.assertEqual(sim("dev", "get", "1", "stand.meter", "powered"), "ok 0")
        self.assertEqual(sim("dev", "unplug", "1", "stand.meter"), "ok")
        try:
            self.assertEqual(one("admin", "factorytest power on"), PROCESSING)
        finally:
            sim("dev", "plug", "1", "stand.meter")


class B_ClockAgainstTheServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen(["prodserver", "--port", "0"], stdout=subprocess.PIPE, text=True)
        assert cls.server.stdout.readline().startswith("listening 127.0.0.1:")

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.terminate()
            cls.server.wait()
        cls.server.stdout.close()

    def setUp(self):
        sim("rtc", "state", "ok")
        sim("rtc", "sysclock", "ok")

    def test_start_sets_both_clocks_from_the_server(self):
        for user, line in [("admin", "factorytest rtc start"), ("root2", "time rtc test start")]:
            with self.subTest(line=line):
                if os.path.exists(LAST_SET):
                    os.remove(LAST_SET)
                before = rtc_fields()
                answer = one(user, line)
                self.assertTrue(answer.startswith("\nВремя сервера: "), answer)
                self.assertTrue(answer.endswith(OK), answer)
                after = rtc_fields()
                self.assertEqual(int(after["writes"]), int(before["writes"]) + 1)
                self.assertEqual(int(after["sysclock_sets"]), int(before["sysclock_sets"]) + 1)
                self.assertLess(abs(int(read(LAST_SET)) / 1000 - time.time()), 60)
        self.assertEqual(one("oper", "time rtc test start"), NO_PERMISSION)

    def test_verify_after_the_waiting_time(self):
        # The chip follows the host clock: a day since the first stage, no drift.
        with open(LAST_SET, "w") as f:
            f.write(str(int(time.time() * 1000) - int(24.1 * HOUR_MS)))
        answer = one("admin", "factorytest rtc verify 24")
        self.assertTrue(answer.endswith(OK), answer)
        answer = one("admin", "factorytest rtc verify 48")
        self.assertIn("Не прошло требуемое время с прошлого этапа!\n", answer)
        self.assertTrue(answer.endswith("Error 42\n" + PROCESSING), answer)

    def test_z_no_server(self):
        self.server.terminate()
        self.server.wait()
        answer = one("admin", "factorytest rtc start")
        # The named server, then the factory network's default: neither answers.
        self.assertEqual(answer, "Error connecting to server!\n" * 2 + "Error 2\n" + PROCESSING)
        self.assertEqual(one("root2", "time rtc test start"), "Error connecting to server!\n" * 2 + PROCESSING)


class C_Hts1stat(unittest.TestCase):
    def test_table(self):
        Table().run(self, [FLAG, PERIOD], [
            ("obs", "hts1stat on", NO_PERMISSION, False, 0),
            ("oper", "hts1stat period 60", NO_PERMISSION, False, 0),
            ("root2", "hts1stat on", NO_PERMISSION, False, 0),
            ("admin", "hts1stat", OK, False, 0),
            ("admin", "hts1stat period", OK, False, 0),
            ("admin", "hts1stat frobnicate", UNKNOWN_ARG, False, 0),
            ("admin", "hts1stat period 60", OK, True, 0),
        ])
        # The word's whole buffer: the text, then zero bytes, 127 in all.
        self.assertEqual(read(PERIOD, "rb"), b"60" + bytes(125))

    def test_statistics_through_inputd_and_tftp(self):
        self.assertEqual(one("admin", "hts1stat period 10"), OK)
        mark = len(log_text())
        self.assertEqual(one("admin", "hts1stat on"), OK)
        wait_log("HTS-1 statistic collection is enabled, period: 10", mark)
        wait_for(lambda: os.path.exists(CSV0) and os.path.getsize(CSV0) > 0, bound(30), "inputd's statistics file")
        with open(CSV0) as f:
            line = f.readline()
        self.assertRegex(line, r"^\d+,-?\d+,\d+,\d+\n$")
        self.assertTrue(one("admin", "hts1stat show").startswith("1\n" + line), "the file's lines, numbered")

        # A name the statistics' old pattern in /tmp matched, even one that
        # would break out of a command line, is not looked at.
        planted = "/tmp/hts1_stat_'x$(touch p)'.csv"
        with open(planted, "w") as f:
            f.write("1,2,3,4\n")

        def export():
            self.assertEqual(one("admin", "hts1stat export"), OK)
        uploaded = tftp_delivered(services[0], os.path.join(TFTP_ROOT, "hts1_stat_0.csv"), export).decode()
        self.assertTrue(uploaded.startswith(line) and read(CSV0).startswith(uploaded), uploaded)
        self.assertEqual(sorted(os.listdir(TFTP_ROOT)), ["hts1_stat_0.csv"])
        self.assertFalse(os.path.exists("p") or os.path.exists(os.path.join(TFTP_ROOT, "p")))

        mark = len(log_text())
        self.assertEqual(one("admin", "hts1stat off"), OK)
        self.assertFalse(os.path.exists(STATS))
        os.unlink(planted)
        wait_log("Applying new settings", mark)
        self.assertNotIn("HTS-1 statistic collection is enabled", log_text()[mark:])
        self.assertEqual(one("admin", "hts1stat show"), OK)


class D_Extlog(unittest.TestCase):
    def test_table_and_extdevd(self):
        if os.path.exists(EXTLOG):
            os.remove(EXTLOG)
        Table().run(self, [EXTLOG], [
            ("obs", "extlog", "devices: off\n", False, 0),
            ("obs", "extlog devices on", NO_PERMISSION, False, 0),
            ("oper", "extlog devices on", NO_PERMISSION, False, 0),
            ("admin", "extlog devices", missing("extlog devices"), False, 0),
            ("admin", "extlog devices maybe", BAD_VALUE, False, 0),
            ("admin", "extlog other on", UNKNOWN_ARG, False, 0),
            ("admin", "extlog devices off", OK, False, 0),
        ])
        mark = len(log_text())
        Table().run(self, [EXTLOG], [
            ("root2", "extlog devices on", OK, True, 0),
            ("admin", "extlog devices true", OK, False, 0),
            ("obs", "extlog", "devices: on\n", False, 0),
        ])
        self.assertEqual(read(EXTLOG), '{"devices":true}')
        wait_log("(F) Extended log for devices is enabled", mark)
        mark = len(log_text())
        self.assertEqual(one("admin", "extlog devices 0"), OK)
        wait_log("Applying new settings", mark)
        self.assertEqual(one("obs", "extlog"), "devices: off\n")

        # Settings that do not load are never overwritten.
        with open(EXTLOG, "w") as f:
            f.write('{"devices":')
        self.assertEqual(one("obs", "extlog"), PROCESSING)
        self.assertEqual(one("admin", "extlog devices on"), PROCESSING)
        self.assertEqual(read(EXTLOG), '{"devices":')
        os.remove(EXTLOG)


class E_Terminal(unittest.TestCase):
    """The operator's answers and the board's DEFAULT button through an SSH terminal."""

    def test_dialogue_over_ssh(self):
        console_setup()
        c = ssh_session("admin", "pdu-admin1")
        try:
            c.sendline("factorytest statusLed")
            for shown in ("горит ЗЕЛЕНЫМ", "горит КРАСНЫМ", "выключился"):
                c.expect_exact(shown)
                c.sendline("y")
            c.expect_exact("OK\r\n")
            self.assertEqual(command(c, "extlog"), "devices: off\n", "the shell reads on after the answers")
            c.sendline("factorytest resetButton")
            c.expect_exact("Нажмите кнопку \"DEFAULT\"")
            # Held until the test asks to let go, then let go within its grace
            # (a board's few seconds: straight through pdusim's socket, no
            # program started on the way).
            self.assertEqual(pdusim_command("board", "set", "gpio.128", "0"), "ok")
            c.expect_exact("ОТПУСТИТЕ КНОПКУ!")
            self.assertEqual(pdusim_command("board", "set", "gpio.128", "1"), "ok")
            c.expect_exact("OK\r\n")
            c.sendline("exit")
            c.expect_exact("Ciao!")
        finally:
            c.close()


class F_ServiceMode(unittest.TestCase):
    def test_init_stops_the_services_and_deinit_starts_them(self):
        answer = one("admin", "factorytest init")
        self.assertTrue(answer.startswith("Подготовка к тестированию, выключаем сервисы... \nСервисы отключены!\n"),
                        answer)
        self.assertTrue(answer.endswith("Тестирование началось...\n" + OK), answer)
        self.assertFalse(any(running(n) for n in SERVICE_NAMES))
        with open(SETTINGS + "pdu.json") as f:
            self.assertFalse(any(m["enabled"] for m in json.load(f)["config"]["modules"]))
        answer = one("admin", "factorytest deinit")
        self.assertEqual(answer, "Включаем сервисы... Сервисы запущены!\n" + OK)
        self.assertTrue(all(running(n) for n in SERVICE_NAMES))


if __name__ == "__main__":
    unittest.main()
