// Mail server settings: the SMTP server maild sends through and the two
// recipients of every notification mail.
//
// "/home/system/settings/pdu/smtp.json" (mode 0600: it holds the password):
//   {"server":text,"port":1..65535,"user":text,"password":text,
//    "address1":text,"address2":text,"ssl":bool}
// Texts longer than their field are cut; a missing key reads as its default
// (empty texts, port 25, ssl off). A missing file or one that is not an
// object gives the defaults and is left alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_SMTP_SETTINGS_PATH "/home/system/settings/pdu/smtp.json"

#pragma pack(push, 2)
struct SmtpConfig {
    char server[51];
    uint8_t pad0;
    uint16_t port;
    char user[65];
    char password[65];
    char address[2][65];  // the recipients; "" or "undefined": none
    bool ssl;             // implicit TLS from the first byte
    uint8_t pad1;
};
#pragma pack(pop)
static_assert(sizeof(bool) == 1);
static_assert(sizeof(SmtpConfig) == 316);
static_assert(offsetof(SmtpConfig, port) == 52);
static_assert(offsetof(SmtpConfig, user) == 54);
static_assert(offsetof(SmtpConfig, password) == 119);
static_assert(offsetof(SmtpConfig, address) == 184);
static_assert(offsetof(SmtpConfig, ssl) == 314);

constexpr uint16_t kSmtpDefaultPort = 25;

void smtpConfigDefaultsGet(SmtpConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; -123 no record; -125 unreadable file;
// -120 not an object or a port out of range. On failure the record holds the
// defaults.
int smtpConfigLoad(SmtpConfig* config);
// 0 stored (owner-only file); -123 no record; -120 port 0; the writer's codes.
int smtpConfigSave(const SmtpConfig* config);
// Logs the settings without the password.
void smtpConfigLog(const SmtpConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkSMTPSettingsChanged, settingsSMTPlastChangeUpdate)
