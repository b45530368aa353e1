// Tests not written yet: weak, so each real definition replaces its line.
#include "selfcheck/calibration.h"
#include "selfcheck/hwtests.h"

#define WEAK __attribute__((weak))

WEAK int selftestRS485_1(int, int, void*) { return 1; }
WEAK int selftestRS485_2(int, int, void*) { return 1; }
WEAK int selftestMDUport(int, int, void*) { return 1; }
WEAK int selftestDin(int, int, void*) { return 1; }
WEAK int selftestDout(int, int, void*) { return 1; }
WEAK int selftestAin(int, int, void*) { return 1; }
WEAK int selftestCurlim(int, int, void*) { return 1; }
WEAK int selftestCurlimRs485(int, int, void*) { return 1; }
WEAK int selftestAccelerometer(int, int, void*) { return 1; }
WEAK int selftest1W(int, int, void*) { return 1; }
WEAK int selftestButton(int, int, void*) { return 1; }
WEAK int selftestStatusLed(int, int, void*) { return 1; }
WEAK int selftestDisplay(int, int, void*) { return 1; }
WEAK int selftestDisplayButtons(int, int, void*) { return 1; }
WEAK int selftestSD(int, int, void*) { return 1; }
WEAK int selftestUsbA(int, int, void*) { return 1; }
WEAK int selftestUsbC(int, int, void*) { return 1; }
WEAK int selftestPhases(int, int, void*) { return 1; }
WEAK int selftestEeprom(int, int, void*) { return 1; }
WEAK int selftestLan2(int, int, void*) { return 1; }
WEAK int selftestVoltageDetector(int, int, void*) { return 1; }
WEAK int thermometer_getValues(float*, float*) { return 0; }
WEAK int selftestEmeterCalibrationM1(int, int, void*) { return 1; }
WEAK int selftestEmeterCalibrationM2(int, int, void*) { return 1; }
WEAK int selftestEmeterCalibrationM3(int, int, void*) { return 1; }
WEAK int mduPowerOnOff(int) { return 0; }
