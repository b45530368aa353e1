// busLock: the mutex of the internal bus, with a way in for outlet switches.
//
// The Modbus-thread holds the bus for a whole unit of its poll cycle: every
// module, tens of exchanges. A switch that waited for all of that would reach
// the line long after the request. So a switch announces itself
// (lockForSwitch), and the Modbus-thread, at each gap between two exchanges
// of its cycle (letSwitchesIn), hands the bus over until the switches that
// wait have had it. Everything else takes the bus as a plain mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace relayd {

class BusLock {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        return mutex_.try_lock_for(wait);
    }

    // Takes the bus for an outlet switch.
    void lockForSwitch()
    {
        {
            std::lock_guard lock(waitLock_);
            waitingNow_ = ++waiting_;
        }
        mutex_.lock();
        {
            std::lock_guard lock(waitLock_);
            waitingNow_ = --waiting_;
        }
        taken_.notify_all();
    }

    // The holder, between two exchanges: the switches that wait take the bus
    // first; it is held again once they have had it.
    void letSwitchesIn()
    {
        if (waitingNow_.load() == 0) return;
        mutex_.unlock();
        {
            std::unique_lock lock(waitLock_);
            taken_.wait(lock, [this] { return waiting_ == 0; });
        }
        mutex_.lock();
    }

    // Switches that announced themselves and have not the bus yet.
    int switchesWaiting() const { return waitingNow_.load(); }

private:
    std::timed_mutex mutex_;
    std::mutex waitLock_;
    std::condition_variable taken_;
    int waiting_ = 0;                 // switches that announced themselves and have not the bus yet
    std::atomic<int> waitingNow_{0};  // its copy for the check at every gap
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
