// Thermometer driver (type 0): DS18x20 sensors on the 1-Wire bus, read by
// the 1-Wire worker; this driver registers its id, takes readings out of
// the registry, adopts a free sensor when it has no id, and turns the
// temperature into status and state.
#include "thermometer.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "onewire.h"
#include "pdu/log.h"
#include "timing.h"

namespace extdevd {

namespace {

// Compares all eight bytes with a zeroed array. poll treats a match as "no id yet" and tries to
// adopt a free sensor instead of reading one.
bool zero(const uint8_t id[8])
{
    static const uint8_t none[8] = {};
    return std::memcmp(id, none, 8) == 0;
}

// Writes two uppercase hex digits per byte into 16 characters, and each snprintf adds a
// terminator. For example, {0x28, 0, 0, 0, 0, 0, 0, 0} gives "2800000000000000". The caller's
// buffer must hold 17 bytes.
void idText(const uint8_t id[8], char (&text)[17])
{
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[i]);
}

struct EventLook {
    PduStatus_t status;
    uint32_t state;
};

// Turns a threshold event into the device's status and state. NORMAL and any unlisted value give
// normal status and state; NOT_FRESH never reaches here because poll handles it first.
EventLook lookOf(uint32_t event)
{
    switch (event) {
    case TEMP_EVENT_LOW_WARNING: return {PDU_STATUS_WARNING, DEVICE_STATE_TEMP_LOW_WARNING};
    case TEMP_EVENT_HIGH_WARNING: return {PDU_STATUS_WARNING, DEVICE_STATE_TEMP_HIGH_WARNING};
    case TEMP_EVENT_LOW_ALARM: return {PDU_STATUS_ALARM, DEVICE_STATE_TEMP_LOW_ALARM};
    case TEMP_EVENT_HIGH_ALARM: return {PDU_STATUS_ALARM, DEVICE_STATE_TEMP_HIGH_ALARM};
    default: return {PDU_STATUS_NORMAL, DEVICE_STATE_NORMAL};
    }
}

// Returns 1 on success and -1 for another type. The state stays TEMP_NOT_READ until poll takes a
// fresh reading.
int init(DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return -1;
    ThermometerRuntime& t = d->typeData.thermometer;
    d->isNew = false;
    d->state = DEVICE_STATE_TEMP_NOT_READ;
    // On a duplicate, the registry already has this thermometer waiting for a sensor, so only the
    // stored id is cleared. isNew makes the next poll return POLL_SETTINGS_CHANGED, which stores
    // the cleared id.
    if (oneWireIdRegister(t.config.id) == ONEWIRE_DUPLICATE) {
        char name[21], id[17];
        idText(t.config.id, id);
        syslog(LOG_INFO, PDU_EVENT_MARK " %s: TS-1 with id %s already exists. Resetting ID...",
               deviceDisplayName(d, name), id);
        std::memset(t.config.id, 0, sizeof t.config.id);
        d->isNew = true;
    }
    return 1;
}

void deinit(DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return;
    ThermometerRuntime& t = d->typeData.thermometer;
    // The release goes by id, so it must run before the id is cleared.
    oneWireIdRelease(t.config.id);
    std::memset(t.config.id, 0, sizeof t.config.id);
    t.temperature = 0;
    t.tempEvent = TEMP_EVENT_NONE;
    t.thresholdEvent = TEMP_EVENT_NONE;
}

int poll(DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return POLL_LINE_TAKEN;
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    ThermometerRuntime& t = d->typeData.thermometer;
    int result = POLL_ANSWERED;
    // With no id, a successful adoption writes the sensor's id into the config, and
    // POLL_SETTINGS_CHANGED gets it stored. A failed adoption counts as a miss.
    if (zero(t.config.id)) {
        if (oneWireIdAdopt(t.config.id))
            result = POLL_SETTINGS_CHANGED;
        else
            t.tempEvent = TEMP_EVENT_NOT_FRESH;
    } else {
        // The outputs are preloaded because the getter leaves them untouched for an unregistered
        // id; time 0 then counts as not fresh.
        float value = t.temperature;
        uint32_t time = 0;
        oneWireReadingGet(t.config.id, &value, &time);
        // With kOneWireFreshS at 2, a reading taken at 100 s stays fresh until 102 s and is stale
        // from 103 s on.
        if (time == 0 || time + timing::kOneWireFreshS < monotonicSeconds()) {
            t.tempEvent = TEMP_EVENT_NOT_FRESH;
        } else {
            t.temperature = value;
            // The previous threshold event is passed in, not tempEvent, so a gap of stale readings
            // does not drop the hysteresis band.
            t.tempEvent = thermometerEvaluate(t.config, value, t.thresholdEvent);
            t.thresholdEvent = t.tempEvent;
        }
    }
    if (t.tempEvent == TEMP_EVENT_NOT_FRESH) {
        // errorCount climbs from 0 to 11 over 11 stale polls. The 12th stale poll in a row marks
        // the device lost. The count resets on the next threshold event.
        if (d->errorCount > timing::kThermometerLostAfter) {
            d->status = PDU_STATUS_WARNING;
            d->state = DEVICE_STATE_LOST;
        } else {
            ++d->errorCount;
        }
    } else if (t.tempEvent != TEMP_EVENT_NONE) {
        d->errorCount = 0;
        EventLook look = lookOf(t.tempEvent);
        d->status = look.status;
        d->state = look.state;
    }
    // Checked last, so a pending store also wins over an adoption or a stale reading.
    if (d->isNew) {
        result = POLL_SETTINGS_CHANGED;
        d->isNew = false;
    }
    return result;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return;
    bool lost = extdevStateIsLost(d->state);
    // A lost device reports 0 instead of its last temperature.
    e->part.thermometer.temperature = lost ? 0.0f : d->typeData.thermometer.temperature;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return;
    d->typeData.thermometer.config = s->thermometer;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    if (d->type != DEVICE_TYPE_THERMOMETER) return;
    // Zeroes the whole union first, so nothing from another type's settings stays in the stored
    // block.
    std::memset(s, 0, sizeof *s);
    s->thermometer = d->typeData.thermometer.config;
}

}  // namespace

// Checks go from most to least severe, and hysteresis only holds the band given in previous. For
// example, with alm_high 70 and hyst 2 after HIGH_ALARM, 68 stays an alarm and 67.9 falls through
// to the warning checks. A previous NORMAL or NOT_FRESH gets no hysteresis.
uint32_t thermometerEvaluate(const ThermometerConfig& c, float t, uint32_t previous)
{
    const float h = c.temp_hyst;
    if (t >= c.temp_alm_high) return TEMP_EVENT_HIGH_ALARM;
    if (previous == TEMP_EVENT_HIGH_ALARM && t >= c.temp_alm_high - h) return TEMP_EVENT_HIGH_ALARM;
    if (t <= c.temp_alm_low) return TEMP_EVENT_LOW_ALARM;
    if (previous == TEMP_EVENT_LOW_ALARM && t <= c.temp_alm_low + h) return TEMP_EVENT_LOW_ALARM;
    if (t >= c.temp_wrn_high) return TEMP_EVENT_HIGH_WARNING;
    if (previous == TEMP_EVENT_HIGH_WARNING && t >= c.temp_wrn_high - h) return TEMP_EVENT_HIGH_WARNING;
    if (t <= c.temp_wrn_low) return TEMP_EVENT_LOW_WARNING;
    if (previous == TEMP_EVENT_LOW_WARNING && t <= c.temp_wrn_low + h) return TEMP_EVENT_LOW_WARNING;
    return TEMP_EVENT_NORMAL;
}

namespace {

// The threshold band it was in: a reading inside a hysteresis band stays in
// the band it had before the restart.
void history(DeviceRuntime* d, HistoryFields& f) { f.field(d->typeData.thermometer.thresholdEvent); }

}  // namespace

DeviceTypeOps thermometerOps()
{
    // Value-initialised, so any operation not set below stays null.
    DeviceTypeOps ops{};
    ops.init = init;
    ops.deinit = deinit;
    ops.poll = poll;
    ops.reportFill = reportFill;
    ops.settingsApply = settingsApply;
    ops.settingsStore = settingsStore;
    ops.history = history;
    return ops;
}

}  // namespace extdevd
