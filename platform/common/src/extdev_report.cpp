// External-devices report reader and the values of its entries.
#include "pdu/extdev.h"

#include <algorithm>
#include <cstring>

#include "report_reader.h"

namespace {

// False for a null entry, so every getter that checks the type through this also handles null.
bool isType(const ExtdevReportEntry* e, DeviceType_t type) { return e && e->type == type; }

// Listed counts are capped to the model's capacity: a bad count never reads
// past the entry.
int expanderCap(const ExtdevReportEntry* e, int kind)
{
    // Rows are models 0 to 2, columns din, ain and dout: model 1 reporting 20 inputs is capped to
    // 16, and model 1 has no analog inputs or outputs; a model of 3 or more gets 0 for all three.
    static const int caps[3][3] = {{4, 6, 4}, {16, 0, 0}, {8, 0, 8}};  // model: din, ain, dout
    const uint32_t model = e->part.expander.model;
    return model < 3 ? caps[model][kind] : 0;
}

// Copies up to the first zero in the field, at most fieldSize bytes and never more than size - 1,
// and always terminates: field "abcdef" into a 4-byte buffer gives "abc" and returns 3; a null
// buffer or size 0 writes nothing and returns 0.
size_t copyText(const char* field, size_t fieldSize, char* buf, size_t size)
{
    if (!buf || size == 0) {
        return 0;
    }
    const size_t n = std::min(strnlen(field, fieldSize), size - 1);
    std::memcpy(buf, field, n);
    buf[n] = '\0';
    return n;
}

}  // namespace

// The const and non-const handles are read alike; both forward to reportreader::parse for the
// extdev report type.
int reportExtdevParse(ReportShmem* handle, ExtdevReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_EXTDEV, copy, sizeof(ExtdevReport));
}

int reportExtdevParse(const ReportShmem* handle, ExtdevReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_EXTDEV, copy, sizeof(ExtdevReport));
}

// Uses one function-local static handle, so every call in the process goes through the same
// handle.
int devicesGetReport(ExtdevReport* copy)
{
    static ReportShmem own{-1, nullptr, 0, REPORT_TYPE_EXTDEV};
    return reportreader::parse(&own, REPORT_TYPE_EXTDEV, copy, sizeof(ExtdevReport));
}

// Returns 0 for a null entry.
uint32_t deviceDeviceTypeGetFromReport(const ExtdevReportEntry* entry) { return entry ? entry->type : 0; }

// An entry whose state counts as lost has no readings, and neither does a null entry.
bool extdevHasReadings(const ExtdevReportEntry* e) { return e != nullptr && !extdevStateIsLost(e->state); }

// An entry of any other type, or null, reads as 0.0, the same as a real zero reading.
float deviceThermometerGetValue(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_THERMOMETER) ? e->part.thermometer.temperature : 0.0f;
}

// Each generated getter returns the field for a conditioner and 0 otherwise, so 0 cannot tell a
// wrong type from a real zero.
#define CONDITIONER_GETTER(fn, field)                                                                                  \
    int32_t fn(const ExtdevReportEntry* e)                                                                             \
    {                                                                                                                  \
        return isType(e, DEVICE_TYPE_CONDITIONER) ? e->part.conditioner.field : 0;                                     \
    }
CONDITIONER_GETTER(deviceConditionerGetIndoorTemp, temp0500)
CONDITIONER_GETTER(deviceConditionerGetCondenserTemp, temp0502)
CONDITIONER_GETTER(deviceConditionerGetEvaporatorTemp, temp0503)
CONDITIONER_GETTER(deviceConditionerGetReturnAirTemp, returnAirTemp)
CONDITIONER_GETTER(deviceConditionerGetSupplyAirTemp, supplyAirTemp)
CONDITIONER_GETTER(deviceConditionerGetReturnAirHum, returnAirHum)
#undef CONDITIONER_GETTER

#define THERMOSTAT_GETTER(type, fn, expr)                                                                              \
    type fn(const ExtdevReportEntry* e)                                                                                \
    {                                                                                                                  \
        return isType(e, DEVICE_TYPE_THERMOSTAT) ? (e->part.thermostat.expr) : type{};                                 \
    }
THERMOSTAT_GETTER(float, deviceThermostatGetT1, t1)
THERMOSTAT_GETTER(float, deviceThermostatGetT2, t2)
THERMOSTAT_GETTER(float, deviceThermostatGetTInt, intTemp)
THERMOSTAT_GETTER(float, deviceThermostatGetThTemp, thTemp)
THERMOSTAT_GETTER(float, deviceThermostatGetThHumid, thHumid)
THERMOSTAT_GETTER(bool, deviceThermostatGetFanState, relay1 != 0)
THERMOSTAT_GETTER(bool, deviceThermostatGetHeatState, relay2 != 0)
THERMOSTAT_GETTER(bool, deviceThermostatGetActiveState, relay3 != 0)
#undef THERMOSTAT_GETTER

#define LOCK_GETTER(type, fn, expr)                                                                                    \
    type fn(const ExtdevReportEntry* e)                                                                                \
    {                                                                                                                  \
        return isType(e, DEVICE_TYPE_CARD_LOCK) ? static_cast<type>(e->part.lock.expr) : type{};                       \
    }
LOCK_GETTER(uint64_t, deviceLockGetLastFailedCard, lastFailedCard)
LOCK_GETTER(uint32_t, deviceLockGetLastFailedCardType, lastFailedCardType)
LOCK_GETTER(uint64_t, deviceLockGetLastSwipedCard, lastSwipedCard)
LOCK_GETTER(uint32_t, deviceLockGetLastSwipedCardType, lastSwipedCardType)
LOCK_GETTER(bool, deviceLockGetLastSwipedCardSuccess, lastSwipedCardSuccess != 0)
LOCK_GETTER(int32_t, deviceLockGetLastSwipedCardTimestamp, lastSwipedCardTimestamp)
LOCK_GETTER(int32_t, deviceLockGetLastUnlockTimestamp, lastUnlockTimestamp)
LOCK_GETTER(int32_t, deviceLockGetDataTimestamp, dataTimestamp)
LOCK_GETTER(bool, deviceLockGetNotSupported, notSupported != 0)
LOCK_GETTER(int32_t, deviceLockGetError, error)
LOCK_GETTER(int32_t, deviceLockGetStatus, lockStatus)
LOCK_GETTER(int32_t, deviceLockGetOpen, lockOpen)
#undef LOCK_GETTER

int32_t deviceLockGetDoorhubUri(const ExtdevReportEntry* e)
{
    // A wrong type, null, or a negative stored uri all give -1.
    if (!isType(e, DEVICE_TYPE_CARD_LOCK) || e->part.lock.doorhubUri < 0) {
        return -1;
    }
    return e->part.lock.doorhubUri;
}

bool deviceFloodGetFloodDetected(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_FLOOD) && e->part.flood.floodDetected != 0;
}

bool deviceFloodGetAlarmDetected(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_FLOOD) && e->part.flood.alarmDetected != 0;
}

#define ATS_GETTER(type, fn, field)                                                                                    \
    type fn(const ExtdevReportEntry* e) { return isType(e, DEVICE_TYPE_ATS) ? e->part.ats.state.field : type{}; }
ATS_GETTER(uint16_t, deviceAtsGetAVoltage, a_voltage)
ATS_GETTER(uint16_t, deviceAtsGetBVoltage, b_voltage)
ATS_GETTER(float, deviceAtsGetCurrent, output_current)
ATS_GETTER(uint16_t, deviceAtsGetPower, totalPower)
ATS_GETTER(float, deviceAtsGetAFrequency, a_freq)
ATS_GETTER(float, deviceAtsGetBFrequency, b_freq)
ATS_GETTER(uint32_t, deviceAtsGetAlarmFlags, alarmFlags)
#undef ATS_GETTER

const char* deviceAtsGetActiveLine(const ExtdevReportEntry* e)
{
    // Any other type passes 0 to the string conversion.
    return atsActiveLineToStr(isType(e, DEVICE_TYPE_ATS) ? static_cast<uint32_t>(e->part.ats.state.activeLine) : 0u);
}

const char* deviceAtsGetPriorLine(const ExtdevReportEntry* e)
{
    return atsPriorLineToStr(isType(e, DEVICE_TYPE_ATS) ? e->part.ats.priorLine : 0);
}

// Returns -1 for anything that is not an expander, so model 0 stays distinguishable.
int32_t deviceExpanderGetModel(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_EXPANDER) ? static_cast<int32_t>(e->part.expander.model) : -1;
}

int deviceExpanderGetDinNumber(const ExtdevReportEntry* e)
{
    // The reported count is capped by the model's capacity, so a bad count never indexes past the
    // array.
    return isType(e, DEVICE_TYPE_EXPANDER) ? std::min<int>(e->part.expander.dinNumber, expanderCap(e, 0)) : 0;
}

int deviceExpanderGetAinNumber(const ExtdevReportEntry* e)
{
    // Only EXMIX14 reports analog inputs; every other model gives 0.
    if (!isType(e, DEVICE_TYPE_EXPANDER) || e->part.expander.model != EXPANDER_MODEL_EXMIX14) {
        return 0;
    }
    return std::min<int>(e->part.expander.m0.ainNumber, expanderCap(e, 1));
}

int deviceExpanderGetDoutNumber(const ExtdevReportEntry* e)
{
    if (!isType(e, DEVICE_TYPE_EXPANDER)) {
        return 0;
    }
    const ExpanderReport_t& x = e->part.expander;
    if (x.model == EXPANDER_MODEL_EXMIX14) {
        return std::min<int>(x.m0.doutNumber, expanderCap(e, 2));
    }
    // EXDIO08 keeps its outputs in the m2 layout; any other model has none.
    if (x.model == EXPANDER_MODEL_EXDIO08) {
        return std::min<int>(x.m2.doutNumber, expanderCap(e, 2));
    }
    return 0;
}

// The count getter also rejects null and non-expanders by returning 0, so any k that passes here
// refers to an existing input.
const ExpanderDinReport* deviceExpanderGetDinReport(const ExtdevReportEntry* e, int k)
{
    if (k < 0 || k >= deviceExpanderGetDinNumber(e)) {
        return nullptr;
    }
    // The digital inputs start at the same place in every model.
    return &e->part.expander.m1.dins[k];
}

const ExpanderAinReport* deviceExpanderGetAinReport(const ExtdevReportEntry* e, int k)
{
    if (k < 0 || k >= deviceExpanderGetAinNumber(e)) {
        return nullptr;
    }
    return &e->part.expander.m0.ains[k];
}

const ExpanderDoutReport* deviceExpanderGetDoutReport(const ExtdevReportEntry* e, int k)
{
    if (k < 0 || k >= deviceExpanderGetDoutNumber(e)) {
        return nullptr;
    }
    // The count getter is non-zero only for EXMIX14 and EXDIO08, so m2 is reached only for
    // EXDIO08.
    return e->part.expander.model == EXPANDER_MODEL_EXMIX14 ? &e->part.expander.m0.douts[k]
                                                            : &e->part.expander.m2.douts[k];
}

// Copies text2 as the measure; an entry of another type, or null, yields an empty string.
size_t deviceMpydevGetMeasure(const ExtdevReportEntry* e, char* buf, size_t size)
{
    if (!isType(e, DEVICE_TYPE_SCRIPT)) {
        return copyText("", 1, buf, size);
    }
    return copyText(e->part.mpydev.text2, sizeof e->part.mpydev.text2, buf, size);
}

// Copies text1 as the message; an entry of another type, or null, yields an empty string.
size_t deviceMpydevGetMessage(const ExtdevReportEntry* e, char* buf, size_t size)
{
    if (!isType(e, DEVICE_TYPE_SCRIPT)) {
        return copyText("", 1, buf, size);
    }
    return copyText(e->part.mpydev.text1, sizeof e->part.mpydev.text1, buf, size);
}

uint32_t deviceMpydevGetValue(const ExtdevReportEntry* e, int index)
{
    // Indexes 0 to 99 are read; anything else, a wrong type or null gives 0.
    if (!isType(e, DEVICE_TYPE_SCRIPT) || index < 0 || index >= 100) {
        return 0;
    }
    return e->part.mpydev.values[index];
}

const DoorhubReportDoor* deviceDoorhubGetDoorReport(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_DOORHUB) ? &e->part.doorhub.door : nullptr;
}

const DoorhubReportSensor* deviceDoorhubGetInternalNTCReport(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_DOORHUB) ? &e->part.doorhub.internalNTC : nullptr;
}

const DoorhubReportSensor* deviceDoorhubGetSensorReport(const ExtdevReportEntry* e, int slot)
{
    // Slots 0 to 2 only; anything else gives null.
    if (!isType(e, DEVICE_TYPE_DOORHUB) || slot < 0 || slot > 2) {
        return nullptr;
    }
    return &e->part.doorhub.sensors[slot];
}

int32_t deviceDoorhubGetTimestamp(const ExtdevReportEntry* e)
{
    return isType(e, DEVICE_TYPE_DOORHUB) ? e->part.doorhub.dataTimestamp : 0;
}

// The version text is cut to fit buf and always terminated; another type gives an empty string.
size_t deviceDoorhubGetSwVersion(const ExtdevReportEntry* e, char* buf, size_t size)
{
    if (!isType(e, DEVICE_TYPE_DOORHUB)) {
        return copyText("", 1, buf, size);
    }
    return copyText(e->part.doorhub.swVersion, sizeof e->part.doorhub.swVersion, buf, size);
}

// A null input gives 0; otherwise the input's type is added to kSensTypeDinBase.
int expanderDinTypeToSensType(const ExpanderDinReport* input)
{
    return input ? kSensTypeDinBase + static_cast<int>(input->type) : 0;
}
