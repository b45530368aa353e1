#include "pdu/service.h"

#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

bool Service::running() { return gRunning.load(); }

void Service::stop() { gRunning.store(false); }

void Service::heartbeat() { heartBeatUpdate(heartbeat_); }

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

    bool ok = openEndpoints();
    bool clientsTried = false;
    if (ok) {
        clientsTried = true;
        ok = openClients();
    }
    if (ok) {
        const char* name = baseName(programName_);
        heartbeat_ = heartBeatInit(name);
        if (!heartbeat_) {
            syslog(LOG_ERR, "Unable to open semaphore: %s", std::strerror(errno));
            ok = false;
        }
    }
    if (!ok) {
        stop();
    }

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

    if (heartbeat_) {
        heartBeatDeinit(heartbeat_);
        heartbeat_ = nullptr;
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
