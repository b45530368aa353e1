#include "pdu/service.h"

#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "pdu/ipc.h"
#include "pdu/util.h"

namespace pdu {

namespace {

std::atomic<bool> gRunning{true};
std::atomic<int> gSignal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop handler may only touch lock-free atomics");

// Only sets flags: logging or anything else here is not async-signal-safe.
extern "C" void onStopSignal(int sig)
{
    gSignal.store(sig);
    gRunning.store(false);
}

void logPendingSignal()
{
    if (int sig = gSignal.exchange(0)) {
        syslog(LOG_INFO, "Signal %d received", sig);
    }
}

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Pauses ms or until a stop signal.
void pauseMs(int ms)
{
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

}  // namespace

// While a service starts: what it cannot make for want of room is named once
// and tried again, the heartbeat going on meanwhile, so the supervisor
// neither takes the service for hung nor lets its back-off decide when it
// comes up. Only the starting thread waits; a thread the start set going
// fails at once, as it would without a waiter.
class StartRoomWaiter : public RoomWaiter {
public:
    explicit StartRoomWaiter(Service& service) : service_(service) { roomWaiterSet(this); }
    ~StartRoomWaiter() override { roomWaiterSet(nullptr); }
    StartRoomWaiter(const StartRoomWaiter&) = delete;
    StartRoomWaiter& operator=(const StartRoomWaiter&) = delete;

    bool wait(const char* what, int error) override
    {
        if (std::this_thread::get_id() != thread_ || !Service::running()) {
            return false;
        }
        if (waitedFor_ != what) {
            if (waitedFor_.empty()) {
                since_ = std::chrono::steady_clock::now();
            }
            waitedFor_ = what;
            syslog(LOG_ERR, "Can't make %s: %s; trying again every %d s", what, std::strerror(error),
                   kRoomRetryMs / 1000);
        }
        if (!service_.heartbeat_.load()) {
            service_.heartbeatOpen(true);
        }
        service_.heartbeat();
        pauseMs(kRoomRetryMs);
        service_.heartbeat();
        return Service::running();
    }

    // The start's end: one that waited says so once it got through.
    void done(bool started) const
    {
        if (started && !waitedFor_.empty()) {
            syslog(LOG_INFO, "Room found: endpoints made after %.0f s",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count());
        }
    }

private:
    Service& service_;
    const std::thread::id thread_ = std::this_thread::get_id();
    std::string waitedFor_;
    std::chrono::steady_clock::time_point since_{};
};

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

bool Service::running() { return gRunning.load(); }

void Service::stop() { gRunning.store(false); }

void Service::heartbeat() { heartBeatUpdate(heartbeat_.load()); }

// Opens the heartbeat (not yet open): true when the service may go on, with
// it, or without it for what another account did to /dev/shm (then it runs
// unwatched, as the supervisor cannot make it either, and is tried again).
bool Service::heartbeatOpen(bool quiet)
{
    HeartbeatSemaphore* beat = heartBeatInit(baseName(programName_));
    if (beat) {
        heartbeat_.store(beat);
        return true;
    }
    const int error = errno;
    if (!quiet) {
        syslog(LOG_ERR, "Unable to open semaphore: %s", std::strerror(error));
        if (heartBeatCrowded(error)) {
            syslog(LOG_WARNING, "Running without a heartbeat until there is room for it; trying again every %d s",
                   kRoomRetryMs / 1000);
        }
    }
    return heartBeatCrowded(error);
}

void Service::heartbeatRetry()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextHeartbeatTry_) {
        return;
    }
    nextHeartbeatTry_ = now + std::chrono::milliseconds(kRoomRetryMs);
    heartbeatOpen(true);
    if (heartbeat_.load()) {
        syslog(LOG_INFO, "Heartbeat opened");
    }
}

void Service::bindsRetry()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < nextBindTry_) {
        return;
    }
    nextBindTry_ = now + std::chrono::milliseconds(kRoomRetryMs);
    unixBindsRetry();
}

int Service::run(int argc, char** argv)
{
    gRunning.store(true);
    gSignal.store(0);
    exitStatus_ = 0;
    programName_ = (argc > 0 && argv && argv[0]) ? argv[0] : (options_.ident ? options_.ident : "");

    // No SA_RESTART: a stop signal interrupts a blocking wait, so the loops
    // see the flag at once.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : options_.stopSignals) {
        sigaction(sig, &sa, nullptr);
    }
    if (options_.ignoreSigpipe) {
        signal(SIGPIPE, SIG_IGN);
    }

    openlog(options_.ident, options_.logOption, options_.facility);

    bool ok;
    bool clientsTried = false;
    {
        StartRoomWaiter waiter(*this);
        ok = openEndpoints();
        if (ok) {
            clientsTried = true;
            ok = openClients();
        }
        waiter.done(ok);
    }
    if (ok && !heartbeat_.load()) {
        ok = heartbeatOpen(false);
    }
    if (!ok) {
        stop();
    }
    nextHeartbeatTry_ = nextBindTry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomRetryMs);

    while (running()) {
        reload_ = false;
        if (!startPass()) {
            stop();
            endPass();
            break;
        }
        if (options_.startedMessage) {
            syslog(LOG_INFO, "%s", options_.startedMessage);
        }
        timespec stamp{};
        clock_gettime(CLOCK_MONOTONIC, &stamp);
        while (running() && !reload_) {
            if (!heartbeat_.load()) {
                heartbeatRetry();
            }
            bindsRetry();
            if (options_.heartbeatEachPass) {
                heartbeat();
            }
            if (!step()) {
                break;
            }
            logPendingSignal();
            if (!running() || reload_) {
                break;
            }
            pduServiceDynamicSleep(&stamp, options_.periodUs);
            logPendingSignal();
        }
        endPass();
    }
    logPendingSignal();

    if (HeartbeatSemaphore* beat = heartbeat_.exchange(nullptr)) {
        heartBeatDeinit(beat);
    }
    if (clientsTried) {
        closeClients();
    }
    closeEndpoints();
    syslog(LOG_INFO, "%s", options_.finishedMessage ? options_.finishedMessage : "Finished");
    closelog();
    return exitStatus_;
}

}  // namespace pdu
