// Front-panel display settings (pdu/display.h).

#include "pdu/display.h"

#include <syslog.h>

#include "pdu/files.h"

namespace {

// The range is checked on the double but the stored value comes from valueint, so a fraction in
// range, such as 0.5 for "enabled", passes and is stored as cJSON's integer form of it.
bool readNumber(const cJSON* root, const char* key, int min, int max, uint8_t* out)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsNumber(item) || item->valuedouble < min || item->valuedouble > max) {
        return false;
    }
    *out = static_cast<uint8_t>(item->valueint);
    return true;
}

}  // namespace

// The four defaults fill the struct's fields in declaration order; a null config is ignored.
void displayConfigDefaultsGet(DisplaySettings* config)
{
    if (config) {
        *config = DisplaySettings{1, 0, 200, 5};
    }
}

int displayConfigLoad(DisplaySettings* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // The session is closed further down even when opening it failed, so every path releases it.
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_DISPLAY_SETTINGS_PATH);
    DisplaySettings parsed{};
    if (rc == PDU_FILE_OK) {
        const cJSON* root = session.root;
        // All four keys are required; one missing, non-numeric or out of range rejects the whole
        // file and every field falls back to its default.
        if (!cJSON_IsObject(root) || !readNumber(root, "enabled", 0, 1, &parsed.enabled) ||
            !readNumber(root, "rotated", 0, 1, &parsed.rotated) ||
            !readNumber(root, "brightness", kDisplayBrightnessMin, 255, &parsed.brightness) ||
            !readNumber(root, "timeout", 0, 255, &parsed.timeout)) {
            rc = PDU_FILE_BAD_CONTENT;
        }
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        // PDU_FILE_DEFAULTS is not logged as an error, but the defaults are still applied and that
        // code is still returned rather than PDU_FILE_OK.
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load display settings (%d), using defaults", rc);
        displayConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int displayConfigSave(const DisplaySettings* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    // Flags are written as 0 or 1 so the saved file passes the 0 to 1 range that loading requires.
    cJSON_AddNumberToObject(root, "enabled", config->enabled ? 1 : 0);
    cJSON_AddNumberToObject(root, "rotated", config->rotated ? 1 : 0);
    cJSON_AddNumberToObject(root, "brightness", config->brightness);
    cJSON_AddNumberToObject(root, "timeout", config->timeout);
    // Parent directories are made before the write, so a first save can succeed on a fresh file
    // system.
    pdu_make_parents(PDU_DISPLAY_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_DISPLAY_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

// Writes the defaults to the file and copies them to config only if the save succeeded; config may
// be null.
int displayConfigDefault(DisplaySettings* config)
{
    DisplaySettings defaults;
    displayConfigDefaultsGet(&defaults);
    const int rc = displayConfigSave(&defaults);
    if (rc == PDU_FILE_OK && config) {
        *config = defaults;
    }
    return rc;
}

void displayConfigLog(const DisplaySettings* config)
{
    if (config) {
        syslog(LOG_INFO, "Display settings: enabled %u, rotated %u, brightness %u, timeout %u min", config->enabled,
               config->rotated, config->brightness, config->timeout);
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkDisplaySettingsChanged, settingsDisplayLastChangeUpdate, PDU_DISPLAY_SETTINGS_PATH)
