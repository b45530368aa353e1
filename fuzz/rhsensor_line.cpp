// The line inputd reads from "/proc/rhsensor" (the driver's, or whatever a
// broken driver prints), taken into the HTS-1 registry of two sensors.
//
// Checks: error counts stay within their ceiling.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "inputd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static inputd::InputsState s;
    inputd::Hts1Registry& r = s.hts1;
    r.count = 2;
    r.slots[0] = inputd::Hts1Slot{};
    r.slots[0].pinIn = 192;
    r.slots[1] = inputd::Hts1Slot{};
    r.slots[1].pinIn = 193;
    r.slots[1].errors = 30;
    // The service reads one line of at most 1023 bytes.
    std::string line(reinterpret_cast<const char*>(data), size < 1023 ? size : 1023);
    line = line.substr(0, line.find('\0'));
    inputd::hts1ProcRead(s, line.c_str());
    for (int i = 0; i < 2; ++i)
        FUZZ_CHECK(r.slots[i].errors <= inputd::timing::kHts1ErrorCeiling, "error count %d", r.slots[i].errors);
    return 0;
}
