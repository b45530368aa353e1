// Access-control settings: doors, door groups, access zones and access users.
//
// "/home/system/settings/pdu/acs.json", mode 0600 (it holds the users' PINs):
//   {"traps":B,
//    "doors":[{"name":T,"readers":[uri...],"lock":uri,"sensor":uri,"hasButton":B,"button":uri,
//              "device2FA":uri}],
//    "doorGroups":[{"name":T,"readers":[uri...],"doors":[index...]}],
//    "zones":[{"name":T,"doors":[index...],"doorGroups":[index...]}],
//    "users":[{"name":T,"cardID":N,"cardType":N,"password":T,"zones":[index...]}]}
// uri: a SensorUri, -1 none. Lists are cut to their capacity (20 doors, 10
// door groups, 20 zones, 100 users; 8 readers, 20 doors, 10 door groups and
// 20 zones inside an item); a stored index that names no entry in use is
// dropped, so every index the record holds names an entry in use. A card
// number is read exactly as written; one beyond 2^53 is written as a decimal
// text, which the loader reads too. A missing key reads as its empty value.
//
// Readers and locks carry card numbers of 32 bits (a lock's card word and
// card frame, a swipe's report): the front ends take a card only in that
// range. A stored larger one is kept as it is but never reaches a lock, and
// as no lock can hold it, it is no other user's card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pdu/acs.h"
#include "pdu/changestamp.h"

#define PDU_ACS_SETTINGS_PATH "/home/system/settings/pdu/acs.json"

constexpr int kAcsMaxDoorGroups = 10;
constexpr int kAcsMaxZones = 20;
constexpr int kAcsMaxUsers = 100;
constexpr int kAcsMaxReaders = 8;
constexpr uint64_t kAcsCardMax = 0xFFFFFFFFull;  // the largest card number a reader or lock carries

// Result codes of acsConfigSave besides the file layer's.
constexpr int kAcsSaveBadName = -121;      // an empty name, or one used twice in its list
constexpr int kAcsSaveDeviceInUse = -113;  // a reader or lock of two doors
constexpr int kAcsSaveNotUnique = -114;    // two users share a password or a card number
// Results of the removals and lookups.
constexpr int kAcsNotFound = -115;     // no item of that name
constexpr int kAcsBadPosition = -122;  // no item at that position

#pragma pack(push, 1)
struct AcsDoorConfig {
    char name[21];
    uint8_t readerNum;
    uint8_t pad0[2];
    int32_t reader_uris[kAcsMaxReaders];
    int32_t lock_uri;
    int32_t sensor_uri;
    bool hasButton;
    uint8_t pad1[3];
    int32_t button_uri;
    int32_t device2FA_uri;
};
struct AcsDoorGroupConfig {
    char name[21];
    uint8_t readerNum;
    uint8_t pad0[2];
    int32_t reader_uris[kAcsMaxReaders];
    uint8_t doorNum;
    uint8_t doorIdxs[kAcsMaxDoors];
    uint8_t pad1[3];
};
struct AcsZoneConfig {
    char name[21];
    uint8_t doorNum;
    uint8_t doorIdxs[kAcsMaxDoors];
    uint8_t doorGroupNum;
    uint8_t doorGroupIdxs[kAcsMaxDoorGroups];
};
struct AcsUserConfig {
    char name[57];
    uint8_t pad0[7];
    uint64_t cardID;
    uint32_t cardType;  // RfidCardType_t
    char password[21];
    uint8_t zoneNum;
    uint8_t zoneIdxs[kAcsMaxZones];
    uint8_t pad1[2];
};
struct AcsConfig {
    bool traps;
    uint8_t doorNum;
    uint8_t pad0[2];
    AcsDoorConfig doors[kAcsMaxDoors];
    uint8_t doorGroupNum;
    uint8_t pad1[3];
    AcsDoorGroupConfig doorGroups[kAcsMaxDoorGroups];
    uint8_t zoneNum;
    AcsZoneConfig zones[kAcsMaxZones];
    uint8_t userNum;
    uint8_t pad2[2];
    AcsUserConfig users[kAcsMaxUsers];
};
#pragma pack(pop)
static_assert(sizeof(bool) == 1);
static_assert(sizeof(AcsDoorConfig) == 76);
static_assert(offsetof(AcsDoorConfig, readerNum) == 21);
static_assert(offsetof(AcsDoorConfig, reader_uris) == 24);
static_assert(offsetof(AcsDoorConfig, lock_uri) == 56);
static_assert(offsetof(AcsDoorConfig, sensor_uri) == 60);
static_assert(offsetof(AcsDoorConfig, hasButton) == 64);
static_assert(offsetof(AcsDoorConfig, button_uri) == 68);
static_assert(offsetof(AcsDoorConfig, device2FA_uri) == 72);
static_assert(sizeof(AcsDoorGroupConfig) == 80);
static_assert(offsetof(AcsDoorGroupConfig, reader_uris) == 24);
static_assert(offsetof(AcsDoorGroupConfig, doorNum) == 56);
static_assert(offsetof(AcsDoorGroupConfig, doorIdxs) == 57);
static_assert(sizeof(AcsZoneConfig) == 53);
static_assert(offsetof(AcsZoneConfig, doorNum) == 21);
static_assert(offsetof(AcsZoneConfig, doorIdxs) == 22);
static_assert(offsetof(AcsZoneConfig, doorGroupNum) == 42);
static_assert(offsetof(AcsZoneConfig, doorGroupIdxs) == 43);
static_assert(sizeof(AcsUserConfig) == 120);
static_assert(offsetof(AcsUserConfig, cardID) == 64);
static_assert(offsetof(AcsUserConfig, cardType) == 72);
static_assert(offsetof(AcsUserConfig, password) == 76);
static_assert(offsetof(AcsUserConfig, zoneNum) == 97);
static_assert(offsetof(AcsUserConfig, zoneIdxs) == 98);
static_assert(sizeof(AcsConfig) == 15392);
static_assert(offsetof(AcsConfig, doorNum) == 1);
static_assert(offsetof(AcsConfig, doors) == 4);
static_assert(offsetof(AcsConfig, doorGroupNum) == 1524);
static_assert(offsetof(AcsConfig, doorGroups) == 1528);
static_assert(offsetof(AcsConfig, zoneNum) == 2328);
static_assert(offsetof(AcsConfig, zones) == 2329);
static_assert(offsetof(AcsConfig, userNum) == 3389);
static_assert(offsetof(AcsConfig, users) == 3392);

// 0 loaded; PDU_FILE_DEFAULTS no file (an empty record); -123 no record;
// -120 not an object. On failure the record is empty (all counts 0).
int acsConfigLoad(AcsConfig* config);
// Checks, then writes the whole record (owner-only file): 0; -123 no record;
// -120 a count beyond its capacity or a position past its list's count;
// kAcsSaveBadName (a name empty, with a control character or '"', or used
// by another item of its kind; a name its list holds in the stored file
// passes as it is, so one an older build stored blocks no save); kAcsSaveDeviceInUse (a reader, lock or
// opening sensor that another door uses; one door may use a device in
// several roles); kAcsSaveNotUnique (a non-zero card number that a lock can
// hold, or a non-empty PIN, that another user holds). A refused save writes nothing. A
// second-factor uri below 1 is stored as -1 (none).
int acsConfigSave(const AcsConfig* config);
// The file form of a record and back (the loader's rules: -120 when text
// is not a JSON object; the record is then empty), and the save's checks
// alone (0 or the save's refusal codes; with stored, names that record
// holds pass as the save lets them).
std::string acsConfigToJson(const AcsConfig* config);
int acsConfigFromJson(const char* text, AcsConfig* config);
int acsConfigCheck(const AcsConfig* config, const AcsConfig* stored = nullptr);
// A card number the readers and locks carry (0: no card).
inline bool acsCardFits(uint64_t card) { return card <= kAcsCardMax; }
// For a record brought in whole (an import): the position of its first user
// whose card the locks cannot carry and is not the one stored (the stored
// record, null for none) gives a user of the same name; -1 when there is
// none, so a controller's own archive comes back with what it stores.
int acsCardBeyond(const AcsConfig* config, const AcsConfig* stored);
// Logs the counts and the doors (never a PIN).
void acsConfigLog(const AcsConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkAcsSettingsChanged, settingsAcsLastChangeUpdate)
// The next checkAcsSettingsChanged reports a change.
void settingsAcsLastChangeReset();

// Name lookups: the position of the first item whose stored name equals
// name exactly, or kAcsNotFound.
int acsDoorIdxGetByName(const AcsConfig* config, const char* name);
int acsDoorGroupIdxGetByName(const AcsConfig* config, const char* name);
int acsZoneIdxGetByName(const AcsConfig* config, const char* name);
int acsUserIdxGetByName(const AcsConfig* config, const char* name);

// Removals, in memory (the next save stores them): the item leaves its list
// and every list that names it; positions behind it move down by one; the
// freed entry is zeroed. 0; kAcsBadPosition; by name kAcsNotFound.
int acsConfigRemoveDoorByIdx(AcsConfig* config, int idx);
int acsConfigRemoveDoorGroupByIdx(AcsConfig* config, int idx);
int acsConfigRemoveZoneByIdx(AcsConfig* config, int idx);
int acsConfigRemoveUserByIdx(AcsConfig* config, int idx);
int acsConfigRemoveDoor(AcsConfig* config, const char* name);
int acsConfigRemoveDoorGroup(AcsConfig* config, const char* name);
int acsConfigRemoveZone(AcsConfig* config, const char* name);
int acsConfigRemoveUser(AcsConfig* config, const char* name);

// Card types (RfidCardType_t) as the two front ends word them.
// Web "card_type": "mifare_classic" 1, "mifare_plus" 2, "em_marine" 3,
// "hid_prox" 4; any other text 1; any other value "mifare_classic".
uint32_t acsWebCardTypeFromText(const char* text);
const char* acsWebCardTypeText(uint32_t type);
// Console words: "mifare_classic" 1, "mifare_plus" 2, "em_marine" and
// "hid_prox" 3, anything else 0.
uint32_t acsConsoleCardTypeParse(const char* word);

// The empty record (no items, traps off), which is also the defaults.
void acsConfigEmpty(AcsConfig* config);
// Fills config with the defaults and saves them: acsConfigSave's result.
int acsConfigDefault(AcsConfig* config);

// Compares two PINs in a time that does not depend on where they differ
// (over at most 20 characters). True when equal and not empty.
bool acsPasswordEqual(const char* stored, const char* entered);
