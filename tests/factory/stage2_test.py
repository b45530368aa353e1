#!/usr/bin/env python3
"""factory-selftest's third stage end to end, driven through a terminal
(pexpect): pdusim's board and clock chip, sim/prodserver as the production
server, the boot-loader environment's and serialnumber's stand-ins. Runs in a
network sandbox, where the factory's default server address is unreachable.

The clock chip follows the host clock, so a first-stage time set a day ago
is "a day ago" for the chip and the server alike: the drift is nil unless a
case moves the chip.
"""

import os
import sys
import time

import pexpect

from factorykit import (DASHES as ROW_DASHES, LAST_SET, MARKERS, REQUESTS, SANDBOX, SETTINGS, SOURCE,
                        Bench, bound, check, finish, keys_unsorted, sh, table_row, terminal, write)

CHANGED = SETTINGS + "/pdu/snmp.json"
SSHD = SETTINGS + "/ssh/sshd_config"
HOUR_MS = 3600 * 1000
answers = Bench.answers
requests = Bench.requests


def fresh_controller(hours_ago):
    """What the earlier stages leave: the markers, the chip's time set
    hours_ago, a changed settings file and the SSH server's configuration."""
    for m in MARKERS:
        write(m, "")
    write(LAST_SET, str(int(time.time() * 1000) - int(hours_ago * HOUR_MS)))
    write(CHANGED, '{"changed":true}')
    write(SSHD, "PermitRootLogin no\n")
    for f in ("/tmp/mac", "/tmp/mac2", REQUESTS):
        if os.path.exists(f):
            os.remove(f)


def run(args):
    """factory-selftest through a terminal: its exit status and output."""
    child = terminal("factory-selftest", list(args), encoding="utf-8", timeout=bound(60))
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.before


def main():
    bench = Bench(os.path.join(SOURCE, "sim/pdusim/scenarios/default.json"))
    ethaddr0 = sh("fw_printenv", "-n", "ethaddr")
    stage3 = ["model=M1", "stage=third", "board=main", "operator=5"]

    # A day after the first stage: the controller gets its identity and label.
    fresh_controller(24.1)
    answers({"report": {"mac": "02:50:44:AB:00:10", "mac2": "02:50:44:ab:00:11", "serial": 31337,
                        "split": True}})
    child = terminal("factory-selftest", stage3 + ["wait=24"], encoding="utf-8", timeout=bound(60))
    for text in ("Тестирование началось...", "Тестируется AUTONOMOUS RTC... ", "УСПЕХ", "ВСЕ ТЕСТЫ ПРОШЛИ!",
                 "Идет настройка контроллера... Не отключайте питание!", "MAC-адрес: 02:50:44:AB:00:10",
                 "Серийный номер: 31337", "Этикетка распечатана"):
        child.expect_exact(text)
    child.expect(pexpect.EOF)
    child.close()
    check(child.exitstatus == 0, "provisioned: exit 0 (%s)" % child.exitstatus)
    check(sh("fw_printenv", "-n", "ethaddr") == "02:50:44:AB:00:10\n", "ethaddr set")
    check(sh("fw_printenv", "-n", "eth1addr") == "02:50:44:ab:00:11\n", "eth1addr set")
    check(open("/tmp/mac").read() == "02:50:44:AB:00:10\n", "/tmp/mac")
    check(open("/tmp/mac2").read() == "02:50:44:ab:00:11\n", "/tmp/mac2")
    standins = open(SANDBOX + "/standins.log").read()
    check("serialnumber set 31337\n" in standins, "serialnumber recorded")
    check(sh("pdusimctl", "board", "get", "eeprom.serial").strip() == "ok 31337", "serial in the EEPROM")
    check("test.sh\n" in standins, "test.sh run")
    check(not os.path.exists(CHANGED), "settings back at default")
    check(open(SSHD).read() == "PermitRootLogin no\n", "sshd_config kept")
    check(not any(os.path.exists(m) for m in MARKERS), "markers gone")
    reqs = requests()
    kinds = [keys_unsorted(r) for r in reqs]
    # The clock test asks for the time first, then the report and the label.
    check(kinds[0] == ["get_date"] and [k for k in kinds if k != ["get_date"]] == [
        ["test_report", "gen3", "model", "cpuid", "operator", "sw_rev", "hw_rev"],
        ["print_label", "gen3", "mac", "model", "cpuid", "serial", "operator"]],
        "requests in order with their keys: %s" % kinds)
    check('"test_report":[{"name":"AUTONOMOUS RTC","error":0,"res":true}]' in reqs[-2], "the report's slot")

    # 47 hours are not the 48 asked for: 42, no label.
    fresh_controller(47)
    status, out = run(stage3 + ["wait=48"])
    check(status == 1, "wait not over: exit 1 (%s)" % status)
    check(table_row("AUTONOMOUS RTC", 42, "Не прошло требуемое время с прошлого этапа") in out, "row 42")
    check(ROW_DASHES in out, "table lines")
    check(keys_unsorted(requests()[-1]) == ["get_date"], "no label after 42")
    check(sh("fw_printenv", "-n", "ethaddr") == "02:50:44:AB:00:10\n", "nothing stored after 42")

    # The chip ran 100 s ahead over a day: 43 and a date label.
    fresh_controller(24.1)
    sh("pdusimctl", "rtc", "offset", "100")
    status, out = run(stage3 + ["wait=24"])
    sh("pdusimctl", "rtc", "offset", "0")
    check(status == 1, "drift: exit 1 (%s)" % status)
    check(table_row("AUTONOMOUS RTC", 43, "Слишком большое относительное отклонение") in out, "row 43")
    check("Наклейка со временем тестирования напечатана!" in out, "date label printed")
    check(requests()[-1] == '{"print_label":true,"print_date":true}', "date label asked for")

    # The settings name a closed port: the default address, unreachable: 2.
    fresh_controller(24.1)
    bench.server_stop()
    status, out = run(stage3 + ["wait=24"])
    check(status == 1, "no server: exit 1 (%s)" % status)
    check(table_row("AUTONOMOUS RTC", 2, "Не удалось подключиться к серверу Varno Automation") in out, "row 2")
    check("Не удалось связаться с сервером для печати наклейки!" in out, "no label without a server")
    check(os.path.exists(CHANGED) and all(os.path.exists(m) for m in MARKERS), "nothing reset")

    # Without the second stage's marker the third does not start.
    os.remove("/home/stage2_passed")
    status, out = run(stage3 + ["wait=24"])
    check(status == 255, "no marker: 255 (%s)" % status)
    check("Плата не прошла тестирование на втором этапе! Не запускаю тестирование." in out,
          "no-marker message")

    check(ethaddr0 != "", "fw_printenv answered")
    bench.stop()
    return finish()


if __name__ == "__main__":
    sys.exit(main())
