// Every timing constant and fixed line of ledd, in one place.
#pragma once

#include <cstddef>

namespace ledd::timing {

constexpr int kLedChip = 0;
constexpr int kRedLine = 129;
constexpr int kGreenLine = 130;
constexpr int kResetButtonLine = 128;
constexpr int kLanLedLines[2] = {143, 144};

constexpr int kFastStepMs = 250;       // both blinking while the reset button is held
constexpr int kAlternateStepMs = 500;  // both blinking (entrance delay)
constexpr int kStepMs = 1000;
constexpr int kButtonHeldPasses = 20;

// Names kept per LAN port: a bound on what local senders can make ledd hold.
constexpr size_t kMaxUsersPerLan = 32;

}  // namespace ledd::timing
