// Calibration, bank layout, saved energies and the modules' access key.
//
// File forms (unformatted JSON, keys in this order):
//
// Calibration, "/tmp/misc/calibration_conf.json" (own unit) and the exchange
// file "/tmp/cpdu_calibration.json" (a cascaded unit):
//   {"banks":[GAINS, ...],"loads":[GAINS, ...]}     at most 6 banks, 42 loads
//   GAINS = {"voltage_gain":G,"power_gain":G,"current_gain":G}
//   The list lengths are the bank and load counts. Every gain must be a number
//   that a 32-bit float holds.
//
// Bank layout, "/home/system/settings/pdu/banks.json":
//   {"pdu":[{"hasATS":0|1,"banks":[{"phase":P,"bank":B,"edit":0|1}, ...]}, ...]}
//   at most 5 units of at most 6 banks; the list lengths are the counts.
//
// Saved energies of the own unit, "/home/system/state/energy.st" (Wh):
//   {"banks":[E3, ...],"phases":[E3, ...],"loads":[WH, ...]}
//   E3 = {"active":WH,"reactive":WH,"apparent":WH}; at most 6 banks, 3 phases
//   (only kept for the model whose phases are metered apart), 42 loads.
//
// Access key, "/home/system/settings/pdu/cpdu_bus.json":
//   {"accessKey":"0x3A5C71E9"}   a text (hex with 0x, or decimal) or a number
//
// Floats are written in the shortest form that reads back as the same 32-bit
// float. A file that is not in its form fails to load as a whole.
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/powerunit.h"

namespace {

// Sets out only when key holds a number; a missing key or another type returns false and leaves
// out untouched.
bool numberOf(const cJSON* obj, const char* key, double* out)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

bool u32Of(const cJSON* obj, const char* key, uint32_t* out)
{
    double v;
    // Accepts 0..4294967295 and truncates any fraction, so 12.9 gives 12; a negative value or one
    // past 32 bits fails.
    if (!numberOf(obj, key, &v) || v < 0 || v > 4294967295.0) return false;
    *out = (uint32_t)v;
    return true;
}

// Reads path as an object and hands it to parse; 0 or a PduFileResult.
template <typename Parse>
int readObject(const char* path, Parse parse)
{
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path);
    // relayd makes these from what it measures and finds: a missing file is
    // the caller's to fill (its own defaults, saved).
    if (rc == PDU_FILE_DEFAULTS) return PDU_FILE_IO_ERROR;
    if (rc != 0) return rc;
    // The session is closed only after a successful open. A non-object root or a false from parse
    // becomes PDU_FILE_BAD_CONTENT, whatever parse had already written.
    rc = cJSON_IsObject(session.root) && parse(session.root) ? 0 : PDU_FILE_BAD_CONTENT;
    jsonReadSessionClose(&session);
    return rc;
}

int writeObject(const char* path, cJSON* root)
{
    // Takes ownership of root and deletes it after the write. A null root, from a failed
    // allocation, is reported as no memory and nothing is written.
    if (root == nullptr) return PDU_FILE_NO_MEMORY;
    pdu_make_parents(path);
    int rc = jsonWriteFile(path, root);
    cJSON_Delete(root);
    return rc;
}

bool gainsFromJson(const cJSON* obj, CalibrationGains* g)
{
    // All three gains are needed; each double is narrowed to float before the finiteness test, so
    // a value like 1e39 fails here even though it is a finite double.
    double v, p, c;
    if (!cJSON_IsObject(obj) || !numberOf(obj, "voltage_gain", &v) || !numberOf(obj, "power_gain", &p) ||
        !numberOf(obj, "current_gain", &c))
        return false;
    *g = {(float)v, (float)p, (float)c};
    // A number beyond a float (1e999) would be an infinite gain, saved back as 0.
    return std::isfinite(g->voltageGain) && std::isfinite(g->powerGain) && std::isfinite(g->currentGain);
}

cJSON* gainsToJson(const CalibrationGains& g)
{
    cJSON* obj = cJSON_CreateObject();
    pduJsonAddFloat(obj, "voltage_gain", g.voltageGain);
    pduJsonAddFloat(obj, "power_gain", g.powerGain);
    pduJsonAddFloat(obj, "current_gain", g.currentGain);
    return obj;
}

int calibrationLoadFrom(const char* path, PduCalibrationConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Zeroed first because the counts are used as write indexes below and must start at 0.
    std::memset(config, 0, sizeof *config);
    int rc = readObject(path, [&](const cJSON* root) {
        const cJSON* banks = cJSON_GetObjectItemCaseSensitive(root, "banks");
        const cJSON* loads = cJSON_GetObjectItemCaseSensitive(root, "loads");
        // The list sizes are checked before the loops, so the post-incremented counts can never
        // index past the banks and loads arrays.
        if (!cJSON_IsArray(banks) || !cJSON_IsArray(loads) || cJSON_GetArraySize(banks) > kRelaysMaxBanks ||
            cJSON_GetArraySize(loads) > kRelaysMaxLoads)
            return false;
        const cJSON* g;
        // The count grows before the element is checked. A failing element leaves a partly filled
        // config, which the memset after the read wipes.
        cJSON_ArrayForEach(g, banks) if (!gainsFromJson(g, &config->banks[config->bankNum++])) return false;
        cJSON_ArrayForEach(g, loads) if (!gainsFromJson(g, &config->loads[config->loadNum++])) return false;
        return true;
    });
    // Any failure, including a missing file (reported as PDU_FILE_IO_ERROR), returns an all-zero
    // config with both counts at 0.
    if (rc != 0) std::memset(config, 0, sizeof *config);
    return rc;
}

int calibrationSaveTo(const char* path, const PduCalibrationConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    cJSON* banks = cJSON_AddArrayToObject(root, "banks");
    cJSON* loads = cJSON_AddArrayToObject(root, "loads");
    // Each count is also bounded by its array size, so a count out of range in memory writes at
    // most 6 banks and 42 loads.
    for (int b = 0; b < config->bankNum && b < kRelaysMaxBanks; ++b)
        cJSON_AddItemToArray(banks, gainsToJson(config->banks[b]));
    for (int l = 0; l < config->loadNum && l < kRelaysMaxLoads; ++l)
        cJSON_AddItemToArray(loads, gainsToJson(config->loads[l]));
    return writeObject(path, root);
}

}  // namespace

int pduCalibrationConfigLoad(PduCalibrationConfig* config)
{
    return calibrationLoadFrom(PDU_CALIBRATION_CONFIG_PATH, config);
}

int pduCalibrationConfigSave(const PduCalibrationConfig* config)
{
    return calibrationSaveTo(PDU_CALIBRATION_CONFIG_PATH, config);
}

void cpduCalibrationConfigDefault(PduCalibrationConfig* config, uint8_t bankNum, uint8_t loadNum)
{
    if (config == nullptr) return;
    std::memset(config, 0, sizeof *config);
    // Counts are clamped to capacity, so bankNum 9 gives 6. Every slot of both arrays gets unit
    // gains, not only the counted ones, so raising a count later exposes 1.0 gains.
    config->bankNum = bankNum > kRelaysMaxBanks ? kRelaysMaxBanks : bankNum;
    config->loadNum = loadNum > kRelaysMaxLoads ? kRelaysMaxLoads : loadNum;
    for (auto& g : config->banks) g = {1.0f, 1.0f, 1.0f};
    for (auto& g : config->loads) g = {1.0f, 1.0f, 1.0f};
}

int cpduCalibrationConfigSave(const PduCalibrationConfig* config)
{
    return calibrationSaveTo(PDU_CPDU_CALIBRATION_EXCHANGE_PATH, config);
}

int cpduCalibrationConfigLoadFromFile(const char* path, PduCalibrationConfig* config)
{
    if (path == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // The path must be given; loading is the same as for the own unit's file, with the same wipe
    // on failure.
    return calibrationLoadFrom(path, config);
}

int banksConfigLoad(BanksSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    std::memset(config, 0, sizeof *config);
    int rc = readObject(PDU_BANKS_CONFIG_PATH, [&](const cJSON* root) {
        const cJSON* units = cJSON_GetObjectItemCaseSensitive(root, "pdu");
        if (!cJSON_IsArray(units) || cJSON_GetArraySize(units) > kRelaysMaxUnits) return false;
        const cJSON* u;
        cJSON_ArrayForEach(u, units)
        {
            // pduNum grows before the unit is checked; a rejected unit is erased with the rest by
            // the memset after the read.
            PduBanksConfig& unit = config->pdu_banks_config[config->pduNum++];
            const cJSON* ats = cJSON_GetObjectItemCaseSensitive(u, "hasATS");
            const cJSON* banks = cJSON_GetObjectItemCaseSensitive(u, "banks");
            if (!cJSON_IsNumber(ats) || !cJSON_IsArray(banks) || cJSON_GetArraySize(banks) > kRelaysMaxBanks)
                return false;
            // Any non-zero number counts as an ATS; a string or boolean fails the check above.
            unit.hasATS = ats->valueint != 0;
            const cJSON* b;
            cJSON_ArrayForEach(b, banks)
            {
                uint32_t phase, bank, edit;
                // phase and bank must fit a byte. edit may be any 32-bit value and is stored as 0
                // or 1, so 7 becomes 1.
                if (!u32Of(b, "phase", &phase) || !u32Of(b, "bank", &bank) || !u32Of(b, "edit", &edit) || phase > 255 ||
                    bank > 255)
                    return false;
                unit.banks_config[unit.bankNum++] = {(uint8_t)phase, (uint8_t)bank, (uint8_t)(edit != 0)};
            }
        }
        return true;
    });
    if (rc != 0) std::memset(config, 0, sizeof *config);
    return rc;
}

int banksConfigSave(const BanksSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    cJSON* units = cJSON_AddArrayToObject(root, "pdu");
    for (int u = 0; u < config->pduNum && u < kRelaysMaxUnits; ++u) {
        const PduBanksConfig& unit = config->pdu_banks_config[u];
        cJSON* obj = cJSON_CreateObject();
        cJSON_AddNumberToObject(obj, "hasATS", unit.hasATS ? 1 : 0);
        cJSON* banks = cJSON_AddArrayToObject(obj, "banks");
        for (int b = 0; b < unit.bankNum && b < kRelaysMaxBanks; ++b) {
            cJSON* e = cJSON_CreateObject();
            cJSON_AddNumberToObject(e, "phase", unit.banks_config[b].phase);
            cJSON_AddNumberToObject(e, "bank", unit.banks_config[b].bank);
            cJSON_AddNumberToObject(e, "edit", unit.banks_config[b].edit ? 1 : 0);
            cJSON_AddItemToArray(banks, e);
        }
        cJSON_AddItemToArray(units, obj);
    }
    return writeObject(PDU_BANKS_CONFIG_PATH, root);
}

const PduBanksConfig* bankConfigPduGet(const BanksSettingsRecord* config, uint8_t unit)
{
    // Bounded by capacity, not by pduNum, so an index past the loaded count still returns an
    // entry; after banksConfigLoad such entries are zero.
    if (config == nullptr || unit >= kRelaysMaxUnits) return nullptr;
    return &config->pdu_banks_config[unit];
}

const BankLayoutEntry* bankConfigGet(const PduBanksConfig* unit, uint8_t bank)
{
    // Likewise bounded by kRelaysMaxBanks rather than the unit's bankNum.
    if (unit == nullptr || bank >= kRelaysMaxBanks) return nullptr;
    return &unit->banks_config[bank];
}

int accEnergyLoad(AccEnergyRecord* record)
{
    // Returns 1 when the file loaded and 0 otherwise, a null record included, rather than a
    // PduFileResult. Any failure leaves the record all zero.
    if (record == nullptr) return 0;
    std::memset(record, 0, sizeof *record);
    auto triple = [](const cJSON* e, uint32_t* a, uint32_t* r, uint32_t* s) {
        return cJSON_IsObject(e) && u32Of(e, "active", a) && u32Of(e, "reactive", r) && u32Of(e, "apparent", s);
    };
    int rc = readObject(PDU_ACC_ENERGY_PATH, [&](const cJSON* root) {
        const cJSON* banks = cJSON_GetObjectItemCaseSensitive(root, "banks");
        const cJSON* phases = cJSON_GetObjectItemCaseSensitive(root, "phases");
        const cJSON* loads = cJSON_GetObjectItemCaseSensitive(root, "loads");
        // The three lists are checked for size before any loop, so bankNum, phaseNum and loadNum
        // stay within their arrays as they grow.
        if (!cJSON_IsArray(banks) || !cJSON_IsArray(phases) || !cJSON_IsArray(loads) ||
            cJSON_GetArraySize(banks) > kRelaysMaxBanks || cJSON_GetArraySize(phases) > 3 ||
            cJSON_GetArraySize(loads) > kRelaysMaxLoads)
            return false;
        const cJSON* e;
        cJSON_ArrayForEach(e, banks)
        {
            int i = record->bankNum++;
            if (!triple(e, &record->bankActive[i], &record->bankReactive[i], &record->bankApparent[i])) return false;
        }
        cJSON_ArrayForEach(e, phases)
        {
            int i = record->phaseNum++;
            if (!triple(e, &record->phaseActive[i], &record->phaseReactive[i], &record->phaseApparent[i])) return false;
        }
        cJSON_ArrayForEach(e, loads)
        {
            // A non-number becomes -1, so one range test rejects both non-numbers and values
            // outside 32 bits.
            double v = cJSON_IsNumber(e) ? e->valuedouble : -1;
            if (v < 0 || v > 4294967295.0) return false;
            record->loadActive[record->loadNum++] = (uint32_t)v;
        }
        return true;
    });
    if (rc != 0) {
        std::memset(record, 0, sizeof *record);
        return 0;
    }
    return 1;
}

int accEnergySave(const AccEnergyRecord* record)
{
    if (record == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    auto triple = [](uint32_t a, uint32_t r, uint32_t s) {
        cJSON* e = cJSON_CreateObject();
        cJSON_AddNumberToObject(e, "active", a);
        cJSON_AddNumberToObject(e, "reactive", r);
        cJSON_AddNumberToObject(e, "apparent", s);
        return e;
    };
    cJSON* banks = cJSON_AddArrayToObject(root, "banks");
    for (int i = 0; i < record->bankNum && i < kRelaysMaxBanks; ++i)
        cJSON_AddItemToArray(banks, triple(record->bankActive[i], record->bankReactive[i], record->bankApparent[i]));
    cJSON* phases = cJSON_AddArrayToObject(root, "phases");
    // The phase list is capped at 3 entries, matching the size check on load.
    for (int i = 0; i < record->phaseNum && i < 3; ++i)
        cJSON_AddItemToArray(phases,
                             triple(record->phaseActive[i], record->phaseReactive[i], record->phaseApparent[i]));
    cJSON* loads = cJSON_AddArrayToObject(root, "loads");
    for (int i = 0; i < record->loadNum && i < kRelaysMaxLoads; ++i)
        cJSON_AddItemToArray(loads, cJSON_CreateNumber(record->loadActive[i]));
    return writeObject(PDU_ACC_ENERGY_PATH, root);
}

int cpduBusConfigLoad(CpduBusConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // The default key is set first and replaced only when the file parses.
    config->accessKey = kCpduDefaultAccessKey;
    struct stat st;
    const SettingsPreview* preview = SettingsPreview::current();
    // When the current preview holds no text for the path and the file is absent or empty, it
    // returns before any read. This leaves the default key in place without readObject's error
    // path.
    if (!(preview && preview->text(PDU_CPDU_BUS_CONFIG_PATH)) &&
        (stat(PDU_CPDU_BUS_CONFIG_PATH, &st) != 0 || st.st_size == 0))
        return PDU_FILE_IO_ERROR;  // the default, quietly
    uint32_t key = 0;
    int rc = readObject(PDU_CPDU_BUS_CONFIG_PATH, [&](const cJSON* root) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, "accessKey");
        if (cJSON_IsNumber(item)) {
            // A numeric key must lie in 0..4294967295; a fraction is truncated.
            if (item->valuedouble < 0 || item->valuedouble > 4294967295.0) return false;
            key = (uint32_t)item->valuedouble;
            return true;
        }
        if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') return false;
        char* end = nullptr;
        // With base 0, "0x" reads as hex, a leading 0 as octal, and anything else as decimal. The
        // whole text must be used, so "12abc" fails. "-1" wraps to the largest value and fails the
        // range test.
        unsigned long long v = std::strtoull(item->valuestring, &end, 0);
        if (*end != '\0' || v > 0xFFFFFFFFull) return false;
        key = (uint32_t)v;
        return true;
    });
    // A failed parse leaves the default key and returns its code.
    if (rc == 0) config->accessKey = key;
    return rc;
}

int cpduBusConfigSave(const CpduBusConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    char text[16];
    // Always eight upper-case hex digits after "0x", ten characters in all, so the key reads back
    // through the base-0 parse above.
    std::snprintf(text, sizeof text, "0x%08X", config->accessKey);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "accessKey", text);
    return writeObject(PDU_CPDU_BUS_CONFIG_PATH, root);
}

PDU_DEFINE_SETTINGS_STAMP(checkCalibrationSettingsChanged, settingsCalibrationLastChangeUpdate,
                          PDU_CALIBRATION_CONFIG_PATH)
