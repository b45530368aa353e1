// webd's camera pages: the settings write's body decoder and the snapshot
// name rule (names become files root writes and a Content-Disposition).
//
// Checks: every decoded item is within its type's range; a name the rule
// accepts is one plain file name without quotes, backslashes or control
// characters, shorter than the request's 51-byte field.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "handlers/handlers.h"
#include "pdu/usbcams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<handlers::CameraItem> items;
    if (handlers::DecodeCameraItems(body, &items)) {
        for (const auto& c : items) {
            FUZZ_CHECK(c.portIdx >= 0 && c.portIdx <= 255 && c.resolution >= 0 && c.resolution <= 255 && c.fps >= 0 &&
                           c.fps <= 255 && c.brightness >= -32768 && c.brightness <= 32767,
                       "an item out of its type's range decoded");
        }
    }
    const std::string name(body.c_str());
    if (usbSnapshotNameIsSafe(name.c_str())) {
        FUZZ_CHECK(!name.empty() && name.size() < 51 && name[0] != '.' && name.find("..") == std::string::npos,
                   "name %s accepted", name.c_str());
        for (unsigned char ch : name)
            FUZZ_CHECK(ch >= 0x20 && ch != 0x7f && ch != '/' && ch != '"' && ch != '\'' && ch != '\\',
                       "name with byte %02x accepted", ch);
    }
    return 0;
}
