// Every timing constant of acsd, in one place.
#pragma once

#include <cstdint>

namespace acsd::timing {

constexpr int kReceiveMs = 500;             // the main pass's and the door-state thread's receive
constexpr int kStallPasses = 40;            // door-state thread silent this long: the service ends
constexpr int kInconsistentClearWaitS = 1;  // after clearing a lock, before provisioning again
constexpr int kEventTextSize = 128;

}  // namespace acsd::timing
