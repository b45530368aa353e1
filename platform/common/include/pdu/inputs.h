// The inputs report (kind 1, written by inputd): the enabled on-board,
// digital and analog inputs, packed from index 0 in settings order, and the
// texts and values the readers take from its entries.
//
// Layout: little-endian, natural alignment, bool one byte, enums 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/reports.h"
#include "pdu/sensors.h"
#include "pdu/status.h"

enum InputObType_t : uint32_t {
    INPUT_OB_TYPE_HIT_DETECTOR = 0,
};

enum InputDinType_t : uint32_t {
    INPUT_DIN_TYPE_DOOR_NC = 0,   // "doornc"
    INPUT_DIN_TYPE_DOOR_NO = 1,   // "doorno"
    INPUT_DIN_TYPE_IR_MOVE = 2,   // "irmov"
    INPUT_DIN_TYPE_FIRE = 3,      // "fire"
    INPUT_DIN_TYPE_COUNTER = 4,   // "count"
    INPUT_DIN_TYPE_FLOOD_NO = 5,  // "floodno"
    INPUT_DIN_TYPE_FLOOD_NC = 6,  // "floodnc"
    INPUT_DIN_TYPE_HTS1 = 7,      // "hts1"
    INPUT_DIN_TYPE_INPUT_NO = 8,  // "inputno"
    INPUT_DIN_TYPE_INPUT_NC = 9,  // "inputnc"
};

enum InputAinType_t : uint32_t {
    INPUT_AIN_TYPE_SMOKE = 0,  // "smoke"
    INPUT_AIN_TYPE_NAMUR = 1,  // "namur"
    INPUT_AIN_TYPE_FLOOD = 2,  // "flood"
    INPUT_AIN_TYPE_LOCK = 3,   // "lock": second-factor device of access control
};

// State codes are message numbers (texts below).
enum OnboardState_t : uint32_t {
    OB_STATE_HIT = 0,
    OB_STATE_NORMAL = 1,
};

enum DinState_t : uint32_t {
    DIN_STATE_LOST = 0,  // HTS-1 sensor or door hub not answering
    DIN_STATE_NO_FIRE = 1,
    DIN_STATE_FIRE = 2,
    DIN_STATE_MOTION = 3,
    DIN_STATE_NO_MOTION = 4,
    DIN_STATE_NO_WATER = 5,
    DIN_STATE_WATER = 6,
    DIN_STATE_CLOSED = 7,
    DIN_STATE_OPEN = 8,
    DIN_STATE_ACTIVE = 9,
    DIN_STATE_INACTIVE = 10,
    DIN_STATE_HTS1_ALARM = 11,
    DIN_STATE_HTS1_WARNING = 12,
    DIN_STATE_HTS1_NORMAL = 13,
    DIN_STATE_NOT_EVALUATED = 14,
};

enum AinState_t : uint32_t {
    AIN_STATE_OPEN_CIRCUIT = 0,  // below 0.4 mA
    AIN_STATE_OVERRANGE = 1,     // above the type's top band
    AIN_STATE_NO_POWER = 2,      // the analog-input rail was cut
    AIN_STATE_SMOKE_NORMAL = 3,
    AIN_STATE_SMOKE = 4,
    AIN_STATE_NO_WATER = 5,
    AIN_STATE_WATER = 6,
    AIN_STATE_NAMUR_CLOSED = 7,
    AIN_STATE_NAMUR_OPEN = 8,
    AIN_STATE_2FA_INACTIVE = 9,
    AIN_STATE_2FA_ACTIVE = 10,
    AIN_STATE_NOT_EVALUATED = 11,
};

constexpr int kInputsMaxOnboard = 1;
constexpr int kInputsMaxDin = 2;
constexpr int kInputsMaxAin = 2;

#pragma pack(push, 4)

struct InputsReportOnboard {
    InputCommon common;
    uint32_t type;   // InputObType_t
    uint32_t state;  // OnboardState_t
    uint8_t hitDetected;
    uint8_t pad0[3];
};
static_assert(sizeof(InputsReportOnboard) == 48);
static_assert(offsetof(InputsReportOnboard, type) == 36);
static_assert(offsetof(InputsReportOnboard, state) == 40);
static_assert(offsetof(InputsReportOnboard, hitDetected) == 44);

struct InputsReportHts1 {
    float temperature;      // degrees Celsius
    float humidity;         // % RH
    int32_t dataTimestamp;  // seconds since 1970 of the last good read
};

struct InputsReportDin {
    InputCommon common;
    uint32_t type;   // InputDinType_t
    uint32_t state;  // DinState_t
    union {
        InputsReportHts1 hts1;  // type 7
        uint8_t level;          // every other type
        uint8_t raw[12];
    } value;
};
static_assert(sizeof(InputsReportDin) == 56);
static_assert(offsetof(InputsReportDin, type) == 36);
static_assert(offsetof(InputsReportDin, state) == 40);
static_assert(offsetof(InputsReportDin, value) == 44);
static_assert(offsetof(InputsReportDin, value.hts1.humidity) == 48);
static_assert(offsetof(InputsReportDin, value.hts1.dataTimestamp) == 52);

struct InputsReportAin {
    InputCommon common;
    uint32_t type;   // InputAinType_t
    float value;     // loop current in mA
    uint32_t state;  // AinState_t
};
static_assert(sizeof(InputsReportAin) == 48);
static_assert(offsetof(InputsReportAin, type) == 36);
static_assert(offsetof(InputsReportAin, value) == 40);
static_assert(offsetof(InputsReportAin, state) == 44);

struct InputsReport {
    uint8_t obNumber;
    uint8_t dinNumber;
    uint8_t ainNumber;
    uint8_t pad0;
    int32_t lastTimeUpdated;
    InputsReportOnboard onboards[kInputsMaxOnboard];
    InputsReportDin dins[kInputsMaxDin];
    InputsReportAin ains[kInputsMaxAin];
};
static_assert(sizeof(InputsReport) == 264);
static_assert(offsetof(InputsReport, dinNumber) == 1);
static_assert(offsetof(InputsReport, ainNumber) == 2);
static_assert(offsetof(InputsReport, lastTimeUpdated) == 4);
static_assert(offsetof(InputsReport, onboards) == 8);
static_assert(offsetof(InputsReport, dins) == 56);
static_assert(offsetof(InputsReport, ains) == 168);

#pragma pack(pop)

// Reader side: copies the whole report under its lock; 0 when copied. Given a
// handle it may change, a reader that started before the writer attaches once
// the segment exists.
int reportInputsParse(ReportShmem* handle, InputsReport* copy);
int reportInputsParse(const ReportShmem* handle, InputsReport* copy);

// ---------------------------------------------------------------------------
// Texts. Messages are in the language given (0 Russian, else English) and
// never null. Measure functions write a NUL-terminated text of at most
// size - 1 bytes and return its length, 0 when the entry has no measurement;
// their last argument is accepted for the callers' sake: measurement texts are
// numbers and units and read the same in both languages.

const char* inputsOnboardMessageGet(int lang, uint32_t state);
const char* inputsDinMessageGet(int lang, uint32_t state);
const char* inputsAinMessageGet(int lang, uint32_t state);

size_t inputsOnboardMeasureGet(const InputsReportOnboard* entry, char* buf, size_t size, int flag);
size_t inputsDinMeasureGet(const InputsReportDin* entry, char* buf, size_t size, int flag);
size_t inputsAinMeasureGet(const InputsReportAin* entry, char* buf, size_t size, int flag);
// The level of a plain digital input ("1" or "0") and an HTS-1 reading.
size_t inputsDinRawMeasureGet(char* buf, size_t size, uint8_t level, int flag);
size_t inputsHts1RawMeasureGet(char* buf, size_t size, int flag, float temperature, float humidity);

// Keyword names of the input types, as the console spells them.
const char* inputsDinTypeToStr(uint32_t type);
const char* inputsAinTypeToStr(uint32_t type);

// Numeric sensor types of the monitoring pages (see sensors.h).
int inputsObTypeToSensType(const InputsReportOnboard* entry);
int inputsDinTypeToSensType(const InputsReportDin* entry);
int inputsAinTypeToSensType(const InputsReportAin* entry);

// Values of a digital-input entry.
uint32_t dinReportTypeGet(const InputsReportDin* entry);
uint32_t dinReportStateGet(const InputsReportDin* entry);
// An HTS-1 sensor that does not answer has no reading (its values are its
// last ones), nor has one before its first good read (state "not
// evaluated"). Other digital inputs always have theirs.
bool dinReportHasReading(const InputsReportDin* entry);
float hts1ReportTempGet(const InputsReportDin* entry);
float hts1ReportHumidGet(const InputsReportDin* entry);
int32_t hts1ReportTimestampGet(const InputsReportDin* entry);
