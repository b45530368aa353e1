// External-devices settings: the list of up to 50 devices on the RS-485
// lines and the 1-Wire bus ("/home/system/settings/pdu/devices.json") and
// one template file per device ("devices/N.json", N its position from 1)
// holding the settings of its type. The file forms are written down beside
// the loader (devices_settings.cpp). extdevd runs the devices from this
// record; webd and the console edit it.
//
// Layout: little-endian, bool one byte, enums 32-bit. The record crosses
// processes and files: offsets are fixed by the asserts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cJSON.h>

#include "pdu/ats.h"
#include "pdu/changestamp.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/sensors.h"

#define PDU_DEVICES_CONFIG_PATH "/home/system/settings/pdu/devices.json"
#define PDU_DEVICES_TEMPLATE_DIR "/home/system/settings/pdu/devices"
// Card-list files of the card locks.
#define PDU_LOCK_CARDS_DIR "/home/system/state/devices"

constexpr int kDevicesMax = 50;
constexpr size_t kDeviceConfigSize = 1224;
// Type of a device whose template is not chosen yet, or whose list entry
// could not be read (it is kept as it was and run by nobody).
constexpr uint32_t kDeviceTypeNone = 255;

// Serial line of a device: 0 the 1-Wire bus, 1-4 the board's serial lines.
enum SerialBus_t : uint32_t {
    SERIAL_BUS_ONEWIRE = 0,
    SERIAL_BUS_1 = 1,
    SERIAL_BUS_2 = 2,
    SERIAL_BUS_3 = 3,
    SERIAL_BUS_4 = 4,
};
constexpr uint32_t kSerialBusMax = 4;

enum InputDoutType_t : uint32_t {
    INPUT_DOUT_TYPE_NO = 0,
    INPUT_DOUT_TYPE_NC = 1,
};

enum DisplayFieldType_t : uint32_t {
    DISPLAY_FIELD_NONE = 0,
    DISPLAY_FIELD_LABEL = 1,
    DISPLAY_FIELD_GRAPH = 2,
    DISPLAY_FIELD_SENS = 3,
};

enum DisplayIconType_t : uint32_t {
    DISPLAY_ICON_NONE = 0,
    DISPLAY_ICON_HIT = 1,
    DISPLAY_ICON_SMOKE = 2,
    DISPLAY_ICON_MOTION = 3,
    DISPLAY_ICON_DOORHANDLE = 4,
    DISPLAY_ICON_TEMP = 5,
    DISPLAY_ICON_HUMID = 6,
    DISPLAY_ICON_LEAK = 7,
    DISPLAY_ICON_DOOR = 8,
    DISPLAY_ICON_LOCK = 9,
    DISPLAY_ICON_VOLTAGE = 10,
    DISPLAY_ICON_POWER = 11,
};

#pragma pack(push, 4)

// --- per-type blocks; offsets from the start of `config` ---

struct ThermometerConfig {  // type 0
    uint8_t id[8];          // 1-Wire ROM id, family code first; all zero: none yet
    int8_t temp_wrn_low;    // degrees Celsius
    int8_t temp_wrn_high;
    int8_t temp_alm_low;
    int8_t temp_alm_high;
    int8_t temp_hyst;  // 1..10
};
static_assert(sizeof(ThermometerConfig) == 13);
static_assert(offsetof(ThermometerConfig, temp_wrn_low) == 8);
static_assert(offsetof(ThermometerConfig, temp_hyst) == 12);

struct EmeterConfig {  // type 1
    char id[12];       // meter identifier, not necessarily terminated
    uint8_t model;
};
static_assert(sizeof(EmeterConfig) == 13);

struct ConditionerConfig_t {  // type 2
    uint8_t address;
    uint8_t model;  // 0 or 1
    // model 0, whole degrees
    uint8_t onOff;
    int8_t coolingStopPoint;
    uint8_t coolingHyst;
    int8_t heatingStopPoint;
    uint8_t heatingHyst;
    int8_t intFanStopPoint;
    // model 1, tenths of a degree or of a percent
    uint8_t turn_on;
    uint8_t pad0;
    uint16_t temp_set;
    uint8_t temp_sens_set;
    uint8_t pad1;
    uint16_t hum_set;
    uint8_t hum_sens_set;
    uint8_t pad2;
    uint16_t temp_high;
    int16_t temp_low;
    uint16_t hum_high;
    uint16_t hum_low;
};
static_assert(sizeof(ConditionerConfig_t) == 26);
static_assert(offsetof(ConditionerConfig_t, turn_on) == 8);
static_assert(offsetof(ConditionerConfig_t, temp_set) == 10);
static_assert(offsetof(ConditionerConfig_t, hum_set) == 14);
static_assert(offsetof(ConditionerConfig_t, temp_high) == 18);
static_assert(offsetof(ConditionerConfig_t, hum_low) == 24);

struct ThermostatConfig_t {  // type 3; tenths of a degree or of a percent
    uint8_t address;
    uint8_t onOff;
    int16_t tempMax;          // "fan_on_temp"
    int16_t tempMin;          // "heat_on_temp"
    int16_t humidHyst;        // "drain_onh"
    int16_t humidMax;         // "drain_on"
    int16_t humidAlarm;       // "humid_alm"
    uint8_t sensorPrio[4];    // priority - 1 of T1, T2, TH, INT ("T1_prior" ...)
    uint8_t sensorExt;        // 0 T1, 1 T2, 255 none
    uint8_t sensorsEnabled;   // bits 0-3: T1, T2, TH, INT
    uint16_t relayMinSwTime;  // s
    uint8_t otpEnabled;
    uint8_t pad0;
    int16_t otpLevel;
    uint16_t otpHyst;
    uint8_t coldStartEnabled;
    uint8_t pad1;
    int16_t coldStartLevel;
    int16_t fanHyst;
    int16_t heatHyst;
    char sw[16];  // "dmth_sw": firmware version as last read
    uint8_t pad2[2];
};
static_assert(sizeof(ThermostatConfig_t) == 52);
static_assert(offsetof(ThermostatConfig_t, sensorPrio) == 12);
static_assert(offsetof(ThermostatConfig_t, sensorExt) == 16);
static_assert(offsetof(ThermostatConfig_t, relayMinSwTime) == 18);
static_assert(offsetof(ThermostatConfig_t, otpLevel) == 22);
static_assert(offsetof(ThermostatConfig_t, otpHyst) == 24);
static_assert(offsetof(ThermostatConfig_t, coldStartLevel) == 28);
static_assert(offsetof(ThermostatConfig_t, heatHyst) == 32);
static_assert(offsetof(ThermostatConfig_t, sw) == 34);

struct CardLockConfig {  // type 4
    char strModel[20];   // model name
    uint8_t model;
    uint8_t pad0;
    uint16_t address;
    uint16_t waitOpeningLock;  // s
    uint8_t pad1[2];
    int32_t device2FA_uri;  // second-factor analog input; -1 none
    int32_t doorhubUri;     // negative: a stand-alone lock
    char conf[64];          // name of its card-list file in PDU_LOCK_CARDS_DIR
};
static_assert(sizeof(CardLockConfig) == 100);
static_assert(offsetof(CardLockConfig, address) == 22);
static_assert(offsetof(CardLockConfig, waitOpeningLock) == 24);
static_assert(offsetof(CardLockConfig, device2FA_uri) == 28);
static_assert(offsetof(CardLockConfig, doorhubUri) == 32);
static_assert(offsetof(CardLockConfig, conf) == 36);

struct DisplayField {
    uint32_t type;       // DisplayFieldType_t
    uint32_t icon;       // DisplayIconType_t
    int32_t source_uri;  // -1 none
};
static_assert(sizeof(DisplayField) == 12);

constexpr int kDisplayFieldsMax = 30;

struct HmiConfig {  // type 5
    uint8_t address;
    uint8_t model;
    char vers[16];
    uint8_t fieldNum;
    uint8_t pad0;
    DisplayField fields[kDisplayFieldsMax];
    int32_t doorhubUri;  // negative: none
};
static_assert(sizeof(HmiConfig) == 384);
static_assert(offsetof(HmiConfig, vers) == 2);
static_assert(offsetof(HmiConfig, fieldNum) == 18);
static_assert(offsetof(HmiConfig, fields) == 20);
static_assert(offsetof(HmiConfig, doorhubUri) == 380);

struct FloodConfig {      // type 6
    uint32_t baud;        // bit/s: 2400, 4800 or 9600
    uint16_t alarmdelay;  // s
    uint8_t id;           // Modbus address
    uint8_t pad0;
};
static_assert(sizeof(FloodConfig) == 8);
static_assert(offsetof(FloodConfig, alarmdelay) == 4);
static_assert(offsetof(FloodConfig, id) == 6);

struct AtsDeviceConfig {  // type 7
    uint8_t id;           // Modbus address
    uint8_t pad0[3];
    AtsConfig config;
};
static_assert(sizeof(AtsDeviceConfig) == 56);
static_assert(offsetof(AtsDeviceConfig, config) == 4);

// An expander's output entry: the head of an inputs-settings entry.
struct InputDoutSettings {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t type;  // InputDoutType_t
};
static_assert(sizeof(InputDoutSettings) == 36);

struct ExpanderConfig_t {  // type 8
    uint8_t id;
    uint8_t pad0[3];
    uint32_t model;  // ExpanderType_t
    union {
        struct {
            InputDinSettings dins[4];
            InputAinSettings ains[6];
            InputDoutSettings douts[4];
        } m0;
        struct {
            InputDinSettings dins[16];
        } m1;
        struct {
            InputDinSettings dins[8];
            InputDoutSettings douts[8];
        } m2;
        uint8_t raw[1216];
    };
};
static_assert(sizeof(ExpanderConfig_t) == 1224);
static_assert(offsetof(ExpanderConfig_t, m0.dins) == 8);
static_assert(offsetof(ExpanderConfig_t, m0.ains) == 312);
static_assert(offsetof(ExpanderConfig_t, m0.douts) == 528);
static_assert(offsetof(ExpanderConfig_t, m2.douts) == 616);

struct MpydevParam {
    char name[16];
    char value[32];
};
static_assert(sizeof(MpydevParam) == 48);

constexpr int kMpydevParamsMax = 10;

struct MpydevConfig {  // type 9
    uint8_t id;        // Modbus address, 1..255
    uint8_t pad0[3];
    int32_t dh;  // door hub the device sits behind; 0 or negative: none
    uint8_t paramCount;
    MpydevParam params[kMpydevParamsMax];
};
static_assert(offsetof(MpydevConfig, dh) == 4);
static_assert(offsetof(MpydevConfig, paramCount) == 8);
static_assert(offsetof(MpydevConfig, params) == 9);

struct DoorhubNtcConfig {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    int8_t almin_l;  // warning low, degrees Celsius
    int8_t almin_h;  // warning high
    int8_t almaj_l;  // alarm low
    int8_t almaj_h;  // alarm high
    int8_t hyst;
    uint8_t pad1[3];
};
static_assert(sizeof(DoorhubNtcConfig) == 40);
static_assert(offsetof(DoorhubNtcConfig, almin_l) == 32);

struct DoorhubDoorConfig {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t doorTemplate;  // 1 door_nc, 2 door_no
};
static_assert(sizeof(DoorhubDoorConfig) == 36);

struct DoorhubSensorConfig {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t sensorTemplate;  // DoorhubSensorTemplate_t
    int8_t temp_alarm_high;
    int8_t temp_alarm_low;
    int8_t temp_warn_high;
    int8_t temp_warn_low;
    uint8_t temp_hyst;
    uint8_t humid_alarm_high;
    uint8_t humid_alarm_low;
    uint8_t humid_warn_high;
    uint8_t humid_warn_low;
    uint8_t humid_hyst;
    uint8_t pad1[2];
};
static_assert(sizeof(DoorhubSensorConfig) == 48);
static_assert(offsetof(DoorhubSensorConfig, temp_alarm_high) == 36);
static_assert(offsetof(DoorhubSensorConfig, temp_hyst) == 40);
static_assert(offsetof(DoorhubSensorConfig, humid_hyst) == 45);

struct DoorhubConfig {  // type 10
    uint8_t id;
    uint8_t pad0[3];
    uint32_t baud;
    uint8_t lockAddr;
    uint8_t displayAddr;
    uint8_t pad1[2];
    uint32_t devicesBaud;
    DoorhubNtcConfig internalNTC;
    DoorhubDoorConfig door;
    DoorhubSensorConfig sensors[3];
};
static_assert(sizeof(DoorhubConfig) == 236);
static_assert(offsetof(DoorhubConfig, devicesBaud) == 12);
static_assert(offsetof(DoorhubConfig, internalNTC) == 16);
static_assert(offsetof(DoorhubConfig, door) == 56);
static_assert(offsetof(DoorhubConfig, sensors) == 92);

union uDevicesConfig_t {
    uint8_t raw[kDeviceConfigSize];
    ThermometerConfig thermometer;
    EmeterConfig emeter;
    ConditionerConfig_t conditioner;
    ThermostatConfig_t thermostat;
    CardLockConfig lock;
    HmiConfig hmi;
    FloodConfig flood;
    AtsDeviceConfig ats;
    ExpanderConfig_t expander;
    MpydevConfig mpydev;
    DoorhubConfig doorhub;
};
static_assert(sizeof(uDevicesConfig_t) == kDeviceConfigSize);

struct DeviceSettingsRecord {
    uint8_t isNew;  // the device's own configuration is to be taken over
    uint8_t pad0;
    SensorUri uri;
    uint32_t type;  // DeviceType_t, or kDeviceTypeNone
    uint32_t bus;   // SerialBus_t
    char name[21];  // empty: readers use the default name
    uint8_t pad1[3];
    CommonSettings common;
    uDevicesConfig_t config;
};
static_assert(sizeof(DeviceSettingsRecord) == 1268);
static_assert(offsetof(DeviceSettingsRecord, uri) == 2);
static_assert(offsetof(DeviceSettingsRecord, type) == 4);
static_assert(offsetof(DeviceSettingsRecord, bus) == 8);
static_assert(offsetof(DeviceSettingsRecord, name) == 12);
static_assert(offsetof(DeviceSettingsRecord, common) == 36);
static_assert(offsetof(DeviceSettingsRecord, config) == 44);

struct DevicesSettings {
    uint8_t number;  // devices in use, in list order
    uint8_t pad0[3];
    DeviceSettingsRecord devices[kDevicesMax];
};
static_assert(sizeof(DevicesSettings) == 63404);
static_assert(offsetof(DevicesSettings, devices) == 4);

#pragma pack(pop)

// Result codes beyond the file layer's (files.h).
constexpr int kDevicesNameUsed = -116;  // deviceAddToConfig: the name is taken
constexpr int kDevicesFull = -118;      // deviceAddToConfig: all 50 records used

// 0 loaded; PDU_FILE_DEFAULTS no list file (no devices); -123 without a
// record; the read session's codes (-125 the list file cannot be read); -120 the root is not an object or "devices" is not a
// list. The record is cleared first and stays clear after a failure. A
// template that cannot be read gives its type's defaults; an entry that
// cannot be read, or names a type, group or bus out of range, becomes a
// device of type 255 that keeps its entry text and is written back as it was.
int devicesConfigLoad(DevicesSettings* devices);
// Writes every template (in list order; the first failure stops), then the
// list file, so the list file's change stamp covers the templates. 0; -123
// without a record; -121 a name with ";" (nothing is written); -112 two
// devices share a name (nothing is written); the file writer's codes.
int devicesConfigSave(const DevicesSettings* devices);
void devicesConfigLog(const DevicesSettings* devices);
// 1 when the stored list holds an enabled device (Modbus RTU and the external
// devices share the serial line); 0 when none is, or the list cannot be read.
int atLeastOneExtDeviceEnabled();

// Reads the template at path into the record's config by its type; the
// type's defaults when the file cannot be read. 0 once both are given, -123.
int deviceLoadTemplateConfig(DeviceSettingsRecord* device, const char* path);
// Fills config with the defaults of the record's type (position: the
// record's index in the list; kept for the callers, the defaults do not
// depend on it).
void deviceSetDefaultTemplateConfig(DeviceSettingsRecord* device, uint8_t position = 0);
void expanderSetDefaultConfigForModel(ExpanderConfig_t* config, uint32_t model, uint8_t position = 0);

// One list entry: "name;enabled;uri;traps;mails;monitoring;group;type;bus"
// and ";+" for a new device. Parse: 0 read; -120 not an entry at all, or a
// type, group or bus out of range (the record is then type 255 with the
// text kept). The text written for a record (nullptr for a name with ";").
int deviceListEntryParse(const char* text, DeviceSettingsRecord* device);
// Writes the entry text into buffer; false when the name cannot be held.
bool deviceListEntryFormat(const DeviceSettingsRecord* device, char* buffer, size_t size);

// The template of one device as JSON (nullptr for type 255) and its reader.
cJSON* deviceTemplateToJson(const DeviceSettingsRecord* device);
void deviceTemplateFromJson(const cJSON* root, DeviceSettingsRecord* device);
// Puts on target (the device as the file holds it now) the changes that
// changed makes to base (the device as its writer read it): each field of the
// head and of the type settings, as the list entry and the template hold
// them, in which changed differs from base. Every other field keeps target's
// value, so a change another writer saved meanwhile stays. 0; -123 a record
// missing; -122 the three are not of one type.
int deviceRecordMergeChanges(DeviceSettingsRecord* target, const DeviceSettingsRecord* base,
                             const DeviceSettingsRecord* changed);

// List operations of the editors.
DeviceSettingsRecord* deviceConfigGet(DevicesSettings* devices, uint8_t position);
DeviceSettingsRecord* deviceFindByUri(DevicesSettings* devices, uint32_t uri);
// Appends a device of type 255 with that name and a free uri. 0; -116 the
// name is used; -118 the list is full; -121 an empty or numeric name, or one
// holding ";" or a control character.
int deviceAddToConfig(DevicesSettings* devices, const char* name);
// Removes the device at position; later devices move up. 0, -122 no such position.
int deviceRemoveFromConfig(DevicesSettings* devices, uint8_t position);
// Non-zero when a device has the name.
int devicesIsNameTaken(const DevicesSettings* devices, const char* name);
void deviceConfigSetType(DeviceSettingsRecord* device, uint8_t type);
uint32_t deviceDeviceTypeGetFromConfig(const DeviceSettingsRecord* device);
// The transfer switch's priority line (1 A, 2 B, 3 auto): 0, -122 not a switch or a bad line.
int deviceSetAtsPriorLine(DeviceSettingsRecord* device, uint32_t line);
// The card lock's card-list file name, "" when none (or not a lock).
const char* deviceLockCardArrayFileNameGet(const DeviceSettingsRecord* device);

// Per-type blocks of a record; nullptr when the record is of another type.
ThermometerConfig* deviceThermometerConfigGet(DeviceSettingsRecord* device);
EmeterConfig* deviceEmeterConfigGet(DeviceSettingsRecord* device);
ConditionerConfig_t* deviceConditionerConfigGet(DeviceSettingsRecord* device);
ThermostatConfig_t* deviceThermostatConfigGet(DeviceSettingsRecord* device);
CardLockConfig* deviceLockConfigGet(DeviceSettingsRecord* device);
HmiConfig* deviceDisplayConfigGet(DeviceSettingsRecord* device);
FloodConfig* deviceFloodConfigGet(DeviceSettingsRecord* device);
AtsDeviceConfig* deviceAtsConfigGet(DeviceSettingsRecord* device);
ExpanderConfig_t* deviceExpanderConfigGet(DeviceSettingsRecord* device);
MpydevConfig* deviceMpydevConfigGet(DeviceSettingsRecord* device);
DoorhubConfig* deviceDoorhubConfigGet(DeviceSettingsRecord* device);
// Entry k of an expander's kind, nullptr past the model's count.
InputDinSettings* deviceExpanderGetDinConfig(ExpanderConfig_t* config, uint8_t k);
InputAinSettings* deviceExpanderGetAinConfig(ExpanderConfig_t* config, uint8_t k);
InputDoutSettings* deviceExpanderGetDoutConfig(ExpanderConfig_t* config, uint8_t k);
// Template name of an expander entry by kind (0 analog input, 1 digital
// input, 2 output): the inputs' names, "nc"/"no" for outputs; "unknown" out
// of range.
const char* expanderInputTemplateToStr(uint32_t kind, uint32_t type);
uint32_t inputDoutTypeGet(const InputDoutSettings* entry);
void inputDoutTypeSet(InputDoutSettings* entry, uint32_t type);

// Texts of the HMI panel's fields: "label", "graph", "sens" / "hit" ...
// "power"; "" for an unknown code; 0 for an unknown text.
const char* displayFieldTypeToStr(uint32_t type);
const char* displayIconToStr(uint32_t icon);
uint32_t displayStrToFieldType(const char* text);
uint32_t displayStrToIcon(const char* text);

// Removes the card-list files in PDU_LOCK_CARDS_DIR that none of the count
// names names (names are plain file names; others are ignored). Returns the
// number of files removed, -1 when the folder cannot be read (a missing
// folder is 0).
int pruneLockCardsDirectory(const char* const* names, int count);

PDU_DECLARE_SETTINGS_STAMP(checkDeviceSettingsChanged, settingsDeviceLastChangeUpdate)
// The next checkDeviceSettingsChanged() reports a change, whatever the file does.
void settingsDeviceLastChangeReset();
