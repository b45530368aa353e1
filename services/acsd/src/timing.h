// Every timing constant of acsd, in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace acsd::timing {

constexpr int kReceiveMs = 500;  // the main pass's wait and the receiving threads' receives
// The door-state thread standing still this long ends the service.
constexpr std::chrono::seconds kStallLimit{20};
constexpr int kInconsistentClearWaitS = 1;  // after clearing a lock, before provisioning again
constexpr int kEventTextSize = 128;
// Requests read off the socket and not yet decided (a pass that provisions
// a lock takes seconds): beyond this many, a new one is dropped.
constexpr size_t kQueuedRequestsMax = 32;

}  // namespace acsd::timing
