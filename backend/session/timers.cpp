#include "session/timers.h"

#include <vector>

namespace session {

ThreadTimers::ThreadTimers() : thread_([this] { run(); }) {}

ThreadTimers::~ThreadTimers()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TimerService::Id ThreadTimers::Start(Duration d, std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    timers_[id] = Entry{Clock::now() + d, std::move(fn)};
    wake_.notify_all();
    return id;
}

bool ThreadTimers::Stop(Id id)
{
    std::lock_guard lock(mutex_);
    return timers_.erase(id) > 0;
}

void ThreadTimers::run()
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        auto earliest = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (earliest == timers_.end() || it->second.due < earliest->second.due) {
                earliest = it;
            }
        }
        if (earliest == timers_.end()) {
            wake_.wait(lock);
            continue;
        }
        if (earliest->second.due > Clock::now()) {
            wake_.wait_until(lock, earliest->second.due);
            continue;
        }
        auto fn = std::move(earliest->second.fn);
        timers_.erase(earliest);
        lock.unlock();
        try {
            fn();
        } catch (...) {
            // A timer callback never takes the timer task down.
        }
        lock.lock();
    }
}

TimerService::Id ManualTimers::Start(Duration d, std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    const Id id = next_++;
    timers_[id] = Entry{now_ + d, std::move(fn)};
    return id;
}

bool ManualTimers::Stop(Id id)
{
    std::lock_guard lock(mutex_);
    return timers_.erase(id) > 0;
}

void ManualTimers::Advance(Duration d)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.due <= now_) {
                due.push_back(std::move(it->second.fn));
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& fn : due) {
        fn();
    }
}

size_t ManualTimers::Pending() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace session
