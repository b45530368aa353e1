/*
 * Holds a process-wide replaceable clock: clock() returns whatever setClock stored last, and a
 * null pointer restores the system clock, which reads CLOCK_MONOTONIC and CLOCK_REALTIME in
 * milliseconds. FakeClock's sleep advances its own time and can also really sleep.
 */
#include "selfcheck/clock.h"

#include <time.h>

#include <algorithm>

namespace selfcheck {

namespace {

int64_t readMs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void realSleep(int64_t ms)
{
    if (ms <= 0) return;
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so a sleep interrupted by a signal resumes
    // for only the remainder.
    while (nanosleep(&ts, &ts) != 0) {}
}

class SystemClock : public Clock {
public:
    int64_t monotonicMs() override { return readMs(CLOCK_MONOTONIC); }
    int64_t wallMs() override { return readMs(CLOCK_REALTIME); }
    void sleepMs(int64_t ms) override { realSleep(ms); }
};

SystemClock systemClock;
std::atomic<Clock*> current{&systemClock};

}  // namespace

Clock& clock() { return *current.load(); }

void setClock(Clock* c) { current.store(c ? c : &systemClock); }

void FakeClock::sleepMs(int64_t ms)
{
    if (ms <= 0) return;
    // A positive realCap_ makes the fake sleep last for real up to that cap (300 ms asked with a
    // cap of 50 sleeps 50), while fake time still gains the full amount.
    if (realCap_ > 0) realSleep(std::min(ms, realCap_));
    now_ += ms;
    slept_ += ms;
}

}  // namespace selfcheck
