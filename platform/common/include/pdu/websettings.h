// Settings of the web service: the HTTP/HTTPS servers and the RADIUS server
// used by sign-in.
//
// "/home/system/settings/pdu/http_https.json":
//   {"http":bool,"https":bool,"mTLS":bool,"logout_timeout":minutes}
// The first three keys are the file's established form (the settings
// migration writes them alone); "logout_timeout" (0..65535, 0 = no idle
// logout) follows them and reads as 5 when absent. A missing flag or a file
// that is not a JSON object fails the load (-120) and gives the defaults:
// logout 5 minutes, HTTP on, HTTPS and mTLS off.
//
// "/home/system/settings/pdu/radius.json":
//   {"server":text (at most 64),"secret":text (at most 64),"port":1..65535}
// The shared secret has to stay readable for the protocol; the file is
// written with mode 0600. Defaults: empty server and secret, port 1812.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_HTTP_HTTPS_SETTINGS_PATH "/home/system/settings/pdu/http_https.json"
#define PDU_RADIUS_SETTINGS_PATH "/home/system/settings/pdu/radius.json"

struct HttpHttpsConfig {
    uint16_t logout_timeout_min;
    bool http_enable;
    bool https_enable;
    bool mTLS_enable;
    uint8_t pad;
};
static_assert(sizeof(HttpHttpsConfig) == 6);
static_assert(offsetof(HttpHttpsConfig, http_enable) == 2);
static_assert(offsetof(HttpHttpsConfig, mTLS_enable) == 4);

void httpHttpsConfigDefaultsGet(HttpHttpsConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; other codes an unreadable file (the
// defaults, logged). The same for radiusConfigLoad.
int httpHttpsConfigLoad(HttpHttpsConfig* config);
int httpHttpsConfigSave(const HttpHttpsConfig* config);
void httpHttpsConfigLog(const HttpHttpsConfig* config);
// True once per change of the file since the last call or update.
bool httpHttpsSettingsChanged();
void httpHttpsSettingsLastChangeUpdate();

struct RadiusConfig {
    char server[65];
    char secret[65];
    uint16_t port;
};
static_assert(sizeof(RadiusConfig) == 132);
static_assert(offsetof(RadiusConfig, secret) == 65);
static_assert(offsetof(RadiusConfig, port) == 130);

void radiusConfigDefaultsGet(RadiusConfig* config);
int radiusConfigLoad(RadiusConfig* config);
int radiusConfigSave(const RadiusConfig* config);
// Logs the server and port; never the secret.
void radiusConfigLog(const RadiusConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkRadiusSettingsChanged, settingsRadiusLastChangeUpdate)
