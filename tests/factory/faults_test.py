#!/usr/bin/env python3
"""The second stage's fault table: for each fault of the test bench, the rows
factory-selftest prints between its 113-dash lines ("| %-19s | %-10d | %-74s |")
and the codes of the error label prodserver was asked for ("failed_tests").

A stage run takes its time whatever fails (the start-up blink, the stand's
8 s before it is switched off), so faults that touch different slots share a
run: each group below is one run of one controller with all its faults on,
and each group is a test of its own (they run side by side, each in its own
sandbox). The operator answers "yes" and presses what is asked; the faults
act inside the bench.

  faults_test.py GROUP
"""

import json
import os
import sys
import time

from factorykit import (DASHES, DAY_MS, LAST_SET, RTC_PASSED, Bench, check, finish, run_stage, table_codes, write)

TEXTS = {
    4: "Ошибочное состояние DIN #2",
    9: "Ошибочное состояние DOUT #1",
    15: "Ошибочное состояние AIN #1",
    26: "Ошибка работы акселерометра",
    29: "Датчик 1-Wire #2 не найден",
    30: "Датчик 1-Wire #2 передает неправильные показания",
    34: "Высокое напряжение при выключенном ограничителе SNS с большой нагрузкой",
    35: "Низкое напряжение при включенном ограничителе SNS после теста",
    38: "Высокое напряжение при выключенном ограничителе RS-485 с большой нагрузкой",
    39: "Низкое напряжение при включенном ограничителе RS-485 после теста",
    41: "Время на микросхеме RTC не меняется",
    44: "Не удалось прочитать / записать данные на микросхему RTC",
    45: "Не удалось связаться с измерителем на шине RS-485 #1",
    46: "Нет связи с устройством на шине RS-485 #1",
    48: "Нет связи с устройством на шине RS-485 #2",
    53: "Не обнаружено нажатие на кнопку RESET (DEFAULT)",
    70: "Низкая скорость передачи данных по интерфейсу LAN #2",
    79: "Не нажата кнопка на дисплее",
    80: "Нажата не та кнопка дисплея, что запрашивалась",
    83: "Неправильное напряжение на канале #2 I2C-расширителя",
    97: "Записанные и считанные с USB-2 данные различаются",
    106: "Ошибка записи / чтения с микросхемы EEPROM",
}

# The bench's fault switch -> the slots' rows it fails.
FAULTS = {
    "rig-silent": [("RS-485 #1", 46)],
    "din2": [("DINS", 4)],
    "dout": [("DOUTS", 9)],
    "ain1": [("AINS", 15)],
    "no-trip": [("CURLIM IN/OUTS", 34), ("CURLIM RS-485", 38)],
    "no-reset": [("CURLIM IN/OUTS", 35), ("CURLIM RS-485", 39)],
    "loop": [("RS-485 #2", 48)],
    "unit2-12": [("MDU PORT", 45)],
    "hit": [("ACCELEROMETER", 26)],
    "one-sensor": [("1-WIRE", 29)],
    "sensor-80": [("1-WIRE", 30)],
    "no-key": [("DISPLAY BUTTONS", 79)],
    "wrong-key": [("DISPLAY BUTTONS", 80)],
    "no-press": [("RESET BUTTON", 53)],
    "rtc-stopped": [("RTC", 41), ("AUTONOMOUS RTC", 44)],
    "usb2-corrupt": [("USB-A", 97)],
    "eth1-100": [("LAN #2", 70)],
    "detector": [("VOLTAGE DETECTOR", 83)],
    "eeprom": [("EEPROM", 106)],
}

# Runs: the model (M3 has every slot, M2 the fewest calibration channels) and
# the faults switched on together. The rig's silence stops the run at once.
GROUPS = {
    "rig": ("M2", ["rig-silent"]),
    "m3": ("M3", ["din2", "ain1", "hit", "one-sensor", "rtc-stopped", "no-trip", "no-key", "detector",
                  "usb2-corrupt", "eth1-100", "eeprom"]),
    "common": ("M2", ["unit2-12", "dout", "sensor-80", "no-reset", "loop", "no-press", "wrong-key"]),
}

# Slot order of the results table and of "failed_tests".
SLOTS = ["EMETER CALIBRATION", "RS-485 #1", "MDU PORT", "DINS", "DOUTS", "AINS", "ACCELEROMETER", "1-WIRE",
         "RTC", "AUTONOMOUS RTC", "CURLIM IN/OUTS", "RS-485 #2", "STATUS LED", "RESET BUTTON", "DISPLAY",
         "DISPLAY BUTTONS", "VOLTAGE DETECTOR", "CURLIM RS-485", "uSD", "USB-A", "USB-C", "LAN #2", "EEPROM"]
OPERATOR = 7


def row(name, code):
    return "| %-19s | %-10d | %s |" % (name, code, TEXTS[code].ljust(74))


def table_lines(out):
    """The lines from the first dash line on."""
    lines = [l.rstrip("\r") for l in out.split("\n")]
    return lines[lines.index(DASHES):] if DASHES in lines else []


def run_group(bench, group):
    model, faults = GROUPS[group]
    expected = sorted((r for f in faults for r in FAULTS[f]), key=lambda r: SLOTS.index(r[0]))
    bench.faults_clear()
    for f in faults:
        bench.fault(f)
    # A controller between its first and second stage: its clock set a day ago.
    write(LAST_SET, str(int(time.time() * 1000) - DAY_MS))
    for path in (RTC_PASSED, "/home/stage2_passed"):
        if os.path.exists(path):
            os.remove(path)
    bench.requests_clear()
    status, out, _ = run_stage(["model=" + model, "stage=second", "board=main", "operator=%d" % OPERATOR])
    bench.faults_clear()
    what = "%s (%s)" % (group, ", ".join(faults))
    check(status == 1, "%s: exit 1 (%s)" % (what, status))

    # The table: its head, one row per failed slot in slot order, the closing line.
    lines = table_lines(out)
    want = [DASHES, lines[1] if len(lines) > 1 else "", DASHES] + [row(n, c) for n, c in expected] + [DASHES]
    check(lines[:len(want)] == want, "%s: the table\n%s\nwanted\n%s" % (what, "\n".join(lines), "\n".join(want)))
    check(len(lines) > 1 and lines[1].startswith("|      ИМЯ ТЕСТА      | КОД ОШИБКИ |"), what + ": table head")
    for f in faults:
        for name, code in FAULTS[f]:
            check(row(name, code) in out, "%s: %s -> %s %d" % (what, f, name, code))
    check(table_codes(out) == expected, "%s: rows %s, wanted %s" % (what, table_codes(out), expected))

    # The error label names the same codes; nothing else failed.
    labels = [json.loads(r) for r in bench.requests() if '"failed_tests"' in r]
    check(len(labels) == 1, "%s: one error label: %s" % (what, bench.requests()))
    if labels:
        check(labels[0] == {"print_label": True, "gen3": True,
                            "failed_tests": [{"code": c} for _, c in expected], "operator": OPERATOR},
              "%s: failed_tests %s" % (what, labels[0]))
    if group == "rig":
        check("Тестируется MDU PORT" not in out, "rig silent: the run stops at RS-485 #1")


def main():
    groups = sys.argv[1:] or list(GROUPS)
    bench = Bench()
    try:
        bench.answers({})
        for group in groups:
            run_group(bench, group)
    finally:
        bench.stop()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
