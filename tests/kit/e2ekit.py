"""What the Python end-to-end tests share, run inside sim/sandbox as its root:
the sandbox's log, bounded waits that end on their event, settings files
written whole, the simulated board and services in the background, curl.

Every bound of a test comes from here: bound(seconds) stretches a bound that
holds on a calm machine by the machine's slowness (SLOWNESS, taken at the
start, or the load now when the machine has become busier since), so a
crowded machine makes a test wait longer instead of fail; a wait whose bound
was taken before the load rose stretches too.

Each area's kit (tests/<area>/*kit.py) adds its own peers on top of this."""
import contextlib
import fcntl
import json
import os
import re
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

SOURCE = os.environ.get("PDU_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("PDU_BUILD_DIR", "")
SANDBOX = os.environ.get("PDU_SANDBOX_DIR", "/run/sandbox")
STANDINS = os.path.join(SANDBOX, "standins.log")
sys.path.insert(0, os.path.join(SOURCE, "sim", "sandbox-tools"))
import sandbox_log  # noqa: E402
from sandbox_log import log_read  # noqa: E402,F401

# Never stretched further: a machine this crowded fails its tests anyway.
SLOWNESS_CAP = 10.0


# The short measurement's length: long enough to see the share of a
# processor this process gets, short beside a test.
MEASURE_SECONDS = 0.1


def _processors():
    """The processors this process may run on: its affinity (taskset's),
    not every processor of the machine."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _load_per_core():
    """The machine's load per processor: the load average, or the tasks
    running or ready to run now when more (the average lags behind a load
    that just began), over the processors this process may use."""
    try:
        with open("/proc/loadavg") as f:
            fields = f.read().split()
        load = max(float(fields[0]), int(fields[3].split("/")[0]) - 1)
    except (OSError, ValueError, IndexError):
        return 1.0
    return load / _processors()


def _share_wanting():
    """How many times the wall time a short busy loop needs beside its own
    processor time: what the processors this process may use (its affinity,
    taskset's) give it now."""
    wall0, cpu0 = time.monotonic(), time.thread_time()
    while time.monotonic() - wall0 < MEASURE_SECONDS:
        pass
    cpu = time.thread_time() - cpu0
    return (time.monotonic() - wall0) / cpu if cpu > 0 else SLOWNESS_CAP


def measure_slowness():
    """How many times slower than a calm machine this one runs now, between 1
    and SLOWNESS_CAP: the larger of the load per processor and the share of a
    processor a short busy loop gets. The C++ kit (pdusim/testkit.h) and ctest
    (cmake/ScaleTestTimeouts.cmake, the load alone) take the same figure."""
    return max(1.0, min(SLOWNESS_CAP, max(_load_per_core(), _share_wanting())))


def _slowness():
    """PDU_TEST_SLOWNESS when set (a number above 0), else measured."""
    given = os.environ.get("PDU_TEST_SLOWNESS", "").strip()
    if given:
        try:
            value = float(given)
            if value > 0:
                return value
        except ValueError:
            pass
        print("e2ekit: PDU_TEST_SLOWNESS=%r is no number above 0; measuring" % given, file=sys.stderr)
    return measure_slowness()


# Taken once, at the start; the programs a test starts inherit it, so a C++
# probe or a second kit waits by the same figure.
SLOWNESS = _slowness()
os.environ["PDU_TEST_SLOWNESS"] = "%g" % SLOWNESS


# The load is read again at most this often.
_NOW_PERIOD = 0.5
_now = {"at": -_NOW_PERIOD, "figure": SLOWNESS}
_now_lock = threading.Lock()


def slowness_now():
    """The slowness as the machine runs now: the figure taken at the start,
    or the load per processor now when that is higher (a test that began
    calm keeps running while the load rises). Cheap: the load is read at
    most every half second."""
    with _now_lock:
        t = time.monotonic()
        if t - _now["at"] >= _NOW_PERIOD:
            _now["at"] = t
            _now["figure"] = max(SLOWNESS, min(SLOWNESS_CAP, _load_per_core()))
        return _now["figure"]


def bound(seconds):
    """A bound that holds on a calm machine, stretched by the slowness as
    the machine runs now: the one way a test sets how long it waits on
    anything."""
    return seconds * slowness_now()


# A figure a program keeps for its whole life (a heartbeat, a warm-up) is
# stretched at least this much: the load may rise after the program began,
# and a dozen sanitizer builds started at once crowd even a calm machine.
BEAT_FLOOR = 2.0


def beat(seconds):
    """A time a test gives a program to keep for its whole life (a heartbeat,
    a warm-up, a peer's period) that holds on a calm machine, stretched by
    the slowness now and at least BEAT_FLOOR times."""
    return seconds * max(BEAT_FLOOR, slowness_now())


def _risen():
    """How many times slower the machine runs now than when the test began:
    a wait whose bound was taken before stretches by it."""
    return slowness_now() / SLOWNESS


def settle(seconds):
    """Gives the system `seconds` (stretched) to act on something that shows
    no event a test could wait on."""
    time.sleep(bound(seconds))


# The bound of a wait on an event: only a thing that never comes waits this
# long, so it is generous for a loaded machine.
WAIT = bound(30)
# The collector's lag behind a line sent is bounded too.
sandbox_log.SYNC_BOUND = bound(sandbox_log.SYNC_BOUND)
log_synced = sandbox_log.log_synced


def log_text():
    """The log with every line sent before the call."""
    return log_synced()


def log_mark():
    """Where the lines logged from now on begin."""
    return len(log_text())


def log_has(text, after=0):
    return log_text().find(text, after) >= 0


# A board's login stack takes about this long to check a password.
BOARD_LOGIN_SECONDS = 0.5


def slow_login(*services, seconds=BOARD_LOGIN_SECONDS):
    """Makes the login stack of each service ("backend", "rtsp", ...) as slow
    as the board's, after the area's setup wrote its /etc/pam.d file
    (sim/slowlogin); seconds=0 makes it fast again. Not stretched: it is the
    board's speed, not a bound."""
    subprocess.run([os.path.join(SOURCE, "sim", "slowlogin", "slowlogin"), str(seconds), *services], check=True)


class login_stack_answers:
    """A context manager: while it lasts, every check of a login service
    ("backend", "rtsp", ...) ends with the login stack's result `code`
    (pam_debug.so's name of it: "system_err", "auth_err", ...), or with a
    step the stack cannot load (code None); the service's /etc/pam.d file
    (written by the area's setup) is put back after."""

    def __init__(self, service, code):
        self.path = "/etc/pam.d/" + service
        self.step = ("auth requisite pam_debug.so auth=%s\n" % code if code else
                     "auth required pam_pdu_no_such_step.so\n")

    def __enter__(self):
        with open(self.path) as f:
            self.original = f.read()
        with open(self.path, "w") as f:
            f.write(self.step + self.original)
        return self

    def __exit__(self, *exc):
        with open(self.path, "w") as f:
            f.write(self.original)


def wait_for(predicate, timeout=WAIT, what="condition"):
    """The first true value of `predicate`, polled until `timeout` seconds
    (stretched further when the machine has become busier since the test
    began)."""
    start = time.monotonic()
    while time.monotonic() - start < timeout * _risen():
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def terminal(program, args=(), **kw):
    """A pexpect session of `program` on a terminal of its own, whose close
    waits for the program to end as long as the machine needs: pexpect gives
    it a tenth of a second after each signal, less than a sanitizer build
    takes to end on a loaded machine, and then reports that it could not."""
    import pexpect

    class Terminal(pexpect.spawn):
        def close(self, force=True):
            try:
                super().close(force=force)
            except pexpect.ExceptionPexpect:
                # The last signal was sent; the program needs only the time to end.
                wait_for(lambda: not self.ptyproc.isalive(), bound(10), "%s to end" % program)
                super().close(force=force)

    return Terminal(program, list(args), **kw)


def at_once(*jobs):
    """Runs the jobs in threads released together; their results in order.
    Raises what any of them raised."""
    results = [None] * len(jobs)
    errors = []
    go = threading.Barrier(len(jobs))

    def run(i, job):
        try:
            go.wait()
            results[i] = job()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i, j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound(120))
    assert not errors, errors
    return results


def settings_lock(path):
    """The lock file of the change lock of the settings file at path."""
    return "/run/pdu/locks/settings" + path.replace("/", "_") + ".lock"


@contextlib.contextmanager
def writes_held(path):
    """Holds the writers' lock of the file at path (as a writer of it would):
    every save of the file waits meanwhile. Gives the lock file."""
    lock = "/run/pdu/locks/write" + path.replace("/", "_") + ".lock"
    fd = os.open(lock, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield lock
    finally:
        os.close(fd)


def lock_waiters(path, kind="FLOCK"):
    """Processes waiting for a lock of the file at path (from /proc/locks):
    its flock, or with kind None a lock of any kind (a record lock too)."""
    st = os.stat(path)
    want = " %02x:%02x:%d " % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line and (kind is None or kind in line) and want in line)


def wait_log(text, after=0, timeout=WAIT):
    """Waits until `text` appears in the log past offset `after`; returns the offset after it.
    A line that is there needs no mark to prove it: the wait adds none to the log."""
    def found():
        i = log_read().find(text, after)
        return i + len(text) if i >= 0 else None
    return wait_for(found, timeout, "log line " + repr(text))


def stopped(pid):
    """True once every thread of a process is stopped (SIGSTOP takes effect
    as each thread is next scheduled, not when kill returns)."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
        except (OSError, IndexError):
            pass  # a thread that ended meanwhile
    return True


def sigstop(proc):
    """Stops a process (a Popen, a kit Process or a pid) and returns once it
    stands still."""
    pid = proc if isinstance(proc, int) else getattr(proc, "pid", None) or proc.proc.pid
    os.kill(pid, signal.SIGSTOP)
    wait_for(lambda: stopped(pid), bound(10), "pid %d stopped" % pid)


def children(pid):
    """The pids of a process's children."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    # pid (comm) state ppid ...: comm may hold blanks.
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def queued_datagrams(pid):
    """Bytes waiting in the receive queues of a process's UDP sockets."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return 0
    queued = 0
    for table in ("udp", "udp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[9] in inodes:
                queued += int(fields[4].split(":")[1], 16)
    return queued


def tftp_delivered(server, path, send, tries=8, whole=lambda data: data[:1] not in (b"", b"\0")):
    """Runs send() (an export to in.tftpd, `server` its listener's Popen)
    until path holds the export once the server's transfers have ended.
    BusyBox's client sends its write request again after 100 ms: a server
    slower than that on a crowded machine answers the repeat with a second
    transfer, which empties the file the first one wrote (or, while the
    first still writes, leaves zeros at its head: `whole` tells a file as
    its sender makes it, by default one that starts with no zero byte, as
    no export here but an H.264 picture does). With four suites on one
    machine that can happen several times in a row. An export that sends nothing sends nothing every time. Returns
    the file's content."""
    def ended():
        # A repeat still queued at the server starts a transfer later.
        return not children(server.pid) and not queued_datagrams(server.pid)

    data = b""
    for _ in range(tries):
        send()
        wait_for(ended, bound(30), "in.tftpd's transfers ended")
        with open(path, "rb") as f:
            data = f.read()
        if whole(data):
            break
    return data


def read_file(path, default=""):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return default


def standins_text():
    """What the stand-ins of platform programs were asked."""
    return read_file(STANDINS)


def write_file(path, data):
    """Writes a file whole (a reader never sees half of it), its folder made first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    binary = isinstance(data, bytes)
    with open(tmp, "wb" if binary else "w", encoding=None if binary else "utf-8") as f:
        f.write(data)
    os.replace(tmp, path)


def write_private(path, data):
    """write_file for the services' private runtime folder (/run/pdu): folders
    made on the way are root's alone, as the services make them."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    write_file(path, data)


def write_json(path, value, compact=False):
    write_file(path, json.dumps(value, separators=(",", ":") if compact else None))


def remove_file(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# A file the services' writer is still writing: a copy beside the file,
# ".<name>.<pid>-<count>-<16 hex digits>", renamed over it once whole.
_BEING_WRITTEN = re.compile(r"\..+\.[0-9]+-[0-9]+-[0-9a-f]{16}")


def _regular_file(path):
    """The bytes of the regular file at path (a link followed); None when it
    turns out to be anything else, which is never read nor waited on."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    with os.fdopen(fd, "rb") as f:
        return f.read() if stat.S_ISREG(os.fstat(fd).st_mode) else None


def _tree_entry(path):
    """What tree_files keeps of path: a regular file's bytes; a link as
    "-> TARGET" and a line end, followed by the bytes of the file it leads to
    when that is a regular file, so a link given another target, or whose
    file changed, shows; None for anything else (a folder, socket, pipe)."""
    mode = os.lstat(path).st_mode
    if stat.S_ISREG(mode):
        return _regular_file(path)
    if not stat.S_ISLNK(mode):
        return None
    entry = b"-> " + os.fsencode(os.readlink(path)) + b"\n"
    try:
        if stat.S_ISREG(os.stat(path).st_mode):
            entry += _regular_file(path) or b""
    except OSError:
        pass  # a dangling link: its target alone
    return entry


def tree_files(*tops):
    """Every file and link under the folders `tops` (a link as its target
    and what it leads to: _tree_entry), by path in order, read while no
    service is midway through writing one: a service rewriting a file in the
    background (relayd its outlets' files) has a copy of it beside it for a
    moment. The tree is read again until a reading finds no such copy and no
    file gone under it; a copy that stays past the bound is a writer's
    leftover and is kept, so it shows. Sockets and pipes are left out, never
    opened."""
    start = time.monotonic()
    while True:
        files, moving = {}, False
        for top in tops:
            for root, folders, names in os.walk(top):
                # A link to a folder is listed among the folders (and not
                # walked into).
                for name in folders + names:
                    path = os.path.join(root, name)
                    try:
                        entry = _tree_entry(path)
                    except FileNotFoundError:
                        moving = True
                        continue
                    if entry is None:
                        continue
                    files[path] = entry
                    moving = moving or bool(_BEING_WRITTEN.fullmatch(name))
        if not moving or time.monotonic() - start > bound(5):
            return dict(sorted(files.items()))
        time.sleep(0.02)


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(bound(0.5))
        return s.connect_ex((host, port)) == 0


def pdusimctl(*args):
    """One pdusimctl command: its reply line."""
    return subprocess.run(["pdusimctl", *map(str, args)], capture_output=True, text=True).stdout.strip()


def pdusim_command(*args):
    """One command to pdusim's control socket, as pdusimctl sends it but
    without starting a process (for tests that ask many times): its reply
    line, "err ..." when pdusim can't be reached."""
    path = os.environ.get("PDUSIM_SOCKET") or "/run/pdusim.sock"
    reply = b""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT)
            s.connect(path)
            s.sendall((" ".join(map(str, args)) + "\n").encode())
            while b"\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        return "err can't reach pdusim: %s" % e
    return reply.split(b"\n", 1)[0].decode(errors="replace").strip()


def reportfixture(*reports):
    """Writes live-data reports (the reportfixture tool's JSON form)."""
    subprocess.run(["reportfixture", "write", "-"], input=json.dumps(list(reports)).encode(), check=True)


class Process:
    """A program in the background. With `ready=True` it is given a descriptor
    (--ready-fd N) and start() returns once it wrote "ready" there."""

    def __init__(self, argv, ready=False, **kw):
        self.argv, self.ready, self.kw, self.proc = list(argv), ready, kw, None

    def start(self):
        if not self.ready:
            self.proc = subprocess.Popen(self.argv, **self.kw)
            return self
        r, w = os.pipe()
        self.proc = subprocess.Popen(self.argv + ["--ready-fd", str(w)], pass_fds=(w,), **self.kw)
        os.close(w)
        # The program closes its end once ready, or by dying: the read ends either way.
        with os.fdopen(r) as ready:
            if not select.select([ready], [], [], 2 * WAIT)[0]:
                self.proc.kill()
                raise AssertionError("%s did not get ready" % self.argv[0])
            assert ready.readline().strip() == "ready", "%s did not start" % self.argv[0]
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGINT, timeout=WAIT):
        """Its exit status; one still running past `timeout` is killed."""
        if self.proc is None:
            return 0
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def start_pdusim(scenario=None):
    """The simulated board on a scenario (its default one without), serving
    once this returns: its Popen."""
    argv = ["pdusim"] + (["--scenario", scenario] if scenario else [])
    return Process(argv, ready=True, stdout=subprocess.DEVNULL).start().proc


def start_system(**env):
    """The system as `make run` starts it (sim/run.d/inside: its start hooks,
    the service list in the sandbox's `services`, the supervisor), up once
    this returns: its Popen, in a session of its own (stop_system ends it).
    `env` adds to the inside script's environment (PDU_RUN_HOOKS, ...)."""
    env = dict(os.environ, PDU_RUN_MAPS="", PDU_RUN_UP_TIMEOUT=str(int(6 * WAIT)),
               PDU_RUN_BEAT_SCALE="%g" % beat(1), **env)
    system = subprocess.Popen([os.path.join(SOURCE, "sim", "run.d", "inside")], env=env, stderr=subprocess.PIPE,
                              text=True, start_new_session=True)
    said = []
    up = threading.Event()

    def read():
        for line in system.stderr:
            said.append(line)
            if line.startswith(("pdu run: up:", "pdu run: not up")):
                up.set()
        up.set()
    threading.Thread(target=read, daemon=True).start()
    up.wait(8 * WAIT)
    assert any(l.startswith("pdu run: up:") for l in said), "".join(said)
    return system


def stop_system(system):
    os.killpg(system.pid, signal.SIGTERM)
    system.wait(timeout=4 * WAIT)


def curl(url, *args, method=None, data=None, cookie=None, token=None, headers=(), insecure=True):
    """Returns (status, headers as a list of (name, value), body)."""
    cmd = ["curl", "-s", "--path-as-is", "-D", "-", "--max-time", "%g" % bound(20)]
    if insecure:
        cmd.append("-k")
    if method:
        cmd += ["-X", method] if method != "HEAD" else ["-I"]
    if data is not None:
        cmd += ["--data-raw", data]
    if cookie:
        cmd += ["-H", "Cookie: " + cookie]
    if token:
        cmd += ["-H", "Cookie: jwt=" + token]
    for h in headers:
        cmd += ["-H", h]
    cmd += list(args) + [url]
    out = subprocess.run(cmd, capture_output=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/"):
        return None, [], out
    status = int(lines[0].split()[1])
    hdrs = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs.append((name.strip().lower(), value.strip()))
    return status, hdrs, body.decode(errors="replace")


def signin_curl(url, data, *args):
    """A sign-in's answer as curl's: one that webd answers 503 (the login
    stack gave no answer in time, as on a loaded machine, or too many
    sign-ins at once) is tried again, as its user would, until WAIT ends."""
    deadline = time.monotonic() + WAIT
    while True:
        answer = curl(url, *args, data=data)
        if answer[0] != 503 or time.monotonic() > deadline:
            return answer


def header(hdrs, name):
    for n, v in hdrs:
        if n == name.lower():
            return v
    return None


if __name__ == "__main__":
    # `e2ekit.py slowness`: the figure, for the shell tests' kit (e2ekit.sh).
    if sys.argv[1:] != ["slowness"]:
        sys.exit("usage: e2ekit.py slowness")
    print("%g" % SLOWNESS)
