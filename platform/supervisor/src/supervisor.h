// The supervisor's run loop: starts the listed services, watches their
// heartbeats, restarts them, follows changes of the list and stops them all
// on SIGINT/SIGTERM. Policy and timings: README.md beside this file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pdu/heartbeat.h"
#include "servicelist.h"

namespace sup {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Every timing of the supervisor's own, in one place.
struct Timing {
    double stopGrace = 2.0;      // SIGINT -> SIGKILL for a hung, removed or changed service
    double shutdownWait = 5.0;   // supervisor stop: SIGINT to all -> SIGKILL to leftovers
    double listPoll = 1.0;       // how often the list file is checked for a change
    double startGate = 3.0;      // longest wait for a service's first heartbeat before the next starts
    double stableRun = 30.0;     // a run this long ends a crash loop
    int quickFailuresFree = 3;   // quick failures restarted after proc_rst_s alone
    double maxBackoff = 60.0;    // longest restart delay in a crash loop (or proc_rst_s if longer)
    double beatCheckMin = 0.01;  // heartbeat checks: hb/4 within these bounds
    double beatCheckMax = 0.25;
    double beatOpenRetry = 1.0;  // a heartbeat that could not be opened (no room in /dev/shm) is tried again
    double maxSleep = 1.0;
};

class Supervisor {
public:
    Supervisor(std::string listPath, Timing timing = {});
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Runs until SIGINT or SIGTERM; returns the exit status (0, or 1 when
    // the signals could not be set up).
    int run();

private:
    enum class State { Idle, Waiting, Running, Stopping };
    // What follows once a stopping process is reaped.
    enum class After { Restart, StartNow, Idle, Drop };

    struct Proc {
        Module cfg;
        std::string label;  // base name, for log lines
        HeartbeatSemaphore* beat = nullptr;
        State state = State::Idle;
        After after = After::Idle;
        bool inList = true;     // false: removed from the list, dropped once down
        bool killed = false;    // SIGKILL already sent in this stop
        bool beatSeen = false;  // posted since its start
        pid_t pid = -1;
        Clock::time_point startedAt{}, lastBeat{}, nextBeatCheck{}, restartAt{}, killAt{}, nextBeatOpen{};
        int quickFailures = 0;
    };

    bool setupSignals();
    void handleSignals();
    void reap();
    void ended(Proc& p, int status, Clock::time_point now);

    void checkList(Clock::time_point now, bool force);
    void applyList(ServiceList list, Clock::time_point now);

    void advanceStartQueue(Clock::time_point now);
    bool start(Proc& p, Clock::time_point now);
    void scheduleRestart(Proc& p, Clock::time_point now, bool failed);
    void stop(Proc& p, After after, double grace, Clock::time_point now);
    void checkBeats(Clock::time_point now);
    void escalate(Clock::time_point now);
    void beginShutdown(Clock::time_point now);
    bool anyAlive() const;
    int pollTimeoutMs(Clock::time_point now) const;
    bool drain(Proc& p, Clock::time_point now);
    void openBeat(Proc& p, Clock::time_point now, bool again = false);
    Proc* find(pid_t pid);
    void forget(Proc* p);

    std::string listPath_;
    Timing t_;
    int sigFd_ = -1;
    bool shuttingDown_ = false;
    Clock::time_point giveUpAt_{};
    double restartDelay_ = 5;

    std::vector<std::unique_ptr<Proc>> procs_;  // list order, removed ones after
    std::deque<Proc*> startQueue_;              // first starts, in list order
    Proc* gate_ = nullptr;                      // last first start, watched until its first beat
    Clock::time_point gateUntil_{};

    // The list file as last seen.
    bool listKnown_ = false;
    bool listMissingLogged_ = false;
    struct FileStamp {
        long long mtimeNs = -1, ctimeNs = -1, size = -1, inode = -1;
        bool operator==(const FileStamp&) const = default;
    } listStamp_;
    Clock::time_point nextListCheck_{};
};

}  // namespace sup
