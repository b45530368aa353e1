// Front-panel display settings.
//
// "/home/system/settings/pdu/display.json":
//   {"enabled":0|1,"rotated":0|1,"brightness":40..255,"timeout":minutes 0..255}
// A missing file, or one that is not an object holding the four numbers in
// range, gives the defaults: enabled, not rotated, brightness 200, 5 minutes.
// The editors keep the timeout from 1 minute up (kDisplayTimeoutMin); a
// stored 0 is read as it is (the panel's screensaver then starts at once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_DISPLAY_SETTINGS_PATH "/home/system/settings/pdu/display.json"

struct DisplaySettings {
    uint8_t enabled;
    uint8_t rotated;
    uint8_t brightness;
    uint8_t timeout;
};
static_assert(sizeof(DisplaySettings) == 4);
static_assert(offsetof(DisplaySettings, brightness) == 2);

constexpr uint8_t kDisplayBrightnessMin = 40;
constexpr uint8_t kDisplayTimeoutMin = 1;

void displayConfigDefaultsGet(DisplaySettings* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; other codes an unreadable file (the
// defaults, logged).
int displayConfigLoad(DisplaySettings* config);
int displayConfigSave(const DisplaySettings* config);
// Stores the defaults (and hands them back): 0 when saved.
int displayConfigDefault(DisplaySettings* config);
void displayConfigLog(const DisplaySettings* config);

PDU_DECLARE_SETTINGS_STAMP(checkDisplaySettingsChanged, settingsDisplayLastChangeUpdate)
