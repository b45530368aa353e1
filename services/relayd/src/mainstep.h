// The main thread's iteration of a normal-mode pass: worker supervision, then
// the settings checks and their in-place applies.
#pragma once

#include <cstdint>
#include <functional>

#include "pdu/ats.h"
#include "supervision.h"
#include "timing.h"

namespace relayd {

class MainStep {
public:
    // now: the supervision's clock (a test's own).
    explicit MainStep(std::function<Supervision::Clock::time_point()> now = Supervision::Clock::now)
        : supervision_(timing::kHungLimitModbus, timing::kHungLimitRequest, timing::kHungLimitUpdate),
          now_(std::move(now))
    {
    }
    // One iteration; false when the pass is to end. It waits for busLock
    // only a short while, and only after supervision: a worker stuck in a bus
    // exchange holds it, and supervision must still count its misses and
    // declare it hung. Changes that need the bus are applied at the first
    // iteration that gets busLock.
    bool iterate();
    // At the start of a pass: what was noticed before is loaded anew.
    // hasAts: the model settings of this pass name an internal transfer switch.
    void passStart(bool hasAts = false)
    {
        ledLevelsPending_ = calibrationPending_ = atsPending_ = false;
        serialChanged_ = false;
        hasAts_ = hasAts;
    }
    // The serial settings changed in this pass (it ends for them).
    bool serialChanged() const { return serialChanged_; }

private:
    Supervision supervision_;  // bookkeeping kept from pass to pass
    std::function<Supervision::Clock::time_point()> now_;
    bool ledLevelsPending_ = false;
    bool calibrationPending_ = false;
    bool hasAts_ = false;
    bool atsPending_ = false;  // a loaded internal-switch record waits for the bus
    bool serialChanged_ = false;
    InternalAtsSettingsRecord ats_{};
    uint32_t lastModbusProgress_ = 0;
};

}  // namespace relayd
