// Keypad panel driver (type 5): shows up to eleven values chosen by its form
// on a display behind a door hub and passes a keyed-in PIN to access control.
//
// Holding registers: 0x5000-0x500A display values (function 16 every poll),
// 0x0380-0x0387 a fixed block (function 16 every poll), 0x500B the PIN
// (read with a raw frame, cleared by writing 0).
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "doorhub.h"
#include "drivers.h"
#include "framework.h"
#include "pdu/acs_channel.h"
#include "rawframe.h"

namespace extdevd {

namespace {

constexpr uint32_t kFnWriteMultiple = 16;
constexpr uint16_t kRegDisplay = 0x5000;
constexpr uint16_t kDisplayCount = 11;
constexpr uint16_t kRegFixed = 0x0380;
constexpr uint16_t kFixedCount = 8;
constexpr uint16_t kRegPin = 0x500B;
// Sent unchanged to the eight registers from kRegFixed on every poll by buildFixed; the display
// values take the eleven registers from kRegDisplay, so the PIN register kRegPin comes right after
// them.
constexpr uint16_t kFixedBlock[kFixedCount] = {0x5A2D, 0x5002, 0x5A2D, 0x5000, 0x5A2D, 0x5001, 0x5A2D, 0x5004};
constexpr int kPinTries = 3;
// How long buildDisplay sleeps each time it fills the display block, in microseconds (5 ms).
constexpr uint32_t kDisplayPauseUs = 5000;
constexpr uint32_t kLostAfter = 51;

enum FieldType : uint32_t { kLabel = 1, kGraph = 2, kSens = 3 };
enum Icon : uint32_t {
    kHit = 1,
    kSmoke = 2,
    kMotion = 3,
    kDoorHandle = 4,
    kTemp = 5,
    kHumid = 6,
    kLeak = 7,
    kDoor = 8,
    kLock = 9,
    kVoltage = 10,
    kPower = 11,
};
// Input types the values look for.
constexpr uint32_t kDinDoorNc = 0, kDinDoorNo = 1, kDinSmoke = 3, kDinFloodNo = 5, kDinFloodNc = 6, kDinHts1 = 7;
// Analog input types; kAinSmokeAlarm and kAinDoorOpen below are the analog states that
// computeValues and doorOf compare against.
constexpr uint32_t kAinSmoke = 0, kAinNamur = 1;
constexpr uint32_t kAinSmokeAlarm = 4, kAinDoorOpen = 8;

// Valid only for handles whose user field init set to their DeviceRuntime.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }

// The first form entry with the pair, or none.
bool sourceOf(const HmiConfig& c, uint32_t type, uint32_t icon, int32_t* uri)
{
    // Reads at most 30 entries, even when fieldNum is larger; a negative fieldNum reads none.
    for (int i = 0; i < c.fieldNum && i < 30; ++i)
        if (c.fields[i].type == type && c.fields[i].icon == icon) {
            *uri = c.fields[i].source_uri;
            return true;
        }
    return false;
}

const InputsReportDin* dinOf(int32_t uri)
{
    // Looks the uri up in the shared inputs report copy; the first digital input with that uri
    // wins, and the caller still checks its type.
    const InputsReport* r = inputsReportCopyGet();
    for (int i = 0; i < r->dinNumber && i < kInputsMaxDin; ++i)
        if ((int32_t)r->dins[i].common.uri == uri) return &r->dins[i];
    return nullptr;
}

const InputsReportAin* ainOf(int32_t uri)
{
    const InputsReport* r = inputsReportCopyGet();
    for (int i = 0; i < r->ainNumber && i < kInputsMaxAin; ++i)
        if ((int32_t)r->ains[i].common.uri == uri) return &r->ains[i];
    return nullptr;
}

// A device lost or not answered yet: none of its last values is shown, as
// for a lost sensor of a door hub.
bool away(const DeviceRuntime* d) { return extdevStateIsLost(d->state); }

// A door-hub sensor with that uri: its index, or -1.
int hubSensor(const DeviceRuntime& d, int32_t uri)
{
    // Only sensor slots 0 to 2 of the hub are searched.
    for (int n = 0; n < 3; ++n)
        if ((int32_t)doorhubSensorUriGet(d.uri, n) == uri) return n;
    return -1;
}

float temperatureOf(int32_t uri)
{
    // A lost or not yet read HTS-1 sensor has no reading: none is shown.
    if (const InputsReportDin* din = dinOf(uri); din && din->type == kDinHts1)
        return dinReportHasReading(din) ? din->value.hts1.temperature : 0;
    // No HTS-1 input has that uri, so the device table is searched: a device with that uri answers
    // from its own type, a door hub answers for one of its sensors, and the first match in table
    // order decides.
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        const DeviceRuntime& d = t->devices[i];
        if ((int32_t)d.uri == uri) {
            if (away(&d)) return 0;
            switch (d.type) {
            case DEVICE_TYPE_THERMOMETER: return d.typeData.thermometer.temperature;
            // The thermostat's and conditioner's raw values are divided by ten in integer
            // arithmetic before the float conversion.
            case DEVICE_TYPE_THERMOSTAT: return (float)(d.typeData.thermostat.intTemp / 10);
            case DEVICE_TYPE_CONDITIONER: {
                const ConditionerRuntime& c = d.typeData.conditioner;
                if (c.model == 0) return (float)(c.m0.temp0503 / 10);
                if (c.model == 1) return (float)(c.m1.returnAirTemp / 10);
                return 0;
            }
            default: return 0;
            }
        }
        if (d.type == DEVICE_TYPE_DOORHUB) {
            int n = hubSensor(d, uri);
            if (n < 0) continue;
            const DoorhubRuntime& h = d.typeData.doorhub;
            // A hub sensor without bit 0x2 in its flags, one the hub reports lost, or a hub that
            // is away gives 0; otherwise the reading is in tenths, e.g. 235 becomes 23.5.
            if (!(h.config.sensors[n].common.flags & 0x2) || h.link.image.sensorLost[n] || away(&d)) return 0;
            return h.link.image.sensorTemp[n] / 10.0f;
        }
    }
    return 0;
}

float humidityOf(int32_t uri)
{
    // A lost or not yet read HTS-1 sensor has no reading: none is shown.
    if (const InputsReportDin* din = dinOf(uri); din && din->type == kDinHts1)
        return dinReportHasReading(din) ? din->value.hts1.humidity : 0;
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        const DeviceRuntime& d = t->devices[i];
        if ((int32_t)d.uri == uri) {
            if (away(&d)) return 0;
            switch (d.type) {
            case DEVICE_TYPE_CONDITIONER: {
                const ConditionerRuntime& c = d.typeData.conditioner;
                if (c.model == 0) return (float)c.m0.value0504;
                if (c.model == 1) return (float)(c.m1.returnAirHum / 10);
                return 0;
            }
            case DEVICE_TYPE_THERMOSTAT: return (float)(d.typeData.thermostat.thHumid / 10);
            default: return 0;
            }
        }
        if (d.type == DEVICE_TYPE_DOORHUB) {
            int n = hubSensor(d, uri);
            if (n < 0) continue;
            const DoorhubRuntime& h = d.typeData.doorhub;
            const DoorhubSensorConfig& s = h.config.sensors[n];
            // As for temperature, but the hub sensor must also use the HTS-1 template, since only
            // that one has humidity.
            if (!(s.common.flags & 0x2) || s.sensorTemplate != DOORHUB_SENSOR_HTS1 || h.link.image.sensorLost[n] ||
                away(&d))
                return 0;
            return h.link.image.sensorHumid[n] / 10.0f;
        }
    }
    return 0;
}

// The door of a hub with that uri: 1 open, 0 closed or not shown; -1 no such door.
int hubDoor(const DeviceRuntime& d, int32_t uri)
{
    // -1 lets lockOf and doorOf skip devices that are not this door and go on scanning.
    if (d.type != DEVICE_TYPE_DOORHUB || (int32_t)doorhubDoorUriGet(d.uri) != uri) return -1;
    const DoorhubRuntime& h = d.typeData.doorhub;
    return (h.config.door.common.flags & 0x2) && !away(&d) && h.doorOpen ? 1 : 0;
}

// Voltage or active power of the phases with that uri (the last match wins).
float phaseValue(int32_t uri, bool power)
{
    const RelaysReport* r = relaysReportCopyGet();
    float v = 0;
    for (int u = 0; u < r->num && u < kRelaysMaxUnits; ++u)
        for (int p = 0; p < r->pdu[u].phaseNum && p < kRelaysMaxPhases; ++p)
            if ((int32_t)phaseUriGet(u, p) == uri) v = power ? r->pdu[u].phases[p].power : r->pdu[u].phases[p].voltage;
    return v;
}

uint8_t lockOf(int32_t uri)
{
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        const DeviceRuntime& d = t->devices[i];
        // A card lock reads 1 only in mode 2 or 4 and while not away; mode 4 also counts in
        // doorHandleOf.
        if (d.type == DEVICE_TYPE_CARD_LOCK && (int32_t)d.uri == uri) {
            uint32_t mode = d.typeData.lock.mode;
            return !away(&d) && (mode == 2 || mode == 4) ? 1 : 0;
        }
        // A door-hub door with that uri also drives the lock icon, with its open state.
        int door = hubDoor(d, uri);
        if (door >= 0) return (uint8_t)door;
    }
    return 0;
}

uint8_t doorHandleOf(int32_t uri)
{
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        const DeviceRuntime& d = t->devices[i];
        if (d.type == DEVICE_TYPE_CARD_LOCK && (int32_t)d.uri == uri) {
            uint32_t mode = d.typeData.lock.mode;
            return !away(&d) && (mode == 3 || mode == 4) ? 1 : 0;
        }
    }
    return 0;
}

uint8_t leakOf(int32_t uri)
{
    // A flood input in either contact form passes its level as it stands.
    if (const InputsReportDin* din = dinOf(uri); din && (din->type == kDinFloodNo || din->type == kDinFloodNc))
        return din->value.level;
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        const DeviceRuntime& d = t->devices[i];
        if ((int32_t)d.uri != uri) continue;
        // The first device with that uri decides: one of another type, or away, gives 0 without
        // looking further.
        return d.type == DEVICE_TYPE_FLOOD && !away(&d) && d.typeData.flood.floodDetected ? 1 : 0;
    }
    return 0;
}

uint8_t doorOf(int32_t uri)
{
    if (const InputsReportDin* din = dinOf(uri); din && (din->type == kDinDoorNc || din->type == kDinDoorNo))
        return din->value.level;
    // A NAMUR analog input counts as open only in the door-open state.
    if (const InputsReportAin* ain = ainOf(uri); ain && ain->type == kAinNamur) return ain->state == kAinDoorOpen;
    DeviceTable* t = deviceTableGet();
    for (int i = 0; i < t->count; ++i) {
        int door = hubDoor(t->devices[i], uri);
        if (door >= 0) return (uint8_t)door;
    }
    return 0;
}

// Fills every display value from the form's first entry of each field type and icon pair, 0 when
// the form has none. Run at each poll before the Modbus tasks, so buildDisplay sends this poll's
// values.
void computeValues(HmiRuntime& p)
{
    const HmiConfig& c = p.config;
    int32_t uri;
    p.temperature = sourceOf(c, kSens, kTemp, &uri) ? temperatureOf(uri) : 0;
    p.humidity = sourceOf(c, kSens, kHumid, &uri) ? humidityOf(uri) : 0;
    p.voltage = sourceOf(c, kSens, kVoltage, &uri) ? phaseValue(uri, false) : 0;
    p.power = sourceOf(c, kLabel, kPower, &uri) ? phaseValue(uri, true) : 0;
    p.lock = sourceOf(c, kGraph, kLock, &uri) ? lockOf(uri) : 0;
    p.hit = 0;
    // The uri of the hit entry is not used: the hit comes from the first onboard block, and only
    // when the report has one.
    if (sourceOf(c, kLabel, kHit, &uri) && inputsReportCopyGet()->obNumber > 0)
        p.hit = inputsReportCopyGet()->onboards[0].hitDetected;
    p.smoke = 0;
    if (sourceOf(c, kLabel, kSmoke, &uri)) {
        if (const InputsReportDin* din = dinOf(uri); din && din->type == kDinSmoke)
            p.smoke = din->value.level;
        else if (const InputsReportAin* ain = ainOf(uri); ain && ain->type == kAinSmoke)
            p.smoke = ain->state == kAinSmokeAlarm;
    }
    p.motion = 0;
    if (sourceOf(c, kLabel, kMotion, &uri))
        if (const InputsReportDin* din = dinOf(uri); din && din->type != kDinHts1) p.motion = din->value.level;
    p.doorHandle = sourceOf(c, kLabel, kDoorHandle, &uri) ? doorHandleOf(uri) : 0;
    p.leak = sourceOf(c, kLabel, kLeak, &uri) ? leakOf(uri) : 0;
    p.door = sourceOf(c, kLabel, kDoor, &uri) ? doorOf(uri) : 0;
}

// A float cut toward zero, its low 16 bits.
uint16_t whole(float v) { return (uint16_t)(int32_t)v; }

int buildDisplay(MbDevice* m, uint8_t* data, int length)
{
    // A buffer too short for all eleven registers writes nothing.
    if (length < 2 * kDisplayCount) return 0;
    const HmiRuntime& p = deviceOf(m)->typeData.hmi;
    const uint16_t values[kDisplayCount] = {whole(p.temperature),
                                            whole(p.humidity),
                                            whole(p.voltage),
                                            whole(p.power * 10),
                                            p.lock,
                                            p.hit,
                                            p.smoke,
                                            p.motion,
                                            p.doorHandle,
                                            p.leak,
                                            p.door};
    for (int i = 0; i < kDisplayCount; ++i) mbWriteU16(data + 2 * i, values[i]);
    // Sleeps 5 ms after the block is filled, on every poll.
    sleepMicroseconds(kDisplayPauseUs);
    return 2 * kDisplayCount;
}

int buildFixed(MbDevice*, uint8_t* data, int length)
{
    if (length < 2 * kFixedCount) return 0;
    for (int i = 0; i < kFixedCount; ++i) mbWriteU16(data + 2 * i, kFixedBlock[i]);
    return 2 * kFixedCount;
}

// Result callback of both tasks. A retry changes nothing. Success clears the error count and marks
// the device normal.
void outcome(MbDevice* m, int code, const uint8_t*, int)
{
    DeviceRuntime* d = deviceOf(m);
    if (d == nullptr || code == MB_RESULT_RETRY) return;
    if (code == MB_RESULT_OK) {
        d->errorCount = 0;
        d->state = DEVICE_STATE_NORMAL;
        d->status = PDU_STATUS_NORMAL;
    } else if (d->errorCount < kLostAfter) {
        ++d->errorCount;
    } else {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_LOST;
    }
}

// The PIN register, read and cleared with raw frames. A code is passed to
// access control once; it is not passed again until the register has read 0,
// so a clear that failed does not send the same PIN twice.
void pinCheck(DeviceRuntime* d)
{
    HmiRuntime& p = d->typeData.hmi;
    // The PIN goes over raw frames on the bus's own line, not through the Modbus device's tasks.
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    rawframe::Frame read = rawframe::readRegisters(p.address, rawframe::kReadHolding, kRegPin, 1);
    uint8_t answer[256];
    uint16_t code = 0;
    bool got = false;
    for (int i = 0; i < kPinTries && !got; ++i) {
        int n = line.rawExchange(read.bytes, read.length, answer, sizeof answer);
        // A read-holding answer for one register is address, function, byte count, two data bytes
        // and two CRC bytes: 7 bytes, with the value at offset 3.
        if (rawframe::answerGood(answer, n) && n >= 7) {
            code = mbReadU16(answer + 3);
            got = true;
        }
    }
    // No good answer after kPinTries reads leaves lastPin and the register as they were.
    if (!got) return;
    if (code == 0) {
        // A register reading 0 re-arms the check, so the same PIN keyed again is passed on.
        p.lastPin = 0;
        return;
    }
    if (code != p.lastPin) {
        char text[8];
        // Passed as decimal text, e.g. 1234 as "1234"; the largest value, 65535, needs six of the
        // eight bytes.
        std::snprintf(text, sizeof text, "%u", code);
        pduAcsPasswordEntered((int32_t)p.uri, text);
        p.lastPin = code;
    }
    // Clears the register after every nonzero read, even when the code was already passed, with up
    // to kPinTries attempts.
    rawframe::send(line, rawframe::writeSingle(p.address, kRegPin, 0), kPinTries);
}

void applyAddress(DeviceRuntime* d)
{
    HmiRuntime& p = d->typeData.hmi;
    uint8_t address = p.config.address;
    // A non-negative doorhubUri places the display behind that hub, at the hub's display offset.
    // If no such hub is found, an error is logged and the form's own address is kept.
    if (p.config.doorhubUri >= 0) {
        uint8_t behind;
        if (doorhubAddressFor((SensorUri)p.config.doorhubUri, DOORHUB_OFFSET_DISPLAY, &behind)) {
            address = behind;
        } else {
            char name[21];
            syslog(LOG_ERR, "Can't find doorhub with uri %u for display \"%s\". Using address %u",
                   (unsigned)p.config.doorhubUri, deviceDisplayName(d, name), address);
        }
    }
    if (address != p.address) {
        // The address is changed on a registered Modbus device as well; before init there is none,
        // and init registers p.address as set here.
        if (d->mbHandle != nullptr) d->mbHandle->address = address;
        p.address = address;
    }
}

int init(DeviceRuntime* d)
{
    // The bus's low byte selects the serial line; a line with no handler fails init.
    if (d->type != DEVICE_TYPE_KEYPAD || serialGetHandler((int)(d->bus & 0xFF)) == nullptr) return -1;
    HmiRuntime& p = d->typeData.hmi;
    d->mbHandle = mbDeviceAdd((int)(d->bus & 0xFF), p.address, outcome);
    if (d->mbHandle == nullptr) return -1;
    // Links the handle back to the record, so outcome and buildDisplay reach it through deviceOf.
    d->mbHandle->user = d;
    p.uri = d->uri;
    // Two write tasks per poll: the display values, then the fixed block.
    const ModbusTask tasks[] = {
        {kFnWriteMultiple, kRegDisplay, kDisplayCount, buildDisplay, nullptr, nullptr},
        {kFnWriteMultiple, kRegFixed, kFixedCount, buildFixed, nullptr, nullptr},
    };
    for (const ModbusTask& t : tasks) mbDeviceAddTask(d->mbHandle, &t);
    return 0;
}

void deinit(DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_KEYPAD) return;
    mbDeviceRemove(d->mbHandle);
    // Cleared so that the handle is not used after removal.
    d->mbHandle = nullptr;
}

int poll(DeviceRuntime* d)
{
    if (d->type != DEVICE_TYPE_KEYPAD) return 0;
    // While a transparent TCP port holds the line, nothing is sent and the device shows a warning.
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    computeValues(d->typeData.hmi);
    pinCheck(d);
    // Any handler result other than 1 returns 0.
    return mbProtocolHandler(d->mbHandle) == 1 ? POLL_ANSWERED : 0;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    if (d->type != DEVICE_TYPE_KEYPAD) return;
    d->typeData.hmi.config = s->hmi;
    // A new form may change the hub or the address, so the address is worked out again right away.
    applyAddress(d);
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    if (d->type != DEVICE_TYPE_KEYPAD) return;
    // The whole union is zeroed first, so bytes outside the HMI part are stored as 0.
    std::memset(s, 0, sizeof *s);
    s->hmi = d->typeData.hmi.config;
}

}  // namespace

// No firmware update, command or report slot; history is left out and is null, so nothing carries
// over to the next run.
DeviceTypeOps keypadOps() { return {init, deinit, nullptr, poll, nullptr, nullptr, settingsApply, settingsStore}; }

}  // namespace extdevd
