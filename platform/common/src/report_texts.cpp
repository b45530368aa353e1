// Messages (English and Russian) and measurement texts of the report entries.
#include <cstring>

#include "pdu/ats.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "report_reader.h"

using reportreader::TextOut;

namespace {

// One state's text in both languages; an entry with a null English text is a gap that pick treats
// as unknown.
struct Message {
    const char* en;
    const char* ru;
};

const Message kUnknownState{"Unknown state", "Неизвестное состояние"};

// Looks a code up in a fixed table and picks the language: only LANG_RU gives Russian, and any
// other lang value gives English.
template <size_t N>
const char* pick(const Message (&table)[N], int lang, uint32_t code)
{
    // Codes at or past N, and the gaps, fall back: in the 24-entry device table, code 20 or 24
    // gives Unknown state, while code 23 gives Door broken.
    const Message& m = code < N && table[code].en ? table[code] : kUnknownState;
    return lang == LANG_RU ? m.ru : m.en;
}

// DeviceState_t
const Message kDeviceStates[] = {
    {"Normal", "Норма"},
    {"No connection", "Нет связи"},
    {"Waiting for connection", "Ожидание связи"},
    {"Alarm", "Авария"},
    {"Serial line is busy", "Линия занята"},
    {"Heating", "Обогрев"},
    {"Cooling", "Охлаждение"},
    {"On", "Включен"},
    {"Off", "Выключен"},
    {"Water detected", "Обнаружена протечка"},
    {"No water", "Протечки нет"},
    {"Closed, locked", "Закрыто, заблокировано"},
    {"Open, locked", "Открыто, заблокировано"},
    {"Closed, unlocked", "Закрыто, разблокировано"},
    {"Open, unlocked", "Открыто, разблокировано"},
    {"No data yet", "Нет данных"},
    {"Low temperature warning", "Низкая температура"},
    {"Low temperature alarm", "Критически низкая температура"},
    {"High temperature warning", "Высокая температура"},
    {"High temperature alarm", "Критически высокая температура"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"No data from script", "Нет данных от скрипта"},
    {"Door broken", "Дверь взломана"},
};

// OnboardState_t
const Message kOnboardStates[] = {
    {"Hit detected", "Обнаружен удар"},
    {"Normal", "Норма"},
};

// DinState_t
const Message kDinStates[] = {
    {"No connection", "Нет связи"},
    {"No fire", "Нет пожара"},
    {"Fire", "Пожар"},
    {"Motion detected", "Обнаружено движение"},
    {"No motion", "Нет движения"},
    {"No water", "Протечки нет"},
    {"Water detected", "Обнаружена протечка"},
    {"Closed", "Закрыто"},
    {"Open", "Открыто"},
    {"Active", "Активен"},
    {"Inactive", "Неактивен"},
    {"Alarm level", "Аварийный уровень"},
    {"Warning level", "Предупредительный уровень"},
    {"Normal", "Норма"},
    {"Not evaluated", "Не определено"},
};

// AinState_t
const Message kAinStates[] = {
    {"Open circuit", "Обрыв линии"},
    {"Out of range", "Выход за пределы диапазона"},
    {"No power", "Нет питания"},
    {"Normal", "Норма"},
    {"Smoke detected", "Обнаружен дым"},
    {"No water", "Протечки нет"},
    {"Water detected", "Обнаружена протечка"},
    {"Closed", "Закрыто"},
    {"Open", "Открыто"},
    {"Inactive", "Неактивен"},
    {"Active", "Активен"},
    {"Not supported", "Не поддерживается"},
};

// Internal transfer switch, by active line (AtsActiveLine_t), then alarm.
const Message kAtsLines[] = {
    {"Unknown", "Неизвестно"},
    {"No line active", "Нет активной линии"},
    {"Line A active", "Работа от линии A"},
    {"Line B active", "Работа от линии B"},
};
// Shown instead of the active line whenever any ATS alarm flag is set.
const Message kAtsAlarm{"Alarm", "Авария"};

const char* onOff(uint8_t v) { return v ? "on" : "off"; }

// Shared by the internal and external ATS texts: voltages as whole numbers, frequency and current
// to one decimal, e.g. "A 230 V 50.0 Hz, B 0 V 0.0 Hz, 4.2 A"; returns the length kept.
size_t atsStateText(const AtsState& s, char* buf, size_t size)
{
    return TextOut(buf, size)
        .add("A %u V %.1f Hz, B %u V %.1f Hz, %.1f A", s.a_voltage, static_cast<double>(s.a_freq), s.b_voltage,
             static_cast<double>(s.b_freq), static_cast<double>(s.output_current))
        .done();
}

// Turns a reading held in tenths into units: 215 gives 21.5.
double tenths(int32_t v) { return v / 10.0; }

}  // namespace

// ---------------------------------------------------------------------------
// Messages.

const char* extdevMessageGet(int lang, uint32_t state) { return pick(kDeviceStates, lang, state); }
// Each table is indexed by the raw code, so its entries must stay in the order of the enum named
// above it.
const char* inputsOnboardMessageGet(int lang, uint32_t state) { return pick(kOnboardStates, lang, state); }
const char* inputsDinMessageGet(int lang, uint32_t state) { return pick(kDinStates, lang, state); }
const char* inputsAinMessageGet(int lang, uint32_t state) { return pick(kAinStates, lang, state); }

// A gone device or null state reads as lost; otherwise any set alarm flag outranks the line, and
// the active line indexes kAtsLines, so a value past its four entries gives Unknown state.
const char* internalAtsMsgGet(uint8_t isGone, const AtsState* state, int lang)
{
    if (isGone || !state) {
        return extdevMessageGet(lang, DEVICE_STATE_LOST);
    }
    if (state->alarmFlags != 0) {
        return lang == LANG_RU ? kAtsAlarm.ru : kAtsAlarm.en;
    }
    return pick(kAtsLines, lang, state->activeLine);
}

// A null sensor reads as lost; HTS-1 sensors take their text from the DinState table by thState,
// and every other template takes it from the device-state table by tempState.
const char* doorhubSensorMsgGet(int lang, const DoorhubReportSensor* sensor)
{
    if (!sensor) {
        return extdevMessageGet(lang, DEVICE_STATE_LOST);
    }
    if (sensor->sensorTemplate == DOORHUB_SENSOR_HTS1) {
        return inputsDinMessageGet(lang, sensor->thState);
    }
    return extdevMessageGet(lang, sensor->tempState);
}

const char* atsActiveLineToStr(uint32_t activeLine)
{
    switch (activeLine) {
    case ATS_ACTIVE_LINE_A: return "A";
    case ATS_ACTIVE_LINE_B: return "B";
    case ATS_ACTIVE_LINE_NONE: return "None";
    default: return "Unknown";
    }
}

const char* atsPriorLineToStr(uint32_t priorLine)
{
    switch (priorLine) {
    case ATS_PRIORITY_LINE_A: return "A";
    case ATS_PRIORITY_LINE_B: return "B";
    case ATS_PRIORITY_NONE: return "Auto";
    default: return "Unknown";
    }
}

const char* doorhubSensorTemplateToString(uint32_t sensorTemplate)
{
    switch (sensorTemplate) {
    case DOORHUB_SENSOR_HTS1: return "HTS-1";
    case DOORHUB_SENSOR_TS1: return "TS-1";
    case DOORHUB_SENSOR_NTC: return "NTC";
    default: return "UNKNOWN";
    }
}

const char* rfidCardTypeToStr(uint32_t type)
{
    static const char* const names[] = {"none", "mifare_classic", "mifare_plus", "em_marine", "hid_prox"};
    // Types past the last name print as none, the same text as type 0.
    return type < sizeof names / sizeof names[0] ? names[type] : "none";
}

// ---------------------------------------------------------------------------
// Measurements.

size_t inputsOnboardMeasureGet(const InputsReportOnboard*, char* buf, size_t size, int)
{
    // The hit detector has no value beyond its state.
    return TextOut(buf, size).done();
}

// Any nonzero level prints 1; the trailing int is ignored.
size_t inputsDinRawMeasureGet(char* buf, size_t size, uint8_t level, int)
{
    return TextOut(buf, size).add("%u", level ? 1u : 0u).done();
}

// Temperature to one decimal, humidity rounded to a whole percent: 21.46 and 40.6 give 21.5°C 41%.
// The degree sign is two bytes, which TextOut never splits when it cuts.
size_t inputsHts1RawMeasureGet(char* buf, size_t size, int, float temperature, float humidity)
{
    return TextOut(buf, size)
        .add("%.1f°C %.0f%%", static_cast<double>(temperature), static_cast<double>(humidity))
        .done();
}

// With no reading per dinReportHasReading the text is empty; HTS-1 inputs show temperature and
// humidity, every other type shows its 0/1 level, and flag is only passed on.
size_t inputsDinMeasureGet(const InputsReportDin* entry, char* buf, size_t size, int flag)
{
    if (!dinReportHasReading(entry)) {
        return TextOut(buf, size).done();
    }
    if (entry->type == INPUT_DIN_TYPE_HTS1) {
        return inputsHts1RawMeasureGet(buf, size, flag, entry->value.hts1.temperature, entry->value.hts1.humidity);
    }
    return inputsDinRawMeasureGet(buf, size, entry->value.level, flag);
}

// A null entry gives empty text; otherwise the value in mA to one decimal.
size_t inputsAinMeasureGet(const InputsReportAin* entry, char* buf, size_t size, int)
{
    if (!entry) {
        return TextOut(buf, size).done();
    }
    return TextOut(buf, size).add("%.1f mA", static_cast<double>(entry->value)).done();
}

// Empty text in the same gone or null case where internalAtsMsgGet reports the device lost.
size_t internalAtsMsrGet(uint8_t isGone, const AtsState* state, char* buf, size_t size)
{
    if (isGone || !state) {
        return TextOut(buf, size).done();
    }
    return atsStateText(*state, buf, size);
}

size_t doorhubSensorMsrGet(const DoorhubReportSensor* sensor, char* buf, size_t size)
{
    TextOut out(buf, size);
    // Lost sensors print nothing; below, HTS-1 humidity prints as the stored whole number, NTC and
    // TS-1 show temperature only, and other templates stay empty.
    if (!sensor || sensor->lost) {
        return out.done();
    }
    switch (sensor->sensorTemplate) {
    case DOORHUB_SENSOR_HTS1: out.add("%.1f°C %u%%", static_cast<double>(sensor->temp), sensor->humid); break;
    case DOORHUB_SENSOR_NTC:
    case DOORHUB_SENSOR_TS1: out.add("%.1f°C", static_cast<double>(sensor->temp)); break;
    default: break;
    }
    return out.done();
}

// Builds one device's reading text; out has already emptied buf (when size is nonzero), so a
// device with no readings per extdevHasReadings returns 0.
size_t extdevMeasureGet(const ExtdevReportEntry* entry, char* buf, size_t size, int)
{
    TextOut out(buf, size);
    if (!extdevHasReadings(entry)) {
        return out.done();
    }
    const ExtdevReportTypePart& p = entry->part;
    switch (entry->type) {
    case DEVICE_TYPE_THERMOMETER:
        // A thermometer whose state says its temperature was not read keeps the empty text.
        if (entry->state != DEVICE_STATE_TEMP_NOT_READ) {
            out.add("%.1f°C", static_cast<double>(p.thermometer.temperature));
        }
        break;
    case DEVICE_TYPE_CONDITIONER: {
        const ConditionerReport_t& c = p.conditioner;
        // Model 0 prints three tenths temperatures and the four flags as one digit string, e.g.
        // 1010; model 1 prints return and supply air in tenths and humidity; other models print
        // nothing.
        if (c.model == 0) {
            out.add("In %.1f°C, Cond %.1f°C, Evap %.1f°C, Flags %u%u%u%u", tenths(c.temp0500), tenths(c.temp0502),
                    tenths(c.temp0503), c.statusFlags[0] ? 1u : 0u, c.statusFlags[1] ? 1u : 0u,
                    c.statusFlags[2] ? 1u : 0u, c.statusFlags[3] ? 1u : 0u);
        } else if (c.model == 1) {
            out.add("Return %.1f°C, Supply %.1f°C, %.1f%%RH", tenths(c.returnAirTemp), tenths(c.supplyAirTemp),
                    tenths(c.returnAirHum));
        }
        break;
    }
    case DEVICE_TYPE_THERMOSTAT: {
        const ThermostatReport_t& t = p.thermostat;
        out.add("T1 %.1f°C, T2 %.1f°C, TH %.1f°C/%.0f%%, Int %.1f°C", static_cast<double>(t.t1),
                static_cast<double>(t.t2), static_cast<double>(t.thTemp), static_cast<double>(t.thHumid),
                static_cast<double>(t.intTemp));
        // Each add appends after the text so far; once the buffer is full, later adds are dropped,
        // so the fan and heater part may be lost.
        if (t.extConfigured) {
            out.add(", Ext %.1f°C", static_cast<double>(t.extTemp));
        }
        out.add(", Fan %s, Heater %s, Active %s", onOff(t.relay1), onOff(t.relay2), onOff(t.relay3));
        break;
    }
    // These two return their own helper's length rather than out's; atsStateText restarts buf from
    // its first byte.
    case DEVICE_TYPE_ATS: return atsStateText(p.ats.state, buf, size);
    case DEVICE_TYPE_SCRIPT: return deviceMpydevGetMeasure(entry, buf, size);
    default:
        // Energy meters, card locks, flood sensors, expanders and door hubs
        // have no value of their own: their state says it.
        break;
    }
    return out.done();
}
