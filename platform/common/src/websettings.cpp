// HTTP/HTTPS and RADIUS settings areas (file forms in pdu/websettings.h).

#include "pdu/websettings.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

namespace {

// Logout timeout used by the defaults and by a parsed file that has no "logout_timeout"; the
// "http", "https" and "mTLS" keys have no fallback, and a file missing any of them is refused.
constexpr uint16_t kDefaultLogoutMinutes = 5;
// Port given by radiusConfigDefaultsGet only; a RADIUS file without "port" is refused, not filled
// with this value.
constexpr uint16_t kDefaultRadiusPort = 1812;

// Opens the JSON file, hands its root to the area's parser and closes the session on every path, a
// failed open included; a session that opens with no root gives PDU_FILE_BAD_CONTENT without
// calling the parser.
int readSettingsFile(const char* path, int (*parse)(const cJSON*, void*), void* out)
{
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path);
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parse(session.root, out) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    return rc;
}

// Checks every key before writing to *out, so a refused file never leaves a half-filled record
// behind.
int parseHttp(const cJSON* root, void* out)
{
    auto* config = static_cast<HttpHttpsConfig*>(out);
    const cJSON* http = cJSON_GetObjectItemCaseSensitive(root, "http");
    const cJSON* https = cJSON_GetObjectItemCaseSensitive(root, "https");
    const cJSON* mtls = cJSON_GetObjectItemCaseSensitive(root, "mTLS");
    const cJSON* logout = cJSON_GetObjectItemCaseSensitive(root, "logout_timeout");
    if (!cJSON_IsObject(root) || !cJSON_IsBool(http) || !cJSON_IsBool(https) || !cJSON_IsBool(mtls)) {
        return PDU_FILE_BAD_CONTENT;
    }
    uint16_t minutes = kDefaultLogoutMinutes;
    if (logout) {
        // The range is checked on the double, so 70000 or -1 is refused rather than wrapped; a
        // fraction passes and valueint cuts it, e.g. 7.9 becomes 7 minutes.
        if (!cJSON_IsNumber(logout) || logout->valuedouble < 0 || logout->valuedouble > 65535) {
            return PDU_FILE_BAD_CONTENT;
        }
        minutes = static_cast<uint16_t>(logout->valueint);
    }
    *config = HttpHttpsConfig{};
    // The record was value-initialised just above, so any field not set here keeps that state.
    config->logout_timeout_min = minutes;
    // Each of these three is already known to be a JSON bool, so cJSON_IsTrue gives its flag.
    config->http_enable = cJSON_IsTrue(http);
    config->https_enable = cJSON_IsTrue(https);
    config->mTLS_enable = cJSON_IsTrue(mtls);
    return PDU_FILE_OK;
}

int parseRadius(const cJSON* root, void* out)
{
    auto* config = static_cast<RadiusConfig*>(out);
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(root, "server");
    const cJSON* secret = cJSON_GetObjectItemCaseSensitive(root, "secret");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(root, "port");
    // Server and secret must be strings and port a number from 0 to 65535; an empty server string
    // still passes.
    if (!cJSON_IsObject(root) || !cJSON_IsString(server) || !cJSON_IsString(secret) || !cJSON_IsNumber(port) ||
        port->valuedouble < 0 || port->valuedouble > 65535) {
        return PDU_FILE_BAD_CONTENT;
    }
    *config = RadiusConfig{};
    pduCopyField(config->server, server->valuestring);
    pduCopyField(config->secret, secret->valuestring);
    // valueint cuts any fraction, so 65535.9 passes the range check and becomes 65535.
    config->port = static_cast<uint16_t>(port->valueint);
    return PDU_FILE_OK;
}

// Takes ownership of root: it is deleted after the write whatever the result. A null root, from a
// failed cJSON_CreateObject, gives PDU_FILE_NO_MEMORY and the file is not touched.
int writeObject(const char* path, cJSON* root)
{
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    const int rc = jsonWriteFile(path, root);
    cJSON_Delete(root);
    return rc;
}

}  // namespace

// Defaults are HTTP on, HTTPS and mTLS off and a logout after 5 minutes; a null pointer is
// ignored.
void httpHttpsConfigDefaultsGet(HttpHttpsConfig* config)
{
    if (config) {
        *config = HttpHttpsConfig{};
        config->logout_timeout_min = kDefaultLogoutMinutes;
        config->http_enable = true;
    }
}

int httpHttpsConfigLoad(HttpHttpsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Parsed into a local record, so config ends up with either the file's values or the defaults,
    // never a mix.
    HttpHttpsConfig parsed;
    const int rc = readSettingsFile(PDU_HTTP_HTTPS_SETTINGS_PATH, parseHttp, &parsed);
    if (rc != PDU_FILE_OK) {
        // Every failure fills config with defaults and still returns its code; only
        // PDU_FILE_DEFAULTS leaves no log line.
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load http/https settings (%d), using defaults", rc);
        httpHttpsConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int httpHttpsConfigSave(const HttpHttpsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // If creation fails, root stays null and writeObject turns that into PDU_FILE_NO_MEMORY.
    cJSON* root = cJSON_CreateObject();
    if (root) {
        cJSON_AddBoolToObject(root, "http", config->http_enable);
        cJSON_AddBoolToObject(root, "https", config->https_enable);
        cJSON_AddBoolToObject(root, "mTLS", config->mTLS_enable);
        // Written under the keys parseHttp reads, so a saved record loads back with the same
        // values.
        cJSON_AddNumberToObject(root, "logout_timeout", config->logout_timeout_min);
    }
    return writeObject(PDU_HTTP_HTTPS_SETTINGS_PATH, root);
}

void httpHttpsConfigLog(const HttpHttpsConfig* config)
{
    if (config) {
        syslog(LOG_INFO, "HTTP/HTTPS settings: http %d, https %d, mTLS %d, logout timeout %u min", config->http_enable,
               config->https_enable, config->mTLS_enable, config->logout_timeout_min);
    }
}

// The macro defines checkHttpHttpsSettingsChanged and settingsHttpHttpsLastChangeUpdate for the
// HTTP file; the two wrappers below forward to them.
PDU_DEFINE_SETTINGS_STAMP(checkHttpHttpsSettingsChanged, settingsHttpHttpsLastChangeUpdate,
                          PDU_HTTP_HTTPS_SETTINGS_PATH)

bool httpHttpsSettingsChanged() { return checkHttpHttpsSettingsChanged() != 0; }

void httpHttpsSettingsLastChangeUpdate() { settingsHttpHttpsLastChangeUpdate(); }

void radiusConfigDefaultsGet(RadiusConfig* config)
{
    if (config) {
        *config = RadiusConfig{};
        config->port = kDefaultRadiusPort;
    }
}

int radiusConfigLoad(RadiusConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    RadiusConfig parsed;
    const int rc = readSettingsFile(PDU_RADIUS_SETTINGS_PATH, parseRadius, &parsed);
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load RADIUS settings (%d), using defaults", rc);
        radiusConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int radiusConfigSave(const RadiusConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Server and secret go to cJSON through local copies of the same size; the secret's copy is
    // wiped once the object has been written and deleted.
    char server[sizeof config->server];
    char secret[sizeof config->secret];
    pduCopyField(server, sizeof server, config->server);
    pduCopyField(secret, sizeof secret, config->secret);
    cJSON* root = cJSON_CreateObject();
    if (root) {
        cJSON_AddStringToObject(root, "server", server);
        cJSON_AddStringToObject(root, "secret", secret);
        cJSON_AddNumberToObject(root, "port", config->port);
    }
    // The secret is kept readable for the owner only.
    const int rc = root ? jsonWriteFilePrivate(PDU_RADIUS_SETTINGS_PATH, root) : PDU_FILE_NO_MEMORY;
    // cJSON_Delete ignores a null item, so this line is also reached when creation failed.
    cJSON_Delete(root);
    std::memset(secret, 0, sizeof secret);
    return rc;
}

void radiusConfigLog(const RadiusConfig* config)
{
    if (config) {
        // Only the server, cut to 64 characters, and the port are logged; the secret never goes to
        // syslog.
        syslog(LOG_INFO, "RADIUS settings: server %.64s, port %u", config->server, config->port);
    }
}

// The same stamp pair for the RADIUS file: checkRadiusSettingsChanged and
// settingsRadiusLastChangeUpdate.
PDU_DEFINE_SETTINGS_STAMP(checkRadiusSettingsChanged, settingsRadiusLastChangeUpdate, PDU_RADIUS_SETTINGS_PATH)
