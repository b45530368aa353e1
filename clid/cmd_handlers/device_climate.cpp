// device N settings: the climate templates (thermometer, conditioner,
// thermostat) and their views.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cmd_handlers.h"
#include "device_templates.h"

namespace devtpl {

namespace {

// Addresses accepted by "id" for the conditioner and the thermostat run from 1 to 254, so nextDec
// refuses 0 and 255.
constexpr long kAddressLow = 1;
constexpr long kAddressHigh = 254;
// The highest conditioner model with stored settings. For models above it, table words are
// accepted or refused but never stored (see conditionerSettingsSet).
constexpr uint8_t kCondModelLast = 1;
constexpr int kSensorCount = 4;
// A sensor's index here is both its bit in sensorsEnabled and its slot in sensorPrio. T1 is bit
// 0x01 and slot 0; INT is bit 0x08 and slot 3.
const char* const kSensorNames[kSensorCount] = {"T1", "T2", "TH", "INT"};
// Stored by "sensors ext none". thermostatView prints any sensorExt other than 0 or 1 as "none".
constexpr uint8_t kSensorExtNone = 255;

// A whole number within [low, high] as the next word: 1 missing, 4 bad.
int nextDec(long low, long high, long* v)
{
    Word value;
    // An empty next word means the line ended, which gives CMD_ARG_MISSING before any parse is
    // tried.
    if (value.next()[0] == '\0') return CMD_ARG_MISSING;
    // Text that does not parse or falls outside [low, high] gives CMD_BAD_VALUE.
    return parseNumberDec(value.text, low, high, v) ? CMD_OK : CMD_BAD_VALUE;
}

// A decimal within [low, high] as the next word, in tenths.
int nextTenths(float low, float high, long* tenths)
{
    Word value;
    if (value.next()[0] == '\0') return CMD_ARG_MISSING;
    float v = 0;
    // The bounds are checked on the typed value, before it is turned into tenths: -40..60 degrees
    // allows -400..600 tenths.
    if (!parseNumberFloat(value.text, low, high, &v)) return CMD_BAD_VALUE;
    *tenths = tenthsOf(v);
    return CMD_OK;
}

// ---- conditioner ----

// One word of the conditioner: its range on model 0 and model 1 and where
// each model keeps it (null: checked, not stored).
struct CondWord {
    // Words are compared exactly against the typed word. The first row that matches is used.
    const char* word;
    long low0, high0;
    // Model 0 stores the whole number as typed, in a signed or an unsigned byte. When both
    // pointers are null, the value is range-checked and then dropped.
    int8_t ConditionerConfig_t::*field0s;
    uint8_t ConditionerConfig_t::*field0u;
    long low1, high1;
    // Each model 1 field receives the typed whole number times ten: "stop 25" on model 1 stores
    // 250 in temp_high.
    uint16_t ConditionerConfig_t::*field1u;  // tenths
    uint8_t ConditionerConfig_t::*field1b;   // tenths, one byte
    int16_t ConditionerConfig_t::*field1s;   // tenths, signed
};

using C = ConditionerConfig_t;
// On model 1, "heathyst" is checked but not stored, and "fanstop" is refused (0..-1). On model 0,
// "humid" and "humidhyst" are checked but not stored.
const CondWord kCondWords[] = {
    {"stop", 15, 50, &C::coolingStopPoint, nullptr, 20, 70, &C::temp_high, nullptr, nullptr},
    {"hyst", 1, 10, nullptr, &C::coolingHyst, 1, 10, nullptr, &C::temp_sens_set, nullptr},
    {"heatstop", -15, 15, &C::heatingStopPoint, nullptr, -20, 20, nullptr, nullptr, &C::temp_low},
    {"heathyst", 1, 10, nullptr, &C::heatingHyst, 1, 10, nullptr, nullptr, nullptr},
    {"fanstop", -20, 50, &C::intFanStopPoint, nullptr, 0, -1, nullptr, nullptr, nullptr},
    {"humid", 30, 90, nullptr, nullptr, 30, 90, &C::hum_set, nullptr, nullptr},
    {"humidhyst", 3, 20, nullptr, nullptr, 3, 20, nullptr, &C::hum_sens_set, nullptr},
};

}  // namespace

// Unknown words return CMD_UNKNOWN_ARG without reading another word from the line.
int thermometerSettingsSet(ThermometerConfig* t, const char* word)
{
    Word value;
    if (std::strcmp(word, "id") == 0) {
        value.next();
        // The id must be exactly twice as many hex digits as id has bytes. Any other length,
        // including an empty word, gives CMD_ARG_MISSING rather than CMD_BAD_VALUE.
        if (std::strlen(value.text) != 2 * sizeof t->id) return CMD_ARG_MISSING;
        // Every character is checked before any byte is written, so one bad digit leaves the whole
        // id unchanged.
        for (size_t k = 0; k < 2 * sizeof t->id; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(value.text[k]))) return CMD_BAD_VALUE;
        for (size_t k = 0; k < sizeof t->id; ++k) {
            // Each pair of digits is converted on its own: "0A1B..." stores 0x0A in id[0] and 0x1B
            // in id[1].
            const char pair[3] = {value.text[2 * k], value.text[2 * k + 1], '\0'};
            t->id[k] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
        }
        return CMD_OK;
    }
    // A bound is either a fixed number or the current value of another field. This keeps alm_low
    // <= wrn_low <= wrn_high <= alm_high inside -55..125.
    struct Bound {
        const char* word;
        int8_t ThermometerConfig::*field;
        long low;
        int8_t ThermometerConfig::*lowField;  // null: `low` is the bound
        long high;
        int8_t ThermometerConfig::*highField;
    };
    using T = ThermometerConfig;
    // Worked case for "wrnl": with alm_low -10 and wrn_high 40, "wrnl 45" exceeds the high of 40
    // and "wrnl -20" is below the low of -10. Both give CMD_BAD_VALUE.
    static const Bound kBounds[] = {
        {"wrnl", &T::temp_wrn_low, 0, &T::temp_alm_low, 0, &T::temp_wrn_high},
        {"wrnh", &T::temp_wrn_high, 0, &T::temp_wrn_low, 0, &T::temp_alm_high},
        {"alml", &T::temp_alm_low, -55, nullptr, 0, &T::temp_wrn_low},
        {"almh", &T::temp_alm_high, 0, &T::temp_wrn_high, 125, nullptr},
    };
    for (const Bound& b : kBounds) {
        if (std::strcmp(word, b.word) != 0) continue;
        if (!value.next()[0]) return CMD_ARG_MISSING;
        // Limits are read from the fields at the time of the call. To move a warning past its
        // alarm, change the alarm first.
        const long low = b.lowField ? t->*b.lowField : b.low;
        const long high = b.highField ? t->*b.highField : b.high;
        long v = 0;
        if (!parseNumberDec(value.text, low, high, &v)) return CMD_BAD_VALUE;
        // The value is no wider than -55..125, so it fits int8_t.
        t->*b.field = static_cast<int8_t>(v);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

void thermometerView(OutputBuffer* ob, const ThermometerConfig& t)
{
    // The id is printed as 16 hex digits in one run, followed by the alarm and warning levels in
    // whole degrees.
    outputBufferPrintf(ob,
                       "  ID:           %02X%02X%02X%02X%02X%02X%02X%02X\n  Alarm HIGH:   %d\n"
                       "  Alarm LOW:    %d\n  Warn  HIGH:   %d\n  Warn  LOW:    %d\n",
                       t.id[0], t.id[1], t.id[2], t.id[3], t.id[4], t.id[5], t.id[6], t.id[7], t.temp_alm_high,
                       t.temp_alm_low, t.temp_wrn_high, t.temp_wrn_low);
}

// modelChanged is only ever set to true, and only when the model really changes. The caller must
// clear it beforehand.
int conditionerSettingsSet(ConditionerConfig_t* c, const char* word, bool* modelChanged)
{
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        const int rc = nextDec(kAddressLow, kAddressHigh, &v);
        if (rc == CMD_OK) c->address = static_cast<uint8_t>(v);
        return rc;
    }
    if (std::strcmp(word, "model") == 0) {
        const int rc = nextDec(0, kCondModelLast, &v);
        if (rc != CMD_OK) return rc;
        // Choosing the model already stored returns CMD_OK and leaves modelChanged untouched.
        if (c->model != v) {
            c->model = static_cast<uint8_t>(v);
            *modelChanged = true;
        }
        return CMD_OK;
    }
    // A bare "on" or "off" writes turn_on on model 1 and onOff on every other model, including
    // unknown ones.
    const int on = onOffWord(word);
    if (on >= 0) {
        if (c->model == 1)
            c->turn_on = static_cast<uint8_t>(on);
        else
            c->onOff = static_cast<uint8_t>(on);
        return CMD_OK;
    }
    for (const CondWord& w : kCondWords) {
        if (std::strcmp(word, w.word) != 0) continue;
        // For an unknown model, no value word is read. "fanstop" is refused and every other table
        // word returns CMD_OK.
        if (c->model > kCondModelLast) {
            // A model of no known kind: nothing of it is stored.
            if (w.field0s == &C::intFanStopPoint) return CMD_BAD_VALUE;
            return CMD_OK;
        }
        const bool m1 = c->model == 1;
        const long low = m1 ? w.low1 : w.low0;
        const long high = m1 ? w.high1 : w.high0;
        // Only "fanstop" on model 1 has low above high, so it is refused before its value word is
        // read.
        if (low > high) return CMD_BAD_VALUE;  // no such setting on this model
        // Both models take whole numbers in their ranges. Model 1 then stores tenths: "heatstop
        // -5" stores -50 in temp_low.
        const int rc = nextDec(low, high, &v);
        if (rc != CMD_OK) return rc;
        if (!m1 && w.field0s) c->*w.field0s = static_cast<int8_t>(v);
        if (!m1 && w.field0u) c->*w.field0u = static_cast<uint8_t>(v);
        if (m1 && w.field1u) c->*w.field1u = static_cast<uint16_t>(v * 10);
        if (m1 && w.field1b) c->*w.field1b = static_cast<uint8_t>(v * 10);
        if (m1 && w.field1s) c->*w.field1s = static_cast<int16_t>(v * 10);
        return CMD_OK;
    }
    return CMD_BAD_VALUE;
}

// Models other than 0 and 1 show only address and model.
void conditionerView(OutputBuffer* ob, const ConditionerConfig_t& c)
{
    outputBufferPrintf(ob, "  Address:  0x%02X\n  Model:    %d\n", c.address, c.model);
    if (c.model == 0) {
        outputBufferPrintf(ob,
                           "  Enable:                           %s\n  Cooling Hysteresis:               %d\n"
                           "  Cooling Stop Point:               %d\n  Heating Hysteresis:               %d\n"
                           "  Heating Stop Point:               %d\n  Internal Fan Stop Point:          %d\n",
                           onOff(c.onOff), c.coolingHyst, c.coolingStopPoint, c.heatingHyst, c.heatingStopPoint,
                           c.intFanStopPoint);
    } else if (c.model == 1) {
        // Model 1 keeps tenths, printed divided by ten: temp_high 250 shows as 25.00.
        outputBufferPrintf(ob,
                           "  Enable:                           %s\n  High Temperature Setpoint:        %0.2f\n"
                           "  Low Temperature Setpoint:         %0.2f\n  Temperature Setpoint:             %0.2f\n"
                           "  Temperature Sensitivity Setpoint: %0.2f\n  High Humidity Setpoint:           %0.2f\n"
                           "  Low Humidity Setpoint:            %0.2f\n  Humidity Setpoint:                %0.2f\n"
                           "  Humidity Sensitivity Setpoint:    %0.2f\n",
                           onOff(c.turn_on), c.temp_high / 10.0, c.temp_low / 10.0, c.temp_set / 10.0,
                           c.temp_sens_set / 10.0, c.hum_high / 10.0, c.hum_low / 10.0, c.hum_set / 10.0,
                           c.hum_sens_set / 10.0);
    }
}

namespace {

// The comparison is exact and case-sensitive. An unknown name gives -1, which the caller turns
// into CMD_UNKNOWN_ARG.
int sensorIndex(const char* name)
{
    int found = -1;
    for (int s = 0; s < kSensorCount; ++s)
        if (std::strcmp(name, kSensorNames[s]) == 0) found = s;
    return found;
}

// The priority of sensor s becomes p; the other sensor that held p takes
// s's old one, so a set of distinct priorities stays one.
void priorityExchange(ThermostatConfig_t* t, int s, uint8_t p)
{
    // Worked case: with prio {0,1,2,3}, giving TH (s=2) priority 0 moves sensor 0 to TH's old 2,
    // which results in {2,1,0,3}.
    const uint8_t old = t->sensorPrio[s];
    t->sensorPrio[s] = p;
    // Sensor 0 is checked apart from the others so the loop can start at 1. Only the first other
    // holder of p is swapped.
    if (s != 0 && t->sensorPrio[0] == p) {
        t->sensorPrio[0] = old;
        return;
    }
    for (int k = 1; k < kSensorCount; ++k) {
        if (k != s && t->sensorPrio[k] == p) {
            t->sensorPrio[k] = old;
            return;
        }
    }
}

// Accepted forms are "ext T1|T2|none", "<sensor> on|off" and "<sensor> prio N".
int thermostatSensorsSet(ThermostatConfig_t* t)
{
    Word which;
    if (which.next()[0] == '\0') return CMD_ARG_MISSING;
    // "ext" is tested before the sensor names. Only T1 and T2 can be chosen as the external
    // sensor.
    if (which.is("ext")) {
        Word sensor;
        if (sensor.next()[0] == '\0') return CMD_ARG_MISSING;
        if (sensor.is("T1"))
            t->sensorExt = 0;
        else if (sensor.is("T2"))
            t->sensorExt = 1;
        else if (sensor.is("none"))
            t->sensorExt = kSensorExtNone;
        else
            return CMD_UNKNOWN_ARG;
        return CMD_OK;
    }
    const int s = sensorIndex(which.text);
    if (s < 0) return CMD_UNKNOWN_ARG;
    Word what;
    if (what.next()[0] == '\0') return CMD_ARG_MISSING;
    const int on = onOffWord(what.text);
    if (on >= 0) {
        // "TH on" sets bit 0x04 and "TH off" clears it; the other bits are kept.
        if (on)
            t->sensorsEnabled |= static_cast<uint8_t>(1u << s);
        else
            t->sensorsEnabled &= static_cast<uint8_t>(~(1u << s));
        return CMD_OK;
    }
    if (!what.is("prio")) return CMD_UNKNOWN_ARG;
    long p = 0;
    // The user types priorities 1..4, and they are stored 0..3: "prio 1" stores 0. The view prints
    // the stored number.
    const int rc = nextDec(1, kSensorCount, &p);
    if (rc == CMD_OK) priorityExchange(t, s, static_cast<uint8_t>(p - 1));
    return rc;
}

// A word pair that sets one tenths field: "temp max" ...
struct StatPair {
    const char* first;
    const char* second;
    // Limits are in the units the user types (degrees or percent), checked before conversion to
    // tenths.
    float low, high;
    // Each row sets exactly one of the two pointers: field for a signed value, ufield for an
    // unsigned one.
    int16_t ThermostatConfig_t::*field;
    uint16_t ThermostatConfig_t::*ufield;
};
using S = ThermostatConfig_t;
// Pairs are matched by both words. "otp hyst" is the only unsigned field.
const StatPair kStatPairs[] = {
    {"temp", "max", -40, 60, &S::tempMax, nullptr},
    {"temp", "min", -40, 60, &S::tempMin, nullptr},
    {"humidity", "hyst", 1, 80, &S::humidHyst, nullptr},
    {"humidity", "max", 10, 90, &S::humidMax, nullptr},
    {"humidity", "alarm", 0, 100, &S::humidAlarm, nullptr},
    {"otp", "level", 0, 60, &S::otpLevel, nullptr},
    {"otp", "hyst", 1, 10, nullptr, &S::otpHyst},
    {"coldstart", "level", -40, 60, &S::coldStartLevel, nullptr},
    {"fan", "hyst", 1, 60, &S::fanHyst, nullptr},
    {"heat", "hyst", 1, 10, &S::heatHyst, nullptr},
};

}  // namespace

int thermostatSettingsSet(ThermostatConfig_t* t, const char* word)
{
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        const int rc = nextDec(kAddressLow, kAddressHigh, &v);
        if (rc == CMD_OK) t->address = static_cast<uint8_t>(v);
        return rc;
    }
    if (std::strcmp(word, "relaysw") == 0) {
        // The relay switch time takes 0..600 and is stored as typed, not in tenths.
        const int rc = nextDec(0, 600, &v);
        if (rc == CMD_OK) t->relayMinSwTime = static_cast<uint16_t>(v);
        return rc;
    }
    if (std::strcmp(word, "sensors") == 0) return thermostatSensorsSet(t);
    bool known = false;
    // The first word must begin some pair. Otherwise CMD_UNKNOWN_ARG is returned before the second
    // word is read.
    for (const StatPair& p : kStatPairs) known = known || std::strcmp(word, p.first) == 0;
    if (!known) return CMD_UNKNOWN_ARG;
    Word second;
    if (second.next()[0] == '\0') return CMD_ARG_MISSING;
    // "otp" and "coldstart" also take on/off as their second word. Any other second word goes on
    // to the table: "otp level 45" stores 450.
    if (std::strcmp(word, "otp") == 0 || std::strcmp(word, "coldstart") == 0) {
        const int on = onOffWord(second.text);
        if (on >= 0) {
            (std::strcmp(word, "otp") == 0 ? t->otpEnabled : t->coldStartEnabled) = static_cast<uint8_t>(on);
            return CMD_OK;
        }
    }
    // A known first word with an unmatched second word ends in CMD_UNKNOWN_ARG.
    for (const StatPair& p : kStatPairs) {
        if (std::strcmp(word, p.first) != 0 || !second.is(p.second)) continue;
        // The third word is read here: "temp max 23.45" stores 234 in tempMax.
        const int rc = nextTenths(p.low, p.high, &v);
        if (rc != CMD_OK) return rc;
        if (p.field)
            t->*p.field = static_cast<int16_t>(v);
        else
            t->*p.ufield = static_cast<uint16_t>(v);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

void thermostatView(OutputBuffer* ob, const ThermostatConfig_t& t)
{
    // The longest list, "T1, T2, TH, INT", is 15 characters plus NUL, which fills the 16 bytes
    // exactly.
    char enabled[16] = {};
    for (int s = 0; s < kSensorCount; ++s) {
        if (!(t.sensorsEnabled & (1u << s))) continue;
        // Each strncat is limited to the room left, so the buffer always stays NUL-terminated.
        if (enabled[0]) std::strncat(enabled, ", ", sizeof enabled - std::strlen(enabled) - 1);
        std::strncat(enabled, kSensorNames[s], sizeof enabled - std::strlen(enabled) - 1);
    }
    if (!enabled[0]) std::strcpy(enabled, "none");
    const char* ext = t.sensorExt == 0 ? "T1" : t.sensorExt == 1 ? "T2" : "none";
    // Tenths fields are printed divided by ten. Priorities are printed as stored (0..3).
    outputBufferPrintf(ob,
                       "  Address:      0x%02X\n  Enable:       %s\n  Temperature max level:   %0.2f\n"
                       "  Temperature min level:   %0.2f\n  Humidity hysteresis:     %0.2f\n"
                       "  Humidity max level:      %0.2f\n  Humidity alarm level:    %0.2f\n"
                       "  T1 sensor priority:      %hhu\n  T2 sensor priority:      %hhu\n"
                       "  TH sensor priority:      %hhu\n  INT sensor priority:     %hhu\n"
                       "  External sensor:         %s\n  Sensors enabled:         %s\n"
                       "  Relay min switch time:   %u\n  Overheat protection enabled:    %s\n"
                       "  Overheat protection level:      %0.2f\n  Overheat protection hysteresis: %0.2f\n"
                       "  Cold start enabled:      %s\n  Cold start level:        %0.2f\n"
                       "  Fan hysteresis:          %0.2f\n  Heating hysteresis:      %0.2f\n",
                       t.address, onOff(t.onOff), t.tempMax / 10.0, t.tempMin / 10.0, t.humidHyst / 10.0,
                       t.humidMax / 10.0, t.humidAlarm / 10.0, t.sensorPrio[0], t.sensorPrio[1], t.sensorPrio[2],
                       t.sensorPrio[3], ext, enabled, static_cast<unsigned>(t.relayMinSwTime), onOff(t.otpEnabled),
                       t.otpLevel / 10.0, t.otpHyst / 10.0, onOff(t.coldStartEnabled), t.coldStartLevel / 10.0,
                       t.fanHyst / 10.0, t.heatHyst / 10.0);
}

}  // namespace devtpl
