// Mail server settings (pdu/smtp.h).

#include "pdu/smtp.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

namespace {

// A key that is missing or holds no string leaves the field empty rather than failing the load.
void readText(const cJSON* root, const char* key, char* field, unsigned size)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    pduCopyField(field, size, cJSON_IsString(item) ? item->valuestring : "");
}

int parseSmtp(const cJSON* root, SmtpConfig* out)
{
    if (!cJSON_IsObject(root)) {
        return PDU_FILE_BAD_CONTENT;
    }
    smtpConfigDefaultsGet(out);
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(root, "port");
    if (port) {
        if (!cJSON_IsNumber(port) || port->valuedouble < 1 || port->valuedouble > 65535) {
            return PDU_FILE_BAD_CONTENT;
        }
        out->port = static_cast<uint16_t>(port->valuedouble);
    }
    readText(root, "server", out->server, sizeof out->server);
    readText(root, "user", out->user, sizeof out->user);
    readText(root, "password", out->password, sizeof out->password);
    readText(root, "address1", out->address[0], sizeof out->address[0]);
    readText(root, "address2", out->address[1], sizeof out->address[1]);
    // Only a JSON true turns SSL on; a missing key, false, or a string "true" all leave it off.
    out->ssl = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "ssl"));
    return PDU_FILE_OK;
}

}  // namespace

void smtpConfigDefaultsGet(SmtpConfig* config)
{
    if (config) {
        std::memset(config, 0, sizeof *config);
        config->port = kSmtpDefaultPort;
    }
}

int smtpConfigLoad(SmtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_SMTP_SETTINGS_PATH);
    SmtpConfig parsed;
    if (rc == PDU_FILE_OK) {
        rc = parseSmtp(session.root, &parsed);
    }
    // The raw file text holds the password, so it is zeroed before the session frees it, on
    // success and failure alike.
    if (session.text) {
        std::memset(session.text, 0, std::strlen(session.text));
    }
    jsonReadSessionClose(&session);
    // On any failure the caller gets the defaults and the error code; PDU_FILE_DEFAULTS is
    // returned without a log line.
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load SMTP settings (%d), using defaults", rc);
        smtpConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    // Zeroes the stack copy so the password does not linger after returning.
    std::memset(&parsed, 0, sizeof parsed);
    return PDU_FILE_OK;
}

int smtpConfigSave(const SmtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Port 0 is refused because a load would reject it, leaving the saved file unreadable.
    if (config->port == 0) {
        return PDU_FILE_BAD_CONTENT;
    }
    // The copy leaves the caller's struct untouched while its last byte of each text field is
    // forced to '\0', so a field filled to its full size is still cut within its array when read
    // as a string.
    SmtpConfig copy;
    std::memcpy(&copy, config, sizeof copy);
    copy.server[sizeof copy.server - 1] = '\0';
    copy.user[sizeof copy.user - 1] = '\0';
    copy.password[sizeof copy.password - 1] = '\0';
    copy.address[0][sizeof copy.address[0] - 1] = '\0';
    copy.address[1][sizeof copy.address[1] - 1] = '\0';
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    cJSON_AddStringToObject(root, "server", copy.server);
    cJSON_AddNumberToObject(root, "port", copy.port);
    cJSON_AddStringToObject(root, "user", copy.user);
    cJSON_AddStringToObject(root, "password", copy.password);
    cJSON_AddStringToObject(root, "address1", copy.address[0]);
    cJSON_AddStringToObject(root, "address2", copy.address[1]);
    cJSON_AddBoolToObject(root, "ssl", copy.ssl);
    pdu_make_parents(PDU_SMTP_SETTINGS_PATH);
    const int rc = jsonWriteFilePrivate(PDU_SMTP_SETTINGS_PATH, root);
    // Wipes the password text inside the JSON tree before cJSON_Delete frees it.
    if (cJSON* pw = cJSON_GetObjectItemCaseSensitive(root, "password"); pw && pw->valuestring) {
        std::memset(pw->valuestring, 0, std::strlen(pw->valuestring));
    }
    cJSON_Delete(root);
    std::memset(&copy, 0, sizeof copy);
    return rc;
}

void smtpConfigLog(const SmtpConfig* config)
{
    if (config) {
        // The password is shown only as set or not set, and the %.Ns widths bound how much of each
        // field is printed.
        syslog(LOG_INFO,
               "SMTP settings: server %.50s, port %u, user %.64s, password %s, email 1 %.64s, email 2 %.64s, ssl %s",
               config->server, config->port, config->user, config->password[0] ? "set" : "not set", config->address[0],
               config->address[1], config->ssl ? "on" : "off");
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkSMTPSettingsChanged, settingsSMTPlastChangeUpdate, PDU_SMTP_SETTINGS_PATH)
