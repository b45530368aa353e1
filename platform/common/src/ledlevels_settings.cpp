// LED level settings store.
//
// File form of "led_levels.json", unformatted, keys in this order:
//   {"pdu":[UNIT, ...]}                 entry 0 the own unit, entry k cascaded unit k (at most 5)
//   UNIT  = {"levels":[LEVEL, ...]}     one level set per bank (at most 6)
//   LEVEL = {"u_min":V,"u_max":V,"i_warning":A,"i_critical":A}
// Values are written in the shortest form that reads back as the same 32-bit
// float. A file that is not in this form (a list too long, a value missing,
// not a number or beyond a 32-bit float) fails to load as a whole.
#include "pdu/ledlevels.h"

#include <sys/stat.h>
#include <syslog.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "pdu/files.h"

namespace {

constexpr const char* kKeys[4] = {"u_min", "u_max", "i_warning", "i_critical"};

float* valueOf(LedLevel& level, int k)
{
    switch (k) {
    case 0: return &level.u_min;
    case 1: return &level.u_max;
    case 2: return &level.i_warning;
    default: return &level.i_critical;
    }
}

bool levelFromJson(const cJSON* obj, LedLevel* level)
{
    if (!cJSON_IsObject(obj)) return false;
    for (int k = 0; k < 4; ++k) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, kKeys[k]);
        if (!cJSON_IsNumber(item)) return false;
        *valueOf(*level, k) = static_cast<float>(item->valuedouble);
        // A number beyond a float (1e999) would be an infinite level, saved back as 0.
        if (!std::isfinite(*valueOf(*level, k))) return false;
    }
    return true;
}

int fromJson(const cJSON* root, LedLevelsConfig* config)
{
    const cJSON* units = cJSON_GetObjectItemCaseSensitive(root, "pdu");
    if (!cJSON_IsArray(units) || cJSON_GetArraySize(units) > kRelaysMaxUnits) return PDU_FILE_BAD_CONTENT;
    const cJSON* u;
    cJSON_ArrayForEach(u, units)
    {
        PduLedLevels& unit = config->pdu_led_levels[config->pduNum++];
        const cJSON* levels = cJSON_GetObjectItemCaseSensitive(u, "levels");
        if (!cJSON_IsArray(levels) || cJSON_GetArraySize(levels) > kRelaysMaxBanks) return PDU_FILE_BAD_CONTENT;
        const cJSON* l;
        cJSON_ArrayForEach(l, levels)
        {
            if (!levelFromJson(l, &unit.led_levels[unit.levelsNum++])) return PDU_FILE_BAD_CONTENT;
        }
    }
    return 0;
}

LedLevel* levelOf(uint8_t unit, uint8_t set, LedLevelsConfig* config)
{
    if (config == nullptr || unit >= kRelaysMaxUnits || set >= kRelaysMaxBanks) return nullptr;
    return &config->pdu_led_levels[unit].led_levels[set];
}

}  // namespace

int ledLevelsConfigLoad(LedLevelsConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    std::memset(config, 0, sizeof *config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_LED_LEVELS_CONFIG_PATH);
    // The levels in force without a file are relayd's, made for its units.
    if (rc == PDU_FILE_DEFAULTS) return PDU_FILE_IO_ERROR;
    if (rc == 0) {
        rc = cJSON_IsObject(session.root) ? fromJson(session.root, config) : PDU_FILE_BAD_CONTENT;
        jsonReadSessionClose(&session);
    }
    if (rc != 0) {
        std::memset(config, 0, sizeof *config);
        syslog(LOG_ERR, "Can't load led levels settings (%d)", rc);
    }
    return rc;
}

int ledLevelsConfigSave(const LedLevelsConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    cJSON* units = cJSON_AddArrayToObject(root, "pdu");
    for (int u = 0; u < config->pduNum && u < kRelaysMaxUnits; ++u) {
        const PduLedLevels& unit = config->pdu_led_levels[u];
        cJSON* obj = cJSON_CreateObject();
        cJSON* levels = cJSON_AddArrayToObject(obj, "levels");
        for (int b = 0; b < unit.levelsNum && b < kRelaysMaxBanks; ++b) {
            cJSON* level = cJSON_CreateObject();
            LedLevel copy = unit.led_levels[b];
            for (int k = 0; k < 4; ++k) pduJsonAddFloat(level, kKeys[k], *valueOf(copy, k));
            cJSON_AddItemToArray(levels, level);
        }
        cJSON_AddItemToArray(units, obj);
    }
    pdu_make_parents(PDU_LED_LEVELS_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_LED_LEVELS_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void ledLevelsConfigLog(const LedLevelsConfig* config)
{
    if (config == nullptr) return;
    for (int u = 0; u < config->pduNum && u < kRelaysMaxUnits; ++u) {
        const PduLedLevels& unit = config->pdu_led_levels[u];
        for (int b = 0; b < unit.levelsNum && b < kRelaysMaxBanks; ++b) {
            const LedLevel& l = unit.led_levels[b];
            syslog(LOG_INFO, "Unit %d bank %d led levels: U %.1f..%.1f V, I %.1f/%.1f A", u, b + 1, l.u_min, l.u_max,
                   l.i_warning, l.i_critical);
        }
    }
}

uint8_t cpduGetLedLevelsNum(uint8_t unit, const LedLevelsConfig* config)
{
    if (config == nullptr || unit >= config->pduNum || unit >= kRelaysMaxUnits) return 0;
    const uint8_t n = config->pdu_led_levels[unit].levelsNum;
    return n > kRelaysMaxBanks ? kRelaysMaxBanks : n;
}

void cpduLedLevelsSetUmin(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config)
{
    if (LedLevel* l = levelOf(unit, set, config)) l->u_min = value;
}

void cpduLedLevelsSetUmax(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config)
{
    if (LedLevel* l = levelOf(unit, set, config)) l->u_max = value;
}

void cpduLedLevelsSetIwarn(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config)
{
    if (LedLevel* l = levelOf(unit, set, config)) l->i_warning = value;
}

void cpduLedLevelsSetIcrit(uint8_t unit, uint8_t set, float value, LedLevelsConfig* config)
{
    if (LedLevel* l = levelOf(unit, set, config)) l->i_critical = value;
}

PDU_DEFINE_SETTINGS_STAMP(checkLedLevelsSettingsChanged, settingsLedLevelsLastChangeUpdate, PDU_LED_LEVELS_CONFIG_PATH)
