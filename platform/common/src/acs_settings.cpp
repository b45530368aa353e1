// Access-control settings (pdu/acs_settings.h).

#include "pdu/acs_settings.h"

#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/jsonexact.h"
#include "pdu/labels.h"
#include "pdu/util.h"

namespace {

constexpr double kExactDoubleMax = 9007199254740992.0;  // 2^53

// A missing key or a non-string value gives an empty field; pduCopyField is given the field's
// size, so the text is bounded by it.
void readText(const cJSON* item, const char* key, char* field, unsigned size)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
    pduCopyField(field, size, cJSON_IsString(v) ? v->valuestring : "");
}

// Gives the URI under key, or -1 when the value is missing, not a number, not finite or outside
// -1..65535. A value such as 12.7 passes the range test and truncates to 12.
int32_t readUri(const cJSON* item, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
    if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < -1 || v->valuedouble > 65535) {
        return -1;
    }
    return static_cast<int32_t>(v->valuedouble);
}

// The card number as written (numbers carry their literals): one that is no
// unsigned 64-bit integer is no card.
uint64_t readCard(const cJSON* item)
{
    // A JSON number goes through pduJsonUnsigned, which works from the literal attached to it. A
    // string must be used up entirely by strtoull without ERANGE, so "123" gives 123, while "123x"
    // or "" give 0. A result of 0 means no card.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, "cardID");
    uint64_t n = 0;
    if (cJSON_IsNumber(v)) {
        return pduJsonUnsigned(v, &n) ? n : 0;
    }
    // The leading-digit test keeps out what strtoull would otherwise take, such as leading spaces
    // or a minus sign that it negates. So "-5" and " 5" give 0.
    if (cJSON_IsString(v) && v->valuestring[0] >= '0' && v->valuestring[0] <= '9') {
        char* end = nullptr;
        errno = 0;
        n = std::strtoull(v->valuestring, &end, 10);
        if (errno == 0 && end && *end == '\0') {
            return n;
        }
    }
    return 0;
}

// The readers of a door or door group: at most 8 URIs.
uint8_t readUris(const cJSON* item, const char* key, int32_t* out)
{
    // All slots start at -1, so any slot past the returned count reads as no device. An entry that
    // is not a number keeps its place as -1: for example, [5, "x", 7] gives {5, -1, 7} with count
    // 3.
    for (int i = 0; i < kAcsMaxReaders; ++i) {
        out[i] = -1;
    }
    uint8_t n = 0;
    const cJSON* v = nullptr;
    cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(item, key))
    {
        if (n >= kAcsMaxReaders) {
            break;
        }
        out[n++] = cJSON_IsNumber(v) && v->valuedouble >= -1 && v->valuedouble <= 65535
            ? static_cast<int32_t>(v->valuedouble)
            : -1;
    }
    return n;
}

// Indexes into a list of `limit` entries in use; others are dropped.
uint8_t readIndexes(const cJSON* item, const char* key, uint8_t* out, int capacity, int limit)
{
    // Unlike readUris, a bad entry is skipped rather than kept as a placeholder. For example, [0,
    // 9, 1.5, 2] with limit 3 gives {0, 2} and count 2. Slots past the count are not touched,
    // because parseAcs has already zeroed the whole record.
    uint8_t n = 0;
    const cJSON* v = nullptr;
    cJSON_ArrayForEach(v, cJSON_GetObjectItemCaseSensitive(item, key))
    {
        if (n >= capacity) {
            break;
        }
        if (cJSON_IsNumber(v) && v->valuedouble >= 0 && v->valuedouble < limit &&
            v->valuedouble == std::floor(v->valuedouble)) {
            out[n++] = static_cast<uint8_t>(v->valuedouble);
        }
    }
    return n;
}

// A missing key counts as 0. A longer array is cut to capacity, so only its first capacity items
// are parsed.
int arraySize(const cJSON* root, const char* key, int capacity)
{
    const int n = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(root, key));
    return n < capacity ? n : capacity;
}

// Fills c from a parsed settings tree. Only a root that is not an object fails, and then c is left
// as it was. Every other odd value becomes empty text, a -1 URI, card 0, type 0 or a dropped
// index. The memset leaves every slot past the counts at zero.
int parseAcs(const cJSON* root, AcsConfig* c)
{
    if (!cJSON_IsObject(root)) {
        return PDU_FILE_BAD_CONTENT;
    }
    std::memset(c, 0, sizeof *c);
    c->traps = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "traps"));
    // Counts first: every index is checked against the list it names.
    c->doorNum = static_cast<uint8_t>(arraySize(root, "doors", kAcsMaxDoors));
    c->doorGroupNum = static_cast<uint8_t>(arraySize(root, "doorGroups", kAcsMaxDoorGroups));
    c->zoneNum = static_cast<uint8_t>(arraySize(root, "zones", kAcsMaxZones));
    c->userNum = static_cast<uint8_t>(arraySize(root, "users", kAcsMaxUsers));
    for (int i = 0; i < c->doorNum; ++i) {
        const cJSON* d = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "doors"), i);
        AcsDoorConfig& door = c->doors[i];
        readText(d, "name", door.name, sizeof door.name);
        door.readerNum = readUris(d, "readers", door.reader_uris);
        door.lock_uri = readUri(d, "lock");
        door.sensor_uri = readUri(d, "sensor");
        door.hasButton = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(d, "hasButton"));
        door.button_uri = readUri(d, "button");
        door.device2FA_uri = readUri(d, "device2FA");
        // Both 0 and -1 mean no 2FA device; they are set to -1 here, and buildJson sets them to -1
        // again on output.
        if (door.device2FA_uri < 1) {
            door.device2FA_uri = -1;
        }
    }
    for (int i = 0; i < c->doorGroupNum; ++i) {
        const cJSON* g = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "doorGroups"), i);
        AcsDoorGroupConfig& group = c->doorGroups[i];
        readText(g, "name", group.name, sizeof group.name);
        group.readerNum = readUris(g, "readers", group.reader_uris);
        group.doorNum = readIndexes(g, "doors", group.doorIdxs, kAcsMaxDoors, c->doorNum);
    }
    for (int i = 0; i < c->zoneNum; ++i) {
        const cJSON* z = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "zones"), i);
        AcsZoneConfig& zone = c->zones[i];
        readText(z, "name", zone.name, sizeof zone.name);
        zone.doorNum = readIndexes(z, "doors", zone.doorIdxs, kAcsMaxDoors, c->doorNum);
        zone.doorGroupNum = readIndexes(z, "doorGroups", zone.doorGroupIdxs, kAcsMaxDoorGroups, c->doorGroupNum);
    }
    for (int i = 0; i < c->userNum; ++i) {
        const cJSON* u = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "users"), i);
        AcsUserConfig& user = c->users[i];
        readText(u, "name", user.name, sizeof user.name);
        readText(u, "password", user.password, sizeof user.password);
        user.cardID = readCard(u);
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(u, "cardType");
        // A card type that is not a number, or lies outside 0..4, falls back to 0.
        user.cardType = cJSON_IsNumber(type) && type->valuedouble >= 0 && type->valuedouble <= 4
            ? static_cast<uint32_t>(type->valuedouble)
            : 0;
        user.zoneNum = readIndexes(u, "zones", user.zoneIdxs, kAcsMaxZones, c->zoneNum);
    }
    return PDU_FILE_OK;
}

// Emits at most kAcsMaxReaders entries, -1 placeholders included, so readUris reads the same list
// back.
cJSON* uriList(const int32_t* uris, int n)
{
    cJSON* list = cJSON_CreateArray();
    for (int i = 0; i < n && i < kAcsMaxReaders; ++i) {
        cJSON_AddItemToArray(list, cJSON_CreateNumber(uris[i]));
    }
    return list;
}

// Clamps n to capacity, so a count larger than the array never reads past it.
cJSON* indexList(const uint8_t* idx, int n, int capacity)
{
    cJSON* list = cJSON_CreateArray();
    for (int i = 0; i < n && i < capacity; ++i) {
        cJSON_AddItemToArray(list, cJSON_CreateNumber(idx[i]));
    }
    return list;
}

// A fixed char field may fill all N bytes with no terminator. strnlen stops at N, so a full field
// of N letters still gives an N-character string.
template <size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A name the lists, the console's words and the JSON files can all carry:
// not empty, no control character, no '"'.
bool nameText(const std::string& name)
{
    return !name.empty() && pduLabelIsPlain(name) && name.find('"') == std::string::npos;
}

// Names of one list: each a good name, none twice. A name its list already
// holds in the stored file (one an older build stored with a control
// character or '"') passes as it is: a save checks the names it changes.
template <typename Item>
bool namesGood(const Item* items, int n, const Item* stored = nullptr, int storedNum = 0)
{
    // Looks for name among the stored list's names. With no stored list (storedNum 0) it always
    // returns false.
    const auto held = [&](const std::string& name) {
        for (int k = 0; k < storedNum; ++k) {
            if (name == fieldText(stored[k].name)) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < n; ++i) {
        const std::string a = fieldText(items[i].name);
        // A name that fails nameText is still accepted when it is non-empty and already held in
        // the stored list; an empty name is always rejected. Duplicates are found by exact byte
        // comparison, so names that differ only in case both pass.
        if (!nameText(a) && (a.empty() || !held(a))) {
            return false;
        }
        for (int j = 0; j < i; ++j) {
            if (a == fieldText(items[j].name)) {
                return false;
            }
        }
    }
    return true;
}

// The devices a door uses: readers, lock, opening sensor (below 1: none).
std::vector<int32_t> doorDevices(const AcsDoorConfig& d)
{
    // Buttons and 2FA devices are not collected, so the device-sharing check never compares them
    // between doors.
    std::vector<int32_t> out;
    for (int r = 0; r < d.readerNum && r < kAcsMaxReaders; ++r) {
        if (d.reader_uris[r] >= 1) {
            out.push_back(d.reader_uris[r]);
        }
    }
    if (d.lock_uri >= 1) {
        out.push_back(d.lock_uri);
    }
    if (d.sensor_uri >= 1) {
        out.push_back(d.sensor_uri);
    }
    return out;
}

// Only compares across the two doors. A device repeated within one door is never tested, which is
// what lets a single door use one device for several roles.
bool doorsShareDevice(const AcsDoorConfig& a, const AcsDoorConfig& b)
{
    const std::vector<int32_t> da = doorDevices(a), db = doorDevices(b);
    for (const int32_t x : da) {
        for (const int32_t y : db) {
            if (x == y) {
                return true;
            }
        }
    }
    return false;
}

// Checks in a fixed order and returns the first failure. Counts and index ranges give
// PDU_FILE_BAD_CONTENT, then names give kAcsSaveBadName, then shared devices give
// kAcsSaveDeviceInUse, then repeated cards or passwords give kAcsSaveNotUnique. The range checks
// run first because the later loops index the arrays by these counts.
int checkRecord(const AcsConfig& c, const AcsConfig* stored = nullptr)
{
    if (c.doorNum > kAcsMaxDoors || c.doorGroupNum > kAcsMaxDoorGroups || c.zoneNum > kAcsMaxZones ||
        c.userNum > kAcsMaxUsers) {
        return PDU_FILE_BAD_CONTENT;
    }
    for (int i = 0; i < c.doorNum; ++i) {
        if (c.doors[i].readerNum > kAcsMaxReaders) {
            return PDU_FILE_BAD_CONTENT;
        }
    }
    for (int i = 0; i < c.doorGroupNum; ++i) {
        const AcsDoorGroupConfig& g = c.doorGroups[i];
        if (g.readerNum > kAcsMaxReaders || g.doorNum > kAcsMaxDoors) {
            return PDU_FILE_BAD_CONTENT;
        }
        for (int k = 0; k < g.doorNum; ++k) {
            // An index is checked against this record's own door count; with doorNum 3, for
            // example, index 3 is rejected.
            if (g.doorIdxs[k] >= c.doorNum) {
                return PDU_FILE_BAD_CONTENT;
            }
        }
    }
    for (int i = 0; i < c.zoneNum; ++i) {
        const AcsZoneConfig& z = c.zones[i];
        if (z.doorNum > kAcsMaxDoors || z.doorGroupNum > kAcsMaxDoorGroups) {
            return PDU_FILE_BAD_CONTENT;
        }
        for (int k = 0; k < z.doorNum; ++k) {
            if (z.doorIdxs[k] >= c.doorNum) {
                return PDU_FILE_BAD_CONTENT;
            }
        }
        for (int k = 0; k < z.doorGroupNum; ++k) {
            if (z.doorGroupIdxs[k] >= c.doorGroupNum) {
                return PDU_FILE_BAD_CONTENT;
            }
        }
    }
    for (int i = 0; i < c.userNum; ++i) {
        const AcsUserConfig& u = c.users[i];
        if (u.zoneNum > kAcsMaxZones) {
            return PDU_FILE_BAD_CONTENT;
        }
        for (int k = 0; k < u.zoneNum; ++k) {
            if (u.zoneIdxs[k] >= c.zoneNum) {
                return PDU_FILE_BAD_CONTENT;
            }
        }
    }
    // With no stored record, s refers to an empty config whose counts are zero, so held() matches
    // nothing and every name must pass nameText by itself.
    static const AcsConfig kNone{};
    const AcsConfig& s = stored ? *stored : kNone;
    // Clamps the stored counts to capacity before namesGood walks the stored arrays.
    const auto count = [](int n, int max) { return n < max ? n : max; };
    if (!namesGood(c.doors, c.doorNum, s.doors, count(s.doorNum, kAcsMaxDoors)) ||
        !namesGood(c.doorGroups, c.doorGroupNum, s.doorGroups, count(s.doorGroupNum, kAcsMaxDoorGroups)) ||
        !namesGood(c.zones, c.zoneNum, s.zones, count(s.zoneNum, kAcsMaxZones)) ||
        !namesGood(c.users, c.userNum, s.users, count(s.userNum, kAcsMaxUsers))) {
        return kAcsSaveBadName;
    }
    // A reader, lock or opening sensor belongs to one door (one door may use
    // a card lock as its reader, lock and sensor at once).
    for (int i = 0; i < c.doorNum; ++i) {
        // Each door is compared with every earlier door, so n doors give n(n-1)/2 pairs: for 3
        // doors, these are (1,0), (2,0) and (2,1).
        for (int j = 0; j < i; ++j) {
            if (doorsShareDevice(c.doors[i], c.doors[j])) {
                return kAcsSaveDeviceInUse;
            }
        }
    }
    for (int i = 0; i < c.userNum; ++i) {
        const AcsUserConfig& a = c.users[i];
        for (int j = 0; j < i; ++j) {
            const AcsUserConfig& b = c.users[j];
            const std::string pa = fieldText(a.password);
            // A card is judged as the locks hold it: one they cannot hold
            // never reaches them, so it is nobody else's.
            const bool sameCard = a.cardID != 0 && acsCardFits(a.cardID) && a.cardID == b.cardID;
            // Cards clash only when they are nonzero and fit acsCardFits, and passwords only when
            // they are non-empty. Any number of users may therefore have no card or no password.
            if (sameCard || (!pa.empty() && pa == fieldText(b.password))) {
                return kAcsSaveNotUnique;
            }
        }
    }
    return PDU_FILE_OK;
}

// Writes only the entries within each count, using the same keys that parseAcs reads. A 2FA URI
// below 1 is written as -1.
cJSON* buildJson(const AcsConfig& c)
{
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "traps", c.traps);
    cJSON* doors = cJSON_AddArrayToObject(root, "doors");
    for (int i = 0; i < c.doorNum; ++i) {
        const AcsDoorConfig& d = c.doors[i];
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", fieldText(d.name).c_str());
        cJSON_AddItemToObject(o, "readers", uriList(d.reader_uris, d.readerNum));
        cJSON_AddNumberToObject(o, "lock", d.lock_uri);
        cJSON_AddNumberToObject(o, "sensor", d.sensor_uri);
        cJSON_AddBoolToObject(o, "hasButton", d.hasButton);
        cJSON_AddNumberToObject(o, "button", d.button_uri);
        cJSON_AddNumberToObject(o, "device2FA", d.device2FA_uri >= 1 ? d.device2FA_uri : -1);
        cJSON_AddItemToArray(doors, o);
    }
    cJSON* groups = cJSON_AddArrayToObject(root, "doorGroups");
    for (int i = 0; i < c.doorGroupNum; ++i) {
        const AcsDoorGroupConfig& g = c.doorGroups[i];
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", fieldText(g.name).c_str());
        cJSON_AddItemToObject(o, "readers", uriList(g.reader_uris, g.readerNum));
        cJSON_AddItemToObject(o, "doors", indexList(g.doorIdxs, g.doorNum, kAcsMaxDoors));
        cJSON_AddItemToArray(groups, o);
    }
    cJSON* zones = cJSON_AddArrayToObject(root, "zones");
    for (int i = 0; i < c.zoneNum; ++i) {
        const AcsZoneConfig& z = c.zones[i];
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", fieldText(z.name).c_str());
        cJSON_AddItemToObject(o, "doors", indexList(z.doorIdxs, z.doorNum, kAcsMaxDoors));
        cJSON_AddItemToObject(o, "doorGroups", indexList(z.doorGroupIdxs, z.doorGroupNum, kAcsMaxDoorGroups));
        cJSON_AddItemToArray(zones, o);
    }
    cJSON* users = cJSON_AddArrayToObject(root, "users");
    for (int i = 0; i < c.userNum; ++i) {
        const AcsUserConfig& u = c.users[i];
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", fieldText(u.name).c_str());
        // Below 2^53 a card fits a double exactly and is written as a number. From 2^53 up it is
        // written as a decimal string, for example "9007199254740992", and readCard reads that
        // back through strtoull.
        if (static_cast<double>(u.cardID) < kExactDoubleMax) {
            cJSON_AddNumberToObject(o, "cardID", static_cast<double>(u.cardID));
        } else {
            cJSON_AddStringToObject(o, "cardID", std::to_string(u.cardID).c_str());
        }
        cJSON_AddNumberToObject(o, "cardType", u.cardType);
        cJSON_AddStringToObject(o, "password", fieldText(u.password).c_str());
        cJSON_AddItemToObject(o, "zones", indexList(u.zoneIdxs, u.zoneNum, kAcsMaxZones));
        cJSON_AddItemToArray(users, o);
    }
    return root;
}

// Zeroes the text of every string node before the tree is freed. It walks siblings through next
// and recurses into children, so the recursion depth equals the nesting depth of the JSON.
void wipeStrings(cJSON* item)
{
    for (; item; item = item->next) {
        if (cJSON_IsString(item) && item->valuestring) {
            std::memset(item->valuestring, 0, std::strlen(item->valuestring));
        }
        wipeStrings(item->child);
    }
}

}  // namespace

// Reads the settings file, attaches the number literals so card IDs are taken as written, and
// parses. On any failure config is left all zero. The tree and the raw text are wiped before the
// session closes, whatever the result.
int acsConfigLoad(AcsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_ACS_SETTINGS_PATH);
    if (rc == PDU_FILE_OK) {
        if (session.text) {
            pduJsonAttachLiterals(session.root, pduJsonScan(session.text));
        }
        rc = parseAcs(session.root, config);
    }
    if (session.root) {
        wipeStrings(session.root);
    }
    if (session.text) {
        std::memset(session.text, 0, std::strlen(session.text));
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        std::memset(config, 0, sizeof *config);
    }
    return rc;
}

// Checks config against the names in the current file, then writes it; nothing is written when the
// check fails. If the file cannot be loaded, the stored record is empty and every name must pass
// nameText by itself.
int acsConfigSave(const AcsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // The names as stored now (the PINs it also holds are wiped after).
    auto stored = std::make_unique<AcsConfig>();
    if (acsConfigLoad(stored.get()) != PDU_FILE_OK) {
        std::memset(stored.get(), 0, sizeof *stored);
    }
    const int checked = checkRecord(*config, stored.get());
    explicit_bzero(stored.get(), sizeof *stored);
    if (checked != PDU_FILE_OK) {
        return checked;
    }
    cJSON* root = buildJson(*config);
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    // The parent folders are made first so that a first save can create the file.
    pdu_make_parents(PDU_ACS_SETTINGS_PATH);
    const int rc = jsonWriteFilePrivate(PDU_ACS_SETTINGS_PATH, root);
    // The tree holds passwords, so it is wiped whether or not the write succeeded.
    wipeStrings(root);
    cJSON_Delete(root);
    return rc;
}

// Logs only the counts and each door's name and devices; no user entry is logged. %.20s prints at
// most 20 bytes of a name. A button is logged as -1 when hasButton is false.
void acsConfigLog(const AcsConfig* config)
{
    if (!config) {
        return;
    }
    syslog(LOG_INFO, "ACS settings: traps %s, %u doors, %u door groups, %u zones, %u users",
           config->traps ? "on" : "off", config->doorNum, config->doorGroupNum, config->zoneNum, config->userNum);
    for (int i = 0; i < config->doorNum && i < kAcsMaxDoors; ++i) {
        const AcsDoorConfig& d = config->doors[i];
        syslog(LOG_INFO, "ACS door %d \"%.20s\": %u readers, lock %d, sensor %d, button %d, 2FA %d", i + 1, d.name,
               d.readerNum, d.lock_uri, d.sensor_uri, d.hasButton ? d.button_uri : -1, d.device2FA_uri);
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkAcsSettingsChanged, settingsAcsLastChangeUpdate, PDU_ACS_SETTINGS_PATH)

void settingsAcsLastChangeReset() { checkAcsSettingsChangedStamp().reset(); }

// Compares up to 20 bytes. After a NUL, that side reads as 0 and is not read further, so "12"
// against "123" differs at byte 2 ('3' against 0), while "1234" against "1234" matches. An empty
// stored password never matches, not even empty input. Each argument must be NUL-terminated or
// readable for 20 bytes.
bool acsPasswordEqual(const char* stored, const char* entered)
{
    constexpr size_t kLength = 20;
    // Every byte of both fields is looked at, whatever matches.
    unsigned char diff = 0, storedEnd = 0, enteredEnd = 0, sawStored = 0;
    for (size_t i = 0; i < kLength; ++i) {
        const unsigned char a = storedEnd ? 0 : static_cast<unsigned char>(stored[i]);
        const unsigned char b = enteredEnd ? 0 : static_cast<unsigned char>(entered[i]);
        diff |= static_cast<unsigned char>(a ^ b);
        sawStored |= a;
        storedEnd |= static_cast<unsigned char>(a == 0);
        enteredEnd |= static_cast<unsigned char>(b == 0);
    }
    return diff == 0 && sawStored != 0;
}

// ---- editing helpers -------------------------------------------------------

namespace {

// A null name never matches.
template <size_t N>
bool sameName(const char (&field)[N], const char* name)
{
    return name && fieldText(field) == name;
}

// The first match wins, so with duplicate names only the earliest is found. Returns kAcsNotFound
// when no name matches.
template <typename Item>
int findByName(const Item* items, int count, int capacity, const char* name)
{
    for (int i = 0; i < count && i < capacity; ++i) {
        if (sameName(items[i].name, name)) {
            return i;
        }
    }
    return kAcsNotFound;
}

// Takes position `removed` out of a position list: its occurrences go, the
// positions behind it move down by one.
void dropPosition(uint8_t* list, uint8_t* count, int capacity, int removed)
{
    // For example, {0, 2, 3} with 2 removed becomes {0, 2} with count 2: the 2 goes and the 3
    // moves down to 2. The freed slots are then zeroed.
    int n = 0;
    for (int k = 0; k < *count && k < capacity; ++k) {
        const int v = list[k];
        if (v == removed) {
            continue;
        }
        list[n++] = static_cast<uint8_t>(v > removed ? v - 1 : v);
    }
    for (int k = n; k < capacity; ++k) {
        list[k] = 0;
    }
    *count = static_cast<uint8_t>(n);
}

// Moves the entries behind idx up one place and zeroes the freed last entry
// (so nothing of a removed item, a PIN or a card, lingers past the count).
template <typename Item>
void dropEntry(Item* items, uint8_t* count, int idx)
{
    // Callers check 0 <= idx < *count, so n is at least 1 here.
    const int n = *count;
    for (int i = idx; i + 1 < n; ++i) {
        items[i] = items[i + 1];
    }
    explicit_bzero(&items[n - 1], sizeof(Item));
    *count = static_cast<uint8_t>(n - 1);
}

}  // namespace

int acsDoorIdxGetByName(const AcsConfig* c, const char* name)
{
    return c ? findByName(c->doors, c->doorNum, kAcsMaxDoors, name) : kAcsNotFound;
}

int acsDoorGroupIdxGetByName(const AcsConfig* c, const char* name)
{
    return c ? findByName(c->doorGroups, c->doorGroupNum, kAcsMaxDoorGroups, name) : kAcsNotFound;
}

int acsZoneIdxGetByName(const AcsConfig* c, const char* name)
{
    return c ? findByName(c->zones, c->zoneNum, kAcsMaxZones, name) : kAcsNotFound;
}

int acsUserIdxGetByName(const AcsConfig* c, const char* name)
{
    return c ? findByName(c->users, c->userNum, kAcsMaxUsers, name) : kAcsNotFound;
}

// Later doors move down one place, so every group and zone door list is renumbered to keep
// pointing at the same doors. Returns 0 or kAcsBadPosition.
int acsConfigRemoveDoorByIdx(AcsConfig* c, int idx)
{
    if (!c || idx < 0 || idx >= c->doorNum || idx >= kAcsMaxDoors) {
        return kAcsBadPosition;
    }
    dropEntry(c->doors, &c->doorNum, idx);
    for (int i = 0; i < c->doorGroupNum && i < kAcsMaxDoorGroups; ++i) {
        dropPosition(c->doorGroups[i].doorIdxs, &c->doorGroups[i].doorNum, kAcsMaxDoors, idx);
    }
    for (int i = 0; i < c->zoneNum && i < kAcsMaxZones; ++i) {
        dropPosition(c->zones[i].doorIdxs, &c->zones[i].doorNum, kAcsMaxDoors, idx);
    }
    return 0;
}

// Only zones list door groups, so only zones are renumbered.
int acsConfigRemoveDoorGroupByIdx(AcsConfig* c, int idx)
{
    if (!c || idx < 0 || idx >= c->doorGroupNum || idx >= kAcsMaxDoorGroups) {
        return kAcsBadPosition;
    }
    dropEntry(c->doorGroups, &c->doorGroupNum, idx);
    for (int i = 0; i < c->zoneNum && i < kAcsMaxZones; ++i) {
        dropPosition(c->zones[i].doorGroupIdxs, &c->zones[i].doorGroupNum, kAcsMaxDoorGroups, idx);
    }
    return 0;
}

// Users' zone lists are renumbered to follow the moved zones.
int acsConfigRemoveZoneByIdx(AcsConfig* c, int idx)
{
    if (!c || idx < 0 || idx >= c->zoneNum || idx >= kAcsMaxZones) {
        return kAcsBadPosition;
    }
    dropEntry(c->zones, &c->zoneNum, idx);
    for (int i = 0; i < c->userNum && i < kAcsMaxUsers; ++i) {
        dropPosition(c->users[i].zoneIdxs, &c->users[i].zoneNum, kAcsMaxZones, idx);
    }
    return 0;
}

// No other list refers to users, so nothing is renumbered.
int acsConfigRemoveUserByIdx(AcsConfig* c, int idx)
{
    if (!c || idx < 0 || idx >= c->userNum || idx >= kAcsMaxUsers) {
        return kAcsBadPosition;
    }
    dropEntry(c->users, &c->userNum, idx);
    return 0;
}

// An unknown name gives kAcsNotFound. Only the first entry with that name is removed, and the same
// holds for the three functions below.
int acsConfigRemoveDoor(AcsConfig* c, const char* name)
{
    const int idx = acsDoorIdxGetByName(c, name);
    return idx < 0 ? kAcsNotFound : acsConfigRemoveDoorByIdx(c, idx);
}

int acsConfigRemoveDoorGroup(AcsConfig* c, const char* name)
{
    const int idx = acsDoorGroupIdxGetByName(c, name);
    return idx < 0 ? kAcsNotFound : acsConfigRemoveDoorGroupByIdx(c, idx);
}

int acsConfigRemoveZone(AcsConfig* c, const char* name)
{
    const int idx = acsZoneIdxGetByName(c, name);
    return idx < 0 ? kAcsNotFound : acsConfigRemoveZoneByIdx(c, idx);
}

int acsConfigRemoveUser(AcsConfig* c, const char* name)
{
    const int idx = acsUserIdxGetByName(c, name);
    return idx < 0 ? kAcsNotFound : acsConfigRemoveUserByIdx(c, idx);
}

namespace {
// Web type numbers 1..4 index this table at type - 1.
const char* const kWebCardTypes[] = {"mifare_classic", "mifare_plus", "em_marine", "hid_prox"};
}

// Unknown or null text gives 1; for example, "em_marine" gives 3.
uint32_t acsWebCardTypeFromText(const char* text)
{
    for (uint32_t i = 0; text && i < 4; ++i) {
        if (std::strcmp(text, kWebCardTypes[i]) == 0) {
            return i + 1;
        }
    }
    return 1;
}

// Types outside 1..4, 0 included, are shown as the first entry, matching the fallback of
// acsWebCardTypeFromText.
const char* acsWebCardTypeText(uint32_t type)
{
    return type >= 1 && type <= 4 ? kWebCardTypes[type - 1] : kWebCardTypes[0];
}

// Returns 0 for a null or unknown word. No word maps to 4.
uint32_t acsConsoleCardTypeParse(const char* word)
{
    if (!word) {
        return 0;
    }
    if (std::strcmp(word, "mifare_classic") == 0) {
        return 1;
    }
    if (std::strcmp(word, "mifare_plus") == 0) {
        return 2;
    }
    // The console has no word of its own for HID Prox cards: they are read as EM-Marine.
    if (std::strcmp(word, "em_marine") == 0 || std::strcmp(word, "hid_prox") == 0) {
        return 3;
    }
    return 0;
}

void acsConfigEmpty(AcsConfig* config)
{
    if (!config) {
        return;
    }
    // explicit_bzero is used so that the wipe of passwords and cards is not optimised away.
    explicit_bzero(config, sizeof *config);
}

// An empty record passes every check, yet the save still loads the stored file and checks against
// it first.
int acsConfigDefault(AcsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    acsConfigEmpty(config);
    return acsConfigSave(config);
}

// Returns "" for a null config, or when building or printing fails. The printed buffer and the
// tree are wiped before they are freed, but the returned copy still contains the passwords.
std::string acsConfigToJson(const AcsConfig* config)
{
    if (!config) {
        return "";
    }
    cJSON* root = buildJson(*config);
    char* text = root ? cJSON_PrintUnformatted(root) : nullptr;
    std::string out = text ? text : "";
    if (text) {
        explicit_bzero(text, std::strlen(text));
        cJSON_free(text);
    }
    if (root) {
        wipeStrings(root);
        cJSON_Delete(root);
    }
    return out;
}

// Text that does not parse gives a null root, which parseAcs rejects with PDU_FILE_BAD_CONTENT,
// and config is then zeroed. Only parsing happens here; checkRecord runs through acsConfigCheck.
int acsConfigFromJson(const char* text, AcsConfig* config)
{
    if (!config || !text) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_Parse(text);
    if (root) {
        pduJsonAttachLiterals(root, pduJsonScan(text));
    }
    const int rc = parseAcs(root, config);
    if (root) {
        wipeStrings(root);
        cJSON_Delete(root);
    }
    if (rc != PDU_FILE_OK) {
        std::memset(config, 0, sizeof *config);
    }
    return rc;
}

// stored may be null, in which case every name must pass nameText by itself.
int acsConfigCheck(const AcsConfig* config, const AcsConfig* stored)
{
    return config ? checkRecord(*config, stored) : PDU_FILE_MISSING_ARGUMENT;
}

// Returns the position of the first user whose card fails acsCardFits and was not stored unchanged
// (same card under the same name), or -1 when there is none. With stored null, any such card
// counts. A user keeping an old card under the same name passes, but renaming that user makes them
// the result.
int acsCardBeyond(const AcsConfig* config, const AcsConfig* stored)
{
    for (int u = 0; config && u < config->userNum && u < kAcsMaxUsers; ++u) {
        const AcsUserConfig& user = config->users[u];
        if (acsCardFits(user.cardID)) {
            continue;
        }
        bool kept = false;
        for (int s = 0; stored && s < stored->userNum && s < kAcsMaxUsers && !kept; ++s) {
            kept = stored->users[s].cardID == user.cardID && fieldText(stored->users[s].name) == fieldText(user.name);
        }
        if (!kept) {
            return u;
        }
    }
    return -1;
}
