// factory-selftest's command line: key=value arguments in any order, a key
// matching every keyword it is a prefix of (the first in keyword order wins).
#pragma once

#include "selfcheck/selfcheck.h"

// Fills config (zeroed by the caller) from the arguments; false when they do
// not make a run (the usage text is then printed by the caller).
bool argumentsParse(int argc, const char* const argv[], SelftestConfig* config);
void usagePrint();
