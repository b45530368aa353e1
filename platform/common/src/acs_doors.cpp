// Door states (pdu/acs_doors.h).

#include "pdu/acs_doors.h"

#include <cstring>
#include <ctime>

#include "pdu/sensors.h"

namespace {

// Returns the first reported device with this uri, or null. The count is capped at the array size,
// so a bad num cannot index past the report.
const ExtdevReportEntry* extdevByUri(const ExtdevReport* r, int32_t uri)
{
    const int n = r->num < kExtdevMaxDevices ? r->num : kExtdevMaxDevices;
    for (int i = 0; i < n; ++i) {
        if (r->device[i].uri == static_cast<SensorUri>(uri)) {
            return &r->device[i];
        }
    }
    return nullptr;
}

bool lost(const ExtdevReportEntry* e) { return extdevStateIsLost(e->state); }

// A negative lock uri means the door has no lock. A lock missing from the report or of another
// type counts as broken. The entry is handed back even when the lock is lost, so its last swipe
// data is still copied.
uint32_t lockState(const AcsDoorConfig& d, const ExtdevReport* extdev, const ExtdevReportEntry** lock)
{
    *lock = nullptr;
    if (d.lock_uri < 0) {
        return ACS_LOCK_ABSENT;
    }
    const ExtdevReportEntry* e = extdevByUri(extdev, d.lock_uri);
    if (!e || e->type != DEVICE_TYPE_CARD_LOCK) {
        return ACS_LOCK_BROKEN;
    }
    *lock = e;
    if (lost(e)) {
        return ACS_LOCK_BROKEN;
    }
    return e->part.lock.lockOpen ? ACS_LOCK_UNLOCKED : ACS_LOCK_LOCKED;
}

// Sources are tried in order: a card lock's door status, then a door hub's door, then digital
// inputs, then analog inputs. The first source whose uri matches decides the result.
uint32_t sensorState(const AcsDoorConfig& d, const InputsReport* inputs, const ExtdevReport* extdev)
{
    if (d.sensor_uri < 0) {
        return ACS_DOOR_SENSOR_ABSENT;
    }
    const SensorUri uri = static_cast<SensorUri>(d.sensor_uri);
    if (const ExtdevReportEntry* e = extdevByUri(extdev, uri); e && e->type == DEVICE_TYPE_CARD_LOCK) {
        if (lost(e)) {
            return ACS_DOOR_SENSOR_BROKEN;
        }
        switch (e->part.lock.lockStatus) {
        case 3: return ACS_DOOR_SENSOR_OPENED;
        case 1:
        case 2: return ACS_DOOR_SENSOR_CLOSED;
        default: return ACS_DOOR_SENSOR_UNKNOWN;
        }
    }
    const int n = extdev->num < kExtdevMaxDevices ? extdev->num : kExtdevMaxDevices;
    for (int i = 0; i < n; ++i) {
        const ExtdevReportEntry& e = extdev->device[i];
        // A door hub is matched by the door uri derived from its own uri, and is broken if either
        // the hub or its door is lost.
        if (e.type == DEVICE_TYPE_DOORHUB && doorhubDoorUriGet(e.uri) == uri) {
            if (lost(&e) || e.part.doorhub.door.lost) {
                return ACS_DOOR_SENSOR_BROKEN;
            }
            return e.part.doorhub.door.open ? ACS_DOOR_SENSOR_OPENED : ACS_DOOR_SENSOR_CLOSED;
        }
    }
    for (int i = 0; i < inputs->dinNumber && i < kInputsMaxDin; ++i) {
        if (inputs->dins[i].common.uri == uri) {
            switch (inputs->dins[i].state) {
            case DIN_STATE_OPEN: return ACS_DOOR_SENSOR_OPENED;
            case DIN_STATE_CLOSED: return ACS_DOOR_SENSOR_CLOSED;
            case DIN_STATE_LOST: return ACS_DOOR_SENSOR_BROKEN;
            default: return ACS_DOOR_SENSOR_UNKNOWN;
            }
        }
    }
    for (int i = 0; i < inputs->ainNumber && i < kInputsMaxAin; ++i) {
        if (inputs->ains[i].common.uri == uri) {
            switch (inputs->ains[i].state) {
            case AIN_STATE_NAMUR_OPEN: return ACS_DOOR_SENSOR_OPENED;
            case AIN_STATE_NAMUR_CLOSED: return ACS_DOOR_SENSOR_CLOSED;
            case AIN_STATE_OPEN_CIRCUIT:
            case AIN_STATE_OVERRANGE:
            case AIN_STATE_NO_POWER: return ACS_DOOR_SENSOR_BROKEN;
            default: return ACS_DOOR_SENSOR_UNKNOWN;
            }
        }
    }
    // A configured sensor found in no report counts as broken, so a vanished sensor raises the
    // door's alarm.
    return ACS_DOOR_SENSOR_BROKEN;
}

}  // namespace

// The block carries each door's last sensor and lock state across calls, keyed by door index. For
// example: locked and closed on one call, then opened while still locked on the next, sets broken,
// which stays set until acsResetBrokenDoorsState is called.
void acsGetDoorStates(AcsDoorStates* out, AcsBrokenDoorsState* block, const AcsConfig* config,
                      const InputsReport* inputs, const ExtdevReport* extdev)
{
    std::memset(out, 0, sizeof *out);
    const int doors = config->doorNum < kAcsMaxDoors ? config->doorNum : kAcsMaxDoors;
    const int32_t now = static_cast<int32_t>(time(nullptr));
    out->doorNum = static_cast<uint8_t>(doors);
    for (int d = 0; d < doors; ++d) {
        const AcsDoorConfig& door = config->doors[d];
        AcsDoorState& s = out->doors[d];
        std::memcpy(s.name, door.name, sizeof s.name);
        // A name that fills the field loses its last byte to the terminator.
        s.name[sizeof s.name - 1] = '\0';
        const ExtdevReportEntry* lock = nullptr;
        s.lock = lockState(door, extdev, &lock);
        s.sensor = sensorState(door, inputs, extdev);
        // Forced open: closed before, opened now, and the lock held.
        if (block->seen[d] && block->lastSensor[d] == ACS_DOOR_SENSOR_CLOSED && s.sensor == ACS_DOOR_SENSOR_OPENED &&
            s.lock == ACS_LOCK_LOCKED && block->lastLock[d] == ACS_LOCK_LOCKED) {
            block->broken[d] = 1;
        }
        // This is updated only after the check, so the next call compares against this call's
        // states; on a door's first call seen is 0, so broken cannot be set.
        block->seen[d] = 1;
        block->lastSensor[d] = static_cast<uint8_t>(s.sensor);
        block->lastLock[d] = static_cast<uint8_t>(s.lock);
        s.broken = block->broken[d] != 0;
        // With no card lock entry the swipe fields stay zero from the memset above.
        if (lock) {
            const CardLockReport& l = lock->part.lock;
            s.lastSwipedCard = l.lastSwipedCard;
            s.lastSwipedCardType = l.lastSwipedCardType;
            s.lastSwipedCardTimestamp = l.lastSwipedCardTimestamp;
            s.lastSwipedCardSuccess = l.lastSwipedCardSuccess != 0;
            s.lastUnlockTimestamp = l.lastUnlockTimestamp;
        }
        s.status = (s.broken || s.lock == ACS_LOCK_BROKEN || s.sensor == ACS_DOOR_SENSOR_BROKEN) ? PDU_STATUS_ALARM
                                                                                                 : PDU_STATUS_NORMAL;
        s.dataTimestamp = now;
    }
}

// Only the broken flags are cleared, not seen or the last states, so a door left open must close
// and be forced again to be flagged. All kAcsMaxDoors entries are cleared, not only doorNum of
// them.
void acsResetBrokenDoorsState(AcsBrokenDoorsState* block, AcsDoorStates* states)
{
    std::memset(block->broken, 0, sizeof block->broken);
    for (int d = 0; d < kAcsMaxDoors; ++d) {
        states->doors[d].broken = false;
    }
}
