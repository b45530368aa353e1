// acsd's logic (acs.h).
#include "acs.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pdu/acs_devices.h"
#include "pdu/extdev.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/sensors.h"
#include "pdu/util.h"
#include "timing.h"

namespace acsd {

namespace {

// The printf attribute lets the compiler check each call's arguments against its format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Names at the cut keep their last character whole.
    char text[timing::kEventTextSize];
    va_list args;
    va_start(args, fmt);
    // The text is built in a buffer of kEventTextSize and returned up to its first NUL, so no
    // event line is longer than that buffer allows.
    pduFormatField(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

template <size_t N>
std::string nameOf(const char (&field)[N])
{
    // Fixed name fields may be full with no terminating NUL; strnlen stops at N, so a full field
    // gives all N characters and nothing past them.
    return std::string(field, strnlen(field, N));
}

// Every ACS event goes to syslog, and is also sent as a trap when traps are on and a trap hook is
// given.
void event(const AcsConfig& c, const Ops& ops, const std::string& text) { acsEventLog(c, ops, text.c_str()); }

// A reader list holds the request's reader (whole 32-bit values).
bool readersHold(const int32_t* uris, uint8_t count, int32_t reader)
{
    // At most kAcsMaxReaders entries are scanned even if count is larger. Negative entries (-1 is
    // unassigned) never match, so a request from reader -1 matches nothing.
    for (int i = 0; i < count && i < kAcsMaxReaders; ++i) {
        if (uris[i] >= 0 && uris[i] == reader) {
            return true;
        }
    }
    return false;
}

std::string readerName(const DevicesSettings& devices, int32_t reader)
{
    // Takes the first device whose uri equals the reader, and gives "unknown" when none does.
    for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
        if (static_cast<int32_t>(devices.devices[i].uri) == reader) {
            return nameOf(devices.devices[i].name);
        }
    }
    return "unknown";
}

const DeviceSettingsRecord* deviceByUri(const DevicesSettings& devices, int32_t uri, int* index = nullptr)
{
    // When index is given it receives the position, or -1 when no device has the uri.
    const int i = deviceIndexByUri(devices, uri);
    if (index) {
        *index = i;
    }
    return i >= 0 ? &devices.devices[i] : nullptr;
}

// The devices a door's references may name: libcommon's one rule, which the
// fronts follow when they store a door.
bool isReader(const DevicesSettings& devices, int32_t uri)
{
    return acsDeviceFits(AcsDeviceRole::Reader, uri, &devices, nullptr);
}

bool isCardLock(const DevicesSettings& devices, int32_t uri)
{
    return acsDeviceFits(AcsDeviceRole::Lock, uri, &devices, nullptr);
}

bool isOpeningSensor(const DevicesSettings& devices, const InputsSettingsRecord& inputs, int32_t uri)
{
    return acsDeviceFits(AcsDeviceRole::Sensor, uri, &devices, &inputs);
}

bool isSecondFactor(const InputsSettingsRecord& inputs, int32_t uri)
{
    return acsDeviceFits(AcsDeviceRole::SecondFactor, uri, nullptr, &inputs);
}

// Flags by door or group index. granted means the user may pass the door. viaGroup means the door
// came through a door group, so acsd opens its lock. doorUsed means the door's own readers
// matched, which is logged per door. groupUsed marks groups to be logged.
struct Decision {
    bool granted[kAcsMaxDoors] = {};
    bool viaGroup[kAcsMaxDoors] = {};
    bool doorUsed[kAcsMaxDoors] = {};
    bool groupUsed[kAcsMaxDoorGroups] = {};
};

// The zones of a user that the settings hold, in the user's order.
template <typename Each>
void userZones(const AcsConfig& c, const AcsUserConfig& u, Each each)
{
    // Zone indexes at or past c.zoneNum are skipped, so a user naming a deleted zone keeps the
    // rest.
    for (int zi = 0; zi < u.zoneNum && zi < kAcsMaxZones; ++zi) {
        const int z = u.zoneIdxs[zi];
        if (z < c.zoneNum && z < kAcsMaxZones) {
            each(c.zones[z]);
        }
    }
}

// The door groups of a zone that the settings hold: each(index, group).
template <typename Each>
void zoneGroups(const AcsConfig& c, const AcsZoneConfig& zone, Each each)
{
    for (int gi = 0; gi < zone.doorGroupNum && gi < kAcsMaxDoorGroups; ++gi) {
        const int g = zone.doorGroupIdxs[gi];
        if (g < c.doorGroupNum && g < kAcsMaxDoorGroups) {
            each(g, c.doorGroups[g]);
        }
    }
}

// The door positions a user's zones name: each zone's own doors, then those
// of its door groups (a door may come more than once).
template <typename Each>
void userDoors(const AcsConfig& c, const AcsUserConfig& u, Each each)
{
    userZones(c, u, [&](const AcsZoneConfig& zone) {
        for (int di = 0; di < zone.doorNum && di < kAcsMaxDoors; ++di) {
            each(zone.doorIdxs[di]);
        }
        zoneGroups(c, zone, [&](int, const AcsDoorGroupConfig& group) {
            for (int di = 0; di < group.doorNum && di < kAcsMaxDoors; ++di) {
                each(group.doorIdxs[di]);
            }
        });
    });
}

// Example: the user's zone has group G, whose readers include R and whose doors are 1 and 2, and
// also door 3, whose own readers include R. The group pass grants doors 1 and 2 with viaGroup set
// and marks G used. The door pass skips 1 and 2 as already granted and grants 3 with doorUsed set.
// The log shows "allowed", then a line for G, then a line for door 3. acsd opens the locks of
// doors 1 and 2; door 3's lock is opened by acsd only for a password request.
Granted decide(const AcsRequest& r, const Settings& s, const Ops& ops, const AcsUserConfig& u, bool byPassword)
{
    const AcsConfig& c = s.acs;
    const std::string user = nameOf(u.name);
    const std::string reader = readerName(s.devices, r.reader);
    const char* cardText = rfidCardTypeToStr(r.cardType);
    // The method text is cut to 63 characters and the phrase to 79 by substr, on top of format's
    // own limit.
    const std::string method = byPassword
        ? "password"
        : format("card #%llu(%s)", static_cast<unsigned long long>(r.cardID), cardText).substr(0, 63);
    const std::string phrase = byPassword
        ? "entered password"
        : format("swiped card #%llu(%s)", static_cast<unsigned long long>(r.cardID), cardText).substr(0, 79);
    Decision d;
    // Door groups whose readers hold the reader grant all their doors.
    userZones(c, u, [&](const AcsZoneConfig& zone) {
        zoneGroups(c, zone, [&](int g, const AcsDoorGroupConfig& group) {
            if (!readersHold(group.reader_uris, group.readerNum, r.reader)) {
                return;
            }
            d.groupUsed[g] = true;
            for (int di = 0; di < group.doorNum && di < kAcsMaxDoors; ++di) {
                const int door = group.doorIdxs[di];
                if (door < kAcsMaxDoors) {
                    d.granted[door] = true;
                    d.viaGroup[door] = true;
                }
            }
        });
    });
    // Then each door of the zones by its own readers.
    auto byDoor = [&](int door) {
        // userDoors may visit a door several times; the granted check makes the later visits
        // no-ops and keeps the earliest way of granting.
        if (door >= c.doorNum || door >= kAcsMaxDoors || d.granted[door]) {
            return;
        }
        const AcsDoorConfig& dc = c.doors[door];
        if (readersHold(dc.reader_uris, dc.readerNum, r.reader)) {
            d.granted[door] = true;
            d.doorUsed[door] = true;
        }
    };
    // userDoors also yields the doors of groups whose readers did not hold R, so such a door can
    // still be granted by its own readers.
    userDoors(c, u, byDoor);
    Granted result;
    const int doors = c.doorNum < kAcsMaxDoors ? c.doorNum : kAcsMaxDoors;
    bool any = false;
    // No granted door among the first doors positions means a denied event and an empty Granted.
    for (int door = 0; door < doors; ++door) {
        any = any || d.granted[door];
    }
    if (!any) {
        event(c, ops,
              format("User \"%s\" %s, reader \"%s\". Access is denied", user.c_str(), phrase.c_str(), reader.c_str()));
        return result;
    }
    event(c, ops,
          format("User \"%s\" %s, reader \"%s\". Access is allowed", user.c_str(), phrase.c_str(), reader.c_str()));
    // Group lines come before door lines, each in index order rather than in the user's zone
    // order.
    for (int g = 0; g < c.doorGroupNum && g < kAcsMaxDoorGroups; ++g) {
        if (d.groupUsed[g]) {
            event(c, ops,
                  format("User \"%s\" unlocked the door group \"%s\" by %s", user.c_str(),
                         nameOf(c.doorGroups[g].name).c_str(), method.c_str()));
        }
    }
    for (int door = 0; door < doors; ++door) {
        if (d.doorUsed[door]) {
            event(c, ops,
                  format("User \"%s\" unlocked the door \"%s\" by %s", user.c_str(), nameOf(c.doors[door].name).c_str(),
                         method.c_str()));
        }
    }
    // A card at a door's own lock opens that lock itself; acsd opens the
    // locks of doors granted by a password or through a door group, each
    // lock once.
    uint8_t open[kAcsMaxDoors];
    uint8_t openCount = 0;
    for (int door = 0; door < doors; ++door) {
        if (!d.granted[door]) {
            continue;
        }
        // result lists every granted door in ascending index, including doors whose locks acsd
        // does not open.
        result.doors[result.count++] = static_cast<uint8_t>(door);
        int index = -1;
        const DeviceSettingsRecord* lock =
            c.doors[door].lock_uri != -1 ? deviceByUri(s.devices, c.doors[door].lock_uri, &index) : nullptr;
        // acsd opens a lock only when it is a card-lock device and the door was granted by
        // password or through a group.
        if (!lock || lock->type != DEVICE_TYPE_CARD_LOCK || !(byPassword || d.viaGroup[door])) {
            continue;
        }
        bool listed = false;
        // The lock's device index is added once. Example: doors 0 and 4 both name the lock at
        // device index 2, so open = {2} and openCount = 1.
        for (int k = 0; k < openCount; ++k) {
            listed = listed || open[k] == index;
        }
        if (!listed) {
            open[openCount++] = static_cast<uint8_t>(index);
        }
    }
    // locksOpen is optional; without it granted doors are still returned and logged.
    if (openCount > 0 && ops.locksOpen) {
        ops.locksOpen(open, openCount);
    }
    return result;
}

// The wanted card list of each card lock, by device index.
struct Wanted {
    // used marks device indexes named by some door as an enabled card lock; lists holds the union
    // of those doors' cards.
    bool used[kDevicesMax] = {};
    LockCardList lists[kDevicesMax];
};

// Compares the lock's stored list, as loaded from its card file, with the wanted list by
// lockCardSame. It first deletes stored cards that are not wanted, then adds wanted cards that are
// not stored. Example: stored {A,B} and wanted {B,C} gives delete A, add C, and B is left alone. A
// failure is logged and the sync goes on. heartbeat is called after every device call, so a long
// list keeps beating.
void lockSync(uint8_t index, const DeviceSettingsRecord& device, const LockCardList& wanted, const Ops& ops)
{
    auto stored = std::make_unique<LockCardList>();
    const char* file = deviceLockCardArrayFileNameGet(&device);
    if (file && file[0]) {
        lockCardsLoad(stored.get(), file);
    } else {
        // A lock with no card file name counts as holding nothing, so every wanted card is added
        // and none is deleted.
        std::memset(stored.get(), 0, sizeof *stored);
    }
    const std::string dev = nameOf(device.name);
    auto holds = [](const LockCardList& list, const LockCard& card) {
        for (int i = 0; i < list.cardNum && i < kLockCardsMax; ++i) {
            if (lockCardSame(list.cards[i], card)) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < stored->cardNum && i < kLockCardsMax; ++i) {
        const LockCard& card = stored->cards[i];
        if (holds(wanted, card)) {
            continue;
        }
        const unsigned long long id = card.cardID;
        const char* type = rfidCardTypeToStr(card.cardType);
        const std::string name = nameOf(card.employeeName);
        if (ops.cardDelete(index, card.cardID, card.cardType) == 0) {
            pduEventLog(LOG_INFO, "ACS: Card %llu(%s),%s was deleted from device \"%s\"", id, type, name.c_str(),
                        dev.c_str());
        } else {
            pduEventLog(LOG_ERR, "ACS: Can't delete dard %llu(%s),%s from device \"%s\"", id, type, name.c_str(),
                        dev.c_str());
        }
        ops.heartbeat();
    }
    for (int i = 0; i < wanted.cardNum && i < kLockCardsMax; ++i) {
        const LockCard& card = wanted.cards[i];
        if (holds(*stored, card)) {
            continue;
        }
        const unsigned long long id = card.cardID;
        const char* type = rfidCardTypeToStr(card.cardType);
        const std::string name = nameOf(card.employeeName);
        if (ops.cardAdd(index, card.cardID, card.cardType, card.employeeName) == 0) {
            pduEventLog(LOG_INFO, "ACS: Card %llu(%s),%s was added to device \"%s\"", id, type, name.c_str(),
                        dev.c_str());
        } else {
            pduEventLog(LOG_ERR, "ACS: Can't add card %llu(%s),%s to device \"%s\"", id, type, name.c_str(),
                        dev.c_str());
        }
        ops.heartbeat();
    }
}

}  // namespace

int deviceIndexByUri(const DevicesSettings& devices, int32_t uri)
{
    // Returns the first device whose uri equals the value converted to SensorUri, or -1 when none
    // does.
    const SensorUri u = static_cast<SensorUri>(uri);
    for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
        if (devices.devices[i].uri == u) {
            return i;
        }
    }
    return -1;
}

void acsEventLog(const AcsConfig& config, const Ops& ops, const char* text)
{
    // PDU_EVENT_MARK tags the line as an event in syslog.
    syslog(LOG_INFO, PDU_EVENT_MARK " ACS: %s", text);
    if (config.traps && ops.trap) {
        ops.trap(text);
    }
}

// Only password and card requests are answered; any other type returns an empty Granted without an
// event.
Granted acsRequestProcess(const AcsRequest& r, const Settings& s, const Ops& ops)
{
    const AcsConfig& c = s.acs;
    // userNum is capped so a larger stored count never reads past the users array.
    const int users = c.userNum < kAcsMaxUsers ? c.userNum : kAcsMaxUsers;
    if (r.type == ACS_REQUEST_PASSWORD) {
        // Every user is compared, in time that does not tell how far a PIN matched.
        int found = -1;
        // The loop never stops early; the found < 0 test keeps the first matching user while the
        // rest are still compared.
        for (int i = 0; i < users; ++i) {
            if (acsPasswordEqual(c.users[i].password, r.password) && found < 0) {
                found = i;
            }
        }
        if (found < 0) {
            event(c, ops,
                  format("Unknown password was entered, reader \"%s\"", readerName(s.devices, r.reader).c_str()));
            return Granted{};
        }
        return decide(r, s, ops, c.users[found], true);
    }
    if (r.type == ACS_REQUEST_CARD) {
        for (int i = 0; i < users; ++i) {
            // Number 0 is a user without a card, never a card.
            if (c.users[i].cardID != 0 && c.users[i].cardID == r.cardID) {
                return decide(r, s, ops, c.users[i], false);
            }
        }
        event(c, ops,
              format("Unknown card #%llu(%s) was swiped, reader \"%s\"", static_cast<unsigned long long>(r.cardID),
                     rfidCardTypeToStr(r.cardType), readerName(s.devices, r.reader).c_str()));
    }
    return Granted{};
}

namespace {

// Drops the references that name no device they may serve as; the log
// lines only when log is set. True when anything was dropped.
bool referencesDrop(AcsConfig& config, const InputsSettingsRecord& inputs, const DevicesSettings& devices, bool log)
{
    // A reference of -1 is unassigned: it is logged, or not when log is off, and left alone. A
    // reference that does not fit its role is reset to -1 and counts as a change. An unassigned
    // 2FA device is not logged, since the door then just works with one factor. Door groups have
    // only readers to check.
    bool changed = false;
    for (int i = 0; i < config.doorNum && i < kAcsMaxDoors; ++i) {
        AcsDoorConfig& d = config.doors[i];
        const std::string name = nameOf(d.name);
        for (int j = 0; j < d.readerNum && j < kAcsMaxReaders; ++j) {
            if (d.reader_uris[j] == -1) {
                if (log) syslog(LOG_ERR, "ACS: Reader %d device of door \"%s\" is not assigned", j + 1, name.c_str());
            } else if (!isReader(devices, d.reader_uris[j])) {
                if (log)
                    syslog(LOG_ERR, "ACS: Reader %d device of door \"%s\" is not found or invalid", j + 1,
                           name.c_str());
                d.reader_uris[j] = -1;
                changed = true;
            }
        }
        if (d.lock_uri == -1) {
            if (log) syslog(LOG_ERR, "ACS: Lock device of door \"%s\" is not assigned", name.c_str());
        } else if (!isCardLock(devices, d.lock_uri)) {
            if (log) syslog(LOG_ERR, "ACS: Lock device of door \"%s\" is not found or invalid", name.c_str());
            d.lock_uri = -1;
            changed = true;
        }
        if (d.sensor_uri == -1) {
            if (log) syslog(LOG_ERR, "ACS: Opening sensor of door \"%s\" is not assigned", name.c_str());
        } else if (!isOpeningSensor(devices, inputs, d.sensor_uri)) {
            if (log) syslog(LOG_ERR, "ACS: Opening sensor of door \"%s\" is not found or invalid", name.c_str());
            d.sensor_uri = -1;
            changed = true;
        }
        if (d.device2FA_uri != -1 && !isSecondFactor(inputs, d.device2FA_uri)) {
            if (log)
                syslog(LOG_ERR,
                       "ACS: 2FA device of door \"%s\" is not found or invalid. Deleting it, working in 1FA mode",
                       name.c_str());
            d.device2FA_uri = -1;
            changed = true;
        }
    }
    for (int i = 0; i < config.doorGroupNum && i < kAcsMaxDoorGroups; ++i) {
        AcsDoorGroupConfig& g = config.doorGroups[i];
        const std::string name = nameOf(g.name);
        for (int j = 0; j < g.readerNum && j < kAcsMaxReaders; ++j) {
            if (g.reader_uris[j] == -1) {
                if (log)
                    syslog(LOG_ERR, "ACS: Reader %d device of door group \"%s\" is not assigned", j + 1, name.c_str());
            } else if (!isReader(devices, g.reader_uris[j])) {
                if (log)
                    syslog(LOG_ERR, "ACS: Reader %d device of door group \"%s\" is not found or invalid", j + 1,
                           name.c_str());
                g.reader_uris[j] = -1;
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace

bool acsConfigCheck(AcsConfig& config, const InputsSettingsRecord& inputs, const DevicesSettings& devices)
{
    // The first pass edits the caller's config and logs each problem; the return value says
    // whether that copy changed, even if saving fails below.
    const bool changed = referencesDrop(config, inputs, devices, true);
    if (changed) {
        syslog(LOG_INFO, "Saving new ACS config");
        // The file as it is now, under the change lock: a change another
        // writer saved since our load stays, and gets the same check.
        SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
        struct Wiped {
            AcsConfig config{};
            // The destructor runs on every way out of this block, so the loaded users' PINs never
            // stay in freed memory.
            ~Wiped() { explicit_bzero(&config, sizeof config); }  // PINs
        };
        auto fresh = std::make_unique<Wiped>();
        // When the lock is not held nothing is loaded; the save is skipped and logged with
        // PDU_FILE_FAILURE.
        int rc = lock.held() ? acsConfigLoad(&fresh->config) : PDU_FILE_FAILURE;
        if (rc == 0) {
            // The file copy gets the same silent pass, so any change made by another writer is
            // kept and checked before the save.
            referencesDrop(fresh->config, inputs, devices, false);
            rc = acsConfigSave(&fresh->config);
        }
        if (rc != 0) {
            syslog(LOG_ERR, "Can't save ACS config, err: %d", rc);
        }
    }
    return changed;
}

// Builds each door's wanted cards from the users reaching it, merges the doors that share a lock
// device, then syncs each such lock once.
void acsCardsProvision(const AcsConfig& c, const DevicesSettings& devices, const Ops& ops)
{
    // The wanted list of each door, from its users' zones, directly and
    // through door groups.
    auto perDoor = std::make_unique<LockCardList[]>(kAcsMaxDoors);
    for (int i = 0; i < kAcsMaxDoors; ++i) {
        std::memset(&perDoor[i], 0, sizeof(LockCardList));
    }
    for (int ui = 0; ui < c.userNum && ui < kAcsMaxUsers; ++ui) {
        const AcsUserConfig& u = c.users[ui];
        if (!acsCardFits(u.cardID)) {
            // A lock would hold its low 32 bits: another card.
            syslog(LOG_ERR,
                   "ACS: Card %llu of user \"%s\" is beyond the 32 bits of readers and locks: left out of the locks",
                   static_cast<unsigned long long>(u.cardID), nameOf(u.name).c_str());
            continue;
        }
        auto add = [&](int door) {
            // A user without a card (number 0) reaches no lock.
            if (door < kAcsMaxDoors && u.cardID != 0) {
                lockCardsAddUniqueCard(&perDoor[door], u.cardID, u.cardType, nameOf(u.name).c_str());
            }
        };
        userDoors(c, u, add);
    }
    // Doors that name the same lock share it: its list is the union of
    // theirs, written once, so it neither loses cards nor churns.
    auto wanted = std::make_unique<Wanted>();
    for (int d = 0; d < c.doorNum && d < kAcsMaxDoors; ++d) {
        const AcsDoorConfig& door = c.doors[d];
        const std::string name = nameOf(door.name);
        // A door without a lock is only logged when some card would have gone to it.
        if (door.lock_uri < 0) {
            if (perDoor[d].cardNum > 0) {
                pduEventLog(LOG_ERR, "ACS: Cant write cards to door \"%s\". Lock device is not selected", name.c_str());
            }
            continue;
        }
        int index = -1;
        // Unlike deviceByUri, this lookup also requires the card-lock type, so a non-lock device
        // with the uri gives "Wrong lock device ID".
        for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
            if (devices.devices[i].type == DEVICE_TYPE_CARD_LOCK &&
                devices.devices[i].uri == static_cast<SensorUri>(door.lock_uri)) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            pduEventLog(LOG_ERR, "ACS: Cant write cards to door \"%s\". Wrong lock device ID", name.c_str());
            continue;
        }
        const DeviceSettingsRecord& lock = devices.devices[index];
        // A disabled lock is not synced at all, so the cards it stores stay as they are.
        if (!(lock.common.flags & kCommonEnabled)) {
            pduEventLog(LOG_ERR, "ACS: Cant write cards to door \"%s\". Lock device \"%s\" is disabled", name.c_str(),
                        nameOf(lock.name).c_str());
            continue;
        }
        // The first door naming a lock clears that lock's list, and later doors add to it.
        // Example: doors 1 and 3 both use the lock at index 5, with cards {A} and {A,B}; list 5
        // becomes {A,B} and is synced once.
        if (!wanted->used[index]) {
            wanted->used[index] = true;
            std::memset(&wanted->lists[index], 0, sizeof(LockCardList));
        }
        for (int k = 0; k < perDoor[d].cardNum; ++k) {
            const LockCard& card = perDoor[d].cards[k];
            lockCardsAddUniqueCard(&wanted->lists[index], card.cardID, card.cardType, card.employeeName);
        }
    }
    // Locks run in device index order, and a lock no usable door names is never touched.
    for (int i = 0; i < devices.number && i < kDevicesMax; ++i) {
        if (wanted->used[i]) {
            lockSync(static_cast<uint8_t>(i), devices.devices[i], wanted->lists[i], ops);
        }
    }
}

// Acts only where a door's 2FA uri differs from the one stored in its lock device's config. A
// positive uri is assigned to the lock; otherwise 2FA is turned off.
void acs2FASync(const AcsConfig& c, const DevicesSettings& devices, const Ops& ops)
{
    for (int d = 0; d < c.doorNum && d < kAcsMaxDoors; ++d) {
        const AcsDoorConfig& door = c.doors[d];
        if (door.lock_uri <= 0) {
            continue;
        }
        int index = -1;
        const DeviceSettingsRecord* dev = deviceByUri(devices, door.lock_uri, &index);
        if (!dev || dev->type != DEVICE_TYPE_CARD_LOCK || dev->config.lock.device2FA_uri == door.device2FA_uri) {
            continue;
        }
        const std::string lockName = nameOf(dev->name), doorName = nameOf(door.name);
        if (door.device2FA_uri > 0) {
            ops.assign2FA(static_cast<uint8_t>(index), static_cast<uint16_t>(door.device2FA_uri));
            syslog(LOG_INFO, "ACS: enabling 2FA for VAR-LOCK \"%s\" (door \"%s\")", lockName.c_str(), doorName.c_str());
        } else {
            syslog(LOG_INFO, "ACS: disabling 2FA for VAR-LOCK \"%s\" (door \"%s\")", lockName.c_str(),
                   doorName.c_str());
            ops.disable2FA(static_cast<uint8_t>(index));
        }
    }
}

// For each door's card lock, it looks at the first extdev report entry with the lock's uri. If
// that entry reports an error, it clears the lock's cards, once per device. After any clear it
// waits kInconsistentClearWaitS and then calls settingsAcsLastChangeReset once.
void acsInconsistentLocksClear(const AcsConfig& c, const DevicesSettings& devices, const ExtdevReport& extdev,
                               const Ops& ops)
{
    bool cleared[kDevicesMax] = {};
    bool any = false;
    for (int d = 0; d < c.doorNum && d < kAcsMaxDoors; ++d) {
        const AcsDoorConfig& door = c.doors[d];
        if (door.lock_uri <= 0) {
            continue;
        }
        int index = -1;
        const DeviceSettingsRecord* dev = deviceByUri(devices, door.lock_uri, &index);
        if (!dev || dev->type != DEVICE_TYPE_CARD_LOCK || cleared[index]) {
            continue;
        }
        // The reported count is capped at the report array size.
        const int n = extdev.num < kExtdevMaxDevices ? extdev.num : kExtdevMaxDevices;
        for (int i = 0; i < n; ++i) {
            if (extdev.device[i].uri != static_cast<SensorUri>(door.lock_uri)) {
                continue;
            }
            if (extdev.device[i].part.lock.error) {
                syslog(LOG_INFO, "ACS: Inconsistent data in VAR-LOCK \"%s\" (door \"%s\"), clearing cards",
                       nameOf(dev->name).c_str(), nameOf(door.name).c_str());
                ops.cardsClear(static_cast<uint8_t>(index));
                ops.heartbeat();
                cleared[index] = true;
                any = true;
            }
            // Only the first report entry with the uri is looked at, whether or not it is in
            // error.
            break;
        }
    }
    if (any) {
        ops.sleep(timing::kInconsistentClearWaitS);
        settingsAcsLastChangeReset();
    }
}

void acsDoorEventsLog(const AcsConfig& config, const AcsDoorStates& previous, const AcsDoorStates& current,
                      const Ops& ops)
{
    // A state with no event text: logged and trapped, not an event.
    auto unknown = [&](const std::string& text) {
        syslog(LOG_ERR, "%s", text.c_str());
        if (config.traps && ops.trap) {
            ops.trap(text.c_str());
        }
    };
    for (int d = 0; d < config.doorNum && d < kAcsMaxDoors; ++d) {
        const std::string name = nameOf(config.doors[d].name);
        const char* n = name.c_str();
        // Both state arrays are read by the current door index, so after a change of the doors
        // they must have been remapped first.
        const AcsDoorState& was = previous.doors[d];
        const AcsDoorState& is = current.doors[d];
        // Each of lock, sensor and broken gives its own line, and only when it changed.
        if (was.lock != is.lock) {
            switch (is.lock) {
            case ACS_LOCK_LOCKED: event(config, ops, format("Door \"%s\" is locked", n)); break;
            case ACS_LOCK_UNLOCKED: event(config, ops, format("Door \"%s\" is unlocked", n)); break;
            case ACS_LOCK_BROKEN: event(config, ops, format("Lock device of door \"%s\" is broken", n)); break;
            default: unknown(format("Door \"%s\" in unknown lock state", n));
            }
        }
        if (was.sensor != is.sensor) {
            switch (is.sensor) {
            case ACS_DOOR_SENSOR_CLOSED: event(config, ops, format("Door \"%s\" is closed", n)); break;
            case ACS_DOOR_SENSOR_OPENED: event(config, ops, format("Door \"%s\" is opened", n)); break;
            case ACS_DOOR_SENSOR_ABSENT:
                event(config, ops, format("Opening sensor of door \"%s\" is absent", n));
                break;
            case ACS_DOOR_SENSOR_BROKEN:
                event(config, ops, format("Opening sensor of door \"%s\" is broken", n));
                break;
            default: unknown(format("Door \"%s\" in unknown state", n));
            }
        }
        if (was.broken != is.broken) {
            event(config, ops, format(is.broken ? "Door \"%s\" is broken" : "Door \"%s\" is not broken", n));
        }
    }
}

void acsDoorHistoryRemap(const AcsDoorConfig (&before)[kAcsMaxDoors], int beforeNum, const AcsConfig& after,
                         AcsDoorStates* previous, AcsDoorStates* current, AcsBrokenDoorsState* block)
{
    // Both counts are capped at kAcsMaxDoors before any array is indexed.
    beforeNum = std::min<int>(beforeNum, kAcsMaxDoors);
    const int afterNum = std::min<int>(after.doorNum, kAcsMaxDoors);
    int from[kAcsMaxDoors];
    bool taken[kAcsMaxDoors] = {};
    auto sameDevices = [](const AcsDoorConfig& a, const AcsDoorConfig& b) {
        return a.lock_uri == b.lock_uri && a.sensor_uri == b.sensor_uri;
    };
    for (int d = 0; d < afterNum; ++d) from[d] = -1;
    // Each new door takes its history from an old door with the same lock and sensor. Pass 0 also
    // requires the same name; pass 1 takes any such old door still free. Each old door is used at
    // most once. Example: before [X(l1,s2), Y(l3,s4)] and after [Y(l3,s4), Z(l1,s2)], with X
    // renamed Z. Pass 0 maps new 0 to old 1, and pass 1 maps new 1 to old 0.
    for (int pass = 0; pass < 2; ++pass) {
        for (int d = 0; d < afterNum; ++d) {
            for (int o = 0; o < beforeNum && from[d] < 0; ++o) {
                if (taken[o] || !sameDevices(after.doors[d], before[o])) continue;
                // strncmp is bounded by the field size, since a full name field has no NUL.
                if (pass == 0 && std::strncmp(after.doors[d].name, before[o].name, sizeof before[o].name) != 0)
                    continue;
                from[d] = o;
                taken[o] = true;
            }
        }
    }
    // The copies are needed because the outputs are rewritten in place; an old slot may still be
    // read after its own position is overwritten.
    const AcsDoorStates oldPrevious = *previous, oldCurrent = *current;
    const AcsBrokenDoorsState oldBlock = *block;
    // All kAcsMaxDoors slots are written, so slots past the new count and unmatched doors start as
    // closed, locked, not broken, with zeroed block fields.
    for (int d = 0; d < kAcsMaxDoors; ++d) {
        const int o = d < afterNum ? from[d] : -1;
        AcsDoorState fresh{};
        fresh.sensor = ACS_DOOR_SENSOR_CLOSED;
        fresh.lock = ACS_LOCK_LOCKED;
        previous->doors[d] = o >= 0 ? oldPrevious.doors[o] : fresh;
        current->doors[d] = o >= 0 ? oldCurrent.doors[o] : fresh;
        block->broken[d] = o >= 0 ? oldBlock.broken[o] : 0;
        block->lastSensor[d] = o >= 0 ? oldBlock.lastSensor[o] : 0;
        block->lastLock[d] = o >= 0 ? oldBlock.lastLock[o] : 0;
        block->seen[d] = o >= 0 ? oldBlock.seen[o] : 0;
    }
}

namespace {

// A door's entry: its lock and opening sensor, and its place among the doors
// of the same two devices.
std::string doorKey(const AcsConfig& config, int d)
{
    const AcsDoorConfig& door = config.doors[d];
    // same counts the earlier doors with the same lock and sensor. Example: doors 0 and 2 both
    // with lock 7 and sensor 9 get "l7 s9 k0" and "l7 s9 k1". So a key does not change when names
    // change or unrelated doors move.
    int same = 0;
    for (int o = 0; o < d; ++o)
        same += config.doors[o].lock_uri == door.lock_uri && config.doors[o].sensor_uri == door.sensor_uri ? 1 : 0;
    return "l" + std::to_string(door.lock_uri) + " s" + std::to_string(door.sensor_uri) + " k" + std::to_string(same);
}

// Words per door entry, in the order acsDoorHistoryRecord writes them and acsDoorHistoryTake reads
// them.
constexpr size_t kDoorWords = 7;

}  // namespace

void acsDoorHistoryRecord(pdu::AnnouncedRecord& record, const AcsConfig& config, const AcsDoorStates& previous,
                          const AcsBrokenDoorsState& block)
{
    // The entries are written between begin and commit, so the record gets exactly the doors of
    // this config.
    record.begin();
    for (int d = 0; d < config.doorNum && d < kAcsMaxDoors; ++d) {
        const AcsDoorState& was = previous.doors[d];
        record.put(doorKey(config, d),
                   {was.sensor, was.lock, was.broken ? 1 : 0, block.broken[d], block.lastSensor[d], block.lastLock[d],
                    block.seen[d]});
    }
    record.commit();
}

void acsDoorHistoryTake(const pdu::AnnouncedRecord& record, const AcsConfig& config, AcsDoorStates* previous,
                        AcsDoorStates* current, AcsBrokenDoorsState* block)
{
    for (int d = 0; d < config.doorNum && d < kAcsMaxDoors; ++d) {
        const pdu::AnnouncedWords* w = record.find(doorKey(config, d));
        // A door with no entry, or with an entry of another length, keeps the state it already
        // has.
        if (w == nullptr || w->size() != kDoorWords) continue;
        // Both previous and current get the recorded previous state, so the first comparison after
        // loading finds no change to log.
        for (AcsDoorState* state : {&previous->doors[d], &current->doors[d]}) {
            state->sensor = (uint32_t)(*w)[0];
            state->lock = (uint32_t)(*w)[1];
            state->broken = (*w)[2] != 0;
        }
        block->broken[d] = (*w)[3] != 0 ? 1 : 0;
        block->lastSensor[d] = (uint8_t)(*w)[4];
        block->lastLock[d] = (uint8_t)(*w)[5];
        block->seen[d] = (*w)[6] != 0 ? 1 : 0;
    }
}

// memory holds each door's button state from the last call, so a held button opens the lock once.
// Example: pressed on three calls, then released: the first call opens, the next two do nothing,
// and the release sets memory back to 0.
void acsExitButtons(const Settings& s, const InputsReport& inputs, uint8_t memory[kAcsMaxDoors], const Ops& ops)
{
    const AcsConfig& c = s.acs;
    for (int d = 0; d < c.doorNum && d < kAcsMaxDoors; ++d) {
        const AcsDoorConfig& door = c.doors[d];
        if (!door.hasButton || door.button_uri == -1) {
            continue;
        }
        bool pressed = false;
        for (int i = 0; i < inputs.dinNumber && i < kInputsMaxDin; ++i) {
            if (inputs.dins[i].common.uri == static_cast<SensorUri>(door.button_uri)) {
                // A button missing from the inputs report counts as not pressed.
                pressed = inputs.dins[i].value.raw[0] != 0;
                break;
            }
        }
        // The event is logged whenever the door names a lock, but lockOpen is called only for a
        // card-lock device and only when the hook is given.
        if (pressed && memory[d] != 1 && door.lock_uri >= 0) {
            syslog(LOG_INFO, PDU_EVENT_MARK " ACS: Door \"%s\" is opened by exit button", nameOf(door.name).c_str());
            int index = -1;
            const DeviceSettingsRecord* lock = deviceByUri(s.devices, door.lock_uri, &index);
            if (lock && lock->type == DEVICE_TYPE_CARD_LOCK && ops.lockOpen) {
                ops.lockOpen(static_cast<uint8_t>(index));
            }
        }
        // memory is updated on every call, even when nothing was opened.
        memory[d] = pressed ? 1 : 0;
    }
}

}  // namespace acsd
