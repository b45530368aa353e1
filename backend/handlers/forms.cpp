/*
 * Decodes the settings pages' JSON bodies into typed records and checks them. Each Decode parses
 * the body as one object through object() and reads members with the json::Get helpers in a fixed
 * order, stopping at the first failure with its text in error. Each Validate returns an empty
 * string when the record passes, otherwise the first failing rule's message. Shown compares the
 * sent body with the body the page was shown, so most rules run only for fields that changed and a
 * value that comes back as shown is not checked again; Within scopes its paths under a nested
 * object.
 */
#include "handlers/forms.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "pdu/labels.h"
#include "pdu/lan.h"
#include "pdu/snmp.h"
#include "types/decode.h"

namespace forms {
namespace {

using json::GetBool;
using json::GetDouble;
using json::GetInt;
using json::GetString;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The result is cut to 159 characters, enough for the field names and numbers these messages hold.
std::string format(const char* pattern, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, pattern);
    std::vsnprintf(text, sizeof text, pattern, ap);
    va_end(ap);
    return text;
}

// Inclusive on both ends; the bounds print through int, as these limits are all small.
std::string range(const char* key, int64_t value, int64_t min, int64_t max)
{
    if (value >= min && value <= max) return {};
    return format("%s should be between %d and %d", key, static_cast<int>(min), static_cast<int>(max));
}

// The same rule for the field at path, run only when the field changed.
std::string range(const Shown& shown, const char* path, const char* key, int64_t value, int64_t min, int64_t max)
{
    // With the same key for path and message, range(shown, "port", v.Port, 1, 65535) checks only a
    // changed port.
    return shown.Changed(path) ? range(key, value, min, max) : std::string();
}

std::string range(const Shown& shown, const char* key, int64_t value, int64_t min, int64_t max)
{
    return range(shown, key, key, value, min, max);
}

// A member of path by key or index ("a.b[2].c"); null when there is none.
const cJSON* at(const cJSON* node, std::string_view path)
{
    // Walks the path a segment at a time: "snmp_traps[1].ip" takes member "snmp_traps" of an
    // object, then item 1 of that array, skips the dot, then member "ip". An index on a non-array,
    // a name on a non-object, a missing "]" or a missing member ends it with null.
    size_t i = 0;
    while (node && i < path.size()) {
        if (path[i] == '.') {
            ++i;
        } else if (path[i] == '[') {
            const size_t close = path.find(']', i);
            if (close == std::string_view::npos || !cJSON_IsArray(node)) return nullptr;
            int index = 0;
            for (size_t k = i + 1; k < close; ++k) {
                // Only digits are taken; once the index passes 100000 any further digit fails the
                // path, so it can never overflow an int.
                if (path[k] < '0' || path[k] > '9' || index > 100000) return nullptr;
                index = index * 10 + (path[k] - '0');
            }
            node = cJSON_GetArrayItem(node, index);
            i = close + 1;
        } else {
            const size_t end = std::min(path.find_first_of(".[", i), path.size());
            if (!cJSON_IsObject(node)) return nullptr;
            // Member names match case-sensitively.
            node = cJSON_GetObjectItemCaseSensitive(node, std::string(path.substr(i, end - i)).c_str());
            i = end;
        }
    }
    return node;
}

// Parsed with the view's length, so the text needs no terminating NUL; bad JSON gives null.
cJSON* parsed(std::string_view text) { return cJSON_ParseWithLength(text.data(), text.size()); }

// The body as one JSON object (or null, which decodes to nothing).
template <typename Fn>
bool object(std::string_view body, const char* type, std::string* error, Fn fn)
{
    json::Document doc;
    // A parse failure or a root that is not an object returns false with the reason already in
    // error; otherwise fn decides.
    if (!doc.Parse(body, error) || !json::ExpectObject(doc.Root(), type, error)) return false;
    return fn(doc.Root());
}

bool ipv4(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool blank(std::string_view text) { return Trim(text).empty(); }

// A name or comment of at most max bytes (see pdu/labels.h).
bool label(std::string_view text, size_t max) { return text.size() <= max && pduLabelIsPlain(text); }

}  // namespace

// Either text may fail to parse; a null shown tree makes every field count as changed.
Shown::Shown(std::string_view body, std::string_view shown)
    : body_(parsed(body), cJSON_Delete), shown_(parsed(shown), cJSON_Delete)
{
}

bool Shown::Changed(std::string_view path) const
{
    // Without a shown body every rule runs, as for a new record.
    if (!shown_) return true;
    const std::string full = prefix_ + std::string(path);
    const cJSON* sent = at(body_.get(), full);
    const cJSON* seen = at(shown_.get(), full);
    // Only a value that comes back is unchanged: one the body leaves out
    // (absent or null) decodes to its default, which is checked.
    if (!sent || cJSON_IsNull(sent) || !seen || cJSON_IsNull(seen)) return true;
    // Compared case-sensitively, so a text differing only in case counts as changed.
    return !cJSON_Compare(sent, seen, true);
}

bool Shown::Changed(std::initializer_list<std::string_view> paths) const
{
    // True as soon as any one path changed; an empty list is never changed.
    for (const std::string_view path : paths)
        if (Changed(path)) return true;
    return false;
}

// Prefixes add up: Within("sensors[1].") makes Changed("name") look up "sensors[1].name", and a
// further Within appends to that.
Shown Shown::Within(std::string_view prefix) const
{
    Shown inner = *this;
    inner.prefix_ += prefix;
    return inner;
}

// The result is a view into text and lives no longer than it.
std::string_view Trim(std::string_view text)
{
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// An IPv4 dotted quad or an IPv6 text; a text holding a NUL byte never passes.
bool AddressLiteral(std::string_view text)
{
    const std::string s(text);
    unsigned char scratch[16];
    return s.size() == text.size() && s.find('\0') == std::string::npos &&
        (inet_pton(AF_INET, s.c_str(), scratch) == 1 || inet_pton(AF_INET6, s.c_str(), scratch) == 1);
}

bool HostOrAddress(std::string_view text)
{
    if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
    if (AddressLiteral(text)) return true;
    bool digitsOnly = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '.') return false;
        if (!std::isdigit(u) && c != '.') digitsOnly = false;
    }
    // A dotted quad that did not parse as an address is no host name either.
    return !digitsOnly;
}

// ---------------------------------------------------------------------------

bool Decode(std::string_view body, DataHttpHttps* out, std::string* error)
{
    // The members are read in order and the first that fails to decode ends it.
    return object(body, "DataHttpHttps", error, [&](const cJSON* o) {
        return GetBool(o, "http", &out->Http, error) && GetBool(o, "https", &out->Https, error) &&
            GetBool(o, "mTLS", &out->MTLS, error) && GetInt(o, "logout_timeout", &out->LogoutTimeout, error);
    });
}

std::string Validate(const DataHttpHttps& v, const Shown& shown)
{
    // Returns at the first failing rule.
    if (auto e = range(shown, "logout_timeout", v.LogoutTimeout, 0, 65535); !e.empty()) return e;
    // With both servers off nobody could reach the web pages again to undo it
    // (the console keeps its own way in).
    if (shown.Changed({"http", "https"}) && !v.Http && !v.Https)
        return "At least one of HTTP and HTTPS must stay enabled";
    return {};
}

bool Decode(std::string_view body, DataRadius* out, std::string* error)
{
    return object(body, "DataRadius", error, [&](const cJSON* o) {
        return GetBool(o, "enable", &out->Enable, error) && GetString(o, "server", &out->Server, error) &&
            GetInt(o, "port", &out->Port, error) && GetString(o, "secret", &out->Secret, error);
    });
}

// Server may be empty but not blanks only, and at most 64 bytes; port 1..65535; secret at most 64
// bytes. Each is checked only when changed.
std::string Validate(const DataRadius& v, const Shown& shown)
{
    const bool server = shown.Changed("server");
    // Empty: no server yet (the defaults); only blanks: a mistake.
    if (server && !v.Server.empty() && blank(v.Server)) return "Invalid parameter: server";
    if (auto e = range(shown, "port", v.Port, 1, 65535); !e.empty()) return e;
    if (server && v.Server.size() > 64) return "Invalid parameter: server";
    if (shown.Changed("secret") && v.Secret.size() > 64) return "Invalid parameter: secret";
    return {};
}

bool Decode(std::string_view body, DataAlarm* out, std::string* error)
{
    return object(body, "DataAlarm", error, [&](const cJSON* o) {
        return GetInt(o, "delay", &out->Delay, error) && GetInt(o, "time", &out->Time, error);
    });
}

// Delay 1..256 and time 0..256, each only when changed.
std::string Validate(const DataAlarm& v, const Shown& shown)
{
    if (auto e = range(shown, "delay", v.Delay, 1, 256); !e.empty()) return e;
    return range(shown, "time", v.Time, 0, 256);
}

namespace {

// An absent list leaves out as it is; a list whose item is not an object or has a member of the
// wrong type fails the whole decode.
bool inputEntries(const cJSON* root, const char* key, std::vector<DataInputEntry>* out, std::string* error)
{
    const cJSON* list = json::Member(root, key);
    if (!list) return true;
    if (!json::ExpectArray(list, "[]inputEntry", error)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        DataInputEntry e;
        if (!json::ExpectObject(item, "inputEntry", error) || !GetInt(item, "template", &e.Template, error) ||
            !GetString(item, "name", &e.Name, error) || !GetInt(item, "group", &e.Group, error) ||
            !GetInt(item, "snmp", &e.Snmp, error) || !GetInt(item, "smtp", &e.Smtp, error) ||
            !GetInt(item, "show", &e.Show, error) || !GetInt(item, "enable", &e.Enable, error)) {
            return false;
        }
        out->push_back(std::move(e));
    }
    return true;
}

}  // namespace

bool Decode(std::string_view body, DataInputs* out, std::string* error)
{
    return object(body, "inputsPostBody", error, [&](const cJSON* o) {
        // Each of the three lists is optional.
        return inputEntries(o, "ob", &out->Ob, error) && inputEntries(o, "din", &out->Din, error) &&
            inputEntries(o, "ain", &out->Ain, error);
    });
}

bool Decode(std::string_view body, DataDevices* out, std::string* error)
{
    // Present is set only when the devices list is there; without it the devices handler refuses
    // the body.
    return object(body, "devicesPostBody", error, [&](const cJSON* o) {
        const cJSON* list = json::Member(o, "devices");
        if (!list) return true;
        if (!json::ExpectArray(list, "[]deviceEntry", error)) return false;
        out->Present = true;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            DataDeviceEntry e;
            if (!json::ExpectObject(item, "deviceEntry", error) || !GetInt(item, "uri", &e.Uri, error) ||
                !GetString(item, "name", &e.Name, error) || !GetInt(item, "enable", &e.Enable, error) ||
                !GetInt(item, "snmp", &e.Snmp, error) || !GetInt(item, "smtp", &e.Smtp, error) ||
                !GetInt(item, "show", &e.Show, error) || !GetInt(item, "group", &e.Group, error) ||
                !GetInt(item, "template", &e.Template, error) || !GetInt(item, "port", &e.Port, error)) {
                return false;
            }
            out->Devices.push_back(std::move(e));
        }
        return true;
    });
}

bool Decode(std::string_view body, DataThermometer* out, std::string* error)
{
    return object(body, "ThermometerConfigJson", error, [&](const cJSON* o) {
        return GetString(o, "id", &out->Id, error) && GetInt(o, "temp_wrn_low", &out->TempWrnLow, error) &&
            GetInt(o, "temp_wrn_high", &out->TempWrnHigh, error) &&
            GetInt(o, "temp_alm_low", &out->TempAlmLow, error) &&
            GetInt(o, "temp_alm_high", &out->TempAlmHigh, error) && GetInt(o, "temp_hyst", &out->TempHyst, error);
    });
}

// The id must be exactly 16 hex digits; alarm bounds lie in -55..125 with low at most high;
// warning low lies strictly above alarm low and at most warning high; warning high at most alarm
// high; hysteresis 1..10. With alarms -10..50, a warning low of -10 fails.
std::string Validate(const DataThermometer& v, const Shown& shown)
{
    if (shown.Changed("id")) {
        if (v.Id.size() != 16) return "id should be 16 hex symbols";
        for (char c : v.Id)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return "Invalid parameter: id";
    }
    if (auto e = range(shown, "temp_alm_low", v.TempAlmLow, -55, 125); !e.empty()) return e;
    if (auto e = range(shown, "temp_alm_high", v.TempAlmHigh, -55, 125); !e.empty()) return e;
    if (shown.Changed({"temp_alm_low", "temp_alm_high"}) && v.TempAlmHigh < v.TempAlmLow)
        return "temp_alm_low should be less than or equal to temp_alm_high";
    // Any of the three changing rechecks the whole order, since moving one can break it with the
    // others as they were.
    if (shown.Changed({"temp_wrn_low", "temp_alm_low", "temp_wrn_high"}) &&
        (v.TempWrnLow <= v.TempAlmLow || v.TempWrnHigh < v.TempWrnLow))
        return format("temp_wrn_low should be between Alarm Low (%d) and Warning High (%d)",
                      static_cast<int>(v.TempAlmLow), static_cast<int>(v.TempWrnHigh));
    if (shown.Changed({"temp_wrn_high", "temp_alm_high"}) && v.TempWrnHigh > v.TempAlmHigh)
        return format("temp_wrn_high should be between Warning Low (%d) and Alarm High (%d)",
                      static_cast<int>(v.TempWrnLow), static_cast<int>(v.TempAlmHigh));
    return range(shown, "temp_hyst", v.TempHyst, 1, 10);
}

bool Decode(std::string_view body, DataEmeter* out, std::string* error)
{
    return object(body, "EmeterConfigJson", error, [&](const cJSON* o) {
        return GetString(o, "id", &out->Id, error) && GetInt(o, "model", &out->Model, error);
    });
}

std::string Validate(const DataEmeter& v, const Shown& shown)
{
    // Id at most 12 bytes and model 0..255, each only when changed.
    if (shown.Changed("id") && v.Id.size() > 12) return "Invalid parameter: id";
    if (shown.Changed("model") && (v.Model < 0 || v.Model > 255)) return "Invalid parameter: model";
    return {};
}

bool Decode(std::string_view body, DataFlood* out, std::string* error)
{
    return object(body, "FloodConfigJson", error, [&](const cJSON* o) {
        return GetInt(o, "baud", &out->Baud, error) && GetInt(o, "alarmdelay", &out->Alarmdelay, error) &&
            GetInt(o, "id", &out->Id, error);
    });
}

std::string Validate(const DataFlood& v, const Shown& shown)
{
    // Id 1..254, alarm delay 0..65535, and baud only 2400, 4800 or 9600.
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (auto e = range(shown, "alarmdelay", v.Alarmdelay, 0, 65535); !e.empty()) return e;
    if (shown.Changed("baud") && v.Baud != 2400 && v.Baud != 4800 && v.Baud != 9600) return "Invalid parameter: baud";
    return {};
}

bool Decode(std::string_view body, DataConditioner* out, std::string* error)
{
    return object(body, "ConditionerConfigJson", error, [&](const cJSON* o) {
        return GetInt(o, "id", &out->Id, error) && GetInt(o, "model", &out->Model, error) &&
            GetInt(o, "turn_on", &out->TurnOn, error) && GetInt(o, "temp_cold_off", &out->TempColdOff, error) &&
            GetInt(o, "temp_cold_off_hist", &out->TempColdOffHist, error) &&
            GetInt(o, "temp_hot_on", &out->TempHotOn, error) &&
            GetInt(o, "temp_hot_on_hist", &out->TempHotOnHist, error) &&
            GetInt(o, "temp_fan_off", &out->TempFanOff, error) && GetInt(o, "temp_set", &out->TempSet, error) &&
            GetInt(o, "temp_sens_set", &out->TempSensSet, error) && GetInt(o, "hum_set", &out->HumSet, error) &&
            GetInt(o, "hum_sens_set", &out->HumSensSet, error) && GetInt(o, "temp_high", &out->TempHigh, error) &&
            GetInt(o, "temp_low", &out->TempLow, error) && GetInt(o, "hum_high", &out->HumHigh, error) &&
            GetInt(o, "hum_low", &out->HumLow, error);
    });
}

// The model must be 0 or 1 whether or not it changed; each model has its own fields and limits and
// the other model's fields are not checked at all.
std::string Validate(const DataConditioner& v, const Shown& shown)
{
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (v.Model != 0 && v.Model != 1) return "Invalid parameter: model";
    struct Rule {
        const char* key;
        int64_t value, min, max;
    };
    const Rule model0[] = {{"temp_cold_off", v.TempColdOff, 15, 50},
                           {"temp_cold_off_hist", v.TempColdOffHist, 1, 10},
                           {"temp_hot_on_hist", v.TempHotOnHist, 1, 10},
                           {"temp_hot_on", v.TempHotOn, -15, 15},
                           {"temp_fan_off", v.TempFanOff, -20, 50}};
    const Rule model1[] = {{"temp_set", v.TempSet, 7, 40},    {"temp_sens_set", v.TempSensSet, 1, 10},
                           {"hum_set", v.HumSet, 30, 90},     {"hum_sens_set", v.HumSensSet, 3, 20},
                           {"temp_high", v.TempHigh, 20, 70}, {"temp_low", v.TempLow, -20, 20},
                           {"hum_high", v.HumHigh, 50, 90},   {"hum_low", v.HumLow, 10, 60}};
    // Another model's values are all new.
    const Shown none;
    // A changed model checks every field of the new model, since the page showed the other model's
    // values.
    const Shown& against = shown.Changed("model") ? none : shown;
    if (v.Model == 0) {
        for (const Rule& r : model0)
            if (auto e = range(against, r.key, r.value, r.min, r.max); !e.empty()) return e;
        return {};
    }
    for (const Rule& r : model1)
        if (auto e = range(against, r.key, r.value, r.min, r.max); !e.empty()) return e;
    // Only model 1 checks humidity order.
    if (against.Changed({"hum_low", "hum_high"}) && v.HumLow > v.HumHigh)
        return "hum_low should be less than or equal to hum_high";
    return {};
}

bool Decode(std::string_view body, DataHitDetector* out, std::string* error)
{
    return object(body, "inputHitDetectorBody", error, [&](const cJSON* o) {
        return GetInt(o, "impact_duration", &out->ImpactDuration, error) &&
            GetInt(o, "impact_strength", &out->ImpactStrength, error);
    });
}

std::string Validate(const DataHitDetector& v, const Shown& shown)
{
    // Both values 1..100, each only when changed.
    if (auto e = range(shown, "impact_duration", v.ImpactDuration, 1, 100); !e.empty()) return e;
    return range(shown, "impact_strength", v.ImpactStrength, 1, 100);
}

bool Decode(std::string_view body, DataHts1* out, std::string* error)
{
    // All ten thresholds are read as doubles.
    return object(body, "inputHts1Body", error, [&](const cJSON* o) {
        return GetDouble(o, "temp_warn_low", &out->TempWarnLow, error) &&
            GetDouble(o, "temp_warn_high", &out->TempWarnHigh, error) &&
            GetDouble(o, "temp_alarm_low", &out->TempAlarmLow, error) &&
            GetDouble(o, "temp_alarm_high", &out->TempAlarmHigh, error) &&
            GetDouble(o, "temp_hyst", &out->TempHyst, error) &&
            GetDouble(o, "humid_warn_low", &out->HumidWarnLow, error) &&
            GetDouble(o, "humid_warn_high", &out->HumidWarnHigh, error) &&
            GetDouble(o, "humid_alarm_low", &out->HumidAlarmLow, error) &&
            GetDouble(o, "humid_alarm_high", &out->HumidAlarmHigh, error) &&
            GetDouble(o, "humid_hyst", &out->HumidHyst, error);
    });
}

namespace {

// Temperature (and humidity) thresholds of an HTS-1 or a temperature-only
// sensor: the first rule that fails wins; the fixed bounds print whole, the
// sent values with two decimals.
std::string thresholds(const DataHts1& b, double tempMin, double tempMax, double hystMin, bool humid,
                       const Shown& shown)
{
    // changed wraps Shown::Changed so each rule lists the keys whose change reruns it.
    const auto changed = [&shown](std::initializer_list<std::string_view> keys) { return shown.Changed(keys); };
    // The alarm high has no lower bound of its own; the chain alarm low < warning low <= warning
    // high <= alarm high keeps it above alarm low.
    if (changed({"temp_alarm_low"}) && !(b.TempAlarmLow >= tempMin && b.TempAlarmLow <= tempMax))
        return format("Alarm Low temperature should be between %.0f and %.0f", tempMin, tempMax);
    // Warning low must lie strictly above alarm low: with alarm low -40, a warning low of -40
    // fails and prints "-40.00".
    if (changed({"temp_alarm_low", "temp_warn_low", "temp_warn_high"}) &&
        !(b.TempAlarmLow < b.TempWarnLow && b.TempWarnLow <= b.TempWarnHigh))
        return format("Warning Low temperature should be between Alarm Low (%.2f) and Warning High (%.2f) temperatures",
                      b.TempAlarmLow, b.TempWarnHigh);
    if (changed({"temp_warn_high", "temp_alarm_high"}) && !(b.TempWarnHigh <= b.TempAlarmHigh))
        return format(
            "Warning High temperature should be between Warning Low (%.2f) and Alarm High (%.2f) temperatures",
            b.TempWarnLow, b.TempAlarmHigh);
    if (changed({"temp_alarm_high"}) && !(b.TempAlarmHigh <= tempMax))
        return format("Alarm High temperature should be between Warning High (%.2f) and %.0f", b.TempWarnHigh, tempMax);
    // The upper bound 10 is fixed; only the lower one comes from the caller.
    if (changed({"temp_hyst"}) && !(b.TempHyst >= hystMin && b.TempHyst <= 10))
        return format("Temperature Hysteresis should be in range of [%.0f .. %.0f]", hystMin, 10.0);
    // A temperature-only sensor stops here, whatever its humidity fields hold.
    if (!humid) return {};
    // Humidity runs the same chain within 0..100, with hysteresis 0..10.
    if (changed({"humid_alarm_low"}) && !(b.HumidAlarmLow >= 0 && b.HumidAlarmLow <= 100))
        return format("Alarm Low humidity should be between %.0f and %.0f", 0.0, 100.0);
    if (changed({"humid_alarm_low", "humid_warn_low", "humid_warn_high"}) &&
        !(b.HumidAlarmLow < b.HumidWarnLow && b.HumidWarnLow <= b.HumidWarnHigh))
        return format("Warning Low humidity should be between Alarm Low (%.2f) and Warning High (%.2f) humidity",
                      b.HumidAlarmLow, b.HumidWarnHigh);
    if (changed({"humid_warn_high", "humid_alarm_high"}) && !(b.HumidWarnHigh <= b.HumidAlarmHigh))
        return format("Warning High humidity should be between Warning Low (%.2f) and Alarm High (%.2f) humidity",
                      b.HumidWarnLow, b.HumidAlarmHigh);
    if (changed({"humid_alarm_high"}) && !(b.HumidAlarmHigh <= 100))
        return format("Alarm High humidity should be between Warning High (%.2f) and %.0f", b.HumidWarnHigh, 100.0);
    if (changed({"humid_hyst"}) && !(b.HumidHyst >= 0 && b.HumidHyst <= 10))
        return format("Humidity Hysteresis should be in range of [%.0f .. %.0f]", 0.0, 10.0);
    return {};
}

}  // namespace

// HTS-1: temperatures -40..80, temperature hysteresis from 0, humidity checked.
std::string Validate(const DataHts1& b, const Shown& shown) { return thresholds(b, -40, 80, 0, true, shown); }

// --- one device's settings by kind ---

namespace {

// Exact, case-sensitive match against each text.
bool oneOf(const std::string& text, std::initializer_list<const char*> texts)
{
    for (const char* t : texts)
        if (text == t) return true;
    return false;
}

// Five rates from 9600 up; 2400 and 4800, which the serial lines take, are refused here.
bool baudOk(int64_t baud)
{
    for (int64_t b : {9600, 19200, 38400, 57600, 115200})
        if (baud == b) return true;
    return false;
}

// Each object of the list under key through one(item, entry); absent or
// null is no entries.
template <typename T, typename Fn>
bool list(const cJSON* root, const char* key, const char* what, std::vector<T>* out, std::string* error, Fn one)
{
    // Entries are added in array order; an item that is not an object fails with what as its type.
    const cJSON* items = json::Member(root, key);
    if (!items) return true;
    if (!json::ExpectArray(items, what, error)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, items)
    {
        T e;
        if (!json::ExpectObject(item, what, error) || !one(item, &e)) return false;
        out->push_back(std::move(e));
    }
    return true;
}

// The name and flags shared by a door hub's NTC, door and sensors and by expander entries.
bool part(const cJSON* o, DataDoorhubPart* p, std::string* error)
{
    return GetString(o, "name", &p->Name, error) && GetBool(o, "enabled", &p->Enabled, error) &&
        GetBool(o, "monitoring", &p->Monitoring, error) && GetBool(o, "email", &p->Email, error) &&
        GetBool(o, "snmp", &p->Snmp, error) && GetInt(o, "group", &p->Group, error);
}

// The member key as an object handed to fn; absent or null leaves it as it is.
template <typename Fn>
bool member(const cJSON* root, const char* key, const char* what, std::string* error, Fn fn)
{
    const cJSON* o = json::Member(root, key);
    if (!o) return true;
    return json::ExpectObject(o, what, error) && fn(o);
}

}  // namespace

bool Decode(std::string_view body, DataThermostat* out, std::string* error)
{
    return object(body, "ThermostatConfigJson", error, [&](const cJSON* o) {
        // The three command members are read into ignored: a value of the wrong type still fails
        // the decode, but none is kept.
        int64_t ignored = 0;
        return GetInt(o, "id", &out->Id, error) && GetBool(o, "on_off", &out->OnOff, error) &&
            GetInt(o, "fan_on_temp", &out->FanOnTemp, error) && GetInt(o, "heat_on_temp", &out->HeatOnTemp, error) &&
            GetInt(o, "drain_onh", &out->DrainOnh, error) && GetInt(o, "drain_on", &out->DrainOn, error) &&
            GetInt(o, "humid_alm", &out->HumidAlm, error) && GetInt(o, "T1_prior", &out->T1Prior, error) &&
            GetInt(o, "T2_prior", &out->T2Prior, error) && GetInt(o, "TH_prior", &out->ThPrior, error) &&
            GetInt(o, "INT_prior", &out->IntPrior, error) && GetString(o, "out_temp_sens", &out->OutTempSens, error) &&
            GetInt(o, "sens_en", &out->SensEn, error) && GetInt(o, "relay_swtime", &out->RelaySwtime, error) &&
            GetInt(o, "otp_en", &out->OtpEn, error) && GetInt(o, "otp_lvl", &out->OtpLvl, error) &&
            GetInt(o, "otp_lvl_h", &out->OtpLvlH, error) && GetInt(o, "cold_en", &out->ColdEn, error) &&
            GetInt(o, "cold_lvl", &out->ColdLvl, error) && GetInt(o, "relay_fan_hyst", &out->RelayFanHyst, error) &&
            GetInt(o, "relay_heat_hyst", &out->RelayHeatHyst, error) && GetString(o, "dmth_sw", &out->DmthSw, error) &&
            GetInt(o, "cmd_ow_rst", &ignored, error) && GetInt(o, "cmd_ow_search", &ignored, error) &&
            GetInt(o, "cmd_default", &ignored, error);
    });
}

std::string Validate(const DataThermostat& v, const Shown& shown)
{
    // Each field is checked only when changed, in this order; the first failure is answered.
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (auto e = range(shown, "fan_on_temp", v.FanOnTemp, -400, 600); !e.empty()) return e;
    if (auto e = range(shown, "heat_on_temp", v.HeatOnTemp, -400, 600); !e.empty()) return e;
    // Heat-on may equal fan-on but not lie above it.
    if (shown.Changed({"heat_on_temp", "fan_on_temp"}) && v.HeatOnTemp > v.FanOnTemp)
        return "heat_on_temp should be less than or equal to fan_on_temp";
    if (auto e = range(shown, "drain_onh", v.DrainOnh, 10, 800); !e.empty()) return e;
    if (auto e = range(shown, "drain_on", v.DrainOn, 100, 900); !e.empty()) return e;
    if (auto e = range(shown, "humid_alm", v.HumidAlm, 0, 1000); !e.empty()) return e;
    const std::pair<const char*, int64_t> priorities[] = {
        {"T1_prior", v.T1Prior}, {"T2_prior", v.T2Prior}, {"TH_prior", v.ThPrior}, {"INT_prior", v.IntPrior}};
    // Only the changed priorities are checked; each must be 1..4, and the four may repeat.
    for (const auto& [key, p] : priorities)
        if (shown.Changed(key) && (p < 1 || p > 4))
            return "sensor priority (T1_prior, T2_prior, TH_prior, INT_prior) should be between 1 and 4";
    // Only "T1", "T2" or "NONE", case-sensitive.
    if (shown.Changed("out_temp_sens") && !oneOf(v.OutTempSens, {"T1", "T2", "NONE"}))
        return "Invalid parameter: out_temp_sens";
    if (shown.Changed("sens_en") && (v.SensEn < 0 || v.SensEn > 255)) return "Invalid parameter: sens_en";
    if (auto e = range(shown, "relay_swtime", v.RelaySwtime, 0, 600); !e.empty()) return e;
    if (shown.Changed("otp_en") && v.OtpEn != 0 && v.OtpEn != 1) return "Invalid parameter: otp_en";
    if (auto e = range(shown, "otp_lvl", v.OtpLvl, 0, 600); !e.empty()) return e;
    if (auto e = range(shown, "otp_lvl_h", v.OtpLvlH, 10, 100); !e.empty()) return e;
    if (shown.Changed("cold_en") && v.ColdEn != 0 && v.ColdEn != 1) return "Invalid parameter: cold_en";
    if (auto e = range(shown, "cold_lvl", v.ColdLvl, -400, 600); !e.empty()) return e;
    if (auto e = range(shown, "relay_fan_hyst", v.RelayFanHyst, 10, 600); !e.empty()) return e;
    if (auto e = range(shown, "relay_heat_hyst", v.RelayHeatHyst, 10, 100); !e.empty()) return e;
    if (shown.Changed("dmth_sw") && v.DmthSw.size() > 16) return "Invalid parameter: dmth_sw";
    return {};
}

bool Decode(std::string_view body, DataLock* out, std::string* error)
{
    return object(body, "LockConfigJson", error, [&](const cJSON* o) {
        return GetInt(o, "id", &out->Id, error) && GetInt(o, "open_timeout", &out->OpenTimeout, error) &&
            GetString(o, "device2FA", &out->Device2FA, error) && GetString(o, "dh", &out->Dh, error);
    });
}

std::string Validate(const DataLock& v, const Shown& shown)
{
    // Id 1..254, open timeout 5..20, and the second-factor input and dh names at most 20 bytes
    // each.
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (shown.Changed("open_timeout") && (v.OpenTimeout < 5 || v.OpenTimeout > 20))
        return format("Open timeout should be between %d and %d", 5, 20);
    if (shown.Changed("device2FA") && v.Device2FA.size() > 20)
        return format("device2FA should be at most %d characters", 20);
    if (shown.Changed("dh") && v.Dh.size() > 20) return format("dh should be at most %d characters", 20);
    return {};
}

bool Decode(std::string_view body, DataDisplay* out, std::string* error)
{
    return object(body, "DisplayConfigJson", error, [&](const cJSON* o) {
        // The fields list is optional; each field carries a type, icon and uri.
        return GetInt(o, "addr", &out->Addr, error) && GetInt(o, "model", &out->Model, error) &&
            GetString(o, "vers", &out->Vers, error) && GetString(o, "dh", &out->Dh, error) &&
            list(o, "fields", "DisplayFieldJson", &out->Fields, error, [&](const cJSON* f, DataDisplayField* e) {
                   return GetString(f, "type", &e->Type, error) && GetString(f, "icon", &e->Icon, error) &&
                       GetInt(f, "uri", &e->Uri, error);
               });
    });
}

std::string Validate(const DataDisplay& v, const Shown& shown)
{
    // Address 0 passes as well as 1..254.
    if (shown.Changed("addr") && v.Addr != 0 && (v.Addr < 1 || v.Addr > 254)) return "Invalid parameter: addr";
    if (shown.Changed("model") && (v.Model < 0 || v.Model > 255)) return "Invalid parameter: model";
    if (shown.Changed("vers") && v.Vers.size() > 16) return "Invalid parameter: vers";
    // The count is checked whether or not anything changed.
    if (v.Fields.size() > 30) return format("fields should have at most %d elements", 30);
    for (size_t i = 0; i < v.Fields.size(); ++i) {
        const std::string field = format("fields[%d].", static_cast<int>(i));
        // Each field's type and icon are checked only when that field's own value changed, by its
        // path such as "fields[3].icon".
        if (shown.Changed(field + "type") && !oneOf(v.Fields[i].Type, {"label", "graph", "sens"}))
            return format("Invalid parameter: fields[%d].type", static_cast<int>(i));
        if (shown.Changed(field + "icon") &&
            !oneOf(
                v.Fields[i].Icon,
                {"hit", "smoke", "motion", "doorhandle", "temp", "humid", "leak", "door", "lock", "voltage", "power"}))
            return format("Invalid parameter: fields[%d].icon", static_cast<int>(i));
        // The field's source is kept as a sensor id of 32 bits.
        if (v.Fields[i].Uri < INT32_MIN || v.Fields[i].Uri > INT32_MAX)
            return format("Invalid parameter: fields[%d].uri", static_cast<int>(i));
    }
    return {};
}

bool Decode(std::string_view body, DataMpydev* out, std::string* error)
{
    return object(body, "MpydevConfigJson", error, [&](const cJSON* o) {
        return GetInt(o, "id", &out->Id, error) && GetString(o, "dh", &out->Dh, error) &&
            list(o, "params", "MpydevParamJson", &out->Params, error, [&](const cJSON* p, DataMpydevParam* e) {
                   return GetString(p, "name", &e->Name, error) && GetString(p, "value", &e->Value, error);
               });
    });
}

std::string Validate(const DataMpydev& v, const Shown& shown)
{
    // The id needs to be 1..254 only while dh is empty; with a dh any id passes.
    if (shown.Changed({"id", "dh"}) && v.Dh.empty() && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (shown.Changed("dh") && v.Dh.size() > 20) return format("dh should be at most %d characters", 20);
    // At most ten params; each name is a plain label of up to 15 bytes and each value at most 31
    // bytes.
    if (v.Params.size() > 10) return format("params should have at most %d elements", 10);
    for (size_t i = 0; i < v.Params.size(); ++i) {
        const std::string param = format("params[%d].", static_cast<int>(i));
        if (shown.Changed(param + "name") && !label(v.Params[i].Name, 15))
            return format("Invalid parameter: params[%d].name", static_cast<int>(i));
        if (shown.Changed(param + "value") && v.Params[i].Value.size() > 31)
            return format("Invalid parameter: params[%d].value", static_cast<int>(i));
    }
    return {};
}

bool Decode(std::string_view body, DataDoorhub* out, std::string* error)
{
    return object(body, "DoorhubConfigJson", error, [&](const cJSON* o) {
        DataDoorhubNtc& n = out->InternalNTC;
        DataDoorhubDoor& d = out->Door;
        // swVersion is read into ignored, so a sent version is never stored.
        std::string ignored;
        return GetInt(o, "id", &out->Id, error) && GetInt(o, "baud", &out->Baud, error) &&
            GetInt(o, "lockAddr", &out->LockAddr, error) && GetInt(o, "displayAddr", &out->DisplayAddr, error) &&
            GetInt(o, "devicesBaud", &out->DevicesBaud, error) && GetString(o, "swVersion", &ignored, error) &&
            member(o, "internalNTC", "InternalNTCConfigJson", error,
                   [&](const cJSON* x) {
                       return part(x, &n, error) && GetInt(x, "almin_l", &n.AlminL, error) &&
                           GetInt(x, "almin_h", &n.AlminH, error) && GetInt(x, "almaj_l", &n.AlmajL, error) &&
                           GetInt(x, "almaj_h", &n.AlmajH, error) && GetInt(x, "hyst", &n.Hyst, error);
                   }) &&
            member(o, "door", "DoorConfigJson", error,
                   [&](const cJSON* x) { return part(x, &d, error) && GetInt(x, "template", &d.Template, error); }) &&
            list(o, "sensors", "SensorConfigJson", &out->Sensors, error, [&](const cJSON* x, DataDoorhubSensor* s) {
                   return part(x, s, error) && GetInt(x, "template", &s->Template, error) &&
                       GetDouble(x, "temp_alarm_low", &s->TempAlarmLow, error) &&
                       GetDouble(x, "temp_alarm_high", &s->TempAlarmHigh, error) &&
                       GetDouble(x, "temp_warn_low", &s->TempWarnLow, error) &&
                       GetDouble(x, "temp_warn_high", &s->TempWarnHigh, error) &&
                       GetDouble(x, "humid_alarm_low", &s->HumidAlarmLow, error) &&
                       GetDouble(x, "humid_alarm_high", &s->HumidAlarmHigh, error) &&
                       GetDouble(x, "humid_warn_low", &s->HumidWarnLow, error) &&
                       GetDouble(x, "humid_warn_high", &s->HumidWarnHigh, error) &&
                       GetDouble(x, "humid_hyst", &s->HumidHyst, error) &&
                       GetDouble(x, "temp_hyst", &s->TempHyst, error);
               });
    });
}

// Addresses, rates and the NTC, door and first three sensors are checked in turn, most only when
// changed; the first failure is answered.
std::string Validate(const DataDoorhub& v, const Shown& shown)
{
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (shown.Changed("baud") && !baudOk(v.Baud)) return "Invalid parameter: baud";
    if (shown.Changed("lockAddr") && (v.LockAddr < 1 || v.LockAddr > 254)) return "Invalid parameter: lockAddr";
    if (shown.Changed("displayAddr") && (v.DisplayAddr < 1 || v.DisplayAddr > 254))
        return "Invalid parameter: displayAddr";
    if (shown.Changed("devicesBaud") && !baudOk(v.DevicesBaud)) return "Invalid parameter: devicesBaud";
    const DataDoorhubNtc& n = v.InternalNTC;
    if (shown.Changed("internalNTC.name") && !label(n.Name, 20)) return "Invalid parameter: internalNTC.name";
    if (shown.Changed("internalNTC.group") && (n.Group < 0 || n.Group > 3))
        return "Invalid parameter: internalNTC.group";
    if (auto e = range(shown, "internalNTC.almin_l", n.AlminL, -55, 125); !e.empty()) return e;
    if (auto e = range(shown, "internalNTC.almin_h", n.AlminH, -55, 125); !e.empty()) return e;
    if (auto e = range(shown, "internalNTC.almaj_l", n.AlmajL, -55, 125); !e.empty()) return e;
    if (auto e = range(shown, "internalNTC.almaj_h", n.AlmajH, -55, 125); !e.empty()) return e;
    if (auto e = range(shown, "internalNTC.hyst", n.Hyst, 1, 10); !e.empty()) return e;
    // The NTC limits must keep alarm low < warn low <= warn high <= alarm high, each within
    // -55..125: -10, 0, 40, 50 passes; -10, -10, 40, 50 fails as alarm low not below warn low.
    if (shown.Changed({"internalNTC.almin_l", "internalNTC.almin_h"}) && n.AlminL > n.AlminH)
        return "internalNTC: warn low should be less than or equal to warn high";
    if (shown.Changed({"internalNTC.almaj_l", "internalNTC.almaj_h"}) && n.AlmajL > n.AlmajH)
        return "internalNTC: alarm low should be less than or equal to alarm high";
    if (shown.Changed({"internalNTC.almaj_l", "internalNTC.almin_l"}) && !(n.AlmajL < n.AlminL))
        return "internalNTC: alarm low should be less than warn low";
    if (shown.Changed({"internalNTC.almin_h", "internalNTC.almaj_h"}) && n.AlminH > n.AlmajH)
        return "internalNTC: warn high should be less than or equal to alarm high";
    if (shown.Changed("door.name") && !label(v.Door.Name, 20)) return "Invalid parameter: door.name";
    if (shown.Changed("door.group") && (v.Door.Group < 0 || v.Door.Group > 3)) return "Invalid parameter: door.group";
    if (shown.Changed("door.template") && v.Door.Template != 1 && v.Door.Template != 2)
        return "Invalid parameter: door.template";
    // At least three sensors must come; only the first three are checked.
    if (v.Sensors.size() < 3) return "Invalid parameter: sensors";
    for (int k = 0; k < 3; ++k) {
        const DataDoorhubSensor& s = v.Sensors[k];
        const std::string sensor = format("sensors[%d].", k);
        if (shown.Changed(sensor + "name") && !label(s.Name, 20))
            return format("Invalid parameter: sensors[%d].name", k);
        if (shown.Changed(sensor + "group") && (s.Group < 0 || s.Group > 3))
            return format("Invalid parameter: sensors[%d].group", k);
        // The template must be 2 or 3 whether or not it changed, since it picks the rule set
        // below.
        if (s.Template != 2 && s.Template != 3) return format("Invalid parameter: sensors[%d].template", k);
        // The sensor's thresholds are copied into an HTS-1 record so thresholds() can check them.
        DataHts1 t;
        t.TempAlarmLow = s.TempAlarmLow;
        t.TempAlarmHigh = s.TempAlarmHigh;
        t.TempWarnLow = s.TempWarnLow;
        t.TempWarnHigh = s.TempWarnHigh;
        t.TempHyst = s.TempHyst;
        t.HumidAlarmLow = s.HumidAlarmLow;
        t.HumidAlarmHigh = s.HumidAlarmHigh;
        t.HumidWarnLow = s.HumidWarnLow;
        t.HumidWarnHigh = s.HumidWarnHigh;
        t.HumidHyst = s.HumidHyst;
        // Another template's thresholds are all new.
        const Shown none;
        const Shown& against = shown.Changed(sensor + "template") ? none : shown;
        // Within makes the threshold keys the sensor's own, e.g. "temp_alarm_low" looks up
        // "sensors[1].temp_alarm_low".
        const Shown within = against.Within(sensor);
        const std::string e =
            s.Template == 2 ? thresholds(t, -40, 80, 0, true, within) : thresholds(t, -55, 125, 1, false, within);
        if (!e.empty()) return e;
    }
    return {};
}

bool Decode(std::string_view body, DataAts* out, std::string* error)
{
    return object(body, "AtsConfigJson", error, [&](const cJSON* o) {
        // avr_sw is read into ignored, so the external switch's text is never stored.
        std::string ignored;
        return GetInt(o, "id", &out->Id, error) && GetString(o, "avr_prior", &out->AvrPrior, error) &&
            GetInt(o, "u_min_a", &out->UMinA, error) && GetInt(o, "u_min_b", &out->UMinB, error) &&
            GetInt(o, "u_max_a", &out->UMaxA, error) && GetInt(o, "u_max_b", &out->UMaxB, error) &&
            GetBool(o, "nonsyn_enable", &out->NonsynEnable, error) &&
            GetBool(o, "toggle_prior_on_disp", &out->TogglePriorOnDisp, error) &&
            GetInt(o, "avr_max_c", &out->AvrMaxC, error) && GetDouble(o, "avr_warn_c", &out->AvrWarnC, error) &&
            GetInt(o, "avr_hyst", &out->AvrHyst, error) && GetDouble(o, "prior_delay", &out->PriorDelay, error) &&
            GetString(o, "qual_sens", &out->QualSens, error) && GetString(o, "sound", &out->Sound, error) &&
            GetString(o, "avr_sw", &ignored, error);
    });
}

std::string Validate(const DataAts& v, const Shown& shown)
{
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    if (shown.Changed("avr_prior") && !oneOf(v.AvrPrior, {"A", "B", "Auto"})) return "Invalid parameter: avr_prior";
    // Minimum voltages lie in 160..220 and maximum ones in 240..280; each is checked only when
    // changed.
    if (shown.Changed("u_min_a") && (v.UMinA < 160 || v.UMinA > 220))
        return format("Minimum source A voltage should be between %d and %d", 160, 220);
    if (shown.Changed("u_min_b") && (v.UMinB < 160 || v.UMinB > 220))
        return format("Minimum source B voltage should be between %d and %d", 160, 220);
    if (shown.Changed("u_max_a") && (v.UMaxA < 240 || v.UMaxA > 280))
        return format("Maximum source A voltage should be between %d and %d", 240, 280);
    if (shown.Changed("u_max_b") && (v.UMaxB < 240 || v.UMaxB > 280))
        return format("Maximum source B voltage should be between %d and %d", 240, 280);
    if (shown.Changed("avr_hyst") && (v.AvrHyst < 1 || v.AvrHyst > 3))
        return format("Voltage hysteresis should be between %d and %d", 1, 3);
    // Compared as the 32-bit floats they are stored as (out of float range first).
    if (shown.Changed("prior_delay")) {
        // A value of 1e6 or more, or NaN, is refused before the float conversion; then 0.1 as sent
        // converts to 0.1f and passes, while 0.09 fails.
        if (!(std::fabs(v.PriorDelay) < 1e6)) return format("Prior delay should be between %.1f and %.1f", 0.1, 25.0);
        const float delay = static_cast<float>(v.PriorDelay);
        if (!(delay >= 0.1f && delay <= 25.0f)) return format("Prior delay should be between %.1f and %.1f", 0.1, 25.0);
    }
    if (shown.Changed("qual_sens") && !oneOf(v.QualSens, {"low", "medium", "high"}))
        return "Invalid parameter: qual_sens";
    if (shown.Changed("sound") && !oneOf(v.Sound, {"all", "off", "alarms_only", "buttons_only"}))
        return "Invalid parameter: sound";
    if (shown.Changed("avr_max_c") && (v.AvrMaxC < 0 || v.AvrMaxC > 16))
        return format("Maximum load current should be between %d and %d", 0, 16);
    // An out-of-range or NaN threshold becomes -1, so it fails the 0..16 check below.
    const float warn = std::fabs(v.AvrWarnC) < 1e6 ? static_cast<float>(v.AvrWarnC) : -1.0f;
    if (shown.Changed("avr_warn_c") && !(warn >= 0.0f && warn <= 16.0f))
        return format("Warning current threshold should be between %d and %d", 0, 16);
    // Compared as floats: a warning of 12.5 with a maximum of 10 is refused.
    if (shown.Changed({"avr_warn_c", "avr_max_c"}) && warn > static_cast<float>(v.AvrMaxC))
        return "Warning current threshold should not exceed maximum load current";
    return {};
}

bool Decode(std::string_view body, DataAddCard* out, std::string* error)
{
    return object(body, "AddCardRequest", error, [&](const cJSON* o) {
        return GetString(o, "name", &out->Name, error) && GetString(o, "rfid", &out->Rfid, error) &&
            GetString(o, "card_type", &out->CardType, error);
    });
}

// One to ten decimal digits, leading zeros allowed, up to 4294967295: "0000000001" gives 1,
// "4294967296" fails. On failure number is left as it was.
bool CardNumber(std::string_view text, uint64_t* number)
{
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *number = v;
    return true;
}

bool Decode(std::string_view body, DataInternalAts* out, std::string* error)
{
    return object(body, "InternalAtsConfigJson", error, [&](const cJSON* o) {
        return GetBool(o, "traps", &out->Traps, error) && GetBool(o, "emails", &out->Emails, error) &&
            GetString(o, "avr_prior", &out->AvrPrior, error) && GetInt(o, "u_min_a", &out->UMinA, error) &&
            GetInt(o, "u_min_b", &out->UMinB, error) && GetInt(o, "u_max_a", &out->UMaxA, error) &&
            GetInt(o, "u_max_b", &out->UMaxB, error) && GetBool(o, "nonsyn_enable", &out->NonsynEnable, error) &&
            GetBool(o, "toggle_prior_on_disp", &out->TogglePriorOnDisp, error) && GetBool(o, "ocp", &out->Ocp, error) &&
            GetInt(o, "avr_hyst", &out->AvrHyst, error) && GetDouble(o, "prior_delay", &out->PriorDelay, error) &&
            GetString(o, "qual_sens", &out->QualSens, error) && GetString(o, "sound", &out->Sound, error) &&
            GetString(o, "avr_sw", &out->AvrSw, error);
    });
}

// The external switch's rules, in the same order, without its address and currents.
std::string Validate(const DataInternalAts& v, const Shown& shown)
{
    DataAts a;
    a.Id = 1;
    a.AvrPrior = v.AvrPrior;
    a.UMinA = v.UMinA;
    a.UMinB = v.UMinB;
    a.UMaxA = v.UMaxA;
    a.UMaxB = v.UMaxB;
    a.AvrHyst = v.AvrHyst;
    a.PriorDelay = v.PriorDelay;
    a.QualSens = v.QualSens;
    a.Sound = v.Sound;
    // The external switch's rules answer first; its messages are the ones the page gets.
    if (auto e = Validate(a, shown); !e.empty()) return e;
    if (shown.Changed("avr_sw") && v.AvrSw.size() > 16) return "Invalid parameter: avr_sw";
    return {};
}

// How many entries each list must hold for the model; any model but 0, 1 or 2 gets none.
ExpanderCounts ExpanderModelCounts(int64_t model)
{
    switch (model) {
    case 0: return {4, 6, 4};
    case 1: return {16, 0, 0};
    case 2: return {8, 0, 8};
    default: return {0, 0, 0};
    }
}

bool Decode(std::string_view body, DataExpander* out, std::string* error)
{
    return object(body, "ExpanderConfigJson", error, [&](const cJSON* o) {
        // Each expander entry is the shared part plus a template.
        const auto entry = [&](const cJSON* x, DataExpanderEntry* e) {
            return part(x, e, error) && GetInt(x, "template", &e->Template, error);
        };
        return GetInt(o, "id", &out->Id, error) && GetInt(o, "model", &out->Model, error) &&
            list(o, "din_configs", "ExpanderInputsConfigJson", &out->Din, error, entry) &&
            list(o, "ain_configs", "ExpanderInputsConfigJson", &out->Ain, error, entry) &&
            list(o, "dout_configs", "ExpanderInputsConfigJson", &out->Dout, error, entry);
    });
}

namespace {

enum class Io { Din, Ain, Dout };

// Returns the entry's bare path on a bad name, group or template, which Validate turns into
// "Invalid parameter: ...", or a full sentence with " should " for a template the kind refuses.
std::string expanderEntry(const DataExpanderEntry& e, const char* key, int k, Io kind, const Shown& shown)
{
    const std::string entry = format("%s[%d].", key, k);
    if (shown.Changed(entry + "name") && !label(e.Name, 20)) return format("%s[%d].name", key, k);
    if (shown.Changed(entry + "group") && (e.Group < 0 || e.Group > 3)) return format("%s[%d].group", key, k);
    // Template rules run only when the template changed.
    if (!shown.Changed(entry + "template")) return {};
    switch (kind) {
    case Io::Din:
        // Digital inputs take templates 0..9 except 7.
        if (e.Template < 0 || e.Template > 9) return format("%s[%d].template", key, k);
        if (e.Template == 7) return "DIN expander input should not use HTS-01 template";
        break;
    case Io::Ain:
        // Analog inputs take templates 1..3; 0 is in range but refused with its own message.
        if (e.Template < 0 || e.Template > 3) return format("%s[%d].template", key, k);
        if (e.Template == 0) return "AIN expander input should not use smoke sensor template";
        break;
    case Io::Dout:
        // Digital outputs take only 0 or 1.
        if (e.Template != 0 && e.Template != 1) return format("%s[%d]", key, k);
        break;
    }
    return {};
}

}  // namespace

std::string Validate(const DataExpander& v, const Shown& shown)
{
    if (shown.Changed("id") && (v.Id < 1 || v.Id > 254)) return "Invalid parameter: id";
    // The model must be 0..2 whether or not it changed, since it sets the list sizes.
    if (v.Model < 0 || v.Model > 2) return "Invalid parameter: model";
    const ExpanderCounts n = ExpanderModelCounts(v.Model);
    struct Kind {
        const std::vector<DataExpanderEntry>& list;
        int count;
        const char* key;
        Io io;
    };
    const Kind kinds[] = {{v.Din, n.din, "din_configs", Io::Din},
                          {v.Ain, n.ain, "ain_configs", Io::Ain},
                          {v.Dout, n.dout, "dout_configs", Io::Dout}};
    // Each list the model uses must hold exactly its count; a list the model does not use is not
    // checked.
    for (const Kind& k : kinds)
        if (k.count > 0 && static_cast<int>(k.list.size()) != k.count)
            return format("%s should have exactly %d elements for this model", k.key, k.count);
    for (const Kind& k : kinds) {
        if (k.count == 0) continue;
        for (int i = 0; i < k.count; ++i) {
            // Another model's entries are all new.
            const Shown none;
            const std::string e = expanderEntry(k.list[i], k.key, i, k.io, shown.Changed("model") ? none : shown);
            if (e.empty()) continue;
            // "din_configs[2].name" becomes "Invalid parameter: din_configs[2].name"; a message
            // holding " should " goes back as it is.
            return e.find(" should ") != std::string::npos ? e : "Invalid parameter: " + e;
        }
    }
    return {};
}

bool Decode(std::string_view body, DataInfo* out, std::string* error)
{
    return object(body, "DataInfo", error, [&](const cJSON* o) {
        return GetString(o, "name", &out->Name, error) && GetString(o, "address", &out->Address, error) &&
            GetString(o, "owner", &out->Owner, error) && GetString(o, "responsible", &out->Responsible, error) &&
            GetString(o, "installer", &out->Installer, error);
    });
}

// Each changed text must be a plain label; no length is checked here.
std::string Validate(const DataInfo& v, const Shown& shown)
{
    const std::pair<const char*, const std::string*> fields[] = {{"name", &v.Name},
                                                                 {"address", &v.Address},
                                                                 {"owner", &v.Owner},
                                                                 {"responsible", &v.Responsible},
                                                                 {"installer", &v.Installer}};
    for (const auto& [key, text] : fields)
        if (shown.Changed(key) && !pduLabelIsPlain(*text)) return format("Invalid parameter: %s", key);
    return {};
}

bool Decode(std::string_view body, DataTime* out, std::string* error)
{
    return object(body, "dataTime", error, [&](const cJSON* o) {
        return GetString(o, "time", &out->Time, error) && GetString(o, "date", &out->Date, error) &&
            GetInt(o, "timezone", &out->Timezone, error) && GetBool(o, "inactive", &out->Inactive, error);
    });
}

namespace {

// Parts of text separated by sep, each a decimal integer.
bool numbers(const std::string& text, char sep, std::vector<int64_t>* parts)
{
    parts->clear();
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 9) return false;
        size_t i = part[0] == '-' || part[0] == '+' ? 1 : 0;
        if (i == part.size()) return false;
        for (; i < part.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(part[i]))) return false;
        }
        parts->push_back(std::stoll(part));
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// Timezone -12..12 when changed; a non-empty date is year-month-day with year 2000..9999, month
// 1..12 and day 1..31 whatever the month; a non-empty time is H:M or H:M:S in range. Date and time
// are checked whether or not they changed.
std::string Validate(const DataTime& v, const Shown& shown)
{
    if (shown.Changed("timezone") && (v.Timezone < -12 || v.Timezone > 12))
        return format("timezone should be between %d and %d", -12, 12);
    std::vector<int64_t> p;
    if (!v.Date.empty()) {
        if (!numbers(v.Date, '-', &p) || p.size() != 3) return "Invalid parameter: date";
        if (p[0] < 2000 || p[0] > 9999) return format("date year should be between %d and %d", 2000, 9999);
        if (p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31) return "Invalid parameter: date";
    }
    if (!v.Time.empty()) {
        if (!numbers(v.Time, ':', &p) || p.size() < 2 || p.size() > 3 || p[0] < 0 || p[0] > 23 || p[1] < 0 ||
            p[1] > 59 || (p.size() == 3 && (p[2] < 0 || p[2] > 59)))
            return "Invalid parameter: time";
    }
    return {};
}

bool Decode(std::string_view body, DataLan* out, std::string* error)
{
    return object(body, "DataLan", error, [&](const cJSON* o) {
        const cJSON* list = json::Member(o, "iface");
        // Interfaces are read in order; an item that is not an object or has a member of the wrong
        // type fails the decode.
        if (!json::ExpectArray(list, "iface", error)) return false;
        const cJSON* item;
        cJSON_ArrayForEach(item, list)
        {
            DataLanIface iface;
            if (!json::ExpectObject(item, "DataLanIface", error) || !GetString(item, "ip", &iface.Ip, error) ||
                !GetString(item, "mask", &iface.Mask, error) || !GetString(item, "gate", &iface.Gate, error) ||
                !GetBool(item, "dhcp", &iface.Dhcp, error))
                return false;
            out->Iface.push_back(std::move(iface));
        }
        if (!GetBool(o, "bridged", &out->Bridged, error)) return false;
        const cJSON* dns = json::Member(o, "dns");
        if (!json::ExpectArray(dns, "dns", error)) return false;
        cJSON_ArrayForEach(item, dns)
        {
            // A null DNS entry becomes an empty text, which keeps the stored server.
            if (cJSON_IsNull(item)) {
                out->Dns.emplace_back();
                continue;
            }
            if (!cJSON_IsString(item)) {
                *error = "json: cannot unmarshal value into field \"dns\" of type string";
                return false;
            }
            out->Dns.emplace_back(item->valuestring);
        }
        return true;
    });
}

std::string Validate(const DataLan& v, const Shown& shown)
{
    // changed formats the path with the index, e.g. ("iface[%zu].ip", 1) gives "iface[1].ip".
    const auto changed = [&shown](const char* pattern, size_t i) { return shown.Changed(format(pattern, i)); };
    // At most two interfaces and two DNS servers, each text at most 15 bytes.
    if (v.Iface.size() > 2) return format("iface should have at most %d elements", 2);
    for (size_t i = 0; i < v.Iface.size(); ++i) {
        if (changed("iface[%zu].ip", i) && v.Iface[i].Ip.size() > 15)
            return format("Invalid parameter: iface[%zu].ip", i);
        if (changed("iface[%zu].mask", i) && v.Iface[i].Mask.size() > 15)
            return format("Invalid parameter: iface[%zu].mask", i);
        if (changed("iface[%zu].gate", i) && v.Iface[i].Gate.size() > 15)
            return format("Invalid parameter: iface[%zu].gate", i);
    }
    if (v.Dns.size() > 2) return format("dns should have at most %d elements", 2);
    for (size_t i = 0; i < v.Dns.size(); ++i) {
        if (changed("dns[%zu]", i) && v.Dns[i].size() > 15) return format("Invalid parameter: dns[%zu]", i);
    }
    // These go into the interfaces file that ifup runs as root: an address
    // that is given must be one. An empty text keeps the stored value.
    for (size_t i = 0; i < v.Iface.size(); ++i) {
        const DataLanIface& f = v.Iface[i];
        // An interface on DHCP has its addresses left unchecked.
        if (f.Dhcp) continue;
        // Turning DHCP off puts the addresses to use again.
        const bool dhcp = changed("iface[%zu].dhcp", i);
        if ((dhcp || changed("iface[%zu].ip", i)) && !f.Ip.empty() && !ipv4(f.Ip))
            return format("Invalid parameter: iface[%zu].ip", i);
        if ((dhcp || changed("iface[%zu].mask", i)) && !f.Mask.empty() && !ipv4(f.Mask))
            return format("Invalid parameter: iface[%zu].mask", i);
        if ((dhcp || changed("iface[%zu].gate", i)) && !f.Gate.empty() && !ipv4(f.Gate))
            return format("Invalid parameter: iface[%zu].gate", i);
    }
    for (size_t i = 0; i < v.Dns.size(); ++i) {
        if (changed("dns[%zu]", i) && !v.Dns[i].empty() && !ipv4(v.Dns[i]))
            return format("Invalid parameter: dns[%zu]", i);
    }
    return {};
}

namespace {

bool serialLine(const cJSON* o, SerialPostBody* out, std::string* error)
{
    return GetInt(o, "num", &out->Num, error) && GetInt(o, "baud", &out->Baud, error) &&
        GetInt(o, "parity", &out->Parity, error) && GetInt(o, "stopbit", &out->Stopbit, error) &&
        GetInt(o, "datalen", &out->Datalen, error) && GetBool(o, "transparent", &out->Transparent, error) &&
        GetInt(o, "port", &out->Port, error) && GetInt(o, "tt", &out->Tt, error);
}

}  // namespace

bool Decode(std::string_view body, SerialPostBody* out, std::string* error)
{
    return object(body, "serialPostBody", error, [&](const cJSON* o) { return serialLine(o, out, error); });
}

bool Decode(std::string_view body, SerialPostLines* out, std::string* error)
{
    // Without a serial list the body itself is one line; with one, each item is a line.
    return object(body, "serialPostBody", error, [&](const cJSON* o) {
        const cJSON* list = json::Member(o, "serial");
        if (!list) {
            out->Lines.emplace_back();
            return serialLine(o, &out->Lines.back(), error);
        }
        if (!json::ExpectArray(list, "serial", error)) return false;
        out->List = true;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list)
        {
            if (!json::ExpectObject(item, "DataSerial", error)) return false;
            SerialPostBody line;
            if (!serialLine(item, &line, error)) return false;
            // A line's number is its place in the list, 1 for the first, whatever num it sent.
            line.Num = static_cast<int64_t>(out->Lines.size()) + 1;
            out->Lines.push_back(line);
        }
        return true;
    });
}

std::string Validate(const SerialPostBody& v, const Shown& shown)
{
    // Seven rates from 2400 to 115200.
    static const int64_t bauds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
    bool baud = false;
    for (const int64_t b : bauds) baud = baud || b == v.Baud;
    if (shown.Changed("baud") && !baud) return "Invalid parameter: baud";
    // Parity 0..2, stop bits 1..2, data length 8 or 9, port 1..65535, tt 0..10, each only when
    // changed.
    if (auto e = range(shown, "parity", v.Parity, 0, 2); !e.empty()) return e;
    if (auto e = range(shown, "stopbit", v.Stopbit, 1, 2); !e.empty()) return e;
    if (shown.Changed("datalen") && v.Datalen != 8 && v.Datalen != 9) return "datalen should be 8 or 9";
    if (auto e = range(shown, "port", v.Port, 1, 65535); !e.empty()) return e;
    return range(shown, "tt", v.Tt, 0, 10);
}

bool Decode(std::string_view body, ModbusPost* out, std::string* error)
{
    return object(body, "ModbusPostResponse", error, [&](const cJSON* o) {
        return GetBool(o, "tcp_enabled", &out->TcpEnabled, error) &&
            GetBool(o, "rtu_enabled", &out->RtuEnabled, error) && GetInt(o, "tcp_port", &out->TcpPort, error) &&
            GetInt(o, "id", &out->Id, error) && GetInt(o, "serial_bus", &out->SerialBus, error);
    });
}

std::string Validate(const ModbusPost& v, const Shown& shown)
{
    // TCP port 1..65535, id 1..254, serial bus 1 or 2, each only when changed.
    if (auto e = range(shown, "tcp_port", v.TcpPort, 1, 65535); !e.empty()) return e;
    if (auto e = range(shown, "id", v.Id, 1, 254); !e.empty()) return e;
    if (shown.Changed("serial_bus") && (v.SerialBus < 1 || v.SerialBus > 2))
        return format("serial_bus should be between 1 and %d", 2);
    return {};
}

bool Decode(std::string_view body, DataSmtp* out, std::string* error)
{
    return object(body, "DataSmtp", error, [&](const cJSON* o) {
        return GetString(o, "server", &out->Server, error) && GetInt(o, "port", &out->Port, error) &&
            GetString(o, "user", &out->User, error) && GetBool(o, "ssl", &out->Ssl, error) &&
            GetString(o, "password", &out->Password, error) && GetString(o, "address1", &out->Address1, error) &&
            GetString(o, "address2", &out->Address2, error);
    });
}

std::string Validate(const DataSmtp& v, const Shown& shown)
{
    const bool server = shown.Changed("server");
    // Empty: no mail server yet (the defaults); only blanks: a mistake.
    if (server && !v.Server.empty() && blank(v.Server)) return "Invalid parameter: server";
    // The port's message names it "smtp_port".
    if (auto e = range(shown, "port", "smtp_port", v.Port, 1, 65535); !e.empty()) return e;
    // Server at most 50 bytes; user, password and both addresses at most 64 each.
    if (server && v.Server.size() > 50) return "Invalid parameter: server";
    if (shown.Changed("user") && v.User.size() > 64) return "Invalid parameter: user";
    if (shown.Changed("password") && v.Password.size() > 64) return "Invalid parameter: password";
    if (shown.Changed("address1") && v.Address1.size() > 64) return "Invalid parameter: address1";
    if (shown.Changed("address2") && v.Address2.size() > 64) return "Invalid parameter: address2";
    return {};
}

bool Decode(std::string_view body, DataSnmp* out, std::string* error)
{
    return object(body, "DataSnmp", error, [&](const cJSON* o) {
        if (!GetBool(o, "snmp_enable", &out->Enable, error) || !GetBool(o, "snmp_v1", &out->V1, error) ||
            !GetBool(o, "snmp_v2", &out->V2, error) || !GetBool(o, "snmp_v3", &out->V3, error) ||
            !GetBool(o, "snmp_trap_send", &out->TrapSend, error) ||
            !GetString(o, "snmp_comm_read", &out->CommRead, error) ||
            !GetString(o, "snmp_comm_write", &out->CommWrite, error) ||
            !GetString(o, "snmp_comm_trap", &out->CommTrap, error) || !GetInt(o, "snmp_sec_lvl", &out->SecLvl, error) ||
            !GetString(o, "snmp_user", &out->User, error) || !GetString(o, "snmp_auth", &out->Auth, error) ||
            !GetString(o, "snmp_auth_pass", &out->AuthPass, error) || !GetString(o, "snmp_enc", &out->Enc, error) ||
            !GetString(o, "snmp_enc_pass", &out->EncPass, error) ||
            !GetInt(o, "snmp_trap_format", &out->TrapFormat, error))
            return false;
        // Trap servers fill the fixed slots in order; slots past the list's end keep what they
        // held.
        const cJSON* list = json::Member(o, "snmp_traps");
        if (!json::ExpectArray(list, "snmp_traps", error)) return false;
        size_t k = 0;
        const cJSON* item;
        cJSON_ArrayForEach(item, list)
        {
            if (k == out->Traps.size()) break;  // entries after the fourth are ignored
            SnmpTrapServer& t = out->Traps[k++];
            if (!json::ExpectObject(item, "SnmpTrapServer", error) || !GetString(item, "ip", &t.Ip, error) ||
                !GetInt(item, "port", &t.Port, error) || !GetBool(item, "enable", &t.Enable, error))
                return false;
        }
        return true;
    });
}

std::string Validate(const DataSnmp& v, const Shown& shown)
{
    // The changed flags are taken once and reused by the rules below.
    const bool read = shown.Changed("snmp_comm_read"), write = shown.Changed("snmp_comm_write");
    const bool trap = shown.Changed("snmp_comm_trap"), user = shown.Changed("snmp_user");
    const bool level = shown.Changed("snmp_sec_lvl"), v3 = shown.Changed("snmp_v3");
    const bool auth = shown.Changed("snmp_auth_pass"), enc = shown.Changed("snmp_enc_pass");
    // Communities and user must not be blank when changed; security level must be 0..3.
    if (read && blank(v.CommRead)) return "Invalid parameter: snmp_comm_read";
    if (write && blank(v.CommWrite)) return "Invalid parameter: snmp_comm_write";
    if (trap && blank(v.CommTrap)) return "Invalid parameter: snmp_comm_trap";
    if (level && (v.SecLvl < 0 || v.SecLvl > 3)) return "Invalid parameter: snmp_sec_lvl";
    if (user && blank(v.User)) return "Invalid parameter: snmp_user";
    // A pass phrase that a level or SNMPv3 needs must be non-blank and kSnmpPassPhraseMin..20
    // bytes.
    const auto phrase = [](const std::string& p) {
        return !blank(p) && p.size() >= kSnmpPassPhraseMin && p.size() <= 20;
    };
    // A level or version turned up needs its pass phrases now.
    if ((level || auth) && v.SecLvl >= 1 && !phrase(v.AuthPass)) return "Invalid parameter: snmp_auth_pass";
    if ((level || enc) && v.SecLvl >= 2 && !phrase(v.EncPass)) return "Invalid parameter: snmp_enc_pass";
    // snmpd takes the SNMPv3 user only with both pass phrases, whatever the level.
    if ((v3 || auth) && v.V3 && !phrase(v.AuthPass)) return "Invalid parameter: snmp_auth_pass";
    if ((v3 || enc) && v.V3 && !phrase(v.EncPass)) return "Invalid parameter: snmp_enc_pass";
    if (shown.Changed("snmp_trap_format") && (v.TrapFormat < 0 || v.TrapFormat > 2))
        return "Invalid parameter: snmp_trap_format";
    if (shown.Changed("snmp_auth") && !v.Auth.empty() && v.Auth != "MD5" && v.Auth != "SHA1")
        return "Invalid parameter: snmp_auth";
    if (shown.Changed("snmp_enc") && !v.Enc.empty() && v.Enc != "AES" && v.Enc != "DES")
        return "Invalid parameter: snmp_enc";
    // The 20-byte limits run after the pass phrase rules, so a phrase error is answered first.
    if (read && v.CommRead.size() > 20) return "Invalid parameter: snmp_comm_read";
    if (write && v.CommWrite.size() > 20) return "Invalid parameter: snmp_comm_write";
    if (trap && v.CommTrap.size() > 20) return "Invalid parameter: snmp_comm_trap";
    if (user && v.User.size() > 20) return "Invalid parameter: snmp_user";
    // Below the level that needs it a phrase may be empty or 8..20 bytes.
    const auto phraseOrEmpty = [](const std::string& p) { return p.empty() || (p.size() >= 8 && p.size() <= 20); };
    if (auth && v.SecLvl < 1 && !phraseOrEmpty(v.AuthPass)) return "Invalid parameter: snmp_auth_pass";
    if (enc && v.SecLvl < 2 && !phraseOrEmpty(v.EncPass)) return "Invalid parameter: snmp_enc_pass";
    for (size_t k = 0; k < v.Traps.size(); ++k) {
        const SnmpTrapServer& t = v.Traps[k];
        const Shown receiver = shown.Within(format("snmp_traps[%zu].", k));
        // Port 0..65535 is taken when changed.
        if (receiver.Changed("port") && (t.Port < 0 || t.Port > 65535))
            return format("snmp_traps[%zu].port should be between %d and %d", k, 1, 65535);
        if (receiver.Changed("ip") && t.Ip.size() > 40) return format("Invalid parameter: snmp_traps[%zu].ip", k);
        // An enabled receiver needs an address literal after trimming; a disabled one may keep any
        // text up to 40 bytes.
        if (receiver.Changed({"ip", "enable"}) && t.Enable && (blank(t.Ip) || !AddressLiteral(Trim(t.Ip))))
            return format("Invalid parameter: snmp_traps[%zu].ip", k);
    }
    // Every text below is written into snmpd.conf or the stored target list:
    // a blank, a quote or a line end would add directives of the sender's choosing.
    const struct {
        const std::string& text;
        const char* key;
    } texts[] = {{v.CommRead, "snmp_comm_read"}, {v.CommWrite, "snmp_comm_write"}, {v.CommTrap, "snmp_comm_trap"},
                 {v.User, "snmp_user"},          {v.AuthPass, "snmp_auth_pass"},   {v.EncPass, "snmp_enc_pass"}};
    // Only changed texts are checked; a NUL byte fails before snmpConfigTextIsSafe sees the text.
    for (const auto& t : texts) {
        if (shown.Changed(t.key) && (t.text.find('\0') != std::string::npos || !snmpConfigTextIsSafe(t.text.c_str())))
            return std::string("Invalid parameter: ") + t.key;
    }
    for (size_t k = 0; k < v.Traps.size(); ++k) {
        const std::string& ip = v.Traps[k].Ip;
        // A receiver address also may not hold ';'.
        if (shown.Changed(format("snmp_traps[%zu].ip", k)) &&
            (ip.find('\0') != std::string::npos || ip.find(';') != std::string::npos ||
             !snmpConfigTextIsSafe(ip.c_str())))
            return format("Invalid parameter: snmp_traps[%zu].ip", k);
    }
    return {};
}

bool Decode(std::string_view body, DataSntp* out, std::string* error)
{
    return object(body, "DataSntp", error, [&](const cJSON* o) {
        return GetBool(o, "enable", &out->Enable, error) && GetString(o, "server", &out->Server, error);
    });
}

std::string Validate(const DataSntp& v, const Shown& shown)
{
    const bool server = shown.Changed("server");
    // An enabled client needs a non-blank server, rechecked when either the server or the flag
    // changed.
    if ((server || shown.Changed("enable")) && v.Enable && blank(v.Server)) return "Invalid parameter: server";
    if (server && v.Server.size() > 64) return "Invalid parameter: server";
    // The time client is run with the server's name.
    if (server && !v.Server.empty() && !HostOrAddress(v.Server)) return "Invalid parameter: server";
    // The settings file takes back no server that is no host name: one
    // stored before is named as it comes back, rather than the save failing.
    if (!server && !v.Server.empty() && !networkHostVerify(v.Server.c_str())) return "Invalid parameter: server";
    return {};
}

bool Decode(std::string_view body, DataSyslog* out, std::string* error)
{
    return object(body, "DataSyslog", error, [&](const cJSON* o) {
        for (int n = 1; n <= 4; ++n) {
            SyslogServer& s = out->Servers[n - 1];
            const std::string k = std::to_string(n);
            if (!GetBool(o, ("enable" + k).c_str(), &s.Enable, error) ||
                !GetString(o, ("server" + k).c_str(), &s.Server, error) ||
                !GetInt(o, ("port" + k).c_str(), &s.Port, error))
                return false;
        }
        return true;
    });
}

std::string Validate(const DataSyslog& v, const Shown& shown)
{
    for (int n = 1; n <= 4; ++n) {
        const SyslogServer& s = v.Servers[n - 1];
        const std::string_view t = Trim(s.Server);
        if (!s.Enable && t.empty()) continue;
        // Rules differ by whether the server or its flag changed; a disabled, empty server is
        // skipped above.
        if (!shown.Changed({format("server%d", n), format("enable%d", n)})) {
            // The settings file takes back no enabled server that is no
            // address: one stored before is named, rather than the save failing.
            if (s.Enable && !networkAddressVerify(std::string(t).c_str(), 3))
                return format("Invalid parameter: server%d", n);
            continue;
        }
        // A changed or newly enabled server must be an address literal of at most 64 bytes after
        // trimming; host names are refused.
        if (t.empty() || t.size() > 64 || !AddressLiteral(t)) return format("Invalid parameter: server%d", n);
    }
    for (int n = 1; n <= 4; ++n) {
        const int64_t port = v.Servers[n - 1].Port;
        // Ports are checked only when changed, enabled or not.
        if (shown.Changed(format("port%d", n)) && (port < 1 || port > 65535))
            return format("port%d should be between %d and %d", n, 1, 65535);
    }
    return {};
}

bool Decode(std::string_view body, DataTelnet* out, std::string* error)
{
    return object(body, "DataTelnet", error, [&](const cJSON* o) {
        return GetBool(o, "enable", &out->Enable, error) && GetInt(o, "port", &out->Port, error);
    });
}

// The message names the port "Port".
std::string Validate(const DataTelnet& v, const Shown& shown) { return range(shown, "port", "Port", v.Port, 1, 65535); }

bool Decode(std::string_view body, DataTftp* out, std::string* error)
{
    return object(body, "DataTftp", error, [&](const cJSON* o) {
        return GetBool(o, "enable", &out->Enable, error) && GetString(o, "server", &out->Server, error) &&
            GetInt(o, "port", &out->Port, error);
    });
}

std::string Validate(const DataTftp& v, const Shown& shown)
{
    const bool server = shown.Changed("server");
    // A changed server must be non-blank, at most 64 bytes and a host or address, whether or not
    // TFTP is enabled.
    if (server && blank(v.Server)) return "Invalid parameter: server";
    if (auto e = range(shown, "port", v.Port, 1, 65535); !e.empty()) return e;
    if (server && v.Server.size() > 64) return "Invalid parameter: server";
    if (server && !HostOrAddress(v.Server)) return "Invalid parameter: server";
    return {};
}

bool Decode(std::string_view body, DataWatchdog* out, std::string* error)
{
    return object(body, "DataWatchdog", error, [&](const cJSON* o) {
        return GetBool(o, "enable", &out->Enable, error) && GetString(o, "server", &out->Server, error) &&
            GetInt(o, "period", &out->Period, error) && GetInt(o, "repetitions", &out->Repetitions, error);
    });
}

std::string Validate(const DataWatchdog& v, const Shown& shown)
{
    const bool server = shown.Changed("server");
    // Server at most 50 bytes; period and repetitions 1..255, the latter named "retries" in its
    // message.
    if ((server || shown.Changed("enable")) && v.Enable && blank(v.Server)) return "Invalid parameter: server";
    if (server && v.Server.size() > 50) return "Invalid parameter: server";
    if (auto e = range(shown, "period", v.Period, 1, 255); !e.empty()) return e;
    return range(shown, "repetitions", "retries", v.Repetitions, 1, 255);
}

bool Decode(std::string_view body, UserConfigPost* out, std::string* error)
{
    return object(body, "UserConfigPostResponse", error, [&](const cJSON* o) {
        return GetString(o, "name", &out->Name, error) && GetString(o, "role", &out->Role, error) &&
            GetString(o, "comment", &out->Comment, error);
    });
}

bool Decode(std::string_view body, UserAddPost* out, std::string* error)
{
    return object(body, "UserAddPostResponse", error, [&](const cJSON* o) {
        // The password comes under the key "pass".
        return GetString(o, "name", &out->Name, error) && GetString(o, "role", &out->Role, error) &&
            GetString(o, "comment", &out->Comment, error) && GetString(o, "pass", &out->Password, error);
    });
}

}  // namespace forms
