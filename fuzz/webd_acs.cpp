// The access-control pages' outside input: every body decoder of
// handlers/acs_forms.h, the member listing of an uploaded ACS archive and
// the settings file inside it.
//
// Checks: a failed decode says why; a listing is taken only when it names
// the one regular file acs.json (no folder, no absolute path, no link); the
// card numbers of a record read from the file come back the same from the
// record written again.
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "handlers/acs_forms.h"
#include "pdu/acs_files.h"
#include "pdu/acs_settings.h"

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
    const std::string text(body);
    auto record = std::make_unique<AcsConfig>();
    if (acsConfigFromJson(text.c_str(), record.get()) == 0) {
        auto again = std::make_unique<AcsConfig>();
        FUZZ_CHECK(acsConfigFromJson(acsConfigToJson(record.get()).c_str(), again.get()) == 0,
                   "a written record unread");
        FUZZ_CHECK(again->userNum == record->userNum, "users lost");
        for (int u = 0; u < record->userNum; ++u)
            FUZZ_CHECK(again->users[u].cardID == record->users[u].cardID, "a card number changed");
    }
    const std::string& listing = text;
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
