// Records of a transfer switch (internal or external) as the switch library
// keeps them, and the texts the readers show for a switch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/relays.h"

// The switch's state as last read: the same 32 bytes the relays report
// carries for the internal switch.
using AtsState = RelaysReportAtsState;

enum AtsSensitiveQuality_t : uint32_t {
    ATS_QUALITY_UNKNOWN = 0,
    ATS_QUALITY_LOW = 1,
    ATS_QUALITY_MEDIUM = 2,
    ATS_QUALITY_HIGH = 3,
};

enum AtsSoundConf_t : uint32_t {
    ATS_SOUND_OFF = 0,
    ATS_SOUND_BUTTONS = 1,
    ATS_SOUND_ALARMS = 2,
    ATS_SOUND_ALL = 3,
};

#pragma pack(push, 4)
// The settings wanted in the switch (and read from it on first contact).
struct AtsConfig {
    uint32_t priorLine;  // AtsPriorityLine_t
    uint16_t u_min_a;
    uint16_t u_min_b;
    uint16_t u_max_a;
    uint16_t u_max_b;
    uint8_t nonsyn_enable;
    uint8_t toggle_prior_on_disp;
    uint8_t pad0[2];
    float current_max;
    float current_warn;
    uint8_t hyst;
    uint8_t prior_delay;
    uint8_t pad1[2];
    uint32_t qualitySens;  // AtsSensitiveQuality_t
    uint32_t sound;        // AtsSoundConf_t
    char version[16];      // "%u.%u/%u.%u": software / hardware
};
#pragma pack(pop)
static_assert(sizeof(AtsConfig) == 52);
static_assert(offsetof(AtsConfig, u_min_a) == 4);
static_assert(offsetof(AtsConfig, nonsyn_enable) == 12);
static_assert(offsetof(AtsConfig, current_max) == 16);
static_assert(offsetof(AtsConfig, hyst) == 24);
static_assert(offsetof(AtsConfig, qualitySens) == 28);
static_assert(offsetof(AtsConfig, sound) == 32);
static_assert(offsetof(AtsConfig, version) == 36);

// The internal transfer switch's stored settings: notification flags, the
// switch's own over-current protection and the settings driven into it.
// "/home/system/settings/pdu/internal_ats.json" (relayd applies a saved change
// by itself; webd and the console store it). Its form, keys in this order:
//   {"traps": bool, "emails": bool, "ocp": bool, "prior": 1 A | 2 B | 3 none,
//    "u_min_a": V, "u_min_b": V, "u_max_a": V, "u_max_b": V, "nonsyn_enable": bool,
//    "toggle_prior_on_disp": bool, "current_max": A, "current_warn": A,
//    "hyst": V, "prior_delay": tenths of a second, "qual_sens": 0..3, "sound": 0..3,
//    "version": the switch's "sw/hw" text, read from the switch}
#define PDU_INTERNAL_ATS_CONFIG_PATH "/home/system/settings/pdu/internal_ats.json"

#pragma pack(push, 4)
struct InternalAtsSettingsRecord {
    uint8_t traps;
    uint8_t emails;
    uint8_t ocp_enabled;
    uint8_t pad0;
    AtsConfig atsConfig;
};
#pragma pack(pop)
static_assert(sizeof(InternalAtsSettingsRecord) == 56);
static_assert(offsetof(InternalAtsSettingsRecord, atsConfig) == 4);

// 0 loaded. A missing file gives the defaults and PDU_FILE_DEFAULTS; an
// unreadable one the defaults, a log line and its error code; the file stays
// as it was.
int internalAtsConfigLoad(InternalAtsSettingsRecord* config);
// 0 stored (whole, atomically).
int internalAtsConfigSave(const InternalAtsSettingsRecord* config);
void internalAtsConfigDefault(InternalAtsSettingsRecord* config);
// Logs the settings, one info line.
void internalAtsConfigLog(const InternalAtsSettingsRecord* config);
PDU_DECLARE_SETTINGS_STAMP(checkInternalAtsSettingsChanged, settingsInternalAtsLastChangeUpdate)
// The next checkInternalAtsSettingsChanged reports a change.
void settingsInternalAtsLastChangeReset();

// "A", "B", "None" (no line feeds the output), "Unknown".
const char* atsActiveLineToStr(uint32_t activeLine);
// "A", "B", "Auto" (no priority), "Unknown".
const char* atsPriorLineToStr(uint32_t priorLine);

// The internal transfer switch of a unit. Measure: the lines' voltages and
// frequencies and the output current; 0 (nothing written) while the switch
// is gone. Message: its condition in the language given.
size_t internalAtsMsrGet(uint8_t isGone, const AtsState* state, char* buf, size_t size);
const char* internalAtsMsgGet(uint8_t isGone, const AtsState* state, int lang);
