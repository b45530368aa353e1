// Every timing constant of relayd, in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace relayd::timing {

constexpr uint32_t kSupervisionPeriodUs = 3000000;  // supervision loop iteration
constexpr int kRequestWaitS = 3;                    // Request-thread's timed receive
constexpr uint32_t kModbusPauseUs = 100000;         // after each poll cycle
constexpr uint32_t kUpdateIdleUs = 500000;          // Update-thread without work
// A worker standing still longer than this is hung (declared at the
// supervision iteration after: the 41st, the 6th for the Update-thread).
constexpr std::chrono::seconds kHungLimitModbus{120};
constexpr std::chrono::seconds kHungLimitRequest{120};
constexpr std::chrono::seconds kHungLimitUpdate{15};
constexpr int kApplyBusWaitMs = 1000;  // settings applies wait this long for the bus
// The bridge's alive counter, read every second, standing still longer: hung.
constexpr std::chrono::seconds kBridgeStillLimit{4};

constexpr int kRawWriteTries = 5;  // raw frame writes
constexpr int kProbeTries = 2;
constexpr int kMasterWriteTries = 5;
constexpr int kLostAfterFailures = 5;  // the sixth failed poll loses a module
constexpr int kReprobeIntervalS = 60;
constexpr int kRefreshIntervalS = 60;  // unit not ready
constexpr uint32_t kCascadeReaddressPauseUs = 250000;
constexpr uint32_t kAddressSettleUs = 100000;  // after addressing a new cascaded unit
constexpr int kAddressVerifyTries = 4;
constexpr uint32_t kAddressVerifyPauseUs = 500000;
constexpr uint32_t kBroadcastPauseUs = 50000;         // between cascade reset broadcasts
constexpr uint32_t kCalibrationStepPauseUs = 100000;  // between gain writes
constexpr int kEnergyFoldIntervalS = 600;             // energies folded into the saved bases
constexpr uint32_t kEnergyFoldPauseUs = 1000000;      // after a fold's module resets

constexpr uint32_t kDefaultRebootDelayS = 2;

// Transfer-switch buttons test: polls of the pressed button per step.
constexpr int kButtonsTestPolls = 200;
constexpr uint32_t kButtonsTestPollUs = 300000;

// Pending switches: a client that waits for a reply uses its own time-out,
// far shorter than this; older entries can no longer be answered usefully.
constexpr int kPendingSwitchMax = 64;
constexpr int kPendingSwitchExpiryS = 60;

}  // namespace relayd::timing
