// Board calls not in libboard yet: weak, so libboard's definitions replace them.
#include "board.h"

#define WEAK __attribute__((weak))

extern "C" {
WEAK int eepromTest(void) { return 0; }
}
