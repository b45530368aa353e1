// Every timing constant of acsd, in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace acsd::timing {

constexpr int kReceiveMs = 500;  // the main pass's and the door-state thread's receive
// The door-state thread standing still this long ends the service.
constexpr std::chrono::seconds kStallLimit{20};
constexpr int kInconsistentClearWaitS = 1;  // after clearing a lock, before provisioning again
constexpr int kEventTextSize = 128;

}  // namespace acsd::timing
