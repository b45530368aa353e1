// Energy-meter calibration against the test stand's reference meter, and the
// stand's power switches (Modbus RTU on serial line 1 at 115200: unit 3 the
// meter and switches, unit 2 the relay board).
#pragma once

#include <cstdint>

// Input registers of the stand's reference meter.
enum MduMeterRegister : uint16_t {
    MDU_REG_VOLTAGE = 0,  // 0.01 V
    MDU_REG_CURRENT = 3,  // 0.01 A
    MDU_REG_POWER = 12,   // mW
};

int selftestEmeterCalibrationM1(int stage, int board, void* arg);
int selftestEmeterCalibrationM2(int stage, int board, void* arg);
int selftestEmeterCalibrationM3(int stage, int board, void* arg);

// Switches the stand's power: 1 when both switches read back in the wanted state.
int mduPowerOnOff(int on);

// One input register of the reference meter on serial line `line` (the
// console reads it on RS-485 #2): the line is opened at the stand's settings
// (115200 8N1, read time-out 200 ms) for the read and closed after.
// 0 with the value; -1 the line does not open; -2 no valid answer.
int mduMeterRegisterRead(int line, uint16_t reg, uint16_t* value);
