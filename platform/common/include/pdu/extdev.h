// The external-devices report (kind 2, written by extdevd): one 832-byte
// entry per enabled device that is not a keypad panel, packed in settings
// order (readers find a device by its uri), and the texts and values the
// readers take from an entry.
//
// Layout: little-endian, bool one byte, enums and time values 32-bit. The
// type part at offset 48 is a union of the drivers' layouts; bytes a type
// does not use are zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/ats.h"
#include "pdu/reports.h"
#include "pdu/sensors.h"
#include "pdu/status.h"

constexpr int kExtdevMaxDevices = 50;
constexpr size_t kExtdevTypePartSize = 784;

enum ExpanderType_t : uint32_t {
    EXPANDER_MODEL_EXMIX14 = 0,  // 4 digital, 6 analog inputs, 4 outputs
    EXPANDER_MODEL_EXDIN16 = 1,  // 16 digital inputs
    EXPANDER_MODEL_EXDIO08 = 2,  // 8 digital inputs, 8 outputs
};

enum DoorhubSensorTemplate_t : uint32_t {
    DOORHUB_SENSOR_DISABLED = 0,
    DOORHUB_SENSOR_NTC = 1,
    DOORHUB_SENSOR_HTS1 = 2,
    DOORHUB_SENSOR_TS1 = 3,
};

enum RfidCardType_t : uint32_t {
    RFID_CARD_NONE = 0,
    RFID_CARD_MIFARE_CLASSIC = 1,
    RFID_CARD_MIFARE_PLUS = 2,
    RFID_CARD_EM_MARINE = 3,
    RFID_CARD_HID_PROX = 4,
};

#pragma pack(push, 4)

// --- type parts; offsets in the asserts are from the start of the entry ---

struct ThermometerReport_t {  // type 0
    float temperature;        // degrees Celsius; 0 while lost or starting
};

struct ConditionerReport_t {  // type 2
    uint8_t model;            // 0 or 1
    uint8_t pad0[3];
    uint32_t alarms;         // model 0 bits 0-15, model 1 bits 0-31
    int32_t temp0500;        // model 0: indoor, tenths of a degree
    int32_t temp0502;        // model 0: condenser
    int32_t temp0503;        // model 0: evaporator
    uint16_t value0504;      // model 0
    uint8_t statusFlags[4];  // 0 or 1 each
    uint8_t pad1[2];
    int32_t returnAirTemp;  // model 1, tenths of a degree
    int32_t supplyAirTemp;
    int32_t returnAirHum;  // tenths of a percent RH
};
static_assert(sizeof(ConditionerReport_t) == 40);

struct ThermostatReport_t {  // type 3
    float t1;
    uint8_t t1State;
    uint8_t pad0[3];
    float t2;
    uint8_t t2State;
    uint8_t pad1[3];
    float thTemp;
    float thHumid;
    uint8_t thState;
    uint8_t pad2[3];
    float extTemp;
    uint8_t extState;
    uint8_t extConfigured;
    uint8_t pad3[2];
    float intTemp;
    uint8_t relay1;  // fan
    uint8_t relay2;  // heater
    uint8_t relay3;  // active (the controller is regulating)
    uint8_t pad4;
    uint32_t alarms;  // register 24 high half, 25 low half
};
static_assert(sizeof(ThermostatReport_t) == 48);

struct CardLockReport {           // type 4
    uint64_t lastFailedCard;      // 0 none
    uint32_t lastFailedCardType;  // RfidCardType_t
    uint8_t pad0[4];
    uint64_t lastSwipedCard;
    uint32_t lastSwipedCardType;
    int32_t lastSwipedCardTimestamp;
    uint8_t lastSwipedCardSuccess;
    uint8_t pad1[3];
    int32_t lastUnlockTimestamp;
    int32_t lastOpenTimestamp;
    int32_t dataTimestamp;
    uint8_t notSupported;
    uint8_t error;       // card counts differ from the card list
    uint8_t lockStatus;  // 1 mode 1, 2 mode 3, 3 modes 2 and 4, 0 mode 0
    uint8_t lockOpen;    // 1 in modes 3 and 4
    int32_t doorhubUri;  // negative: stand-alone lock
};
static_assert(sizeof(CardLockReport) == 56);

struct FloodReport_t {  // type 6
    uint8_t floodDetected;
    uint8_t alarmDetected;
};

struct AtsReport_t {     // type 7
    uint32_t priorLine;  // AtsPriorityLine_t of the configuration in force
    AtsState state;      // uptime not reported (0)
};
static_assert(sizeof(AtsReport_t) == 36);

// One listed expander input or output: an InputCommon head and the kind's tail.
struct ExpanderDinReport {
    InputCommon common;
    uint32_t type;   // InputDinType_t
    uint32_t state;  // DinState_t
    uint8_t level;
    uint8_t pad0[3];
};
static_assert(sizeof(ExpanderDinReport) == 48);

struct ExpanderAinReport {
    InputCommon common;
    uint32_t type;   // InputAinType_t
    float value;     // mA
    uint32_t state;  // AinState_t
};
static_assert(sizeof(ExpanderAinReport) == 48);

struct ExpanderDoutReport {
    InputCommon common;
    uint32_t type;  // InputDoutType_t
    uint8_t level;
    uint8_t pad0[3];
    uint32_t state;
};
static_assert(sizeof(ExpanderDoutReport) == 48);
static_assert(offsetof(ExpanderDoutReport, level) == 40);
static_assert(offsetof(ExpanderDoutReport, state) == 44);

struct ExpanderReport_t {  // type 8; the lists after dinNumber depend on the model
    uint32_t model;        // ExpanderType_t
    uint8_t dinNumber;
    uint8_t pad0[3];
    union {
        struct {
            ExpanderDinReport dins[4];
            uint8_t ainNumber;
            uint8_t pad1[3];
            ExpanderAinReport ains[6];
            uint8_t doutNumber;
            uint8_t pad2[3];
            ExpanderDoutReport douts[4];
        } m0;
        struct {
            ExpanderDinReport dins[16];
        } m1;
        struct {
            ExpanderDinReport dins[8];
            uint8_t doutNumber;
            uint8_t pad1[3];
            ExpanderDoutReport douts[8];
        } m2;
    };
};

struct MpydevReport_t {  // type 9
    char text1[128];     // NUL-padded; not terminated when 128 long
    char text2[128];
    uint32_t values[100];
};
static_assert(sizeof(MpydevReport_t) == 656);

using DoorhubReportCommon = InputCommon;

struct DoorhubReportDoor {
    uint8_t enabled;
    uint8_t pad0[3];
    DoorhubReportCommon common;
    uint32_t doorTemplate;  // 1 door_nc, 2 door_no
    uint8_t open;
    uint8_t lost;
    uint8_t pad1[2];
};
static_assert(sizeof(DoorhubReportDoor) == 48);
static_assert(offsetof(DoorhubReportDoor, common) == 4);
static_assert(offsetof(DoorhubReportDoor, doorTemplate) == 40);
static_assert(offsetof(DoorhubReportDoor, open) == 44);
static_assert(offsetof(DoorhubReportDoor, lost) == 45);

struct DoorhubReportSensor {
    uint8_t enabled;
    uint8_t pad0[3];
    DoorhubReportCommon common;
    uint32_t sensorTemplate;  // DoorhubSensorTemplate_t
    uint8_t lost;
    uint8_t pad1[3];
    float temp;      // degrees Celsius
    uint16_t humid;  // percent
    uint8_t pad2[2];
    uint32_t tempState;  // DeviceState_t
    uint32_t thState;    // DinState_t
};
static_assert(sizeof(DoorhubReportSensor) == 64);
static_assert(offsetof(DoorhubReportSensor, sensorTemplate) == 40);
static_assert(offsetof(DoorhubReportSensor, lost) == 44);
static_assert(offsetof(DoorhubReportSensor, temp) == 48);
static_assert(offsetof(DoorhubReportSensor, humid) == 52);
static_assert(offsetof(DoorhubReportSensor, tempState) == 56);
static_assert(offsetof(DoorhubReportSensor, thState) == 60);

struct DoorhubReport {  // type 10
    DoorhubReportDoor door;
    DoorhubReportSensor internalNTC;
    DoorhubReportSensor sensors[3];
    uint32_t doorIndication;  // 0-3
    uint32_t sensorsStatus;   // worst status of the enabled sensors
    uint32_t powerStatus;     // 3 until set by a script
    char swVersion[16];       // "%u.%u", empty when unknown
    uint8_t pad0[4];
    int32_t dataTimestamp;  // seconds of the last answer
};
static_assert(sizeof(DoorhubReport) == 340);

union ExtdevReportTypePart {
    uint8_t raw[kExtdevTypePartSize];
    ThermometerReport_t thermometer;
    ConditionerReport_t conditioner;
    ThermostatReport_t thermostat;
    CardLockReport lock;
    FloodReport_t flood;
    AtsReport_t ats;
    ExpanderReport_t expander;
    MpydevReport_t mpydev;
    DoorhubReport doorhub;
};
static_assert(sizeof(ExtdevReportTypePart) == kExtdevTypePartSize);

struct ExtdevReportEntry {
    char name[21];  // may be empty: readers use the default name
    uint8_t pad0[3];
    PduStatus_t status;
    uint32_t group;  // PduGroups_t
    uint32_t type;   // DeviceType_t
    uint32_t state;  // DeviceState_t
    uint32_t bus;    // SerialBus_t
    uint8_t isMonitoring;
    uint8_t pad1;
    SensorUri uri;
    ExtdevReportTypePart part;
};
static_assert(sizeof(ExtdevReportEntry) == 832);
static_assert(offsetof(ExtdevReportEntry, status) == 24);
static_assert(offsetof(ExtdevReportEntry, group) == 28);
static_assert(offsetof(ExtdevReportEntry, type) == 32);
static_assert(offsetof(ExtdevReportEntry, state) == 36);
static_assert(offsetof(ExtdevReportEntry, bus) == 40);
static_assert(offsetof(ExtdevReportEntry, isMonitoring) == 44);
static_assert(offsetof(ExtdevReportEntry, uri) == 46);
static_assert(offsetof(ExtdevReportEntry, part) == 48);

// Type-part offsets from the start of the entry, as the readers address them.
#define PDU_EXTDEV_AT(member) (offsetof(ExtdevReportEntry, part) + offsetof(ExtdevReportTypePart, member))
static_assert(PDU_EXTDEV_AT(conditioner.alarms) == 52);
static_assert(PDU_EXTDEV_AT(conditioner.temp0500) == 56);
static_assert(PDU_EXTDEV_AT(conditioner.temp0503) == 64);
static_assert(PDU_EXTDEV_AT(conditioner.value0504) == 68);
static_assert(PDU_EXTDEV_AT(conditioner.statusFlags) == 70);
static_assert(PDU_EXTDEV_AT(conditioner.returnAirTemp) == 76);
static_assert(PDU_EXTDEV_AT(conditioner.returnAirHum) == 84);
static_assert(PDU_EXTDEV_AT(thermostat.t1State) == 52);
static_assert(PDU_EXTDEV_AT(thermostat.t2) == 56);
static_assert(PDU_EXTDEV_AT(thermostat.t2State) == 60);
static_assert(PDU_EXTDEV_AT(thermostat.thTemp) == 64);
static_assert(PDU_EXTDEV_AT(thermostat.thHumid) == 68);
static_assert(PDU_EXTDEV_AT(thermostat.thState) == 72);
static_assert(PDU_EXTDEV_AT(thermostat.extTemp) == 76);
static_assert(PDU_EXTDEV_AT(thermostat.extState) == 80);
static_assert(PDU_EXTDEV_AT(thermostat.extConfigured) == 81);
static_assert(PDU_EXTDEV_AT(thermostat.intTemp) == 84);
static_assert(PDU_EXTDEV_AT(thermostat.relay1) == 88);
static_assert(PDU_EXTDEV_AT(thermostat.relay3) == 90);
static_assert(PDU_EXTDEV_AT(thermostat.alarms) == 92);
static_assert(PDU_EXTDEV_AT(lock.lastFailedCard) == 48);
static_assert(PDU_EXTDEV_AT(lock.lastFailedCardType) == 56);
static_assert(PDU_EXTDEV_AT(lock.lastSwipedCard) == 64);
static_assert(PDU_EXTDEV_AT(lock.lastSwipedCardType) == 72);
static_assert(PDU_EXTDEV_AT(lock.lastSwipedCardTimestamp) == 76);
static_assert(PDU_EXTDEV_AT(lock.lastSwipedCardSuccess) == 80);
static_assert(PDU_EXTDEV_AT(lock.lastUnlockTimestamp) == 84);
static_assert(PDU_EXTDEV_AT(lock.lastOpenTimestamp) == 88);
static_assert(PDU_EXTDEV_AT(lock.dataTimestamp) == 92);
static_assert(PDU_EXTDEV_AT(lock.notSupported) == 96);
static_assert(PDU_EXTDEV_AT(lock.error) == 97);
static_assert(PDU_EXTDEV_AT(lock.lockStatus) == 98);
static_assert(PDU_EXTDEV_AT(lock.lockOpen) == 99);
static_assert(PDU_EXTDEV_AT(lock.doorhubUri) == 100);
static_assert(PDU_EXTDEV_AT(flood.floodDetected) == 48);
static_assert(PDU_EXTDEV_AT(flood.alarmDetected) == 49);
static_assert(PDU_EXTDEV_AT(ats.priorLine) == 48);
static_assert(PDU_EXTDEV_AT(ats.state.activeLine) == 52);
static_assert(PDU_EXTDEV_AT(ats.state.a_voltage) == 56);
static_assert(PDU_EXTDEV_AT(ats.state.b_voltage) == 58);
static_assert(PDU_EXTDEV_AT(ats.state.output_current) == 60);
static_assert(PDU_EXTDEV_AT(ats.state.totalPower) == 64);
static_assert(PDU_EXTDEV_AT(ats.state.a_freq) == 68);
static_assert(PDU_EXTDEV_AT(ats.state.b_freq) == 72);
static_assert(PDU_EXTDEV_AT(ats.state.alarmFlags) == 76);
static_assert(PDU_EXTDEV_AT(ats.state.uptime) == 80);
static_assert(PDU_EXTDEV_AT(expander.model) == 48);
static_assert(PDU_EXTDEV_AT(expander.dinNumber) == 52);
static_assert(PDU_EXTDEV_AT(expander.m0.dins) == 56);
static_assert(PDU_EXTDEV_AT(expander.m0.ainNumber) == 248);
static_assert(PDU_EXTDEV_AT(expander.m0.ains) == 252);
static_assert(PDU_EXTDEV_AT(expander.m0.doutNumber) == 540);
static_assert(PDU_EXTDEV_AT(expander.m0.douts) == 544);
static_assert(PDU_EXTDEV_AT(expander.m1.dins) == 56);
static_assert(PDU_EXTDEV_AT(expander.m2.dins) == 56);
static_assert(PDU_EXTDEV_AT(expander.m2.doutNumber) == 440);
static_assert(PDU_EXTDEV_AT(expander.m2.douts) == 444);
static_assert(PDU_EXTDEV_AT(expander) + sizeof(ExpanderReport_t) <= 832);
static_assert(PDU_EXTDEV_AT(mpydev.text1) == 48);
static_assert(PDU_EXTDEV_AT(mpydev.text2) == 176);
static_assert(PDU_EXTDEV_AT(mpydev.values) == 304);
static_assert(PDU_EXTDEV_AT(doorhub.door) == 48);
static_assert(PDU_EXTDEV_AT(doorhub.internalNTC) == 96);
static_assert(PDU_EXTDEV_AT(doorhub.sensors) == 160);
static_assert(PDU_EXTDEV_AT(doorhub.doorIndication) == 352);
static_assert(PDU_EXTDEV_AT(doorhub.sensorsStatus) == 356);
static_assert(PDU_EXTDEV_AT(doorhub.powerStatus) == 360);
static_assert(PDU_EXTDEV_AT(doorhub.swVersion) == 364);
static_assert(PDU_EXTDEV_AT(doorhub.dataTimestamp) == 384);

struct ExtdevReport {
    uint8_t num;  // entries filled
    uint8_t pad0[7];
    ExtdevReportEntry device[kExtdevMaxDevices];
    int32_t lastTimeUpdated;
    int32_t lastTimeRequested;  // always 0
};
static_assert(sizeof(ExtdevReport) == 41616);
static_assert(offsetof(ExtdevReport, device) == 8);
static_assert(offsetof(ExtdevReport, lastTimeUpdated) == 41608);
static_assert(offsetof(ExtdevReport, lastTimeRequested) == 41612);

#pragma pack(pop)

// Reader side: copies the whole report under its lock; 0 when copied. Given a
// handle it may change, a reader that started before the writer attaches once
// the segment exists.
int reportExtdevParse(ReportShmem* handle, ExtdevReport* copy);
int reportExtdevParse(const ReportShmem* handle, ExtdevReport* copy);
// The same through a handle of the library's own, for callers that keep none.
int devicesGetReport(ExtdevReport* copy);

// ---------------------------------------------------------------------------
// Texts. Messages are in the language given (0 Russian, else English) and
// never null. Measure functions write a NUL-terminated text of at most
// size - 1 bytes and return its length, 0 when there is no measurement (a
// lost or starting device, a type without values). Their last argument is
// accepted for the callers' sake: measurement texts are numbers, units and
// short labels and read the same in both languages.

const char* extdevMessageGet(int lang, uint32_t state);
size_t extdevMeasureGet(const ExtdevReportEntry* entry, char* buf, size_t size, int flag);

// Door-hub sensor record: measure (temperature, humidity for HTS-1), 0 while
// lost or disabled; message by its template from tempState or thState.
size_t doorhubSensorMsrGet(const DoorhubReportSensor* sensor, char* buf, size_t size);
const char* doorhubSensorMsgGet(int lang, const DoorhubReportSensor* sensor);
// "HTS-1", "TS-1", "NTC" or "UNKNOWN".
const char* doorhubSensorTemplateToString(uint32_t sensorTemplate);
// Card types: "mifare_classic", "mifare_plus", "em_marine", "hid_prox", "none".
const char* rfidCardTypeToStr(uint32_t type);

// Numeric sensor type of an expander digital input (as for on-board inputs).
int expanderDinTypeToSensType(const ExpanderDinReport* input);

// ---------------------------------------------------------------------------
// Values of an entry. Each getter looks only at its own type's part; given an
// entry of another type it returns 0 (null for the record getters).
//
// A device that is lost, or has not answered since its start, has no
// readings: what its part still holds is what it last said, not its present
// state. Every reader asks extdevHasReadings first and shows its own "no
// reading" in their place (SNMP's -1, a key left out on the web, an
// exception on Modbus, no text on the console and the panel); where a
// number stands for flags, a state or a yes/no (SNMP's and Modbus's flag
// words), it reads 0, nothing set, so that no loss reads as every alarm
// raised. The entry's name, status, settings and the records of past
// events stay.
bool extdevHasReadings(const ExtdevReportEntry* entry);

uint32_t deviceDeviceTypeGetFromReport(const ExtdevReportEntry* entry);

float deviceThermometerGetValue(const ExtdevReportEntry* entry);

int32_t deviceConditionerGetIndoorTemp(const ExtdevReportEntry* entry);
int32_t deviceConditionerGetCondenserTemp(const ExtdevReportEntry* entry);
int32_t deviceConditionerGetEvaporatorTemp(const ExtdevReportEntry* entry);
int32_t deviceConditionerGetReturnAirTemp(const ExtdevReportEntry* entry);
int32_t deviceConditionerGetSupplyAirTemp(const ExtdevReportEntry* entry);
int32_t deviceConditionerGetReturnAirHum(const ExtdevReportEntry* entry);

float deviceThermostatGetT1(const ExtdevReportEntry* entry);
float deviceThermostatGetT2(const ExtdevReportEntry* entry);
float deviceThermostatGetTInt(const ExtdevReportEntry* entry);
float deviceThermostatGetThTemp(const ExtdevReportEntry* entry);
float deviceThermostatGetThHumid(const ExtdevReportEntry* entry);
bool deviceThermostatGetFanState(const ExtdevReportEntry* entry);
bool deviceThermostatGetHeatState(const ExtdevReportEntry* entry);
bool deviceThermostatGetActiveState(const ExtdevReportEntry* entry);

uint64_t deviceLockGetLastFailedCard(const ExtdevReportEntry* entry);
uint32_t deviceLockGetLastFailedCardType(const ExtdevReportEntry* entry);
uint64_t deviceLockGetLastSwipedCard(const ExtdevReportEntry* entry);
uint32_t deviceLockGetLastSwipedCardType(const ExtdevReportEntry* entry);
bool deviceLockGetLastSwipedCardSuccess(const ExtdevReportEntry* entry);
int32_t deviceLockGetLastSwipedCardTimestamp(const ExtdevReportEntry* entry);
int32_t deviceLockGetLastUnlockTimestamp(const ExtdevReportEntry* entry);
int32_t deviceLockGetDataTimestamp(const ExtdevReportEntry* entry);
bool deviceLockGetNotSupported(const ExtdevReportEntry* entry);
int32_t deviceLockGetError(const ExtdevReportEntry* entry);
int32_t deviceLockGetStatus(const ExtdevReportEntry* entry);
int32_t deviceLockGetOpen(const ExtdevReportEntry* entry);
// The hub's uri, -1 for a stand-alone lock (any negative value reads as -1).
int32_t deviceLockGetDoorhubUri(const ExtdevReportEntry* entry);

bool deviceFloodGetFloodDetected(const ExtdevReportEntry* entry);
bool deviceFloodGetAlarmDetected(const ExtdevReportEntry* entry);

uint16_t deviceAtsGetAVoltage(const ExtdevReportEntry* entry);
uint16_t deviceAtsGetBVoltage(const ExtdevReportEntry* entry);
float deviceAtsGetCurrent(const ExtdevReportEntry* entry);
uint16_t deviceAtsGetPower(const ExtdevReportEntry* entry);
float deviceAtsGetAFrequency(const ExtdevReportEntry* entry);
float deviceAtsGetBFrequency(const ExtdevReportEntry* entry);
uint32_t deviceAtsGetAlarmFlags(const ExtdevReportEntry* entry);
// Texts: "A", "B", "None"/"Auto", "Unknown" (ats.h).
const char* deviceAtsGetActiveLine(const ExtdevReportEntry* entry);
const char* deviceAtsGetPriorLine(const ExtdevReportEntry* entry);

// -1 for an entry that is not an expander.
int32_t deviceExpanderGetModel(const ExtdevReportEntry* entry);
int deviceExpanderGetDinNumber(const ExtdevReportEntry* entry);
int deviceExpanderGetAinNumber(const ExtdevReportEntry* entry);
int deviceExpanderGetDoutNumber(const ExtdevReportEntry* entry);
// Null when k is not below the listed count (counts are capped to the model).
const ExpanderDinReport* deviceExpanderGetDinReport(const ExtdevReportEntry* entry, int k);
const ExpanderAinReport* deviceExpanderGetAinReport(const ExtdevReportEntry* entry, int k);
const ExpanderDoutReport* deviceExpanderGetDoutReport(const ExtdevReportEntry* entry, int k);

// Script device: copies text2 (measure) or text1 (message), at most 128
// characters, NUL-terminated; returns the length.
size_t deviceMpydevGetMeasure(const ExtdevReportEntry* entry, char* buf, size_t size);
size_t deviceMpydevGetMessage(const ExtdevReportEntry* entry, char* buf, size_t size);
uint32_t deviceMpydevGetValue(const ExtdevReportEntry* entry, int index);

const DoorhubReportDoor* deviceDoorhubGetDoorReport(const ExtdevReportEntry* entry);
const DoorhubReportSensor* deviceDoorhubGetInternalNTCReport(const ExtdevReportEntry* entry);
const DoorhubReportSensor* deviceDoorhubGetSensorReport(const ExtdevReportEntry* entry, int slot);
int32_t deviceDoorhubGetTimestamp(const ExtdevReportEntry* entry);
// NUL-terminated copy of the version text; returns the length.
size_t deviceDoorhubGetSwVersion(const ExtdevReportEntry* entry, char* buf, size_t size);
