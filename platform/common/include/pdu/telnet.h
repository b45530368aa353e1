// Telnet server settings. The platform's init script "S52telnet" reads them
// when it (re)starts the server.
//
// "/home/system/settings/pdu/telnet.json": {"enable":bool,"port":1..65535}
// A missing file, or one without both keys in range, gives the defaults:
// off, port 23.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_TELNET_SETTINGS_PATH "/home/system/settings/pdu/telnet.json"
#define PDU_INIT_SCRIPTS_DIR "/etc/init.d"

struct TelnetConfig {
    bool enable;
    uint8_t pad0;
    uint16_t port;
};
static_assert(sizeof(TelnetConfig) == 4);
static_assert(offsetof(TelnetConfig, port) == 2);

void telnetConfigDefaultsGet(TelnetConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; other codes an unreadable file (the
// defaults, logged).
int telnetConfigLoad(TelnetConfig* config);
int telnetConfigSave(const TelnetConfig* config);
void telnetConfigLog(const TelnetConfig* config);
// Restarts the telnet server with the stored settings and waits; 0 when done.
int telnetConfigApply();

// Restarts the init script "/etc/init.d/<name>" in the background (the
// caller does not wait); 0 when it was started. Names with '/' are refused.
int pduRestartDaemonAsync(const char* name);

PDU_DECLARE_SETTINGS_STAMP(checkTelnetSettingsChanged, settingsTelnetLastChangeUpdate)
