// LED level thresholds of the power units: per unit and per bank the voltage
// band and the current warning and critical levels that relayd checks each
// bank against (and shows on the bank's LED).
//
// Stored as "/home/system/settings/pdu/led_levels.json"; the JSON form is
// written down beside the loader (ledlevels_settings.cpp). relayd writes the
// record for the units and banks it has; the web pages change single values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"
#include "pdu/relays.h"

#define PDU_LED_LEVELS_CONFIG_PATH "/home/system/settings/pdu/led_levels.json"

#pragma pack(push, 4)

struct LedLevel {
    float u_min;       // V
    float u_max;       // V
    float i_warning;   // A
    float i_critical;  // A
};
static_assert(sizeof(LedLevel) == 16);
static_assert(offsetof(LedLevel, i_critical) == 12);

struct PduLedLevels {
    uint8_t levelsNum;  // level sets in use: one per bank
    uint8_t pad0[3];
    LedLevel led_levels[kRelaysMaxBanks];
};
static_assert(sizeof(PduLedLevels) == 100);
static_assert(offsetof(PduLedLevels, led_levels) == 4);

struct LedLevelsConfig {
    uint8_t pduNum;  // units described: the own unit first, then the cascaded ones
    uint8_t pad0[3];
    PduLedLevels pdu_led_levels[kRelaysMaxUnits];
};
static_assert(sizeof(LedLevelsConfig) == 504);
static_assert(offsetof(LedLevelsConfig, pdu_led_levels) == 4);

#pragma pack(pop)

// 0 when loaded or stored (PduFileResult otherwise). A failed load leaves the
// record zeroed and logs a line; a failed save leaves the file as it was.
int ledLevelsConfigLoad(LedLevelsConfig* config);
int ledLevelsConfigSave(const LedLevelsConfig* config);
void ledLevelsConfigLog(const LedLevelsConfig* config);

// Level sets of a unit (0 for a unit the record does not describe).
uint8_t cpduGetLedLevelsNum(uint8_t unit, const LedLevelsConfig* config);
// Setters of one value of level set `set` of unit `unit`; out-of-range
// indexes change nothing.
void cpduLedLevelsSetUmin(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config);
void cpduLedLevelsSetUmax(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config);
void cpduLedLevelsSetIwarn(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config);
void cpduLedLevelsSetIcrit(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkLedLevelsSettingsChanged, settingsLedLevelsLastChangeUpdate)
