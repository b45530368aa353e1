#!/usr/bin/env python3
"""One controller through the production line: factory-selftest's first,
second and third stage on the test bench (pdusim's bench scenario and
sim/prodserver), each driven through a terminal as the operator would: "yes"
to every question, the DEFAULT button and the panel keys pressed through
pdusimctl, and at the first stage the questions read and answered on serial
line 2 (the bench's operator terminal). Between the first and the second
stage the clock's last-set time moves a day back, as if the controller had
waited a day.
"""

import os
import sys
import time

from factorykit import (DASHES, DAY_MS, LAST_SET, MARKERS, RTC_CORRECTION, RTC_PASSED, SANDBOX, STANDINS, Bench,
                        CHECKERBOARD_QUESTION, INVERSE_QUESTION, Operator, check, checkerboard_reference, ctl,
                        finish, keys_unsorted, read, run_stage, slot_results, same_picture, screen_png, sh, wait_for, write)

MODEL = "M3"
MAC, MAC2, SERIAL = "02:50:44:AB:00:20", "02:50:44:AB:00:21", 27027

# Slots of an M3 main board at each stage, in run order.
FIRST = ["RS-485 #1", "DINS", "DOUTS", "AINS", "ACCELEROMETER", "1-WIRE", "RTC", "AUTONOMOUS RTC",
         "CURLIM IN/OUTS", "RS-485 #2", "STATUS LED", "RESET BUTTON", "CURLIM RS-485", "USB-C"]
SECOND = ["EMETER CALIBRATION", "RS-485 #1", "MDU PORT", "DINS", "DOUTS", "AINS", "ACCELEROMETER", "1-WIRE",
          "RTC", "AUTONOMOUS RTC", "CURLIM IN/OUTS", "RS-485 #2", "STATUS LED", "RESET BUTTON", "DISPLAY",
          "DISPLAY BUTTONS", "VOLTAGE DETECTOR", "CURLIM RS-485", "uSD", "USB-A", "LAN #2", "EEPROM"]

# Stand power switches (unit 3, registers 0x0500 and 0x0501) as the stand hears them.
STAND_ON = (" in 030605000001", " in 030605010001")
STAND_OFF = (" in 030605000000", " in 030605010000")


def every_slot_passed(text, slots, what):
    results = slot_results(text)
    check(results == [(name, "УСПЕХ") for name in slots], "%s: every slot passed: %s" % (what, results))
    check("ВСЕ ТЕСТЫ ПРОШЛИ!" in text and DASHES not in text, what + ": all passed, no table")


def first_stage(bench):
    bench.requests_clear()
    status, out, line2 = run_stage(["model=" + MODEL, "stage=first", "board=main", "operator=5"])
    check(status == 0, "first stage: exit 0 (%s)\n%s\n%s" % (status, out, line2))
    every_slot_passed(line2, FIRST, "first stage")
    # Messages and answers went over serial line 2, not the terminal.
    check("Тестирование началось..." in line2, "first stage: start on line 2")
    check("Тестируется" not in out, "first stage: nothing of the run on standard output")
    check("Наклейка со временем тестирования напечатана!" in out, "first stage: date label printed")
    check(bench.requests()[-1:] == ['{"print_label":true,"print_date":true}'],
          "first stage: date label asked for last: %s" % bench.requests())
    check(os.path.exists("/home/testing"), "first stage: testing marker")
    check(read(LAST_SET, "").isdigit(), "first stage: last-set time stored")
    check(ctl("rtc", "correction") == "ok 0", "first stage: clock correction reset")
    # The clock test's 2023 and the server's time went to the system clock
    # only as recorded sets.
    sets = ctl("rtc", "sysclock").split()
    check(len(sets) > 2 and int(sets[1]) >= 2, "first stage: system clock sets recorded: %s" % sets[:4])
    check(time.gmtime().tm_year > 2023, "the host's clock untouched")


def second_stage(bench):
    # A day later, the controller assembled and switched on again.
    write(LAST_SET, str(int(read(LAST_SET)) - DAY_MS))
    bench.power_cycle()
    bench.framelog_clear(1)
    seen = {}

    def at_question(question):
        if "seen_stand" not in seen:
            seen["stand_on"] = bench.framelog(1)
            seen["seen_stand"] = True
        for q, inverse in ((CHECKERBOARD_QUESTION, False), (INVERSE_QUESTION, True)):
            if q in question:
                reference = checkerboard_reference(os.path.join(SANDBOX, "checkerboard-%d.png" % inverse), inverse)
                shown = os.path.join(SANDBOX, "panel-%d.png" % inverse)
                seen[q] = wait_for(lambda: screen_png(shown) and same_picture(shown, reference),
                                   "the panel shows %s" % reference)

    operator = Operator(on_question=at_question)
    status, out, _ = run_stage(["model=" + MODEL, "stage=second", "board=main", "operator=5"], operator)
    check(status == 0, "second stage: exit 0 (%s)\n%s" % (status, out))
    every_slot_passed(out, SECOND, "second stage")
    check("Калибровка прошла успешно!" in out, "second stage: calibrated")
    check(seen.get(CHECKERBOARD_QUESTION), "second stage: the checkerboard as its reference")
    check(seen.get(INVERSE_QUESTION), "second stage: the inverted checkerboard as its reference")
    check(os.path.exists("/home/stage2_passed"), "second stage: its marker")
    check(os.path.exists(RTC_PASSED), "second stage: the drift check passed")
    check(read(RTC_CORRECTION, "").strip() == ctl("rtc", "correction")[3:], "second stage: correction file and chip")
    on = seen.get("stand_on", "")
    check(all(f in on for f in STAND_ON), "second stage: stand switched on first: %s" % on[:300])
    log = wait_for(lambda: (lambda l: l if all(f in l for f in STAND_OFF) else None)(bench.framelog(1)),
                   "stand switched off")
    check(log is not None, "second stage: stand switched off at the end")
    check(ctl("dev", "get", 1, "stand.meter", "powered") in ("ok 0", "ok false"), "second stage: stand unpowered")
    calls = read(STANDINS, "")
    check("ifup eth1" in calls and "ping -I eth1" in calls, "second stage: LAN #2's ifup and ping only recorded")


def third_stage(bench):
    bench.requests_clear()
    bench.answers({"report": {"mac": MAC, "mac2": MAC2, "serial": SERIAL}})
    status, out, _ = run_stage(["model=" + MODEL, "stage=third", "board=main", "operator=5", "wait=24"])
    check(status == 0, "third stage: exit 0 (%s)\n%s" % (status, out))
    every_slot_passed(out, ["AUTONOMOUS RTC"], "third stage")
    check("Этикетка распечатана" in out, "third stage: product label")
    check(sh("fw_printenv", "-n", "ethaddr") == MAC + "\n", "third stage: ethaddr")
    check(sh("fw_printenv", "-n", "eth1addr") == MAC2 + "\n", "third stage: eth1addr")
    check(read("/tmp/mac") == MAC + "\n" and read("/tmp/mac2") == MAC2 + "\n", "third stage: MAC files")
    check("serialnumber set %d\n" % SERIAL in read(STANDINS, ""), "third stage: serial number stored")
    check(not any(os.path.exists(m) for m in MARKERS), "third stage: markers gone")
    # The clock test asks for the time first, then the report and the label
    # go out with their keys in order.
    kinds = [keys_unsorted(r) for r in bench.requests()]
    check(kinds[:1] == [["get_date"]] and [k for k in kinds if k != ["get_date"]] == [
        ["test_report", "gen3", "model", "cpuid", "operator", "sw_rev", "hw_rev"],
        ["print_label", "gen3", "mac", "model", "cpuid", "serial", "operator"]],
        "third stage: requests %s" % kinds)


def main():
    bench = Bench()
    try:
        bench.answers({})
        first_stage(bench)
        second_stage(bench)
        third_stage(bench)
    finally:
        bench.stop()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
