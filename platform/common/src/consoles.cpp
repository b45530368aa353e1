// Console sessions and the accounts they belong to (pdu/consoles.h).

#include "pdu/consoles.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pdu/files.h"

namespace {

using Clock = std::chrono::steady_clock;

// A process that has not gone yet is looked at again this often when no
// process descriptor tells of its end (a kernel without them).
constexpr std::chrono::milliseconds kRecheck{20};

std::string entryPath(pid_t pid) { return std::string(PDU_CONSOLES_DIR) + "/" + std::to_string(pid); }

bool pidName(const char* name, pid_t* pid)
{
    const size_t length = std::strlen(name);
    if (length == 0 || length > 9 || std::strspn(name, "0123456789") != length) {
        return false;
    }
    *pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    return *pid > 1;
}

// The process's start time (clock ticks after boot), which tells it from a
// later process of the same pid; 0 when it is not there.
unsigned long long startTime(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char text[1024] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
    if (!close) {
        return 0;
    }
    // Fields after the name: state is the 3rd, the start time the 22nd.
    const char* p = close + 1;
    for (int field = 3; field < 22 && p; ++field) {
        p = std::strchr(p + 1, ' ');
    }
    return p ? std::strtoull(p + 1, nullptr, 10) : 0;
}

// True when the process's real, effective or saved user id is uid (the ids
// the account tools look at).
bool runsAs(pid_t pid, uid_t uid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) {
        return false;
    }
    char line[256];
    bool match = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long real = 0, effective = 0, saved = 0;
        if (std::sscanf(line, "Uid: %lu %lu %lu", &real, &effective, &saved) == 3) {
            match = real == uid || effective == uid || saved == uid;
            break;
        }
    }
    std::fclose(f);
    return match;
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// One process being ended: its descriptor (when the kernel has them) keeps
// it apart from a later process of the same pid.
struct Watched {
    pid_t pid = 0;
    unsigned long long started = 0;
    int fd = -1;
    bool gone = false;
};

// Opens the process and checks that it is still the one meant (its start
// time, or for started 0 any process of uid); false when it has gone.
bool watch(pid_t pid, unsigned long long started, uid_t uid, Watched* out)
{
    out->pid = pid;
    out->fd = pidfdOpen(pid);
    if (out->fd < 0 && errno == ESRCH) {
        return false;
    }
    out->started = startTime(pid);
    if (out->started == 0 || (started != 0 && out->started != started) || (started == 0 && !runsAs(pid, uid))) {
        if (out->fd >= 0) {
            close(out->fd);
        }
        out->fd = -1;
        return false;
    }
    return true;
}

void signalWatched(const Watched& w, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (w.fd >= 0) {
        syscall(SYS_pidfd_send_signal, w.fd, signal, nullptr, 0);
        return;
    }
#endif
    if (startTime(w.pid) == w.started) {
        kill(w.pid, signal);
    }
}

// Waits until every watched process has gone or until the deadline; true
// when all have gone.
bool waitGone(std::vector<Watched>& watched, Clock::time_point deadline)
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Watched*> polled;
        bool unwatched = false;
        for (Watched& w : watched) {
            if (w.gone) {
                continue;
            }
            if (w.fd < 0) {
                w.gone = startTime(w.pid) != w.started;
                unwatched = unwatched || !w.gone;
                continue;
            }
            fds.push_back(pollfd{w.fd, POLLIN, 0});
            polled.push_back(&w);
        }
        if (fds.empty() && !unwatched) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        if (unwatched && wait > kRecheck) {
            wait = kRecheck;
        }
        const int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (n < 0 && errno != EINTR) {
            return false;
        }
        for (size_t i = 0; i < fds.size() && n > 0; ++i) {
            if (fds[i].revents != 0) {
                polled[i]->gone = true;
            }
        }
    }
}

void closeWatched(std::vector<Watched>& watched)
{
    for (Watched& w : watched) {
        if (w.fd >= 0) {
            close(w.fd);
        }
    }
}

// The account's processes now, but ours and those already watched.
void watchAccountProcesses(uid_t uid, std::vector<Watched>* watched)
{
    DIR* proc = opendir("/proc");
    if (!proc) {
        return;
    }
    while (const dirent* e = readdir(proc)) {
        pid_t pid = 0;
        if (!pidName(e->d_name, &pid) || pid == getpid() || !runsAs(pid, uid)) {
            continue;
        }
        bool known = false;
        for (const Watched& w : *watched) {
            known = known || (w.pid == pid && !w.gone);
        }
        Watched w;
        if (!known && watch(pid, 0, uid, &w)) {
            watched->push_back(w);
        }
    }
    closedir(proc);
}

bool readEntry(pid_t pid, unsigned long long* started, uid_t* uid, std::string* mark)
{
    char text[128] = {};
    if (pdu_file_read(entryPath(pid).c_str(), text, sizeof text - 1) <= 0) {
        return false;
    }
    text[std::strcspn(text, "\n")] = '\0';
    unsigned long long s = 0;
    unsigned long u = 0;
    int used = 0;
    if (std::sscanf(text, "%llu %lu%n", &s, &u, &used) != 2) {
        return false;
    }
    *started = s;
    *uid = static_cast<uid_t>(u);
    const char* rest = text + used;
    *mark = *rest == ' ' ? rest + 1 : rest;
    return true;
}

}  // namespace

int consoleSessionRegister(uid_t uid, const char* mark)
{
    if (!pduPrivateDirReady(PDU_CONSOLES_DIR)) {
        return -1;
    }
    const std::string m = mark ? mark : "";
    if (m.find_first_of("\n") != std::string::npos) {
        return -1;
    }
    const std::string line = std::to_string(startTime(getpid())) + " " + std::to_string(uid) + " " + m + "\n";
    return pduFileReplaceLocked(entryPath(getpid()).c_str(), line.data(), line.size()) == 0 ? 0 : -1;
}

void consoleSessionUnregister() { unlink(entryPath(getpid()).c_str()); }

bool consoleSessionListed(uid_t uid, const char* mark)
{
    unsigned long long started = 0;
    uid_t listed = 0;
    std::string listedMark;
    return readEntry(getpid(), &started, &listed, &listedMark) && listed == uid && listedMark == (mark ? mark : "") &&
        started == startTime(getpid());
}

int consoleSessionsEnd(uid_t uid, const char* mark, bool allProcesses)
{
    const std::string wanted = mark ? mark : "";
    const auto start = Clock::now();
    std::vector<Watched> sessions;
    if (DIR* dir = opendir(PDU_CONSOLES_DIR)) {
        while (const dirent* e = readdir(dir)) {
            pid_t pid = 0;
            unsigned long long started = 0;
            uid_t listed = 0;
            std::string listedMark;
            if (!pidName(e->d_name, &pid) || pid == getpid() || !readEntry(pid, &started, &listed, &listedMark)) {
                continue;
            }
            Watched w;
            if (!watch(pid, started, 0, &w)) {
                unlink(entryPath(pid).c_str());  // stale: its session has gone
                continue;
            }
            if (listed != uid || listedMark != wanted) {
                if (w.fd >= 0) close(w.fd);
                continue;
            }
            signalWatched(w, SIGTERM);
            sessions.push_back(w);
        }
        closedir(dir);
    }
    const size_t ended = sessions.size();
    // A session leaves at once; one held in a command (a program it waits
    // for) is killed. The SSH server's process of a login follows its
    // session when it has sent the last output.
    bool done = waitGone(sessions, start + kConsoleEndWait / 3);
    if (!done) {
        for (const Watched& w : sessions) {
            if (!w.gone) signalWatched(w, SIGKILL);
        }
        done = waitGone(sessions, start + kConsoleEndWait / 2);
    }
    closeWatched(sessions);
    if (done && allProcesses) {
        std::vector<Watched> others;
        watchAccountProcesses(uid, &others);
        done = waitGone(others, start + kConsoleEndWait * 2 / 3);
        for (int signal : {SIGTERM, SIGKILL}) {
            if (done) {
                break;
            }
            watchAccountProcesses(uid, &others);
            for (const Watched& w : others) {
                if (!w.gone) signalWatched(w, signal);
            }
            done = waitGone(others, signal == SIGTERM ? start + kConsoleEndWait * 5 / 6 : start + kConsoleEndWait);
        }
        closeWatched(others);
        if (done) {
            // What started meanwhile (a sign-in under way) is not waited for.
            std::vector<Watched> late;
            watchAccountProcesses(uid, &late);
            for (const Watched& w : late) {
                signalWatched(w, SIGKILL);
            }
            done = waitGone(late, Clock::now() + kConsoleEndWait / 4);
            closeWatched(late);
        }
    }
    if (!done) {
        syslog(LOG_ERR, "Console sessions of uid %u did not end", static_cast<unsigned>(uid));
        return -1;
    }
    return static_cast<int>(ended);
}
