// SNMP settings and the SNMP daemon's configuration generated from them.
//
// "/home/system/settings/pdu/snmp.json", unformatted, keys in this order:
//   {"snmp_enable":B,"snmp_v1":B,"snmp_v2":B,"snmp_v3":B,
//    "snmp_comm_read":S,"snmp_comm_write":S,"snmp_comm_trap":S,
//    "snmp_user":S,"snmp_auth_pass":S,"snmp_enc_pass":S,
//    "snmp_auth":"SHA1"|"MD5","snmp_enc":"AES"|"DES",
//    "snmp_sec_lvl":N,"snmp_trap_format":N,
//    "snmp_traps":["address;port;mark", x4]}
// A target is "address;port;mark": port missing or not positive reads as
// 162, a mark beginning with "1" enables the target.
//
// Both files hold secrets and are written with mode 0600 (root's: snmpd
// runs as root). The daemon reads "/home/system/settings/snmpd.conf", written by
// snmpConfigApply. Every text that goes into it (communities, user, pass
// phrases, target addresses) must be printable ASCII without blanks, quotes,
// backslashes or '#' (snmpConfigTextIsSafe): a newline or a quote in a
// community would add directives of the caller's choosing. The loader and
// the savers refuse a record that breaks this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdu/changestamp.h"

#define PDU_SNMP_CONFIG_PATH "/home/system/settings/pdu/snmp.json"
#define PDU_SNMPD_CONF_PATH "/home/system/settings/snmpd.conf"
#define PDU_SNMP_MODULE_PATH "/usr/share/snmp/libVarnoAutomation.so"
// The agent; told to re-read its configuration file after each apply.
#define PDU_SNMPD_PROGRAM "/usr/sbin/snmpd"

enum SnmpAuth_t : uint32_t {
    SNMP_AUTH_SHA1 = 0,
    SNMP_AUTH_MD5 = 1,
};

enum SnmpEnc_t : uint32_t {
    SNMP_ENC_AES = 0,
    SNMP_ENC_DES = 1,
};

// Notification versions of trapFormat as the module sends them (the
// configuration writes 0 as SNMPv1); any other value sends nothing.
constexpr uint8_t kSnmpTrapFormatV2c = 1;
constexpr uint8_t kSnmpTrapFormatV3 = 2;
constexpr int kSnmpTrapTargets = 4;
constexpr uint16_t kSnmpTrapDefaultPort = 162;
// snmpd's user-based security refuses a shorter pass phrase; the generated
// createUser line carries both the authentication and the privacy one, so
// SNMPv3 works only when both have at least this length.
constexpr size_t kSnmpPassPhraseMin = 8;

struct SnmpTrapConfig {
    bool enable;
    char ip[41];
    uint16_t port;
};
static_assert(sizeof(SnmpTrapConfig) == 44);
static_assert(offsetof(SnmpTrapConfig, ip) == 1);
static_assert(offsetof(SnmpTrapConfig, port) == 42);

struct SnmpConfig {
    bool enable;
    bool v1;
    bool v2;
    bool v3;
    uint8_t trapFormat;
    char commRead[21];
    char commWrite[21];
    char commTrap[21];
    int32_t secLvl;  // 0 noauth, 1 auth, 2 priv
    SnmpAuth_t auth;
    SnmpEnc_t enc;
    char user[21];
    char authPass[21];
    char encPass[21];
    SnmpTrapConfig traps[kSnmpTrapTargets];
};
static_assert(sizeof(SnmpConfig) == 320);
static_assert(offsetof(SnmpConfig, trapFormat) == 4);
static_assert(offsetof(SnmpConfig, commRead) == 5);
static_assert(offsetof(SnmpConfig, commWrite) == 26);
static_assert(offsetof(SnmpConfig, commTrap) == 47);
static_assert(offsetof(SnmpConfig, secLvl) == 68);
static_assert(offsetof(SnmpConfig, auth) == 72);
static_assert(offsetof(SnmpConfig, enc) == 76);
static_assert(offsetof(SnmpConfig, user) == 80);
static_assert(offsetof(SnmpConfig, authPass) == 101);
static_assert(offsetof(SnmpConfig, encPass) == 122);
static_assert(offsetof(SnmpConfig, traps) == 144);

// SNMP on, v2c with the communities "public" (read) and "private" (write),
// no targets; the SNMPv3 user "admin" without authentication.
void snmpConfigDefaults(SnmpConfig* config);

// 0 loaded; PDU_FILE_DEFAULTS no file; -123 missing argument; the read
// session's codes; -120 the root is not an object; -126 an item is missing or malformed, or a
// text is not safe for the daemon's configuration. After a failure the
// record holds the defaults.
int snmpConfigLoad(SnmpConfig* config);
// 0 saved; -123 missing argument; -122 a text is too long or not safe
// (nothing is written); the file writer's codes.
int snmpConfigSave(const SnmpConfig* config);
// Logs the settings; communities and pass phrases are not logged.
void snmpConfigLog(const SnmpConfig* config);

// Writes the daemon's configuration (IPv4 variant), whole and atomically,
// and flushes the file systems. 0; -122 a text is not safe (the file stays);
// -125 with the warning "Unable to open `snmpd.conf` to write new config".
int snmpConfigApply(const SnmpConfig* config);
// The same in the IPv4-and-IPv6 variant.
int snmpConfigApply_1_6_3_in_1_6_4(const SnmpConfig* config);
// snmpConfigLoad, then snmpConfigApply.
int snmpConfigApplyFromFile();
// The configuration's text; false when a text is not safe. It names no
// notification target: the agent module's notifier sends to them.
bool snmpConfigText(const SnmpConfig* config, bool ipv6, std::string* out);
// The session options of notification target `target` (0-3) as Net-SNMP's
// command-line parser takes them: user, notification community, version
// ("1", "2c" or "3" from trapFormat), for SNMPv3 the user's level, protocols
// and pass phrases (a level whose pass phrase is empty falls back to one
// that can work), and "address:port" last. false when the target is off or
// a text is not safe. The options hold secrets: never on a command line.
bool snmpTrapTargetArgs(const SnmpConfig* config, int target, std::vector<std::string>* args);

const char* snmpAuthToString(uint32_t auth);    // "SHA1", "MD5"
const char* snmpEncToString(uint32_t enc);      // "AES", "DES"
const char* snmpSecLvlToString(int32_t level);  // "noauth", "auth", "priv"

// True when both pass phrases are long enough for snmpd to take the SNMPv3
// user (kSnmpPassPhraseMin).
bool snmpV3PassPhrasesUsable(const SnmpConfig* config);

// True when text is printable ASCII without blanks, quotes, backslashes or '#'.
bool snmpConfigTextIsSafe(const char* text);
// True when every text of the record is terminated within its field and safe.
bool snmpConfigIsSafe(const SnmpConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkSNMPSettingsChanged, settingsSNMPLastChangeUpdate)
