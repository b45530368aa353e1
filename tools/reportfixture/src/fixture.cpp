// Field tables of the report records and their JSON form.
#include "fixture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/usb.h"

namespace reportfixture {

namespace {

// Byte layout per kind: U8 and Bool take 1 byte, U16 takes 2, U32, I32 and F32 take 4, and U64
// takes 8. Str is a fixed text field, Rec a nested record, Arr a run of records, and U32Arr a
// fixed run of uint32 values.
enum class K { U8, U16, U32, I32, F32, Bool, U64, Str, Rec, Arr, U32Arr };

// Declared ahead because Field points at a Desc and Desc holds Fields.
struct Desc;

// Describes one member. Its offset is counted from the start of the record being filled or dumped,
// not from the enclosing report.
struct Field {
    const char* name;
    size_t offset;
    K kind;
    size_t size = 0;                  // Str: bytes of the field; U32Arr: element count
    const Desc* sub = nullptr;        // Rec, Arr
    size_t count = 0;                 // Arr: capacity
    const char* countName = nullptr;  // Arr: the u8 member that counts it
    // Byte offset of the count, taken from the same base as the array's own offset; it is read
    // only when countName is set.
    size_t countOffset = 0;
};

// A record's fields; a record whose layout depends on bytes already filled
// (the external device's type, an expander's model, a digital input's type)
// continues with the fields of the desc its variant function picks.
struct Desc {
    // The record's byte size. It is the stride between array entries and the limit for "raw"
    // patches.
    size_t size;
    std::vector<Field> fields;
    // Called with the record's bytes once this desc's fields are filled. It returns the desc to
    // continue with, or null to stop.
    std::function<const Desc*(const uint8_t* rec)> variant;
};

// The helpers leave unused Field members at their defaults: size 0 and no sub-desc or count.
Field num(const char* name, size_t off, K kind) { return Field{name, off, kind}; }
Field str(const char* name, size_t off, size_t size) { return Field{name, off, K::Str, size}; }
Field rec(const char* name, size_t off, const Desc* sub) { return Field{name, off, K::Rec, 0, sub}; }
Field arr(const char* name, size_t off, const Desc* sub, size_t count, const char* countName = nullptr,
          size_t countOffset = 0)
{
    return Field{name, off, K::Arr, 0, sub, count, countName, countOffset};
}

// Names the JSON member exactly as the struct member is spelled.
#define F(S, f, kind) num(#f, offsetof(S, f), kind)

// InputCommon members, flattened into the record that holds the head at `at`.
std::vector<Field> common(size_t at, std::vector<Field> tail)
{
    // Offsets are shifted by at, so the shared fields can sit inside a larger record. The tail
    // follows them in the listed order.
    std::vector<Field> f = {
        str("name", at + offsetof(InputCommon, name), sizeof(InputCommon::name)),
        num("status", at + offsetof(InputCommon, status), K::U32),
        num("group", at + offsetof(InputCommon, group), K::U32),
        num("isMonitoring", at + offsetof(InputCommon, isMonitoring), K::Bool),
        num("uri", at + offsetof(InputCommon, uri), K::U16),
    };
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

// Read through memcpy because the offset need not be aligned for a uint32_t.
uint32_t u32At(const uint8_t* p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// --- relays ---------------------------------------------------------------

const Desc kAtsState{sizeof(AtsState),
                     {F(AtsState, activeLine, K::U32), F(AtsState, a_voltage, K::U16), F(AtsState, b_voltage, K::U16),
                      F(AtsState, output_current, K::F32), F(AtsState, totalPower, K::U16), F(AtsState, a_freq, K::F32),
                      F(AtsState, b_freq, K::F32), F(AtsState, alarmFlags, K::U32), F(AtsState, uptime, K::U32)}};

const Desc kRelaysBank{sizeof(RelaysReportBank),
                       {F(RelaysReportBank, status, K::U32), F(RelaysReportBank, phaseIdx, K::U8),
                        F(RelaysReportBank, idxInPhase, K::U8), F(RelaysReportBank, measureIsValid, K::Bool),
                        F(RelaysReportBank, power, K::F32), F(RelaysReportBank, current, K::F32),
                        F(RelaysReportBank, voltage, K::F32), F(RelaysReportBank, breakerState, K::U32),
                        F(RelaysReportBank, reactivePower, K::F32), F(RelaysReportBank, apparentPower, K::F32),
                        F(RelaysReportBank, energyIsValid, K::Bool), F(RelaysReportBank, activeEnergy, K::U32),
                        F(RelaysReportBank, reactiveEnergy, K::U32), F(RelaysReportBank, apparentEnergy, K::U32),
                        F(RelaysReportBank, timestamp, K::I32)}};

const Desc kRelaysPhase{sizeof(RelaysReportPhase),
                        {str("name", offsetof(RelaysReportPhase, name), sizeof(RelaysReportPhase::name)),
                         F(RelaysReportPhase, measureIsValid, K::Bool), F(RelaysReportPhase, power, K::F32),
                         F(RelaysReportPhase, current, K::F32), F(RelaysReportPhase, voltage, K::F32),
                         F(RelaysReportPhase, reactivePower, K::F32), F(RelaysReportPhase, apparentPower, K::F32),
                         F(RelaysReportPhase, energyIsValid, K::Bool), F(RelaysReportPhase, activeEnergy, K::U32),
                         F(RelaysReportPhase, reactiveEnergy, K::U32), F(RelaysReportPhase, apparentEnergy, K::U32),
                         F(RelaysReportPhase, timestamp, K::I32)}};

const Desc kRelaysLoad{
    sizeof(RelaysReportLoad),
    {str("name", offsetof(RelaysReportLoad, name), sizeof(RelaysReportLoad::name)),
     F(RelaysReportLoad, socketType, K::U32), F(RelaysReportLoad, isOn, K::Bool), F(RelaysReportLoad, phaseIdx, K::U8),
     F(RelaysReportLoad, bankIdx, K::U8), F(RelaysReportLoad, status, K::U32), F(RelaysReportLoad, hasControl, K::Bool),
     F(RelaysReportLoad, hasMeasure, K::Bool), F(RelaysReportLoad, isGone, K::Bool), F(RelaysReportLoad, power, K::F32),
     F(RelaysReportLoad, current, K::F32), F(RelaysReportLoad, energyIsValid, K::Bool),
     F(RelaysReportLoad, activeEnergy, K::U32), F(RelaysReportLoad, timestamp, K::I32)}};

const Desc kRelaysAts{sizeof(RelaysReportAts),
                      {F(RelaysReportAts, status, K::U32), F(RelaysReportAts, isGone, K::Bool),
                       rec("state", offsetof(RelaysReportAts, state), &kAtsState),
                       F(RelaysReportAts, priorLine, K::U32), F(RelaysReportAts, swIsNew, K::Bool),
                       F(RelaysReportAts, timestamp, K::I32)}};

// Each count field is listed before its array, so a dump shows the count first. When filling, the
// array's length sets the count only if the count is not named in the object.
const Desc kRelaysPdu{sizeof(RelaysReportPdu),
                      {str("name", offsetof(RelaysReportPdu, name), sizeof(RelaysReportPdu::name)),
                       F(RelaysReportPdu, bankNum, K::U8),
                       arr("banks", offsetof(RelaysReportPdu, banks), &kRelaysBank, kRelaysMaxBanks, "bankNum",
                           offsetof(RelaysReportPdu, bankNum)),
                       F(RelaysReportPdu, phaseNum, K::U8),
                       arr("phases", offsetof(RelaysReportPdu, phases), &kRelaysPhase, kRelaysMaxPhases, "phaseNum",
                           offsetof(RelaysReportPdu, phaseNum)),
                       F(RelaysReportPdu, pTotal, K::F32),
                       F(RelaysReportPdu, totalReactivePower, K::F32),
                       F(RelaysReportPdu, totalApparentPower, K::F32),
                       F(RelaysReportPdu, energyIsValid, K::Bool),
                       F(RelaysReportPdu, totalPowerIsPartial, K::Bool),
                       F(RelaysReportPdu, totalPowerIsLost, K::Bool),
                       F(RelaysReportPdu, totalActiveEnergy, K::U32),
                       F(RelaysReportPdu, totalReactiveEnergy, K::U32),
                       F(RelaysReportPdu, totalApparentEnergy, K::U32),
                       F(RelaysReportPdu, loadNum, K::U8),
                       arr("loads", offsetof(RelaysReportPdu, loads), &kRelaysLoad, kRelaysMaxLoads, "loadNum",
                           offsetof(RelaysReportPdu, loadNum)),
                       F(RelaysReportPdu, mdu_sw_the_same, K::Bool),
                       F(RelaysReportPdu, mdu_sw_is_new, K::Bool),
                       F(RelaysReportPdu, hasInternalAts, K::Bool),
                       rec("internalAts", offsetof(RelaysReportPdu, internalAts), &kRelaysAts)}};

const Desc kRelays{
    sizeof(RelaysReport),
    {F(RelaysReport, num, K::U8),
     arr("pdu", offsetof(RelaysReport, pdu), &kRelaysPdu, kRelaysMaxUnits, "num", offsetof(RelaysReport, num)),
     F(RelaysReport, lastTimeUpdated, K::I32), F(RelaysReport, lastTimeRequested, K::I32)}};

// --- inputs ---------------------------------------------------------------

const Desc kInputsOb{sizeof(InputsReportOnboard),
                     common(0,
                            {F(InputsReportOnboard, type, K::U32), F(InputsReportOnboard, state, K::U32),
                             F(InputsReportOnboard, hitDetected, K::Bool)})};

// Both descs cover the din record's value; the din's type decides which one applies.
const Desc kDinLevel{sizeof(InputsReportDin), {num("level", offsetof(InputsReportDin, value.level), K::U8)}};
const Desc kDinHts1{sizeof(InputsReportDin),
                    {num("temperature", offsetof(InputsReportDin, value.hts1.temperature), K::F32),
                     num("humidity", offsetof(InputsReportDin, value.hts1.humidity), K::F32),
                     num("dataTimestamp", offsetof(InputsReportDin, value.hts1.dataTimestamp), K::I32)}};

// An HTS1 type continues with temperature, humidity and timestamp; any other type continues with
// level alone.
const Desc kInputsDin{
    sizeof(InputsReportDin), common(0, {F(InputsReportDin, type, K::U32), F(InputsReportDin, state, K::U32)}),
    [](const uint8_t* r) {
        return u32At(r, offsetof(InputsReportDin, type)) == INPUT_DIN_TYPE_HTS1 ? &kDinHts1 : &kDinLevel;
    }};

const Desc kInputsAin{
    sizeof(InputsReportAin),
    common(0,
           {F(InputsReportAin, type, K::U32), F(InputsReportAin, value, K::F32), F(InputsReportAin, state, K::U32)})};

const Desc kInputs{sizeof(InputsReport),
                   {F(InputsReport, obNumber, K::U8), F(InputsReport, dinNumber, K::U8),
                    F(InputsReport, ainNumber, K::U8), F(InputsReport, lastTimeUpdated, K::I32),
                    arr("onboards", offsetof(InputsReport, onboards), &kInputsOb, kInputsMaxOnboard, "obNumber",
                        offsetof(InputsReport, obNumber)),
                    arr("dins", offsetof(InputsReport, dins), &kInputsDin, kInputsMaxDin, "dinNumber",
                        offsetof(InputsReport, dinNumber)),
                    arr("ains", offsetof(InputsReport, ains), &kInputsAin, kInputsMaxAin, "ainNumber",
                        offsetof(InputsReport, ainNumber))}};

// --- external devices -----------------------------------------------------

#define P(member) (offsetof(ExtdevReportEntry, part) + offsetof(ExtdevReportTypePart, member))
// Builds a field inside an external device's type part, with its offset counted from the start of
// the entry.
#define PF(name, member, kind) num(name, P(member), kind)

// Every type-part desc has the size of a whole entry because its offsets are taken from the
// entry's start.
const Desc kThermometer{sizeof(ExtdevReportEntry), {PF("temperature", thermometer.temperature, K::F32)}};

const Desc kConditioner{
    sizeof(ExtdevReportEntry),
    {PF("model", conditioner.model, K::U8), PF("alarms", conditioner.alarms, K::U32),
     PF("temp0500", conditioner.temp0500, K::I32), PF("temp0502", conditioner.temp0502, K::I32),
     PF("temp0503", conditioner.temp0503, K::I32), PF("value0504", conditioner.value0504, K::U16),
     PF("statusFlag0", conditioner.statusFlags[0], K::U8), PF("statusFlag1", conditioner.statusFlags[1], K::U8),
     PF("statusFlag2", conditioner.statusFlags[2], K::U8), PF("statusFlag3", conditioner.statusFlags[3], K::U8),
     PF("returnAirTemp", conditioner.returnAirTemp, K::I32), PF("supplyAirTemp", conditioner.supplyAirTemp, K::I32),
     PF("returnAirHum", conditioner.returnAirHum, K::I32)}};

const Desc kThermostat{
    sizeof(ExtdevReportEntry),
    {PF("t1", thermostat.t1, K::F32), PF("t1State", thermostat.t1State, K::U8), PF("t2", thermostat.t2, K::F32),
     PF("t2State", thermostat.t2State, K::U8), PF("thTemp", thermostat.thTemp, K::F32),
     PF("thHumid", thermostat.thHumid, K::F32), PF("thState", thermostat.thState, K::U8),
     PF("extTemp", thermostat.extTemp, K::F32), PF("extState", thermostat.extState, K::U8),
     PF("extConfigured", thermostat.extConfigured, K::Bool), PF("intTemp", thermostat.intTemp, K::F32),
     PF("relay1", thermostat.relay1, K::Bool), PF("relay2", thermostat.relay2, K::Bool),
     PF("relay3", thermostat.relay3, K::Bool), PF("alarms", thermostat.alarms, K::U32)}};

const Desc kLock{
    sizeof(ExtdevReportEntry),
    {PF("lastFailedCard", lock.lastFailedCard, K::U64), PF("lastFailedCardType", lock.lastFailedCardType, K::U32),
     PF("lastSwipedCard", lock.lastSwipedCard, K::U64), PF("lastSwipedCardType", lock.lastSwipedCardType, K::U32),
     PF("lastSwipedCardTimestamp", lock.lastSwipedCardTimestamp, K::I32),
     PF("lastSwipedCardSuccess", lock.lastSwipedCardSuccess, K::Bool),
     PF("lastUnlockTimestamp", lock.lastUnlockTimestamp, K::I32),
     PF("lastOpenTimestamp", lock.lastOpenTimestamp, K::I32), PF("dataTimestamp", lock.dataTimestamp, K::I32),
     PF("notSupported", lock.notSupported, K::Bool), PF("error", lock.error, K::U8),
     PF("lockStatus", lock.lockStatus, K::U8), PF("lockOpen", lock.lockOpen, K::U8),
     PF("doorhubUri", lock.doorhubUri, K::I32)}};

const Desc kFlood{
    sizeof(ExtdevReportEntry),
    {PF("floodDetected", flood.floodDetected, K::Bool), PF("alarmDetected", flood.alarmDetected, K::Bool)}};

// The switch's state is flattened into the device: "state" is the device's own.
const Desc kAts{sizeof(ExtdevReportEntry), [] {
                    // AtsState's fields are copied with their offsets moved into the device's
                    // ats.state. kAtsState is defined earlier in this file, so its field list is
                    // already built when this runs.
                    std::vector<Field> f{PF("priorLine", ats.priorLine, K::U32)};
                    for (Field x : kAtsState.fields) {
                        x.offset += P(ats.state);
                        f.push_back(x);
                    }
                    return f;
                }()};

const Desc kExpDin{sizeof(ExpanderDinReport),
                   common(0,
                          {F(ExpanderDinReport, type, K::U32), F(ExpanderDinReport, state, K::U32),
                           F(ExpanderDinReport, level, K::U8)})};
const Desc kExpAin{sizeof(ExpanderAinReport),
                   common(0,
                          {F(ExpanderAinReport, type, K::U32), F(ExpanderAinReport, value, K::F32),
                           F(ExpanderAinReport, state, K::U32)})};
const Desc kExpDout{sizeof(ExpanderDoutReport),
                    common(0,
                           {F(ExpanderDoutReport, type, K::U32), F(ExpanderDoutReport, level, K::U8),
                            F(ExpanderDoutReport, state, K::U32)})};

// Each expander model keeps its inputs at its own place and with its own capacity (4, 16 or 8
// dins). All three models count their dins in the shared expander.dinNumber that kExpander fills.
const Desc kExpanderM0{sizeof(ExtdevReportEntry),
                       {arr("dins", P(expander.m0.dins), &kExpDin, 4, "dinNumber", P(expander.dinNumber)),
                        PF("ainNumber", expander.m0.ainNumber, K::U8),
                        arr("ains", P(expander.m0.ains), &kExpAin, 6, "ainNumber", P(expander.m0.ainNumber)),
                        PF("doutNumber", expander.m0.doutNumber, K::U8),
                        arr("douts", P(expander.m0.douts), &kExpDout, 4, "doutNumber", P(expander.m0.doutNumber))}};
const Desc kExpanderM1{sizeof(ExtdevReportEntry),
                       {arr("dins", P(expander.m1.dins), &kExpDin, 16, "dinNumber", P(expander.dinNumber))}};
const Desc kExpanderM2{sizeof(ExtdevReportEntry),
                       {arr("dins", P(expander.m2.dins), &kExpDin, 8, "dinNumber", P(expander.dinNumber)),
                        PF("doutNumber", expander.m2.doutNumber, K::U8),
                        arr("douts", P(expander.m2.douts), &kExpDout, 8, "doutNumber", P(expander.m2.doutNumber))}};

// The model picks the continuation. An unknown model stops after model and dinNumber, and any
// other member then fails as unknown.
const Desc kExpander{sizeof(ExtdevReportEntry),
                     {PF("model", expander.model, K::U32), PF("dinNumber", expander.dinNumber, K::U8)},
                     [](const uint8_t* r) -> const Desc* {
                         switch (u32At(r, P(expander.model))) {
                         case EXPANDER_MODEL_EXMIX14: return &kExpanderM0;
                         case EXPANDER_MODEL_EXDIN16: return &kExpanderM1;
                         case EXPANDER_MODEL_EXDIO08: return &kExpanderM2;
                         default: return nullptr;
                         }
                     }};

// values holds exactly 100 entries. Filling writes only the ones given, and dumping always lists
// all 100.
const Desc kMpydev{sizeof(ExtdevReportEntry),
                   {str("text1", P(mpydev.text1), sizeof(MpydevReport_t::text1)),
                    str("text2", P(mpydev.text2), sizeof(MpydevReport_t::text2)),
                    Field{"values", P(mpydev.values), K::U32Arr, 100}}};

// enabled comes first, followed by the common input fields placed at the offset of the door's
// common member.
const Desc kDoorhubDoor{sizeof(DoorhubReportDoor), [] {
                            std::vector<Field> f{F(DoorhubReportDoor, enabled, K::Bool)};
                            auto c = common(offsetof(DoorhubReportDoor, common),
                                            {F(DoorhubReportDoor, doorTemplate, K::U32),
                                             F(DoorhubReportDoor, open, K::Bool), F(DoorhubReportDoor, lost, K::Bool)});
                            f.insert(f.end(), c.begin(), c.end());
                            return f;
                        }()};

const Desc kDoorhubSensor{
    sizeof(DoorhubReportSensor), [] {
        std::vector<Field> f{F(DoorhubReportSensor, enabled, K::Bool)};
        auto c = common(offsetof(DoorhubReportSensor, common),
                        {F(DoorhubReportSensor, sensorTemplate, K::U32), F(DoorhubReportSensor, lost, K::Bool),
                         F(DoorhubReportSensor, temp, K::F32), F(DoorhubReportSensor, humid, K::U16),
                         F(DoorhubReportSensor, tempState, K::U32), F(DoorhubReportSensor, thState, K::U32)});
        f.insert(f.end(), c.begin(), c.end());
        return f;
    }()};

// sensors has no count member, so a dump always shows all 3 entries, whatever filling wrote.
const Desc kDoorhub{
    sizeof(ExtdevReportEntry),
    {rec("door", P(doorhub.door), &kDoorhubDoor), rec("internalNTC", P(doorhub.internalNTC), &kDoorhubSensor),
     arr("sensors", P(doorhub.sensors), &kDoorhubSensor, 3), PF("doorIndication", doorhub.doorIndication, K::U32),
     PF("sensorsStatus", doorhub.sensorsStatus, K::U32), PF("powerStatus", doorhub.powerStatus, K::U32),
     str("swVersion", P(doorhub.swVersion), sizeof(DoorhubReport::swVersion)),
     PF("dataTimestamp", doorhub.dataTimestamp, K::I32)}};

// Every entry dumps its shared head. The type then picks the part that follows, so the
// type-specific members are accepted only once type has been filled.
const Desc kExtdevEntry{sizeof(ExtdevReportEntry),
                        {str("name", offsetof(ExtdevReportEntry, name), sizeof(ExtdevReportEntry::name)),
                         F(ExtdevReportEntry, status, K::U32), F(ExtdevReportEntry, group, K::U32),
                         F(ExtdevReportEntry, type, K::U32), F(ExtdevReportEntry, state, K::U32),
                         F(ExtdevReportEntry, bus, K::U32), F(ExtdevReportEntry, isMonitoring, K::Bool),
                         F(ExtdevReportEntry, uri, K::U16)},
                        [](const uint8_t* r) -> const Desc* {
                            switch (u32At(r, offsetof(ExtdevReportEntry, type))) {
                            case DEVICE_TYPE_THERMOMETER: return &kThermometer;
                            case DEVICE_TYPE_CONDITIONER: return &kConditioner;
                            case DEVICE_TYPE_THERMOSTAT: return &kThermostat;
                            case DEVICE_TYPE_CARD_LOCK: return &kLock;
                            case DEVICE_TYPE_FLOOD: return &kFlood;
                            case DEVICE_TYPE_ATS: return &kAts;
                            case DEVICE_TYPE_EXPANDER: return &kExpander;
                            case DEVICE_TYPE_SCRIPT: return &kMpydev;
                            case DEVICE_TYPE_DOORHUB: return &kDoorhub;
                            default: return nullptr;  // energy meter, keypad: no type part
                            }
                        }};

const Desc kExtdev{sizeof(ExtdevReport),
                   {F(ExtdevReport, num, K::U8),
                    arr("device", offsetof(ExtdevReport, device), &kExtdevEntry, kExtdevMaxDevices, "num",
                        offsetof(ExtdevReport, num)),
                    F(ExtdevReport, lastTimeUpdated, K::I32), F(ExtdevReport, lastTimeRequested, K::I32)}};

#undef PF
#undef P

// --- guard, USB -----------------------------------------------------------

const Desc kGuard{sizeof(GuardReport),
                  {F(GuardReport, statusPrev, K::U32), F(GuardReport, status, K::U32),
                   F(GuardReport, alarmIsOn, K::Bool), F(GuardReport, entranceTriggered, K::Bool),
                   F(GuardReport, guardIsOn, K::Bool), F(GuardReport, guardIsOnPrev, K::Bool),
                   F(GuardReport, lastTimeUpdated, K::I32), F(GuardReport, lastTimeRequested, K::I32)}};

const Desc kUsbCamera{sizeof(UsbReportCamera),
                      {F(UsbReportCamera, portIdx, K::U8), F(UsbReportCamera, maxResolution, K::U32)}};

const Desc kUsb{
    sizeof(UsbReport),
    {F(UsbReport, num, K::U8),
     arr("cameras", offsetof(UsbReport, cameras), &kUsbCamera, kUsbMaxCameras, "num", offsetof(UsbReport, num)),
     F(UsbReport, lastTimeUpdated, K::I32), F(UsbReport, lastTimeRequested, K::I32)}};

#undef F

// Kinds without a table give null. recordSize then returns 0, fromJson reports an unknown kind and
// toJson returns null.
const Desc* descOf(ReportType_t kind)
{
    switch (kind) {
    case REPORT_TYPE_RELAYS: return &kRelays;
    case REPORT_TYPE_INPUTS: return &kInputs;
    case REPORT_TYPE_EXTDEV: return &kExtdev;
    case REPORT_TYPE_USB: return &kUsb;
    case REPORT_TYPE_GUARD: return &kGuard;
    default: return nullptr;
    }
}

// --- JSON to bytes ---------------------------------------------------------

struct Filler {
    // Holds only the first failure. Later messages from enclosing calls are dropped, so the
    // innermost path is the one reported.
    std::string error;

    // Always returns false, so a caller can write return fail(...).
    bool fail(const std::string& path, const std::string& what)
    {
        if (error.empty()) {
            error = path + ": " + what;
        }
        return false;
    }

    // Accepts true and false as 1 and 0, or a whole number inside [lo, hi]. For U8, 3.5 fails as
    // not whole and 256 fails as out of range. The bounds appear in the message.
    bool integer(const cJSON* v, const std::string& path, double lo, double hi, double* out)
    {
        double d;
        if (cJSON_IsBool(v)) {
            d = cJSON_IsTrue(v) ? 1 : 0;
        } else if (cJSON_IsNumber(v)) {
            d = v->valuedouble;
        } else {
            return fail(path, "expected a number");
        }
        if (d != std::floor(d) || d < lo || d > hi) {
            return fail(path,
                        "expected a whole number from " + std::to_string(static_cast<long long>(lo)) + " to " +
                            std::to_string(static_cast<unsigned long long>(hi)));
        }
        *out = d;
        return true;
    }

    bool scalar(const Field& f, const cJSON* v, uint8_t* base, const std::string& path)
    {
        uint8_t* p = base + f.offset;
        double d = 0;
        switch (f.kind) {
        case K::U8:
        case K::Bool:
            // A Bool takes any value from 0 to 255, not just 0 and 1. Dumping prints such values
            // as numbers, so they read back unchanged.
            if (!integer(v, path, 0, 255, &d)) return false;
            *p = static_cast<uint8_t>(d);
            return true;
        case K::U16: {
            if (!integer(v, path, 0, 65535, &d)) return false;
            const uint16_t x = static_cast<uint16_t>(d);
            std::memcpy(p, &x, sizeof x);
            return true;
        }
        case K::U32: {
            if (!integer(v, path, 0, 4294967295.0, &d)) return false;
            const uint32_t x = static_cast<uint32_t>(d);
            std::memcpy(p, &x, sizeof x);
            return true;
        }
        case K::I32: {
            if (!integer(v, path, -2147483648.0, 2147483647.0, &d)) return false;
            const int32_t x = static_cast<int32_t>(d);
            std::memcpy(p, &x, sizeof x);
            return true;
        }
        case K::F32: {
            // Only a JSON number is accepted, not a bool. The double is narrowed to float.
            if (!cJSON_IsNumber(v)) return fail(path, "expected a number");
            const float x = static_cast<float>(v->valuedouble);
            std::memcpy(p, &x, sizeof x);
            return true;
        }
        // A numeric value is limited to 2^53, the largest range in which a double holds every
        // whole number. Larger values must come as text.
        case K::U64: {
            // Card numbers may pass 2^53: a decimal text keeps them exact.
            uint64_t x = 0;
            if (cJSON_IsString(v)) {
                char* end = nullptr;
                errno = 0;
                x = std::strtoull(v->valuestring, &end, 10);
                // Text with no digits, trailing characters, a leading minus sign or overflow past
                // 64 bits is rejected. strtoull would otherwise wrap a negative number to a large
                // one.
                if (errno || end == v->valuestring || *end || v->valuestring[0] == '-') {
                    return fail(path, "expected a decimal number");
                }
            } else {
                if (!integer(v, path, 0, 9007199254740992.0, &d)) return false;
                x = static_cast<uint64_t>(d);
            }
            std::memcpy(p, &x, sizeof x);
            return true;
        }
        case K::Str: {
            if (!cJSON_IsString(v)) return fail(path, "expected a text");
            const size_t n = std::strlen(v->valuestring);
            // A text exactly f.size bytes long is accepted and leaves no terminator. Dumping
            // bounds it with strnlen, so it still reads back.
            if (n > f.size) return fail(path, "longer than " + std::to_string(f.size) + " bytes");
            // Clears the whole field first, so a shorter text does not keep the tail of an earlier
            // one.
            std::memset(p, 0, f.size);
            std::memcpy(p, v->valuestring, n);
            return true;
        }
        case K::U32Arr: {
            if (!cJSON_IsArray(v)) return fail(path, "expected a list");
            // Only the given values are written, at 4-byte steps; the positions after them keep
            // their bytes.
            if (static_cast<size_t>(cJSON_GetArraySize(v)) > f.size) {
                return fail(path, "more than " + std::to_string(f.size) + " values");
            }
            size_t i = 0;
            for (const cJSON* e = v->child; e; e = e->next, ++i) {
                if (!integer(e, path + "[" + std::to_string(i) + "]", 0, 4294967295.0, &d)) return false;
                const uint32_t x = static_cast<uint32_t>(d);
                std::memcpy(p + 4 * i, &x, sizeof x);
            }
            return true;
        }
        // Rec and Arr never arrive here, because record handles them itself.
        default: return false;
        }
    }

    // Patches bytes after all named fields are filled. {"at":4,"hex":"01 02:ff"} writes 01, 02 and
    // ff at bytes 4 to 6, skipping the spaces and colons.
    bool raw(const cJSON* v, uint8_t* base, size_t size, const std::string& path)
    {
        if (!cJSON_IsArray(v)) return fail(path, "expected a list of {\"at\", \"hex\"}");
        for (const cJSON* e = v->child; e; e = e->next) {
            const cJSON* at = cJSON_GetObjectItemCaseSensitive(e, "at");
            const cJSON* hex = cJSON_GetObjectItemCaseSensitive(e, "hex");
            double off = 0;
            // If at is present but invalid, integer has already recorded its own message, which
            // wins. This message shows only when at is missing.
            if (!at || !integer(at, path + ".at", 0, static_cast<double>(size), &off)) {
                return fail(path, "\"at\" missing or outside the record");
            }
            if (!cJSON_IsString(hex)) return fail(path, "\"hex\" missing");
            std::vector<uint8_t> bytes;
            int nibble = -1;
            for (const char* c = hex->valuestring; *c; ++c) {
                if (*c == ' ' || *c == ':') continue;
                int x;
                if (*c >= '0' && *c <= '9')
                    x = *c - '0';
                else if (*c >= 'a' && *c <= 'f')
                    x = *c - 'a' + 10;
                else if (*c >= 'A' && *c <= 'F')
                    x = *c - 'A' + 10;
                else
                    return fail(path, "\"hex\" holds a character that is not a hex digit");
                if (nibble < 0) {
                    nibble = x;
                } else {
                    bytes.push_back(static_cast<uint8_t>(nibble * 16 + x));
                    nibble = -1;
                }
            }
            if (nibble >= 0) return fail(path, "\"hex\" has an odd number of digits");
            // at may equal size only when the hex is empty; any byte past the end fails.
            if (static_cast<size_t>(off) + bytes.size() > size) return fail(path, "bytes run past the record");
            std::memcpy(base + static_cast<size_t>(off), bytes.data(), bytes.size());
        }
        return true;
    }

    // Members missing from the object leave their bytes as they were. fromJson has zeroed the
    // whole record beforehand.
    bool record(const Desc& desc, const cJSON* obj, uint8_t* base, const std::string& path)
    {
        if (!cJSON_IsObject(obj)) return fail(path, "expected an object");
        // Every member name that matched a field anywhere in the desc chain. Members of a variant
        // that was not picked stay out of it and fail below.
        std::set<std::string> used;
        // Counts named in the object win over the length of their list.
        std::vector<const Field*> lists;
        // The variant reads bytes that this pass has just filled, so a selector such as type takes
        // effect whatever its position in the object.
        for (const Desc* d = &desc; d; d = d->variant ? d->variant(base) : nullptr) {
            for (const Field& f : d->fields) {
                const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, f.name);
                if (!v) continue;
                used.insert(f.name);
                const std::string at = path + "." + f.name;
                if (f.kind == K::Rec) {
                    if (!record(*f.sub, v, base + f.offset, at)) return false;
                } else if (f.kind == K::Arr) {
                    if (!cJSON_IsArray(v)) return fail(at, "expected a list");
                    const size_t n = static_cast<size_t>(cJSON_GetArraySize(v));
                    if (n > f.count) return fail(at, "more than " + std::to_string(f.count) + " entries");
                    size_t i = 0;
                    for (const cJSON* e = v->child; e; e = e->next, ++i) {
                        // Entry i starts at i times the entry record's size.
                        if (!record(*f.sub, e, base + f.offset + i * f.sub->size, at + "[" + std::to_string(i) + "]")) {
                            return false;
                        }
                    }
                    // With "banks":[{},{}] and no "bankNum", bankNum becomes 2; with "bankNum":5
                    // also given, it stays 5.
                    if (f.countName && !cJSON_GetObjectItemCaseSensitive(obj, f.countName)) {
                        base[f.countOffset] = static_cast<uint8_t>(n);
                    }
                } else if (!scalar(f, v, base, at)) {
                    return false;
                }
            }
        }
        const cJSON* rawItem = cJSON_GetObjectItemCaseSensitive(obj, "raw");
        for (const cJSON* m = obj->child; m; m = m->next) {
            // At the top level, "report" is skipped. It is the kind name that toJson writes, so a
            // dumped object can be read back in.
            if (m == rawItem || (path.empty() && std::strcmp(m->string, "report") == 0)) continue;
            if (!used.count(m->string)) {
                return fail(path + "." + m->string, "no such member here");
            }
        }
        // Raw patches come last, after the variant was chosen. Bytes they put in a selector
        // therefore do not change which fields were accepted.
        return !rawItem || raw(rawItem, base, desc.size, path + ".raw");
    }
};

// --- bytes to JSON ---------------------------------------------------------

cJSON* floatNumber(float f)
{
    // The shortest decimal that reads back as the same float, so 23.5 and 0.1
    // print as such rather than as their double expansions.
    char text[32];
    // Tries 1 to 9 significant digits; 9 always reproduce a float exactly. For 0.1f, "%.1g" gives
    // "0.1", which reads back as the same float, so the loop stops there.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(f));
        if (std::strtof(text, nullptr) == f) break;
    }
    // The chosen text is read back as a double, so cJSON prints the short form.
    return cJSON_CreateNumber(std::strtod(text, nullptr));
}

// Walks the same desc chain as filling. The variant reads the bytes being dumped, so each entry
// shows the part its own type selects.
void dumpRecord(const Desc& desc, const uint8_t* base, cJSON* obj)
{
    for (const Desc* d = &desc; d; d = d->variant ? d->variant(base) : nullptr) {
        for (const Field& f : d->fields) {
            const uint8_t* p = base + f.offset;
            cJSON* v = nullptr;
            switch (f.kind) {
            case K::U8: v = cJSON_CreateNumber(*p); break;
            // Values above 1 are printed as numbers rather than forced to true, so they survive a
            // round trip.
            case K::Bool: v = *p <= 1 ? cJSON_CreateBool(*p) : cJSON_CreateNumber(*p); break;
            case K::U16: {
                uint16_t x;
                std::memcpy(&x, p, 2);
                v = cJSON_CreateNumber(x);
                break;
            }
            case K::U32: {
                uint32_t x;
                std::memcpy(&x, p, 4);
                v = cJSON_CreateNumber(x);
                break;
            }
            case K::I32: {
                int32_t x;
                std::memcpy(&x, p, 4);
                v = cJSON_CreateNumber(x);
                break;
            }
            case K::F32: {
                float x;
                std::memcpy(&x, p, 4);
                v = floatNumber(x);
                break;
            }
            case K::U64: {
                uint64_t x;
                std::memcpy(&x, p, 8);
                // Above 2^53, a number would lose precision in JSON, so the value is written as
                // decimal text, which the U64 fill path accepts.
                v = x <= (1ull << 53) ? cJSON_CreateNumber(static_cast<double>(x))
                                      : cJSON_CreateString(std::to_string(x).c_str());
                break;
            }
            case K::Str:
                v = cJSON_CreateString(
                    std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size))
                        .c_str());
                break;
            case K::U32Arr: {
                v = cJSON_CreateArray();
                for (size_t i = 0; i < f.size; ++i) {
                    uint32_t x;
                    std::memcpy(&x, p + 4 * i, 4);
                    cJSON_AddItemToArray(v, cJSON_CreateNumber(x));
                }
                break;
            }
            case K::Rec:
                v = cJSON_CreateObject();
                dumpRecord(*f.sub, p, v);
                break;
            case K::Arr: {
                v = cJSON_CreateArray();
                // The count byte is capped at the capacity; a bankNum of 200, for example, still
                // dumps at most kRelaysMaxBanks entries. Arrays without a count member always dump
                // in full.
                const size_t n = f.countName ? std::min<size_t>(base[f.countOffset], f.count) : f.count;
                for (size_t i = 0; i < n; ++i) {
                    cJSON* e = cJSON_CreateObject();
                    dumpRecord(*f.sub, p + i * f.sub->size, e);
                    cJSON_AddItemToArray(v, e);
                }
                break;
            }
            }
            // Members are added in field order, so the head comes before the variant's fields.
            cJSON_AddItemToObject(obj, f.name, v);
        }
    }
}

}  // namespace

// Matches the name against each kind's string. A null or unknown name returns false and leaves
// *kind untouched.
bool kindFromName(const char* name, ReportType_t* kind)
{
    for (uint32_t k = 0; k < REPORT_TYPE_COUNT; ++k) {
        if (name && std::strcmp(name, reportTypeToString(static_cast<ReportType_t>(k))) == 0) {
            *kind = static_cast<ReportType_t>(k);
            return true;
        }
    }
    return false;
}

size_t recordSize(ReportType_t kind)
{
    const Desc* d = descOf(kind);
    return d ? d->size : 0;
}

std::string fromJson(ReportType_t kind, const cJSON* object, std::vector<uint8_t>* rec)
{
    const Desc* d = descOf(kind);
    if (!d) {
        return "unknown report kind";
    }
    // Zeroes the record first, so every member absent from the object ends up 0.
    rec->assign(d->size, 0);
    Filler f;
    // On failure, rec keeps whatever was filled before the error.
    f.record(*d, object, rec->data(), "");
    // Paths are built with a leading dot from the empty root path. For example, ".pdu[0].name:
    // ..." is returned as "pdu[0].name: ...".
    if (!f.error.empty() && f.error[0] == '.') {
        f.error.erase(0, 1);
    }
    // Empty on success, otherwise the first error.
    return f.error;
}

cJSON* toJson(ReportType_t kind, const uint8_t* rec)
{
    const Desc* d = descOf(kind);
    if (!d) {
        return nullptr;
    }
    cJSON* obj = cJSON_CreateObject();
    // The kind goes first as "report". record skips that member at the top level, so the output
    // can be fed back to fromJson.
    cJSON_AddStringToObject(obj, "report", reportTypeToString(kind));
    dumpRecord(*d, rec, obj);
    return obj;
}

}  // namespace reportfixture
