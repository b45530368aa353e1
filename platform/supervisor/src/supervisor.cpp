#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "pdu/files.h"

extern char** environ;

namespace sup {

namespace {

Clock::time_point after(Clock::time_point from, double seconds)
{
    return from + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<Seconds>(b - a).count();
}

// The program file for a name: an absolute path as it stands, a bare name
// looked up on PATH the way execvp would. Empty when nothing fits.
std::string resolveProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(pos, end - pos);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        pos = end + 1;
    }
    return {};
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exited status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended, status " + std::to_string(status);
}

// Reads and parses the list file under its shared lock.
bool readList(const std::string& path, ServiceList& list, std::vector<std::string>& problems, std::string& error)
{
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path.c_str());
    if (rc != PDU_FILE_OK) {
        error = rc == PDU_FILE_DEFAULTS ? std::string("no such file") : "read error " + std::to_string(rc);
        jsonReadSessionClose(&session);
        return false;
    }
    bool ok = false;
    if (!session.root) {
        error = "not JSON";
    } else if (!parseServiceList(session.root, list, problems)) {
        error = problems.empty() ? "not a service list" : problems.back();
        problems.pop_back();
    } else {
        ok = true;
    }
    jsonReadSessionClose(&session);
    return ok;
}

}  // namespace

Supervisor::Supervisor(std::string listPath, Timing timing) : listPath_(std::move(listPath)), t_(timing) {}

Supervisor::~Supervisor()
{
    for (auto& p : procs_) {
        heartBeatDeinit(p->beat);
    }
    if (sigFd_ >= 0) {
        close(sigFd_);
    }
}

bool Supervisor::setupSignals()
{
    // A shell starts background commands with SIGINT ignored, and an ignored
    // signal is dropped before signalfd could see it: take them back first.
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs) {
        signal(s, SIG_DFL);
        sigaddset(&set, s);
    }
    signal(SIGPIPE, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        syslog(LOG_ERR, "Can't block signals: %m");
        return false;
    }
    sigFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd_ < 0) {
        syslog(LOG_ERR, "Can't open signal descriptor: %m");
        return false;
    }
    // Services that leave children behind: those are reaped here rather
    // than left as zombies.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

int Supervisor::run()
{
    if (!setupSignals()) {
        return 1;
    }
    syslog(LOG_INFO, "supervisor started, service list %s", listPath_.c_str());
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!shuttingDown_) {
            if (now >= nextListCheck_) {
                checkList(now, false);
            }
            advanceStartQueue(now);
            for (auto& p : procs_) {
                if (p->state == State::Waiting && now >= p->restartAt) {
                    if (!start(*p, now)) {
                        scheduleRestart(*p, now, true);
                    }
                }
            }
            checkBeats(now);
        }
        escalate(now);
        if (shuttingDown_ && !anyAlive()) {
            break;
        }
        if (shuttingDown_ && now >= giveUpAt_) {
            // Only a process stuck in the kernel survives SIGKILL this long.
            for (auto& p : procs_) {
                if (p->state == State::Stopping) {
                    syslog(LOG_ERR, "%s (pid %d) survives SIGKILL; leaving it", p->label.c_str(), p->pid);
                }
            }
            break;
        }
        struct pollfd pfd {
            sigFd_, POLLIN, 0
        };
        int rc = poll(&pfd, 1, pollTimeoutMs(Clock::now()));
        if (rc > 0) {
            handleSignals();
        }
    }
    syslog(LOG_INFO, "all services stopped; supervisor exits");
    return 0;
}

void Supervisor::handleSignals()
{
    struct signalfd_siginfo info;
    bool reload = false;
    while (read(sigFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
        case SIGCHLD: break;  // reaped below in any case
        case SIGHUP: reload = true; break;
        default:
            if (!shuttingDown_) {
                syslog(LOG_INFO, "signal %u received; stopping all services", info.ssi_signo);
                beginShutdown(Clock::now());
            }
            break;
        }
    }
    reap();
    if (reload && !shuttingDown_) {
        syslog(LOG_INFO, "SIGHUP: reading the service list again");
        checkList(Clock::now(), true);
    }
}

Supervisor::Proc* Supervisor::find(pid_t pid)
{
    for (auto& p : procs_) {
        if (p->pid == pid && (p->state == State::Running || p->state == State::Stopping)) {
            return p.get();
        }
    }
    return nullptr;
}

void Supervisor::reap()
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        if (Proc* p = find(pid)) {
            ended(*p, status, Clock::now());
        }
        // Anything else is an orphan handed to us as sub-reaper: just reaped.
    }
}

void Supervisor::ended(Proc& p, int status, Clock::time_point now)
{
    // Whatever the service left in its process group goes with it, so a
    // restarted copy never meets a stray child holding its sockets.
    kill(-p.pid, SIGKILL);
    const bool expected = p.state == State::Stopping;
    syslog(expected ? LOG_INFO : LOG_WARNING, "%s %s; pid %d ran %.1f s", p.label.c_str(),
           describeStatus(status).c_str(), p.pid, secondsBetween(p.startedAt, now));
    p.pid = -1;
    if (gate_ == &p) {
        gate_ = nullptr;
    }
    if (!expected) {
        scheduleRestart(p, now, true);
        return;
    }
    switch (p.after) {
    case After::Restart: scheduleRestart(p, now, true); break;
    case After::StartNow:
        p.state = State::Idle;
        p.quickFailures = 0;
        if (!shuttingDown_ && !start(p, now)) {
            scheduleRestart(p, now, true);
        }
        break;
    case After::Idle: p.state = State::Idle; break;
    case After::Drop:
        p.state = State::Idle;
        forget(&p);
        break;
    }
}

void Supervisor::scheduleRestart(Proc& p, Clock::time_point now, bool failed)
{
    if (shuttingDown_ || !p.inList || !p.cfg.enabled) {
        p.state = State::Idle;
        return;
    }
    if (failed) {
        // A run that lasted long enough ends a crash loop; a start that
        // never happened counts as a quick failure.
        bool stable = secondsBetween(p.startedAt, now) >= t_.stableRun;
        p.quickFailures = stable ? 1 : p.quickFailures + 1;
    }
    double delay = restartDelay_;
    if (p.quickFailures > t_.quickFailuresFree) {
        double cap = std::max(restartDelay_, t_.maxBackoff);
        double base = std::max(restartDelay_, 0.1);
        delay = std::min(cap, base * std::pow(2.0, p.quickFailures - t_.quickFailuresFree));
        syslog(LOG_WARNING, "restarting %s in %.1f s (%d quick failures in a row)", p.label.c_str(), delay,
               p.quickFailures);
    } else {
        syslog(LOG_INFO, "restarting %s in %.1f s", p.label.c_str(), delay);
    }
    p.state = State::Waiting;
    p.restartAt = after(now, delay);
}

bool Supervisor::drain(Proc& p, Clock::time_point now)
{
    bool got = false;
    while (p.beat && sem_trywait(p.beat) == 0) {
        got = true;
    }
    if (got) {
        if (!p.beatSeen && p.state == State::Running) {
            // Started is not up: a service that never posts is restarted.
            syslog(LOG_INFO, "%s is up: first heartbeat %.1f s after its start, pid %d", p.label.c_str(),
                   secondsBetween(p.startedAt, now), p.pid);
        }
        p.beatSeen = true;
        p.lastBeat = now;
    }
    return got;
}

// A heartbeat that could not be opened (another account filled /dev/shm
// before it was made) is tried again, and the service watched from then on.
// At a start (again) it is opened anew, through the step the service
// takes, and the one held let go: the file at the name may no longer be the one
// held (removed, and another account's put there, while the service was
// down), and a service that posts into another would be taken for hung.
void Supervisor::openBeat(Proc& p, Clock::time_point now, bool again)
{
    HeartbeatSemaphore* held = p.beat;
    if (!again && (held || now < p.nextBeatOpen)) {
        return;
    }
    p.nextBeatOpen = after(now, t_.beatOpenRetry);
    p.beat = heartBeatInit(p.cfg.name.c_str());
    heartBeatDeinit(held);
    if (p.beat && !held) {
        syslog(LOG_INFO, "heartbeat of %s opened; watched from now", p.label.c_str());
        p.lastBeat = now;
        p.nextBeatCheck = now;
    }
}

bool Supervisor::start(Proc& p, Clock::time_point now)
{
    p.startedAt = now;
    p.killed = false;
    std::string program = resolveProgram(p.cfg.name);
    if (program.empty()) {
        syslog(LOG_ERR, "Can't start %s: not found on PATH", p.cfg.name.c_str());
        return false;
    }

    // Everything the child needs is built before the fork.
    std::vector<std::string> argStore;
    argStore.push_back(p.cfg.name);
    argStore.insert(argStore.end(), p.cfg.args.begin(), p.cfg.args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool overridden =
            std::any_of(p.cfg.env.begin(), p.cfg.env.end(), [&](const auto& kv) { return kv.first == key; });
        if (!overridden) {
            envStore.push_back(std::move(entry));
        }
    }
    for (const auto& [key, val] : p.cfg.env) {
        envStore.push_back(key + "=" + val);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        syslog(LOG_ERR, "Can't start %s: pipe: %m", p.label.c_str());
        return false;
    }
    openBeat(p, now, true);
    // Old posts (from a copy that just died) must not count for the new one.
    drain(p, now);
    p.beatSeen = false;

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Can't start %s: fork: %m", p.label.c_str());
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        // Own process group: the terminal's Ctrl-C and our group kill reach
        // each service separately. A supervisor that dies takes them along.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            if (devnull != STDIN_FILENO) {
                close(devnull);
            }
        }
        execve(program.c_str(), argv.data(), envp.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so a group kill right away cannot miss
    close(report[1]);
    int err = 0;
    ssize_t got;
    do {
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        waitpid(pid, &status, 0);
        syslog(LOG_ERR, "Can't start %s (%s): %s", p.label.c_str(), program.c_str(), strerror(err));
        return false;
    }
    p.pid = pid;
    p.state = State::Running;
    p.lastBeat = now;
    p.nextBeatCheck = now;
    syslog(LOG_INFO, "started %s pid %d", p.label.c_str(), pid);
    return true;
}

void Supervisor::stop(Proc& p, After what, double grace, Clock::time_point now)
{
    p.after = what;
    switch (p.state) {
    case State::Running:
        kill(p.pid, SIGINT);
        p.state = State::Stopping;
        p.killAt = after(now, grace);
        break;
    case State::Stopping: p.killAt = std::min(p.killAt, after(now, grace)); break;
    case State::Idle:
    case State::Waiting:
        p.state = State::Idle;
        if (what == After::Drop) {
            forget(&p);
        } else if (what == After::StartNow && !shuttingDown_ && !start(p, now)) {
            scheduleRestart(p, now, true);
        }
        break;
    }
}

void Supervisor::checkBeats(Clock::time_point now)
{
    for (auto& ptr : procs_) {
        Proc& p = *ptr;
        if (p.state == State::Running && p.cfg.hb > 0) {
            openBeat(p, now);
        }
        if (p.state != State::Running || !p.beat || p.cfg.hb <= 0 || now < p.nextBeatCheck) {
            continue;
        }
        drain(p, now);
        // A supervisor that was not scheduled for a good part of hb (a loaded
        // or paused machine) cannot tell a hung service from a starved one:
        // that wait does not count.
        if (secondsBetween(p.nextBeatCheck, now) > p.cfg.hb / 2) {
            p.lastBeat = now;
        }
        p.nextBeatCheck = after(now, std::clamp(p.cfg.hb / 4, t_.beatCheckMin, t_.beatCheckMax));
        // The warm-up only delays the first judgement; posts during it count.
        Clock::time_point deadline = after(std::max(after(p.startedAt, p.cfg.warmup), p.lastBeat), p.cfg.hb);
        if (now > deadline) {
            syslog(LOG_WARNING, "%s missed heartbeat: nothing posted for %.1f s (hb %.1f s), pid %d", p.label.c_str(),
                   secondsBetween(p.beatSeen ? p.lastBeat : p.startedAt, now), p.cfg.hb, p.pid);
            stop(p, After::Restart, t_.stopGrace, now);
        }
    }
}

void Supervisor::escalate(Clock::time_point now)
{
    for (auto& p : procs_) {
        if (p->state == State::Stopping && !p->killed && now >= p->killAt) {
            syslog(LOG_WARNING, "%s (pid %d) did not end after SIGINT; killing it", p->label.c_str(), p->pid);
            kill(-p->pid, SIGKILL);
            kill(p->pid, SIGKILL);
            p->killed = true;
        }
    }
}

void Supervisor::beginShutdown(Clock::time_point now)
{
    shuttingDown_ = true;
    giveUpAt_ = after(now, t_.shutdownWait + t_.stopGrace);
    startQueue_.clear();
    gate_ = nullptr;
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
        stop(**it, After::Idle, t_.shutdownWait, now);
    }
}

bool Supervisor::anyAlive() const
{
    return std::any_of(procs_.begin(), procs_.end(),
                       [](const auto& p) { return p->state == State::Running || p->state == State::Stopping; });
}

int Supervisor::pollTimeoutMs(Clock::time_point now) const
{
    Clock::time_point next = after(now, t_.maxSleep);
    if (!shuttingDown_) {
        next = std::min(next, nextListCheck_);
        // The gate matters only while services wait behind it; a gate left
        // over after the last start must not turn the wait into a spin.
        if (gate_ && !startQueue_.empty()) {
            next = std::min(next, gateUntil_);
        }
    }
    for (const auto& p : procs_) {
        if (p->state == State::Running && p->beat && p->cfg.hb > 0 && !shuttingDown_) {
            next = std::min(next, p->nextBeatCheck);
        } else if (p->state == State::Running && p->cfg.hb > 0 && !shuttingDown_) {
            next = std::min(next, p->nextBeatOpen);
        } else if (p->state == State::Waiting && !shuttingDown_) {
            next = std::min(next, p->restartAt);
        } else if (p->state == State::Stopping && !p->killed) {
            next = std::min(next, p->killAt);
        }
    }
    if (gate_ && gate_->beat && !shuttingDown_ && !startQueue_.empty()) {
        next = std::min(next, after(now, t_.beatCheckMin * 5));
    }
    double ms = std::ceil(secondsBetween(now, next) * 1000.0);
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

void Supervisor::advanceStartQueue(Clock::time_point now)
{
    while (!startQueue_.empty()) {
        if (gate_) {
            // The next service waits until the one before has posted its
            // first heartbeat (its endpoints exist by then) or the gate ends.
            if (gate_->state == State::Running) {
                drain(*gate_, now);
            }
            if (gate_->state == State::Running && !gate_->beatSeen && now < gateUntil_) {
                return;
            }
            gate_ = nullptr;
        }
        Proc* p = startQueue_.front();
        startQueue_.pop_front();
        if (!p->inList || !p->cfg.enabled || p->state != State::Idle) {
            continue;
        }
        if (!start(*p, now)) {
            scheduleRestart(*p, now, true);
            continue;
        }
        if (p->beat && p->cfg.hb > 0) {
            gate_ = p;
            gateUntil_ = after(now, std::min(t_.startGate, p->cfg.warmup + p->cfg.hb));
        }
    }
}

void Supervisor::forget(Proc* p)
{
    if (gate_ == p) {
        gate_ = nullptr;
    }
    startQueue_.erase(std::remove(startQueue_.begin(), startQueue_.end(), p), startQueue_.end());
    auto it = std::find_if(procs_.begin(), procs_.end(), [p](const auto& q) { return q.get() == p; });
    if (it != procs_.end()) {
        heartBeatDeinit((*it)->beat);
        procs_.erase(it);
    }
}

void Supervisor::checkList(Clock::time_point now, bool force)
{
    nextListCheck_ = after(now, t_.listPoll);
    struct stat st {};
    if (stat(listPath_.c_str(), &st) != 0) {
        if (!listMissingLogged_) {
            syslog(LOG_ERR, "Can't read service list %s: %m; %s", listPath_.c_str(),
                   listKnown_ ? "keeping the running services" : "waiting for it");
            listMissingLogged_ = true;
        }
        listStamp_ = FileStamp{};
        return;
    }
    listMissingLogged_ = false;
    FileStamp stamp{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                    static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec,
                    static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
    if (stamp == listStamp_ && !force) {
        return;
    }
    listStamp_ = stamp;
    ServiceList list;
    std::vector<std::string> problems;
    std::string error;
    bool ok = readList(listPath_, list, problems, error);
    for (const auto& problem : problems) {
        syslog(LOG_WARNING, "service list %s: %s", listPath_.c_str(), problem.c_str());
    }
    if (!ok) {
        syslog(LOG_ERR, "Can't use service list %s: %s; %s", listPath_.c_str(), error.c_str(),
               listKnown_ ? "keeping the running services" : "waiting for a usable one");
        return;
    }
    syslog(LOG_INFO, "%s service list %s: %zu services, restart delay %.1f s", listKnown_ ? "changed" : "read",
           listPath_.c_str(), list.modules.size(), list.restartDelay);
    listKnown_ = true;
    applyList(std::move(list), now);
}

void Supervisor::applyList(ServiceList list, Clock::time_point now)
{
    restartDelay_ = list.restartDelay;
    std::vector<std::unique_ptr<Proc>> next;
    std::vector<Proc*> fresh;
    for (auto& m : list.modules) {
        std::string label = baseName(m.name);
        auto it = std::find_if(procs_.begin(), procs_.end(), [&](const auto& p) { return p->label == label; });
        if (it == procs_.end()) {
            auto p = std::make_unique<Proc>();
            p->cfg = std::move(m);
            p->label = label;
            p->beat = heartBeatInit(p->cfg.name.c_str());
            if (!p->beat) {
                syslog(LOG_ERR, "Can't open the heartbeat of %s: %m; it runs unwatched", label.c_str());
                p->nextBeatOpen = after(now, t_.beatOpenRetry);
            }
            fresh.push_back(p.get());
            next.push_back(std::move(p));
            continue;
        }
        std::unique_ptr<Proc> p = std::move(*it);
        procs_.erase(it);
        const bool returning = !p->inList;  // removed earlier, still stopping
        const bool relaunch = !p->cfg.sameLaunch(m);
        p->inList = true;
        if (p->state == State::Running && (p->cfg.hb != m.hb || p->cfg.warmup != m.warmup)) {
            // New heartbeat times count from now, not from the start: a
            // service watched only from now on must get its full hb.
            p->lastBeat = now;
            p->nextBeatCheck = now;
        }
        p->cfg = std::move(m);  // hb and warmup take effect at once
        Proc& q = *p;
        next.push_back(std::move(p));
        if (!q.cfg.enabled) {
            if (q.state == State::Running) {
                syslog(LOG_INFO, "%s disabled in the list; stopping it", q.label.c_str());
            }
            stop(q, After::Idle, t_.stopGrace, now);
        } else if (q.state == State::Stopping) {
            // A hung one keeps its delayed restart; otherwise it comes back at once.
            if (q.after != After::Restart || relaunch || returning) {
                q.after = After::StartNow;
            }
        } else if (relaunch && q.state == State::Running) {
            syslog(LOG_INFO, "%s changed in the list; restarting it", q.label.c_str());
            stop(q, After::StartNow, t_.stopGrace, now);
        } else if (q.state == State::Idle) {
            fresh.push_back(&q);  // new, or enabled again
        }
        // Waiting: the coming restart uses the new entry.
    }
    // What is left is no longer listed: stopped, then dropped.
    std::vector<Proc*> leaving;
    for (auto& p : procs_) {
        if (p) {
            p->inList = false;
            leaving.push_back(p.get());
            next.push_back(std::move(p));
        }
    }
    procs_ = std::move(next);
    for (Proc* p : leaving) {
        if (p->state == State::Running || p->state == State::Stopping) {
            syslog(LOG_INFO, "%s left the list; stopping it", p->label.c_str());
        }
        stop(*p, After::Drop, t_.stopGrace, now);
    }
    for (Proc* p : fresh) {
        if (p->cfg.enabled && std::find(startQueue_.begin(), startQueue_.end(), p) == startQueue_.end()) {
            startQueue_.push_back(p);
        }
    }
}

}  // namespace sup
