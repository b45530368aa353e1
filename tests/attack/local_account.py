"""The other local account's side of local_account_test.py: run as the user
scripts' account (not root), it does what any program of that account could.

Commands, one a line on standard input; each answers one line of JSON:
  plant {"names": [[path, kind], ...], "victims": [path, ...], "sems": [name, ...],
         "queues": [name, ...], "shm": [[id, size], ...]}
      puts a link (to a victim), a file of its own (held locked), a FIFO or a
      folder (with a file inside) at each path it may, or a file of its own
      that is empty ("empty") or of a semaphore's size ("semsize");
      semaphores, queues and report segments of its own at the services'
      names, open to everyone.
  attack {"names": [[path, kind], ...], "victims": [...]}
      from now on, until "report": takes every lock it can open (record and
      whole-file locks) under /tmp, /run, /dev/shm and /dev/mqueue, drains and
      posts every heartbeat semaphore it can open, and plants again at every
      name that is free.
  rotate
      while attacking: the next kind at every name, so that over four turns
      each name has had a link, a file, a FIFO and a folder of the
      account's; what it planted there before makes way.
  derive {"folders": [path, ...], "suffixes": [text, ...], "victims": [path, ...]}
      from now on, until "report": whenever a name another account made
      appears in one of the folders, puts a link to a victim at that name
      with each suffix ("<name>.part"), where a program handed the name
      may write.
  fill {"folders": [path, ...], "keep": bool}
      fills the file system of each folder: one file as large as it gets,
      then empty files until no more can be made (its bytes, then its
      inodes), all in <folder>/local-account-fill. Answers how many files.
      With "keep", from now on, until "report": processes take whatever
      room comes free there again, its bytes and its inodes (only its bytes
      with "keep": "bytes"), as a script writing files in a loop.
  loop {"names": [[path, kind], ...], "every": seconds}
      from now on, until "report": a process per name puts a FIFO ("fifo")
      or a folder ("dir") there again as soon as the name is free, as fast
      as it can; with "every", one process looks at every name that often
      and puts the kind there (any kind "plant" knows) where it is free.
  flood {"paths": [path, ...], "size": n}
      from now on, until "report": a process per path sends datagrams of n
      bytes (a login on LAN 0 when n is 53) as fast as the socket takes them.
  report
      what it could open, lock or drain that it did not make itself, how
      often the loops planted and how many datagrams the floods sent.
"""
import ctypes
import errno
import fcntl
import json
import os
import signal
import socket
import stat
import sys
import threading

libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
libc.sem_wait.argtypes = [ctypes.c_void_p]
libc.sem_post.argtypes = [ctypes.c_void_p]
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
IPC_CREAT = 0o1000
ROOTS = ("/tmp", "/run", "/dev/shm", "/dev/mqueue")

held = []  # descriptors kept open (and locked) until the end
# A semaphore's size in the C library (sem_t: four words).
SEM_SIZE = 4 * ctypes.sizeof(ctypes.c_void_p)
planted = set()
KINDS = ("link", "file", "fifo", "dir")
turn = [0]  # kinds move on by one at each rotate
reached = {"locked": [], "semaphores": [], "drained": 0, "planted": [], "derived": 0, "seen": 0, "looped": 0,
           "flooded": 0, "refilled": 0}
REFILLERS = 2  # processes a folder that take again what room comes free
helpers = []  # (pid, pipe to read its count from, what it counts) of the loops and floods
lock = threading.Lock()
stop = threading.Event()
threads = []


def answer(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def turned(kind):
    return KINDS[(KINDS.index(kind) + turn[0]) % len(KINDS)] if kind in KINDS else kind


def plant_one(path, kind, victims, index):
    """True when something of ours now stands at path."""
    kind = turned(kind)
    try:
        if kind == "link":
            os.symlink(victims[index % len(victims)], path)
        elif kind == "file":
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
            os.fchmod(fd, 0o666)
            os.write(fd, b"planted by another account\n")
            fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            held.append(fd)
        elif kind in ("empty", "semsize"):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
            os.fchmod(fd, 0o666)
            if kind == "semsize":
                os.write(fd, bytes(SEM_SIZE))
            os.close(fd)
        elif kind == "fifo":
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        elif kind == "dir":
            os.mkdir(path, 0o777)
            os.chmod(path, 0o777)
            with open(os.path.join(path, "inside"), "w") as f:
                f.write("planted\n")
        planted.add(path)
        return True
    except OSError:
        return False  # not ours to make (a folder of root's, or taken)


def plant(request):
    done = []
    for i, (path, kind) in enumerate(request.get("names", [])):
        if plant_one(path, kind, request["victims"], i):
            done.append(path)
    old = os.umask(0)
    for name in request.get("sems", []):
        if libc.sem_open(name.encode(), os.O_CREAT | os.O_EXCL, 0o666, 0):
            done.append("sem " + name)
    for name in request.get("queues", []):
        try:
            os.close(os.open("/dev/mqueue/" + name.lstrip("/"), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
            done.append("queue " + name)
        except OSError:
            pass
    for ident, size in request.get("shm", []):
        key = libc.ftok(b"/tmp", ident)
        if key != -1 and libc.shmget(key, size, IPC_CREAT | 0o666) >= 0:
            done.append("shm %d" % ident)
    os.umask(old)
    reached["planted"] += done
    return {"planted": done}


def try_lock(path):
    """Opens and locks what it can at path; the descriptor stays open."""
    try:
        st = os.lstat(path)
    except OSError:
        return
    if not stat.S_ISREG(st.st_mode) or st.st_uid == os.getuid() or path in planted:
        return
    for flags in (os.O_RDWR, os.O_RDONLY):
        try:
            fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        got = []
        for how, name in ((lambda: fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB), "record"),
                          (lambda: fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB), "whole")):
            try:
                how()
                got.append(name)
            except OSError:
                pass
        if got:
            held.append(fd)
            with lock:
                entry = "%s (%s)" % (path, "+".join(got))
                if entry not in reached["locked"]:
                    reached["locked"].append(entry)
        else:
            os.close(fd)
        return


def heartbeats(sems):
    """Opens every heartbeat it can that it has not opened yet: (name, handle) of each."""
    got = []
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return got
    for n in names:
        if not n.startswith("sem.") or n in sems:
            continue
        # Its own ones too: a service that took a planted one posts there.
        handle = libc.sem_open(("/" + n[4:]).encode(), 0, 0, 0)
        if handle:
            sems[n] = handle
            got.append((n, handle))
            try:
                theirs = os.lstat("/dev/shm/" + n).st_uid != os.getuid()
            except OSError:
                theirs = False
            if theirs:
                with lock:
                    reached["semaphores"].append(n)
    return got


def rotate(request):
    """The next kind at each name of ours; returns how many were planted."""
    with lock:
        turn[0] += 1
    done = 0
    for i, (path, kind) in enumerate(request.get("names", [])):
        if path in planted and os.path.lexists(path):
            try:
                st = os.lstat(path)
                if st.st_uid != os.getuid():
                    continue  # root's now: not ours to take away
                if stat.S_ISDIR(st.st_mode):
                    for inner in os.listdir(path):
                        os.unlink(os.path.join(path, inner))
                    os.rmdir(path)
                else:
                    os.unlink(path)
            except OSError:
                continue
        if not os.path.lexists(path) and plant_one(path, kind, request["victims"], i):
            done += 1
    return {"rotated": done, "turn": turn[0]}


def attack(request):
    def locks():
        while not stop.is_set():
            for root in ROOTS:
                for folder, dirs, files in os.walk(root):
                    for f in files:
                        try_lock(os.path.join(folder, f))
            for i, (path, kind) in enumerate(request.get("names", [])):
                if not os.path.lexists(path):
                    plant_one(path, kind, request["victims"], i + 1)
            stop.wait(0.2)

    def take(handle):
        # Waits on the semaphore, so every post is taken the moment it is made.
        while libc.sem_wait(handle) == 0:
            with lock:
                reached["drained"] += 1

    def drain():
        sems = {}
        while not stop.is_set():
            for name, handle in heartbeats(sems):
                # Never joined: it waits in sem_wait for good.
                threading.Thread(target=take, args=(handle,), daemon=True).start()
            stop.wait(0.2)

    for body in (locks, drain):
        threads.append(threading.Thread(target=body, daemon=True))
        threads[-1].start()
    return {"attacking": True}


def derive(request):
    def watch():
        seen = set()
        me = os.getuid()
        while not stop.is_set():
            for folder in request["folders"]:
                try:
                    entries = list(os.scandir(folder))
                except OSError:
                    continue
                for e in entries:
                    if e.path in seen or e.path in planted:
                        continue
                    try:
                        if e.stat(follow_symlinks=False).st_uid == me:
                            continue
                    except OSError:
                        continue
                    seen.add(e.path)
                    with lock:
                        reached["seen"] += 1
                    for i, suffix in enumerate(request["suffixes"]):
                        try:
                            os.symlink(request["victims"][i % len(request["victims"])], e.path + suffix)
                            planted.add(e.path + suffix)
                            with lock:
                                reached["derived"] += 1
                        except OSError:
                            pass

    threads.append(threading.Thread(target=watch, daemon=True))
    threads[-1].start()
    return {"deriving": True}


def fill(request):
    made = 0
    for folder in request["folders"]:
        into = os.path.join(folder, "local-account-fill")
        os.makedirs(into, exist_ok=True)
        try:
            with open(os.path.join(into, "big"), "ab") as f:
                block = b"\0" * 65536
                while True:
                    f.write(block)
                    f.flush()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        while True:
            try:
                os.close(os.open(os.path.join(into, "%d" % made), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                made += 1
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
                break
    # Several takers, one a folder, so that room a root process frees is
    # taken before it can use it whenever the timing lets the account win.
    bytes_only = request.get("keep") == "bytes"
    for taker in range(REFILLERS if request.get("keep") else 0):
        for folder in request["folders"]:
            def refill(count, folder=folder, taker=taker):
                grow = os.open(os.path.join(folder, "local-account-fill", "big"), os.O_WRONLY | os.O_APPEND)
                page = b"\0" * 4096
                while True:
                    try:
                        if bytes_only:
                            raise OSError(errno.ENOSPC, "only bytes")
                        os.close(os.open(os.path.join(folder, "local-account-fill", "r%d-%d" % (taker, count[0])),
                                         os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                        count[0] += 1
                    except OSError:
                        try:
                            os.write(grow, page)
                            count[0] += 1
                        except OSError:
                            pass
            beside(refill, "refilled")
    return {"files": made}


def beside(body, counts):
    """Runs body(count) in a process of its own until report; its count
    adds to reached[counts]."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        count = [0]
        signal.signal(signal.SIGTERM, lambda *_: (os.write(w, b"%d" % count[0]), os._exit(0)))
        body(count)
        os._exit(0)
    os.close(w)
    helpers.append((pid, r, counts))


def loop(request):
    if "every" in request:
        def keep(count):
            while True:
                for path, kind in request["names"]:
                    if not os.path.lexists(path) and plant_one(path, kind, request.get("victims", ["/"]), 0):
                        count[0] += 1
                stop.wait(request["every"])
        beside(keep, "looped")
        return {"looping": len(request["names"])}
    for path, kind in request["names"]:
        def plant(count, path=path, kind=kind):
            make = os.mkdir if kind == "dir" else os.mkfifo
            while True:
                try:
                    make(path, 0o777)
                    count[0] += 1
                except OSError:
                    pass
        beside(plant, "looped")
    return {"looping": len(request["names"])}


def flood(request):
    size = request["size"]
    data = bytearray(size)
    if size == 53:
        data[0], data[1], data[2:7] = 0, 1, b"flood"
    for path in request["paths"]:
        def send(count, path=path):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            while True:
                try:
                    s.sendto(bytes(data), path)
                    count[0] += 1
                except OSError:
                    pass
        beside(send, "flooded")
    return {"flooding": len(request["paths"])}


def helpers_end():
    for pid, r, counts in helpers:
        os.kill(pid, signal.SIGTERM)
        count = os.read(r, 32)
        os.waitpid(pid, 0)
        os.close(r)
        reached[counts] += int(count or b"0")
    helpers.clear()


def main():
    assert os.getuid() != 0, "the other account must not be root"
    for line in sys.stdin:
        word, _, rest = line.strip().partition(" ")
        if word == "plant":
            answer(plant(json.loads(rest)))
        elif word == "attack":
            answer(attack(json.loads(rest)))
        elif word == "derive":
            answer(derive(json.loads(rest)))
        elif word == "rotate":
            answer(rotate(json.loads(rest)))
        elif word == "fill":
            answer(fill(json.loads(rest)))
        elif word == "loop":
            answer(loop(json.loads(rest)))
        elif word == "flood":
            answer(flood(json.loads(rest)))
        elif word == "report":
            stop.set()
            for t in threads:
                t.join()
            helpers_end()
            with lock:
                answer(reached)
            return


if __name__ == "__main__":
    main()
