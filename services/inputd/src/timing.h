// Every timing constant and fixed line of inputd, in one place.
#pragma once

#include <cstdint>

namespace inputd::timing {

constexpr uint32_t kPassUs = 500000;    // one pass
constexpr int kReinitRetryS = 1;        // a failed group set-up is tried again
constexpr int kReinitMaxAttempts = 30;  // per group and outer pass

// Analog inputs.
constexpr int kAinChannels[2] = {5, 7};
constexpr int kAinChannelTable = 8;
constexpr double kShuntOhms = 75.0;
constexpr double kZeroClampA = 0.0004;
constexpr double kOverCurrentA = 0.02;
constexpr uint32_t kBackoffS[8] = {60, 60, 60, 60, 60, 1800, 7200, 28800};
constexpr int kBackoffSteps = 8;
constexpr int64_t kSmokeWindowS = 60;

// The 12 V rails.
constexpr int kAinRailLine = 196;
constexpr int kAinRailAdc = 1;
constexpr int kRs485RailLine = 148;
constexpr int kRs485RailAdc = 2;
constexpr double kRailDivider = 0.139;
constexpr double kRailMinVolts = 11.3;
constexpr int64_t kRailSettleS = 1;  // settled when more than this after switch-on
constexpr uint32_t kRailOverloadRestartS = 10;
constexpr uint32_t kRailCommandRestartS = 5;

// Digital inputs and HTS-1 sensors.
constexpr int kDinLines[2] = {192, 193};
constexpr int kDinOutLines[2] = {195, 194};
constexpr int kHts1MaxSensors = 2;
constexpr int kHts1LostAfter = 30;
constexpr int kHts1NotReadYet = -1;
constexpr int kHts1ErrorCeiling = 31;
constexpr int64_t kHts1ReadIntervalS = 4;  // read when more than this since the last read
constexpr uint32_t kHts1StatisticsPeriodS = 300;
constexpr uint32_t kHts1StatisticsMinS = 10;
constexpr uint32_t kHts1StatisticsMaxS = 10000;

// Hit detector.
constexpr int kHitLine = 36;
constexpr int kHitEdgeFalling = 2;
constexpr int kHitInitTries = 5;
constexpr int kHitInitPauseMs = 100;
constexpr int kHitPolarityWaitMs = 250;
constexpr int kHitWaitMs = 1000;
constexpr int kHitHoldMs = 2000;

}  // namespace inputd::timing
