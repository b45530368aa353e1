// One-shot timers for the idle logout. The real service runs one task that
// fires due timers; the manual one fires them when told the time moved on,
// so long timers are tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "utils/timers.h"

namespace session {

class TimerService {
public:
    using Duration = std::chrono::steady_clock::duration;
    using Id = uint64_t;
    virtual ~TimerService() = default;
    // Calls fn once after d, from the service's own task.
    virtual Id Start(Duration d, std::function<void()> fn) = 0;
    // true when the timer was still pending (it will not fire now). Never
    // waits for a callback that is running.
    virtual bool Stop(Id id) = 0;
    // The service's time (since any fixed start), which its timers follow.
    virtual Duration Now() const { return std::chrono::steady_clock::now().time_since_epoch(); }
};

// On a timer task of its own.
class ThreadTimers final : public TimerService {
public:
    Id Start(Duration d, std::function<void()> fn) override;
    bool Stop(Id id) override;

private:
    utils::Timers timers_;
};

class ManualTimers final : public TimerService {
public:
    Id Start(Duration d, std::function<void()> fn) override;
    bool Stop(Id id) override;
    // Moves the time on by d and fires, in this task, what fell due.
    void Advance(Duration d);
    size_t Pending() const;
    Duration Now() const override;

private:
    struct Entry {
        Duration due;
        std::function<void()> fn;
    };
    mutable std::mutex mutex_;
    std::map<Id, Entry> timers_;
    Duration now_{};
    Id next_ = 1;
};

}  // namespace session
