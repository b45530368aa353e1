// Worker supervision: a worker whose progress counter stands still for more
// than its limit of supervision iterations is declared hung.
#pragma once

#include <cstdint>

namespace relayd {

struct SupervisionResult {
    bool postHeartbeat = false;  // all three workers advanced
    bool hung[3] = {false, false, false};
    bool restart() const { return hung[0] || hung[1] || hung[2]; }
};

class Supervision {
public:
    // Limits per worker: Modbus-thread, Request-thread, Update-thread.
    Supervision(int modbusLimit, int requestLimit, int updateLimit) : limits_{modbusLimit, requestLimit, updateLimit} {}
    SupervisionResult iterate(const uint32_t counters[3]);

private:
    int limits_[3];
    uint32_t seen_[3] = {0, 0, 0};  // values at the last all-advanced iteration
    int misses_[3] = {0, 0, 0};
};

}  // namespace relayd
