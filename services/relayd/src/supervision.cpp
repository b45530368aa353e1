#include "supervision.h"

namespace relayd {

SupervisionResult Supervision::iterate(const uint32_t counters[3], Clock::time_point now)
{
    if (!started_) {
        started_ = true;
        allAdvanced_ = now;
    }
    SupervisionResult result;
    bool allAdvanced = true;
    for (int i = 0; i < 3; ++i) {
        if (counters[i] != seen_[i]) continue;
        // Still at the value of the last all-advanced iteration: it has stood
        // since then.
        allAdvanced = false;
        result.hung[i] = now - allAdvanced_ > limits_[i];
    }
    if (allAdvanced) {
        for (int i = 0; i < 3; ++i) seen_[i] = counters[i];
        allAdvanced_ = now;
        result.postHeartbeat = true;
    }
    return result;
}

}  // namespace relayd
