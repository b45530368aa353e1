// Ping-watchdog settings, "/home/system/settings/pdu/pingwdg.json", unformatted:
//   {"enable":B,"server":"host","poll_period":N,"poll_tries":N}
// poll_period: passes of 1 s between two pings; poll_tries: failures in a
// row tolerated before the watchdog outlets are rebooted.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cJSON.h>

#include "pdu/changestamp.h"

#define PDU_PINGWDG_CONFIG_PATH "/home/system/settings/pdu/pingwdg.json"

struct PingwdgConfig {
    char server[51];  // host name or address, NUL-terminated
    uint8_t poll_period;
    uint8_t poll_tries;
    uint8_t enable;
};
static_assert(sizeof(PingwdgConfig) == 54);
static_assert(offsetof(PingwdgConfig, poll_period) == 51);
static_assert(offsetof(PingwdgConfig, enable) == 53);

// 0 when loaded; a missing file gives the defaults (off, no host, period 10,
// 3 tries) and PDU_FILE_DEFAULTS; an unreadable one the defaults and its
// error code.
int pingwdgConfigLoad(PingwdgConfig* config);
int pingwdgConfigSave(const PingwdgConfig* config);
void pingwdgConfigLog(const PingwdgConfig* config);
void pingwdgConfigDefaults(PingwdgConfig* config);
int pingwdgConfigFromJson(const cJSON* root, PingwdgConfig* config);
cJSON* pingwdgConfigToJson(const PingwdgConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkPingwdgSettingsChanged, settingsPingwdgLastChangeUpdate)
