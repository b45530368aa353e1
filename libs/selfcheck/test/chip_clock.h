// Test clocks for the clock-chip tests on the simulated board.
//
// pdusim's chip runs on the host's real time, so on a plain FakeClock the
// seconds a test sleeps never reach it. ChipClock keeps the chip stopped
// (`rtc stop`) and moves it on by the whole seconds slept, as a running chip
// would; HastyClock lets two seconds of polling a stopped chip pass at once.
#pragma once

#include <string>

#include "board.h"
#include "pdusim/testkit.h"
#include "selfcheck/clock.h"

namespace selfcheck_test {

class ChipClock : public selfcheck::FakeClock {
public:
    // Stops the chip; it moves only with this clock from now on.
    explicit ChipClock(const pdusim::testkit::Simulator& sim) : sim_(sim) { sim_.command("rtc stop"); }
    // False: the chip stays where it is (a chip that stopped).
    bool chipRuns = true;
    // Each sleep ends this much later than asked (a busy board).
    int64_t lateMs = 0;
    void sleepMs(int64_t ms) override
    {
        const int64_t before = monotonicMs() / 1000;
        FakeClock::sleepMs(ms + lateMs);
        const int64_t seconds = monotonicMs() / 1000 - before;
        int64_t chip = 0;
        if (chipRuns && seconds > 0 && boardRtcReadSeconds(&chip) == 0)
            sim_.command("rtc set " + std::to_string(chip + seconds));
    }

private:
    const pdusim::testkit::Simulator& sim_;
};

// The pauses between reads of the chip (counted with waited()) add up a
// hundred times faster.
class HastyClock : public selfcheck::FakeClock {
public:
    void waited(int64_t ms) override { advance(ms * 100); }
};

}  // namespace selfcheck_test
