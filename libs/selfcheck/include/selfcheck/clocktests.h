// Clock-chip tests and drift correction.
#pragma once

#include <cstdint>

int selftestRTC(int stage, int board, void* arg);
// At stage 2 arg points to the uint8_t waitHours (nullptr: no waiting check).
int selftestAutonomusRTC(int stage, int board, void* arg);
int selftestAutonomusRTC_start(int stage, int board, void* arg);
// Writes the chip's correction; 0 or a SelftestError code.
int rtcCorrectionWrite(int stage, uint8_t value);
