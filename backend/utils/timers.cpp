#include "utils/timers.h"

namespace utils {

Timers::Timers() : thread_([this] { run(); }) {}

Timers::~Timers()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Timers::Id Timers::Arm(Clock::time_point due, std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    armed_.emplace(id, Entry{due, std::move(fn)});
    if (due < waitUntil_) wake_.notify_all();
    return id;
}

bool Timers::Disarm(Id id)
{
    std::lock_guard lock(mutex_);
    return armed_.erase(id) > 0;
}

void Timers::run()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        auto earliest = armed_.end();
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
            if (earliest == armed_.end() || it->second.due < earliest->second.due) {
                earliest = it;
            }
        }
        if (earliest == armed_.end()) {
            waitUntil_ = Clock::time_point::max();
            wake_.wait(lock);
            waitUntil_ = Clock::time_point::min();
            continue;
        }
        // A copy: the entry may be disarmed (and freed) during the wait, and
        // the wait reads its deadline again when it wakes.
        const Clock::time_point due = earliest->second.due;
        if (Clock::now() < due) {
            waitUntil_ = due;
            wake_.wait_until(lock, due);
            waitUntil_ = Clock::time_point::min();
            continue;
        }
        auto fn = std::move(earliest->second.fn);
        armed_.erase(earliest);
        lock.unlock();
        try {
            fn();
        } catch (...) {
            // A callback never takes the timer task down.
        }
        lock.lock();
    }
}

}  // namespace utils
