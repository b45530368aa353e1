// Firmware image headers as devicesUpdate reads them from the firmware
// folder (a file anybody with the folder's rights may leave there). Checks:
// an accepted header has a terminated "major.minor" version, a length the
// file holds, and its kind as given.
#include <cstdio>
#include <cstring>

#include "fuzz_util.h"
#include "pdu/devupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeviceImageHeader h;
    std::memset(&h, 0xAA, sizeof h);
    if (deviceImageHeaderParse(data, size, size, &h)) {
        FUZZ_CHECK(std::memchr(h.version, 0, sizeof h.version) != nullptr, "version unterminated");
        unsigned major, minor;
        FUZZ_CHECK(std::sscanf(h.version, "%u.%u", &major, &minor) == 2, "version \"%s\" accepted", h.version);
        FUZZ_CHECK(h.length > 0 && h.length <= size - kDeviceImageHeaderSize, "length %u beyond the file", h.length);
        FUZZ_CHECK(h.kind == data[4], "kind");
    }
    return 0;
}
