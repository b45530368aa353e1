// Every timing constant and fixed path of guardd, in one place.
#pragma once

#include <cstdint>

namespace guardd::timing {

constexpr uint32_t kPassUs = 500000;
constexpr int kGraceCountdownPasses = 10;  // after disarming: 5 s to return to normal unconfirmed
// A confirmation that no state change used up lapses after this long, so that
// an old confirmation never clears a later alarm by itself.
constexpr int64_t kConfirmationPendingS = 60;
constexpr long kStateFileReadBytes = 256;

}  // namespace guardd::timing

namespace guardd::paths {

constexpr const char* kStateDir = "/home/system/state";
constexpr const char* kStateFile = "/home/system/state/guard.st";

}  // namespace guardd::paths
