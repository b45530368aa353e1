#!/usr/bin/env python3
"""Loads rhsensor into Debian's armmp kernel on an emulated ARMv7 board (qemu's
`virt` machine): cross-builds the module against that kernel's headers, packs
an initramfs (busybox, the module, guest_init as /init), boots it and judges
what the guest reports on its serial console. `make test-kernel` runs it after
deps/install-kernel has unpacked the kernel, headers and busybox.

    guest_load_test.py [--build DIR] [--kernel DIR] [--timeout SECONDS]

The console is read until the guest's end line, within --timeout (software
emulation: generous); the whole of it is kept in DIR/console.log."""
import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_SOURCE = os.path.dirname(HERE)
CROSS_COMPILE = "arm-linux-gnueabihf-"
REPORT = "rhsensor-test: "
END = REPORT + "end"
# Words of a kernel report of a fault.
FAULT_WORDS = ("WARNING", "Oops", "BUG", "leak", "refcount", "kmemleak")
QEMU_EXIT_WAIT = 30


def fail(text):
    print("guest_load_test: " + text)
    sys.exit(1)


def build_module(kdir, release, out):
    env = dict(os.environ, KDIR=kdir, ARCH="arm", CROSS_COMPILE=CROSS_COMPILE)
    run = subprocess.run(["sh", os.path.join(MODULE_SOURCE, "build_module.sh"), MODULE_SOURCE, out], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        fail("module build failed")
    ko = os.path.join(out, "rhsensor.ko")
    vermagic = subprocess.run(["modinfo", "-F", "vermagic", ko], stdout=subprocess.PIPE, text=True).stdout
    if vermagic.split()[:1] != [release]:
        fail("module built for %r, not for %s" % (vermagic.strip(), release))
    return ko


def pack_initramfs(build, busybox, ko):
    root = os.path.join(build, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "dev", "proc", "sys"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    shutil.copy(ko, os.path.join(root, "rhsensor.ko"))
    shutil.copy(os.path.join(HERE, "guest_init"), os.path.join(root, "init"))
    for f in ("bin/busybox", "init"):
        os.chmod(os.path.join(root, f), 0o755)
    image = os.path.join(build, "initramfs.cpio.gz")
    names = subprocess.run(["find", "."], cwd=root, stdout=subprocess.PIPE, check=True).stdout
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root, input=names,
                          stdout=subprocess.PIPE, check=True).stdout
    with open(image, "wb") as f:
        f.write(subprocess.run(["gzip", "-1"], input=cpio, stdout=subprocess.PIPE, check=True).stdout)
    return image


def boot(vmlinuz, initramfs, log_path, timeout):
    """The guest's console lines, read until its end line or the timeout."""
    cmd = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "1", "-m", "256",
           "-nographic", "-no-reboot", "-nic", "none", "-kernel", vmlinuz, "-initrd", initramfs,
           "-append", "console=ttyAMA0 panic=-1 quiet"]
    print(" ".join(cmd))
    start = time.monotonic()
    qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, pending, ended = [], b"", False
    deadline = start + timeout
    with open(log_path, "w") as log:
        while not ended:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([qemu.stdout], [], [], left)[0]:
                break
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.split(b"\n")
            for raw in done:
                line = raw.decode(errors="replace").rstrip("\r")
                log.write(line + "\n")
                lines.append(line)
                ended = ended or line == END
        if pending:
            log.write(pending.decode(errors="replace") + "\n")
    try:
        qemu.wait(QEMU_EXIT_WAIT if ended else 0)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()
    print("guest_load_test: console closed after %.1f s (qemu exit %s)" % (time.monotonic() - start, qemu.returncode))
    return lines, ended


def judge(lines, ended, timeout):
    """(check, passed, detail) for every check."""
    checks = []

    def check(name, passed, detail=""):
        checks.append((name, bool(passed), detail))

    check("guest reached its end within %d s" % timeout, ended)
    report = [line[len(REPORT):] for line in lines if line.startswith(REPORT)]
    in_log = False
    kernel_log = []
    for line in lines:
        if line == REPORT + "kernel log begin":
            in_log = True
        elif line == REPORT + "kernel log end":
            in_log = False
        elif in_log:
            kernel_log.append(line)
    check("kernel log printed", kernel_log)
    faults = [line for line in lines if any(word in line for word in FAULT_WORDS)]
    check("no fault reported (%s)" % ", ".join(FAULT_WORDS), not faults, "\n".join(faults[:20]))

    pins = next((re.fullmatch(r"pins in (\d+),(\d+) out (\d+),(\d+)", r) for r in report if r.startswith("pins ")),
                None)
    check("GPIO controller found", pins, next((r for r in report if r.startswith(("chip", "no PL061"))), ""))
    if not pins:
        return checks
    pins_in = [int(pins.group(1)), int(pins.group(2))]
    pins_out = [int(pins.group(3)), int(pins.group(4))]
    failed_load = next((r for r in report if r.startswith("failed load status ")), "")
    check("a load on a held line fails", failed_load not in ("", "failed load status 0"), failed_load)
    for line in ("lines held after failed load 0", "insmod status 0", "lines held 4",
                 "lines held while a reader waits out the unload 4", "rmmod status 0",
                 "proc file after unload: gone", "lines held after unload 0", "reload status 0",
                 "second rmmod status 0"):
        check(line, line in report)

    # A sensor that does not answer: humidity 0.0, temperature " 0.0", "no
    # data", no good reading yet, and one more failed reading at each read.
    for n in (1, 2):
        text = next((r[len("read %d " % n):] for r in report if r.startswith("read %d " % n)), None)
        try:
            got = json.loads(text)
        except (TypeError, ValueError):
            got = None
        want = [{"pinIn": pin, "rh": 0.0, "t": 0.0, "err": "no data", "ts": 0, "smn": 0, "fmn": n} for pin in pins_in]
        check("read %d gives no answer for both sensors" % n, got == want, text)
    if not kernel_log:
        return checks

    def count(text):
        return sum(line.endswith("] " + text) for line in kernel_log)

    # The failed load (its second input line, just below the first, is the
    # power key's), the load and the reload; two unloads. busybox's insmod
    # tries init_module when finit_module fails, so the failed load may run
    # twice: the second run gets the same error only when the first freed the
    # lines it had.
    held = pins_in[0] - 1
    refused = "Unable to request %d in pin, err: -16" % held
    tries = count(refused)
    check("kernel log: %s" % refused, tries in (1, 2), "%d times" % tries)
    # An unload attempt made again on a slow host loads and unloads once more.
    again = sum(1 for r in report if r.endswith("the reader was done before the count, again"))
    for text, times in (("Initializing rhsensor (dht21)", 2 + tries + again),
                        ("Initializing input pin %d and output pin %d" % (pins_in[0], pins_out[0]), 2 + tries + again),
                        ("Initializing input pin %d and output pin %d" % (held, pins_out[1]), tries),
                        ("Initializing input pin %d and output pin %d" % (pins_in[1], pins_out[1]), 2 + again),
                        ("rhsensor exit module", 2 + again)):
        check("kernel log %d x: %s" % (times, text), count(text) == times, "%d times" % count(text))
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-kernel")
    parser.add_argument("--kernel", default="/opt/pdu-armhf/kernel")
    parser.add_argument("--timeout", type=int, default=600)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(build, exist_ok=True)
    try:
        with open(os.path.join(args.kernel, "release")) as f:
            release = f.read().strip()
    except OSError:
        fail("no kernel in %s (deps/install-kernel unpacks it)" % args.kernel)
    kdir = os.path.join(args.kernel, "usr", "src", "linux-headers-" + release)
    vmlinuz = os.path.join(args.kernel, "boot", "vmlinuz-" + release)

    ko = build_module(kdir, release, os.path.join(build, "module"))
    initramfs = pack_initramfs(build, os.path.join(args.kernel, "bin", "busybox"), ko)
    log_path = os.path.join(build, "console.log")
    lines, ended = boot(vmlinuz, initramfs, log_path, args.timeout)
    checks = judge(lines, ended, args.timeout)

    print("guest_load_test: what the guest did, and the module's lines of the kernel log:")
    for line in lines:
        if line.startswith(REPORT) and " log " not in line or not line.startswith(REPORT) and (
                "rhsensor" in line or "Initializing input" in line or "Unable to request" in line):
            print("  " + line)
    failed = [c for c in checks if not c[1]]
    for name, passed, detail in checks:
        print("%s %s" % ("ok  " if passed else "FAIL", name))
        if not passed and detail:
            print("     " + detail.replace("\n", "\n     "))
    if failed:
        print("guest_load_test: the last console lines (all of them in %s):" % log_path)
        for line in lines[-60:]:
            print("  " + line)
    print("guest_load_test: %d passed, %d failed" % (len(checks) - len(failed), len(failed)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
