// Stand-ins for the clock tests until their own file is in the library:
// weak, so the real definitions replace them at link time. The chip counts
// as missing.
#include "selfcheck/clocktests.h"

#define WEAK __attribute__((weak))

WEAK int selftestRTC(int, int, void*) { return 40; }
WEAK int selftestAutonomusRTC(int, int, void*) { return 40; }
WEAK int selftestAutonomusRTC_start(int, int, void*) { return 40; }
WEAK int rtcCorrectionWrite(int, uint8_t) { return 44; }
