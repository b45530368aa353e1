// Ping-watchdog settings store (the form is written down in pdu/pingwdg.h).
#include "pdu/pingwdg.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

namespace {

// Clamps a JSON number into 0..255. NaN and anything not above zero give 0, because every
// comparison with NaN is false. Values of 255 and above give 255, and the cast drops the fraction
// in between, so 9.7 becomes 9.
uint8_t toByte(double v) { return !(v > 0) ? 0 : v >= 255 ? 255 : (uint8_t)v; }

}  // namespace

// The zeroed record leaves the watchdog disabled with an empty server; only the polling period
// (10) and the tries (3) get non-zero values.
void pingwdgConfigDefaults(PingwdgConfig* config)
{
    std::memset(config, 0, sizeof *config);
    config->poll_period = 10;
    config->poll_tries = 3;
}

int pingwdgConfigFromJson(const cJSON* root, PingwdgConfig* config)
{
    // A non-object root is the caller's error. A missing key or a key of the wrong type is bad
    // content. All four keys are checked before config is written, so on any failure config keeps
    // what it held.
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_ARGUMENT;
    const cJSON* enable = cJSON_GetObjectItemCaseSensitive(root, "enable");
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(root, "server");
    const cJSON* period = cJSON_GetObjectItemCaseSensitive(root, "poll_period");
    const cJSON* tries = cJSON_GetObjectItemCaseSensitive(root, "poll_tries");
    if (!cJSON_IsBool(enable) || !cJSON_IsString(server) || !cJSON_IsNumber(period) || !cJSON_IsNumber(tries))
        return PDU_FILE_BAD_CONTENT;
    // Zeroing first leaves every byte of server past the copied text at zero.
    std::memset(config, 0, sizeof *config);
    pduCopyField(config->server, server->valuestring);
    config->enable = cJSON_IsTrue(enable) ? 1 : 0;
    config->poll_period = toByte(period->valuedouble);
    config->poll_tries = toByte(tries->valuedouble);
    return 0;
}

cJSON* pingwdgConfigToJson(const PingwdgConfig* config)
{
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "enable", config->enable != 0);
    cJSON_AddStringToObject(root, "server", server);
    cJSON_AddNumberToObject(root, "poll_period", config->poll_period);
    cJSON_AddNumberToObject(root, "poll_tries", config->poll_tries);
    return root;
}

int pingwdgConfigLoad(PingwdgConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Defaults go in before the read, so a missing file leaves them in place and its
    // PDU_FILE_DEFAULTS code returns without a log line.
    pingwdgConfigDefaults(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_PINGWDG_CONFIG_PATH);
    if (rc == 0) {
        rc = pingwdgConfigFromJson(session.root, config);
        jsonReadSessionClose(&session);
    }
    // On any other failure the defaults are put back and logged, and the code still goes to the
    // caller. A read error, bad content or a non-object root all take this path.
    if (rc != 0 && rc != PDU_FILE_DEFAULTS) {
        pingwdgConfigDefaults(config);
        syslog(LOG_ERR, "Can't load ping watchdog settings (%d)", rc);
    }
    return rc;
}

int pingwdgConfigSave(const PingwdgConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = pingwdgConfigToJson(config);
    pdu_make_parents(PDU_PINGWDG_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_PINGWDG_CONFIG_PATH, root);
    // root is deleted whatever the write returned; the write's code is the result.
    cJSON_Delete(root);
    return rc;
}

void pingwdgConfigLog(const PingwdgConfig* config)
{
    if (config == nullptr) return;
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    syslog(LOG_INFO, "Ping watchdog settings: %s, host \"%s\", period %u, tries %u", config->enable ? "on" : "off",
           server, (unsigned)config->poll_period, (unsigned)config->poll_tries);
}

PDU_DEFINE_SETTINGS_STAMP(checkPingwdgSettingsChanged, settingsPingwdgLastChangeUpdate, PDU_PINGWDG_CONFIG_PATH)
