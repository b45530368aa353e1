// busLock: the lock of the internal bus, with a way in for outlet switches.
//
// The Modbus-thread holds the bus for a whole unit of its poll cycle: every
// module, tens of exchanges. A switch that waited for all of that would reach
// the line long after the request. So a switch announces itself
// (lockForSwitch), and the Modbus-thread, at each gap between two exchanges
// of its cycle (letSwitchesIn), hands the bus over until the switches that
// wait have had it. Nobody else gets in there: they change what the cycle
// holds (settings applies rebuild the modules), so they wait for its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace relayd {

class BusLock {
public:
    void lock()
    {
        std::unique_lock guard(state_);
        ++lockers_;
        changed_.wait(guard, [this] { return free(); });
        --lockers_;
        held_ = true;
    }
    bool try_lock()
    {
        std::lock_guard guard(state_);
        if (!free()) return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock guard(state_);
        ++lockers_;
        bool got = changed_.wait_for(guard, wait, [this] { return free(); });
        --lockers_;
        if (got) held_ = true;
        return got;
    }
    void unlock()
    {
        {
            std::lock_guard guard(state_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // Takes the bus for an outlet switch, also in a gap of a poll cycle.
    void lockForSwitch()
    {
        std::unique_lock guard(state_);
        ++switches_;
        changed_.wait(guard, [this] { return !held_; });
        --switches_;
        held_ = true;
    }

    // The holder, between two exchanges: the switches that wait take the bus
    // first; it is held again once they have had it.
    void letSwitchesIn()
    {
        std::unique_lock guard(state_);
        if (switches_ == 0) return;
        handingOver_ = true;
        held_ = false;
        changed_.notify_all();
        changed_.wait(guard, [this] { return switches_ == 0 && !held_; });
        handingOver_ = false;
        held_ = true;
    }

    // Switches and other takers that wait for the bus now.
    int switchesWaiting()
    {
        std::lock_guard guard(state_);
        return switches_;
    }
    int othersWaiting()
    {
        std::lock_guard guard(state_);
        return lockers_;
    }

private:
    bool free() const { return !held_ && !handingOver_; }

    std::mutex state_;
    std::condition_variable changed_;
    bool held_ = false;
    bool handingOver_ = false;  // only switches may take it
    int switches_ = 0;
    int lockers_ = 0;
};

// lock_guard of a switch.
class SwitchBusGuard {
public:
    explicit SwitchBusGuard(BusLock& lock) : lock_(lock) { lock_.lockForSwitch(); }
    ~SwitchBusGuard() { lock_.unlock(); }
    SwitchBusGuard(const SwitchBusGuard&) = delete;
    SwitchBusGuard& operator=(const SwitchBusGuard&) = delete;

private:
    BusLock& lock_;
};

}  // namespace relayd
