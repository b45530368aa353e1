// The door hub and card lock monitors of the access-control pages: the live
// report's entries of those kinds that name a configured device (a door hub
// only when enabled), all of them or one by settings slot or by name.
#include <cmath>
#include <memory>
#include <string>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/lockcards.h"
#include "handlers/pages.h"
#include "pdu/devices.h"
#include "pdu/extdev.h"

namespace handlers {

using namespace pages;

namespace {

// One monitor kind: the device type to match in the live report, whether the matching settings
// slot must also be enabled and of that type, the text of the 400 answer when nothing matches, and
// the writer that turns one report entry and its slot into JSON.
struct Kind {
    uint32_t type;
    bool mustBeEnabled;
    const char* notFound;
    void (*write)(json::Writer&, int slot, const ExtdevReportEntry&);
};

// First settings slot with the uri, -1 when none.
int slotOf(const DevicesSettings& s, SensorUri uri)
{
    // Bounded by both the stored count and the array size, so a count larger than kDevicesMax
    // never reads past the table; the first match wins, so a uri held by two slots maps to the
    // lower one.
    for (int i = 0; i < s.number && i < kDevicesMax; ++i)
        if (s.devices[i].uri == uri) return i;
    return -1;
}

// True only for a slot inside both the stored count and the array, whose configured type is the
// kind's, and, when the kind asks for it, whose common flags are enabled. With number 3, slot 3 is
// already false.
bool slotFits(const DevicesSettings& s, int slot, const Kind& k)
{
    if (slot < 0 || slot >= s.number || slot >= kDevicesMax) return false;
    const DeviceSettingsRecord& d = s.devices[slot];
    return deviceDeviceTypeGetFromConfig(&d) == k.type && (!k.mustBeEnabled || commonGetEnabled(&d.common) != 0);
}

// An entry with no readings counts as lost; both writers send this flag and leave out the live
// values it makes unknown.
bool lost(const ExtdevReportEntry& e) { return !extdevHasReadings(&e); }

std::string entryName(const ExtdevReportEntry& e) { return text(e.name); }

// Temperature in tenths, rounded half away from zero: 21.76 gives 217.6 and then 218; -0.25 gives
// -2.5 and then -3.
int64_t tempInt10(float t) { return static_cast<int64_t>(std::round(static_cast<double>(t) * 10.0)); }

// One hub object: its slot as devIdx, name, status, lost flag and data timestamp, then the door
// when the hub reports it enabled, then the sensors array, which may be empty.
void writeDoorhub(json::Writer& j, int slot, const ExtdevReportEntry& e)
{
    const std::string name = entryName(e);
    j.BeginObject()
        .Key("devIdx")
        .Int(slot)
        .Key("name")
        .String(name)
        .Key("status")
        .Int(e.status)
        .Key("lost")
        .Bool(lost(e))
        .Key("dataTimestamp")
        .Int(deviceDoorhubGetTimestamp(&e));
    // A door or sensor that is lost (its hub too) has no reading: its state
    // and values are left out, "lost" says why.
    const DoorhubReportDoor* door = deviceDoorhubGetDoorReport(&e);
    if (door && door->enabled) {
        // Door and sensor names are the hub's name, a dot and their own, e.g. hub "Rack1" and door
        // "Front" give "Rack1.Front".
        j.Key("door").BeginObject().Key("name").String(name + "." + text(door->common.name));
        if (!door->lost) j.Key("open").Bool(door->open != 0);
        j.Key("status").Int(door->common.status).EndObject();
    }
    j.Key("sensors").BeginArray();
    // The hub reports exactly three sensor places; only enabled ones with template 2 (HTS-1,
    // temperature and humidity) or 3 (TS-1, temperature only) are written, the rest are skipped.
    for (int k = 0; k < 3; ++k) {
        const DoorhubReportSensor* s = deviceDoorhubGetSensorReport(&e, k);
        if (!s || !s->enabled || (s->sensorTemplate != 2 && s->sensorTemplate != 3)) continue;
        j.BeginObject()
            .Key("name")
            .String(name + "." + text(s->common.name))
            .Key("template")
            .String(s->sensorTemplate == 2 ? "HTS-1" : "TS-1")
            .Key("lost")
            .Bool(s->lost != 0);
        if (!s->lost) {
            // "t" is in tenths (see tempInt10); "h" is sent only for an HTS-1.
            j.Key("t").Int(tempInt10(s->temp));
            if (s->sensorTemplate == 2) j.Key("h").Int(s->humid);
        }
        j.Key("status").Int(s->common.status).EndObject();
    }
    j.EndArray().EndObject();
}

// One lock object: slot, name, the live lock state unless lost, then the last card swipe, last
// unlock and data timestamps, which are written whether or not the lock is lost.
void writeLock(json::Writer& j, int slot, const ExtdevReportEntry& e)
{
    j.BeginObject().Key("devIdx").Int(slot).Key("name").String(entryName(e));
    // A lost lock's present state is not known; its last cards are records.
    if (!lost(e)) {
        // Each flag covers two of the states: blocked for both locked states, opened for both open
        // ones, so OPEN_LOCKED sets both and any other state sets neither.
        j.Key("blocked").Bool(e.state == DEVICE_STATE_LOCK_CLOSED_LOCKED || e.state == DEVICE_STATE_LOCK_OPEN_LOCKED);
        j.Key("opened").Bool(e.state == DEVICE_STATE_LOCK_OPEN_LOCKED || e.state == DEVICE_STATE_LOCK_OPEN_UNLOCKED);
    }
    j.Key("lost")
        .Bool(lost(e))
        .Key("lastSwipedCard")
        .BeginObject()
        .Key("id")
        .Uint(deviceLockGetLastSwipedCard(&e))
        .Key("cardType")
        .String(cards::TypeText(deviceLockGetLastSwipedCardType(&e)))
        .Key("success")
        .Bool(deviceLockGetLastSwipedCardSuccess(&e))
        .Key("timestamp")
        .Int(deviceLockGetLastSwipedCardTimestamp(&e))
        .EndObject()
        .Key("lastUnlockTimestamp")
        .Int(deviceLockGetLastUnlockTimestamp(&e))
        .Key("dataTimestamp")
        .Int(deviceLockGetDataTimestamp(&e))
        .EndObject();
}

// Answers one of three ways: with neither devIdx nor name, an array of every report entry of the
// kind that has a qualifying slot; with devIdx, the entry for that settings slot; otherwise the
// entry with that name. devIdx wins when both are given.
void monitor(web::Response& w, const web::Request& r, const Kind& k)
{
    std::string devIdx, name;
    // A parameter given with an empty value counts as not given.
    const bool byIdx = queryValue(r, "devIdx", &devIdx) && !devIdx.empty();
    const bool byName = queryValue(r, "name", &name) && !name.empty();
    // Settings and report go on the heap rather than the stack.
    auto settings = std::make_unique<DevicesSettings>();
    // The copy comes from the devices cache; a load failure answers 500 with the cache's text.
    if (auto e = getDevicesConfigCopy(settings.get()); !e.empty()) return web::Error(w, e, 500);
    auto report = std::make_unique<ExtdevReport>();
    datasources::CopyExtdevReport(report.get());
    // The report's own count is clamped to the array, so a larger num never reads past it.
    const int count = std::min<int>(report->num, kExtdevMaxDevices);
    json::Writer j;
    if (!byIdx && !byName) {
        j.BeginArray();
        for (int i = 0; i < count; ++i) {
            const ExtdevReportEntry& e = report->device[i];
            if (deviceDeviceTypeGetFromReport(&e) != k.type) continue;
            const int slot = slotOf(*settings, e.uri);
            // An entry whose uri no slot holds is skipped; door hubs also need an enabled slot of
            // the hub type, while locks need only a slot with the uri.
            if (slot < 0 || (k.mustBeEnabled && !slotFits(*settings, slot, k))) continue;
            k.write(j, slot, e);
        }
        j.EndArray();
        if (!j.Ok()) return web::Error(w, j.Error(), 500);
        // The list answer ends in a newline; the single-entry answer below does not.
        return web::Json(w, j.Take() + "\n");
    }
    const ExtdevReportEntry* found = nullptr;
    int slot = -1;
    if (byIdx) {
        long long n = 0;
        std::string error;
        // A devIdx that does not parse as an integer answers 400 "Invalid devIdx"; one that parses
        // but names no fitting slot falls through to the kind's not-found answer.
        if (!parseInt(devIdx, &n, &error)) return web::Error(w, "Invalid devIdx", 400);
        // The slot must be in range and fit the kind (type, and for hubs enabled) before the
        // report is searched by its uri.
        if (n >= 0 && n < kDevicesMax && slotFits(*settings, static_cast<int>(n), k)) {
            slot = static_cast<int>(n);
            const SensorUri uri = settings->devices[slot].uri;
            for (int i = 0; i < count && !found; ++i) {
                const ExtdevReportEntry& e = report->device[i];
                // For door hubs the report entry must also report the hub type; for locks the uri
                // alone is enough, the slot's type having been checked above.
                if (e.uri == uri && (k.type != DEVICE_TYPE_DOORHUB || deviceDeviceTypeGetFromReport(&e) == k.type))
                    found = &e;
            }
        }
    } else {
        for (int i = 0; i < count && !found; ++i) {
            const ExtdevReportEntry& e = report->device[i];
            // The name is matched exactly against the report's name; an entry with the name but no
            // qualifying slot is passed over and the search goes on to later entries.
            if (deviceDeviceTypeGetFromReport(&e) != k.type || entryName(e) != name) continue;
            slot = slotOf(*settings, e.uri);
            if (slot >= 0 && (!k.mustBeEnabled || slotFits(*settings, slot, k))) found = &e;
        }
    }
    // No matching entry is a 400 with the kind's own text, not a 404.
    if (!found) return web::Error(w, k.notFound, 400);
    k.write(j, slot, *found);
    if (!j.Ok()) return web::Error(w, j.Error(), 500);
    web::Json(w, j.Take());
}

}  // namespace

void handleDoorhubMonGet(web::Response& w, const web::Request& r, const std::string&)
{
    // Door hubs are listed only when their slot is enabled.
    monitor(w, r, Kind{DEVICE_TYPE_DOORHUB, true, "Doorhub not found", writeDoorhub});
}

void handleVarlockMonGet(web::Response& w, const web::Request& r, const std::string&)
{
    // Card locks are listed whether or not their slot is enabled.
    monitor(w, r, Kind{DEVICE_TYPE_CARD_LOCK, false, "Var lock not found", writeLock});
}

}  // namespace handlers
