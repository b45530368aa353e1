// acs: the access-control settings (doors, door groups, access zones, users),
// the devices a door may use, the trap switch, the defaults and the ACS log.
// Each invocation works on its own copy of the settings and saves every
// change whole at once, holding the ACS change lock from the load to the
// save; a word that prompts for its values lets the lock go while it asks,
// then reads the settings again and puts its change on them. acsd follows
// the saved file by itself. Views need no
// right, changes need right 34 (clearing the log: 12). No view, audit or log
// line carries a PIN.

#include <readline/readline.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cmd_handlers.h"
#include "pdu/acs_devices.h"
#include "pdu/acs_files.h"
#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "pdu/util.h"

namespace {

// Prefix of every ACS log line this command writes.
constexpr const char* kTag = "[CLI]";
// Room of one command word; argNext is given one byte less than this.
constexpr size_t kWord = 128;
// Names of entries and devices are compared over at most this many characters.
constexpr size_t kNameCompare = 20;
// Doorhub door names are compared over this many characters instead.
constexpr size_t kHubDoorCompare = 40;
// Largest value a PIN set by "pass" may have; its text may still carry leading zeros.
constexpr unsigned long kPinMax = 9999;

// Indexes kKinds and the messages in select by value, so its order must match theirs.
enum Kind { KIND_DOOR = 0, KIND_GROUP = 1, KIND_ZONE = 2, KIND_USER = 3 };

// One invocation's copies of the ACS, device and input settings, filled by loadRecords.
struct Records {
    AcsConfig acs;
    DevicesSettings devices;
    InputsSettingsRecord inputs;
    // The stored ACS file could not be read: a change would save empty
    // lists over it, so none is made.
    bool acsUnreadable = false;
    // Not owned: it points at the lock object in acsCommand, which lives for the whole invocation.
    SettingsChangeLock* lock = nullptr;  // held from the load to the save
    // The ACS settings carry the users' PINs, so the copy is wiped before its memory is released.
    ~Records() { explicit_bzero(&acs, sizeof acs); }
};

// Declared here because promptsEnd reloads the settings before loadRecords is defined.
void loadRecords(Records& r);

// Before a prompt: no lock while the operator thinks.
void promptsBegin(Records& r) { r.lock->release(); }

// After the prompts: the lock again and the settings as they are now, which
// the change then goes into. False when that cannot be had.
bool promptsEnd(Records& r)
{
    // Fails when the lock cannot be taken again. The reload overwrites all of r, so anything a
    // caller changed in r before the prompts is lost. Callers therefore keep new values in locals
    // and check limits again afterwards.
    if (!r.lock->take()) return false;
    loadRecords(r);
    return !r.acsUnreadable;
}

// One argument of the command line, read by next into a zeroed buffer; an empty text means no
// arguments are left.
struct Word {
    char text[kWord] = {};
    const char* next()
    {
        argNext(text, kWord - 1);
        return text;
    }
    bool empty() const { return !text[0]; }
    bool is(const char* w) const { return std::strcmp(text, w) == 0; }
};

// Lets the compiler check the arguments against the format.
void audit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void audit(const char* format, ...)
{
    // Longer audit lines are cut at 599 characters by vsnprintf.
    char line[600];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    acs_log(LOG_INFO, kTag, "%s", line);
}

// Reports a save error code on the console and in the log; every caller returns its result.
int saveFailure(int rc)
{
    consolePrintf("Cant save ACS config, err: %d\n", rc);
    acs_log(LOG_ERR, kTag, "Cant save ACS config, err: %d", rc);
    return CMD_INTERNAL_ERROR;
}

// ---- kinds and relations ---------------------------------------------------

struct KindOps {
    // Per-kind access to AcsConfig, so that delete, rename, select and membership code works on
    // any kind. word names the kind in messages. readerNum and readers are null for zones and
    // users, which have no readers.
    const char* word;
    int capacity;
    uint8_t* (*count)(AcsConfig&);
    char* (*name)(AcsConfig&, int);
    size_t nameRoom;  // characters a name keeps
    uint8_t* (*readerNum)(AcsConfig&, int);
    int32_t* (*readers)(AcsConfig&, int);
    // Removes entry i; a nonzero result is an error code.
    int (*remove)(AcsConfig*, int);
};

// One row per Kind, in enum order. Names keep 20 characters, user names 56; setName passes one
// more as the field's room.
const KindOps kKinds[] = {
    {"door", kAcsMaxDoors, [](AcsConfig& c) { return &c.doorNum; }, [](AcsConfig& c, int i) { return c.doors[i].name; },
     20, [](AcsConfig& c, int i) { return &c.doors[i].readerNum; },
     [](AcsConfig& c, int i) { return c.doors[i].reader_uris; }, acsConfigRemoveDoorByIdx},
    {"door group", kAcsMaxDoorGroups, [](AcsConfig& c) { return &c.doorGroupNum; },
     [](AcsConfig& c, int i) { return c.doorGroups[i].name; }, 20,
     [](AcsConfig& c, int i) { return &c.doorGroups[i].readerNum; },
     [](AcsConfig& c, int i) { return c.doorGroups[i].reader_uris; }, acsConfigRemoveDoorGroupByIdx},
    {"access zone", kAcsMaxZones, [](AcsConfig& c) { return &c.zoneNum; },
     [](AcsConfig& c, int i) { return c.zones[i].name; }, 20, nullptr, nullptr, acsConfigRemoveZoneByIdx},
    {"user", kAcsMaxUsers, [](AcsConfig& c) { return &c.userNum; }, [](AcsConfig& c, int i) { return c.users[i].name; },
     56, nullptr, nullptr, acsConfigRemoveUserByIdx},
};

// A membership list of container entry i: its count and its byte array of member indexes. size is
// how many indexes that array holds.
struct RelationOps {
    uint8_t* (*count)(AcsConfig&, int);
    uint8_t* (*list)(AcsConfig&, int);
    int size;
};

// Only these four pairs exist. Any other gives null, which memberCommand dereferences, so callers
// pass only these.
const RelationOps* relation(Kind container, Kind member)
{
    static const RelationOps groupDoor{[](AcsConfig& c, int i) { return &c.doorGroups[i].doorNum; },
                                       [](AcsConfig& c, int i) { return c.doorGroups[i].doorIdxs; }, kAcsMaxDoors};
    static const RelationOps zoneDoor{[](AcsConfig& c, int i) { return &c.zones[i].doorNum; },
                                      [](AcsConfig& c, int i) { return c.zones[i].doorIdxs; }, kAcsMaxDoors};
    static const RelationOps zoneGroup{[](AcsConfig& c, int i) { return &c.zones[i].doorGroupNum; },
                                       [](AcsConfig& c, int i) { return c.zones[i].doorGroupIdxs; }, kAcsMaxDoorGroups};
    static const RelationOps userZone{[](AcsConfig& c, int i) { return &c.users[i].zoneNum; },
                                      [](AcsConfig& c, int i) { return c.users[i].zoneIdxs; }, kAcsMaxZones};
    if (container == KIND_GROUP && member == KIND_DOOR) return &groupDoor;
    if (container == KIND_ZONE && member == KIND_DOOR) return &zoneDoor;
    if (container == KIND_ZONE && member == KIND_GROUP) return &zoneGroup;
    if (container == KIND_USER && member == KIND_ZONE) return &userZone;
    return nullptr;
}

std::string nameOf(Kind k, AcsConfig& c, int i)
{
    const char* n = kKinds[k].name(c, i);
    // strnlen bounds the name by its room, so a name that fills the field without a terminator is
    // still read within it.
    return std::string(n, strnlen(n, kKinds[k].nameRoom));
}

// The first entry whose name equals word over its first 20 characters.
int findByName(Kind k, AcsConfig& c, const char* word)
{
    // Two names equal over their first 20 characters cannot be told apart here: the earlier entry
    // is found.
    for (int i = 0; i < *kKinds[k].count(c); ++i)
        if (std::strncmp(kKinds[k].name(c, i), word, kNameCompare) == 0) return i;
    return -1;
}

void setName(Kind k, AcsConfig& c, int i, const char* name)
{
    // The name is cut to nameRoom characters.
    pduCopyField(kKinds[k].name(c, i), static_cast<unsigned>(kKinds[k].nameRoom + 1), name);
}

// ---- devices -----------------------------------------------------------------

bool sameName(const std::string& name, const char* word, size_t over)
{
    // strncmp stops at the first difference or terminator, so a shorter word does not match a
    // longer name. over is a limit, not a prefix match.
    return std::strncmp(name.c_str(), word, over) == 0;
}

int32_t deviceUriFind(AcsDeviceRole role, const char* name, const Records& r)
{
    // Only real devices of the role count here, not inputs or doorhub doors; -1 when none has the
    // name.
    for (const AcsCandidate& c : acsCandidateDevices(role, &r.devices, nullptr))
        if (c.source == AcsCandidateSource::Device && sameName(c.name, name, kNameCompare)) return c.uri;
    return -1;
}

int32_t sensorUriFind(const char* name, const Records& r)
{
    // A door sensor may be a digital or analog input, a device or a doorhub's door; inputs are
    // tried before the others.
    const auto list = acsCandidateDevices(AcsDeviceRole::Sensor, &r.devices, &r.inputs);
    // Inputs first, then the devices.
    for (const AcsCandidate& c : list)
        if ((c.source == AcsCandidateSource::Din || c.source == AcsCandidateSource::Ain) &&
            sameName(c.name, name, kNameCompare))
            return c.uri;
    for (const AcsCandidate& c : list) {
        if (c.source == AcsCandidateSource::Device && sameName(c.name, name, kNameCompare)) return c.uri;
        // Hub doors are compared over 40 characters, other names over 20.
        if (c.source == AcsCandidateSource::DoorhubDoor && sameName(c.name, name, kHubDoorCompare)) return c.uri;
    }
    return -1;
}

int32_t inputUriFind(AcsDeviceRole role, const char* name, const Records& r)
{
    // Inputs only, of any kind the role offers; no devices are passed.
    for (const AcsCandidate& c : acsCandidateDevices(role, nullptr, &r.inputs))
        if (sameName(c.name, name, kNameCompare)) return c.uri;
    return -1;
}

template <size_t N>
std::string field(const char (&f)[N])
{
    // Fixed-size name fields need not end in a terminator, so the length stops at N.
    return std::string(f, strnlen(f, N));
}

// Names the device whose URI is uri, or the doorhub whose door has it (shown as hub.door). With
// withInputs it also checks the DIN and AIN inputs, numbered from 1. Otherwise the URI itself is
// shown. Text beyond 127 characters is cut.
std::string describe(const Records& r, bool withInputs, int32_t uri)
{
    char text[128];
    for (int i = 0; i < r.devices.number && i < kDevicesMax; ++i) {
        DeviceSettingsRecord* d = const_cast<DeviceSettingsRecord*>(&r.devices.devices[i]);
        if (d->uri == uri) {
            std::snprintf(text, sizeof text, "%s \"%s\"", deviceTypeToStr(d->type), field(d->name).c_str());
            return text;
        }
        // A hub's door has a URI of its own, distinct from the hub's.
        if (d->type == DEVICE_TYPE_DOORHUB && doorhubDoorUriGet(d->uri) == uri) {
            const DoorhubConfig* hub = deviceDoorhubConfigGet(d);
            std::snprintf(text, sizeof text, "%s \"%s.%s\"", deviceTypeToStr(d->type), field(d->name).c_str(),
                          hub ? field(hub->door.name).c_str() : "");
            return text;
        }
    }
    if (withInputs) {
        for (int i = 0; i < r.inputs.dinNumber && i < kInputsSettingsMaxDin; ++i) {
            if (inputsDinUriGet(i) == uri) {
                std::snprintf(text, sizeof text, "DIN%d \"%s\"", i + 1, field(r.inputs.dins[i].name).c_str());
                return text;
            }
        }
        for (int i = 0; i < r.inputs.ainNumber && i < kInputsSettingsMaxAin; ++i) {
            if (inputsAinUriGet(i) == uri) {
                std::snprintf(text, sizeof text, "AIN%d \"%s\"", i + 1, field(r.inputs.ains[i].name).c_str());
                return text;
            }
        }
    }
    std::snprintf(text, sizeof text, "Unknown device with ID %d", uri);
    return text;
}

void readerNotFound()
{
    consolePrintf("There is no reader device with this name\n");
    consolePrintf("Use \"acs readers\" command to see names of reader devices\n");
}

// ---- generic operations ------------------------------------------------------------

int entityDelete(Kind k, AcsConfig& c, int i)
{
    // Taken before the removal, after which position i holds another entry or none.
    const std::string name = nameOf(k, c, i).substr(0, kNameCompare);
    if (const int rc = kKinds[k].remove(&c, i)) {
        consolePrintf("Cant delete %s \"%s\" from ACS, err: %d\n", kKinds[k].word, name.c_str(), rc);
        acs_log(LOG_ERR, kTag, "Cant delete %s \"%s\" from ACS, err: %d", kKinds[k].word, name.c_str(), rc);
        return CMD_INTERNAL_ERROR;
    }
    // Saved only once the removal succeeded, and audited only after a successful save.
    if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
    audit("(F) ACS: %s \"%s\" was deleted from ACS by PDU user \"%s\"", kKinds[k].word, name.c_str(), shellUser());
    return CMD_OK;
}

int entityRename(Kind k, AcsConfig& c, int i)
{
    const std::string old = nameOf(k, c, i).substr(0, kNameCompare);
    Word name;
    // The new name is the next word, cut to the kind's room. A name the save refuses is reported
    // as a bad value.
    if (name.next()[0] == 0) return CMD_ARG_MISSING;
    setName(k, c, i, name.text);
    const int rc = acsConfigSave(&c);
    if (rc == kAcsSaveBadName) {
        consolePrintf("Cant save ACS config: bad %s name\n", kKinds[k].word);
        return CMD_BAD_VALUE;
    }
    if (rc) return saveFailure(rc);
    audit("(F) ACS: %s \"%s\" has been renamed to \"%s\" by PDU user \"%s\"", kKinds[k].word, old.c_str(), name.text,
          shellUser());
    return CMD_OK;
}

// Reader list of a door or door group. "add NAME" appends, "POS|NAME delete" removes, and
// "POS|NAME NEWNAME" replaces. Positions count from 1, and unused slots hold -1. Only doors and
// groups reach this; for other kinds ops.readers is null.
int readerCommand(Kind k, Records& r, int i)
{
    AcsConfig& c = r.acs;
    const KindOps& ops = kKinds[k];
    const std::string entry = nameOf(k, c, i);
    Word w;
    if (w.next()[0] == 0) return CMD_ARG_MISSING;
    uint8_t& count = *ops.readerNum(c, i);
    int32_t* readers = ops.readers(c, i);
    if (w.is("add")) {
        Word name;
        if (name.next()[0] == 0) return CMD_ARG_MISSING;
        const int32_t uri = deviceUriFind(AcsDeviceRole::Reader, name.text, r);
        // Device URIs start at 1; a lower value means the name matched no reader.
        if (uri < 1) {
            readerNotFound();
            return CMD_BAD_VALUE;
        }
        // Checked after the name, so an unknown name is reported even when the list is full.
        if (count >= kAcsMaxReaders) {
            consolePrintf("Too many readers\n");
            return CMD_PROCESSING_ERROR;
        }
        readers[count++] = uri;
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" added new reader with name %s at %s \"%s\"", shellUser(), name.text, ops.word,
              entry.c_str());
        return CMD_OK;
    }
    int p = -1;
    if (strIsNumber(w.text)) {
        long m = 0;
        // The range is 1 to count, so with no readers every position is out of range.
        if (!parseNumberDec(w.text, 1, count, &m)) return CMD_OUT_OF_RANGE;
        p = static_cast<int>(m - 1);
    } else {
        const int32_t uri = deviceUriFind(AcsDeviceRole::Reader, w.text, r);
        if (uri < 1) {
            readerNotFound();
            return CMD_BAD_VALUE;
        }
        // The first slot holding that reader.
        for (int k2 = 0; k2 < count && p < 0; ++k2)
            if (readers[k2] == uri) p = k2;
        if (p < 0) {
            consolePrintf("There is no reader device \"%s\" in %s \"%s\"\n", w.text, ops.word, entry.c_str());
            return CMD_BAD_VALUE;
        }
    }
    Word action;
    if (action.next()[0] == 0) return CMD_ARG_MISSING;
    if (action.is("delete")) {
        const int32_t uri = readers[p];
        // Shifts the rest down to keep their order. Example: readers [7, 9, 4] with position 1
        // deleted become [9, 4, -1], count 2.
        for (int k2 = p; k2 + 1 < count; ++k2) readers[k2] = readers[k2 + 1];
        readers[--count] = -1;
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" deleted reader %d with id %d from %s \"%s\"", shellUser(), p + 1, uri, ops.word,
              entry.c_str());
        return CMD_OK;
    }
    // Any other third word names the reader that takes this slot.
    const int32_t uri = deviceUriFind(AcsDeviceRole::Reader, action.text, r);
    if (uri < 1) {
        readerNotFound();
        return CMD_BAD_VALUE;
    }
    readers[p] = uri;
    if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
    audit("(F) ACS: PDU user \"%s\" changed reader %d name to %s at %s \"%s\"", shellUser(), p + 1, action.text,
          ops.word, entry.c_str());
    return CMD_OK;
}

// Membership of doors in a group or zone, of groups in a zone, or of zones in a user. The forms
// are "add NAME" and "POS|NAME delete". The list holds indexes into the member kind's entries.
int memberCommand(Kind container, Kind member, AcsConfig& c, int i)
{
    const RelationOps* rel = relation(container, member);
    const std::string entry = nameOf(container, c, i);
    Word w;
    if (w.next()[0] == 0) return CMD_ARG_MISSING;
    uint8_t& count = *rel->count(c, i);
    uint8_t* list = rel->list(c, i);
    if (w.is("add")) {
        Word name;
        if (name.next()[0] == 0) return CMD_ARG_MISSING;
        // Bounded by both the member kind's capacity and the list's own size, and checked before
        // the name is looked up.
        if (count >= kKinds[member].capacity || count >= rel->size) {
            consolePrintf("Too many %ss\n", kKinds[member].word);
            return CMD_OUT_OF_RANGE;
        }
        const int m = findByName(member, c, name.text);
        if (m < 0) {
            consolePrintf("Unknown %s name \"%s\"\n", kKinds[member].word, name.text);
            return CMD_BAD_VALUE;
        }
        list[count++] = static_cast<uint8_t>(m);
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" added %s \"%s\" to %s \"%s\"", shellUser(), kKinds[member].word,
              nameOf(member, c, m).c_str(), kKinds[container].word, entry.c_str());
        return CMD_OK;
    }
    int p = -1;
    if (strIsNumber(w.text)) {
        long m = 0;
        if (!parseNumberDec(w.text, 1, count, &m)) return CMD_OUT_OF_RANGE;
        p = static_cast<int>(m - 1);
    } else {
        // By name, only members already in this list are searched.
        for (int k = 0; k < count && p < 0; ++k)
            if (std::strncmp(kKinds[member].name(c, list[k]), w.text, kNameCompare) == 0) p = k;
        if (p < 0) {
            consolePrintf("%s %s doesn't contain %s with name %s\n", kKinds[container].word, entry.c_str(),
                          kKinds[member].word, w.text);
            return CMD_BAD_VALUE;
        }
    }
    Word action;
    if (action.next()[0] == 0) return CMD_ARG_MISSING;
    // A selected member can only be deleted.
    if (!action.is("delete")) return CMD_UNKNOWN_ARG;
    // Read before the shift moves another index into position p.
    const std::string memberName = nameOf(member, c, list[p]);
    for (int k = p; k + 1 < count; ++k) list[k] = list[k + 1];
    // Example: [3, 5, 8] with position 1 deleted becomes [5, 8, 0], count 2.
    list[--count] = 0;
    if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
    audit("(F) ACS: PDU user \"%s\" deleted %s \"%s\" from %s \"%s\"", shellUser(), kKinds[member].word,
          memberName.c_str(), kKinds[container].word, entry.c_str());
    return CMD_OK;
}

// A change may go ahead: right 34, and a settings file that was read.
int mayChange(const Records& r)
{
    // The right is checked first, so a user without it is refused for that reason even when the
    // file could not be read.
    if (!userAllowed(USER_ACTION_ACS)) return CMD_NO_PERMISSION;
    if (r.acsUnreadable) return CMD_PROCESSING_ERROR;
    return CMD_OK;
}

// SEL: a position of digits or a name (over 20 characters).
int select(Kind k, AcsConfig& c, const char* word, int* idx)
{
    // A word of digits is a 1-based position within the current count; any other word is a name,
    // compared over 20 characters. Example: with 4 doors, "3" selects index 2 and "5" is out of
    // range.
    if (strIsNumber(word)) {
        long n = 0;
        if (!parseNumberDec(word, 1, *kKinds[k].count(c), &n)) return CMD_OUT_OF_RANGE;
        *idx = static_cast<int>(n - 1);
        return CMD_OK;
    }
    *idx = findByName(k, c, word);
    if (*idx >= 0) return CMD_OK;
    // Indexed by Kind, one message per kind.
    static const char* const missing[] = {
        "There is no door \"%s\". Use \"acs door\" command to see existing doors\n",
        "There is no door group \"%s\". Use \"acs doorgroup\" command to see existing door groups\n",
        "There is no acess zone \"%s\". Use \"acs zone\" command to see existing access zones\n",
        "There is no user \"%s\". Use \"acs user\" command to see existing users\n",
    };
    consolePrintf(missing[k], word);
    return CMD_BAD_VALUE;
}

// A line typed at a prompt (freed by the holder).
struct Line {
    // readline's buffer, or null when input ended. It may hold a PIN, so the destructor wipes it
    // before freeing.
    char* text;
    explicit Line(const char* prompt) : text(readline(prompt)) {}
    ~Line()
    {
        if (text) {
            explicit_bzero(text, std::strlen(text));
            std::free(text);
        }
    }
    bool empty() const { return !text || !text[0]; }
};

// ---- doors -----------------------------------------------------------------------

void doorShow(const Records& r, int i)
{
    // Shows readers, lock and sensor, and the button only when the door has one. The second factor
    // is shown by the name of the analog input whose URI matches; a URI matching no AIN shows as
    // disabled.
    const AcsDoorConfig& d = r.acs.doors[i];
    consolePrintf("Door %d:\nName: %s\n", i + 1, field(d.name).c_str());
    for (int k = 0; k < d.readerNum && k < kAcsMaxReaders; ++k)
        consolePrintf("Reader %d:  %s\n", k + 1, describe(r, false, d.reader_uris[k]).c_str());
    consolePrintf("Lock:      %s\n", describe(r, false, d.lock_uri).c_str());
    consolePrintf("Sensor:    %s\n", describe(r, true, d.sensor_uri).c_str());
    if (d.hasButton) consolePrintf("Button:    %s\n", describe(r, true, d.button_uri).c_str());
    std::string twoFactor;
    if (d.device2FA_uri >= 1) {
        for (int k = 0; k < r.inputs.ainNumber && k < kInputsSettingsMaxAin; ++k)
            if (inputsAinUriGet(k) == d.device2FA_uri) twoFactor = field(r.inputs.ains[k].name);
    }
    if (!twoFactor.empty()) {
        consolePrintf("2FA: enabled, device name: \"%s\"\n", twoFactor.c_str());
    } else {
        consolePrintf("2FA: disabled\n");
    }
}

// A new door's devices by their names; false once the refusal is told.
bool readerFind(const Records& r, const char* name, int32_t* uri)
{
    *uri = name ? deviceUriFind(AcsDeviceRole::Reader, name, r) : -1;
    // A null text (input ended at the prompt) counts as not found and gets the same message.
    if (*uri < 1) readerNotFound();
    return *uri >= 1;
}

bool lockFind(const Records& r, const char* name, int32_t* uri)
{
    *uri = name ? deviceUriFind(AcsDeviceRole::Lock, name, r) : -1;
    if (*uri < 1) {
        consolePrintf("There is no lock devices with this name\n");
        consolePrintf("Use \"acs locks\" command to see names of lock devices\n");
    }
    return *uri >= 1;
}

bool sensorFind(const Records& r, const char* name, int32_t* uri)
{
    *uri = name ? sensorUriFind(name, r) : -1;
    if (*uri < 1) {
        consolePrintf("There is no door opening sensor devices with this name\n");
        consolePrintf("Use \"acs sensors\" command to see names of door opening sensor devices\n");
    }
    return *uri >= 1;
}

// Asks for name, reader, lock and sensor with the lock released, building the new door in the
// local d because promptsEnd reloads the settings. Capacity and devices are then checked again on
// the fresh settings, since another invocation may have changed them meanwhile.
int doorAdd(Records& r)
{
    AcsConfig& c = r.acs;
    if (c.doorNum >= kAcsMaxDoors) {
        consolePrintf("Too many doors\n");
        return CMD_OUT_OF_RANGE;
    }
    AcsDoorConfig d{};
    promptsBegin(r);
    Line name("Enter door name: ");
    // Empty names and names of 20 characters or more are refused here; the save may still refuse
    // others.
    if (name.empty() || std::strlen(name.text) >= 20) {
        consolePrintf("Bad door name\n");
        return CMD_BAD_VALUE;
    }
    pduCopyField(d.name, name.text);
    // Each answer is checked as it comes, on the settings read at the start,
    // and all once more under the lock on the settings as they are then.
    int32_t readerUri = -1, lockUri = -1, sensorUri = -1;
    Line reader("Enter reader device name: ");
    if (!readerFind(r, reader.text, &readerUri)) return CMD_BAD_VALUE;
    Line lock("Enter door lock device name: ");
    if (!lockFind(r, lock.text, &lockUri)) return CMD_BAD_VALUE;
    Line sensor("Enter door opening sensor device name: ");
    if (!sensorFind(r, sensor.text, &sensorUri)) return CMD_BAD_VALUE;
    if (!promptsEnd(r)) return CMD_PROCESSING_ERROR;
    if (c.doorNum >= kAcsMaxDoors) {
        consolePrintf("Too many doors\n");
        return CMD_OUT_OF_RANGE;
    }
    if (!readerFind(r, reader.text, &readerUri) || !lockFind(r, lock.text, &lockUri) ||
        !sensorFind(r, sensor.text, &sensorUri))
        return CMD_BAD_VALUE;
    // -1 marks an unused reader slot, as readerCommand expects.
    for (int32_t& u : d.reader_uris) u = -1;
    d.reader_uris[0] = readerUri;
    d.readerNum = 1;
    d.lock_uri = lockUri;
    d.sensor_uri = sensorUri;
    // The rest stays zero: no exit button, no second factor.
    c.doors[c.doorNum++] = d;
    // Two save refusals get their own messages: a bad name, and a reader or lock already used
    // elsewhere.
    const int rc = acsConfigSave(&c);
    if (rc == kAcsSaveBadName) {
        consolePrintf("Bad door name\n");
        return CMD_BAD_VALUE;
    }
    if (rc == kAcsSaveDeviceInUse) {
        consolePrintf("This reader or lock device is already in use\n");
        return CMD_BAD_VALUE;
    }
    if (rc) return saveFailure(rc);
    audit("(F) ACS: Door \"%s\" was added by PDU user \"%s\"", d.name, shellUser());
    return CMD_OK;
}

// Turns a save result into the command's result, printing the given message for a device already
// in use.
int doorDeviceSaved(int rc, const char* inUse)
{
    if (rc == kAcsSaveDeviceInUse) {
        consolePrintf("%s\n", inUse);
        return CMD_BAD_VALUE;
    }
    return rc ? saveFailure(rc) : CMD_OK;
}

// Sub-commands of door i. delete, name and reader go to the generic code; the others change one
// device field of the copy and save it.
int doorSub(Records& r, int i, Word& sub)
{
    AcsConfig& c = r.acs;
    AcsDoorConfig& d = c.doors[i];
    // Copied first, for the audit lines written after the save.
    const std::string door = field(d.name);
    if (sub.is("delete")) return entityDelete(KIND_DOOR, c, i);
    if (sub.is("name")) return entityRename(KIND_DOOR, c, i);
    if (sub.is("reader")) return readerCommand(KIND_DOOR, r, i);
    Word arg;
    if (sub.is("lock")) {
        if (arg.next()[0] == 0) return CMD_ARG_MISSING;
        const int32_t uri = deviceUriFind(AcsDeviceRole::Lock, arg.text, r);
        if (uri < 1) {
            consolePrintf("There is no lock devices with this name\n");
            consolePrintf("Use \"acs locks\" command to see names of lock devices\n");
            return CMD_BAD_VALUE;
        }
        d.lock_uri = uri;
        // The save itself reports a lock that another door already uses.
        if (const int rc = doorDeviceSaved(acsConfigSave(&c), "This lock device is already in use")) return rc;
        audit("(F) ACS: PDU user \"%s\" changed lock device at door \"%s\" to %s", shellUser(), door.c_str(), arg.text);
        return CMD_OK;
    }
    if (sub.is("sensor")) {
        if (arg.next()[0] == 0) return CMD_ARG_MISSING;
        const int32_t uri = sensorUriFind(arg.text, r);
        if (uri < 1) {
            consolePrintf("There is no door opening sensor devices with this name\n");
            consolePrintf("Use \"acs sensors\" command to see names of door opening sensor devices\n");
            return CMD_BAD_VALUE;
        }
        d.sensor_uri = uri;
        if (const int rc = doorDeviceSaved(acsConfigSave(&c), "This sensor device is already in use")) return rc;
        audit("(F) ACS: PDU user \"%s\" changed sensor id at door \"%s\" to %d", shellUser(), door.c_str(), uri);
        return CMD_OK;
    }
    if (sub.is("button")) {
        if (arg.next()[0] == 0) return CMD_ARG_MISSING;
        // Removing the button clears only the flag; button_uri keeps its value.
        if (arg.is("delete")) {
            d.hasButton = false;
            if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
            audit("(F) ACS: PDU user \"%s\" deleted button from door \"%s\"", shellUser(), door.c_str());
            return CMD_OK;
        }
        // Buttons are looked up among inputs only, never devices.
        const int32_t uri = inputUriFind(AcsDeviceRole::Button, arg.text, r);
        if (uri < 0) {
            consolePrintf("There is no button device with this name\n");
            consolePrintf("Use \"acs buttons\" command to see names of button devices\n");
            return CMD_BAD_VALUE;
        }
        // Chooses the audit wording: "changed" for a door that had a button, "added" otherwise.
        const bool had = d.hasButton;
        d.button_uri = uri;
        d.hasButton = true;
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        if (had) {
            audit("(F) ACS: PDU user \"%s\" changed button device at door \"%s\" to %s", shellUser(), door.c_str(),
                  arg.text);
        } else {
            audit("(F) ACS: PDU user \"%s\" added button device with name %s at door \"%s\"", shellUser(), arg.text,
                  door.c_str());
        }
        return CMD_OK;
    }
    if (sub.is("2FA")) {
        if (arg.next()[0] == 0) return CMD_ARG_MISSING;
        if (arg.is("disable")) {
            // -1 turns the second factor off; doorShow shows any URI below 1 as disabled.
            d.device2FA_uri = -1;
            if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
            audit("(F) ACS: PDU user \"%s\" disabled 2FA for door \"%s\"", shellUser(), door.c_str());
            return CMD_OK;
        }
        // The only other form is "2FA device NAME".
        if (!arg.is("device")) return CMD_UNKNOWN_ARG;
        Word name;
        if (name.next()[0] == 0) return CMD_ARG_MISSING;
        // Only inputs of the lock template: acsd takes no other as a second factor.
        const int32_t uri = inputUriFind(AcsDeviceRole::SecondFactor, name.text, r);
        if (uri < 1) {
            consolePrintf("Can't find device for 2FA with name \"%s\". Use command \"acs 2FA devices\"", name.text);
            return CMD_BAD_VALUE;
        }
        d.device2FA_uri = uri;
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" assigned 2FA device \"%s\" for door \"%s\"", shellUser(), name.text,
              door.c_str());
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

// ---- door groups and zones ------------------------------------------------------------

void groupShow(AcsConfig& c, const Records& r, int i)
{
    const AcsDoorGroupConfig& g = c.doorGroups[i];
    consolePrintf("Door group %u:\nName: %s\n", static_cast<unsigned>(i + 1), field(g.name).c_str());
    for (int k = 0; k < g.readerNum && k < kAcsMaxReaders; ++k)
        consolePrintf("Reader %d: %s\n", k + 1, describe(r, false, g.reader_uris[k]).c_str());
    // Doors are stored as indexes into the doors list.
    for (int k = 0; k < g.doorNum && k < kAcsMaxDoors; ++k)
        consolePrintf("Door %d name: %s\n", k + 1, field(c.doors[g.doorIdxs[k]].name).c_str());
}

void zoneShow(AcsConfig& c, int i)
{
    const AcsZoneConfig& z = c.zones[i];
    consolePrintf("Access zone %u:\nName: %s\n", static_cast<unsigned>(i + 1), field(z.name).c_str());
    for (int k = 0; k < z.doorNum && k < kAcsMaxDoors; ++k)
        consolePrintf("Door %d name: %s\n", k + 1, field(c.doors[z.doorIdxs[k]].name).c_str());
    for (int k = 0; k < z.doorGroupNum && k < kAcsMaxDoorGroups; ++k)
        consolePrintf("Door group %d name: %s\n", k + 1, field(c.doorGroups[z.doorGroupIdxs[k]].name).c_str());
}

// Interactive add of a door group or an access zone: a name only.
int namedAdd(Kind k, Records& r, const char* tooMany, const char* prompt, const char* badName)
{
    AcsConfig& c = r.acs;
    // A reference to the field inside r.acs, so after promptsEnd reloads it reads the current
    // count, not the one from before the prompt.
    uint8_t& count = *kKinds[k].count(c);
    if (count >= kKinds[k].capacity) {
        consolePrintf("%s\n", tooMany);
        return CMD_OUT_OF_RANGE;
    }
    promptsBegin(r);
    Line name(prompt);
    if (name.empty() || std::strlen(name.text) >= 20) {
        consolePrintf("%s\n", badName);
        return CMD_BAD_VALUE;
    }
    if (!promptsEnd(r)) return CMD_PROCESSING_ERROR;
    if (count >= kKinds[k].capacity) {
        consolePrintf("%s\n", tooMany);
        return CMD_OUT_OF_RANGE;
    }
    // The new entry goes at the end and starts fully reset, so nothing of a removed entry remains;
    // a group's reader slots are marked unused with -1.
    const int i = count;
    if (k == KIND_GROUP) {
        c.doorGroups[i] = AcsDoorGroupConfig{};
        for (int32_t& u : c.doorGroups[i].reader_uris) u = -1;
    } else {
        c.zones[i] = AcsZoneConfig{};
    }
    setName(k, c, i, name.text);
    ++count;
    const int rc = acsConfigSave(&c);
    if (rc == kAcsSaveBadName) {
        consolePrintf("%s\n", badName);
        return CMD_BAD_VALUE;
    }
    if (rc) return saveFailure(rc);
    audit(k == KIND_GROUP ? "(F) ACS: Door group \"%s\" was added by PDU user \"%s\""
                          : "(F) ACS: Access zone \"%s\" was added by PDU user \"%s\"",
          name.text, shellUser());
    return CMD_OK;
}

// door, doorgroup, zone: list, add, one entry, its sub-commands.
int itemCommand(Kind k, Records& r)
{
    AcsConfig& c = r.acs;
    Word w;
    w.next();
    // Only doors, groups and zones come here, so three headings are enough.
    static const char* const headings[] = {"ACS doors:", "ACS door groups:", "ACS access zones:"};
    auto show = [&](int i) {
        if (k == KIND_DOOR) doorShow(r, i);
        if (k == KIND_GROUP) groupShow(c, r, i);
        if (k == KIND_ZONE) zoneShow(c, i);
    };
    // With no word, every entry is listed and no right is needed.
    if (w.empty()) {
        consolePrintf("%s\n\n", headings[k]);
        for (int i = 0; i < *kKinds[k].count(c); ++i) {
            show(i);
            consolePrintf("\n");
        }
        return CMD_OK;
    }
    if (w.is("add")) {
        if (const int rc = mayChange(r)) return rc;
        if (k == KIND_DOOR) return doorAdd(r);
        if (k == KIND_GROUP)
            return namedAdd(k, r, "Too many door groups", "Enter door group name:", "Bad door group name");
        return namedAdd(k, r, "Too many access zones", "Enter access zone name:", "Bad access zone name");
    }
    // The word picks an entry. With no further word the entry is shown; anything else is a change
    // and needs the right.
    int i = 0;
    if (const int rc = select(k, c, w.text, &i)) return rc;
    Word sub;
    if (sub.next()[0] == 0) {
        show(i);
        return CMD_OK;
    }
    if (const int rc = mayChange(r)) return rc;
    // Doors have sub-commands of their own. Groups take delete, name, door and reader; zones take
    // delete, name, door and doorgroup.
    if (k == KIND_DOOR) return doorSub(r, i, sub);
    if (sub.is("delete")) return entityDelete(k, c, i);
    if (sub.is("name")) return entityRename(k, c, i);
    if (sub.is("door")) return memberCommand(k, KIND_DOOR, c, i);
    if (k == KIND_GROUP && sub.is("reader")) return readerCommand(k, r, i);
    if (k == KIND_ZONE && sub.is("doorgroup")) return memberCommand(k, KIND_GROUP, c, i);
    return CMD_UNKNOWN_ARG;
}

// ---- users ---------------------------------------------------------------------------------

bool decimal(const char* text, uint64_t* value)
{
    // Accepts digits only, with no sign or spaces, as long as the value fits 64 bits; null and
    // empty fail. The check v > (max - digit) / 10 refuses the step that would overflow:
    // "18446744073709551615" passes and "18446744073709551616" fails.
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

void userShow(AcsConfig& c, int i)
{
    const AcsUserConfig& u = c.users[i];
    consolePrintf("User %u:\nName: %s\n", static_cast<unsigned>(i + 1), field(u.name).c_str());
    consolePrintf("Card ID: %llu\n", static_cast<unsigned long long>(u.cardID));
    consolePrintf("Card Type: %s\n", rfidCardTypeToStr(u.cardType));
    // The PIN itself stays on the controller.
    consolePrintf("Password: %s\n", u.password[0] ? "set" : "none");
    // Doors the user reaches through its zones, directly or through their door groups, each marked
    // once and listed in door order. Example: a zone with door 2 and a group of doors 2 and 5
    // lists doors 2 and 5 once each.
    bool doors[kAcsMaxDoors] = {};
    bool any = false;
    auto mark = [&](int d) {
        // Indexes beyond the current door count are not marked.
        if (d < c.doorNum) doors[d] = any = true;
    };
    for (int k = 0; k < u.zoneNum && k < kAcsMaxZones; ++k) {
        const AcsZoneConfig& z = c.zones[u.zoneIdxs[k]];
        consolePrintf("Access zone %d name: %s\n", k + 1, field(z.name).c_str());
        for (int m = 0; m < z.doorNum; ++m) mark(z.doorIdxs[m]);
        for (int m = 0; m < z.doorGroupNum; ++m) {
            const AcsDoorGroupConfig& g = c.doorGroups[z.doorGroupIdxs[m]];
            for (int n = 0; n < g.doorNum; ++n) mark(g.doorIdxs[n]);
        }
    }
    if (!any) {
        consolePrintf("There are no accessible doors for this user\n");
        return;
    }
    consolePrintf("Accessible doors:\n");
    for (int d = 0; d < c.doorNum; ++d)
        if (doors[d]) consolePrintf("%s\n", field(c.doors[d].name).c_str());
}

// The save refuses a user whose card ID or password another user already has.
int userSaved(int rc)
{
    if (rc == kAcsSaveBadName) {
        consolePrintf("Bad user name\n");
        return CMD_BAD_VALUE;
    }
    if (rc == kAcsSaveNotUnique) {
        consolePrintf("CardID and password must be unique\n");
        return CMD_BAD_VALUE;
    }
    return rc ? saveFailure(rc) : CMD_OK;
}

// A new user at the end of the list (the entry starts from zero: nothing
// of a removed user is passed on).
int userStore(AcsConfig& c, const char* name, uint64_t card, uint32_t type, const char* pin)
{
    // The caller has already checked that userNum is below the limit.
    AcsUserConfig& u = c.users[c.userNum];
    explicit_bzero(&u, sizeof u);
    pduCopyField(u.name, name);
    u.cardID = card;
    u.cardType = type;
    pduCopyField(u.password, pin);
    ++c.userNum;
    return userSaved(acsConfigSave(&c));
}

int userAddInteractive(Records& r)
{
    // Answers are checked as they come, with the lock released. After promptsEnd only the capacity
    // is checked again; the save checks the name and uniqueness.
    AcsConfig& c = r.acs;
    if (c.userNum >= kAcsMaxUsers) {
        consolePrintf("Too many users\n");
        return CMD_OUT_OF_RANGE;
    }
    promptsBegin(r);
    Line name("Enter user name: ");
    if (name.empty() || std::strlen(name.text) >= 56) {
        consolePrintf("Bad user name\n");
        return CMD_BAD_VALUE;
    }
    Line cardText("Enter card ID: ");
    uint64_t card = 0;
    if (!decimal(cardText.text, &card) || !acsCardFits(card)) {
        consolePrintf("Bad card ID\n");
        return CMD_BAD_VALUE;
    }
    Line typeText("Enter card type (mifare_classic/mifare_plus/em_marine, press enter for mifare_classic): ");
    // 1 is used when the answer is empty and, with a notice, when the type is not known.
    uint32_t type = 1;
    if (!typeText.empty()) {
        type = acsConsoleCardTypeParse(typeText.text);
        if (type == 0) {
            consolePrintf("Unknown card type \"%s\". Using mifare_classic as default.\n", typeText.text);
            type = 1;
        }
    }
    Line pin("Enter password (press enter if not needed): ");
    uint64_t ignored = 0;
    // A PIN must be decimal digits; an empty answer means no PIN.
    if (!pin.empty() && !decimal(pin.text, &ignored)) {
        consolePrintf("Bad user password\n");
        return CMD_BAD_VALUE;
    }
    if (!promptsEnd(r)) return CMD_PROCESSING_ERROR;
    if (c.userNum >= kAcsMaxUsers) {
        consolePrintf("Too many users\n");
        return CMD_OUT_OF_RANGE;
    }
    // pin.text is null when input ended, so an empty string is passed in that case.
    const int rc = userStore(c, name.text, card, type, pin.empty() ? "" : pin.text);
    if (rc == CMD_OK) audit("(F) ACS: User \"%s\" was added by PDU user \"%s\"", name.text, shellUser());
    return rc;
}

int userAddWords(AcsConfig& c, const Word& name, const Word& card, const Word& type, const Word& pin)
{
    if (c.userNum >= kAcsMaxUsers) {
        consolePrintf("Too many users\n");
        return CMD_OUT_OF_RANGE;
    }
    if (name.empty() || std::strlen(name.text) >= 56) {
        consolePrintf("Bad user name\n");
        return CMD_BAD_VALUE;
    }
    uint64_t id = 0;
    if (!decimal(card.text, &id) || !acsCardFits(id)) {
        consolePrintf("Bad card ID\n");
        return CMD_BAD_VALUE;
    }
    uint32_t cardType = 1;
    if (!type.empty()) {
        cardType = acsConsoleCardTypeParse(type.text);
        // A type word that parses to 0 is refused unless it is literally "unknown", which keeps 0
        // as the type.
        if (cardType == 0 && !type.is("unknown")) {
            consolePrintf(
                "Unknown card type \"%s\". Available types: unknown, mifare_classic, mifare_plus, em_marine\n",
                type.text);
            return CMD_BAD_VALUE;
        }
    }
    uint64_t ignored = 0;
    if (!pin.empty() && !decimal(pin.text, &ignored)) {
        consolePrintf("Bad user password\n");
        return CMD_BAD_VALUE;
    }
    // A PIN word that was not given is an empty buffer, so the user gets no password.
    const int rc = userStore(c, name.text, id, cardType, pin.text);
    if (rc == CMD_OK) audit("(F) ACS: User \"%s\" was added by PDU user \"%s\"", name.text, shellUser());
    return rc;
}

int userSub(AcsConfig& c, int i, Word& sub)
{
    AcsUserConfig& u = c.users[i];
    const std::string user = field(u.name);
    if (sub.is("delete")) return entityDelete(KIND_USER, c, i);
    if (sub.is("name")) return entityRename(KIND_USER, c, i);
    if (sub.is("zone")) return memberCommand(KIND_USER, KIND_ZONE, c, i);
    if (sub.is("card")) {
        Word id, type;
        if (id.next()[0] == 0) return CMD_ARG_MISSING;
        uint64_t card = 0;
        if (!decimal(id.text, &card)) return CMD_INTERNAL_ERROR;
        // Readers and locks carry 32 bits: a larger card would reach a lock
        // as another one.
        if (!acsCardFits(card)) {
            consolePrintf("Bad card ID\n");
            return CMD_BAD_VALUE;
        }
        uint32_t cardType = 1;
        // The type is optional; without it, 1 is stored.
        if (type.next()[0]) {
            cardType = acsConsoleCardTypeParse(type.text);
            if (cardType == 0 && !type.is("unknown")) {
                consolePrintf("Unknown card type \"%s\". Available types: mifare_classic, mifare_plus, em_marine\n",
                              type.text);
                return CMD_BAD_VALUE;
            }
        }
        u.cardID = card;
        u.cardType = cardType;
        const int rc = acsConfigSave(&c);
        if (rc == kAcsSaveNotUnique) {
            consolePrintf("Other user already has this card ID\n");
            return CMD_BAD_VALUE;
        }
        if (rc) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" changed card at user \"%s\" to %llu(%s)", shellUser(), user.c_str(),
              static_cast<unsigned long long>(card), rfidCardTypeToStr(cardType));
        return CMD_OK;
    }
    if (sub.is("pass")) {
        Word pin;
        if (pin.next()[0] == 0) return CMD_ARG_MISSING;
        unsigned long value = 0;
        // Values 0 to 9999 only, and at most 20 characters of text, leading zeros included. The
        // word's copy is wiped on refusal too.
        if (!parseUnsignedNumber(pin.text, 0, kPinMax, &value) || std::strlen(pin.text) > 20) {
            explicit_bzero(pin.text, sizeof pin.text);
            return CMD_INTERNAL_ERROR;
        }
        // Stored as typed: "0042" is another code than "42".
        pduCopyField(u.password, pin.text);
        // The word's copy of the PIN is wiped once it is stored.
        explicit_bzero(pin.text, sizeof pin.text);
        const int rc = acsConfigSave(&c);
        if (rc == kAcsSaveNotUnique) {
            consolePrintf("Other user already has this password\n");
            return CMD_BAD_VALUE;
        }
        if (rc) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" changed password at user \"%s\"", shellUser(), user.c_str());
        return CMD_OK;
    }
    if (sub.is("reset_pass")) {
        // Zeroes the whole field, which userShow then shows as none.
        explicit_bzero(u.password, sizeof u.password);
        if (const int rc = acsConfigSave(&c)) return saveFailure(rc);
        audit("(F) ACS: PDU user \"%s\" reset password at user \"%s\" to empty", shellUser(), user.c_str());
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

int userCommand(Records& r)
{
    AcsConfig& c = r.acs;
    Word w;
    // With no word, every user is listed.
    if (w.next()[0] == 0) {
        consolePrintf("ACS users:\n\n");
        for (int i = 0; i < c.userNum; ++i) {
            userShow(c, i);
            consolePrintf("\n");
        }
        return CMD_OK;
    }
    if (w.is("add")) {
        if (const int rc = mayChange(r)) return rc;
        Word name, card, type, pin;
        // With no name, the add asks for everything; otherwise the form is "add NAME CARD [TYPE
        // [PIN]]".
        if (name.next()[0] == 0) return userAddInteractive(r);
        if (card.next()[0] == 0) return CMD_ARG_MISSING;
        // The PIN is read only when a type was given.
        if (type.next()[0]) pin.next();
        const int rc = userAddWords(c, name, card, type, pin);
        // Wiped whatever the result, since the word held the PIN.
        explicit_bzero(pin.text, sizeof pin.text);
        return rc;
    }
    int i = 0;
    if (const int rc = select(KIND_USER, c, w.text, &i)) return rc;
    Word sub;
    if (sub.next()[0] == 0) {
        userShow(c, i);
        return CMD_OK;
    }
    if (const int rc = mayChange(r)) return rc;
    return userSub(c, i, sub);
}

// ---- device lists ------------------------------------------------------------------------

int deviceList(const Records& r, const char* which)
{
    // Lists the devices of a role. A doorhub's door gets two lines: the hub under its own name
    // (c.index points into the devices list), then the door under the name it is matched by.
    auto devices = [&](AcsDeviceRole role) {
        for (const AcsCandidate& c : acsCandidateDevices(role, &r.devices, nullptr)) {
            if (c.source == AcsCandidateSource::DoorhubDoor) {
                // A hub is shown by its own name, and by the name its door is taken by.
                const DeviceSettingsRecord& d = r.devices.devices[c.index];
                consolePrintf("%s \"%s\"\n", deviceTypeToStr(c.type), field(d.name).c_str());
            }
            consolePrintf("%s \"%s\"\n", deviceTypeToStr(c.type), c.name.c_str());
        }
    };
    auto inputs = [&](AcsDeviceRole role) {
        // Inputs are numbered from 1 within their kind, DIN or AIN.
        for (const AcsCandidate& c : acsCandidateDevices(role, nullptr, &r.inputs))
            consolePrintf("%s%d \"%s\"\n", c.source == AcsCandidateSource::Din ? "DIN" : "AIN", c.index + 1,
                          c.name.c_str());
    };
    if (std::strcmp(which, "locks") == 0) {
        consolePrintf("ACS door lock devices:\n");
        devices(AcsDeviceRole::Lock);
    } else if (std::strcmp(which, "readers") == 0) {
        consolePrintf("ACS reader devices:\n");
        devices(AcsDeviceRole::Reader);
    } else if (std::strcmp(which, "sensors") == 0) {
        consolePrintf("ACS door opening sensor devices:\n");
        devices(AcsDeviceRole::Sensor);
        inputs(AcsDeviceRole::Sensor);
    } else if (std::strcmp(which, "buttons") == 0) {
        consolePrintf("ACS door exit button devices:\n");
        inputs(AcsDeviceRole::Button);
    } else {
        consolePrintf("ACS 2FA devices:\n");
        inputs(AcsDeviceRole::SecondFactor);
    }
    return CMD_OK;
}

// ---- log, traps, defaults -----------------------------------------------------------------------

int logShow(bool full, unsigned tail)
{
    shellIdsAlign();
    // full is passed inverted; tail is 0 when no tail was asked for.
    return logMergedShow(mergeCurrentAcsLogs, !full, tail);
}

int tailCount(unsigned* count)
{
    Word n;
    if (n.next()[0] == 0) return CMD_ARG_MISSING;
    unsigned long v = 0;
    // The tail count must be 1 to 65535.
    if (!parseUnsignedNumber(n.text, 1, 65535, &v)) return CMD_BAD_VALUE;
    *count = static_cast<unsigned>(v);
    return CMD_OK;
}

int logExport()
{
    Word target;
    if (target.next()[0] == 0) return CMD_ARG_MISSING;
    // The forms are "export tftp FILE" and "export storage N FILE", where N counts storages from
    // 1.
    const bool tftp = target.is("tftp");
    if (!tftp && !target.is("storage")) return CMD_UNKNOWN_ARG;
    Word index, file;
    unsigned long idx = 0;
    if (!tftp) {
        if (index.next()[0] == 0) {
            consolePrintf("Provide a storage number!\n\r");
            return CMD_ARG_MISSING;
        }
        if (!parseUnsignedNumber(index.text, 1, static_cast<unsigned long>(storageGetNumber()), &idx))
            return CMD_BAD_VALUE;
    }
    if (file.next()[0] == 0) {
        if (!tftp) consolePrintf("Provide a file name for export!\n\r");
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file.text)) return CMD_BAD_VALUE;
    shellIdsAlign();
    // The current log goes to the archives before they are merged into the export file.
    copylogRun();
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    // A merged file of this invocation's own.
    PduTempFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    if (!merged.ok()) return CMD_INTERNAL_ERROR;
    int result = CMD_OK;
    if (mergeCompressedAcsLogs(merged.c_str()) != 0) {
        result = CMD_INTERNAL_ERROR;
    } else if (tftp) {
        TftpConfig config{};
        // The export fails when the TFTP settings cannot be loaded or the transfer fails.
        if (!pduFileLoaded(tftpConfigLoad(&config)) || tftpPutFile(merged.c_str(), file.text, &config) != 0)
            result = CMD_PROCESSING_ERROR;
    } else if (const int rc = storageFileCopy(static_cast<int>(idx - 1), merged.c_str(), file.text, 1)) {
        consolePrintf("Error copying logs to storage: %s", storageGetErrorString(rc));
        result = CMD_PROCESSING_ERROR;
    }
    return result;
}

int logCommand()
{
    Word w;
    if (w.next()[0] == 0) {
        return logShow(false, 0);
    }
    unsigned count = 0;
    // The forms are "log", "log tail N", "log full", "log full tail N", "log export ..." and "log
    // clear".
    if (w.is("tail")) {
        if (const int rc = tailCount(&count)) return rc;
        return logShow(false, count);
    }
    if (w.is("full")) {
        Word next;
        if (next.next()[0] == 0) {
            return logShow(true, 0);
        }
        if (!next.is("tail")) return CMD_UNKNOWN_ARG;
        if (const int rc = tailCount(&count)) return rc;
        return logShow(true, count);
    }
    if (w.is("export")) return logExport();
    if (w.is("clear")) {
        // Clearing needs the log right, not the ACS right.
        if (!userAllowed(USER_ACTION_LOG)) return CMD_NO_PERMISSION;
        shellIdsAlign();
        // The log is kept in the archives first; without that, nothing is cleared.
        if (copylogRun() != 0 || acsLogClear() != 0) return CMD_PROCESSING_ERROR;
        audit("(F) ACS log was cleared by PDU user \"%s\"", shellUser());
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

int trapsCommand(Records& r)
{
    Word w;
    // With no word, the state is shown, without any right.
    if (w.next()[0] == 0) {
        consolePrintf("ACS traps: %s\n", r.acs.traps ? "on" : "off");
        return CMD_OK;
    }
    if (const int rc = mayChange(r)) return rc;
    // Only "on" and "off", exactly as typed.
    if (!w.is("on") && !w.is("off")) return CMD_UNKNOWN_ARG;
    r.acs.traps = w.is("on");
    if (const int rc = acsConfigSave(&r.acs)) return saveFailure(rc);
    audit("(F) ACS: PDU user \"%s\" turned %s ACS traps", shellUser(), w.text);
    return CMD_OK;
}

int defaultCommand(Records& r)
{
    // Only the right is checked, not acsUnreadable, so a reset works even when the stored file
    // cannot be read.
    if (!userAllowed(USER_ACTION_ACS)) return CMD_NO_PERMISSION;
    if (acsConfigDefault(&r.acs) != 0) return CMD_INTERNAL_ERROR;
    audit("(F) ACS: Settings were reset to defaults by PDU user \"%s\"", shellUser());
    return CMD_OK;
}

void loadRecords(Records& r)
{
    // All three start empty, so a failed load leaves empty settings rather than part of a file.
    acsConfigEmpty(&r.acs);
    std::memset(&r.devices, 0, sizeof r.devices);
    std::memset(&r.inputs, 0, sizeof r.inputs);
    // A missing file is the empty settings; one that cannot be read is not.
    if (!pduFileLoaded(acsConfigLoad(&r.acs))) {
        acsConfigEmpty(&r.acs);
        // Only an unreadable ACS file blocks changes. The device and input lists are just left
        // empty, so name lookups in them find nothing.
        r.acsUnreadable = true;
        consolePrintf("Can't load ACS config\n");
        acs_log(LOG_ERR, kTag, "%s", "Can't load ACS config");
    }
    if (!pduFileLoaded(devicesConfigLoad(&r.devices))) {
        std::memset(&r.devices, 0, sizeof r.devices);
        consolePrintf("Can't load devices config\n");
        acs_log(LOG_ERR, kTag, "%s", "Can't load devices config");
    }
    if (!pduFileLoaded(inputsConfigLoad(&r.inputs))) {
        // Only the counts are reset, which is enough: every loop here stops at them.
        r.inputs.obNumber = r.inputs.dinNumber = r.inputs.ainNumber = 0;
        consolePrintf("Can't load inputs config\n");
        acs_log(LOG_ERR, kTag, "%s", "Can't load inputs config");
    }
}

}  // namespace

int acsCommand(char**)
{
    auto records = std::make_unique<Records>();
    Records& r = *records;
    Word w;
    if (w.next()[0] == 0) return CMD_ARG_MISSING;
    // The log words read no settings; every other word may change them.
    if (w.is("log")) return logCommand();
    // One lock on the ACS settings path, held from the load on (except while prompting), views
    // included. When it cannot be taken, the command fails.
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!lock.held()) return CMD_PROCESSING_ERROR;
    // promptsBegin and promptsEnd reach the lock through this pointer.
    r.lock = &lock;
    loadRecords(r);
    if (w.is("door")) return itemCommand(KIND_DOOR, r);
    if (w.is("doorgroup")) return itemCommand(KIND_GROUP, r);
    if (w.is("zone")) return itemCommand(KIND_ZONE, r);
    if (w.is("user")) return userCommand(r);
    // The word itself selects the list.
    if (w.is("locks") || w.is("readers") || w.is("sensors") || w.is("buttons")) return deviceList(r, w.text);
    if (w.is("2FA")) {
        Word next;
        if (next.next()[0] == 0) return CMD_ARG_MISSING;
        // "2FA devices" is the only form.
        return next.is("devices") ? deviceList(r, "2FA") : CMD_UNKNOWN_ARG;
    }
    if (w.is("traps")) return trapsCommand(r);
    if (w.is("default")) return defaultCommand(r);
    return CMD_UNKNOWN_ARG;
}
