// Outlet switching requests on their way to relayd. relayd's queue holds
// fewer requests than a write of several coils carries, and a write may wait
// for room only so long: what relayd has no room for in time waits here, in
// order, and goes to relayd as room appears (flush, from the main loop), so
// no request of a write is lost while the server keeps answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace modbusd {

class MapActions;

class SwitchQueue {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    explicit SwitchQueue(MapActions& actions) : actions_(actions) {}

    // One outlet's request, behind those already waiting, handed to relayd
    // within the deadline. When relayd has no room in time: kept (true) when
    // `keep`, else false and nothing is left behind.
    bool request(int unit, int outlet, bool on, Deadline deadline, bool keep);
    // Hands the waiting requests to relayd in order until relayd has no room
    // by the deadline; true when none waits any more.
    bool flush(Deadline deadline);
    size_t waiting() const { return waiting_.size(); }

private:
    struct Switch {
        uint8_t unit, outlet, state;
    };
    // Hands one request over; false when relayd's queue had no room in time.
    bool hand(const Switch& s, Deadline deadline);

    MapActions& actions_;
    std::deque<Switch> waiting_;
    // A relayd that took no request within a whole wait is not waited for
    // again before this time: a stalled relayd costs the server one wait a
    // period, not one a request.
    Deadline stalledUntil_{};
};

}  // namespace modbusd
