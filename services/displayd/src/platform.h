// What displayd takes from its surroundings besides files and reports: the
// monotonic clock, sleeping, the heartbeat, the stop request and the
// backlight. The service uses the real ones; tests step the clock and sleep
// without waiting.
#pragma once

#include <cstdint>

namespace displayd {

class Platform {
public:
    virtual ~Platform() = default;
    // Monotonic milliseconds, kept in 64 bits (32 would jump after 24.8 days).
    virtual uint64_t monotonicMs() = 0;
    virtual void sleepMs(uint32_t ms) = 0;
    virtual void heartbeat() = 0;
    // False once a stop was asked for.
    virtual bool running() = 0;
    // The panel's backlight brightness.
    virtual void backlightWrite(int value) = 0;
};

// The board's: CLOCK_MONOTONIC, nanosleep (a signal ends it early), the
// backlight file of the panel's driver.
class SystemPlatform : public Platform {
public:
    static constexpr const char* kBacklightPath = "/sys/class/backlight/ssd1307fb0/brightness";
    uint64_t monotonicMs() override;
    void sleepMs(uint32_t ms) override;
    void heartbeat() override {}
    bool running() override { return true; }
    void backlightWrite(int value) override;
};

}  // namespace displayd
