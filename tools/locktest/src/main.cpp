// locktest <log-tag> <test>: takes the report lock the test names and keeps
// it until SIGINT. test3..test10 pick a report and a mode (1 is the writer's
// lock); any other test takes none and only waits.
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <syslog.h>
#include <unistd.h>

#include "pdu/reports.h"

namespace {

volatile std::sig_atomic_t gSignal = 0;

void onSignal(int sig) { gSignal = sig; }

struct LockChoice {
    const char* test;
    int (*lock)(int);
    int mode;
};

constexpr LockChoice kChoices[] = {
    {"test3", reportRelaysLock, 0}, {"test4", reportRelaysLock, 1}, {"test5", reportInputsLock, 0},
    {"test6", reportInputsLock, 1}, {"test7", reportExtdevLock, 0}, {"test8", reportExtdevLock, 1},
    {"test9", reportGuardLock, 0},  {"test10", reportGuardLock, 1},
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 1;
    }
    openlog(argv[1], LOG_NDELAY, LOG_DAEMON);

    // No SA_RESTART: the signal cuts the current sleep short.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    syslog(LOG_INFO, "lock test started");
    for (ReportType_t type : {REPORT_TYPE_RELAYS, REPORT_TYPE_INPUTS, REPORT_TYPE_EXTDEV, REPORT_TYPE_GUARD}) {
        reportLockApiInit(type);
    }
    for (const LockChoice& c : kChoices) {
        if (std::strcmp(argv[2], c.test) == 0) {
            c.lock(c.mode);
            break;
        }
    }

    while (gSignal == 0) {
        sleep(1);
    }
    // Logged here rather than in the handler: syslog is not async-signal-safe.
    syslog(LOG_INFO, "Signal %d received\n", static_cast<int>(gSignal));
    // The lock goes with the process.
    closelog();
    return 0;
}
