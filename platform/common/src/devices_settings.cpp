// External-devices settings store.
//
// List file "devices.json", unformatted:
//   {"devices":[ENTRY,...]}         at most 50 entries are read
//   ENTRY = "name;enabled;uri;traps;mails;monitoring;group;type;bus" and ";+"
//           for a new device (not yet configured). name: at most 20
//           characters, no ";"; enabled > 0 means on; traps, mails and
//           monitoring use their low bit; group 0..3; type 0..10 or 255 (no
//           template yet); bus 0..4.
// An entry that cannot be read, or whose type, group or bus is out of range,
// becomes a device of type 255 that keeps its text and is written back as it
// was. After reading, a device with uri 0 gets the lowest free uri from 1 to
// 50 (when every uri present is at most 50); if a uri is still 0 or two
// devices share one, every device gets its position (from 1) as its uri.
//
// Template files "devices/N.json" (N the position from 1), by type:
//   0 thermometer  {"id":"16 hex digits","temp_wrn_low":..,"temp_wrn_high":..,
//                   "temp_alm_low":..,"temp_alm_high":..,"temp_hyst":..}
//   1 energy meter {"id":"text of up to 12","model":N}
//   2 conditioner  {"id","model","turn_on", then whole degrees / percent:
//                   "temp_cold_off","temp_cold_off_hist","temp_hot_on_hist",
//                   "temp_hot_on","temp_fan_off","hum_high","temp_high",
//                   "hum_sens_set","hum_set","hum_low","temp_low",
//                   "temp_sens_set","temp_set"}
//   3 thermostat   {"id","model":0,"on_off","fan_on_temp","heat_on_temp",
//                   "drain_onh","drain_on","humid_alm","T1_prior","T2_prior",
//                   "TH_prior","INT_prior","out_temp_sens","sens_en",
//                   "relay_swtime","otp_en","otp_lvl","otp_lvl_h","cold_en",
//                   "cold_lvl","relay_fan_hyst","relay_heat_hyst","dmth_sw",
//                   "cmd_ow_rst":0,"cmd_ow_search":0,"cmd_default":0}
//   4 card lock    {"id","open_timeout","cards","model","dh","device2FA"}
//   5 HMI panel    {"addr","model","vers","fields":[{"uri","type","icon"}],"dh"}
//   6 flood sensor {"id","alarmdelay","baud"}
//   7 transfer sw. {"id","avr_prior","u_min_a","u_min_b","u_max_a","u_max_b",
//                   "nonsyn_enable","toggle_prior_on_disp","avr_max_c",
//                   "avr_warn_c","avr_hyst","prior_delay","qual_sens","avr_sw",
//                   "sound"}
//   8 expander     {"id","model","din":[INPUT],"ain":[INPUT],"dout":[INPUT]}
//                   INPUT = "name;enabled;0;traps;mails;monitoring;group;template"
//                   (the inputs list form), as many as the model has
//   9 script dev.  {"id","dh","params":[{"name","value"}]}
//  10 door hub     {"id","baud","lockAddr","displayAddr","devicesBaud",
//                   "internalNTC":{HEAD,"almin_l","almin_h","almaj_l","almaj_h","hyst"},
//                   "door":{HEAD,"template"},
//                   "sensors":[{HEAD,"template","temp_alarm_low","temp_alarm_high",
//                              "temp_warn_low","temp_warn_high","humid_alarm_low",
//                              "humid_alarm_high","humid_warn_low","humid_warn_high",
//                              "humid_hyst","temp_hyst"} x3]}
//                   HEAD = "name","enabled","monitoring","email","snmp","group"
// Types 1 and 8-10, the card lock's "dh" and "device2FA", the panel's "dh"
// and the switch's "sound" are forms of this library; the others follow the
// files the devices have always had. Reading starts from the type's defaults
// (deviceSetDefaultTemplateConfig): a key that is missing or not of its kind
// keeps the default unless a rule below says otherwise, and numbers out of
// range are clamped as each table says. A template that cannot be read
// gives the defaults.
#include "pdu/devices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/util.h"

namespace {

// deviceListEntryParse rejects any text shorter than this before it looks at the fields; the
// example is the nine fields with an empty name, 16 characters.
constexpr size_t kEntryMinLength = 16;  // the shortest entry: ";1;1;0;0;0;0;0;1"

// Templates are numbered by list position from 1, not by uri: position 3 gives
// PDU_DEVICES_TEMPLATE_DIR plus "/3.json". A save rewrites every template under its device's
// current position.
std::string templatePath(int position)
{
    return std::string(PDU_DEVICES_TEMPLATE_DIR) + "/" + std::to_string(position) + ".json";
}

// Only types 0 to DEVICE_TYPE_COUNT - 1 have templates; kDeviceTypeNone (255) and any other value
// have none.
bool knownType(uint32_t type) { return type < DEVICE_TYPE_COUNT; }

// The kept entry text of a device that could not be read (type 255).
bool hasKeptEntry(const DeviceSettingsRecord& d) { return d.type == kDeviceTypeNone && d.config.raw[0] != 0; }

// A name may fill its 20 characters with no terminator, so the length is taken with strnlen.
size_t nameLength(const char* name) { return strnlen(name, 20); }

bool nameHoldsSemicolon(const char* name) { return std::memchr(name, ';', nameLength(name)) != nullptr; }

// Equal lengths are required as well as equal text, so a name never matches a longer name that
// starts with it.
bool sameName(const char* a, const char* b)
{
    return nameLength(a) == nameLength(b) && std::strncmp(a, b, nameLength(a)) == 0;
}

// ---- JSON readers ---------------------------------------------------------

const cJSON* item(const cJSON* o, const char* key) { return cJSON_GetObjectItemCaseSensitive(o, key); }

// NaN is turned away here, so a NaN value leaves the field as it was instead of being clamped to
// the low bound.
bool number(const cJSON* o, const char* key, double* v)
{
    const cJSON* j = item(o, key);
    if (!cJSON_IsNumber(j) || std::isnan(j->valuedouble)) return false;
    *v = j->valuedouble;
    return true;
}

template <typename T>
T clampTo(double v, double lo, double hi)
{
    // Written as !(v >= lo) so that a NaN falls to lo. The cast then truncates toward zero: 12.7
    // clamped into [0, 10] gives 10, and 3.9 gives 3.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return static_cast<T>(v);
}

// A number of the file clamped into [lo, hi]; the field keeps its value when
// the key is missing or not a number.
template <typename T>
void clamped(const cJSON* o, const char* key, T* field, double lo, double hi)
{
    double v;
    if (number(o, key, &v)) *field = clampTo<T>(v, lo, hi);
}

// A plain field: its width is its range.
template <typename T>
void plain(const cJSON* o, const char* key, T* field)
{
    // The bounds are the type's own limits: a uint8_t field given 300 stores 255, and given -4
    // stores 0.
    clamped(o, key, field, (double)std::numeric_limits<T>::min(), (double)std::numeric_limits<T>::max());
}

// JSON booleans and numbers are accepted, any nonzero number counting as true. A missing key, a
// string or any other kind returns fallback.
bool boolean(const cJSON* o, const char* key, bool fallback)
{
    const cJSON* j = item(o, key);
    if (cJSON_IsBool(j)) return cJSON_IsTrue(j);
    if (cJSON_IsNumber(j)) return j->valuedouble != 0;
    return fallback;
}

// Only a string is copied, cut to size by pduCopyField; any other kind leaves the field unchanged.
void text(const cJSON* o, const char* key, char* field, unsigned size)
{
    const cJSON* j = item(o, key);
    if (cJSON_IsString(j)) pduCopyField(field, size, j->valuestring);
}

// Head of a door hub's sub-sensor: name, flags, group.
void subHeadRead(const cJSON* o, char (&name)[21], CommonSettings* c)
{
    text(o, "name", name, sizeof name);
    commonSetEnabled(c, boolean(o, "enabled", commonGetEnabled(c)));
    commonSetMonitor(c, boolean(o, "monitoring", commonGetMonitor(c)));
    commonSetEmails(c, boolean(o, "email", commonGetEmails(c)));
    commonSetTraps(c, boolean(o, "snmp", commonGetTraps(c)));
    double g;
    // The group is taken only when it is a number from 0 to PDU_GROUP_ENTRANCE. A value out of
    // that range is ignored rather than clamped.
    if (number(o, "group", &g) && g >= 0 && g <= (double)PDU_GROUP_ENTRANCE) c->eGroup = (uint32_t)g;
}

void subHeadWrite(cJSON* o, const char* name, const CommonSettings& c)
{
    // The name is copied into a 21-byte buffer so that a 20-character name stored without a
    // terminator is written as a terminated string.
    char n[21];
    pduCopyField(n, name);
    cJSON_AddStringToObject(o, "name", n);
    cJSON_AddBoolToObject(o, "enabled", commonGetEnabled(&c));
    cJSON_AddBoolToObject(o, "monitoring", commonGetMonitor(&c));
    cJSON_AddBoolToObject(o, "email", commonGetEmails(&c));
    cJSON_AddBoolToObject(o, "snmp", commonGetTraps(&c));
    cJSON_AddNumberToObject(o, "group", c.eGroup);
}

std::string hexId(const uint8_t* id)
{
    char buf[17];
    // Each snprintf writes two uppercase hex digits and a terminator. The last one puts the
    // terminator at buf[16], so eight bytes become sixteen digits.
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", id[i]);
    return buf;
}

void addText(cJSON* o, const char* key, const char* field, size_t size)
{
    // The text stops at size characters, so a field filled to its end without a terminator is
    // still written whole and nothing past it is read.
    std::string s(field, strnlen(field, size));
    cJSON_AddStringToObject(o, key, s.c_str());
}

// ---- thermometer (0) --------------------------------------------------------

void thermometerRead(const cJSON* o, ThermometerConfig* c)
{
    const cJSON* id = item(o, "id");
    // The id is cleared first, so anything other than exactly sixteen hex digits leaves an
    // all-zero id rather than the earlier value.
    std::memset(c->id, 0, sizeof c->id);
    if (cJSON_IsString(id) && std::strlen(id->valuestring) == 16 && !hexStringToArray(id->valuestring, c->id, 8))
        std::memset(c->id, 0, sizeof c->id);
    // The editors let neighbouring bounds meet (alarm low = warning low ...)
    // and the hysteresis reach 10: such values read back as they were saved.
    double v;
    // Order matters: alarm low is read first, alarm high is checked against it, and the warnings
    // against both alarms. A bad alarm bound falls to -55 or 125, while a bad warning bound is
    // left unchanged. For example, alarm low 10 with alarm high 5 makes alarm high 125.
    if (number(o, "temp_alm_low", &v)) c->temp_alm_low = (v >= -55 && v <= 125) ? (int8_t)v : -55;
    if (number(o, "temp_alm_high", &v)) c->temp_alm_high = (v >= c->temp_alm_low && v <= 125) ? (int8_t)v : 125;
    if (number(o, "temp_wrn_low", &v) && v >= c->temp_alm_low && v <= c->temp_alm_high) c->temp_wrn_low = (int8_t)v;
    if (number(o, "temp_wrn_high", &v) && v >= c->temp_wrn_low && v <= c->temp_alm_high) c->temp_wrn_high = (int8_t)v;
    // A hysteresis outside 1..10 becomes 1; a missing key keeps the 0 that
    // deviceSetDefaultTemplateConfig sets.
    if (number(o, "temp_hyst", &v)) c->temp_hyst = (v >= 1 && v <= 10) ? (int8_t)v : 1;
}

// The hysteresis is written too: a save and a load keep it.
void thermometerWrite(cJSON* o, const ThermometerConfig& c)
{
    cJSON_AddStringToObject(o, "id", hexId(c.id).c_str());
    cJSON_AddNumberToObject(o, "temp_wrn_low", c.temp_wrn_low);
    cJSON_AddNumberToObject(o, "temp_wrn_high", c.temp_wrn_high);
    cJSON_AddNumberToObject(o, "temp_alm_low", c.temp_alm_low);
    cJSON_AddNumberToObject(o, "temp_alm_high", c.temp_alm_high);
    cJSON_AddNumberToObject(o, "temp_hyst", c.temp_hyst);
}

// ---- energy meter (1) -------------------------------------------------------

void emeterRead(const cJSON* o, EmeterConfig* c)
{
    const cJSON* id = item(o, "id");
    if (cJSON_IsString(id)) {
        std::memset(c->id, 0, sizeof c->id);
        // Text as long as the field or longer fills it without a terminator; longer text is cut to
        // sizeof id.
        std::memcpy(c->id, id->valuestring, std::min(std::strlen(id->valuestring), sizeof c->id));
    }
    plain(o, "model", &c->model);
}

void emeterWrite(cJSON* o, const EmeterConfig& c)
{
    addText(o, "id", c.id, sizeof c.id);
    cJSON_AddNumberToObject(o, "model", c.model);
}

// ---- conditioner (2) --------------------------------------------------------

// Whole units in the file; `tenths` fields are held in tenths.
struct CondKey {
    const char* key;
    // Byte offset of the field inside ConditionerConfig_t; condPut and condGet reach the field
    // through it.
    size_t offset;
    int width;  // 1 s8/u8, 2 s16/u16
    bool isSigned;
    // Set when the struct holds tenths while the file holds whole units.
    bool tenths;
    // Range in whole units that a value read from the file is clamped into.
    int lo, hi;
    int fallback;  // default, whole units
};
// Builds one CondKey. offsetof ties each key to a real ConditionerConfig_t member, so a mistyped
// field name stops the build.
#define COND(key, field, w, s, t, lo, hi, d)                                                                           \
    {                                                                                                                  \
        key, offsetof(ConditionerConfig_t, field), w, s, t, lo, hi, d                                                  \
    }
// Read order and defaults. Example: temp_set given as 25 is stored as 250 in a 16-bit unsigned
// field, while 5 is clamped to 7 and stored as 70.
constexpr CondKey kCondKeys[] = {
    COND("temp_set", temp_set, 2, false, true, 7, 40, 40),
    COND("temp_sens_set", temp_sens_set, 1, false, true, 1, 10, 5),
    COND("hum_set", hum_set, 2, false, true, 30, 90, 30),
    COND("hum_sens_set", hum_sens_set, 1, false, true, 3, 20, 3),
    COND("temp_high", temp_high, 2, false, true, 20, 70, 20),
    COND("temp_low", temp_low, 2, true, true, -20, 20, 0),
    COND("hum_high", hum_high, 2, false, true, 50, 90, 50),
    COND("hum_low", hum_low, 2, false, true, 10, 60, 10),
    COND("temp_cold_off", coolingStopPoint, 1, true, false, 15, 50, 15),
    COND("temp_cold_off_hist", coolingHyst, 1, false, false, 1, 10, 1),
    COND("temp_hot_on", heatingStopPoint, 1, true, false, -15, 15, -15),
    COND("temp_hot_on_hist", heatingHyst, 1, false, false, 1, 10, 1),
    COND("temp_fan_off", intFanStopPoint, 1, true, false, -20, 50, 50),
};
#undef COND
// Write order, which differs from kCondKeys. Every name here must be in kCondKeys, because
// conditionerWrite dereferences condKey's result without a check.
constexpr const char* kCondWriteOrder[] = {
    "temp_cold_off", "temp_cold_off_hist", "temp_hot_on_hist", "temp_hot_on", "temp_fan_off",
    "hum_high",      "temp_high",          "hum_sens_set",     "hum_set",     "hum_low",
    "temp_low",      "temp_sens_set",      "temp_set"};

void condPut(ConditionerConfig_t* c, const CondKey& k, int whole)
{
    // Tenths fields are scaled by ten, then stored at the key's width and signedness. For example,
    // temp_low -20 becomes -200, stored as the 16-bit pattern of int16_t -200.
    int v = k.tenths ? whole * 10 : whole;
    uint8_t* p = reinterpret_cast<uint8_t*>(c) + k.offset;
    if (k.width == 1) {
        if (k.isSigned)
            *reinterpret_cast<int8_t*>(p) = (int8_t)v;
        else
            *p = (uint8_t)v;
    } else {
        uint16_t u = k.isSigned ? (uint16_t)(int16_t)v : (uint16_t)v;
        std::memcpy(p, &u, 2);
    }
}

int condGet(const ConditionerConfig_t& c, const CondKey& k)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&c) + k.offset;
    int v;
    if (k.width == 1) {
        v = k.isSigned ? *reinterpret_cast<const int8_t*>(p) : *p;
    } else {
        uint16_t u;
        // The 16-bit value goes through memcpy, matching condPut, so the field is never read
        // through a uint16_t pointer.
        std::memcpy(&u, p, 2);
        v = k.isSigned ? (int16_t)u : u;
    }
    // Tenths are divided back with integer division, so a stored 255 is written as 25.
    return k.tenths ? v / 10 : v;
}

const CondKey* condKey(const char* key)
{
    // A linear search by name; an unknown key gives nullptr.
    for (const CondKey& k : kCondKeys)
        if (std::strcmp(k.key, key) == 0) return &k;
    return nullptr;
}

void conditionerDefaults(ConditionerConfig_t* c)
{
    c->address = 1;
    c->model = 0;
    // Every key gets its fallback through condPut, so the conditioner's defaults live only in
    // kCondKeys.
    for (const CondKey& k : kCondKeys) condPut(c, k, k.fallback);
}

void conditionerRead(const cJSON* o, ConditionerConfig_t* c)
{
    plain(o, "id", &c->address);
    plain(o, "model", &c->model);
    for (const CondKey& k : kCondKeys) {
        double v;
        if (number(o, k.key, &v)) condPut(c, k, clampTo<int>(v, k.lo, k.hi));
    }
    // turn_on goes to onOff for model 0 and to turn_on for any other model. The model is read
    // above, first. A key that is present but neither boolean nor number counts as off.
    if (item(o, "turn_on")) {
        uint8_t on = boolean(o, "turn_on", false) ? 1 : 0;
        if (c->model == 0)
            c->onOff = on;
        else
            c->turn_on = on;
    }
}

void conditionerWrite(cJSON* o, const ConditionerConfig_t& c)
{
    cJSON_AddNumberToObject(o, "id", c.address);
    cJSON_AddNumberToObject(o, "model", c.model);
    // Written from the same field that conditionerRead fills for this model.
    cJSON_AddBoolToObject(o, "turn_on", (c.model == 0 ? c.onOff : c.turn_on) != 0);
    for (const char* key : kCondWriteOrder) cJSON_AddNumberToObject(o, key, condGet(c, *condKey(key)));
}

// ---- thermostat (3) ---------------------------------------------------------

constexpr const char* kPrioKeys[4] = {"T1_prior", "T2_prior", "TH_prior", "INT_prior"};

void thermostatDefaults(ThermostatConfig_t* c)
{
    c->address = 1;
    c->onOff = 1;
    c->tempMax = 250;
    c->tempMin = 100;
    c->humidMax = 700;
    c->humidHyst = 50;
    c->humidAlarm = 900;
    // Priorities default to 0..3 in sensor order, the same values thermostatRead gives when the
    // priority keys are missing.
    for (uint8_t k = 0; k < 4; ++k) c->sensorPrio[k] = k;
    c->sensorExt = 255;
    c->sensorsEnabled = 31;
    c->relayMinSwTime = 30;
    c->otpEnabled = 0;
    c->otpLevel = 0;
    c->otpHyst = 50;
    c->coldStartEnabled = 0;
    c->coldStartLevel = 0;
    c->fanHyst = 50;
    c->heatHyst = 50;
}

void thermostatRead(const cJSON* o, ThermostatConfig_t* c)
{
    double v;
    // Unlike the plain readers, most keys here are assigned on every read. A missing id,
    // fan_on_temp and so on gives the literal default again, and a missing on_off gives 0 rather
    // than the default 1.
    c->address = number(o, "id", &v) ? clampTo<uint8_t>(v, 0, 255) : 1;
    c->onOff = boolean(o, "on_off", false) ? 1 : 0;
    c->tempMax = number(o, "fan_on_temp", &v) ? clampTo<int16_t>(v, -400, 600) : 250;
    c->tempMin = number(o, "heat_on_temp", &v) ? clampTo<int16_t>(v, -400, 600) : 100;
    // drain_onh is read only when drain_on is present; it keeps its current value if it is
    // missing. Without drain_on both fields go back to 700 and 50.
    if (number(o, "drain_on", &v)) {
        c->humidMax = clampTo<int16_t>(v, 100, 900);
        clamped(o, "drain_onh", &c->humidHyst, 10, 800);
    } else {
        c->humidMax = 700;
        c->humidHyst = 50;
    }
    c->humidAlarm = number(o, "humid_alm", &v) ? clampTo<int16_t>(v, 0, 1000) : 900;
    // Priorities 1..4 of T1, T2, TH, INT, held per sensor as 0..3: the
    // form the thermostat's registers 6-9 take and give back.
    for (int s = 0; s < 4; ++s)
        c->sensorPrio[s] = number(o, kPrioKeys[s], &v) ? clampTo<uint8_t>(v, 1, 4) - 1 : (uint8_t)s;
    // A missing or non-string key gives 255, and a string other than T1, T2 or NONE leaves
    // sensorExt unchanged.
    const cJSON* ext = item(o, "out_temp_sens");
    if (!cJSON_IsString(ext))
        c->sensorExt = 255;
    else if (std::strcmp(ext->valuestring, "T1") == 0)
        c->sensorExt = 0;
    else if (std::strcmp(ext->valuestring, "T2") == 0)
        c->sensorExt = 1;
    else if (std::strcmp(ext->valuestring, "NONE") == 0)
        c->sensorExt = 255;
    // The value is clamped to 0..31 and then masked to its low four bits, so 31 in the file reads
    // back as 15; only a missing key gives 31.
    c->sensorsEnabled = number(o, "sens_en", &v) ? clampTo<uint8_t>(v, 0, 31) & 0x0F : 31;
    clamped(o, "relay_swtime", &c->relayMinSwTime, 0, 600);
    // The levels are read whether or not their protection is on: the
    // editors set a level first and switch the protection on after.
    if (number(o, "otp_en", &v) && v == 1) {
        c->otpEnabled = 1;
    } else {
        c->otpEnabled = 0;
        c->otpLevel = 500;
        c->otpHyst = 50;
    }
    clamped(o, "otp_lvl", &c->otpLevel, 0, 600);
    clamped(o, "otp_lvl_h", &c->otpHyst, 10, 100);
    // cold_en likewise needs exactly 1; anything else turns cold start off.
    c->coldStartEnabled = number(o, "cold_en", &v) && v == 1 ? 1 : 0;
    clamped(o, "cold_lvl", &c->coldStartLevel, -400, 600);
    c->fanHyst = number(o, "relay_fan_hyst", &v) ? clampTo<int16_t>(v, 10, 600) : 50;
    c->heatHyst = number(o, "relay_heat_hyst", &v) ? clampTo<int16_t>(v, 10, 100) : 50;
    text(o, "dmth_sw", c->sw, sizeof c->sw);
}

void thermostatWrite(cJSON* o, const ThermostatConfig_t& c)
{
    cJSON_AddNumberToObject(o, "id", c.address);
    // The model is written as 0 whatever is stored. The three cmd_ keys below are written as 0 and
    // never read.
    cJSON_AddNumberToObject(o, "model", 0);
    cJSON_AddBoolToObject(o, "on_off", c.onOff != 0);
    cJSON_AddNumberToObject(o, "fan_on_temp", c.tempMax);
    cJSON_AddNumberToObject(o, "heat_on_temp", c.tempMin);
    cJSON_AddNumberToObject(o, "drain_onh", c.humidHyst);
    cJSON_AddNumberToObject(o, "drain_on", c.humidMax);
    cJSON_AddNumberToObject(o, "humid_alm", c.humidAlarm);
    for (int s = 0; s < 4; ++s) cJSON_AddNumberToObject(o, kPrioKeys[s], c.sensorPrio[s] + 1);
    // A sensorExt other than 0, 1 or 255 writes no out_temp_sens, and that reads back as 255.
    if (c.sensorExt == 0)
        cJSON_AddStringToObject(o, "out_temp_sens", "T1");
    else if (c.sensorExt == 1)
        cJSON_AddStringToObject(o, "out_temp_sens", "T2");
    else if (c.sensorExt == 255)
        cJSON_AddStringToObject(o, "out_temp_sens", "NONE");
    cJSON_AddNumberToObject(o, "sens_en", c.sensorsEnabled);
    cJSON_AddNumberToObject(o, "relay_swtime", c.relayMinSwTime);
    cJSON_AddNumberToObject(o, "otp_en", c.otpEnabled);
    cJSON_AddNumberToObject(o, "otp_lvl", c.otpLevel);
    cJSON_AddNumberToObject(o, "otp_lvl_h", c.otpHyst);
    cJSON_AddNumberToObject(o, "cold_en", c.coldStartEnabled);
    cJSON_AddNumberToObject(o, "cold_lvl", c.coldStartLevel);
    cJSON_AddNumberToObject(o, "relay_fan_hyst", c.fanHyst);
    cJSON_AddNumberToObject(o, "relay_heat_hyst", c.heatHyst);
    addText(o, "dmth_sw", c.sw, sizeof c.sw);
    cJSON_AddNumberToObject(o, "cmd_ow_rst", 0);
    cJSON_AddNumberToObject(o, "cmd_ow_search", 0);
    cJSON_AddNumberToObject(o, "cmd_default", 0);
}

// ---- card lock (4) ----------------------------------------------------------

void lockDefaults(CardLockConfig* c)
{
    c->address = 1;
    c->waitOpeningLock = 8;
    // Both uri fields start at -1, the same value hmiDefaults and the script device defaults use
    // for their dh fields.
    c->device2FA_uri = -1;
    c->doorhubUri = -1;
}

void lockRead(const cJSON* o, CardLockConfig* c)
{
    plain(o, "id", &c->address);
    plain(o, "open_timeout", &c->waitOpeningLock);
    text(o, "cards", c->conf, 21);
    text(o, "model", c->strModel, sizeof c->strModel);
    plain(o, "dh", &c->doorhubUri);
    plain(o, "device2FA", &c->device2FA_uri);
}

void lockWrite(cJSON* o, const CardLockConfig& c)
{
    cJSON_AddNumberToObject(o, "id", c.address);
    cJSON_AddNumberToObject(o, "open_timeout", c.waitOpeningLock);
    addText(o, "cards", c.conf, sizeof c.conf);
    addText(o, "model", c.strModel, sizeof c.strModel);
    cJSON_AddNumberToObject(o, "dh", c.doorhubUri);
    cJSON_AddNumberToObject(o, "device2FA", c.device2FA_uri);
}

// ---- HMI panel (5) ----------------------------------------------------------

constexpr const char* kFieldTypes[] = {"", "label", "graph", "sens"};
// The index is the stored number. Entry 0 is empty: the writer leaves it out and the string
// lookups start at 1, so an unknown or missing name reads as 0.
constexpr const char* kIcons[] = {"",      "hit",  "smoke", "motion", "doorhandle", "temp",
                                  "humid", "leak", "door",  "lock",   "voltage",    "power"};

void hmiDefaults(HmiConfig* c)
{
    c->address = 1;
    c->model = 1;
    pduCopyField(c->vers, "1.1");
    // Eleven default fields given as {type, icon} pairs; for example {3, 5} is a "sens" field with
    // the "temp" icon. Every source uri starts at -1.
    static const uint32_t fields[][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 9},  {3, 5}, {3, 6},
                                         {1, 7}, {1, 8}, {2, 8}, {3, 10}, {3, 11}};
    c->fieldNum = (uint8_t)std::size(fields);
    for (size_t k = 0; k < std::size(fields); ++k) c->fields[k] = DisplayField{fields[k][0], fields[k][1], -1};
    c->doorhubUri = -1;
}

void hmiRead(const cJSON* o, HmiConfig* c)
{
    double v;
    // An address outside 1..255 is ignored, not clamped.
    if (number(o, "addr", &v) && v >= 1 && v <= 255) c->address = (uint8_t)v;
    plain(o, "model", &c->model);
    text(o, "vers", c->vers, sizeof c->vers);
    const cJSON* list = item(o, "fields");
    // A fields array replaces the defaults entirely. The fields are cleared, and fieldNum becomes
    // the number read, at most kDisplayFieldsMax, so an empty array leaves no fields.
    if (cJSON_IsArray(list)) {
        std::memset(c->fields, 0, sizeof c->fields);
        int n = 0;
        const cJSON* f;
        cJSON_ArrayForEach(f, list)
        {
            if (n >= kDisplayFieldsMax) break;
            DisplayField& d = c->fields[n++];
            const cJSON* t = item(f, "type");
            const cJSON* i = item(f, "icon");
            d.type = cJSON_IsString(t) ? displayStrToFieldType(t->valuestring) : 0;
            d.icon = cJSON_IsString(i) ? displayStrToIcon(i->valuestring) : 0;
            // Set before plain reads it, so an entry without a uri gets -1 rather than 0.
            d.source_uri = -1;
            plain(f, "uri", &d.source_uri);
        }
        c->fieldNum = (uint8_t)n;
    }
    plain(o, "dh", &c->doorhubUri);
}

void hmiWrite(cJSON* o, const HmiConfig& c)
{
    cJSON_AddNumberToObject(o, "addr", c.address);
    cJSON_AddNumberToObject(o, "model", c.model);
    addText(o, "vers", c.vers, sizeof c.vers);
    cJSON* list = cJSON_AddArrayToObject(o, "fields");
    // Bounded by kDisplayFieldsMax as well as fieldNum, so a fieldNum above the array size never
    // reads past it.
    for (int k = 0; k < c.fieldNum && k < kDisplayFieldsMax; ++k) {
        const DisplayField& d = c.fields[k];
        cJSON* f = cJSON_CreateObject();
        cJSON_AddNumberToObject(f, "uri", d.source_uri);
        // A type or icon whose name is empty, 0 or out of the table, is left out; it reads back as
        // 0.
        if (*displayFieldTypeToStr(d.type)) cJSON_AddStringToObject(f, "type", displayFieldTypeToStr(d.type));
        if (*displayIconToStr(d.icon)) cJSON_AddStringToObject(f, "icon", displayIconToStr(d.icon));
        cJSON_AddItemToArray(list, f);
    }
    cJSON_AddNumberToObject(o, "dh", c.doorhubUri);
}

// ---- flood sensor (6) -------------------------------------------------------

void floodDefaults(FloodConfig* c)
{
    c->id = 1;
    c->alarmdelay = 0;
    c->baud = 9600;
}

void floodRead(const cJSON* o, FloodConfig* c)
{
    // All three fields are plain: only the width of each field limits its value.
    plain(o, "id", &c->id);
    plain(o, "alarmdelay", &c->alarmdelay);
    plain(o, "baud", &c->baud);
}

void floodWrite(cJSON* o, const FloodConfig& c)
{
    cJSON_AddNumberToObject(o, "id", c.id);
    cJSON_AddNumberToObject(o, "alarmdelay", c.alarmdelay);
    cJSON_AddNumberToObject(o, "baud", c.baud);
}

// ---- transfer switch (7) ----------------------------------------------------

constexpr const char* kSounds[] = {"off", "buttons_only", "alarms_only", "all"};

void atsDefaults(AtsDeviceConfig* c)
{
    c->id = 1;
    AtsConfig& a = c->config;
    a.priorLine = 1;
    a.u_min_a = 170;
    a.u_min_b = 180;
    a.u_max_a = 250;
    a.u_max_b = 260;
    a.current_max = 16;
    a.current_warn = 10;
    a.hyst = 1;
    a.prior_delay = 1;
    a.qualitySens = ATS_QUALITY_HIGH;
    a.sound = ATS_SOUND_ALL;
    a.nonsyn_enable = 1;
    a.toggle_prior_on_disp = 1;
}

void atsRead(const cJSON* o, AtsDeviceConfig* c)
{
    AtsConfig& a = c->config;
    plain(o, "id", &c->id);
    const cJSON* prior = item(o, "avr_prior");
    if (cJSON_IsString(prior)) {
        const char* p = prior->valuestring;
        // Any other string gives 0, which atsWrite writes as "Auto"; that reads back as 3.
        a.priorLine = std::strcmp(p, "A") == 0 ? 1 : std::strcmp(p, "B") == 0 ? 2 : std::strcmp(p, "Auto") == 0 ? 3 : 0;
    }
    clamped(o, "u_min_a", &a.u_min_a, 160, 220);
    clamped(o, "u_min_b", &a.u_min_b, 160, 220);
    clamped(o, "u_max_a", &a.u_max_a, 240, 280);
    clamped(o, "u_max_b", &a.u_max_b, 240, 280);
    clamped(o, "avr_max_c", &a.current_max, 0, 16);
    // The warning current is clamped to the maximum just read. The check below covers a file with
    // no avr_warn_c: a default warning of 10 under a maximum of 8 becomes 8.
    clamped(o, "avr_warn_c", &a.current_warn, 0, a.current_max);
    if (a.current_warn > a.current_max) a.current_warn = a.current_max;
    clamped(o, "avr_hyst", &a.hyst, 1, 3);
    // Tenths of a second: 0.1 to 25 s, as the web pages allow.
    clamped(o, "prior_delay", &a.prior_delay, 1, 250);
    const cJSON* q = item(o, "qual_sens");
    if (cJSON_IsString(q)) {
        const char* s = q->valuestring;
        // An unknown string gives ATS_QUALITY_UNKNOWN, which atsWrite writes as "low".
        a.qualitySens = std::strcmp(s, "high") == 0 ? ATS_QUALITY_HIGH
            : std::strcmp(s, "medium") == 0         ? ATS_QUALITY_MEDIUM
            : std::strcmp(s, "low") == 0            ? ATS_QUALITY_LOW
                                                    : ATS_QUALITY_UNKNOWN;
    }
    text(o, "avr_sw", a.version, sizeof a.version);
    // A missing key reads as off here, although both defaults are on.
    a.nonsyn_enable = boolean(o, "nonsyn_enable", false) ? 1 : 0;
    a.toggle_prior_on_disp = boolean(o, "toggle_prior_on_disp", false) ? 1 : 0;
    const cJSON* sound = item(o, "sound");
    // sound is matched by name to its index in kSounds; an unknown name keeps the current value.
    if (cJSON_IsString(sound))
        for (uint32_t k = 0; k < std::size(kSounds); ++k)
            if (std::strcmp(sound->valuestring, kSounds[k]) == 0) a.sound = k;
}

void atsWrite(cJSON* o, const AtsDeviceConfig& c)
{
    const AtsConfig& a = c.config;
    cJSON_AddNumberToObject(o, "id", c.id);
    cJSON_AddStringToObject(o, "avr_prior", a.priorLine == 1 ? "A" : a.priorLine == 2 ? "B" : "Auto");
    cJSON_AddNumberToObject(o, "u_min_a", a.u_min_a);
    cJSON_AddNumberToObject(o, "u_min_b", a.u_min_b);
    cJSON_AddNumberToObject(o, "u_max_a", a.u_max_a);
    cJSON_AddNumberToObject(o, "u_max_b", a.u_max_b);
    cJSON_AddBoolToObject(o, "nonsyn_enable", a.nonsyn_enable != 0);
    cJSON_AddBoolToObject(o, "toggle_prior_on_disp", a.toggle_prior_on_disp != 0);
    // The currents go through pduJsonAddFloat. deviceRecordMergeChanges prints and parses the
    // writer's JSON again before reading it back.
    pduJsonAddFloat(o, "avr_max_c", a.current_max);
    pduJsonAddFloat(o, "avr_warn_c", a.current_warn);
    cJSON_AddNumberToObject(o, "avr_hyst", a.hyst);
    cJSON_AddNumberToObject(o, "prior_delay", a.prior_delay);
    cJSON_AddStringToObject(o, "qual_sens",
                            a.qualitySens == ATS_QUALITY_MEDIUM     ? "medium"
                                : a.qualitySens == ATS_QUALITY_HIGH ? "high"
                                                                    : "low");
    addText(o, "avr_sw", a.version, sizeof a.version);
    // An index outside kSounds is written as "all".
    cJSON_AddStringToObject(o, "sound", a.sound < std::size(kSounds) ? kSounds[a.sound] : "all");
}

// ---- expander (8) -----------------------------------------------------------

struct ExpanderKinds {
    // Counts of digital inputs, analog inputs and digital outputs for one model.
    int din, ain, dout;
};

ExpanderKinds expanderKinds(uint32_t model)
{
    // An unknown model has no inputs or outputs, so the getters below return nullptr for every
    // index and its lists are neither read nor written.
    switch (model) {
    case EXPANDER_MODEL_EXMIX14: return {4, 6, 4};
    case EXPANDER_MODEL_EXDIN16: return {16, 0, 0};
    case EXPANDER_MODEL_EXDIO08: return {8, 0, 8};
    default: return {0, 0, 0};
    }
}

// The number of dout templates, matching the two names "nc" and "no" in
// expanderInputTemplateToStr.
constexpr uint32_t kDoutTemplates = 2;

std::string inputEntryText(const char* name, const CommonSettings& c, uint32_t type)
{
    char n[21];
    pduCopyField(n, name);
    char buf[96];
    // Writes the inputs list form with 0 in the third field, cutting group and type to their low
    // byte. For example, name Door, enabled, mails and monitoring on, group 0 and type 3 gives
    // "Door;1;0;0;1;1;0;3".
    std::snprintf(buf, sizeof buf, "%s;%u;0;%u;%u;%u;%u;%u", n, commonGetEnabled(&c), commonGetTraps(&c),
                  commonGetEmails(&c), commonGetMonitor(&c), (unsigned)(uint8_t)c.eGroup, (unsigned)(uint8_t)type);
    return buf;
}

template <typename Entry>
void expanderListRead(const cJSON* list, uint32_t templates, Entry* (*get)(ExpanderConfig_t*, uint8_t),
                      ExpanderConfig_t* c)
{
    // Entries are taken by array position. The index moves on even for an entry that is not a
    // string or does not parse, so later entries keep their slots and a bad one keeps its
    // defaults.
    if (!cJSON_IsArray(list)) return;
    uint8_t k = 0;
    const cJSON* e;
    cJSON_ArrayForEach(e, list)
    {
        Entry* entry = get(c, k++);
        // get returns nullptr past the model's count, which ends the reading.
        if (entry == nullptr) break;
        if (!cJSON_IsString(e)) continue;
        char name[21];
        CommonSettings common{};
        uint32_t type = 0;
        if (inputsListEntryParse(e->valuestring, templates, name, &common, &type) < 0) continue;
        std::memcpy(entry->name, name, sizeof name);
        entry->common = common;
        entry->type = type;
    }
}

template <typename Entry>
void expanderListWrite(cJSON* o, const char* key, int count, Entry* (*get)(ExpanderConfig_t*, uint8_t),
                       const ExpanderConfig_t& c)
{
    // A model with no entries of this kind gets no key at all.
    if (count == 0) return;
    cJSON* list = cJSON_AddArrayToObject(o, key);
    for (int k = 0; k < count; ++k) {
        // The getters take a non-const config, hence the const_cast; nothing is written through it
        // here.
        const Entry* e = get(const_cast<ExpanderConfig_t*>(&c), (uint8_t)k);
        cJSON_AddItemToArray(list, cJSON_CreateString(inputEntryText(e->name, e->common, e->type).c_str()));
    }
}

void expanderRead(const cJSON* o, ExpanderConfig_t* c)
{
    plain(o, "id", &c->id);
    double v;
    // A different model resets the whole config to that model's defaults, keeping the id read just
    // before. The lists are read afterwards, so they fill the new model's slots. A model equal to
    // the current one changes nothing.
    if (number(o, "model", &v) && v >= 0 && v <= (double)EXPANDER_MODEL_EXDIO08 && (uint32_t)v != c->model) {
        uint8_t id = c->id;
        expanderSetDefaultConfigForModel(c, (uint32_t)v);
        c->id = id;
    }
    expanderListRead(item(o, "din"), kInputDinTemplates, deviceExpanderGetDinConfig, c);
    expanderListRead(item(o, "ain"), kInputAinTemplates, deviceExpanderGetAinConfig, c);
    expanderListRead(item(o, "dout"), kDoutTemplates, deviceExpanderGetDoutConfig, c);
}

void expanderWrite(cJSON* o, const ExpanderConfig_t& c)
{
    cJSON_AddNumberToObject(o, "id", c.id);
    cJSON_AddNumberToObject(o, "model", c.model);
    ExpanderKinds k = expanderKinds(c.model);
    expanderListWrite(o, "din", k.din, deviceExpanderGetDinConfig, c);
    expanderListWrite(o, "ain", k.ain, deviceExpanderGetAinConfig, c);
    expanderListWrite(o, "dout", k.dout, deviceExpanderGetDoutConfig, c);
}

// ---- script device (9) ------------------------------------------------------

void mpydevRead(const cJSON* o, MpydevConfig* c)
{
    double v;
    // An id outside 1..255 is ignored, not clamped.
    if (number(o, "id", &v) && v >= 1 && v <= 255) c->id = (uint8_t)v;
    plain(o, "dh", &c->dh);
    const cJSON* list = item(o, "params");
    if (!cJSON_IsArray(list)) return;
    // A params array replaces every parameter, up to kMpydevParamsMax. An entry without string
    // name or value keeps empty text from the memset.
    std::memset(c->params, 0, sizeof c->params);
    int n = 0;
    const cJSON* p;
    cJSON_ArrayForEach(p, list)
    {
        if (n >= kMpydevParamsMax) break;
        text(p, "name", c->params[n].name, sizeof c->params[n].name);
        text(p, "value", c->params[n].value, sizeof c->params[n].value);
        ++n;
    }
    c->paramCount = (uint8_t)n;
}

void mpydevWrite(cJSON* o, const MpydevConfig& c)
{
    cJSON_AddNumberToObject(o, "id", c.id);
    cJSON_AddNumberToObject(o, "dh", c.dh);
    cJSON* list = cJSON_AddArrayToObject(o, "params");
    for (int k = 0; k < c.paramCount && k < kMpydevParamsMax; ++k) {
        cJSON* p = cJSON_CreateObject();
        addText(p, "name", c.params[k].name, sizeof c.params[k].name);
        addText(p, "value", c.params[k].value, sizeof c.params[k].value);
        cJSON_AddItemToArray(list, p);
    }
}

// ---- door hub (10) ----------------------------------------------------------

void doorhubDefaults(DoorhubConfig* c)
{
    c->id = 1;
    c->baud = 9600;
    c->lockAddr = 1;
    c->displayAddr = 2;
    c->devicesBaud = 9600;
    // Only groups, addresses and thresholds are set. The names of internalNTC and door stay empty,
    // and every enable flag stays off, from the memset in deviceSetDefaultTemplateConfig.
    c->internalNTC.common.eGroup = PDU_GROUP_INFO;
    c->internalNTC.almin_l = 10;
    c->internalNTC.almin_h = 35;
    c->internalNTC.almaj_l = 5;
    c->internalNTC.almaj_h = 40;
    c->internalNTC.hyst = 1;
    c->door.common.eGroup = PDU_GROUP_INFO;
    c->door.doorTemplate = 1;
    // The slots start with the names the web pages give them.
    int slot = 0;
    for (DoorhubSensorConfig& s : c->sensors) {
        char name[8];
        // Numbered from 1, so the slots are named HT1, HT2 and so on.
        std::snprintf(name, sizeof name, "HT%d", ++slot);
        pduCopyField(s.name, name);
        s.common.eGroup = PDU_GROUP_INFO;
        s.sensorTemplate = DOORHUB_SENSOR_HTS1;  // the kind the name says; unused while disabled
        s.temp_alarm_high = 40;
        s.temp_alarm_low = 5;
        s.temp_warn_high = 35;
        s.temp_warn_low = 10;
        s.temp_hyst = 1;
        s.humid_alarm_high = 80;
        s.humid_alarm_low = 10;
        s.humid_warn_high = 70;
        s.humid_warn_low = 20;
        s.humid_hyst = 2;
    }
}

void doorhubRead(const cJSON* o, DoorhubConfig* c)
{
    plain(o, "id", &c->id);
    plain(o, "baud", &c->baud);
    plain(o, "lockAddr", &c->lockAddr);
    plain(o, "displayAddr", &c->displayAddr);
    plain(o, "devicesBaud", &c->devicesBaud);
    // Each part is read only when it is an object; otherwise it keeps its defaults.
    if (const cJSON* n = item(o, "internalNTC"); cJSON_IsObject(n)) {
        DoorhubNtcConfig& t = c->internalNTC;
        subHeadRead(n, t.name, &t.common);
        plain(n, "almin_l", &t.almin_l);
        plain(n, "almin_h", &t.almin_h);
        plain(n, "almaj_l", &t.almaj_l);
        plain(n, "almaj_h", &t.almaj_h);
        plain(n, "hyst", &t.hyst);
    }
    if (const cJSON* d = item(o, "door"); cJSON_IsObject(d)) {
        subHeadRead(d, c->door.name, &c->door.common);
        // The door template is clamped to 1..2.
        clamped(d, "template", &c->door.doorTemplate, 1, 2);
    }
    if (const cJSON* list = item(o, "sensors"); cJSON_IsArray(list)) {
        int k = 0;
        const cJSON* s;
        cJSON_ArrayForEach(s, list)
        {
            // Entries after the third are ignored. An entry that is not an object still uses up
            // its slot, which keeps its defaults.
            if (k >= 3) break;
            DoorhubSensorConfig& e = c->sensors[k++];
            if (!cJSON_IsObject(s)) continue;
            subHeadRead(s, e.name, &e.common);
            // Clamped from 0 to DOORHUB_SENSOR_TS1.
            clamped(s, "template", &e.sensorTemplate, 0, DOORHUB_SENSOR_TS1);
            plain(s, "temp_alarm_high", &e.temp_alarm_high);
            plain(s, "temp_alarm_low", &e.temp_alarm_low);
            plain(s, "temp_warn_high", &e.temp_warn_high);
            plain(s, "temp_warn_low", &e.temp_warn_low);
            plain(s, "temp_hyst", &e.temp_hyst);
            clamped(s, "humid_alarm_high", &e.humid_alarm_high, 0, 100);
            clamped(s, "humid_alarm_low", &e.humid_alarm_low, 0, 100);
            clamped(s, "humid_warn_high", &e.humid_warn_high, 0, 100);
            clamped(s, "humid_warn_low", &e.humid_warn_low, 0, 100);
            plain(s, "humid_hyst", &e.humid_hyst);
        }
    }
}

void doorhubWrite(cJSON* o, const DoorhubConfig& c)
{
    cJSON_AddNumberToObject(o, "id", c.id);
    cJSON_AddNumberToObject(o, "baud", c.baud);
    cJSON_AddNumberToObject(o, "lockAddr", c.lockAddr);
    cJSON_AddNumberToObject(o, "displayAddr", c.displayAddr);
    cJSON_AddNumberToObject(o, "devicesBaud", c.devicesBaud);
    cJSON* n = cJSON_AddObjectToObject(o, "internalNTC");
    subHeadWrite(n, c.internalNTC.name, c.internalNTC.common);
    cJSON_AddNumberToObject(n, "almin_l", c.internalNTC.almin_l);
    cJSON_AddNumberToObject(n, "almin_h", c.internalNTC.almin_h);
    cJSON_AddNumberToObject(n, "almaj_l", c.internalNTC.almaj_l);
    cJSON_AddNumberToObject(n, "almaj_h", c.internalNTC.almaj_h);
    cJSON_AddNumberToObject(n, "hyst", c.internalNTC.hyst);
    cJSON* d = cJSON_AddObjectToObject(o, "door");
    subHeadWrite(d, c.door.name, c.door.common);
    cJSON_AddNumberToObject(d, "template", c.door.doorTemplate);
    cJSON* list = cJSON_AddArrayToObject(o, "sensors");
    // Every sensor slot is written, enabled or not, so the file always holds the full array.
    for (const DoorhubSensorConfig& e : c.sensors) {
        cJSON* s = cJSON_CreateObject();
        subHeadWrite(s, e.name, e.common);
        cJSON_AddNumberToObject(s, "template", e.sensorTemplate);
        cJSON_AddNumberToObject(s, "temp_alarm_low", e.temp_alarm_low);
        cJSON_AddNumberToObject(s, "temp_alarm_high", e.temp_alarm_high);
        cJSON_AddNumberToObject(s, "temp_warn_low", e.temp_warn_low);
        cJSON_AddNumberToObject(s, "temp_warn_high", e.temp_warn_high);
        cJSON_AddNumberToObject(s, "humid_alarm_low", e.humid_alarm_low);
        cJSON_AddNumberToObject(s, "humid_alarm_high", e.humid_alarm_high);
        cJSON_AddNumberToObject(s, "humid_warn_low", e.humid_warn_low);
        cJSON_AddNumberToObject(s, "humid_warn_high", e.humid_warn_high);
        cJSON_AddNumberToObject(s, "humid_hyst", e.humid_hyst);
        cJSON_AddNumberToObject(s, "temp_hyst", e.temp_hyst);
        cJSON_AddItemToArray(list, s);
    }
}

// ---- list ---------------------------------------------------------------------

bool parseInt(const std::string& field, bool allowSign, long* out)
{
    // Only whole decimal numbers pass: a digit first, or a minus then a digit when allowSign is
    // set, and nothing after. So "+5", " 5", "5a" and an empty field fail, as does a value strtol
    // reports as out of range.
    if (field.empty()) return false;
    const char* s = field.c_str();
    if (!(std::isdigit((unsigned char)*s) || (allowSign && *s == '-' && std::isdigit((unsigned char)s[1]))))
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

void keepEntry(const char* text, DeviceSettingsRecord* d)
{
    // The record becomes a type-255 device holding the original text in config.raw, so
    // deviceListEntryFormat can write the entry back unchanged. A null text is kept as empty.
    std::memset(d, 0, sizeof *d);
    d->type = kDeviceTypeNone;
    d->common.eGroup = PDU_GROUP_INFO;
    pduCopyField(reinterpret_cast<char*>(d->config.raw), kDeviceConfigSize, text ? text : "");
    // An empty entry still needs a mark that it was kept.
    if (d->config.raw[0] == 0) pduCopyField(reinterpret_cast<char*>(d->config.raw), kDeviceConfigSize, " ");
}

// Fills in missing and repeated uris (see the file's comment).
void urisComplete(DevicesSettings* s)
{
    const int n = s->number;
    // The first pass runs only when every uri is at most kDevicesMax. Each uri-0 device gets the
    // lowest uri no device holds at that moment, so earlier picks count: uris 0, 2, 0 become 1, 2,
    // 3.
    bool small = true;
    for (int i = 0; i < n; ++i) small = small && s->devices[i].uri <= kDevicesMax;
    if (small) {
        for (int i = 0; i < n; ++i) {
            if (s->devices[i].uri != 0) continue;
            for (int u = 1; u <= kDevicesMax; ++u) {
                bool used = false;
                for (int j = 0; j < n && !used; ++j) used = s->devices[j].uri == u;
                if (!used) {
                    s->devices[i].uri = (SensorUri)u;
                    break;
                }
            }
        }
    }
    // The second pass looks for a uri still 0 or two equal uris. For example, 3, 3, 7 becomes 1,
    // 2, 3, and a uri of 60 beside a 0 skips the first pass and leads here too.
    bool renumber = false;
    for (int i = 0; i < n && !renumber; ++i) {
        renumber = s->devices[i].uri == 0;
        for (int j = 0; j < i && !renumber; ++j) renumber = s->devices[i].uri == s->devices[j].uri;
    }
    if (renumber) {
        syslog(LOG_WARNING, "Devices settings: missing or repeated uris, every device numbered by its position");
        for (int i = 0; i < n; ++i) s->devices[i].uri = (SensorUri)(i + 1);
    }
}

int listRead(const cJSON* root, DevicesSettings* s)
{
    // Only a root that is not an object holding a "devices" array fails; bad entries still return
    // 0.
    if (!cJSON_IsObject(root)) return PDU_FILE_BAD_CONTENT;
    const cJSON* list = item(root, "devices");
    if (!cJSON_IsArray(list)) return PDU_FILE_BAD_CONTENT;
    int n = 0;
    const cJSON* e;
    cJSON_ArrayForEach(e, list)
    {
        if (n >= kDevicesMax) {
            syslog(LOG_WARNING, "Devices settings: more than %d devices, the rest are not read", kDevicesMax);
            break;
        }
        // n is increased before use, so the log and templatePath(n) see the position counted from
        // 1.
        DeviceSettingsRecord& d = s->devices[n++];
        int rc;
        if (cJSON_IsString(e)) {
            rc = deviceListEntryParse(e->valuestring, &d);
        } else {
            // A non-string entry is kept in its printed form; a null from the printer is kept as
            // an empty entry.
            char* printed = cJSON_PrintUnformatted(e);
            keepEntry(printed, &d);
            std::free(printed);
            rc = PDU_FILE_BAD_CONTENT;
        }
        if (rc != 0) {
            syslog(LOG_WARNING, "Device %d: entry \"%s\" can't be used, kept as it is", n,
                   reinterpret_cast<const char*>(d.config.raw));
            // A kept entry skips its template; its text alone is written back.
            continue;
        }
        // A parsed type-255 device has no template to read.
        if (knownType(d.type)) deviceLoadTemplateConfig(&d, templatePath(n).c_str());
    }
    s->number = (uint8_t)n;
    urisComplete(s);
    return 0;
}

int templateWrite(int position, const DeviceSettingsRecord& d)
{
    // A type without a template gives nullptr and counts as written. Otherwise the parents are
    // created and jsonWriteFile's result is returned.
    cJSON* root = deviceTemplateToJson(&d);
    if (root == nullptr) return 0;
    std::string path = templatePath(position);
    pdu_make_parents(path.c_str());
    int rc = jsonWriteFile(path.c_str(), root);
    cJSON_Delete(root);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------

int deviceListEntryParse(const char* text, DeviceSettingsRecord* d)
{
    if (d == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    const std::string s = text ? text : "";
    std::vector<std::string> f;
    // Splits on every ';' and keeps empty fields: "a;;b" gives three fields, and a trailing ';'
    // adds an empty last one.
    for (size_t start = 0;;) {
        size_t semi = s.find(';', start);
        f.push_back(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    bool isNew = false;
    // Ten fields ending in "+" mark a new device. The marker is dropped, so the rest is checked
    // like any nine-field entry.
    if (f.size() == 10 && f[9] == "+") {
        isNew = true;
        f.pop_back();
    }
    long v[8];
    bool ok = s.size() >= kEntryMinLength && f.size() == 9;
    // Field 0, the name, is not parsed. Fields 1..8 go into v[0..7], and only the uri (k == 1) may
    // not carry a minus sign.
    for (int k = 0; ok && k < 8; ++k) ok = parseInt(f[size_t(k) + 1], k != 1, &v[k]);
    // v: enabled, uri, traps, mails, monitoring, group, type, bus
    ok = ok && v[1] >= 0 && v[1] <= 0xFFFF;
    ok = ok && v[5] >= 0 && v[5] <= (long)PDU_GROUP_ENTRANCE;
    // Type 255 is accepted besides the known types, so a device without a template parses
    // normally.
    ok = ok && ((v[6] >= 0 && v[6] < (long)DEVICE_TYPE_COUNT) || v[6] == kDeviceTypeNone);
    ok = ok && v[7] >= 0 && v[7] <= (long)kSerialBusMax;
    // Any failure keeps the whole text. For example, "Rack;1;-5;0;0;0;0;2;1" fails on its signed
    // uri and is written back as it stands.
    if (!ok) {
        keepEntry(text, d);
        return PDU_FILE_BAD_CONTENT;
    }
    std::memset(d, 0, sizeof *d);
    pduCopyField(d->name, f[0].c_str());
    d->isNew = isNew ? 1 : 0;
    d->uri = (SensorUri)v[1];
    d->type = (uint32_t)v[6];
    d->bus = (uint32_t)v[7];
    // enabled is on for any value above 0, while traps, mails and monitoring take only their low
    // bit, so 2 in the traps field reads as off.
    commonSetEnabled(&d->common, v[0] > 0);
    commonSetTraps(&d->common, v[2] & 1);
    commonSetEmails(&d->common, v[3] & 1);
    commonSetMonitor(&d->common, v[4] & 1);
    d->common.eGroup = (uint32_t)v[5];
    return 0;
}

bool deviceListEntryFormat(const DeviceSettingsRecord* d, char* buffer, size_t size)
{
    if (d == nullptr || buffer == nullptr || size == 0) return false;
    // A kept entry is written back exactly, and the single-space mark turns back into an empty
    // entry.
    if (hasKeptEntry(*d)) {
        const char* kept = reinterpret_cast<const char*>(d->config.raw);
        if (std::strcmp(kept, " ") == 0) kept = "";
        return std::snprintf(buffer, size, "%.*s", (int)strnlen(kept, kDeviceConfigSize - 1), kept) < (int)size;
    }
    // A name holding ';' would split into extra fields when read back, so it is refused.
    if (nameHoldsSemicolon(d->name)) return false;
    // The name is cut to 20 characters and the group to its low byte. ";+" follows for a new
    // device. false means the output did not fit.
    int n = std::snprintf(buffer, size, "%.20s;%d;%u;%d;%d;%d;%d;%d;%d%s", d->name, commonGetEnabled(&d->common),
                          (unsigned)d->uri, commonGetTraps(&d->common), commonGetEmails(&d->common),
                          commonGetMonitor(&d->common), (int)(uint8_t)d->common.eGroup, (int)d->type, (int)d->bus,
                          d->isNew ? ";+" : "");
    return n > 0 && n < (int)size;
}

void deviceSetDefaultTemplateConfig(DeviceSettingsRecord* d, uint8_t)
{
    if (d == nullptr) return;
    // The whole config union is zeroed first. The type must already be set; any other type, 255
    // among them, stays all zero.
    std::memset(&d->config, 0, sizeof d->config);
    uDevicesConfig_t& c = d->config;
    switch (d->type) {
    case DEVICE_TYPE_THERMOMETER:
        c.thermometer.temp_alm_low = -20;
        c.thermometer.temp_alm_high = 70;
        c.thermometer.temp_wrn_low = 0;
        c.thermometer.temp_wrn_high = 50;
        // The thermometer hysteresis stays 0 unless a template gives one.
        c.thermometer.temp_hyst = 0;
        break;
    case DEVICE_TYPE_EMETER: break;
    case DEVICE_TYPE_CONDITIONER: conditionerDefaults(&c.conditioner); break;
    case DEVICE_TYPE_THERMOSTAT: thermostatDefaults(&c.thermostat); break;
    case DEVICE_TYPE_CARD_LOCK: lockDefaults(&c.lock); break;
    case DEVICE_TYPE_KEYPAD: hmiDefaults(&c.hmi); break;
    case DEVICE_TYPE_FLOOD: floodDefaults(&c.flood); break;
    case DEVICE_TYPE_ATS: atsDefaults(&c.ats); break;
    case DEVICE_TYPE_EXPANDER:
        c.expander.id = 1;
        expanderSetDefaultConfigForModel(&c.expander, EXPANDER_MODEL_EXMIX14);
        break;
    case DEVICE_TYPE_SCRIPT:
        c.mpydev.id = 1;
        c.mpydev.dh = -1;
        break;
    case DEVICE_TYPE_DOORHUB: doorhubDefaults(&c.doorhub); break;
    default: break;
    }
}

void expanderSetDefaultConfigForModel(ExpanderConfig_t* c, uint32_t model, uint8_t)
{
    if (c == nullptr) return;
    // The raw config is cleared and the model set before the getters are called, because they
    // bound each index by the model's counts.
    std::memset(c->raw, 0, sizeof c->raw);
    c->model = model;
    ExpanderKinds k = expanderKinds(model);
    for (int i = 0; i < k.din; ++i) {
        InputDinSettings* e = deviceExpanderGetDinConfig(c, (uint8_t)i);
        e->common.eGroup = PDU_GROUP_INFO;
        e->type = INPUT_DIN_TYPE_DOOR_NC;
    }
    for (int i = 0; i < k.ain; ++i) {
        InputAinSettings* e = deviceExpanderGetAinConfig(c, (uint8_t)i);
        e->common.eGroup = PDU_GROUP_INFO;
        e->type = INPUT_AIN_TYPE_NAMUR;
    }
    for (int i = 0; i < k.dout; ++i) deviceExpanderGetDoutConfig(c, (uint8_t)i)->common.eGroup = PDU_GROUP_INFO;
}

cJSON* deviceTemplateToJson(const DeviceSettingsRecord* d)
{
    // The new object belongs to the caller, who frees it with cJSON_Delete. A null record or a
    // type without a template gives nullptr.
    if (d == nullptr || !knownType(d->type)) return nullptr;
    cJSON* o = cJSON_CreateObject();
    const uDevicesConfig_t& c = d->config;
    switch (d->type) {
    case DEVICE_TYPE_THERMOMETER: thermometerWrite(o, c.thermometer); break;
    case DEVICE_TYPE_EMETER: emeterWrite(o, c.emeter); break;
    case DEVICE_TYPE_CONDITIONER: conditionerWrite(o, c.conditioner); break;
    case DEVICE_TYPE_THERMOSTAT: thermostatWrite(o, c.thermostat); break;
    case DEVICE_TYPE_CARD_LOCK: lockWrite(o, c.lock); break;
    case DEVICE_TYPE_KEYPAD: hmiWrite(o, c.hmi); break;
    case DEVICE_TYPE_FLOOD: floodWrite(o, c.flood); break;
    case DEVICE_TYPE_ATS: atsWrite(o, c.ats); break;
    case DEVICE_TYPE_EXPANDER: expanderWrite(o, c.expander); break;
    case DEVICE_TYPE_SCRIPT: mpydevWrite(o, c.mpydev); break;
    case DEVICE_TYPE_DOORHUB: doorhubWrite(o, c.doorhub); break;
    }
    return o;
}

void deviceTemplateFromJson(const cJSON* o, DeviceSettingsRecord* d)
{
    if (d == nullptr || !knownType(d->type)) return;
    // Defaults come first, so a non-object o leaves only the defaults, and an object overrides
    // only the keys it holds.
    deviceSetDefaultTemplateConfig(d);
    if (!cJSON_IsObject(o)) return;
    uDevicesConfig_t& c = d->config;
    switch (d->type) {
    case DEVICE_TYPE_THERMOMETER: thermometerRead(o, &c.thermometer); break;
    case DEVICE_TYPE_EMETER: emeterRead(o, &c.emeter); break;
    case DEVICE_TYPE_CONDITIONER: conditionerRead(o, &c.conditioner); break;
    case DEVICE_TYPE_THERMOSTAT: thermostatRead(o, &c.thermostat); break;
    case DEVICE_TYPE_CARD_LOCK: lockRead(o, &c.lock); break;
    case DEVICE_TYPE_KEYPAD: hmiRead(o, &c.hmi); break;
    case DEVICE_TYPE_FLOOD: floodRead(o, &c.flood); break;
    case DEVICE_TYPE_ATS: atsRead(o, &c.ats); break;
    case DEVICE_TYPE_EXPANDER: expanderRead(o, &c.expander); break;
    case DEVICE_TYPE_SCRIPT: mpydevRead(o, &c.mpydev); break;
    case DEVICE_TYPE_DOORHUB: doorhubRead(o, &c.doorhub); break;
    }
}

namespace {

// The member of a container that stands where `at` stands in another one:
// by key in objects, by position in arrays.
cJSON* counterpart(const cJSON* container, const cJSON* at, int index)
{
    // A null container gives nullptr. In an object the lookup uses at's key, so at must be an
    // object member; otherwise it takes the item at index.
    if (container == nullptr) return nullptr;
    if (cJSON_IsObject(container)) return cJSON_GetObjectItemCaseSensitive(container, at->string);
    return cJSON_GetArrayItem(container, index);
}

bool sameShape(const cJSON* a, const cJSON* b)
{
    // Any object matches any object. Arrays match only at equal length, so merging by position
    // lines up.
    if (cJSON_IsObject(a)) return cJSON_IsObject(b);
    return cJSON_IsArray(a) && cJSON_IsArray(b) && cJSON_GetArraySize(a) == cJSON_GetArraySize(b);
}

// Every member in which changed differs from base goes onto target; objects
// and arrays of one shape are merged member by member.
void jsonChangesMerge(cJSON* target, const cJSON* base, const cJSON* changed)
{
    // Walks changed's members with their index. Containers of the same shape are merged
    // recursively. A leaf equal to base's is skipped, so target keeps its own value; any other
    // member is copied into target.
    int index = 0;
    for (const cJSON* c = changed->child; c != nullptr; c = c->next, ++index) {
        const cJSON* b = counterpart(base, c, index);
        cJSON* t = counterpart(target, c, index);
        if ((cJSON_IsObject(c) || cJSON_IsArray(c)) && sameShape(c, b) && sameShape(c, t)) {
            jsonChangesMerge(t, b, c);
            continue;
        }
        if (b != nullptr && cJSON_Compare(b, c, true)) continue;
        cJSON* copy = cJSON_Duplicate(c, true);
        if (cJSON_IsObject(target)) {
            if (t != nullptr) {
                cJSON_ReplaceItemInObjectCaseSensitive(target, c->string, copy);
            } else {
                // A key target lacks is added to an object.
                cJSON_AddItemToObject(target, c->string, copy);
            }
        } else if (t != nullptr) {
            cJSON_ReplaceItemInArray(target, index, copy);
        } else {
            // A position past the end of target's array is dropped, so arrays never grow.
            cJSON_Delete(copy);
        }
    }
}

}  // namespace

int deviceRecordMergeChanges(DeviceSettingsRecord* target, const DeviceSettingsRecord* base,
                             const DeviceSettingsRecord* changed)
{
    // A three-way merge: only what changed differs from base in goes onto target, so target's own
    // edits elsewhere survive.
    if (target == nullptr || base == nullptr || changed == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // All three records must share a type; a type change cannot be merged.
    if (target->type != changed->type || base->type != changed->type) return PDU_FILE_BAD_ARGUMENT;
    if (changed->isNew != base->isNew) target->isNew = changed->isNew;
    if (changed->bus != base->bus) target->bus = changed->bus;
    if (std::strncmp(changed->name, base->name, sizeof changed->name) != 0) {
        std::memset(target->name, 0, sizeof target->name);
        std::memcpy(target->name, changed->name, strnlen(changed->name, sizeof target->name - 1));
    }
    const uint32_t flags = base->common.flags ^ changed->common.flags;
    // Bits that differ between base and changed come from changed, and the rest stay target's.
    // Example: base 0b0101 and changed 0b0110 give the mask 0b0011, so target 0b1000 becomes
    // 0b1010.
    target->common.flags = (target->common.flags & ~flags) | (changed->common.flags & flags);
    if (changed->common.eGroup != base->common.eGroup) target->common.eGroup = changed->common.eGroup;
    // Type 255 has no template, so only the list fields are merged.
    if (!knownType(changed->type)) return 0;
    cJSON* b = deviceTemplateToJson(base);
    cJSON* c = deviceTemplateToJson(changed);
    cJSON* t = deviceTemplateToJson(target);
    // When base and changed templates are equal, target's template is left untouched.
    if (b != nullptr && c != nullptr && t != nullptr && !cJSON_Compare(b, c, true)) {
        jsonChangesMerge(t, b, c);
        // Read back as the file would be: the writer's floats are raw text.
        char* text = cJSON_PrintUnformatted(t);
        cJSON* merged = text ? cJSON_Parse(text) : nullptr;
        std::free(text);
        // deviceTemplateFromJson resets target to defaults and reads the merged JSON, so the
        // readers' clamps apply to the result.
        if (merged != nullptr) deviceTemplateFromJson(merged, target);
        cJSON_Delete(merged);
    }
    cJSON_Delete(b);
    cJSON_Delete(c);
    cJSON_Delete(t);
    return 0;
}

int deviceLoadTemplateConfig(DeviceSettingsRecord* d, const char* path)
{
    if (d == nullptr || path == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // For valid arguments the result is 0 even when the file cannot be read: the defaults are used
    // and logged, unless the read returned PDU_FILE_DEFAULTS.
    if (!knownType(d->type)) return 0;
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path);
    if (rc == 0 && cJSON_IsObject(session.root)) {
        deviceTemplateFromJson(session.root, d);
    } else {
        deviceSetDefaultTemplateConfig(d);
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_WARNING, "Can't read device template %s, using the defaults", path);
    }
    // The session is closed only when it was opened, which includes a root that was not an object.
    if (rc == 0) jsonReadSessionClose(&session);
    return 0;
}

int devicesConfigLoad(DevicesSettings* devices)
{
    if (devices == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Any failure, a missing file among them, leaves the settings empty and returns the error.
    std::memset(devices, 0, sizeof *devices);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_DEVICES_CONFIG_PATH);
    if (rc == 0) {
        rc = listRead(session.root, devices);
        jsonReadSessionClose(&session);
    }
    // No file: no devices yet.
    if (rc != 0) std::memset(devices, 0, sizeof *devices);
    return rc;
}

int devicesConfigSave(const DevicesSettings* devices)
{
    if (devices == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    const int n = std::min<int>(devices->number, kDevicesMax);
    // Every check runs before anything is written. Kept entries are exempt; a name with ';' gives
    // PDU_FILE_BAD_LIST, and two devices with the same nonempty name give PDU_FILE_NAME_TWICE.
    for (int i = 0; i < n; ++i) {
        const DeviceSettingsRecord& d = devices->devices[i];
        if (hasKeptEntry(d)) continue;
        if (nameHoldsSemicolon(d.name)) return PDU_FILE_BAD_LIST;
        for (int j = 0; j < i; ++j) {
            const DeviceSettingsRecord& o = devices->devices[j];
            if (!hasKeptEntry(o) && nameLength(d.name) > 0 && sameName(d.name, o.name)) return PDU_FILE_NAME_TWICE;
        }
    }
    // Templates are written first, by position. The first failure stops the save before the list
    // is written.
    for (int i = 0; i < n; ++i)
        if (int rc = templateWrite(i + 1, devices->devices[i])) return rc;

    cJSON* root = cJSON_CreateObject();
    cJSON* list = cJSON_AddArrayToObject(root, "devices");
    // Room for a kept entry of kDeviceConfigSize plus the formatted fields.
    char entry[kDeviceConfigSize + 64];
    for (int i = 0; i < n; ++i) {
        deviceListEntryFormat(&devices->devices[i], entry, sizeof entry);
        cJSON_AddItemToArray(list, cJSON_CreateString(entry));
    }
    pdu_make_parents(PDU_DEVICES_CONFIG_PATH);
    // The list is written whole, replacing the earlier file.
    int rc = jsonWriteFile(PDU_DEVICES_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void devicesConfigLog(const DevicesSettings* devices)
{
    if (devices == nullptr) return;
    for (int i = 0; i < devices->number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = devices->devices[i];
        // One info line per device, at most kDevicesMax, with positions from 1.
        syslog(LOG_INFO, "Device %d \"%.20s\": type %u (%s), uri %u, bus %u, %s%s", i + 1, d.name, (unsigned)d.type,
               deviceTypeToStr(d.type), (unsigned)d.uri, (unsigned)d.bus,
               commonGetEnabled(&d.common) ? "enabled" : "disabled", d.isNew ? ", new" : "");
    }
}

DeviceSettingsRecord* deviceConfigGet(DevicesSettings* s, uint8_t position)
{
    // The position counts from 0 here, unlike template numbering.
    if (s == nullptr || position >= s->number || position >= kDevicesMax) return nullptr;
    return &s->devices[position];
}

DeviceSettingsRecord* deviceFindByUri(DevicesSettings* s, uint32_t uri)
{
    // uri 0 matches nothing; otherwise the first device with the uri is returned.
    if (s == nullptr || uri == 0) return nullptr;
    for (int i = 0; i < s->number && i < kDevicesMax; ++i)
        if (s->devices[i].uri == uri) return &s->devices[i];
    return nullptr;
}

int devicesIsNameTaken(const DevicesSettings* s, const char* name)
{
    if (s == nullptr || name == nullptr) return 0;
    for (int i = 0; i < s->number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = s->devices[i];
        // Kept entries are not compared, and a name longer than 20 characters never matches a
        // device name.
        if (!hasKeptEntry(d) && std::strlen(name) <= 20 && sameName(d.name, name)) return 1;
        // The names of an expander's inputs and outputs count as taken too.
        if (d.type == DEVICE_TYPE_EXPANDER) {
            // The getters take a non-const config; they are only read here.
            ExpanderConfig_t* e = const_cast<ExpanderConfig_t*>(&d.config.expander);
            ExpanderKinds k = expanderKinds(e->model);
            for (int j = 0; j < k.din; ++j)
                if (sameName(deviceExpanderGetDinConfig(e, (uint8_t)j)->name, name)) return 1;
            for (int j = 0; j < k.ain; ++j)
                if (sameName(deviceExpanderGetAinConfig(e, (uint8_t)j)->name, name)) return 1;
            for (int j = 0; j < k.dout; ++j)
                if (sameName(deviceExpanderGetDoutConfig(e, (uint8_t)j)->name, name)) return 1;
        }
    }
    return 0;
}

int deviceAddToConfig(DevicesSettings* s, const char* name)
{
    if (s == nullptr || name == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Refuses an empty name, one over 20 characters, one strIsNumber accepts, one with ';', or one
    // pduLabelIsPlain refuses.
    if (*name == '\0' || std::strlen(name) > 20 || strIsNumber(name) || std::strchr(name, ';') != nullptr ||
        !pduLabelIsPlain(name))
        return PDU_FILE_BAD_LIST;
    // A full list gives kDevicesFull, and a name used by a non-kept device gives kDevicesNameUsed.
    if (s->number >= kDevicesMax) return kDevicesFull;
    for (int i = 0; i < s->number; ++i)
        if (!hasKeptEntry(s->devices[i]) && sameName(s->devices[i].name, name)) return kDevicesNameUsed;
    SensorUri uri = 0;
    // Takes the lowest uri from 1 to kUriDeviceMax that no device holds. If all are taken it stays
    // 0, and a 0 in the saved list makes urisComplete assign one on the next load.
    for (int u = 1; u <= kUriDeviceMax && uri == 0; ++u) {
        bool used = false;
        for (int i = 0; i < s->number && !used; ++i) used = s->devices[i].uri == u;
        if (!used) uri = (SensorUri)u;
    }
    DeviceSettingsRecord& d = s->devices[s->number];
    std::memset(&d, 0, sizeof d);
    pduCopyField(d.name, name);
    d.uri = uri;
    d.type = kDeviceTypeNone;
    // The new device has type 255, bus SERIAL_BUS_2 and the info group; its name makes it count as
    // not kept.
    d.bus = SERIAL_BUS_2;
    d.common.eGroup = PDU_GROUP_INFO;
    ++s->number;
    return 0;
}

int deviceRemoveFromConfig(DevicesSettings* s, uint8_t position)
{
    if (s == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    if (position >= s->number || position >= kDevicesMax) return PDU_FILE_BAD_ARGUMENT;
    // Later devices move down one place and the freed last slot is zeroed. Templates follow
    // positions, so the next save writes them under their new numbers.
    std::memmove(&s->devices[position], &s->devices[position + 1],
                 sizeof(DeviceSettingsRecord) * (size_t)(s->number - position - 1));
    --s->number;
    std::memset(&s->devices[s->number], 0, sizeof(DeviceSettingsRecord));
    return 0;
}

void deviceConfigSetType(DeviceSettingsRecord* d, uint8_t type)
{
    // Only the type changes; the config keeps its bytes, and deviceSetDefaultTemplateConfig gives
    // the new type's defaults.
    if (d != nullptr) d->type = type;
}

uint32_t deviceDeviceTypeGetFromConfig(const DeviceSettingsRecord* d) { return d ? d->type : kDeviceTypeNone; }

int deviceSetAtsPriorLine(DeviceSettingsRecord* d, uint32_t line)
{
    if (d == nullptr || d->type != DEVICE_TYPE_ATS || line < 1 || line > 3) return PDU_FILE_BAD_ARGUMENT;
    d->config.ats.config.priorLine = line;
    return 0;
}

const char* deviceLockCardArrayFileNameGet(const DeviceSettingsRecord* d)
{
    // Returns "" for a record that is not a card lock, or when conf fills its array without a
    // terminator, so the result is a terminated string.
    if (d == nullptr || d->type != DEVICE_TYPE_CARD_LOCK ||
        strnlen(d->config.lock.conf, sizeof d->config.lock.conf) == sizeof d->config.lock.conf)
        return "";
    return d->config.lock.conf;
}

// Each getter returns the config member only when the record's type matches; otherwise, and for a
// null record, it returns nullptr.
#define PDU_DEVICE_BLOCK_GETTER(fn, T, member, typeValue)                                                              \
    T* fn(DeviceSettingsRecord* d) { return d && d->type == (typeValue) ? &d->config.member : nullptr; }
PDU_DEVICE_BLOCK_GETTER(deviceThermometerConfigGet, ThermometerConfig, thermometer, DEVICE_TYPE_THERMOMETER)
PDU_DEVICE_BLOCK_GETTER(deviceEmeterConfigGet, EmeterConfig, emeter, DEVICE_TYPE_EMETER)
PDU_DEVICE_BLOCK_GETTER(deviceConditionerConfigGet, ConditionerConfig_t, conditioner, DEVICE_TYPE_CONDITIONER)
PDU_DEVICE_BLOCK_GETTER(deviceThermostatConfigGet, ThermostatConfig_t, thermostat, DEVICE_TYPE_THERMOSTAT)
PDU_DEVICE_BLOCK_GETTER(deviceLockConfigGet, CardLockConfig, lock, DEVICE_TYPE_CARD_LOCK)
PDU_DEVICE_BLOCK_GETTER(deviceDisplayConfigGet, HmiConfig, hmi, DEVICE_TYPE_KEYPAD)
PDU_DEVICE_BLOCK_GETTER(deviceFloodConfigGet, FloodConfig, flood, DEVICE_TYPE_FLOOD)
PDU_DEVICE_BLOCK_GETTER(deviceAtsConfigGet, AtsDeviceConfig, ats, DEVICE_TYPE_ATS)
PDU_DEVICE_BLOCK_GETTER(deviceExpanderConfigGet, ExpanderConfig_t, expander, DEVICE_TYPE_EXPANDER)
PDU_DEVICE_BLOCK_GETTER(deviceMpydevConfigGet, MpydevConfig, mpydev, DEVICE_TYPE_SCRIPT)
PDU_DEVICE_BLOCK_GETTER(deviceDoorhubConfigGet, DoorhubConfig, doorhub, DEVICE_TYPE_DOORHUB)
#undef PDU_DEVICE_BLOCK_GETTER

InputDinSettings* deviceExpanderGetDinConfig(ExpanderConfig_t* c, uint8_t k)
{
    // The index is bounded by the model's count. The array then comes from m0, m1 or m2 according
    // to the model.
    if (c == nullptr || k >= expanderKinds(c->model).din) return nullptr;
    switch (c->model) {
    case EXPANDER_MODEL_EXMIX14: return &c->m0.dins[k];
    case EXPANDER_MODEL_EXDIN16: return &c->m1.dins[k];
    default: return &c->m2.dins[k];
    }
}

InputAinSettings* deviceExpanderGetAinConfig(ExpanderConfig_t* c, uint8_t k)
{
    if (c == nullptr || k >= expanderKinds(c->model).ain) return nullptr;
    // Only EXMIX14 has analog inputs in expanderKinds, so m0 is the only layout needed.
    return &c->m0.ains[k];
}

InputDoutSettings* deviceExpanderGetDoutConfig(ExpanderConfig_t* c, uint8_t k)
{
    if (c == nullptr || k >= expanderKinds(c->model).dout) return nullptr;
    // EXMIX14 keeps its outputs in m0; the only other model with outputs, EXDIO08, keeps them in
    // m2.
    return c->model == EXPANDER_MODEL_EXMIX14 ? &c->m0.douts[k] : &c->m2.douts[k];
}

const char* expanderInputTemplateToStr(uint32_t kind, uint32_t type)
{
    static const char* const kDout[] = {"nc", "no"};
    // Kind 0 is analog inputs, 1 digital inputs and 2 digital outputs; anything else gives
    // "unknown".
    switch (kind) {
    case 0: return inputsAinTypeToStr(type);
    case 1: return inputsDinTypeToStr(type);
    case 2: return type < std::size(kDout) ? kDout[type] : "unknown";
    default: return "unknown";
    }
}

// A null entry gives type 0.
uint32_t inputDoutTypeGet(const InputDoutSettings* e) { return e ? e->type : 0; }
void inputDoutTypeSet(InputDoutSettings* e, uint32_t type)
{
    if (e) e->type = type;
}

// A number out of the table gives "", which the writers leave out.
const char* displayFieldTypeToStr(uint32_t type) { return type < std::size(kFieldTypes) ? kFieldTypes[type] : ""; }
const char* displayIconToStr(uint32_t icon) { return icon < std::size(kIcons) ? kIcons[icon] : ""; }

uint32_t displayStrToFieldType(const char* text)
{
    // The search starts at 1, so the empty entry never matches; an unknown or null text gives 0.
    for (uint32_t k = 1; text && k < std::size(kFieldTypes); ++k)
        if (std::strcmp(text, kFieldTypes[k]) == 0) return k;
    return 0;
}

uint32_t displayStrToIcon(const char* text)
{
    for (uint32_t k = 1; text && k < std::size(kIcons); ++k)
        if (std::strcmp(text, kIcons[k]) == 0) return k;
    return 0;
}

int pruneLockCardsDirectory(const char* const* names, int count)
{
    DIR* dir = opendir(PDU_LOCK_CARDS_DIR);
    // A missing directory counts as nothing removed (0), and any other open error gives -1.
    if (dir == nullptr) return errno == ENOENT ? 0 : -1;
    int removed = 0;
    while (dirent* e = readdir(dir)) {
        // Hidden files are not card lists (temporary files of a save among them).
        if (e->d_name[0] == '.') continue;
        std::string path = std::string(PDU_LOCK_CARDS_DIR) + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so symbolic links, directories and other non-regular
        // entries are left in place.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool named = false;
        for (int i = 0; i < count && !named; ++i)
            named = names && names[i] && std::strchr(names[i], '/') == nullptr && std::strcmp(names[i], e->d_name) == 0;
        if (named) continue;
        // A failed unlink is neither counted nor logged; the result is the number of files
        // removed.
        if (unlink(path.c_str()) == 0) {
            syslog(LOG_INFO, "Card list %s removed: no lock names it", e->d_name);
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

int atLeastOneExtDeviceEnabled()
{
    // The settings are allocated on the heap. A load failure counts as no device enabled.
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) return 0;
    for (int k = 0; k < devices->number && k < kDevicesMax; ++k) {
        // Returns 1 at the first enabled device; kept and not-yet-configured devices count too.
        if (commonGetEnabled(&devices->devices[k].common)) return 1;
    }
    return 0;
}

PDU_DEFINE_SETTINGS_STAMP(checkDeviceSettingsChanged, settingsDeviceLastChangeUpdate, PDU_DEVICES_CONFIG_PATH)
void settingsDeviceLastChangeReset() { checkDeviceSettingsChangedStamp().reset(); }
