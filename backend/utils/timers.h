// One task that calls each armed callback once when its deadline comes,
// unless it was disarmed before. The request watchdog and the idle logout of
// the sessions both use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace utils {

class Timers {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    Timers();
    // Ends the task; callbacks still pending never run.
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // fn runs once at due, from the timer task, outside any lock of this
    // class. A callback that throws does not end the task.
    Id Arm(Clock::time_point due, std::function<void()> fn);
    // true when the timer was still pending (it will not run now). Never
    // waits for a callback that is running.
    bool Disarm(Id id);

private:
    struct Entry {
        Clock::time_point due;
        std::function<void()> fn;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Id, Entry> armed_;
    Id next_ = 1;
    bool quit_ = false;
    // The deadline the task sleeps until (max: none armed; min: awake and
    // about to look at the list again). Arm wakes it only for an earlier one,
    // so a request's watchdog costs no wake-up of the task.
    Clock::time_point waitUntil_ = Clock::time_point::min();
    std::thread thread_;
};

}  // namespace utils
