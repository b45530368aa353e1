// factory-selftest's steps, for the program and its tests.
#pragma once

#include "selfcheck/selfcheck.h"

// The whole program: parse, run the stage, report, provision; its exit status.
int factorySelftestMain(int argc, const char* const argv[]);
// Runs a program (argv[0] a full path) up to 3 times, 100 ms between failed
// runs: 1 when it exited with status 0, else 0.
int commandRunRetry(const char* const argv[]);
// Stage 2 after a passed run: the report to the production server, the MAC
// addresses and serial number it assigns stored, the settings reset and the
// product label. 0 when the controller is done; non-zero with both markers
// back when a step failed after the markers were touched, or when the server
// could not be reached or answered wrongly (nothing stored then).
int provision(const SelftestConfig& config);
// After a failed run: the labels that tell the line what failed.
void failureLabels(const SelftestConfig& config);
