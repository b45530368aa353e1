// Every timing constant and fixed line of ledd, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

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
// Requests taken per pass: any account may send to the socket, and one that
// keeps it full must not hold the pass (blinking, heartbeat). Below the
// socket's queue (10), so a full queue is read over two passes.
constexpr int kRequestsPerPass = 8;
// The warnings other accounts' requests cause: the first few of each kind
// in an interval, then a count.
constexpr int kWarningIntervalS = 10;
constexpr uint32_t kWarningBurst = 5;

}  // namespace ledd::timing
