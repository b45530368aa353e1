"""What the factory-selftest end-to-end tests share: the test bench (pdusim on
the bench scenario and sim/prodserver, in a network sandbox), an operator that
drives a stage run through a terminal (pexpect: answers "yes", presses the
DEFAULT button and the panel keys through pdusimctl, and at the first stage
reads and answers serial line 2 through the bench's operator terminal), and
the panel's pictures as PNG files.

Every wait is bounded and ends on its event.
"""

import json
import os
import re
import struct
import subprocess
import sys
import time
import zlib

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import WAIT, bound, start_pdusim, terminal, write_file as write  # noqa: E402,F401

SANDBOX = os.environ.get("PDU_SANDBOX_DIR", "/run/sandbox")
SOURCE = os.environ.get("PDU_SOURCE_DIR", "")
SCENARIO = os.path.join(SOURCE, "sim/pdusim/scenarios/bench.json")
SETTINGS = "/home/system/settings"
VA_SETTINGS = SETTINGS + "/va-server.json"
ANSWERS = SANDBOX + "/prodserver.json"
REQUESTS = SANDBOX + "/prodserver.log"
STANDINS = SANDBOX + "/standins.log"
LAST_SET = "/home/system/autonomusrtc_lasttime_ms"
RTC_PASSED = "/home/system/autonomusrtc_passed"
RTC_CORRECTION = "/home/rtc_correction"
MARKERS = ("/home/testing", "/home/stage2_passed")
DAY_MS = 24 * 3600 * 1000
DASHES = "-" * 113

# Operator questions of the run, as the library asks them.
YES_QUESTION = 'Отправьте латинскую "y"'
ANY_KEY_QUESTION = "Отправьте любой символ в консоль для теста RS485-2"
DEFAULT_BUTTON = 'Нажмите кнопку "DEFAULT"'
RELEASE_BUTTON = "ОТПУСТИТЕ КНОПКУ!"
PANEL_KEYS = (("Нажмите кнопку ВВЕРХ", "UP"), ("Нажмите кнопку ВВОД", "ENTER"), ("Нажмите кнопку ВНИЗ", "DOWN"))
KEYS_DEVICE = "/dev/input/event0"
CHECKERBOARD_QUESTION = "шахматная доска на дисплее отображается корректно"
INVERSE_QUESTION = "шахматная доска отразилась по цвету"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def finish():
    if failures:
        print("%d check(s) failed" % len(failures), flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def sh(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout


def ctl(*args, strip=True):
    """One pdusimctl command: its reply line."""
    out = subprocess.run(["pdusimctl"] + [str(a) for a in args], capture_output=True, text=True).stdout
    return out.strip() if strip else out.rstrip("\n")


def unescape(text):
    """Bytes of a C-escaped text (\\n \\r \\t \\\\ \\xHH)."""
    out, raw, i = bytearray(), text.encode("utf-8"), 0
    simple = {ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("\\"): 92, ord('"'): 34, ord("0"): 0}
    while i < len(raw):
        c = raw[i]
        if c == 92 and i + 1 < len(raw):
            n = raw[i + 1]
            if n == ord("x") and i + 3 < len(raw):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
        out.append(c)
        i += 1
    return bytes(out)


def read(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return default


def wait_for(cond, what, timeout=WAIT, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            check(False, "timed out: " + what)
            return v
        time.sleep(step)


def keys_unsorted(request):
    out = subprocess.run(["jq", "-c", "keys_unsorted"], input=request, capture_output=True, text=True).stdout
    return json.loads(out) if out else None


def table_row(name, code, text):
    """The results table's row of a failed slot, up to its padded text."""
    return "| %-19s | %-10d | %s" % (name, code, text)


def slot_results(text):
    """(slot name, "УСПЕХ" or "ОШИБКА") of every slot run, in order."""
    results = []
    for part in text.split("Тестируется ")[1:]:
        name = part.split("... ", 1)[0]
        m = re.search("УСПЕХ|ОШИБКА", part)
        results.append((name, m.group(0) if m else None))
    return results


def table_codes(out):
    """(name, code) of every row of the results table in out."""
    return [(m.group(1).strip(), int(m.group(2)))
            for m in re.finditer(r"^\| (.{19}) \| (\d+) +\| .* \|\r?$", out, re.M)]


# ---- PNG (one-bit or 8-bit greyscale, as pdusim writes them) ----------------

def png_write(path, pixels, width, height):
    """A one-bit greyscale PNG of pixels (rows of 0/1, 1 white)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        row = bytearray((width + 7) // 8)
        for x in range(width):
            if pixels[y][x]:
                row[x // 8] |= 0x80 >> (x % 8)
        raw += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def png_read(path):
    """(width, height, rows of 0/1) of a greyscale PNG (1 = brighter than half)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG: " + path)
    at, idat, head = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if colour != 0 or interlace != 0 or depth not in (1, 8):
        raise ValueError("unexpected PNG kind in " + path)
    raw = zlib.decompress(idat)
    stride = (width * depth + 7) // 8
    bpp = 1
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = line
        if depth == 1:
            rows.append([(line[x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
        else:
            rows.append([1 if line[x] > 127 else 0 for x in range(width)])
    return width, height, rows


def checkerboard_reference(path, inverse=False):
    """The checkerboard as the operator sees the mounted panel (64 x 128):
    8 x 8 squares; the frame's top-left square is white, which after the
    panel's quarter turn (either way) puts a black square at the corner."""
    width, height = 64, 128
    rows = [[((x // 8 + y // 8) % 2 == 1) != inverse for x in range(width)] for y in range(height)]
    png_write(path, rows, width, height)
    return path


def screen_png(path):
    """The panel as shown now, through pdusim: the file, or None."""
    reply = ctl("fb", "png", path)
    return path if reply.startswith("ok") else None


def same_picture(a, b):
    try:
        return png_read(a) == png_read(b)
    except (OSError, ValueError, zlib.error):
        return False


# ---- The bench ------------------------------------------------------------

class Bench:
    """pdusim on the bench scenario and prodserver, for the life of the test."""

    def __init__(self, scenario=SCENARIO):
        self.pdusim = start_pdusim(scenario)
        self.server = None
        self.server_start()

    def server_start(self):
        self.server = subprocess.Popen(["prodserver", "--port", "0", "--settings", VA_SETTINGS],
                                       stdout=subprocess.PIPE, text=True)
        check(self.server.stdout.readline().startswith("listening 127.0.0.1:"), "prodserver listens")

    def server_stop(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait(timeout=WAIT)

    def stop(self):
        self.server_stop()
        if self.pdusim.poll() is None:
            self.pdusim.terminate()
            self.pdusim.wait(timeout=WAIT)

    # prodserver: how it answers and what it was asked.
    @staticmethod
    def answers(obj):
        write(ANSWERS, json.dumps(obj))

    @staticmethod
    def requests():
        text = read(REQUESTS, "")
        return [line for line in text.split("\n") if line]

    @staticmethod
    def requests_clear():
        if os.path.exists(REQUESTS):
            os.remove(REQUESTS)

    # pdusim
    @staticmethod
    def fault(name, on=True):
        reply = ctl("bench", "fault", name, "on" if on else "off")
        check(reply == "ok", "bench fault %s %s: %s" % (name, on, reply))

    @staticmethod
    def faults_clear():
        reply = ctl("bench", "clear")
        check(reply == "ok", "bench faults cleared: " + reply)

    @staticmethod
    def framelog(line):
        return ctl("framelog", line)

    @staticmethod
    def framelog_clear(line):
        ctl("framelog", line, "clear")

    @staticmethod
    def power_cycle():
        """What switching the controller off and on between two stages does
        to the bench: its outputs are inputs again (the clock chip runs on)."""
        for line in (195, 194):
            ctl("board", "set", "gpio.%d.dir" % line, "in")

    @staticmethod
    def button(pressed):
        ctl("board", "set", "gpio.128", 0 if pressed else 1)

    @staticmethod
    def key(name):
        ctl("key", name)


class Terminal:
    """The operator's terminal on serial line 2 at the first stage, through
    the bench: what the controller wrote, and the operator's typing."""

    def __init__(self):
        self.seen = ""
        self.raw = b""
        ctl("bench", "term")  # what an earlier run left unread

    def text(self):
        reply = ctl("bench", "term", strip=False)
        if reply.startswith("ok "):
            self.raw += unescape(reply[3:])
            self.seen = self.raw.decode("utf-8", "replace")
        return self.seen

    @staticmethod
    def type(text):
        check(ctl("bench", "term", "send", text) == "ok", "typed on the terminal: " + text)


# ---- A stage run ------------------------------------------------------------

class Operator:
    """What the operator does at each question. The defaults answer "yes",
    press and release the DEFAULT button and press the key asked for."""

    def __init__(self, answer="yes", button="press", keys=None, on_question=None):
        self.answer = answer          # the word typed at every yes/no question
        self.button = button          # "press", "hold" (never released) or "none"
        self.keys = keys or {}        # key asked for -> key pressed (None: none)
        self.on_question = on_question  # called with the question before it is answered
        self.asked = []


def run_stage(args, operator=None, timeout=bound(240)):
    """factory-selftest through a terminal, the operator answering; returns
    (exit status, what it wrote to its terminal, what the operator saw: the
    same, or at the first stage serial line 2)."""
    return StageRun(args, operator or Operator()).run(timeout)


class StageRun:
    QUESTIONS = [YES_QUESTION, ANY_KEY_QUESTION, DEFAULT_BUTTON] + [p for p, _ in PANEL_KEYS]
    BUTTON_HELD = 0.3     # s the DEFAULT button is held
    BUTTON_AGAIN = bound(2.0)  # s without an outcome before it is pressed again

    def __init__(self, args, operator):
        self.args = list(args)
        self.operator = operator
        first = any(a in ("stage=first", "stage=mount") for a in args)
        self.terminal = Terminal() if first else None
        self.out = ""
        self.at = 0
        self.button_at = None  # where the button question ended, while it waits for an outcome
        self.button_pressed = 0.0

    def run(self, timeout):
        self.child = terminal("factory-selftest", self.args, encoding="utf-8", timeout=timeout)
        deadline = time.monotonic() + timeout
        done = False
        while not done:
            try:
                self.out += self.child.read_nonblocking(65536, timeout=0.05)
            except pexpect.TIMEOUT:
                pass
            except pexpect.EOF:
                done = True
            seen = self.terminal.text() if self.terminal else self.out
            self.answer(seen)
            self.button(seen)
            if time.monotonic() > deadline:
                check(False, "factory-selftest %s within %.0f s" % (" ".join(self.args), timeout))
                self.child.terminate(force=True)
                break
        self.child.close()
        return self.child.exitstatus, self.out, self.terminal.seen if self.terminal else self.out

    def answer(self, seen):
        """Answers every whole question in seen after the last one answered."""
        keys = dict(PANEL_KEYS)
        while True:
            found = [(seen.find(q, self.at), q) for q in self.QUESTIONS]
            found = [(i, q) for i, q in found if i >= 0]
            if not found:
                return
            i, q = min(found)
            end = seen.find("\n", i)
            if end < 0:
                return  # not whole yet
            line = seen[i:end]
            self.at = end + 1
            self.operator.asked.append(line)
            if q == DEFAULT_BUTTON:
                self.button_at = self.at
                self.button_pressed = 0.0
            elif q in keys:
                pressed = self.operator.keys.get(keys[q], keys[q])
                if pressed:
                    self.key(pressed)
            else:
                if self.operator.on_question:
                    self.operator.on_question(line)
                word = "x" if q == ANY_KEY_QUESTION else self.operator.answer
                if self.terminal:
                    self.terminal.type(word)
                else:
                    self.child.sendline(word)

    def button(self, seen):
        """The DEFAULT button: pressed and released, again while the test has
        not told its outcome (a press the test did not see counts for nothing)."""
        if self.button_at is None:
            return
        rest = seen[self.button_at:]
        if "УСПЕХ" in rest or "ОШИБКА" in rest:
            self.button_at = None
            return
        how = self.operator.button
        if how == "none" or time.monotonic() - self.button_pressed < self.BUTTON_AGAIN:
            return
        if how == "hold" and self.button_pressed:
            return
        self.button_pressed = time.monotonic()
        Bench.button(True)
        if how == "press":
            time.sleep(self.BUTTON_HELD)
            Bench.button(False)

    def key(self, name):
        """A panel key, once the test reads the key device (it drops what
        came before)."""
        wait_for(lambda: self.reads_keys(), "factory-selftest reads the panel keys")
        Bench.key(name)

    def reads_keys(self):
        fds = "/proc/%d/fd" % self.child.pid
        try:
            return any(os.readlink(os.path.join(fds, fd)) == KEYS_DEVICE for fd in os.listdir(fds))
        except OSError:
            return False
