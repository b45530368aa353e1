// Energy-meter calibration against the test stand's reference meter, and the
// stand's power switches (Modbus RTU on serial line 1 at 115200: unit 3 the
// meter and switches, unit 2 the relay board).
#pragma once

int selftestEmeterCalibrationM1(int stage, int board, void* arg);
int selftestEmeterCalibrationM2(int stage, int board, void* arg);
int selftestEmeterCalibrationM3(int stage, int board, void* arg);

// Switches the stand's power: 1 when both switches read back in the wanted state.
int mduPowerOnOff(int on);
