// Time-server (NTP) settings and their apply.
//
// "/home/system/settings/pdu/sntp.json": {"address":text,"enable":bool}, in
// that key order (the form the settings migration writes since 3.6.0). The
// file is read when the root is an object and "address" a text; a missing
// "enable" means off; at most 64 characters of the address count. A missing
// or unreadable file gives the defaults: off, no server.
//
// The time client is the platform's BusyBox ntpd, "/usr/sbin/ntpd", run with
// an argument vector: an apply stops the running client (its pid in
// "/run/ntpd.pid"), and when the time server is on sets the clock once from
// it ("ntpd -n -q -p SERVER", bounded by kNtpApplyDeadlineMs) and starts the
// client in the background ("ntpd -n -p SERVER").
#pragma once

#include <cstddef>
#include <cstdint>

#include <cJSON.h>

#include "pdu/changestamp.h"

#define PDU_NTP_SETTINGS_PATH "/home/system/settings/pdu/sntp.json"
#define PDU_NTP_PROGRAM "/usr/sbin/ntpd"
#define PDU_NTP_PID_PATH "/run/ntpd.pid"

struct NtpConfig {
    char address[65];  // host name or address
    bool enable;
};
static_assert(sizeof(NtpConfig) == 66);
static_assert(offsetof(NtpConfig, enable) == 65);

// The one-shot clock setting of an apply may take this long at most (a
// caller's own limit must leave room for it).
constexpr int kNtpApplyDeadlineMs = 12000;

void ntpConfigDefaultsGet(NtpConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file (off, no server); -123 missing
// argument; the read session's codes; -120 not an object or "address" not a
// text. The defaults after a failure.
int ntpConfigLoad(NtpConfig* config);
// 0 saved; -123; -122 an address that is no host name or address literal.
int ntpConfigSave(const NtpConfig* config);
void ntpConfigLog(const NtpConfig* config);
// Brings the time client to the record. 0 done; -122 an address that is no
// host name or address literal (nothing is run); -1 the clock could not be
// set from the server in time, or the client could not be started.
int ntpConfigApply(const NtpConfig* config);
// ntpConfigLoad, then ntpConfigApply.
int ntpConfigApplyFromFile();

// The two layouts of the file as codecs of their own (the settings
// migration converts between them).
//
// Before 3.6.0: {"timezone":number,"sntp_ip":text,"sntp_enable":bool} in
// that key order; "timezone" the offset from UTC in whole hours, east
// positive. Read when "sntp_ip" is a text and "timezone" a number of
// -128..127; a missing "sntp_enable" means off; at most 50 characters of
// the server count.
struct NtpConfigOld {
    int8_t timezone;
    char sntp_ip[65];
    bool sntp_enable;
};
static_assert(sizeof(NtpConfigOld) == 67);
static_assert(offsetof(NtpConfigOld, sntp_enable) == 66);

// Parsers of a file's JSON root: 0; -123 missing argument; -120 not the
// layout. The record is cleared first.
int ntpConfigParse_old(const cJSON* root, NtpConfigOld* config);
int ntpConfigParse_new(const cJSON* root, NtpConfig* config);
// Loaders of PDU_NTP_SETTINGS_PATH (a missing file is not created): 0; -123;
// the read session's codes (PDU_FILE_DEFAULTS no file, the record zeroed);
// -120 not the layout.
int ntpConfigLoad_old(NtpConfigOld* config);
int ntpConfigLoad_new(NtpConfig* config);
// Writers of PDU_NTP_SETTINGS_PATH, whole and atomically: 0; -123; -124; the
// writer's codes. The text is written as it is (the time client checks the
// server before it uses it).
int ntpConfigSave_old(const NtpConfigOld* config);
int ntpConfigSave_new(const NtpConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkNtpSettingsChanged, settingsNtpLastChangeUpdate)
