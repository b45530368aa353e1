// Inputs settings store.
//
// List file "inputs.json", unformatted:
//   {"ob":[ENTRY],"din":[ENTRY,...],"ain":[ENTRY,...]}
//   ENTRY = "name;enabled;0;traps;mails;monitoring;group;template" (numbers 0..255;
//           enabled non-zero means on, the three flags use their low bit)
// The on-board list holds one sensor when it is not empty; the digital and
// analog lists are read up to 12 and 4 entries. An entry whose
// template is at or above its kind's limit (1, 10, 4) or whose group is above
// 3 stays listed, disabled, with its flags off, in the info group (2).
//
// Template files, by the input's position from 1:
//   inputs/ob/N.json   hit detector (on-board template 0):
//                      {"impact_duration":D,"impact_strength":S}, each 1..100
//   inputs/din/N.json  HTS-1 sensor (digital template 7), degrees C and % RH:
//                      {"temp_warn_low":..,"temp_warn_high":..,"temp_alarm_low":..,
//                       "temp_alarm_high":..,"humid_warn_low":..,"humid_warn_high":..,
//                       "humid_alarm_low":..,"humid_alarm_high":..,"temp_hyst":..,
//                       "humid_hyst":..}
// HTS-1 values out of range are clamped on reading, each against the values
// read before it (see kHts1Keys); a missing key takes its default.
#include "pdu/inputs_settings.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/model.h"
#include "pdu/util.h"

namespace {

// Loads, saves, logs and resets the inputs settings record from one list file plus a template file
// per templated input. inputsConfigLoad opens the list, fromJson reads the three lists through
// listRead and inputsListEntryParse, then reads the HTS-1 and hit detector templates of entries
// with those types; any failure replaces the whole record with model-sized defaults.
// inputsConfigSave runs the other way: it checks every name, writes the template files, then the
// list. The remaining functions are lookups, flag accessors and name checks over the same record.
constexpr const char* kKindKeys[3] = {"ob", "din", "ain"};
// Long names shown by inputSubsystemToStr, indexed like kKindKeys.
constexpr const char* kKindNames[3] = {"On-board sensors", "Digital inputs", "Analog inputs"};
// Per-kind entry limits, indexed by INPUT_SUBSYSTEM_* like kKindKeys; listRead stops reading a
// list at its kind's limit.
constexpr int kCapacity[3] = {kInputsMaxOnboard, kInputsSettingsMaxDin, kInputsSettingsMaxAin};

// The HTS-1 keys in reading order, with their field, default and range. A
// bound given as a field index is that field's value as read so far.
struct Hts1Key {
    const char* key;
    // Pointer to the member this key fills, so one loop can read, default and write every key.
    float Hts1Settings::*field;
    // Used both for a missing key and by hts1TemplateDefaults.
    float fallback;
    float low;
    int lowField;  // -1: `low` is the bound
    float high;
    int highField;  // -1: `high` is the bound
};
// Every bound field index is lower than its own entry's index, so hts1TemplateFromJson has already
// read the bound: temp_warn_high (3) is held between temp_warn_low (2) and temp_alarm_high (1).
// Reordering entries must keep this and keep kHts1WriteOrder pointing at the same keys.
constexpr Hts1Key kHts1Keys[] = {
    {"temp_alarm_low", &Hts1Settings::tempAlarmLow, -20, -40, -1, 80, -1},
    {"temp_alarm_high", &Hts1Settings::tempAlarmHigh, 50, 0, 0, 80, -1},
    {"temp_warn_low", &Hts1Settings::tempWarnLow, 0, 0, 0, 0, 1},
    {"temp_warn_high", &Hts1Settings::tempWarnHigh, 30, 0, 2, 0, 1},
    {"humid_alarm_low", &Hts1Settings::humidAlarmLow, 10, 0, -1, 100, -1},
    {"humid_alarm_high", &Hts1Settings::humidAlarmHigh, 75, 0, 4, 100, -1},
    {"humid_warn_low", &Hts1Settings::humidWarnLow, 20, 0, 4, 0, 5},
    {"humid_warn_high", &Hts1Settings::humidWarnHigh, 65, 0, 6, 0, 5},
    {"temp_hyst", &Hts1Settings::tempHyst, 2, 0, -1, 10, -1},
    {"humid_hyst", &Hts1Settings::humidHyst, 5, 0, -1, 10, -1},
};
// Order in which the template is written.
constexpr int kHts1WriteOrder[] = {2, 3, 0, 1, 6, 7, 4, 5, 8, 9};

// Both defaults lie inside the 1..100 range that clampByte keeps on reading.
constexpr uint8_t kHitDefaultDuration = 10;
constexpr uint8_t kHitDefaultStrength = 10;

// Positions count from 1: the digital input at index 2 has position 3 and maps to
// PDU_INPUTS_TEMPLATE_DIR + "/din/3.json".
std::string templatePath(int kind, int position)
{
    return std::string(PDU_INPUTS_TEMPLATE_DIR) + "/" + kKindKeys[kind] + "/" + std::to_string(position) + ".json";
}

// Out-of-range values take the nearer bound and fractions are cut: 0.5 gives 1, 150 gives 100,
// 42.9 gives 42.
uint8_t clampByte(double v) { return v < 1 ? 1 : v > 100 ? 100 : (uint8_t)v; }

bool parseByte(const char* text, uint8_t* out)
{
    // strtoul would accept leading spaces and a sign, so the first character must be a digit: "
    // 5", "-1", "+5" and "" are refused, "007" reads as 7.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    // Trailing text or a value over 255 refuses the whole field, e.g. "12a" or "256".
    if (errno != 0 || *end != '\0' || v > 255) return false;
    *out = (uint8_t)v;
    return true;
}

void setFlag(CommonSettings* common, uint32_t bit, uint8_t on)
{
    // Any non-zero value sets the bit; zero clears it.
    if (on)
        common->flags |= bit;
    else
        common->flags &= ~bit;
}

// Reads one template file into its block: 0, or -120 when it cannot be read or is refused.
template <typename Block, typename Parse>
int templateRead(int kind, int position, Block* block, Parse parse)
{
    std::string path = templatePath(kind, position);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path.c_str());
    if (rc == 0) {
        // The session is closed before logging so no file stays open on either path.
        rc = parse(session.root, block);
        jsonReadSessionClose(&session);
    }
    // A list that names an input has its template file.
    if (rc != 0) {
        syslog(LOG_ERR, "Can't load input template %s (%d)", path.c_str(), rc);
        // An open failure and a parse failure give the same result, and fromJson then fails the
        // whole load.
        return PDU_FILE_BAD_CONTENT;
    }
    return 0;
}

// Fills up to kCapacity[kind] entries from one JSON array and stores how many were taken.
template <typename Entry>
int listRead(const cJSON* list, int kind, uint32_t templates, Entry* entries, uint8_t* number)
{
    // A missing key gives a null item and fails here, so all three lists must be present.
    if (!cJSON_IsArray(list)) return PDU_FILE_BAD_CONTENT;
    int n = 0;
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        // Extra items are dropped without a message: 14 digital entries read as 12.
        if (n >= kCapacity[kind]) break;
        Entry& e = entries[n++];
        // A non-string item parses as "" and ends up as an entry with an empty name, flags off and
        // type 0.
        const char* text = cJSON_IsString(item) ? item->valuestring : "";
        // Both a refused entry (-1) and an out-of-range one (1) are still counted, so positions of
        // later inputs do not shift.
        if (inputsListEntryParse(text, templates, e.name, &e.common, &e.type) != 0)
            syslog(LOG_WARNING, "Input %s%d: bad entry \"%s\", kept disabled", kKindKeys[kind], n, text);
    }
    *number = (uint8_t)n;
    return 0;
}

int fromJson(const cJSON* root, InputsSettingsRecord* c)
{
    // Lists are read first, in ob, din, ain order, and the first failure skips everything after
    // it.
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_CONTENT;
    int rc = listRead(cJSON_GetObjectItemCaseSensitive(root, "ob"), INPUT_SUBSYSTEM_OB, kInputObTemplates, c->onboards,
                      &c->obNumber);
    if (rc == 0)
        rc = listRead(cJSON_GetObjectItemCaseSensitive(root, "din"), INPUT_SUBSYSTEM_DIN, kInputDinTemplates, c->dins,
                      &c->dinNumber);
    if (rc == 0)
        rc = listRead(cJSON_GetObjectItemCaseSensitive(root, "ain"), INPUT_SUBSYSTEM_AIN, kInputAinTemplates, c->ains,
                      &c->ainNumber);
    // Templates are read only after all counts are known; position i + 1 matches the file name the
    // save step wrote.
    for (int i = 0; rc == 0 && i < c->dinNumber; ++i) {
        if (c->dins[i].type == INPUT_DIN_TYPE_HTS1)
            rc = templateRead(INPUT_SUBSYSTEM_DIN, i + 1, &c->dins[i].tail.hts1, hts1TemplateFromJson);
    }
    for (int i = 0; rc == 0 && i < c->obNumber; ++i) {
        if (c->onboards[i].type == INPUT_OB_TYPE_HIT_DETECTOR)
            rc = templateRead(INPUT_SUBSYSTEM_OB, i + 1, &c->onboards[i].hit, hitDetectorTemplateFromJson);
    }
    return rc;
}

std::string entryText(const char* name, const CommonSettings& common, uint32_t type)
{
    // A 20-character name, seven numbers of at most three digits and seven separators need under
    // 40 bytes.
    char text[96];
    // A disabled entry "din1" in group 2 with template 9 gives "din1;0;0;0;0;0;2;9", which
    // inputsListEntryParse reads back to the same entry; the third field is always 0.
    std::snprintf(text, sizeof text, "%.20s;%u;0;%u;%u;%u;%u;%u", name, (unsigned)commonGetEnabled(&common),
                  (unsigned)commonGetTraps(&common), (unsigned)commonGetEmails(&common),
                  (unsigned)commonGetMonitor(&common), (unsigned)(uint8_t)common.eGroup, (unsigned)(uint8_t)type);
    return text;
}

cJSON* hitJson(const HitDetectorSettings& hit)
{
    // The caller owns the returned object; templateWrite deletes it.
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "impact_duration", hit.impactDuration);
    cJSON_AddNumberToObject(root, "impact_strength", hit.impactStrength);
    return root;
}

cJSON* hts1Json(const Hts1Settings& hts1)
{
    cJSON* root = cJSON_CreateObject();
    // Keys go out in kHts1WriteOrder, temperatures warn then alarm, then humidity, then both
    // hysteresis values.
    for (int k : kHts1WriteOrder) pduJsonAddFloat(root, kHts1Keys[k].key, hts1.*kHts1Keys[k].field);
    return root;
}

// Takes ownership of root and deletes it whether or not the write succeeds.
int templateWrite(int kind, int position, cJSON* root)
{
    std::string path = templatePath(kind, position);
    pdu_make_parents(path.c_str());
    int rc = jsonWriteFile(path.c_str(), root);
    cJSON_Delete(root);
    return rc;
}

// A ';' in the name would add a ninth field, and the entry would read back refused; only the first
// 21 bytes, the size of the name field, are scanned.
bool nameWritable(const char* name) { return std::memchr(name, ';', strnlen(name, 21)) == nullptr; }

}  // namespace

// ---------------------------------------------------------------------------

int inputsListEntryParse(const char* text, uint32_t templates, char (&name)[21], CommonSettings* common, uint32_t* type)
{
    // All outputs are reset first, so every early return leaves an empty name, flags off, the info
    // group and type 0.
    std::memset(name, 0, sizeof name);
    common->flags = 0;
    common->eGroup = PDU_GROUP_INFO;
    *type = 0;
    // Eight fields separated by ";": the name, then seven numbers.
    std::string s = text ? text : "";
    std::string fields[8];
    size_t start = 0;
    int count = 0;
    for (;;) {
        size_t semi = s.find(';', start);
        // Checked before storing: a ninth field such as "a;1;0;0;0;0;2;0;x" refuses the entry.
        if (count == 8) return -1;
        // The last field runs to the end of the text: "a;1;0;0;0;0;2;9" splits into "a" and seven
        // numbers.
        fields[count++] = s.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    uint8_t v[7];
    // Too few fields, e.g. "a;1", refuse the entry.
    if (count != 8) return -1;
    // Fields 1..7 land in v[0..6]; v[1] is the always-zero third field, parsed but not used.
    for (int i = 0; i < 7; ++i)
        if (!parseByte(fields[i + 1].c_str(), &v[i])) return -1;
    // The name is stored only once every number is valid.
    pduCopyField(name, fields[0].c_str());
    *type = v[6];
    // Name and type stay set but flags remain off and the group stays info: "x;1;0;1;1;1;5;0"
    // returns 1 with group 5 above entrance.
    if (v[6] >= templates || v[5] > PDU_GROUP_ENTRANCE) return 1;
    setFlag(common, kCommonEnabled, v[0] != 0);
    // Only the low bit counts: a traps value of 2 turns traps off, 3 turns them on.
    setFlag(common, kCommonTrap, v[2] & 1);
    setFlag(common, kCommonMail, v[3] & 1);
    setFlag(common, kCommonMonitoring, v[4] & 1);
    common->eGroup = v[5];
    return 0;
}

void hitDetectorTemplateDefaults(HitDetectorSettings* hit)
{
    hit->impactDuration = kHitDefaultDuration;
    hit->impactStrength = kHitDefaultStrength;
}

void hts1TemplateDefaults(Hts1Settings* hts1)
{
    // Zeroing first leaves any member not in kHts1Keys at 0.
    std::memset(hts1, 0, sizeof *hts1);
    for (const Hts1Key& k : kHts1Keys) hts1->*k.field = k.fallback;
}

int hitDetectorTemplateFromJson(const cJSON* root, HitDetectorSettings* hit)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_ARGUMENT;
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(root, "impact_duration");
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(root, "impact_strength");
    // Unlike HTS-1, both keys are required; a missing or non-number one fails the template.
    if (!cJSON_IsNumber(d) || !cJSON_IsNumber(s)) return PDU_FILE_BAD_CONTENT;
    hit->impactDuration = clampByte(d->valuedouble);
    hit->impactStrength = clampByte(s->valuedouble);
    return 0;
}

int hts1TemplateFromJson(const cJSON* root, Hts1Settings* hts1)
{
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_ARGUMENT;
    // Built in a local copy so a failing key leaves *hts1 as it was.
    Hts1Settings out{};
    for (size_t i = 0; i < std::size(kHts1Keys); ++i) {
        const Hts1Key& k = kHts1Keys[i];
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, k.key);
        float v = k.fallback;
        // A missing key takes its fallback and is still clamped against the bounds read so far.
        if (item != nullptr) {
            // A present key of the wrong type fails the whole template.
            if (!cJSON_IsNumber(item)) return PDU_FILE_BAD_CONTENT;
            v = (float)item->valuedouble;
        }
        // A field-index bound is the value already stored in out, after its own clamping.
        float low = k.lowField < 0 ? k.low : out.*kHts1Keys[k.lowField].field;
        float high = k.highField < 0 ? k.high : out.*kHts1Keys[k.highField].field;
        if (!(v >= low)) v = low;  // also NaN
        // temp_alarm_low -50 becomes -40; temp_warn_high 60 with temp_alarm_high 50 becomes 50.
        if (v > high) v = high;
        out.*k.field = v;
    }
    *hts1 = out;
    return 0;
}

void inputsConfigDefaults(InputsSettingsRecord* c, uint8_t ain, uint8_t din)
{
    std::memset(c, 0, sizeof *c);
    c->obNumber = 1;
    // These fixed entries keep every number within the limits, so the parse returns 0 and sets the
    // flags.
    inputsListEntryParse("Hit sensor;1;0;0;0;0;2;0", kInputObTemplates, c->onboards[0].name, &c->onboards[0].common,
                         &c->onboards[0].type);
    hitDetectorTemplateDefaults(&c->onboards[0].hit);
    // The model's count is capped at the record's capacity.
    c->dinNumber = din < kInputsSettingsMaxDin ? din : kInputsSettingsMaxDin;
    for (int i = 0; i < c->dinNumber; ++i) {
        // Inputs are named din1, din2, and so on by position.
        std::string text = "din" + std::to_string(i + 1) + ";0;0;0;0;0;2;9";
        inputsListEntryParse(text.c_str(), kInputDinTemplates, c->dins[i].name, &c->dins[i].common, &c->dins[i].type);
    }
    c->ainNumber = ain < kInputsSettingsMaxAin ? ain : kInputsSettingsMaxAin;
    for (int i = 0; i < c->ainNumber; ++i) {
        std::string text = "ain" + std::to_string(i + 1) + ";0;0;0;0;0;2;1";
        inputsListEntryParse(text.c_str(), kInputAinTemplates, c->ains[i].name, &c->ains[i].common, &c->ains[i].type);
    }
}

int inputsConfigLoad(InputsSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Cleared so fields the lists do not reach start at zero.
    std::memset(config, 0, sizeof *config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_INPUTS_CONFIG_PATH);
    if (rc == 0) {
        rc = fromJson(session.root, config);
        jsonReadSessionClose(&session);
    }
    // Any failure, a bad entry list or an unreadable template alike, replaces the record with
    // defaults.
    if (rc != 0) {
        ModelSettings model{};
        // The load result is not checked; model starts zeroed.
        modelSettingsLoad(&model);
        inputsConfigDefaults(config, model.ain, model.din);
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load inputs settings (%d), using the defaults", rc);
    }
    // The failure code is returned even though the record now holds usable defaults.
    return rc;
}

int inputsConfigSave(const InputsSettingsRecord* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Counts over capacity are capped so no loop reads past the arrays.
    const int ob = config->obNumber < kInputsMaxOnboard ? config->obNumber : kInputsMaxOnboard;
    const int din = config->dinNumber < kInputsSettingsMaxDin ? config->dinNumber : kInputsSettingsMaxDin;
    const int ain = config->ainNumber < kInputsSettingsMaxAin ? config->ainNumber : kInputsSettingsMaxAin;
    // Names are all checked before anything is written, so a refused name leaves every file
    // unchanged.
    for (int i = 0; i < ob; ++i)
        if (!nameWritable(config->onboards[i].name)) return PDU_FILE_BAD_CONTENT;
    for (int i = 0; i < din; ++i)
        if (!nameWritable(config->dins[i].name)) return PDU_FILE_BAD_CONTENT;
    for (int i = 0; i < ain; ++i)
        if (!nameWritable(config->ains[i].name)) return PDU_FILE_BAD_CONTENT;

    // Templates are written before the list; a failed template write returns before the list is
    // touched.
    for (int i = 0; i < ob; ++i) {
        if (config->onboards[i].type != INPUT_OB_TYPE_HIT_DETECTOR) continue;
        if (int rc = templateWrite(INPUT_SUBSYSTEM_OB, i + 1, hitJson(config->onboards[i].hit))) return rc;
    }
    for (int i = 0; i < din; ++i) {
        if (config->dins[i].type != INPUT_DIN_TYPE_HTS1) continue;
        if (int rc = templateWrite(INPUT_SUBSYSTEM_DIN, i + 1, hts1Json(config->dins[i].tail.hts1))) return rc;
    }

    cJSON* root = cJSON_CreateObject();
    cJSON* lists[3];
    // All three keys are written even when a list is empty, since listRead refuses a missing one.
    for (int k = 0; k < 3; ++k) lists[k] = cJSON_AddArrayToObject(root, kKindKeys[k]);
    for (int i = 0; i < ob; ++i) {
        const InputObSettings& e = config->onboards[i];
        cJSON_AddItemToArray(lists[0], cJSON_CreateString(entryText(e.name, e.common, e.type).c_str()));
    }
    for (int i = 0; i < din; ++i) {
        const InputDinSettings& e = config->dins[i];
        cJSON_AddItemToArray(lists[1], cJSON_CreateString(entryText(e.name, e.common, e.type).c_str()));
    }
    for (int i = 0; i < ain; ++i) {
        const InputAinSettings& e = config->ains[i];
        cJSON_AddItemToArray(lists[2], cJSON_CreateString(entryText(e.name, e.common, e.type).c_str()));
    }
    pdu_make_parents(PDU_INPUTS_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_INPUTS_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void inputsConfigLog(const InputsSettingsRecord* config)
{
    if (config == nullptr) return;
    // Positions are printed from 1, matching the template file names.
    auto line = [](const char* kind, int i, const char* name, const CommonSettings& c, uint32_t type) {
        syslog(LOG_INFO, "Input %s%d \"%s\": template %u, %s, group %u, traps %u, mails %u, monitoring %u", kind, i + 1,
               name, (unsigned)type, commonGetEnabled(&c) ? "enabled" : "disabled", (unsigned)c.eGroup,
               commonGetTraps(&c), commonGetEmails(&c), commonGetMonitor(&c));
    };
    for (int i = 0; i < config->obNumber && i < kInputsMaxOnboard; ++i)
        line("ob", i, config->onboards[i].name, config->onboards[i].common, config->onboards[i].type);
    for (int i = 0; i < config->dinNumber && i < kInputsSettingsMaxDin; ++i)
        line("din", i, config->dins[i].name, config->dins[i].common, config->dins[i].type);
    for (int i = 0; i < config->ainNumber && i < kInputsSettingsMaxAin; ++i)
        line("ain", i, config->ains[i].name, config->ains[i].common, config->ains[i].type);
}

int setDefaultInputs(uint8_t ain, uint8_t din)
{
    // The list names every input of the model; the record holds as many as the board has.
    std::string list = "{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[";
    // With din = 2 this appends "din1;0;0;0;0;0;2;9","din2;0;0;0;0;0;2;9", a comma before all but
    // the first.
    for (int k = 1; k <= din; ++k) list += (k > 1 ? ",\"din" : "\"din") + std::to_string(k) + ";0;0;0;0;0;2;9\"";
    list += "],\"ain\":[";
    for (int k = 1; k <= ain; ++k) list += (k > 1 ? ",\"ain" : "\"ain") + std::to_string(k) + ";0;0;0;0;0;2;1\"";
    list += "]}";
    pdu_make_parents(PDU_INPUTS_CONFIG_PATH);
    // The list goes first; if it cannot be written, no template is written.
    if (pduFileReplaceLocked(PDU_INPUTS_CONFIG_PATH, list.data(), list.size()) != 0) {
        syslog(LOG_ERR, "File %s write error\n", PDU_INPUTS_CONFIG_PATH);
        return PDU_FILE_IO_ERROR;
    }
    HitDetectorSettings hit{};
    hitDetectorTemplateDefaults(&hit);
    // Only the on-board position 1 template is written.
    if (templateWrite(INPUT_SUBSYSTEM_OB, 1, hitJson(hit)) != 0) {
        syslog(LOG_ERR, "File %s write error\n", templatePath(INPUT_SUBSYSTEM_OB, 1).c_str());
        return PDU_FILE_IO_ERROR;
    }
    return 0;
}

int inputNameVerify(const InputsSettingsRecord* config, const char* name)
{
    // Empty, all-digit, ';'-holding and non-plain names are refused before any count is taken.
    if (name == nullptr || *name == '\0' || strIsNumber(name) || std::strchr(name, ';') != nullptr ||
        !pduLabelIsPlain(name))
        return PDU_FILE_BAD_LIST;
    // One holder is accepted; two or more give PDU_FILE_NAME_TWICE.
    return inputsNumWithName(config, name) > 1 ? PDU_FILE_NAME_TWICE : 0;
}

uint8_t inputsNumWithName(const InputsSettingsRecord* config, const char* name)
{
    constexpr size_t kField = sizeof config->onboards[0].name;
    // A name of 21 or more characters cannot sit in a name field with its terminator, so it
    // matches nothing.
    if (config == nullptr || name == nullptr || std::strlen(name) >= kField) return 0;
    int held = 0;
    // The comparison stops at the field size, so a field filled to all 21 bytes is still compared
    // within bounds.
    auto same = [&](const char(&field)[kField]) { return std::strncmp(field, name, kField) == 0; };
    for (int i = 0; i < config->obNumber && i < kInputsMaxOnboard; ++i) held += same(config->onboards[i].name);
    for (int i = 0; i < config->dinNumber && i < kInputsSettingsMaxDin; ++i) held += same(config->dins[i].name);
    for (int i = 0; i < config->ainNumber && i < kInputsSettingsMaxAin; ++i) held += same(config->ains[i].name);
    return static_cast<uint8_t>(held);
}

const char* inputSubsystemToStr(uint32_t kind, int longForm)
{
    // Kinds above AIN would index past the three-entry tables.
    if (kind > INPUT_SUBSYSTEM_AIN) return "Unknown";
    return longForm ? kKindNames[kind] : kKindKeys[kind];
}

const char* guardGroupToStr(uint32_t group)
{
    static const char* const names[] = {"24h", "guard", "info", "entrance"};
    // Groups run 0..3; the info group used for refused entries is 2.
    return group < sizeof names / sizeof names[0] ? names[group] : "unknown";
}

const char* inputTemplateToStr(uint32_t kind, uint32_t type)
{
    switch (kind) {
    // On-board inputs have one template, the hit detector.
    case INPUT_SUBSYSTEM_OB: return type == INPUT_OB_TYPE_HIT_DETECTOR ? "hitdetector" : "unknown";
    case INPUT_SUBSYSTEM_DIN: return inputsDinTypeToStr(type);
    case INPUT_SUBSYSTEM_AIN: return inputsAinTypeToStr(type);
    default: return "unknown";
    }
}

// Each getter returns 0 or 1 whatever else is set in flags.
uint8_t commonGetEnabled(const CommonSettings* c) { return (c->flags & kCommonEnabled) != 0; }
uint8_t commonGetMonitor(const CommonSettings* c) { return (c->flags & kCommonMonitoring) != 0; }
uint8_t commonGetEmails(const CommonSettings* c) { return (c->flags & kCommonMail) != 0; }
uint8_t commonGetTraps(const CommonSettings* c) { return (c->flags & kCommonTrap) != 0; }
uint8_t commonGetGroup(const CommonSettings* c) { return (uint8_t)c->eGroup; }
void commonSetEnabled(CommonSettings* c, uint8_t on) { setFlag(c, kCommonEnabled, on); }
void commonSetMonitor(CommonSettings* c, uint8_t on) { setFlag(c, kCommonMonitoring, on); }
void commonSetEmails(CommonSettings* c, uint8_t on) { setFlag(c, kCommonMail, on); }
void commonSetTraps(CommonSettings* c, uint8_t on) { setFlag(c, kCommonTrap, on); }
void commonSetGroup(CommonSettings* c, uint8_t group) { c->eGroup = group; }

uint32_t inputObTypeGet(const InputObSettings* e) { return e->type; }
uint32_t inputDinTypeGet(const InputDinSettings* e) { return e->type; }
uint32_t inputAinTypeGet(const InputAinSettings* e) { return e->type; }
void inputObTypeSet(InputObSettings* e, uint32_t type) { e->type = type; }
void inputDinTypeSet(InputDinSettings* e, uint32_t type) { e->type = type; }
void inputAinTypeSet(InputAinSettings* e, uint32_t type) { e->type = type; }

HitDetectorSettings* inputObHitDetectorGet(InputObSettings* e)
{
    // Returns null when the type does not use the block, so callers never edit an unused block.
    return e != nullptr && e->type == INPUT_OB_TYPE_HIT_DETECTOR ? &e->hit : nullptr;
}

Hts1Settings* inputDinHts1Get(InputDinSettings* e)
{
    return e != nullptr && e->type == INPUT_DIN_TYPE_HTS1 ? &e->tail.hts1 : nullptr;
}

void obSetDefaultTemplateConfig(InputObSettings* e)
{
    // Cleared whatever the type; call after changing the type so the block matches it.
    std::memset(&e->hit, 0, sizeof e->hit);
    if (e->type == INPUT_OB_TYPE_HIT_DETECTOR) hitDetectorTemplateDefaults(&e->hit);
}

void dinSetDefaultTemplateConfig(InputDinSettings* e)
{
    // The tail is cleared for any type, then HTS-1 defaults fill it for that type only.
    std::memset(&e->tail, 0, sizeof e->tail);
    if (e->type == INPUT_DIN_TYPE_HTS1) hts1TemplateDefaults(&e->tail.hts1);
}

// Analog inputs keep no template block to reset.
void ainSetDefaultTemplateConfig(InputAinSettings*) {}

PDU_DEFINE_SETTINGS_STAMP(checkInputsSettingsChanged, settingsInputsLastChangeUpdate, PDU_INPUTS_CONFIG_PATH)
