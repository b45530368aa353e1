// A clock and one-shot timers driven by the test: advance() moves the clock a
// second at a time and runs the ends that are due, on the test's thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <vector>

#include "inputd.h"

namespace inputdtest {

// Each handle's id holds a 1-based index into timers, not a pointer. Destroyed timers stay in the
// vector with alive false, so later indices still match their records.
class FakeTimers : public inputd::TimerBackend {
public:
    // due is the fake clock second at which the end runs, or -1 when not armed; armedFor keeps the
    // last period asked for, even after firing.
    struct Timer {
        void (*fire)(void*) = nullptr;
        void* arg = nullptr;
        int64_t due = -1;
        bool alive = false;
        uint32_t armedFor = 0;
    };

    bool create(inputd::TimerHandle* t, void (*fire)(void*), void* arg) override
    {
        if (failCreate) {
            errno = EAGAIN;
            return false;
        }
        timers.push_back(Timer{fire, arg, -1, true, 0});
        // The id is the vector's size just after the push, so the first timer gets 1 and of()
        // subtracts 1 to reach it.
        t->id = reinterpret_cast<void*>(timers.size());
        t->valid = true;
        return true;
    }
    bool arm(inputd::TimerHandle* t, uint32_t seconds) override
    {
        if (!t->valid || failArm) {
            errno = EINVAL;
            return false;
        }
        Timer& timer = of(t);
        // Counted from the fake clock: with now at 1000, arming for 5 gives due 1005, which fires
        // during the fifth step of advance().
        timer.due = now + seconds;
        timer.armedFor = seconds;
        arms.push_back(seconds);
        return true;
    }
    void destroy(inputd::TimerHandle* t) override
    {
        if (!t->valid) return;
        of(t).alive = false;
        t->valid = false;
    }
    int64_t rawSeconds() override { return now; }

    void advance(int64_t seconds)
    {
        for (int64_t i = 0; i < seconds; ++i) {
            ++now;
            for (Timer& timer : timers) {
                // due is cleared before the end runs, so each arming fires once, and an end that
                // arms its own timer again keeps the new due.
                if (timer.alive && timer.due >= 0 && timer.due <= now) {
                    timer.due = -1;
                    timer.fire(timer.arg);
                }
            }
        }
    }
    int armedTimers() const
    {
        int n = 0;
        // Counts timers that are alive and have a due set; fired and destroyed timers are not
        // counted.
        for (const Timer& t : timers) n += t.alive && t.due >= 0;
        return n;
    }

    int64_t now = 1000;
    bool failCreate = false;
    bool failArm = false;
    std::vector<uint32_t> arms;  // every arming, in order
    std::vector<Timer> timers;

private:
    Timer& of(inputd::TimerHandle* t) { return timers[reinterpret_cast<size_t>(t->id) - 1]; }
};

}  // namespace inputdtest
