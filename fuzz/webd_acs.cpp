// The access-control pages' outside input: every body decoder of
// handlers/acs_forms.h, and the member listing of an uploaded ACS archive.
//
// Checks: a failed decode says why; a listing is taken only when it names
// the one regular file acs.json (no folder, no absolute path, no link).
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "handlers/acs_forms.h"
#include "pdu/acs_files.h"

namespace {

template <typename T>
void decode(std::string_view body)
{
    T value;
    std::string error;
    if (!forms::Decode(body, &value, &error)) FUZZ_CHECK(!error.empty(), "a failed decode without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    decode<forms::AcsConfigJson>(body);
    decode<forms::AcsDoorJson>(body);
    decode<forms::AcsDoorGroupJson>(body);
    decode<forms::AcsZoneJson>(body);
    decode<forms::AcsUserJson>(body);
    const std::string listing(body);
    if (acsArchiveListingValid(listing)) {
        FUZZ_CHECK(listing[0] == '-', "a member that is no regular file taken");
        const std::string line = listing.substr(0, listing.find('\n'));
        // The member's name is the listing's last field: the settings file
        // itself, never a path to it (earlier fields may hold any text).
        const auto endsWith = [&](std::string_view tail) {
            return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        };
        FUZZ_CHECK(endsWith(" acs.json") || endsWith(" ./acs.json"), "another name or a path taken");
    }
    return 0;
}
