// extdevd's timing constants, in one place.
#pragma once

#include <cstdint>

namespace extdevd::timing {

constexpr uint32_t kPassPeriodUs = 500000;        // one pass every 500 ms
constexpr uint32_t kDevicePauseUs = 5000;         // after each device's poll
constexpr uint32_t kOneWireStartWaitUs = 500000;  // after the 1-Wire worker was started
// 1-Wire worker.
constexpr uint32_t kOneWireStepUs = 100000;
constexpr uint32_t kOneWireSearchEveryS = 3;  // more than this since the last search
constexpr uint32_t kOneWireReadEveryS = 1;    // more than this since the last read cycle
constexpr uint32_t kOneWireConversionUs = 1000000;
constexpr uint32_t kOneWireTryPauseUs = 5000;
constexpr int kOneWireTries = 3;
constexpr uint32_t kOneWireFreshS = 2;          // a reading older than this is not fresh
constexpr uint32_t kThermometerLostAfter = 10;  // polls without a fresh reading beyond this: lost
// A door hub's door state from acsd: asked with this wait, and after a miss
// not again for a while, so that an acsd that does not answer holds no pass.
constexpr int kDoorStatesWaitMs = 250;
constexpr uint32_t kDoorStatesRetryS = 10;

}  // namespace extdevd::timing
