// The one clock of the self-test library.
//
// Every wait and every time-out of the tests (the 60 s button wait, the 20 s
// service wait, the 61 x 500 ms key reads, the pauses between rig commands)
// goes through selfcheck::clock(), never through sleep(), usleep() or
// std::chrono directly. Tests install a FakeClock, on which a sleep moves the
// time forward at once, so a fault run that waits a minute on the board ends
// within a second, with the production constants unchanged.
#pragma once

#include <atomic>
#include <cstdint>

namespace selfcheck {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds (any origin); only differences count.
    virtual int64_t monotonicMs() = 0;
    // Milliseconds since the epoch (the system clock).
    virtual int64_t wallMs() = 0;
    virtual void sleepMs(int64_t ms) = 0;
    // A wait that happened outside the clock (a serial read that timed out
    // after ms): nothing on the system clock; a test clock counts it, so
    // loops bounded by the clock end on a silent line too.
    virtual void waited(int64_t ms) { (void)ms; }
};

// The clock of the running process: the system clock unless a test set another.
Clock& clock();
// Installs c (not owned; it must outlive its use); nullptr restores the system clock.
void setClock(Clock* c);

// Test clock. A sleep advances both times by its length at once; when
// realSleepCapMs is above 0 it also sleeps that long for real at most, so a
// peer process (the simulated board) gets time to act on what was sent.
class FakeClock : public Clock {
public:
    explicit FakeClock(int64_t startWallMs = 1700000000000, int64_t realSleepCapMs = 0)
        : wallStart_(startWallMs), realCap_(realSleepCapMs)
    {
    }
    int64_t monotonicMs() override { return now_.load(); }
    int64_t wallMs() override { return wallStart_ + now_.load(); }
    void sleepMs(int64_t ms) override;
    void waited(int64_t ms) override { advance(ms); }
    void advance(int64_t ms) { now_ += ms > 0 ? ms : 0; }
    // Total time slept through this clock.
    int64_t slept() const { return slept_.load(); }

private:
    std::atomic<int64_t> now_{0};
    std::atomic<int64_t> slept_{0};
    int64_t wallStart_;
    int64_t realCap_;
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

// Shorthands for the library's clock.
inline int64_t nowMs() { return clock().monotonicMs(); }
inline void sleepMs(int64_t ms) { clock().sleepMs(ms); }

// Polls done() every stepMs (at least 1 ms) until it returns true or
// timeoutMs have passed on the library's clock. done() is always tried at
// least once. True when done() returned true.
template <typename Done>
bool pollUntil(int64_t timeoutMs, int64_t stepMs, Done done)
{
    const int64_t start = nowMs();
    for (;;) {
        if (done()) return true;
        if (nowMs() - start >= timeoutMs) return false;
        sleepMs(stepMs > 0 ? stepMs : 1);
    }
}

}  // namespace selfcheck
