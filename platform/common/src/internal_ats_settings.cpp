// Internal transfer-switch settings store (the form is written down in pdu/ats.h).
#include <syslog.h>

#include <cmath>
#include <cstring>

#include "pdu/ats.h"
#include "pdu/files.h"
#include "pdu/util.h"

namespace {

// Reads and writes the internal transfer-switch settings as one flat JSON object. fromJson checks
// every member's type and range into a local record and copies it out only when all pass, and
// toJson writes the same members back, with currents rounded to tenths both ways.
// internalAtsConfigLoad starts from internalAtsConfigDefault, so a result of PDU_FILE_DEFAULTS
// leaves those defaults; any other failure is logged and the defaults are set again. The return
// code still reports the failure, and internalAtsConfigSave deletes its JSON tree after each write
// attempt.
const cJSON* member(const cJSON* root, const char* name) { return cJSON_GetObjectItemCaseSensitive(root, name); }

bool number(const cJSON* root, const char* name, double lo, double hi, double* out)
{
    const cJSON* j = member(root, name);
    // Bounds are inclusive and non-finite values are refused, so 65535 passes for a voltage but
    // 65535.5 does not.
    if (!cJSON_IsNumber(j) || !std::isfinite(j->valuedouble) || j->valuedouble < lo || j->valuedouble > hi)
        return false;
    *out = j->valuedouble;
    return true;
}

bool flag(const cJSON* root, const char* name, uint8_t* out)
{
    const cJSON* j = member(root, name);
    // Only JSON true or false is taken; a number 1 is refused.
    if (!cJSON_IsBool(j)) return false;
    *out = cJSON_IsTrue(j) ? 1 : 0;
    return true;
}

// The whole record or nothing: a file with one bad member changes nothing.
int fromJson(const cJSON* root, InternalAtsSettingsRecord* out)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_ARGUMENT;
    InternalAtsSettingsRecord r{};
    AtsConfig& c = r.atsConfig;
    double prior, umina, uminb, umaxa, umaxb, imax, iwarn, hyst, delay, qual, sound;
    const cJSON* version = member(root, "version");
    // The chain stops at the first bad member; version must be a string shorter than the field so
    // it fits with its terminator.
    bool ok = flag(root, "traps", &r.traps) && flag(root, "emails", &r.emails) && flag(root, "ocp", &r.ocp_enabled) &&
        number(root, "prior", 0, 3, &prior) && number(root, "u_min_a", 0, 65535, &umina) &&
        number(root, "u_min_b", 0, 65535, &uminb) && number(root, "u_max_a", 0, 65535, &umaxa) &&
        number(root, "u_max_b", 0, 65535, &umaxb) && flag(root, "nonsyn_enable", &c.nonsyn_enable) &&
        flag(root, "toggle_prior_on_disp", &c.toggle_prior_on_disp) && number(root, "current_max", 0, 6553.5, &imax) &&
        number(root, "current_warn", 0, 6553.5, &iwarn) && number(root, "hyst", 0, 255, &hyst) &&
        number(root, "prior_delay", 0, 255, &delay) && number(root, "qual_sens", 0, 3, &qual) &&
        number(root, "sound", 0, 3, &sound) && cJSON_IsString(version) &&
        std::strlen(version->valuestring) < sizeof c.version;
    // Flags already written into r stay local, so a refused file leaves *out untouched.
    if (!ok) return PDU_FILE_BAD_CONTENT;
    c.priorLine = (uint32_t)prior;
    c.u_min_a = (uint16_t)umina;
    c.u_min_b = (uint16_t)uminb;
    c.u_max_a = (uint16_t)umaxa;
    c.u_max_b = (uint16_t)umaxb;
    // Tenths of an ampere, as the switch keeps them (and as the file is written).
    c.current_max = (float)(std::round(imax * 10.0) / 10.0);
    c.current_warn = (float)(std::round(iwarn * 10.0) / 10.0);
    c.hyst = (uint8_t)hyst;
    c.prior_delay = (uint8_t)delay;
    c.qualitySens = (uint32_t)qual;
    c.sound = (uint32_t)sound;
    pduCopyField(c.version, version->valuestring);
    *out = r;
    return 0;
}

cJSON* toJson(const InternalAtsSettingsRecord* r)
{
    const AtsConfig& c = r->atsConfig;
    char version[sizeof c.version];
    pduCopyField(version, c.version);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "traps", r->traps != 0);
    cJSON_AddBoolToObject(root, "emails", r->emails != 0);
    cJSON_AddBoolToObject(root, "ocp", r->ocp_enabled != 0);
    cJSON_AddNumberToObject(root, "prior", c.priorLine);
    cJSON_AddNumberToObject(root, "u_min_a", c.u_min_a);
    cJSON_AddNumberToObject(root, "u_min_b", c.u_min_b);
    cJSON_AddNumberToObject(root, "u_max_a", c.u_max_a);
    cJSON_AddNumberToObject(root, "u_max_b", c.u_max_b);
    cJSON_AddBoolToObject(root, "nonsyn_enable", c.nonsyn_enable != 0);
    cJSON_AddBoolToObject(root, "toggle_prior_on_disp", c.toggle_prior_on_disp != 0);
    // Tenths of an ampere are what the switch keeps: no float noise in the file.
    cJSON_AddNumberToObject(root, "current_max", std::round(c.current_max * 10.0) / 10.0);
    cJSON_AddNumberToObject(root, "current_warn", std::round(c.current_warn * 10.0) / 10.0);
    cJSON_AddNumberToObject(root, "hyst", c.hyst);
    cJSON_AddNumberToObject(root, "prior_delay", c.prior_delay);
    cJSON_AddNumberToObject(root, "qual_sens", c.qualitySens);
    cJSON_AddNumberToObject(root, "sound", c.sound);
    cJSON_AddStringToObject(root, "version", version);
    return root;
}

}  // namespace

void internalAtsConfigDefault(InternalAtsSettingsRecord* config)
{
    if (config == nullptr) return;
    // Zeroing leaves traps, emails, nonsyn_enable, toggle_prior_on_disp and the version off or
    // empty; only OCP is switched on.
    std::memset(config, 0, sizeof *config);
    config->ocp_enabled = 1;
    AtsConfig& c = config->atsConfig;
    c.priorLine = ATS_PRIORITY_LINE_A;
    c.u_min_a = c.u_min_b = 180;
    c.u_max_a = c.u_max_b = 260;
    c.current_max = 16.0f;
    c.current_warn = 12.0f;
    c.hyst = 3;  // the pages take 1..3
    c.prior_delay = 5;
    c.qualitySens = ATS_QUALITY_MEDIUM;
    c.sound = ATS_SOUND_ALL;
}

int internalAtsConfigLoad(InternalAtsSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Defaults come first so a result of PDU_FILE_DEFAULTS returns with them in place.
    internalAtsConfigDefault(config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_INTERNAL_ATS_CONFIG_PATH);
    if (rc == 0) {
        rc = fromJson(session.root, config);
        jsonReadSessionClose(&session);
    }
    // PDU_FILE_DEFAULTS is not logged; every other failure is, after the defaults are set again.
    if (rc != 0 && rc != PDU_FILE_DEFAULTS) {
        internalAtsConfigDefault(config);
        syslog(LOG_ERR, "Can't read internal ATS settings %s (%d)", PDU_INTERNAL_ATS_CONFIG_PATH, rc);
    }
    return rc;
}

int internalAtsConfigSave(const InternalAtsSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // The tree is deleted after the write whatever its result.
    cJSON* root = toJson(config);
    pdu_make_parents(PDU_INTERNAL_ATS_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_INTERNAL_ATS_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void internalAtsConfigLog(const InternalAtsSettingsRecord* config)
{
    if (config == nullptr) return;
    const AtsConfig& c = config->atsConfig;
    char version[sizeof c.version];
    pduCopyField(version, c.version);
    syslog(LOG_INFO,
           "Internal ATS settings: traps %u, emails %u, ocp %u, prior %s, U min %u/%u V, U max %u/%u V, "
           "nonsyn %u, toggle prior %u, I max %.1f A, I warn %.1f A, hyst %u, prior delay %u, quality %u, sound %u, "
           "sw \"%s\"",
           config->traps, config->emails, config->ocp_enabled, atsPriorLineToStr(c.priorLine), c.u_min_a, c.u_min_b,
           c.u_max_a, c.u_max_b, c.nonsyn_enable, c.toggle_prior_on_disp, c.current_max, c.current_warn, c.hyst,
           c.prior_delay, c.qualitySens, c.sound, version);
}

PDU_DEFINE_SETTINGS_STAMP(checkInternalAtsSettingsChanged, settingsInternalAtsLastChangeUpdate,
                          PDU_INTERNAL_ATS_CONFIG_PATH)

void settingsInternalAtsLastChangeReset() { checkInternalAtsSettingsChangedStamp().reset(); }
