// Inputs settings: the on-board sensor (hit detector), the digital and the
// analog inputs, as "/home/system/settings/pdu/inputs.json" and the per-input
// template files hold them. The file forms are written down beside the
// loader (inputs_settings.cpp).
//
// Layout of the record: little-endian, natural alignment, 1100 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cJSON.h>

#include "pdu/changestamp.h"
#include "pdu/inputs.h"
#include "pdu/paths.h"
#include "pdu/sensors.h"

#define PDU_INPUTS_CONFIG_PATH "/home/system/settings/pdu/inputs.json"
#define PDU_INPUTS_TEMPLATE_DIR "/home/system/settings/pdu/inputs"

// The HTS-1 statistics are the console's and inputd's alone: the switch, the
// period and one file a sensor live in a folder of the private runtime tree
// (made by whichever comes first), so no other account can switch them,
// plant a name the console's pattern matches or hand it a file to send.
#define PDU_HTS1_STAT_DIR PDU_PRIVATE_RUN_DIR "/hts1"
#define PDU_HTS1_STAT_FLAG_PATH PDU_HTS1_STAT_DIR "/hts1_stat_flag"
#define PDU_HTS1_STAT_PERIOD_PATH PDU_HTS1_STAT_DIR "/hts1_stat_period"
#define PDU_HTS1_STAT_PREFIX "hts1_stat_"
#define PDU_HTS1_STAT_CSV_FMT PDU_HTS1_STAT_DIR "/hts1_stat_%u.csv"

// Kinds of inputs, in list order.
enum InputSubsystem_t : uint32_t {
    INPUT_SUBSYSTEM_OB = 0,
    INPUT_SUBSYSTEM_DIN = 1,
    INPUT_SUBSYSTEM_AIN = 2,
};

// Templates a kind allows: below these limits. An analog input's template 3
// is the second-factor device of access control.
constexpr uint32_t kInputObTemplates = 1;
constexpr uint32_t kInputDinTemplates = 10;
constexpr uint32_t kInputAinTemplates = 4;

// Capacities of the record: those of the list file (a longer list reads up
// to them). The inputs report keeps the board's smaller ones (kInputsMaxDin,
// kInputsMaxAin of inputs.h); inputd runs the first of these inputs only.
constexpr int kInputsSettingsMaxDin = 12;
constexpr int kInputsSettingsMaxAin = 4;

#pragma pack(push, 4)

// Flag word (kCommonEnabled, kCommonMonitoring, kCommonMail, kCommonTrap of
// sensors.h) and group of a sensor's settings.
struct CommonSettings {
    uint32_t flags;
    uint32_t eGroup;  // PduGroups_t
};
static_assert(sizeof(CommonSettings) == 8);

struct HitDetectorSettings {
    uint8_t impactDuration;  // 1..100
    uint8_t impactStrength;  // 1..100
};
static_assert(sizeof(HitDetectorSettings) == 2);

// Thresholds of an HTS-1 sensor on a digital input, degrees C and % RH.
struct Hts1Settings {
    float tempAlarmHigh;
    float tempAlarmLow;
    float tempWarnHigh;
    float tempWarnLow;
    float humidAlarmHigh;
    float humidAlarmLow;
    float humidWarnHigh;
    float humidWarnLow;
    float tempHyst;
    float humidHyst;
};
static_assert(sizeof(Hts1Settings) == 40);
static_assert(offsetof(Hts1Settings, humidAlarmHigh) == 16);
static_assert(offsetof(Hts1Settings, tempHyst) == 32);

struct InputObSettings {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t type;            // InputObType_t (the template)
    HitDetectorSettings hit;  // template 0
    uint8_t pad1[2];
};
static_assert(sizeof(InputObSettings) == 40);
static_assert(offsetof(InputObSettings, common) == 24);
static_assert(offsetof(InputObSettings, type) == 32);
static_assert(offsetof(InputObSettings, hit) == 36);

struct InputDinSettings {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t type;  // InputDinType_t (the template)
    union {
        Hts1Settings hts1;  // template 7
        uint8_t raw[40];
    } tail;
};
static_assert(sizeof(InputDinSettings) == 76);
static_assert(offsetof(InputDinSettings, common) == 24);
static_assert(offsetof(InputDinSettings, type) == 32);
static_assert(offsetof(InputDinSettings, tail) == 36);

struct InputAinSettings {
    char name[21];
    uint8_t pad0[3];
    CommonSettings common;
    uint32_t type;  // InputAinType_t (the template)
};
static_assert(sizeof(InputAinSettings) == 36);
static_assert(offsetof(InputAinSettings, type) == 32);

struct InputsSettingsRecord {
    uint8_t obNumber;
    uint8_t dinNumber;
    uint8_t ainNumber;
    uint8_t pad0;
    InputObSettings onboards[kInputsMaxOnboard];
    InputDinSettings dins[kInputsSettingsMaxDin];
    InputAinSettings ains[kInputsSettingsMaxAin];
};
static_assert(sizeof(InputsSettingsRecord) == 1100);
static_assert(offsetof(InputsSettingsRecord, onboards) == 4);
static_assert(offsetof(InputsSettingsRecord, dins) == 44);
static_assert(offsetof(InputsSettingsRecord, ains) == 956);

#pragma pack(pop)

using InputsConfig = InputsSettingsRecord;

// 0 when loaded; PDU_FILE_DEFAULTS no list file (the model's defaults); -123
// without a record; -125 the list file cannot be read;
// -120 the root is not an object, a kind's list is missing, or a needed
// template file cannot be read or is refused. On failure the record holds the
// defaults of the controller's model (inputsConfigDefaults) and a line is
// logged; the files are left alone. Entries past the record's capacity are
// not read.
int inputsConfigLoad(InputsSettingsRecord* config);
// Writes the template files of the hit detector (on-board template 0) and the
// HTS-1 sensors (digital template 7), then the list. 0; -123 without a record;
// -120 a name that the list form cannot hold (one with ";"); or the file
// writer's codes (the first failure stops).
int inputsConfigSave(const InputsSettingsRecord* config);
void inputsConfigLog(const InputsSettingsRecord* config);
// The default settings of a controller with `ain` analog and `din` digital
// inputs (each cut to the record's capacity), in memory.
void inputsConfigDefaults(InputsSettingsRecord* config, uint8_t ain, uint8_t din);
// Writes the default list and the hit detector's default template. 0 or -125.
int setDefaultInputs(uint8_t ain, uint8_t din);
// 0 when name may be given to one more input; -121 empty, a decimal number,
// holding ";" or a control character; -112 already held by an input of the record.
int inputNameVerify(const InputsSettingsRecord* config, const char* name);
// How many inputs of the record bear name (the one rule for "an input has this
// name", devices' names checked against the inputs' included).
uint8_t inputsNumWithName(const InputsSettingsRecord* config, const char* name);
// The list key ("ob", "din", "ain") or, with longForm, the display name
// ("On-board sensors", ...); "Unknown" for any other kind.
const char* inputSubsystemToStr(uint32_t kind, int longForm);

// One list entry, as the list file holds it: "name;enabled;0;traps;mails;
// monitoring;group;template". Parses text into the head of an entry: 0 read;
// 1 read, but its template or group is out of range, so it is kept disabled
// in the info group; -1 not an entry at all (the head is then that of a
// disabled, nameless entry in the info group).
int inputsListEntryParse(const char* text, uint32_t templates, char (&name)[21], CommonSettings* common,
                         uint32_t* type);
// Template files: parse (0, -120 refused, -122 not an object) and build.
int hitDetectorTemplateFromJson(const cJSON* root, HitDetectorSettings* hit);
int hts1TemplateFromJson(const cJSON* root, Hts1Settings* hts1);
void hitDetectorTemplateDefaults(HitDetectorSettings* hit);
void hts1TemplateDefaults(Hts1Settings* hts1);

// The console's words for a group ("24h", "guard", "info", "entrance") and
// for a kind's template (kind as InputSubsystem_t); "unknown" out of range.
const char* guardGroupToStr(uint32_t group);
const char* inputTemplateToStr(uint32_t kind, uint32_t type);

// Accessors of an entry's common block: getters give one byte (0/1 for the
// flags), setters take one byte (non-zero sets a flag).
uint8_t commonGetEnabled(const CommonSettings* common);
uint8_t commonGetMonitor(const CommonSettings* common);
uint8_t commonGetEmails(const CommonSettings* common);
uint8_t commonGetTraps(const CommonSettings* common);
uint8_t commonGetGroup(const CommonSettings* common);
void commonSetEnabled(CommonSettings* common, uint8_t on);
void commonSetMonitor(CommonSettings* common, uint8_t on);
void commonSetEmails(CommonSettings* common, uint8_t on);
void commonSetTraps(CommonSettings* common, uint8_t on);
void commonSetGroup(CommonSettings* common, uint8_t group);

uint32_t inputObTypeGet(const InputObSettings* entry);
uint32_t inputDinTypeGet(const InputDinSettings* entry);
uint32_t inputAinTypeGet(const InputAinSettings* entry);
void inputObTypeSet(InputObSettings* entry, uint32_t type);
void inputDinTypeSet(InputDinSettings* entry, uint32_t type);
void inputAinTypeSet(InputAinSettings* entry, uint32_t type);
// The template block of an entry, NULL when its template has none.
HitDetectorSettings* inputObHitDetectorGet(InputObSettings* entry);
Hts1Settings* inputDinHts1Get(InputDinSettings* entry);
// Resets an entry's template block to its template's defaults.
void obSetDefaultTemplateConfig(InputObSettings* entry);
void dinSetDefaultTemplateConfig(InputDinSettings* entry);
void ainSetDefaultTemplateConfig(InputAinSettings* entry);

PDU_DECLARE_SETTINGS_STAMP(checkInputsSettingsChanged, settingsInputsLastChangeUpdate)
