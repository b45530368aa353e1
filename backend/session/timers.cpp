/*
 * Implements the two timer services from the header: ThreadTimers turns each relative delay into a
 * deadline on utils::Timers' clock and leaves the firing to that object, while ManualTimers keeps
 * a mutex-guarded map from Id to deadline and callback, on a clock that moves only when Advance is
 * called.
 */
#include "session/timers.h"

#include <vector>

namespace session {

TimerService::Id ThreadTimers::Start(Duration d, std::function<void()> fn)
{
    return timers_.Arm(utils::Timers::Clock::now() + d, std::move(fn));
}

bool ThreadTimers::Stop(Id id) { return timers_.Disarm(id); }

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
    // Due callbacks are removed under the lock and run only after it is released, so a callback
    // may call Start or Stop without blocking on mutex_. They run in Id order, not deadline order,
    // and a timer started by one of them is not fired until the next Advance.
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

TimerService::Duration ManualTimers::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

size_t ManualTimers::Pending() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace session
