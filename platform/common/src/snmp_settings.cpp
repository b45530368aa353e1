// SNMP settings and the generated daemon configuration (pdu/snmp.h).
#include "pdu/snmp.h"

#include <signal.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/util.h"

namespace {

// VACM names of the two communities in the daemon's configuration.
constexpr const char* kSnmpReadSecName = "pduRead";
constexpr const char* kSnmpWriteSecName = "pduWrite";

// The index order must match the field order in textField: index 3 maps "snmp_user" to user, and
// so on for all six.
constexpr const char* kTextKeys[] = {"snmp_comm_read", "snmp_comm_write", "snmp_comm_trap",
                                     "snmp_user",      "snmp_auth_pass",  "snmp_enc_pass"};

// i must be 0 to 5; any other value reads past the local array.
char* textField(SnmpConfig* c, int i)
{
    char* fields[] = {c->commRead, c->commWrite, c->commTrap, c->user, c->authPass, c->encPass};
    return fields[i];
}

// Reuses the non-const lookup; callers of this overload only read the returned text.
const char* textField(const SnmpConfig* c, int i) { return textField(const_cast<SnmpConfig*>(c), i); }

// True when a '\0' lies inside the N bytes, so string functions on the field stay within the
// array.
template <size_t N>
bool terminated(const char (&field)[N])
{
    return std::memchr(field, '\0', N) != nullptr;
}

// "address;port;mark" into one target; false when it cannot be held.
bool parseTarget(const char* text, SnmpTrapConfig* t)
{
    *t = SnmpTrapConfig{};
    // Fields the text leaves out keep these values: no port gives kSnmpTrapDefaultPort, no mark
    // leaves the target disabled.
    t->port = kSnmpTrapDefaultPort;
    const char* end = std::strchr(text, ';');
    size_t len = end ? (size_t)(end - text) : std::strlen(text);
    // The address must leave room for its terminator; one of sizeof ip characters or more makes
    // the whole entry unreadable.
    if (len >= sizeof t->ip) return false;
    std::memcpy(t->ip, text, len);
    t->ip[len] = '\0';
    if (!end) return true;
    const char* port = end + 1;
    char* after = nullptr;
    long value = std::strtol(port, &after, 10);
    if (after != port && value > 0 && value <= 65535 && (*after == ';' || *after == '\0')) t->port = (uint16_t)value;
    const char* mark = std::strchr(port, ';');
    t->enable = mark && mark[1] == '1';
    return true;
}

void addTarget(cJSON* list, const SnmpTrapConfig& t)
{
    char text[64];
    // A port of 0 is written as the default, so reading the text back always finds a port. The
    // address is capped at 40 characters to fit the 64-byte buffer.
    std::snprintf(text, sizeof text, "%.40s;%u;%d", t.ip, t.port ? t.port : kSnmpTrapDefaultPort, t.enable ? 1 : 0);
    cJSON_AddItemToArray(list, cJSON_CreateString(text));
}

// Unlike the mail settings, every text, enum, number and target key must be present and valid. Any
// gap fails the whole load, while missing flags simply read as false.
int fromJson(const cJSON* root, SnmpConfig* c)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_CONTENT;
    auto flag = [&](const char* key) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, key)); };
    c->enable = flag("snmp_enable");
    c->v1 = flag("snmp_v1");
    c->v2 = flag("snmp_v2");
    c->v3 = flag("snmp_v3");
    for (int i = 0; i < 6; ++i) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, kTextKeys[i]);
        // Each text is limited to 20 characters before it is copied into its field.
        if (!cJSON_IsString(item) || std::strlen(item->valuestring) > 20) return PDU_FILE_FAILURE;
        std::strcpy(textField(c, i), item->valuestring);
    }
    const cJSON* auth = cJSON_GetObjectItemCaseSensitive(root, "snmp_auth");
    const cJSON* enc = cJSON_GetObjectItemCaseSensitive(root, "snmp_enc");
    if (!cJSON_IsString(auth) || !cJSON_IsString(enc)) return PDU_FILE_FAILURE;
    if (std::strcmp(auth->valuestring, "SHA1") == 0)
        c->auth = SNMP_AUTH_SHA1;
    else if (std::strcmp(auth->valuestring, "MD5") == 0)
        c->auth = SNMP_AUTH_MD5;
    else
        return PDU_FILE_FAILURE;
    if (std::strcmp(enc->valuestring, "AES") == 0)
        c->enc = SNMP_ENC_AES;
    else if (std::strcmp(enc->valuestring, "DES") == 0)
        c->enc = SNMP_ENC_DES;
    else
        return PDU_FILE_FAILURE;
    const cJSON* level = cJSON_GetObjectItemCaseSensitive(root, "snmp_sec_lvl");
    const cJSON* format = cJSON_GetObjectItemCaseSensitive(root, "snmp_trap_format");
    if (!cJSON_IsNumber(level) || !cJSON_IsNumber(format)) return PDU_FILE_FAILURE;
    // The range check keeps the cast to int32_t defined for any stored number.
    if (level->valuedouble < -2147483648.0 || level->valuedouble > 2147483647.0) return PDU_FILE_FAILURE;
    if (format->valuedouble < 0 || format->valuedouble > 255) return PDU_FILE_FAILURE;
    c->secLvl = (int32_t)level->valuedouble;
    c->trapFormat = (uint8_t)format->valuedouble;
    const cJSON* traps = cJSON_GetObjectItemCaseSensitive(root, "snmp_traps");
    // The array must hold exactly kSnmpTrapTargets entries, so k never passes the end of traps.
    if (!cJSON_IsArray(traps) || cJSON_GetArraySize(traps) != kSnmpTrapTargets) return PDU_FILE_FAILURE;
    int k = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, traps)
    {
        if (!cJSON_IsString(item) || !parseTarget(item->valuestring, &c->traps[k])) return PDU_FILE_FAILURE;
        ++k;
    }
    // The loaded values must also pass the same text checks a save applies, so a hand-edited file
    // cannot place unsafe text into snmpd.conf.
    return snmpConfigIsSafe(c) ? 0 : PDU_FILE_FAILURE;
}

// The format attribute lets the compiler check arguments against the format string. Each call is
// formatted into a 512-byte line, so output past 511 characters is cut.
void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    *out += line;
}

// The text is built and checked before anything is written, so a refused configuration leaves the
// existing file and the running daemon unchanged.
int writeConf(const SnmpConfig* config, bool ipv6)
{
    if (!config) return PDU_FILE_MISSING_ARGUMENT;
    std::string text;
    if (!snmpConfigText(config, ipv6, &text)) {
        syslog(LOG_WARNING, "SNMP settings hold a text not fit for snmpd.conf, it is left as it was");
        return PDU_FILE_BAD_ARGUMENT;
    }
    pdu_make_parents(PDU_SNMPD_CONF_PATH);
    // It holds the communities and pass phrases: root's alone (snmpd runs as root).
    if (pduFileReplacePrivate(PDU_SNMPD_CONF_PATH, text.data(), text.size()) != 0) {
        syslog(LOG_WARNING, "Unable to open `snmpd.conf` to write new config");
        return PDU_FILE_IO_ERROR;
    }
    // A running agent re-reads the file (communities, users) on SIGHUP, its
    // module starting the targets' notifiers anew; one not yet started reads
    // it when it starts.
    pduProgramSignal(PDU_SNMPD_PROGRAM, SIGHUP);
    return 0;
}

}  // namespace

// Rejects spaces, control bytes, non-ASCII, quotes, backslash and '#', any of which could split or
// end an snmpd.conf token or start a comment. An empty string passes.
bool snmpConfigTextIsSafe(const char* text)
{
    if (!text) return false;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p <= ' ' || *p >= 0x7f || *p == '"' || *p == '\'' || *p == '\\' || *p == '#') return false;
    }
    return true;
}

// Termination is checked first so that the character scan and strchr never read past a field.
bool snmpConfigIsSafe(const SnmpConfig* c)
{
    if (!c) return false;
    if (!terminated(c->commRead) || !terminated(c->commWrite) || !terminated(c->commTrap) || !terminated(c->user) ||
        !terminated(c->authPass) || !terminated(c->encPass))
        return false;
    for (int i = 0; i < 6; ++i)
        if (!snmpConfigTextIsSafe(textField(c, i))) return false;
    for (const SnmpTrapConfig& t : c->traps) {
        // ';' would split the stored target differently when read back.
        if (!terminated(t.ip) || !snmpConfigTextIsSafe(t.ip) || std::strchr(t.ip, ';')) return false;
    }
    return true;
}

// Both pass phrases must be at least kSnmpPassPhraseMin characters; the output text leaves out the
// v3 user otherwise.
bool snmpV3PassPhrasesUsable(const SnmpConfig* c)
{
    return c && terminated(c->authPass) && terminated(c->encPass) && std::strlen(c->authPass) >= kSnmpPassPhraseMin &&
        std::strlen(c->encPass) >= kSnmpPassPhraseMin;
}

// Defaults are SNMP on, v2c only, v2c traps, and every target disabled on the default port with an
// empty address.
void snmpConfigDefaults(SnmpConfig* config)
{
    std::memset(config, 0, sizeof *config);
    config->enable = true;
    config->v2 = true;
    config->trapFormat = kSnmpTrapFormatV2c;
    std::strcpy(config->commRead, "public");
    std::strcpy(config->commWrite, "private");
    std::strcpy(config->commTrap, "public");
    std::strcpy(config->user, "admin");
    for (SnmpTrapConfig& t : config->traps) t.port = kSnmpTrapDefaultPort;
}

// parsed is filled separately so that a failed parse never leaves config half overwritten; on
// failure it gets the defaults instead.
int snmpConfigLoad(SnmpConfig* config)
{
    if (!config) return PDU_FILE_MISSING_ARGUMENT;
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_SNMP_CONFIG_PATH);
    SnmpConfig parsed{};
    if (rc == 0) rc = fromJson(session.root, &parsed);
    jsonReadSessionClose(&session);
    if (rc != 0) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load SNMP settings (%d), using defaults", rc);
        snmpConfigDefaults(config);
        return rc;
    }
    *config = parsed;
    return 0;
}

// Unsafe text is refused before writing, so a saved file always passes the check that fromJson
// applies on reading.
int snmpConfigSave(const SnmpConfig* config)
{
    if (!config) return PDU_FILE_MISSING_ARGUMENT;
    if (!snmpConfigIsSafe(config)) {
        syslog(LOG_WARNING,
               "SNMP settings not saved: a community, user, pass phrase or target is not plain printable text");
        return PDU_FILE_BAD_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) return PDU_FILE_NO_MEMORY;
    cJSON_AddBoolToObject(root, "snmp_enable", config->enable);
    cJSON_AddBoolToObject(root, "snmp_v1", config->v1);
    cJSON_AddBoolToObject(root, "snmp_v2", config->v2);
    cJSON_AddBoolToObject(root, "snmp_v3", config->v3);
    for (int i = 0; i < 6; ++i) cJSON_AddStringToObject(root, kTextKeys[i], textField(config, i));
    cJSON_AddStringToObject(root, "snmp_auth", snmpAuthToString(config->auth));
    cJSON_AddStringToObject(root, "snmp_enc", snmpEncToString(config->enc));
    cJSON_AddNumberToObject(root, "snmp_sec_lvl", config->secLvl);
    cJSON_AddNumberToObject(root, "snmp_trap_format", config->trapFormat);
    cJSON* traps = cJSON_AddArrayToObject(root, "snmp_traps");
    for (const SnmpTrapConfig& t : config->traps) addTarget(traps, t);
    pdu_make_parents(PDU_SNMP_CONFIG_PATH);
    const int rc = jsonWriteFilePrivate(PDU_SNMP_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

// The user is capped at 20 characters, the same limit fromJson applies.
void snmpConfigLog(const SnmpConfig* c)
{
    if (!c) return;
    // Communities are pass words: none is logged.
    syslog(LOG_INFO, "SNMP settings: enable %d, v1 %d, v2c %d, v3 %d, trap format %u", c->enable, c->v1, c->v2, c->v3,
           c->trapFormat);
    syslog(LOG_INFO, "SNMP settings: user \"%.20s\", level %s, %s, %s", c->user, snmpSecLvlToString(c->secLvl),
           snmpAuthToString(c->auth), snmpEncToString(c->enc));
    for (int k = 0; k < kSnmpTrapTargets; ++k)
        syslog(LOG_INFO, "SNMP settings: target %d %.40s:%u %s", k + 1, c->traps[k].ip, c->traps[k].port,
               c->traps[k].enable ? "enabled" : "disabled");
}

// Unknown values print as the first choice: any auth other than MD5 reads SHA1, any enc other than
// DES reads AES, and any level other than 1 or 2 reads noauth.
const char* snmpAuthToString(uint32_t auth) { return auth == SNMP_AUTH_MD5 ? "MD5" : "SHA1"; }
const char* snmpEncToString(uint32_t enc) { return enc == SNMP_ENC_DES ? "DES" : "AES"; }
const char* snmpSecLvlToString(int32_t level) { return level == 1 ? "auth" : level == 2 ? "priv" : "noauth"; }

// The output starts with the agent address, MIB and module lines, then community groups for v1/v2c
// and the v3 user. The check on entry is what keeps community and pass-phrase text from breaking
// lines.
bool snmpConfigText(const SnmpConfig* c, bool ipv6, std::string* out)
{
    if (!c || !out || !snmpConfigIsSafe(c)) return false;
    out->clear();
    *out += ipv6 ? "agentaddress tcp:161,tcp6:161\n" : "agentaddress tcp:161\n";
    // The agent needs no MIB module (it serves and sends numeric OIDs); the
    // default list names modules the system does not ship, and loading it
    // logs hundreds of lines at every start.
    *out += "[snmp] mibs :\n";
    *out += "dlmod VarnoAutomation " PDU_SNMP_MODULE_PATH "\n";
    if (ipv6) *out += "engineIDType 3\n";
    *out += "\n";
    if (c->v1 || c->v2) {
        // rocommunity/rwcommunity would serve SNMPv1 and SNMPv2c alike: the
        // groups name only the versions that are on.
        const bool both = std::strncmp(c->commRead, c->commWrite, 20) != 0;
        if (both) appendf(out, "com2sec %s default %s\n", kSnmpReadSecName, c->commRead);
        appendf(out, "com2sec %s default %s\n", kSnmpWriteSecName, c->commWrite);
        if (ipv6) {
            if (both) appendf(out, "com2sec6 %s default %s\n", kSnmpReadSecName, c->commRead);
            appendf(out, "com2sec6 %s default %s\n", kSnmpWriteSecName, c->commWrite);
        }
        // The models list holds one entry per version that is on; for example, v1 off and v2 on
        // gives only v2c group lines.
        for (const char* model : {c->v1 ? "v1" : nullptr, c->v2 ? "v2c" : nullptr}) {
            if (!model) continue;
            if (both) appendf(out, "group %s %s %s\n", kSnmpReadSecName, model, kSnmpReadSecName);
            appendf(out, "group %s %s %s\n", kSnmpWriteSecName, model, kSnmpWriteSecName);
        }
        *out += "view pduAll included .1\n";
        if (both) appendf(out, "access %s \"\" any noauth exact pduAll none none\n", kSnmpReadSecName);
        appendf(out, "access %s \"\" any noauth exact pduAll pduAll none\n\n", kSnmpWriteSecName);
    }
    // snmpd takes an SNMPv3 user only with both pass phrases: v3 stored on
    // without them (an older build's file) serves no user until they are set.
    if (c->v3 && snmpV3PassPhrasesUsable(c))
        appendf(out, "createUser %s %s \"%s\" %s \"%s\"\nrwuser %s %s\n\n", c->user, snmpAuthToString(c->auth),
                c->authPass, snmpEncToString(c->enc), c->encPass, c->user, snmpSecLvlToString(c->secLvl));
    // No notification targets: the daemon would send its own notifications
    // (the cold start) on its one thread, and an SNMPv3 target that does not
    // answer would hold it for seconds at each. The agent module's notifier
    // sends them (snmpTrapTargetArgs).
    return true;
}

// Builds snmptrap-style options for one target, or returns false for a disabled target, one with
// an empty address, or unsafe settings. The -u and -c options are always present; -v maps
// trapFormat 0 to "1", 1 to "2c", and anything else to "3".
bool snmpTrapTargetArgs(const SnmpConfig* c, int target, std::vector<std::string>* args)
{
    if (!c || !args || target < 0 || target >= kSnmpTrapTargets || !snmpConfigIsSafe(c)) return false;
    const SnmpTrapConfig& t = c->traps[target];
    if (!t.enable || !t.ip[0]) return false;
    args->clear();
    *args = {"-u", c->user, "-c", c->commTrap, "-v", c->trapFormat == 0 ? "1" : c->trapFormat == 1 ? "2c" : "3"};
    // Only formats past kSnmpTrapFormatV2c add security options. For example, secLvl 2 with an
    // empty encPass drops to authNoPriv, and an empty authPass drops to noAuthNoPriv.
    if (c->trapFormat > kSnmpTrapFormatV2c) {
        // A level whose pass phrase is empty falls back: an empty option
        // would take the next one as its value.
        const int level = !c->authPass[0] ? 0 : c->secLvl == 2 && !c->encPass[0] ? 1 : c->secLvl;
        if (level == 2)
            args->insert(args->end(),
                         {"-l", "authPriv", "-a", snmpAuthToString(c->auth), "-A", c->authPass, "-x",
                          snmpEncToString(c->enc), "-X", c->encPass});
        else if (level == 1)
            args->insert(args->end(), {"-l", "authNoPriv", "-a", snmpAuthToString(c->auth), "-A", c->authPass});
        else
            args->insert(args->end(), {"-l", "noAuthNoPriv"});
    }
    char peer[sizeof t.ip + 16];
    // An IPv6 address needs its transport named and its colons bracketed.
    if (std::strchr(t.ip, ':'))
        std::snprintf(peer, sizeof peer, "udp6:[%s]:%u", t.ip, (unsigned)t.port);
    else
        std::snprintf(peer, sizeof peer, "%s:%u", t.ip, (unsigned)t.port);
    args->push_back(peer);
    return true;
}

// Both entry points differ only in the ipv6 flag, which adds tcp6 listening, com2sec6 lines and
// engineIDType.
int snmpConfigApply(const SnmpConfig* config) { return writeConf(config, false); }

int snmpConfigApply_1_6_3_in_1_6_4(const SnmpConfig* config) { return writeConf(config, true); }

// After a failed load config holds the defaults; pduFileLoaded decides from rc whether those are
// applied or rc is returned.
int snmpConfigApplyFromFile()
{
    SnmpConfig config;
    const int rc = snmpConfigLoad(&config);
    if (!pduFileLoaded(rc)) return rc;
    return snmpConfigApply(&config);
}

PDU_DEFINE_SETTINGS_STAMP(checkSNMPSettingsChanged, settingsSNMPLastChangeUpdate, PDU_SNMP_CONFIG_PATH)
