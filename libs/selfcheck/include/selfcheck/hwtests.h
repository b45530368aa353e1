// Hardware tests: test(stage, board, arg) -> 0 or a SelftestError code.
#pragma once

int selftestRS485_1(int stage, int board, void* arg);
int selftestRS485_2(int stage, int board, void* arg);
int selftestMDUport(int stage, int board, void* arg);
int selftestDin(int stage, int board, void* arg);
int selftestDout(int stage, int board, void* arg);
int selftestAin(int stage, int board, void* arg);
int selftestCurlim(int stage, int board, void* arg);
int selftestCurlimRs485(int stage, int board, void* arg);
int selftestAccelerometer(int stage, int board, void* arg);
int selftest1W(int stage, int board, void* arg);
int selftestButton(int stage, int board, void* arg);
int selftestStatusLed(int stage, int board, void* arg);
int selftestDisplay(int stage, int board, void* arg);
int selftestDisplayButtons(int stage, int board, void* arg);
int selftestSD(int stage, int board, void* arg);
int selftestUsbA(int stage, int board, void* arg);
int selftestUsbC(int stage, int board, void* arg);
int selftestPhases(int stage, int board, void* arg);
int selftestEeprom(int stage, int board, void* arg);
int selftestLan2(int stage, int board, void* arg);
int selftestVoltageDetector(int stage, int board, void* arg);

// The two DS18B20 of the 1-Wire bus, in search order: 1 when at least one
// temperature was read (°C into first, then second; untouched otherwise).
int thermometer_getValues(float* first, float* second);
