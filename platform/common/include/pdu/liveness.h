// Liveness of a worker thread, judged by time. The worker moves a counter at
// every turn of its loop; a watcher looks at the counter now and then and
// posts the heartbeat only while it moves. The worker hangs when its counter
// has stood still for longer than the limit, however often the watcher
// looked: outside traffic that makes the watcher's loop turn faster (a
// receive cut short by every datagram) never shortens the limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace pdu {

using LivenessClock = std::chrono::steady_clock;

class ProgressWatch {
public:
    enum class Progress { Moved, Still, Hung };

    explicit ProgressWatch(LivenessClock::duration limit) : limit_(limit) {}

    // The counter as read now. Moved: it changed since the last look (the
    // heartbeat may go); Still: it did not, within the limit; Hung: it has
    // not moved for longer than the limit. Before the first look the counter
    // counts as 0, seen at that first look.
    Progress look(uint32_t counter, LivenessClock::time_point now = LivenessClock::now());
    // Forgets what was seen: the next look starts from 0 again.
    void restart() { started_ = false, seen_ = 0; }

private:
    LivenessClock::duration limit_;
    uint32_t seen_ = 0;
    bool started_ = false;
    LivenessClock::time_point since_{};
};

}  // namespace pdu
