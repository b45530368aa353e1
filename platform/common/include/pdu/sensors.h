// Names shared by every sensor of the system: identifiers (SensorUri), groups,
// external device types and states, the common head of an input entry, and
// the small texts the monitoring readers show for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/status.h"

// Identifier of a sensor, by which settings, reports and notifications name it.
// Numbering, kept stable because settings files store these numbers:
//   1..99            external devices (assigned when the devices settings are
//                    stored; never 0)
//   100              the on-board input (hit detector)
//   200 + k          digital input k
//   300 + k          analog input k
//   400 + 10*u + b   bank (phase circuit) b of unit u (0 own, 1..4 cascaded)
//   500 + u          internal transfer switch of unit u
//   10000 + 100*d + s  sub-sensor s of external device d (expander inputs and
//                    outputs, door-hub door and sensors; see the getters)
using SensorUri = uint16_t;

constexpr SensorUri kUriHitDetector = 100;
constexpr SensorUri kUriDinBase = 200;
constexpr SensorUri kUriAinBase = 300;
constexpr SensorUri kUriPhaseBase = 400;
constexpr SensorUri kUriInternalAtsBase = 500;
constexpr SensorUri kUriDeviceMax = 99;
constexpr uint32_t kUriSubSensorBase = 10000;

enum PduGroups_t : uint32_t {
    PDU_GROUP_24H = 0,
    PDU_GROUP_GUARD = 1,
    PDU_GROUP_INFO = 2,
    PDU_GROUP_ENTRANCE = 3,
};

// The severity a front end shows for a source is its status, except that a
// source of the info group that gives readings is shown as information (the
// web's "INFO"). A source without a reading (lost, or not answered yet) is
// shown by its status whatever its group: the severity its service gave the
// loss (a Warning for a device) reads the same on every front end.
inline bool pduSeverityIsInfo(uint32_t group, bool reads) { return group == PDU_GROUP_INFO && reads; }

// Language of user texts: 0 Russian, anything else English.
enum Lang_t : int {
    LANG_RU = 0,
    LANG_EN = 1,
};

enum DeviceType_t : uint32_t {
    DEVICE_TYPE_THERMOMETER = 0,
    DEVICE_TYPE_EMETER = 1,
    DEVICE_TYPE_CONDITIONER = 2,
    DEVICE_TYPE_THERMOSTAT = 3,
    DEVICE_TYPE_CARD_LOCK = 4,
    DEVICE_TYPE_KEYPAD = 5,
    DEVICE_TYPE_FLOOD = 6,
    DEVICE_TYPE_ATS = 7,
    DEVICE_TYPE_EXPANDER = 8,
    DEVICE_TYPE_SCRIPT = 9,
    DEVICE_TYPE_DOORHUB = 10,
    DEVICE_TYPE_COUNT = 11,
};
static_assert(sizeof(DeviceType_t) == 4);

// State of an external device in the report; also its message code.
enum DeviceState_t : uint32_t {
    DEVICE_STATE_NORMAL = 0,
    DEVICE_STATE_LOST = 1,
    DEVICE_STATE_STARTING = 2,
    DEVICE_STATE_ALARM = 3,       // conditioner, thermostat, transfer switch
    DEVICE_STATE_LINE_TAKEN = 4,  // expander whose line is handed to a TCP port
    DEVICE_STATE_COND_FLAG3 = 5,  // conditioner operating states
    DEVICE_STATE_COND_FLAG2 = 6,
    DEVICE_STATE_COND_ON = 7,
    DEVICE_STATE_COND_OFF = 8,
    DEVICE_STATE_WATER = 9,  // flood sensor
    DEVICE_STATE_NO_WATER = 10,
    DEVICE_STATE_LOCK_CLOSED_LOCKED = 11,  // card lock: 10 + mode
    DEVICE_STATE_LOCK_OPEN_LOCKED = 12,
    DEVICE_STATE_LOCK_CLOSED_UNLOCKED = 13,
    DEVICE_STATE_LOCK_OPEN_UNLOCKED = 14,
    DEVICE_STATE_TEMP_NOT_READ = 15,  // thermometer and temperature sensors
    DEVICE_STATE_TEMP_LOW_WARNING = 16,
    DEVICE_STATE_TEMP_LOW_ALARM = 17,
    DEVICE_STATE_TEMP_HIGH_WARNING = 18,
    DEVICE_STATE_TEMP_HIGH_ALARM = 19,
    DEVICE_STATE_SCRIPT_SILENT = 22,  // script device waiting or silent
    DEVICE_STATE_DOOR_BROKEN = 23,    // door hub
};
static_assert(sizeof(DeviceState_t) == 4);

// A device that is lost, or has not answered since its start, has no reading
// to show: its last values are not its present ones.
inline bool extdevStateIsLost(uint32_t state) { return state == DEVICE_STATE_LOST || state == DEVICE_STATE_STARTING; }

// Flag word of a sensor's settings head.
constexpr uint32_t kCommonEnabled = 0x2;
constexpr uint32_t kCommonMonitoring = 0x4;
constexpr uint32_t kCommonMail = 0x8;
constexpr uint32_t kCommonTrap = 0x10;

#pragma pack(push, 4)
// The 36-byte head of every input entry of the reports (inputs report,
// expander inputs and outputs, door-hub door and sensors).
struct InputCommon {
    char name[21];
    uint8_t pad0[3];
    PduStatus_t status;
    uint32_t group;  // PduGroups_t
    uint8_t isMonitoring;
    uint8_t pad1;
    SensorUri uri;
};
#pragma pack(pop)
static_assert(sizeof(InputCommon) == 36);
static_assert(offsetof(InputCommon, status) == 24);
static_assert(offsetof(InputCommon, group) == 28);
static_assert(offsetof(InputCommon, isMonitoring) == 32);
static_assert(offsetof(InputCommon, uri) == 34);

// ---------------------------------------------------------------------------
// Identifiers.

SensorUri inputsHitDetectorUriGet();
SensorUri inputsDinUriGet(int index);
SensorUri inputsAinUriGet(int index);
// Bank b of unit u (as the report lists them), also "phase" on the pages.
SensorUri phaseUriGet(int unit, int bank);
SensorUri internalAtsUriGet(int unit);
SensorUri expanderDinUriGet(SensorUri device, int index);   // index 0..15
SensorUri expanderAinUriGet(SensorUri device, int index);   // index 0..5
SensorUri expanderDoutUriGet(SensorUri device, int index);  // index 0..7
SensorUri doorhubDoorUriGet(SensorUri hub);
SensorUri doorhubInternalNTCUriGet(SensorUri hub);
SensorUri doorhubSensorUriGet(SensorUri hub, int n);  // n 0..2
// Index of the digital / analog input of a URI, -1 when it is none.
int inputsDinIdxGetByUri(uint32_t uri);
int inputsAinIdxGetByUri(uint32_t uri);

// ---------------------------------------------------------------------------
// Texts and values for the readers.

// Default name of a sensor without a user's name: at most 19 characters and
// the NUL, so it fits a buffer of 20. The type is the DeviceType_t of an
// external device; for the URIs of inputs, banks, the internal transfer
// switch and sub-sensors the URI decides and the type is not used.
void getDefaultName(char* buffer, uint32_t uri, uint32_t type);
// English name of a device type ("Thermometer", ...), "Unknown" otherwise.
const char* deviceTypeToStr(uint32_t type);
// Monitoring colour of a status: 0 normal, 1 warning, 2 alarm, 3 other.
// The pages use 4 for the info group themselves.
int relaysGetColor(uint32_t status);
// Socket type of an outlet: "C13", "C19", ..., "Schuko", "None".
const char* socketTypeToStr(uint32_t socketType);

// Numeric sensor type of the monitoring pages: an external device's type is
// its DeviceType_t (0..10); inputs are 100 + 1 + on-board type, 200 + 1 +
// digital type, 300 + 1 + analog type.
constexpr int kSensTypeOnboardBase = 101;
constexpr int kSensTypeDinBase = 201;
constexpr int kSensTypeAinBase = 301;

// ---------------------------------------------------------------------------
// Codes that the modules' displays show for a sensor of the controller
// (relayd's panel sync): the interface it hangs on and its kind.
//   interface: 1 on-board input, 2 digital input, 3 analog input, 4 1-Wire
//              bus, 5-7 RS-485 lines 1-3, 8 the RS-232 line; 0 unknown
//   kind:      on-board input 1; digital input 16 + its type; analog input
//              32 + its type; external device 64 + its DeviceType_t; 0 unknown
enum MduSensorIface : uint8_t {
    MDU_SENSOR_IFACE_NONE = 0,
    MDU_SENSOR_IFACE_ONBOARD = 1,
    MDU_SENSOR_IFACE_DIN = 2,
    MDU_SENSOR_IFACE_AIN = 3,
    MDU_SENSOR_IFACE_ONEWIRE = 4,
    MDU_SENSOR_IFACE_RS485_1 = 5,
    MDU_SENSOR_IFACE_RS232 = 8,
};
uint8_t inputsObUriToSensorIface(SensorUri uri);
uint8_t inputsDinUriToSensorIface(SensorUri uri);
uint8_t inputsAinUriToSensorIface(SensorUri uri);
// kind: 0 on-board input, 1 digital input, 2 analog input.
uint8_t inputsTypeToMduSensorType(int kind, uint32_t type);
// bus: SerialBus_t (0 the 1-Wire bus, 1-3 the RS-485 lines, 4 the RS-232 line).
uint8_t extdevBusToMduSensorIface(uint32_t bus);
uint8_t extdevTypeToMduSensorType(uint32_t type);
