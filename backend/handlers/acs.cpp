// Access control: doors, door groups, zones and users of the ACS settings,
// the devices a door may use, the trap switch, the ACS log, the settings
// archive and the door monitor. Every change loads its own copy, changes it
// and saves it whole, under the ACS change lock from the load to the save; the store judges names, devices and uniqueness. The
// right for a change (34) is the route table's. No reply, audit or log line
// carries a PIN.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "handlers/acs_forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "ipc/clients.h"
#include "pdu/acs_devices.h"
#include "pdu/acs_files.h"
#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/process.h"
#include "pdu/tftp.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// These are the reply texts shared by the routes. The two selection messages differ by one word:
// the first is for lookup and change routes, the second for delete routes.
constexpr char kLoadFailed[] = "Failed to load ACS config";
constexpr char kSaveFailed[] = "Failed to save ACS config";
constexpr char kSerializeFailed[] = "Failed to serialize ACS config";
constexpr char kNoSelection[] = "num or name parameter is required";
constexpr char kNoDeleteSelection[] = "num or name parameter required";
// kArchiveTemplate names the private temporary file that holds an exported or uploaded settings
// archive. kArchiveField is the multipart field an import upload must use.
constexpr char kArchiveTemplate[] = "acs.tar.gz";
constexpr char kArchiveField[] = "acs.sett";

using Config = std::unique_ptr<AcsConfig>;

// Replaces *c with a new record, emptied by acsConfigEmpty and then filled by acsConfigLoad. A
// load that pduFileLoaded rejects answers 500 and returns false, and *c stays allocated.
bool load(web::Response& w, Config* c)
{
    *c = std::make_unique<AcsConfig>();
    acsConfigEmpty(c->get());
    if (!pduFileLoaded(acsConfigLoad(c->get()))) {
        web::Error(w, kLoadFailed, 500);
        return false;
    }
    return true;
}

// The PINs of the copy are wiped when the request ends.
struct Wipe {
    // Zeroes the whole record, PINs included, when the guard leaves scope. Each route creates it
    // only after a successful load, so c is set whenever it is used here.
    AcsConfig* c;
    ~Wipe()
    {
        if (c) explicit_bzero(c, sizeof *c);
    }
};

struct WipeText {
    // Zeroes the string's bytes in place at scope exit without changing its length. The referenced
    // string must outlive this guard.
    std::string& s;
    ~WipeText() { explicit_bzero(s.data(), s.size()); }
};

// Decodes the JSON body with forms::Decode. A decode error text goes back as a 400, so callers
// only need to return on false.
template <typename Body>
bool decodeBody(web::Response& w, const web::Request& r, Body* body)
{
    std::string error;
    if (forms::Decode(r.body, body, &error)) return true;
    web::Error(w, error, 400);
    return false;
}

// Passes up to four strings into format and hands the line to backend_acs_log. snprintf cuts the
// line at 511 characters. With no arguments an empty string fills the first %s.
void audit(const char* format, std::initializer_list<std::string> args)
{
    std::vector<const char*> a;
    for (const std::string& s : args) a.push_back(s.c_str());
    char line[512];
    // The argument count picks a call with that many values, so each call site's format must carry
    // exactly as many %s as strings passed.
    switch (a.size()) {
    case 2: std::snprintf(line, sizeof line, format, a[0], a[1]); break;
    case 3: std::snprintf(line, sizeof line, format, a[0], a[1], a[2]); break;
    case 4: std::snprintf(line, sizeof line, format, a[0], a[1], a[2], a[3]); break;
    default: std::snprintf(line, sizeof line, format, a.empty() ? "" : a[0]); break;
    }
    backend_acs_log(line);
}

// The item a query selects: "num" (counted from 1, in *idx) wins over "name"
// (in *name, *idx -1). False with the reply given when it selects none.
bool selection(web::Response& w, const web::Request& r, int count, const char* invalidIndex, const char* none, int* idx,
               std::string* name)
{
    const auto query = web::ParseQuery(r.rawQuery);
    bool hasNum = false, hasName = false;
    const std::string num = utils::FirstValue(query, "num", &hasNum);
    *name = utils::FirstValue(query, "name", &hasName);
    // A num that is present wins even when name is also given: num=2&name=x selects the second
    // item and ignores x.
    if (hasNum) {
        int64_t n = 0;
        std::string error;
        if (!utils::ParseInteger(num, &n, &error)) {
            web::Error(w, error, 400);
            return false;
        }
        // count is the number of stored items, so with 3 items num must be 1 to 3. num=0 or num=4
        // gets the route's invalidIndex text.
        if (n < 1 || n > count) {
            web::Error(w, invalidIndex, 400);
            return false;
        }
        *idx = static_cast<int>(n - 1);
        return true;
    }
    // Only presence counts here. name= with an empty value still selects by name and leaves the
    // lookup to the caller.
    if (hasName) {
        *idx = -1;
        return true;
    }
    web::Error(w, none, 400);
    return false;
}

// Save results of a route kind: -121 and -113/-114 as the route gives them.
bool save(web::Response& w, const AcsConfig& c, const char* badName, const char* deviceInUse = nullptr,
          const char* notUnique = nullptr)
{
    // acsConfigSave judges the whole record. A refusal becomes a 400 only when this route supplied
    // a text for it; every other non-zero code, including a refusal whose text is null, becomes a
    // 500.
    const int rc = acsConfigSave(&c);
    if (rc == 0) return true;
    if (rc == kAcsSaveBadName && badName) {
        web::Error(w, badName, 400);
    } else if (rc == kAcsSaveDeviceInUse && deviceInUse) {
        web::Error(w, deviceInUse, 400);
    } else if (rc == kAcsSaveNotUnique && notUnique) {
        web::Error(w, notUnique, 400);
    } else {
        web::Error(w, kSaveFailed, 500);
    }
    return false;
}

// Marks success with status 200 and no body. Plain routes also set a text/plain content type.
void done(web::Response& w, bool plain)
{
    if (plain) w.set("Content-Type", "text/plain");
    w.status = 200;
}

template <size_t N>
void copyCut(char (&field)[N], const std::string& text)
{
    // Copies text into the fixed-size field through copy, with none of the kept-bytes rule that
    // names get.
    copy(field, text);
}

// An item's name: one that comes back as the page showed it keeps its
// stored bytes (checked by the store as held before).
template <size_t N>
void nameInto(char (&field)[N], const std::string& text)
{
    // The field is passed as both target and stored value, so it must hold the item's current name
    // before the call. For an add it is zeroed first.
    copyShown(field, text, field);
}

void writeUris(int32_t* uris, uint8_t* count, const std::vector<int32_t>& ids)
{
    // Fills all kAcsMaxReaders slots, ids first and -1 after, so no old uri remains past the
    // count. Longer id lists are refused earlier by checkDeviceLists.
    for (int i = 0; i < kAcsMaxReaders; ++i) uris[i] = i < static_cast<int>(ids.size()) ? ids[i] : -1;
    *count = static_cast<uint8_t>(ids.size());
}

void uriList(json::Writer& j, const int32_t* uris, int count)
{
    j.BeginArray();
    // Writes at most kAcsMaxReaders uris, even if the stored count is larger.
    for (int i = 0; i < count && i < kAcsMaxReaders; ++i) j.Int(uris[i]);
    j.EndArray();
}

// The position of the item a page names (choiceOf: the item at the same
// place of the stored list first, then the name itself).
template <typename Item, size_t Max>
int positionOf(const AcsConfig& c, const Item (&items)[Max], int itemNum, int (*lookup)(const AcsConfig*, const char*),
               const std::string& name, int stored)
{
    std::vector<std::string> names;
    // Collects the names of the first itemNum items, bounded by the array size, for choiceOf.
    // stored is the position the old list held at this slot, or -1.
    for (int i = 0; i < itemNum && i < static_cast<int>(Max); ++i) names.push_back(text(items[i].name));
    return choiceOf(names, name, stored, lookup(&c, name.c_str()));
}

// Names to positions, in the order sent (list and count hold the stored
// ones); the first unknown one refuses.
template <typename Item, size_t Max>
bool positions(web::Response& w, const AcsConfig& c, const Item (&items)[Max], int itemNum,
               const std::vector<std::string>& names, int (*lookup)(const AcsConfig*, const char*), const char* unknown,
               uint8_t* list, uint8_t* count)
{
    // Positions gather in a local vector and are written back only after every name resolves, so a
    // refused name leaves list and count as stored.
    std::vector<uint8_t> out;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        // The stored entry at the same slot guides choiceOf. For example, with stored list [4,1]
        // and names [a,b,c], slot 2 has no stored entry and passes -1.
        const int i = positionOf(c, items, itemNum, lookup, name, k < *count ? list[k] : -1);
        if (i < 0) {
            char text[256];
            // unknown carries one %s for the name; the reply text is cut at 255 characters.
            std::snprintf(text, sizeof text, unknown, name.c_str());
            web::Error(w, text, 400);
            return false;
        }
        out.push_back(static_cast<uint8_t>(i));
    }
    // The destination must take names.size() entries. Each kind's lists check caps the name lists
    // before fill runs.
    for (size_t k = 0; k < out.size(); ++k) list[k] = out[k];
    *count = static_cast<uint8_t>(out.size());
    return true;
}

template <typename Item>
void nameList(json::Writer& j, const Item* items, const uint8_t* idx, int count, int capacity)
{
    j.BeginArray();
    for (int k = 0; k < count; ++k) {
        // Skips stored positions at or beyond capacity instead of reading past the array; such
        // entries are left out of the reply.
        if (idx[k] < capacity) j.String(text(items[idx[k]].name));
    }
    j.EndArray();
}

template <typename Item>
void namesReply(web::Response& w, const char* key, const Item* items, int count)
{
    json::Writer j;
    // Replies {key: [names]} with the first count items in stored order, and passes
    // kSerializeFailed to reply as its failure text.
    j.BeginObject().Key(key).BeginArray();
    for (int i = 0; i < count; ++i) j.String(text(items[i].name));
    j.EndArray().EndObject();
    reply(w, j, kSerializeFailed);
}

// The inputs settings; a missing file gives the defaults.
bool inputsFor2FA(std::unique_ptr<InputsSettingsRecord>* inputs, std::string* error)
{
    *inputs = std::make_unique<InputsSettingsRecord>();
    // The record is allocated per call. The 500 text is left in *error for the caller to send.
    if (!pduFileLoaded(inputsConfigLoad(inputs->get()))) {
        *error = "Cant load inputs config";
        return false;
    }
    return true;
}

// The second-factor input named in a door body: -1 for "". stored: the
// door's as stored (a name shown with U+FFFD names it again).
bool device2FA(web::Response& w, const std::string& name, int32_t stored, int32_t* uri)
{
    *uri = -1;
    // An empty name clears the second factor without loading the inputs settings.
    if (name.empty()) return true;
    std::unique_ptr<InputsSettingsRecord> inputs;
    std::string error;
    if (!inputsFor2FA(&inputs, &error)) {
        web::Error(w, error, 500);
        return false;
    }
    // exact is the uri acsDevice2FAUriGetByName gives for the name as sent. It is matched against
    // the candidates so choiceOf can fall back to it.
    const int32_t exact = acsDevice2FAUriGetByName(inputs.get(), name.c_str());
    const auto candidates = acsCandidateDevices(AcsDeviceRole::SecondFactor, nullptr, inputs.get());
    std::vector<std::string> names;
    int at = -1, named = -1;
    // at is the position of the candidate holding the door's stored uri, and named is the position
    // of the exact match. For example, with candidates [X,Y] and Y stored, at is 1.
    for (const AcsCandidate& c : candidates) {
        if (c.uri == stored) at = static_cast<int>(names.size());
        if (c.uri == exact) named = static_cast<int>(names.size());
        names.push_back(c.name);
    }
    const int i = choiceOf(names, name, at, named);
    // A negative choice, or a chosen candidate whose uri is negative, leaves *uri below zero and
    // is refused as unknown.
    if (i >= 0) *uri = candidates[i].uri;
    if (*uri < 0) {
        web::Error(w, "Unknown device name for 2FA", 400);
        return false;
    }
    return true;
}

// A door or door group naming a device that is not in the settings (or not
// of a kind for its role) is refused: acsd would drop the reference, and the
// reply would have told of a change that does not last.
bool devicesKnown(web::Response& w, const AcsDoorConfig* door, const AcsDoorGroupConfig* group)
{
    // Both records are zeroed before use. The inputs settings load only for a door, so a door
    // group is checked against the devices settings alone.
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    auto inputs = std::make_unique<InputsSettingsRecord>();
    std::memset(inputs.get(), 0, sizeof *inputs);
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
        web::Error(w, "Failed to load devices config", 500);
        return false;
    }
    // For a door, acsDoorDeviceMissing sets role to the role of the missing device. For a group it
    // stays Reader, which picks the reader message.
    AcsDeviceRole role = AcsDeviceRole::Reader;
    bool missing = false;
    if (door) {
        if (!pduFileLoaded(inputsConfigLoad(inputs.get()))) {
            web::Error(w, "Failed to load inputs config", 500);
            return false;
        }
        missing = acsDoorDeviceMissing(*door, devices.get(), inputs.get(), &role);
    } else if (group) {
        missing = acsReadersMissing(group->reader_uris, group->readerNum, devices.get());
    }
    if (!missing) return true;
    web::Error(w,
               role == AcsDeviceRole::Lock         ? "Unknown lock device"
                   : role == AcsDeviceRole::Sensor ? "Unknown door sensor device"
                                                   : "Unknown reader device",
               400);
    return false;
}

bool checkDeviceLists(web::Response& w, const std::vector<int32_t>& readers)
{
    // A door or group body may list at most kAcsMaxReaders reader uris, matching the slots
    // writeUris fills.
    if (readers.size() > kAcsMaxReaders) {
        web::Error(w, "Too many readers", 400);
        return false;
    }
    return true;
}

std::string fileText(const std::string& path, bool* ok)
{
    // Reads the whole file as bytes. *ok only tells that it opened; a file that fails to open
    // yields an empty string.
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool copylog(web::Response& w)
{
    // Runs copylogRun; any non-zero result answers 500 with the same fixed text and stops the
    // route.
    const int rc = copylogRun();
    if (rc != 0) {
        web::Error(w, "copylog: exit status 1", 500);
        return false;
    }
    return true;
}

// ---- what each kind's body brings: the lists checked before anything is
// looked up, then the item filled from it (false with the reply given) ----

bool lists(web::Response& w, const forms::AcsDoorJson& b) { return checkDeviceLists(w, b.ReaderIds); }

// Resolves the second factor first, against the door's stored uri, so a failure there returns
// before any field changes. The fields are then written straight into the record's item.
bool fill(web::Response& w, AcsConfig&, AcsDoorConfig& d, const forms::AcsDoorJson& b)
{
    int32_t twoFactor = -1;
    if (!device2FA(w, b.Device2FA, d.device2FA_uri, &twoFactor)) return false;
    nameInto(d.name, b.Name);
    writeUris(d.reader_uris, &d.readerNum, b.ReaderIds);
    d.lock_uri = b.LockId;
    d.sensor_uri = b.DoorSensor;
    d.hasButton = b.HasButton;
    d.button_uri = b.ButtonId;
    d.device2FA_uri = twoFactor;
    // Runs after filling, so acsDoorDeviceMissing sees the door's new readers, lock and sensor. A
    // refusal here returns before the route's save, so the changed copy is discarded.
    return devicesKnown(w, &d, nullptr);
}

bool lists(web::Response& w, const forms::AcsDoorGroupJson& b)
{
    if (!checkDeviceLists(w, b.ReaderIds)) return false;
    if (b.Doors.size() > kAcsMaxDoors) {
        web::Error(w, "Too many doors", 400);
        return false;
    }
    return true;
}

bool fill(web::Response& w, AcsConfig& c, AcsDoorGroupConfig& g, const forms::AcsDoorGroupJson& b)
{
    // Works on a copy so an unknown door name leaves the group untouched. devicesKnown then checks
    // the group as committed.
    AcsDoorGroupConfig next = g;
    nameInto(next.name, b.Name);
    writeUris(next.reader_uris, &next.readerNum, b.ReaderIds);
    if (!positions(w, c, c.doors, c.doorNum, b.Doors, acsDoorIdxGetByName, "Unknown door name \"%s\"", next.doorIdxs,
                   &next.doorNum))
        return false;
    g = next;
    return devicesKnown(w, nullptr, &g);
}

bool lists(web::Response& w, const forms::AcsZoneJson& b)
{
    if (b.Doors.size() > kAcsMaxDoors) {
        web::Error(w, "Too many doors", 400);
        return false;
    }
    if (b.DoorGroups.size() > kAcsMaxDoorGroups) {
        web::Error(w, "Too many door groups", 400);
        return false;
    }
    return true;
}

bool fill(web::Response& w, AcsConfig& c, AcsZoneConfig& z, const forms::AcsZoneJson& b)
{
    // The copy takes both lists, so a zone keeps neither unless both its door names and group
    // names all resolve.
    AcsZoneConfig next = z;
    nameInto(next.name, b.Name);
    if (!positions(w, c, c.doors, c.doorNum, b.Doors, acsDoorIdxGetByName, "Unknown door name \"%s\"", next.doorIdxs,
                   &next.doorNum) ||
        !positions(w, c, c.doorGroups, c.doorGroupNum, b.DoorGroups, acsDoorGroupIdxGetByName,
                   "Unknown door group name \"%s\"", next.doorGroupIdxs, &next.doorGroupNum))
        return false;
    z = next;
    return true;
}

bool lists(web::Response& w, const forms::AcsUserJson& b)
{
    if (b.Zones.size() > kAcsMaxZones) {
        web::Error(w, "Too many zones", 400);
        return false;
    }
    return true;
}

bool fill(web::Response& w, AcsConfig& c, AcsUserConfig& u, const forms::AcsUserJson& b)
{
    // next starts as the stored user, so an empty password and unchanged fields carry over.
    AcsUserConfig next = u;
    nameInto(next.name, b.Name);
    // An empty password keeps the stored one (the page never gets it).
    if (!b.Password.empty()) copyCut(next.password, b.Password);
    // Readers and locks carry 32 bits: a larger card would reach a lock as
    // another one. A number stored before stays when posted back unchanged.
    if (b.CardId != u.cardID && !acsCardFits(b.CardId)) {
        // next may already hold a new PIN, so it is zeroed before every early return.
        explicit_bzero(&next, sizeof next);
        web::Error(
            w, "json: cannot unmarshal number " + std::to_string(b.CardId) + " into field \"card_id\" of type uint32",
            400);
        return false;
    }
    next.cardID = b.CardId;
    // The card type text from the body is mapped to the stored code by acsWebCardTypeFromText.
    next.cardType = acsWebCardTypeFromText(b.CardType.c_str());
    if (!positions(w, c, c.zones, c.zoneNum, b.Zones, acsZoneIdxGetByName, "Unknown zone name \"%s\"", next.zoneIdxs,
                   &next.zoneNum)) {
        explicit_bzero(&next, sizeof next);
        return false;
    }
    // u takes the finished copy, and next, which still holds the PIN, is then zeroed.
    u = next;
    explicit_bzero(&next, sizeof next);
    return true;
}

// A user's body holds a PIN, wiped when the request ends; the others none.
template <typename Body>
struct BodyWipe {
    // Does nothing for bodies without a PIN. Only the user body's specialisation below wipes
    // anything.
    explicit BodyWipe(Body&) {}
};

template <>
struct BodyWipe<forms::AcsUserJson> {
    // pin refers to the body's password string, so the body must outlive this guard. Each route
    // declares the guard after the body, so the guard is destroyed first.
    explicit BodyWipe(forms::AcsUserJson& b) : pin{b.Password} {}
    WipeText pin;
};

// ---- the kinds ----------------------------------------------------------------

// One kind of item of the ACS settings: where the record keeps them, how the
// store finds and removes one, and the words of its replies and audit lines
// (the routes of the kinds differ only by these).
template <typename Item, int Max, typename Body>
struct Kind {
    // Member pointers let one template reach a kind's items inside any loaded record: (*c).*items
    // is the array, and (*c).*count is the uint8_t number in use.
    Item (AcsConfig::*items)[Max];
    uint8_t AcsConfig::*count;
    // lookup gives an item's position by name, negative for none. choose, positionOf and positions
    // rely on that sign.
    int (*lookup)(const AcsConfig*, const char*);
    // Both removers return 0 on success. A removal by name may also return kAcsNotFound, which is
    // answered with deleteNotFound.
    int (*removeByIdx)(AcsConfig*, int);
    int (*removeByName)(AcsConfig*, const char*);
    const char* listKey;
    const char* title;  // audit lines: "Door \"NAME\" was added ..."
    const char* word;   // "Config of door \"NAME\" was changed ..."
    // tooMany answers an add that finds count already at Max.
    const char* tooMany;
    const char* invalidIndex;
    const char* changeInvalidIndex;  // the change route's
    const char* notFound;
    const char* deleteNotFound;  // may name the name as sent (%s)
    // cantRemove answers every other removal failure, as a 500.
    const char* cantRemove;
    const char* badName;
    const char* deviceInUse;  // null: no save refusal of its own
    const char* notUnique;    // null: likewise
    bool plainChange;         // the change route answers as plain text
};

// Only doors answer a change as plain text and map the device-in-use save refusal.
constexpr Kind<AcsDoorConfig, kAcsMaxDoors, forms::AcsDoorJson> kDoors{
    .items = &AcsConfig::doors,
    .count = &AcsConfig::doorNum,
    .lookup = acsDoorIdxGetByName,
    .removeByIdx = acsConfigRemoveDoorByIdx,
    .removeByName = acsConfigRemoveDoor,
    .listKey = "doors",
    .title = "Door",
    .word = "door",
    .tooMany = "Too many doors in ACS",
    .invalidIndex = "Invalid door index",
    .changeInvalidIndex = "Invalid door index",
    .notFound = "Door with this name is not found",
    .deleteNotFound = "Door with this name is not found",
    .cantRemove = "Cant remove door from config",
    .badName = "Bad door name",
    .deviceInUse = "This reader or lock device is already in use",
    .notUnique = nullptr,
    .plainChange = true,
};

// Door groups and zones have no save refusal beyond a bad name; every other failure is a 500.
constexpr Kind<AcsDoorGroupConfig, kAcsMaxDoorGroups, forms::AcsDoorGroupJson> kDoorGroups{
    .items = &AcsConfig::doorGroups,
    .count = &AcsConfig::doorGroupNum,
    .lookup = acsDoorGroupIdxGetByName,
    .removeByIdx = acsConfigRemoveDoorGroupByIdx,
    .removeByName = acsConfigRemoveDoorGroup,
    .listKey = "door_groups",
    .title = "Door group",
    .word = "door group",
    .tooMany = "Too many door groups in ACS",
    .invalidIndex = "Invalid door group index",
    .changeInvalidIndex = "Invalid door group index",
    .notFound = "Door group with this name is not found",
    .deleteNotFound = "Door group with this name is not found",
    .cantRemove = "Cant remove door group from config",
    .badName = "Bad door group name",
    .deviceInUse = nullptr,
    .notUnique = nullptr,
    .plainChange = false,
};

constexpr Kind<AcsZoneConfig, kAcsMaxZones, forms::AcsZoneJson> kZones{
    .items = &AcsConfig::zones,
    .count = &AcsConfig::zoneNum,
    .lookup = acsZoneIdxGetByName,
    .removeByIdx = acsConfigRemoveZoneByIdx,
    .removeByName = acsConfigRemoveZone,
    .listKey = "zones",
    .title = "Zone",
    .word = "zone",
    .tooMany = "Too many zones in ACS",
    .invalidIndex = "Invalid zone index",
    .changeInvalidIndex = "Invalid zone index",
    .notFound = "Access zone with this name is not found",
    .deleteNotFound = "Access zone with this name is not found",
    .cantRemove = "Cant remove access zone from config",
    .badName = "Bad zone name",
    .deviceInUse = nullptr,
    .notUnique = nullptr,
    .plainChange = false,
};

// Users have their own change index text, a delete message that names the sent name, and the
// uniqueness refusal for PIN and card.
constexpr Kind<AcsUserConfig, kAcsMaxUsers, forms::AcsUserJson> kUsers{
    .items = &AcsConfig::users,
    .count = &AcsConfig::userNum,
    .lookup = acsUserIdxGetByName,
    .removeByIdx = acsConfigRemoveUserByIdx,
    .removeByName = acsConfigRemoveUser,
    .listKey = "users",
    .title = "User",
    .word = "user",
    .tooMany = "Too many users in ACS",
    .invalidIndex = "Invalid user index",
    .changeInvalidIndex = "Invalid ACS user index",
    .notFound = "ACS user with this name is not found",
    .deleteNotFound = "ACS user with name \"%s\" is not found",
    .cantRemove = "Cant remove user from config",
    .badName = "Bad user name",
    .deviceInUse = nullptr,
    .notUnique = "Password and card ID must be unique",
    .plainChange = false,
};

// ---- the routes every kind has ------------------------------------------------

template <typename Item, int Max, typename Body>
bool save(web::Response& w, const AcsConfig& c, const Kind<Item, Max, Body>& k)
{
    return save(w, c, k.badName, k.deviceInUse, k.notUnique);
}

// The item of the query, by number or name.
template <typename Item, int Max, typename Body>
bool choose(web::Response& w, const web::Request& r, const AcsConfig& c, const Kind<Item, Max, Body>& k,
            const char* invalidIndex, int* idx)
{
    std::string name;
    // selection answers bad numbers and a missing selection itself. Only a name that lookup cannot
    // find gets notFound here.
    if (!selection(w, r, c.*k.count, invalidIndex, kNoSelection, idx, &name)) return false;
    if (*idx >= 0) return true;
    *idx = k.lookup(&c, name.c_str());
    if (*idx >= 0) return true;
    web::Error(w, k.notFound, 400);
    return false;
}

// The delete routes: "num" (the stored name is audited) or "name" (the
// name as sent is).
template <typename Item, int Max, typename Body>
bool removeChosen(web::Response& w, const web::Request& r, AcsConfig& c, const Kind<Item, Max, Body>& k,
                  std::string* audited)
{
    int idx = -1;
    std::string name;
    if (!selection(w, r, c.*k.count, k.invalidIndex, kNoDeleteSelection, &idx, &name)) return false;
    if (idx >= 0) {
        *audited = text((c.*k.items)[idx].name);
        if (k.removeByIdx(&c, idx) == 0) return true;
    } else {
        // A removal by name audits the name as sent. kAcsNotFound gets deleteNotFound formatted
        // with that name; only the user text has a %s to take it.
        const int rc = k.removeByName(&c, name.c_str());
        if (rc == 0) {
            *audited = name;
            return true;
        }
        if (rc == kAcsNotFound) {
            char text[256];
            std::snprintf(text, sizeof text, k.deleteNotFound, name.c_str());
            web::Error(w, text, 400);
            return false;
        }
    }
    // Any other non-zero result, by number or by name, falls through to cantRemove as a 500.
    web::Error(w, k.cantRemove, 500);
    return false;
}

template <typename Item, int Max, typename Body>
void listGet(web::Response& w, const Kind<Item, Max, Body>& k)
{
    // Reads without the change lock, and the loaded copy is wiped once the reply is built.
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    namesReply(w, k.listKey, (*c).*k.items, (*c).*k.count);
}

template <typename Item, int Max, typename Body>
void addPost(web::Response& w, const web::Request& r, const std::string& user, const Kind<Item, Max, Body>& k)
{
    // The lock is taken before the load and held until return, so no other change can save between
    // this load and this save. On false the route just returns.
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!changeLocked(w, lock, kSaveFailed)) return;
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    uint8_t& count = (*c).*k.count;
    // The capacity check runs before decoding, so at Max items even a malformed body gets tooMany.
    if (count >= Max) {
        web::Error(w, k.tooMany, 400);
        return;
    }
    Body body;
    BodyWipe<Body> forget{body};
    if (!decodeBody(w, r, &body) || !lists(w, body)) return;
    // The new item goes in slot count and is zeroed first, so fill and nameInto start from an
    // empty item.
    Item& item = ((*c).*k.items)[count];
    explicit_bzero(&item, sizeof item);
    if (!fill(w, *c, item, body)) return;
    // count rises only after fill succeeds and before the save, so the store judges the new item.
    // A refused save leaves it only in this discarded copy.
    ++count;
    if (!save(w, *c, k)) return;
    // The audit names the item as sent in the body, not the bytes nameInto stored.
    audit("(F) ACS: %s \"%s\" was added by PDU user \"%s\"", {k.title, body.Name, user});
    done(w, false);
}

template <typename Item, int Max, typename Body>
void changePost(web::Response& w, const web::Request& r, const std::string& user, const Kind<Item, Max, Body>& k)
{
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!changeLocked(w, lock, kSaveFailed)) return;
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    int i = 0;
    // The item is chosen before the body is decoded, so a bad selection is answered even when the
    // body is also bad.
    if (!choose(w, r, *c, k, k.changeInvalidIndex, &i)) return;
    Body body;
    BodyWipe<Body> forget{body};
    if (!decodeBody(w, r, &body) || !lists(w, body)) return;
    Item& item = ((*c).*k.items)[i];
    // old keeps the stored name so that, after the save, a rename can be told from a plain change.
    const std::string old = text(item.name);
    if (!fill(w, *c, item, body) || !save(w, *c, k)) return;
    // Compares stored bytes, so a name sent back as shown and kept by nameInto audits as a change,
    // not a rename.
    if (text(item.name) != old) {
        audit("(F) ACS: %s \"%s\" has been renamed to \"%s\" by PDU user \"%s\"", {k.title, old, body.Name, user});
    } else {
        audit("(F) ACS: Config of %s \"%s\" was changed by PDU user \"%s\"", {k.word, body.Name, user});
    }
    done(w, k.plainChange);
}

// remove(settings, name to audit): false with the reply given.
template <typename Item, int Max, typename Body, typename Remove>
void deleteWith(web::Response& w, const std::string& user, const Kind<Item, Max, Body>& k, Remove remove)
{
    // Follows the same lock, load and wipe order as a change. remove picks and deletes the item
    // and supplies the name for the audit.
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!changeLocked(w, lock, kSaveFailed)) return;
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    std::string name;
    if (!remove(*c, &name)) return;
    // Deletes save with no texts of their own, so every save refusal here is a 500.
    if (!save(w, *c, nullptr)) return;
    audit("(F) ACS: %s \"%s\" was deleted from ACS by PDU user \"%s\"", {k.title, name, user});
    done(w, true);
}

template <typename Item, int Max, typename Body>
void deletePost(web::Response& w, const web::Request& r, const std::string& user, const Kind<Item, Max, Body>& k)
{
    // The lambda captures the request and kind by reference and runs only inside deleteWith, while
    // both still live.
    deleteWith(w, user, k, [&](AcsConfig& c, std::string* name) { return removeChosen(w, r, c, k, name); });
}

}  // namespace

// ---- traps ----------------------------------------------------------------

void handleAcsConfigGet(web::Response& w, const web::Request&, const std::string&)
{
    Config c;
    // Replies {"traps": bool}, read without the change lock.
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    json::Writer j;
    j.BeginObject().Key("traps").Bool(c->traps).EndObject();
    reply(w, j, kSerializeFailed);
}

void handleAcsConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!changeLocked(w, lock, kSaveFailed)) return;
    forms::AcsConfigJson body;
    // The body is decoded before the load, so a bad body is answered without reading the settings.
    if (!decodeBody(w, r, &body)) return;
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    // Only the traps flag changes; every other field is saved as loaded.
    c->traps = body.Traps;
    if (!save(w, *c, nullptr)) return;
    audit("(F) ACS: Trap settings changed by PDU user \"%s\"", {user});
    done(w, true);
}

// ---- doors ------------------------------------------------------------------

void handleAcsDoorsGet(web::Response& w, const web::Request&, const std::string&) { listGet(w, kDoors); }

void handleAcsAddDoorPost(web::Response& w, const web::Request& r, const std::string& user)
{
    addPost(w, r, user, kDoors);
}

void handleAcsDeleteDoorPost(web::Response& w, const web::Request& r, const std::string& user)
{
    deletePost(w, r, user, kDoors);
}

void handleAcsDoorConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    int i = 0;
    if (!choose(w, r, *c, kDoors, kDoors.invalidIndex, &i)) return;
    const AcsDoorConfig& d = c->doors[i];
    std::string twoFactor;
    // Only a stored uri of 1 or more is looked up in the inputs settings. Otherwise device2FA is
    // sent as "".
    if (d.device2FA_uri >= 1) {
        std::unique_ptr<InputsSettingsRecord> inputs;
        std::string error;
        if (!inputsFor2FA(&inputs, &error)) {
            web::Error(w, error, 500);
            return;
        }
        twoFactor = acsDevice2FANameGetByUri(inputs.get(), d.device2FA_uri);
    }
    json::Writer j;
    j.BeginObject().Key("name").String(text(d.name)).Key("reader_ids");
    uriList(j, d.reader_uris, d.readerNum);
    j.Key("lock_id").Int(d.lock_uri).Key("door_sensor").Int(d.sensor_uri).Key("has_button").Bool(d.hasButton);
    // button_id is present only when the door has a button, so the reply's readers must treat it
    // as optional.
    if (d.hasButton) j.Key("button_id").Int(d.button_uri);
    j.Key("device2FA").String(twoFactor).EndObject();
    reply(w, j, kSerializeFailed);
}

void handleAcsDoorConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    changePost(w, r, user, kDoors);
}

// ---- device lists -----------------------------------------------------------

namespace {

void devicesReply(web::Response& w, AcsDeviceRole role, const char* key, bool needDevices, bool needInputs)
{
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    auto inputs = std::make_unique<InputsSettingsRecord>();
    std::memset(inputs.get(), 0, sizeof *inputs);
    // Readers and locks load the devices settings, buttons load the inputs settings, and sensors
    // load both. acsCandidateDevices gets null for whatever was not loaded.
    if (needDevices && !pduFileLoaded(devicesConfigLoad(devices.get()))) {
        web::Error(w, "Failed to load devices config", 500);
        return;
    }
    if (needInputs && !pduFileLoaded(inputsConfigLoad(inputs.get()))) {
        web::Error(w, "Failed to load inputs config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key(key).BeginArray();
    for (const AcsCandidate& cand :
         acsCandidateDevices(role, needDevices ? devices.get() : nullptr, needInputs ? inputs.get() : nullptr)) {
        // Each candidate becomes {"id": uri, "name": name} in the order acsCandidateDevices gives.
        j.BeginObject().Key("id").Int(cand.uri).Key("name").String(cand.name).EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, kSerializeFailed);
}

}  // namespace

void handleAcsReaderDevicesGet(web::Response& w, const web::Request&, const std::string&)
{
    devicesReply(w, AcsDeviceRole::Reader, "reader_devices", true, false);
}

void handleAcsLockDevicesGet(web::Response& w, const web::Request&, const std::string&)
{
    devicesReply(w, AcsDeviceRole::Lock, "lock_devices", true, false);
}

void handleAcsDoorsensDevicesGet(web::Response& w, const web::Request&, const std::string&)
{
    devicesReply(w, AcsDeviceRole::Sensor, "doorsens_devices", true, true);
}

void handleAcsButtonDevicesGet(web::Response& w, const web::Request&, const std::string&)
{
    devicesReply(w, AcsDeviceRole::Button, "button_devices", false, true);
}

// ---- door groups ------------------------------------------------------------

void handleAcsDoorGroupsGet(web::Response& w, const web::Request&, const std::string&) { listGet(w, kDoorGroups); }

void handleAcsAddDoorGroupPost(web::Response& w, const web::Request& r, const std::string& user)
{
    addPost(w, r, user, kDoorGroups);
}

void handleAcsDeleteDoorGroupPost(web::Response& w, const web::Request& r, const std::string& user)
{
    deletePost(w, r, user, kDoorGroups);
}

void handleAcsDoorGroupConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    int i = 0;
    if (!choose(w, r, *c, kDoorGroups, kDoorGroups.invalidIndex, &i)) return;
    const AcsDoorGroupConfig& g = c->doorGroups[i];
    json::Writer j;
    j.BeginObject().Key("name").String(text(g.name)).Key("doors");
    // The group's stored door positions come back as door names, while its readers stay uris.
    nameList(j, c->doors, g.doorIdxs, g.doorNum, kAcsMaxDoors);
    j.Key("reader_ids");
    uriList(j, g.reader_uris, g.readerNum);
    j.EndObject();
    reply(w, j, kSerializeFailed);
}

void handleAcsDoorGroupConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    changePost(w, r, user, kDoorGroups);
}

// ---- zones ------------------------------------------------------------------

void handleAcsZonesGet(web::Response& w, const web::Request&, const std::string&) { listGet(w, kZones); }

void handleAcsAddZonePost(web::Response& w, const web::Request& r, const std::string& user)
{
    addPost(w, r, user, kZones);
}

void handleAcsDeleteZonePost(web::Response& w, const web::Request& r, const std::string& user)
{
    deletePost(w, r, user, kZones);
}

void handleAcsZoneConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    int i = 0;
    if (!choose(w, r, *c, kZones, kZones.invalidIndex, &i)) return;
    const AcsZoneConfig& z = c->zones[i];
    json::Writer j;
    j.BeginObject().Key("name").String(text(z.name)).Key("doors");
    // Both lists are stored as positions and sent as names; out-of-range positions are skipped by
    // nameList.
    nameList(j, c->doors, z.doorIdxs, z.doorNum, kAcsMaxDoors);
    j.Key("door_groups");
    nameList(j, c->doorGroups, z.doorGroupIdxs, z.doorGroupNum, kAcsMaxDoorGroups);
    j.EndObject();
    reply(w, j, kSerializeFailed);
}

void handleAcsZoneConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    changePost(w, r, user, kZones);
}

void handleAcsDoorsInZonesGet(web::Response& w, const web::Request&, const std::string&)
{
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    json::Writer j;
    j.BeginObject().Key("zones").BeginArray();
    for (int z = 0; z < c->zoneNum; ++z) {
        const AcsZoneConfig& zone = c->zones[z];
        std::vector<std::string> doors;
        // add skips positions at or past doorNum and names already listed, so a door reached both
        // directly and through a group appears once.
        auto add = [&](int d) {
            if (d >= c->doorNum) return;
            const std::string name = text(c->doors[d].name);
            for (const std::string& seen : doors)
                if (seen == name) return;
            doors.push_back(name);
        };
        // Direct doors come first in stored order, then each group's doors. For example, zone
        // doors [A] and a group [B,A] give [A,B].
        for (int k = 0; k < zone.doorNum; ++k) add(zone.doorIdxs[k]);
        for (int k = 0; k < zone.doorGroupNum; ++k) {
            // A group position at or past doorGroupNum is skipped, along with its doors.
            if (zone.doorGroupIdxs[k] >= c->doorGroupNum) continue;
            const AcsDoorGroupConfig& g = c->doorGroups[zone.doorGroupIdxs[k]];
            for (int m = 0; m < g.doorNum; ++m) add(g.doorIdxs[m]);
        }
        j.BeginObject().Key("name").String(text(zone.name)).Key("doors").BeginArray();
        for (const std::string& d : doors) j.String(d);
        j.EndArray().EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, kSerializeFailed);
}

// ---- users --------------------------------------------------------------------

namespace {

// A decimal unsigned 64-bit number, digits only.
bool cardNumber(const std::string& text, uint64_t* out)
{
    // Allows 1 to 20 digits, the most a 64-bit value has, with no sign, space or empty text.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Refuses before multiplying if v*10+digit would pass UINT64_MAX. For example,
        // 18446744073709551616 fails at its last digit, while ...615 passes.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// A user goes by number, name or card number.
bool removeUser(web::Response& w, const web::Request& r, AcsConfig& c, std::string* name)
{
    const auto query = web::ParseQuery(r.rawQuery);
    bool hasNum = false, hasName = false, hasCard = false;
    // num and name are read only for presence. Either one sends the request down the common
    // selection path, which ignores card.
    utils::FirstValue(query, "num", &hasNum);
    utils::FirstValue(query, "name", &hasName);
    const std::string card = utils::FirstValue(query, "card", &hasCard);
    if (hasNum || hasName) return removeChosen(w, r, c, kUsers, name);
    if (!hasCard) {
        web::Error(w, "num, name or card parameter is required", 400);
        return false;
    }
    uint64_t id = 0;
    if (!cardNumber(card, &id)) {
        web::Error(w, "card param must be number", 400);
        return false;
    }
    int found = -1;
    // Takes the first user in stored order whose card number matches.
    for (int i = 0; i < c.userNum && found < 0; ++i)
        if (c.users[i].cardID == id) found = i;
    if (found < 0) {
        web::Error(w, "ACS user with card \"" + std::to_string(id) + "\" is not found", 400);
        return false;
    }
    *name = text(c.users[found].name);
    if (acsConfigRemoveUserByIdx(&c, found) != 0) {
        web::Error(w, kUsers.cantRemove, 500);
        return false;
    }
    return true;
}

}  // namespace

void handleAcsUsersGet(web::Response& w, const web::Request&, const std::string&) { listGet(w, kUsers); }

void handleAcsAddUserPost(web::Response& w, const web::Request& r, const std::string& user)
{
    addPost(w, r, user, kUsers);
}

void handleAcsDeleteUserPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // Users delete through removeUser, which adds selection by card number to num and name.
    deleteWith(w, user, kUsers, [&](AcsConfig& c, std::string* name) { return removeUser(w, r, c, name); });
}

void handleAcsUserConfigGet(web::Response& w, const web::Request& r, const std::string&)
{
    Config c;
    if (!load(w, &c)) return;
    Wipe wipe{c.get()};
    int i = 0;
    if (!choose(w, r, *c, kUsers, kUsers.invalidIndex, &i)) return;
    const AcsUserConfig& u = c->users[i];
    json::Writer j;
    // The PIN stays on the controller: "" here, and "" posted back keeps it.
    j.BeginObject().Key("name").String(text(u.name)).Key("password").String("");
    // card_id is written unsigned, and card_type as the text of the stored code.
    j.Key("card_id").Uint(u.cardID).Key("card_type").String(acsWebCardTypeText(u.cardType)).Key("zones");
    nameList(j, c->zones, u.zoneIdxs, u.zoneNum, kAcsMaxZones);
    j.EndObject();
    reply(w, j, kSerializeFailed);
}

void handleAcsUserConfigPost(web::Response& w, const web::Request& r, const std::string& user)
{
    changePost(w, r, user, kUsers);
}

// ---- log and archive ----------------------------------------------------------

void handleAcsLogGet(web::Response& w, const web::Request&, const std::string&)
{
    w.set("Content-Type", "text/plain");
    // A file of this request's own: two requests never share one.
    PrivateFile merged("pdu_acs_log_merged");
    // A private file that fails to open, or a failed merge, answers 500.
    if (!merged.ok() || mergeCurrentAcsLogs(merged.path().c_str()) != 0) {
        web::Error(w, "Failed to merge current ACS logs", 500);
        return;
    }
    bool ok = false;
    std::string text = fileText(merged.path(), &ok);
    w.status = 200;
    // If the merged file cannot be read back, the reply is a 200 with an empty body.
    if (ok) w.body = std::move(text);
}

void handleAcsArchivedLogGet(web::Response& w, const web::Request&, const std::string&)
{
    // copylog must succeed first. A failed create, merge or read of the merged file then answers
    // 404.
    if (!copylog(w)) return;
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    PrivateFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    bool ok = false;
    std::string text;
    if (merged.ok() && mergeCompressedAcsLogs(merged.path().c_str()) == 0) text = fileText(merged.path(), &ok);
    if (!ok) {
        web::Error(w, "404 page not found", 404);
        return;
    }
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    w.body = std::move(text);
}

void handleAcsLogExportTftpGet(web::Response& w, const web::Request& r, const std::string&)
{
    std::string name;
    if (!logExportFileName(w, r, &name)) return;
    // The file name is checked before copylog runs, so an invalid name starts no copy.
    if (!tftpRemoteNameValid(name.c_str())) {
        web::Error(w, "Invalid parameter: filename", 400);
        return;
    }
    if (!copylog(w)) return;
    // mergedLogToTftp gets the merge function, its failure text, and a localized and an English
    // success text.
    mergedLogToTftp(w, r, name, mergeCompressedAcsLogs, "Can't merge ACS logs", "Журнал СКУД успешно экспортирован",
                    "ACS log exported successfully");
}

void handleAcsLogClearPost(web::Response& w, const web::Request&, const std::string& user)
{
    // copylog runs before the log is cleared.
    if (!copylog(w)) return;
    if (acsLogClear() != 0) {
        web::Error(w, "Failed to clear ACS log", 500);
        return;
    }
    // Records the clearing in the system log through logger. A non-zero status answers 500 even
    // though acsLogClear has already run.
    const char* const argv[] = {"/usr/bin/logger", "-p", "local1.info", "-t", "[BACKEND]", "Log cleared", nullptr};
    const int rc = pduProgramRun(argv, true);
    if (rc != 0) {
        web::Error(w, "logger: exit status " + std::to_string(rc), 500);
        return;
    }
    logger::GetInstance().Printf("(F) ACS log was cleared by PDU user \"%s\"", user.c_str());
    w.status = 200;
}

void handleAcsExportGet(web::Response& w, const web::Request&, const std::string& user)
{
    PrivateFile archive(kArchiveTemplate);
    bool ok = false;
    std::string data;
    // The archive is written to a private temporary file and read back whole as the body. Any
    // failure there answers 500.
    if (archive.ok() && acsSettingsExport(archive.path().c_str()) == 0) data = fileText(archive.path(), &ok);
    if (!ok) {
        web::Error(w, "Failed to export ACS settings", 500);
        return;
    }
    w.set("Content-Type", "application/gzip");
    w.set("Content-Disposition", "attachment; filename=acs.sett");
    w.status = 200;
    w.body = std::move(data);
    // The export is logged only after the body is set.
    logger::GetInstance().Printf("(F) User \"%s\" exported ACS settings", user.c_str());
}

void handleAcsImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // A copy of the request carries the body, taken from the spooled body file when there is one,
    // so the multipart parser sees the bytes either way.
    web::Request form;
    form.method = r.method;
    form.headers = r.headers;
    bool ok = true;
    form.body = r.bodyFile.empty() ? r.body : fileText(r.bodyFile, &ok);
    // An unreadable spool file is answered like a malformed form.
    if (!ok || !utils::MultipartWellFormed(form)) {
        web::Error(w, "multipart: NextPart: EOF", 400);
        return;
    }
    const utils::FormFile* upload = nullptr;
    const auto files = utils::PostFormFiles(form);
    // Takes the first file in the acs.sett field; other fields are ignored.
    for (const auto& f : files) {
        if (f.field == kArchiveField) {
            upload = &f;
            break;
        }
    }
    if (!upload) {
        web::Error(w, "http: no such file", 400);
        return;
    }
    PrivateFile archive(kArchiveTemplate);
    if (!archive.ok()) {
        web::Error(w, std::string("open ") + kArchiveTemplate + ": " + std::strerror(errno), 500);
        return;
    }
    {
        // The inner scope closes the stream, so the archive is flushed before acsSettingsImport
        // reads it.
        std::ofstream out(archive.path(), std::ios::binary | std::ios::trunc);
        out.write(upload->content.data(), static_cast<std::streamsize>(upload->content.size()));
        if (!out) {
            web::Error(w, "write " + archive.path() + ": input/output error", 500);
            return;
        }
    }
    // withusers is passed as true only for the exact value "1".
    const bool withUsers = utils::FirstValue(web::ParseQuery(r.rawQuery), "withusers") == "1";
    const int rc = acsSettingsImport(archive.path().c_str(), withUsers);
    if (rc != 0) {
        // Each known import code gets its own text. All of them, and any other code, answer 400.
        const char* text = rc == kAcsArchiveIoError ? "File I/O error during import"
            : rc == kAcsArchiveBadFormat            ? "Invalid ACS configuration format"
            : rc == kAcsArchiveMissing              ? "ACS export file not found"
                                                    : "Failed to import ACS settings";
        web::Error(w, text, 400);
        return;
    }
    logger::GetInstance().Printf("(F) User \"%s\" imported ACS settings", user.c_str());
    done(w, true);
}

// ---- door monitor -----------------------------------------------------------------

namespace {

const char* sensorText(uint32_t s)
{
    // Maps the sensor code to text; any code not listed, 0 included, is "absent".
    switch (s) {
    case 1: return "closed";
    case 2: return "opened";
    case 4: return "broken";
    default: return "absent";
    }
}

const char* lockText(uint32_t s)
{
    // Here 0 means locked, unlike the sensor codes, and codes from 3 up are "absent".
    switch (s) {
    case 0: return "locked";
    case 1: return "unlocked";
    case 2: return "broken";
    default: return "absent";
    }
}

void doorMon(json::Writer& j, const AcsDoorState& d)
{
    // Each door state becomes one object with a nested lastSwipedCard object, and its timestamps
    // are written as ints.
    j.BeginObject().Key("name").String(text(d.name)).Key("sensor_state").String(sensorText(d.sensor));
    j.Key("lock_state").String(lockText(d.lock)).Key("status").Int(static_cast<int32_t>(d.status));
    j.Key("broken").Bool(d.broken).Key("lastSwipedCard").BeginObject().Key("id").Uint(d.lastSwipedCard);
    j.Key("cardType").String(acsWebCardTypeText(d.lastSwipedCardType)).Key("success").Bool(d.lastSwipedCardSuccess);
    j.Key("timestamp").Int(d.lastSwipedCardTimestamp).EndObject();
    j.Key("lastUnlockTimestamp").Int(d.lastUnlockTimestamp).Key("dataTimestamp").Int(d.dataTimestamp).EndObject();
}

}  // namespace

void handleAcsDoorMonGet(web::Response& w, const web::Request& r, const std::string&)
{
    // Reads the door states cached by clients rather than the settings file, so no change lock is
    // taken.
    const AcsDoorStates states = clients::acsDoorStatesGetCached();
    // doorNum is clamped to kAcsMaxDoors before any door is indexed.
    const int count = states.doorNum < kAcsMaxDoors ? states.doorNum : kAcsMaxDoors;
    const auto query = web::ParseQuery(r.rawQuery);
    bool hasName = false, hasNum = false;
    const std::string name = utils::FirstValue(query, "name", &hasName);
    const std::string num = utils::FirstValue(query, "num", &hasNum);
    json::Writer j;
    // A non-empty name wins over num, and empty values fall through. For example, ?name=&num=2
    // returns door 2 and ?num= returns the full list.
    if (hasName && !name.empty()) {
        int found = -1;
        for (int i = 0; i < count && found < 0; ++i)
            if (text(states.doors[i].name) == name) found = i;
        if (found < 0) {
            // An unknown name is a 404 here, where the settings routes answer 400.
            web::Error(w, "Door with this name is not found", 404);
            return;
        }
        doorMon(j, states.doors[found]);
    } else if (hasNum && !num.empty()) {
        int64_t n = 0;
        std::string error;
        if (!utils::ParseInteger(num, &n, &error) || n < 1 || n > count) {
            web::Error(w, "Invalid door index", 400);
            return;
        }
        doorMon(j, states.doors[n - 1]);
    } else {
        j.BeginObject().Key("doors").BeginArray();
        for (int i = 0; i < count; ++i) doorMon(j, states.doors[i]);
        j.EndArray().EndObject();
    }
    reply(w, j, "Failed to serialize acs_mon config");
}

}  // namespace handlers
