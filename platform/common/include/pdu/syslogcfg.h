// Remote syslog servers: up to four servers that every system-log line is
// forwarded to over UDP.
//
// "/home/system/settings/pdu/syslog.json", unformatted:
//   {"servers":[{"address":text,"port":N,"enable":B}, x4]}
// A server entry that is missing or not an object reads as off, no address,
// port 514. A missing or unreadable file gives four such servers.
//
// The system logger forwards to the targets listed in
// "/home/system/settings/syslog.remote", one "address port" line per enabled
// server, written by syslogConfigApplyFromFile; the logger follows a change
// of that file by itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_SYSLOG_SETTINGS_PATH "/home/system/settings/pdu/syslog.json"
#define PDU_SYSLOG_REMOTE_PATH "/home/system/settings/syslog.remote"

constexpr int kSyslogServers = 4;
constexpr uint16_t kSyslogDefaultPort = 514;

struct SyslogServerConfig {
    char address[65];
    uint8_t pad0;
    uint16_t port;
    bool enable;
    uint8_t pad1;
};
static_assert(sizeof(SyslogServerConfig) == 70);
static_assert(offsetof(SyslogServerConfig, port) == 66);
static_assert(offsetof(SyslogServerConfig, enable) == 68);

struct SyslogConfig {
    SyslogServerConfig server[kSyslogServers];
};
static_assert(sizeof(SyslogConfig) == 280);

void syslogConfigDefaultsGet(SyslogConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; -123; the read session's codes; -120
// not an object or "servers" not a list. The defaults after a failure.
int syslogConfigLoad(SyslogConfig* config);
// 0 saved; -123; -122 an enabled server whose address is no address literal.
int syslogConfigSave(const SyslogConfig* config);
void syslogConfigLog(const SyslogConfig* config);
// Writes the forwarding list from the stored settings. 0; the load's code;
// -125 the list could not be written. Servers whose address is no address
// literal are left out (and logged).
int syslogConfigApplyFromFile();

PDU_DECLARE_SETTINGS_STAMP(checkSyslogSettingsChanged, settingsSyslogLastChangeUpdate)
