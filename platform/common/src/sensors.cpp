// Sensor identifiers, default names and the small shared texts.
#include "pdu/sensors.h"

#include <cstdio>

namespace {

// Sub-sensor slots of an external device.
constexpr int kSubExpanderDin = 0;    // 16 slots
// Slot ranges run low to high (DIN, AIN, DOUT, door, NTC, door hub sensors), and getDefaultName
// tells them apart by testing lower bounds from the highest down.
constexpr int kSubExpanderAin = 20;   // 6
constexpr int kSubExpanderDout = 40;  // 8
constexpr int kSubDoorhubDoor = 60;
constexpr int kSubDoorhubNtc = 61;
constexpr int kSubDoorhubSensor = 62;  // 3

// Slots stay below 100, so a URI splits back into device and slot with / 100 and % 100. For
// example, device 3 and slot 22 give kUriSubSensorBase + 322, named "Expander3 AIN3".
SensorUri subSensorUri(SensorUri device, int slot)
{
    return static_cast<SensorUri>(kUriSubSensorBase + 100u * device + static_cast<unsigned>(slot));
}

// Names used to build default names (short enough for "%s %u" in 19 characters).
const char* defaultTypeName(uint32_t type)
{
    // The type is the index, so entries must stay in device type order; types at or past
    // DEVICE_TYPE_COUNT get "Device".
    static const char* const names[DEVICE_TYPE_COUNT] = {
        "Thermometer",  "Energy meter", "Conditioner", "Thermostat",    "Card lock", "Keypad",
        "Flood sensor", "ATS",          "Expander",    "Script device", "Door hub",
    };
    return type < DEVICE_TYPE_COUNT ? names[type] : "Device";
}

}  // namespace

SensorUri inputsHitDetectorUriGet() { return kUriHitDetector; }
SensorUri inputsDinUriGet(int index) { return static_cast<SensorUri>(kUriDinBase + index); }
SensorUri inputsAinUriGet(int index) { return static_cast<SensorUri>(kUriAinBase + index); }

// The bank must stay below 10 to decode. Unit 2, bank 3 gives kUriPhaseBase + 23, which
// getDefaultName names "CPDU2 Bank 4".
SensorUri phaseUriGet(int unit, int bank) { return static_cast<SensorUri>(kUriPhaseBase + 10 * unit + bank); }

SensorUri internalAtsUriGet(int unit) { return static_cast<SensorUri>(kUriInternalAtsBase + unit); }

SensorUri expanderDinUriGet(SensorUri device, int index) { return subSensorUri(device, kSubExpanderDin + index); }
SensorUri expanderAinUriGet(SensorUri device, int index) { return subSensorUri(device, kSubExpanderAin + index); }
SensorUri expanderDoutUriGet(SensorUri device, int index) { return subSensorUri(device, kSubExpanderDout + index); }
SensorUri doorhubDoorUriGet(SensorUri hub) { return subSensorUri(hub, kSubDoorhubDoor); }
SensorUri doorhubInternalNTCUriGet(SensorUri hub) { return subSensorUri(hub, kSubDoorhubNtc); }
SensorUri doorhubSensorUriGet(SensorUri hub, int n) { return subSensorUri(hub, kSubDoorhubSensor + n); }

int inputsDinIdxGetByUri(uint32_t uri)
{
    // Only indexes 0 to 9 are recognised; anything else, including a URI below the base, returns
    // -1.
    return uri >= kUriDinBase && uri < kUriDinBase + 10u ? static_cast<int>(uri - kUriDinBase) : -1;
}

int inputsAinIdxGetByUri(uint32_t uri)
{
    return uri >= kUriAinBase && uri < kUriAinBase + 10u ? static_cast<int>(uri - kUriAinBase) : -1;
}

// The open-ended sub-sensor range is tested after the bounded ranges, so a URI in any of those is
// named by them first. Unit 0 in the phase and ATS ranges means the unit itself and gets no CPDU
// prefix.
void getDefaultName(char* buffer, uint32_t uri, uint32_t type)
{
    if (!buffer) {
        return;
    }
    // Formatted in full, then cut to the caller's 20 bytes.
    char text[64];
    constexpr size_t kSize = sizeof text;
    char* const out = buffer;
    // buffer is pointed at the 64-byte local text, so every branch formats in full; out keeps the
    // caller's pointer.
    buffer = text;
    if (uri == kUriHitDetector) {
        std::snprintf(buffer, kSize, "Hit detector");
    } else if (inputsDinIdxGetByUri(uri) >= 0) {
        std::snprintf(buffer, kSize, "DIN%d", inputsDinIdxGetByUri(uri) + 1);
    } else if (inputsAinIdxGetByUri(uri) >= 0) {
        std::snprintf(buffer, kSize, "AIN%d", inputsAinIdxGetByUri(uri) + 1);
    } else if (uri >= kUriPhaseBase && uri < kUriPhaseBase + 50u) {
        const unsigned unit = (uri - kUriPhaseBase) / 10, bank = (uri - kUriPhaseBase) % 10;
        if (unit == 0) {
            std::snprintf(buffer, kSize, "Bank %u", bank + 1);
        } else {
            std::snprintf(buffer, kSize, "CPDU%u Bank %u", unit, bank + 1);
        }
    } else if (uri >= kUriInternalAtsBase && uri < kUriInternalAtsBase + 5u) {
        const unsigned unit = uri - kUriInternalAtsBase;
        if (unit == 0) {
            std::snprintf(buffer, kSize, "Internal ATS");
        } else {
            std::snprintf(buffer, kSize, "CPDU%u ATS", unit);
        }
    } else if (uri >= kUriSubSensorBase) {
        const unsigned device = (uri - kUriSubSensorBase) / 100;
        const int slot = static_cast<int>((uri - kUriSubSensorBase) % 100);
        // Slots are tested from the highest bound down, so each test needs only its lower bound.
        // Slot 63 gives "T2", slot 45 "DOUT6" and slot 22 "AIN3".
        if (slot >= kSubDoorhubSensor) {
            std::snprintf(buffer, kSize, "Door hub%u T%d", device, slot - kSubDoorhubSensor + 1);
        } else if (slot == kSubDoorhubNtc) {
            std::snprintf(buffer, kSize, "Door hub%u NTC", device);
        } else if (slot == kSubDoorhubDoor) {
            std::snprintf(buffer, kSize, "Door hub%u door", device);
        } else if (slot >= kSubExpanderDout) {
            std::snprintf(buffer, kSize, "Expander%u DOUT%d", device, slot - kSubExpanderDout + 1);
        } else if (slot >= kSubExpanderAin) {
            std::snprintf(buffer, kSize, "Expander%u AIN%d", device, slot - kSubExpanderAin + 1);
        } else {
            std::snprintf(buffer, kSize, "Expander%u DIN%d", device, slot + 1);
        }
    } else {
        // Any other URI is named by type followed by the URI in decimal, for example "Thermometer
        // " and the number for type 0.
        std::snprintf(buffer, kSize, "%s %u", defaultTypeName(type), uri);
    }
    // %.19s keeps the text within 20 bytes with its terminator, so the caller's buffer must hold
    // at least 20. "CPDU4 Bank 10", 13 characters, passes whole.
    std::snprintf(out, 20, "%.19s", text);
}

const char* deviceTypeToStr(uint32_t type)
{
    // The template words of the console.
    static const char* const names[DEVICE_TYPE_COUNT] = {
        "thermometer", "emeter", "conditioner", "thermostat", "varlock", "hmi",
        "varflood",    "ats",    "expander",    "pydevice",   "doorhub",
    };
    // Types at or past DEVICE_TYPE_COUNT give "none".
    return type < DEVICE_TYPE_COUNT ? names[type] : "none";
}

int relaysGetColor(uint32_t status)
{
    // Normal, warning and alarm give 0, 1 and 2; any other status gives 3.
    switch (status) {
    case PDU_STATUS_NORMAL: return 0;
    case PDU_STATUS_WARNING: return 1;
    case PDU_STATUS_ALARM: return 2;
    default: return 3;
    }
}

const char* socketTypeToStr(uint32_t socketType)
{
    static const char* const names[] = {"None", "C13", "C19", "Schuko", "C39", "C13L", "C19L", "C39L"};
    // Unknown socket types read as "None", the same as type 0.
    return socketType < sizeof names / sizeof names[0] ? names[socketType] : "None";
}

uint8_t inputsObUriToSensorIface(SensorUri uri)
{
    return uri == kUriHitDetector ? (uint8_t)MDU_SENSOR_IFACE_ONBOARD : (uint8_t)MDU_SENSOR_IFACE_NONE;
}

uint8_t inputsDinUriToSensorIface(SensorUri uri)
{
    // Any URI from kUriDinBase up to, but not including, kUriAinBase counts as DIN here.
    return uri >= kUriDinBase && uri < kUriAinBase ? (uint8_t)MDU_SENSOR_IFACE_DIN : (uint8_t)MDU_SENSOR_IFACE_NONE;
}

uint8_t inputsAinUriToSensorIface(SensorUri uri)
{
    // Any URI from kUriAinBase up to, but not including, kUriPhaseBase counts as AIN here.
    return uri >= kUriAinBase && uri < kUriPhaseBase ? (uint8_t)MDU_SENSOR_IFACE_AIN : (uint8_t)MDU_SENSOR_IFACE_NONE;
}

uint8_t inputsTypeToMduSensorType(int kind, uint32_t type)
{
    // Each kind has its own band: kind 0 always gives 1, kind 1 types 0–15 map to 16–31, and kind
    // 2 types 0–31 map to 32–63, so kind 1 type 5 gives 21. Types outside the band and unknown
    // kinds give 0.
    switch (kind) {
    case 0: return 1;
    case 1: return type < 16 ? (uint8_t)(16 + type) : 0;
    case 2: return type < 32 ? (uint8_t)(32 + type) : 0;
    default: return 0;
    }
}

uint8_t extdevBusToMduSensorIface(uint32_t bus)
{
    // Buses 0 to 4 map to consecutive interfaces starting at MDU_SENSOR_IFACE_ONEWIRE, so bus 2
    // gives ONEWIRE + 2; higher buses give MDU_SENSOR_IFACE_NONE.
    return bus <= 4 ? (uint8_t)(MDU_SENSOR_IFACE_ONEWIRE + bus) : (uint8_t)MDU_SENSOR_IFACE_NONE;
}

// External device types start at 64, above the 1–63 band of inputsTypeToMduSensorType; unknown
// types give 0.
uint8_t extdevTypeToMduSensorType(uint32_t type) { return type < DEVICE_TYPE_COUNT ? (uint8_t)(64 + type) : 0; }
