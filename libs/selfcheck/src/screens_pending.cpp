// Stand-ins for the panel screens until their own file is in the library:
// weak, so the real definitions replace them at link time. The display
// counts as missing.
#include "selfcheck/screens.h"

#define WEAK __attribute__((weak))

WEAK int displayInit(void) { return 76; }
WEAK void displayDeinit(void) {}
WEAK void sendTestName(const char*) {}
WEAK void sendCheckerboardToDisplay(void) {}
WEAK void sendInversedCheckerboardToDisplay(void) {}
WEAK void sendPressUpButton(void) {}
WEAK void sendPressEnterButton(void) {}
WEAK void sendPressDownButton(void) {}
WEAK int getDisplayButtonInput(int) { return 79; }
