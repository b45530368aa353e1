// Helpers of relayd's end-to-end tests and benchmark: run inside the sandbox,
// with pdusim on its default scenario.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "e2e_harness.h"
#include "pdu/relays.h"
#include "pdu/reports.h"

namespace relayd_e2e {

using e2e::binCommand;
using e2e::bound;
using e2e::boundSeconds;
using e2e::buildDir;
using e2e::countOf;
using e2e::readFile;
using e2e::reportSegmentClear;
using e2e::settle;
using e2e::shellQuoted;
using e2e::sourceWord;
using e2e::spawn;
using e2e::stopAndWait;
using e2e::syslogText;
using e2e::waitFor;
using e2e::writeFile;

// The log has the line within `seconds` (for what relayd is still to log).
inline bool logged(const std::string& text, double seconds = bound(5))
{
    return waitFor([&] { return syslogText().find(text) != std::string::npos; }, seconds);
}

// What a delivered controller of the default rack holds before relayd first
// starts (pdufactory): the model code and its parameters (modules on the bus,
// two banks metered by the on-board chip, breakers), the own unit's factory
// sockets layout (two six-outlet modules at 1 and 2, C13), the calibrations.
inline bool placeFactoryFiles(const std::string& scenarioFile = "")
{
    std::string args = scenarioFile.empty() ? "" : " --scenario " + shellQuoted(scenarioFile);
    return std::system((binCommand("pdufactory") + args + " >/dev/null").c_str()) == 0;
}

// A copy of the relays report, or false while relayd has not made it.
inline bool reportRead(RelaysReport* out)
{
    static ReportShmem handle;
    if (handle.addr == nullptr && reportShmemInit(REPORT_TYPE_RELAYS, &handle) != 0) return false;
    static bool lockReady = reportLockApiInit(REPORT_TYPE_RELAYS) == 0;
    (void)lockReady;
    return reportRelaysParse(&handle, out) == 0 && out->num > 0;
}

}  // namespace relayd_e2e
