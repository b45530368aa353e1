// Remote syslog servers (pdu/syslogcfg.h).

#include "pdu/syslogcfg.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/util.h"

namespace {

// Leading and trailing blanks of a stored address are not its part.
std::string trimmed(const char* text)
{
    std::string t(text);
    const size_t first = t.find_first_not_of(" \t");
    const size_t last = t.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
}

}  // namespace

void syslogConfigDefaultsGet(SyslogConfig* config)
{
    if (!config) {
        return;
    }
    *config = SyslogConfig{};
    // Every server starts zeroed, so it is disabled with an empty address, but it gets the default
    // port.
    for (SyslogServerConfig& s : config->server) {
        s.port = kSyslogDefaultPort;
    }
}

int syslogConfigLoad(SyslogConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    syslogConfigDefaultsGet(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_SYSLOG_SETTINGS_PATH);
    // PDU_FILE_DEFAULTS returns quietly, with the defaults already in place; other failures are
    // logged.
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) {
            syslog(LOG_ERR, "Can't read %s, no remote syslog server", PDU_SYSLOG_SETTINGS_PATH);
        }
        return rc;
    }
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(session.root, "servers");
    if (!cJSON_IsObject(session.root) || !cJSON_IsArray(list)) {
        rc = PDU_FILE_BAD_CONTENT;
    } else {
        int n = 0;
        const cJSON* item;
        cJSON_ArrayForEach(item, list)
        {
            // Entries past kSyslogServers are ignored. A non-object entry still takes its slot and
            // keeps the defaults there, so positions in the file stay the server numbers.
            if (n == kSyslogServers) {
                break;
            }
            SyslogServerConfig& s = config->server[n++];
            if (!cJSON_IsObject(item)) {
                continue;
            }
            const cJSON* address = cJSON_GetObjectItemCaseSensitive(item, "address");
            const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
            if (cJSON_IsString(address)) {
                pduCopyField(s.address, address->valuestring);
            }
            // The range is checked on the double and the value taken from valueint, so a port
            // outside 1 to 65535 or a non-number keeps the default. enable is true only for JSON
            // true.
            if (cJSON_IsNumber(port) && port->valuedouble >= 1 && port->valuedouble <= 65535) {
                s.port = static_cast<uint16_t>(port->valueint);
            }
            s.enable = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "enable"));
        }
    }
    jsonReadSessionClose(&session);
    if (rc != 0) {
        syslog(LOG_ERR, "Can't read %s, no remote syslog server", PDU_SYSLOG_SETTINGS_PATH);
        // On any failure, whatever was partly read is dropped for the defaults.
        syslogConfigDefaultsGet(config);
    }
    return rc;
}

int syslogConfigSave(const SyslogConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    cJSON* list = cJSON_AddArrayToObject(root, "servers");
    for (const SyslogServerConfig& s : config->server) {
        char address[sizeof s.address];
        pduCopyField(address, s.address);
        // An enabled server must have an address that verifies after trimming, or nothing is
        // written. A disabled one is saved whatever its address, and addresses are stored
        // untrimmed.
        if (s.enable && !networkAddressVerify(trimmed(address).c_str(), 3)) {
            cJSON_Delete(root);
            return PDU_FILE_BAD_ARGUMENT;
        }
        cJSON* item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "address", address);
        cJSON_AddNumberToObject(item, "port", s.port);
        cJSON_AddBoolToObject(item, "enable", s.enable);
        cJSON_AddItemToArray(list, item);
    }
    pdu_make_parents(PDU_SYSLOG_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_SYSLOG_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void syslogConfigLog(const SyslogConfig* config)
{
    if (!config) {
        return;
    }
    for (int i = 0; i < kSyslogServers; ++i) {
        const SyslogServerConfig& s = config->server[i];
        syslog(LOG_INFO, "Syslog server %d: %s \"%.64s\" port %u", i + 1, s.enable ? "on" : "off", s.address, s.port);
    }
}

int syslogConfigApplyFromFile()
{
    SyslogConfig config;
    const int rc = syslogConfigLoad(&config);
    if (!pduFileLoaded(rc)) {
        return rc;
    }
    std::string list;
    for (const SyslogServerConfig& s : config.server) {
        char address[sizeof s.address];
        pduCopyField(address, s.address);
        const std::string host = trimmed(address);
        if (!s.enable) {
            continue;
        }
        if (!networkAddressVerify(host.c_str(), 3)) {
            syslog(LOG_WARNING, "Syslog server \"%s\" is no address, not used", host.c_str());
            continue;
        }
        char line[96];
        std::snprintf(line, sizeof line, "%s %u\n", host.c_str(), s.port ? s.port : kSyslogDefaultPort);
        list += line;
    }
    pdu_make_parents(PDU_SYSLOG_REMOTE_PATH);
    // The list is replaced whole even when empty, so disabling every server clears it.
    if (pduFileReplaceLocked(PDU_SYSLOG_REMOTE_PATH, list.data(), list.size()) != 0) {
        return PDU_FILE_IO_ERROR;
    }
    return 0;
}

PDU_DEFINE_SETTINGS_STAMP(checkSyslogSettingsChanged, settingsSyslogLastChangeUpdate, PDU_SYSLOG_SETTINGS_PATH)
