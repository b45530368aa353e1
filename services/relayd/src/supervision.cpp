#include "supervision.h"

namespace relayd {

SupervisionResult Supervision::iterate(const uint32_t counters[3])
{
    SupervisionResult result;
    bool allAdvanced = true;
    for (int i = 0; i < 3; ++i) {
        if (counters[i] != seen_[i]) continue;
        allAdvanced = false;
        if (misses_[i] >= limits_[i])
            result.hung[i] = true;
        else
            ++misses_[i];
    }
    if (allAdvanced) {
        for (int i = 0; i < 3; ++i) {
            seen_[i] = counters[i];
            misses_[i] = 0;
        }
        result.postHeartbeat = true;
    }
    return result;
}

}  // namespace relayd
