"""benchcli through a pseudo-terminal, against pdusim's bench (run inside the
sandbox): the operator's commands reach the board's lines, the rig, the test
stand and the clock chip."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import pexpect

sys.path.insert(0, os.path.join(os.environ["PDU_SOURCE_DIR"], "tests", "kit"))
from e2ekit import bound, terminal  # noqa: E402

PROMPT = "Введите команду: "
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
SCENARIO = os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/bench.json")
RIG = os.path.exists(SCENARIO)
if not RIG:  # without the bench scenario: the stand and line 2 alone
    SCENARIO = "/tmp/bench.json"
    with open(SCENARIO, "w") as f:
        f.write('{"lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 9600, "devices": [{"type": "stand"}]},'
                '{"line": 2, "device": "/dev/ttyS2", "baud": 9600}]}')


def pdusimctl(*args):
    out = subprocess.run(["pdusimctl", *map(str, args)], capture_output=True, text=True)
    line = out.stdout.strip()
    assert line.startswith("ok"), (args, line, out.stderr)
    return line[3:]


def wait_for(predicate, what, timeout=bound(30)):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Simulator:
    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["pdusim", "-s", SCENARIO, "--ready-fd", str(w)], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as ready:
            assert ready.readline().strip() == "ready", "pdusim did not start"
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=bound(15))


class Console:
    def __init__(self):
        self.c = terminal("benchcli", encoding="utf-8", timeout=bound(30))
        self.c.expect_exact(PROMPT)

    def run(self, line):
        """A command's answer, up to the next prompt."""
        self.c.sendline(line)
        self.c.expect_exact(PROMPT)
        text = ANSI.sub("", self.c.before).replace("\r\n", "\n").replace("\r", "")
        # The terminal echoes the line typed.
        return text.split("\n", 1)[1] if "\n" in text else ""

    def end(self, how):
        if how == "exit":
            self.c.sendline("exit")
        else:
            self.c.sendintr()
        self.c.expect_exact("Ciao!")
        self.c.expect(pexpect.EOF)
        self.c.close()
        return self.c.exitstatus


FAILED = "Ошибка выполнения команды\n"


class Bench(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator().__enter__()
        cls.cli = Console()

    @classmethod
    def tearDownClass(cls):
        cls.cli.end("exit")
        cls.sim.__exit__()

    def test_words(self):
        help_text = self.cli.run("help")
        self.assertIn("dout <N> <on/off>:          Устанавливает 5В/0В на цифровом выходе с номером N\n", help_text)
        self.assertIn('rtc set <date time>:        Записывает время на микросхему RTC. Формат: "2020-01-01 10:00:00"',
                      help_text)
        # "djM" has the djb2 hash of "din": the word itself decides.
        self.assertEqual(self.cli.run("djM"), "Неизвестная команда\n")
        self.assertTrue(self.cli.run("din").startswith("DINы основной платы:\n"))
        for line, answer in [
            ("relay sig on", "Команда пока не поддерживается\n"),
            ("dout 3 on", "Введенный индекс вне допустимых границ\n"),
            ("dout 1 up", "Неизвестный параметр\n"),
            ("485", "Не хватает параметра для выполнения команды\n"),
            ("485 1", "Передано неправильное значение параметра\n"),
            ("485 1 read 31", "Передано неправильное значение параметра\n"),
            ("485 3 send", FAILED),
            ("232 send", FAILED),
            ("emeter 4 x", "Неизвестный параметр\n"),
            ("rtc now", "Неизвестный параметр\n"),
        ]:
            self.assertEqual(self.cli.run(line), answer, line)

    def test_outputs_wait_for_their_input(self):
        self.assertEqual(self.cli.run("dout 1 off"), "")
        pdusimctl("board", "set", "gpio.192", 1)
        try:
            self.assertEqual(self.cli.run("dout 1 on"), "Сначала выключите DIN 1\n" + FAILED)
            self.assertEqual(pdusimctl("board", "get", "gpio.195"), "1")
        finally:
            pdusimctl("board", "set", "gpio.192", 0)
        self.assertEqual(self.cli.run("dout 1 on"), "")
        self.assertEqual(pdusimctl("board", "get", "gpio.195"), "0")
        self.assertEqual(self.cli.run("dout 1"), "DOUT1: включен\nНе хватает параметра для выполнения команды\n")
        self.assertEqual(self.cli.run("dout 1 off"), "")
        self.assertEqual(self.cli.run("dout"), "DOUT1: выключен\nDOUT2: выключен\n")

    def test_board_pieces(self):
        pdusimctl("board", "set", "onewire.roms", "28ff000000000001 10ff000000000002")
        pdusimctl("board", "set", "onewire.28ff000000000001.temp", "23.5")
        pdusimctl("board", "set", "eeprom.present", "1")
        for line, answer in [
            ("1w find", "Найдено 2 1-Wire датчиков:\n28FF000000000001\n10FF000000000002\n"),
            ("1w read", "28:FF:00:00:00:00:00:01 температура 23.5°C\n"),
            ("1w read 28ff000000000001", "23.5°C\n"),
            ("1w read 10FF000000000002", "1-Wire устройство не является датчиком ds18b20\n" + FAILED),
            ("1w read 28FF00000000000Z", "Неправильный ID датчика\n" + FAILED),
            ("1w read 28FF", "Передано неправильное значение параметра\n"),
            ("1w", "Не хватает параметра для выполнения команды\n"),
            ("12v on", "Включены 12В на 12V_SNS (IN/OUTS)\n"),
            ("12vrs485 off", "Выключены 12В на 12V_OUT (RS485)\n"),
            ("eeprom", "Микросхема EEPROM найдена\n"),
        ]:
            self.assertEqual(self.cli.run(line), answer, line)
        self.assertEqual(pdusimctl("board", "get", "gpio.196"), "1")
        self.assertEqual(pdusimctl("board", "get", "gpio.148"), "0")
        self.assertEqual(self.cli.run("12v off"), "Выключены 12В на 12V_SNS (IN/OUTS)\n")
        self.assertEqual(pdusimctl("board", "get", "gpio.196"), "0")

    @unittest.skipUnless(RIG, "needs the rig")
    def test_rig(self):
        self.assertEqual(self.cli.run("imit check"), "Связь с имитатором есть\n")
        # The rig drives DIN 1: its output must not be switched on against it.
        self.assertEqual(self.cli.run("imit din 1 on"), "")
        self.assertEqual(self.cli.run("din 1"), "DIN1: 1\n")
        self.assertEqual(self.cli.run("dout 1 on"), "Сначала выключите DIN 1\n" + FAILED)
        self.assertEqual(self.cli.run("imit din 1 off"), "")
        self.assertEqual(self.cli.run("din 1"), "DIN1: 0\n")
        # A bare number is the mask less one: 2 drives DIN 1.
        self.assertEqual(self.cli.run("imit din 2"), "")
        self.assertEqual(self.cli.run("din 1"), "DIN1: 1\n")
        self.assertEqual(self.cli.run("imit din 1"), "")
        self.assertEqual(self.cli.run("imit ain 2 on"), "")
        self.assertEqual(self.cli.run("ain 2"), "AIN2: 10.00 мА\n")
        self.assertEqual(self.cli.run("imit ain 2 off"), "")
        self.assertEqual(self.cli.run("imit relays"), "SIG RELAY: 0\nRELAY1:    0\nRELAY2:    0\n")
        for line, answer in [("imit", FAILED), ("imit din", FAILED), ("imit din 3 on", "Введенный индекс вне допустимых границ\n"),
                             ("imit 115ma up", "Неизвестный параметр\n"), ("imit 200ma on", "Неизвестный параметр\n")]:
            self.assertEqual(self.cli.run(line), answer, line)
        # A silent rig.
        pdusimctl("bench", "fault", "rig-silent", "on")
        try:
            self.assertEqual(self.cli.run("imit check"), "Имитатор не ответил на запрос\n" + FAILED)
        finally:
            pdusimctl("bench", "fault", "rig-silent", "off")

    def test_serial_port_bytes(self):
        pdusimctl("framelog", 1, "clear")
        self.assertEqual(self.cli.run("485 1 send"), "")
        # pdusim logs the bytes once the line has gone quiet after them.
        wait_for(lambda: "in 5555555555" in pdusimctl("framelog", 1), "the bytes in the frame log")

    def test_stand_switches(self):
        regs = lambda unit, reg: pdusimctl("dev", "regs", 1, unit, reg, 1, "holding")
        self.assertEqual(self.cli.run("emeter power on"), "")
        self.assertEqual(regs(3, 0x0500), "0001")
        self.assertEqual(self.cli.run("vd 2 on"), "")
        self.assertEqual(regs(2, 0x0501), "0001")
        self.assertEqual(self.cli.run("vd 2 off"), "")
        self.assertEqual(self.cli.run("emeter power off"), "")
        self.assertEqual(regs(3, 0x0500), "0000")
        self.assertEqual(regs(2, 0x0501), "0000")

    def test_clock_chip(self):
        c = self.cli.c
        c.sendline("rtc set")
        c.expect_exact("Введите дату (2023-01-01): ")
        c.sendline("2024-02-29")
        c.expect_exact("Введите время (10:00:00): ")
        c.sendline("12:34:56")
        c.expect_exact("Время записано")
        c.expect_exact(PROMPT)
        self.assertRegex(pdusimctl("rtc"), r"date=2024-02-29T12:34:5\d")
        self.assertRegex(self.cli.run("rtc"), r"^Время на микросхеме RTC: 2024-02-29 12:34:5\d\n$")

        c.sendline("rtc set")
        c.expect_exact("Введите дату (2023-01-01): ")
        c.sendline("29.02.2024")
        c.expect_exact("Неправильный формат даты")
        c.expect_exact(PROMPT)
        self.assertRegex(pdusimctl("rtc"), r"date=2024-02-29T12:3")


class Leaving(unittest.TestCase):
    def test_ctrl_c_and_exit(self):
        with Simulator():
            self.assertEqual(Console().end("intr"), 0)
            self.assertEqual(Console().end("exit"), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
