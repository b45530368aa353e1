// Worker supervision: a worker whose progress counter stands still for longer
// than its limit, counted in time since the last iteration at which all three
// workers had advanced, is declared hung.
#pragma once

#include <cstdint>

#include "pdu/liveness.h"

namespace relayd {

struct SupervisionResult {
    bool postHeartbeat = false;  // all three workers advanced
    bool hung[3] = {false, false, false};
    bool restart() const { return hung[0] || hung[1] || hung[2]; }
};

class Supervision {
public:
    using Clock = pdu::LivenessClock;
    // Limits per worker: Modbus-thread, Request-thread, Update-thread.
    Supervision(Clock::duration modbusLimit, Clock::duration requestLimit, Clock::duration updateLimit)
        : limits_{modbusLimit, requestLimit, updateLimit}
    {
    }
    SupervisionResult iterate(const uint32_t counters[3], Clock::time_point now = Clock::now());

private:
    Clock::duration limits_[3];
    uint32_t seen_[3] = {0, 0, 0};  // values at the last all-advanced iteration
    bool started_ = false;
    Clock::time_point allAdvanced_{};  // that iteration's time (or the first one's)
};

}  // namespace relayd
