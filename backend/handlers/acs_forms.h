// Request bodies of the access-control pages: one JSON value decoded into
// the page's type; members the type lacks are ignored, missing members keep
// their zero values (empty text, empty list, 0, false). A member of another
// kind, or a number out of its type's range, fails with the decoder's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace forms {

struct AcsConfigJson {
    bool Traps = false;
};
struct AcsDoorJson {
    std::string Name;
    std::vector<int32_t> ReaderIds;
    int32_t LockId = 0, DoorSensor = 0;
    bool HasButton = false;
    int32_t ButtonId = 0;
    std::string Device2FA;
};
struct AcsDoorGroupJson {
    std::string Name;
    std::vector<std::string> Doors;
    std::vector<int32_t> ReaderIds;
};
struct AcsZoneJson {
    std::string Name;
    std::vector<std::string> Doors, DoorGroups;
};
struct AcsUserJson {
    std::string Name, Password;
    uint64_t CardId = 0;
    std::string CardType;
    std::vector<std::string> Zones;
};

bool Decode(std::string_view body, AcsConfigJson* out, std::string* error);
bool Decode(std::string_view body, AcsDoorJson* out, std::string* error);
bool Decode(std::string_view body, AcsDoorGroupJson* out, std::string* error);
bool Decode(std::string_view body, AcsZoneJson* out, std::string* error);
bool Decode(std::string_view body, AcsUserJson* out, std::string* error);

}  // namespace forms
