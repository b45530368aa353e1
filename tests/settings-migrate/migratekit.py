"""Helpers of the settings-migrate tests (run inside a sandbox)."""
import os
import re
import subprocess

import fixture
from sandbox_log import log_synced

TOOL = "settings-migrate"
FAULTY = "settings-migrate-faulty"
LINE = re.compile(r"^daemon\.(\w+) SETTINGSMIGRATE(?:\[\d+\])?: (.*)$")


def env_get(name):
    """A boot-loader variable, None when not set."""
    out = subprocess.run(["/usr/sbin/fw_printenv", "-n", name], capture_output=True, text=True)
    value = out.stdout.split("\n")[0]
    return value if out.returncode == 0 and value else None


def env_set(name, value=None):
    args = ["/usr/sbin/fw_setenv", name] + ([value] if value is not None else [])
    subprocess.run(args, check=True, capture_output=True)


def env_reset(**values):
    for name in ("migration_checkpoint", "need_to_migrate"):
        env_set(name)
    for name, value in values.items():
        env_set(name, value)


def run(*args, tool=TOOL, env=None):
    """Runs the tool; (exit status, [(priority, text)] of its log lines)."""
    before = len(log_synced())
    full = dict(os.environ)
    full.update(env or {})
    rc = subprocess.run([tool, *args], env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    lines = []
    for l in log_synced()[before:].splitlines():
        m = LINE.match(l)
        if m:
            lines.append((m.group(1), m.group(2)))
    return rc, lines


def steps_of(lines):
    """The step lines, in order: "+3.1.0" forward, "-3.1.0" backward."""
    out = []
    for _, text in lines:
        m = re.match(r"^(backward migrating from|migrating to) (\S+) SW\.\.\.$", text)
        if m:
            out.append(("-" if m.group(1).startswith("backward") else "+") + m.group(2))
    return out


def set_swrevision(version):
    with open("/etc/swrevision", "w") as f:
        f.write(version + "\n")


def shadow_writable():
    return os.access("/etc/shadow", os.R_OK | os.W_OK)
