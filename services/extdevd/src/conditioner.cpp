// Air-conditioner driver (type 2): two models with unrelated register maps
// (holding registers, read with function 3, written with function 16).
// Every pass reads measurements, flags, alarms and settings and writes each
// setting block that differs from the configured values; a conditioner new
// in the settings is only read, and its own settings become the settings.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "core.h"
#include "drivers.h"
#include "framework.h"
#include "pdu/log.h"

namespace extdevd {

namespace {

// Modbus function codes for the task tables in addTasks: 3 reads a block of holding registers and
// 16 writes one as a block.
constexpr uint32_t kFnReadHolding = 3;
constexpr uint32_t kFnWriteMultiple = 16;
// Longest text that push keeps from a message. Longer texts are cut to 99 characters, or to the
// size of the message buffer if that is smaller.
constexpr int kMessageMax = 99;
constexpr uint16_t kValueMissing = 0x7FFF;  // model 1: no measurement
// Low-byte codes of the model 1 on/off register: 0x15 reads as on (1) and 0x17 as off (0). Any
// other code reads as kOnOffOther, and m1OnOffWrite writes one of these two codes back.
constexpr uint16_t kOnCode1 = 0x15, kOffCode1 = 0x17;
constexpr uint8_t kOnOffOther = 255;

// One alarm: its register and the texts for raise and clear. The entry's position in its table is
// the bit it owns in the model's alarm word.
struct AlarmText {
    uint16_t reg;
    const char* raised;
    const char* cleared;
};

// Model 0: bit b is taken from register kAlarms0[b].reg within the 24 registers that m0Alarms
// reads from 0x0600. Every reg here must therefore stay in 0x0600..0x0617.
constexpr AlarmText kAlarms0[16] = {
    {0x0600, "High Temp. alarm", "High Temp. no alarm"},
    {0x0601, "Low Temp. alarm", "Low Temp. no alarm"},
    {0x0602, "High humidity alarm", "High humidity no alarm"},
    {0x0603, "Low humidity alarm", "Low humidity no alarm"},
    {0x0606, "Evaporator Temp.sensor alarm", "Evaporator Temp.sensor no alarm"},
    {0x0608, "Condenser Temp.sensor alarm", "Condenser Temp.sensor no alarm"},
    {0x0609, "Indoor Temp.sensor alarm", "Indoor Temp.sensor no alarm"},
    {0x060B, "Humidity sensor alarm", "Humidity sensor no alarm"},
    {0x060C, "Internal fan alarm", "Internal fan no alarm"},
    {0x060D, "External fan alarm", "External fan no alarm"},
    {0x060E, "Compressor alarm", "Compressor no alarm"},
    {0x060F, "Heater alarm", "Heater no alarm"},
    {0x0611, "HP. alarm", "HP. no alarm"},
    {0x0612, "LP. alarm", "LP. no alarm"},
    {0x0616, "HP.lock alarm", "HP.lock no alarm"},
    {0x0617, "LP.lock alarm", "LP.lock no alarm"},
};

// Model 1: only the texts are used. The bits are placed by the m1Alarm tasks in addTasks, whose
// start registers and bit numbers follow this order. For example, the task at 0x051D with three
// registers sets bits 7..9, which are the entries for 0x051D..0x051F here. Reordering either list
// shifts the texts.
constexpr AlarmText kAlarms1[32] = {
    {0x0500, "High temperature alarm", "High temperature no alarm"},
    {0x0501, "Low temperature alarm", "Low temperature no alarm"},
    {0x0502, "High humidity alarm", "High humidity no alarm"},
    {0x0503, "Low humidity alarm", "Low humidity no alarm"},
    {0x0504, "Return air temperature sensor fail alarm", "Return air temperature sensor fail no alarm"},
    {0x0507, "Supply air temperature sensor fail alarm", "Supply air temperature sensor fail no alarm"},
    {0x050A, "Humidity sensor fail alarm", "Humidity sensor fail no alarm"},
    {0x051D, "Water leak alarm", "Water leak no alarm"},
    {0x051E, "AC overvoltage alarm", "AC overvoltage no alarm"},
    {0x051F, "AC undervoltage alarm", "AC undervoltage no alarm"},
    {0x0529, "High compressor discharge pressure alarm", "High compressor discharge pressure no alarm"},
    {0x052A, "Low compressor suction pressure alarm", "Low compressor suction pressure no alarm"},
    {0x052D, "High compres.discharge press.locked alarm", "High compres.discharge press.locked no alarm"},
    {0x052F, "Low compres.suction press. locked alarm", "Low compres.suction press.locked no alarm"},
    {0x0531, "High discharge temperature alarm", "High discharge temperature no alarm"},
    {0x0533, "High discharge temperature locked alarm", "High discharge temperature locked no alarm"},
    {0x0535, "Evaporator frosting alarm", "Evaporator frosting no alarm"},
    {0x0537, "Lack of cooling capacity alarm", "Lack of cooling capacity no alarm"},
    {0x0539, "System short cycle alarm", "System short cycle no alarm"},
    {0x054B, "Condenser temperature sensor fail alarm", "Condenser temperature sensor fail no alarm"},
    {0x054D, "Suction temperature sensor fail alarm", "Suction temperature sensor fail no alarm"},
    {0x054F, "Discharge temperature sensor fail alarm", "Discharge temperature sensor fail no alarm"},
    {0x0551, "Low suction pressure sensor fail alarm", "Low suction pressure sensor fail no alarm"},
    {0x0553, "Condenser pressure sensor fail alarm", "Condenser pressure sensor fail no alarm"},
    {0x0560, "Low suction superheat alarm", "Low suction superheat no alarm"},
    {0x0569, "Inverter overcurrent alarm", "Inverter overcurrent no alarm"},
    {0x056A, "Inverter overtemperature alarm", "Inverter overtemperature no alarm"},
    {0x056B, "Inverter overvoltage alarm", "Inverter overvoltage no alarm"},
    {0x056C, "Inverter undervoltage alarm", "Inverter undervoltage no alarm"},
    {0x056D, "Inverter phaseloss alarm", "Inverter phaseloss no alarm"},
    {0x056E, "Inverter fail alarm", "Inverter fail no alarm"},
    {0x056F, "Internal communication fail alarm", "Internal communication fail no alarm"},
};

// init stores the DeviceRuntime in each handle's user field, so every callback reaches the runtime
// and its conditioner part from the handle alone.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }
ConditionerRuntime& partOf(MbDevice* m) { return deviceOf(m)->typeData.conditioner; }

// A read answer starts with a byte count. That count must equal both the bytes that follow it and
// two bytes per requested register. For 4 registers, data[0] must be 8 and length must be 9. The
// read callbacks ignore any other answer and keep their stored values.
bool answerOk(const uint8_t* data, int length, int registers)
{
    return length >= 1 && data[0] == length - 1 && data[0] == 2 * registers;
}

// Register k of an answer, after the count byte: register 0 is at bytes 1-2 and register k at
// bytes 1+2k and 2+2k.
uint16_t regAt(const uint8_t* data, int k) { return mbReadU16(data + 1 + 2 * k); }
int16_t signedAt(const uint8_t* data, int k) { return (int16_t)regAt(data, k); }

// Model 0 counts any low byte; model 1 takes a space (0x20) as none too.
bool alarm0(uint16_t v) { return (v & 0xFF) != 0; }
bool alarm1(uint16_t v) { return (v & 0xFF) != 0 && (v & 0xFF) != 0x20; }

// Queues a message on the conditioner's own list. poll flushes that list after its exchange.
// trapMail sets the trap and mail flags together.
void push(ConditionerRuntime& c, const char* text, bool trapMail)
{
    DeviceLogMessage m{};
    m.trap = trapMail ? 1 : 0;
    m.mail = trapMail ? 1 : 0;
    std::snprintf(m.text, sizeof m.text, "%.*s", kMessageMax, text);
    logMessagePush(&c.messages, &m);
}

// Records a setting write as the value read and the value about to be written. It does this only
// under extended logging and never as trap or mail.
void writeLog(ConditionerRuntime& c, const char* name, uint16_t reg, int read, int wanted)
{
    if (!extendedLogEnabled()) return;
    char text[128];
    std::snprintf(text, sizeof text, "Write %.40s (0x%04X): %d -> %d", name, reg, read, wanted);
    push(c, text, false);
}

// Copies one model's values into the report. Each of the four status flag bits becomes its own 0/1
// entry. Model 0 reports zero alarms when withAlarms is false. Model 1 always includes its alarms.
// For any other model only the model number is set.
void fillReport(ExtdevReportEntry* e, const ConditionerRuntime& c, bool withAlarms)
{
    ConditionerReport_t& r = e->part.conditioner;
    r.model = (uint8_t)c.model;
    if (c.model == 0) {
        const ConditionerModel0& m = c.m0;
        r.alarms = withAlarms ? m.alarms : 0;
        r.temp0500 = m.temp0500;
        r.temp0502 = m.temp0502;
        r.temp0503 = m.temp0503;
        r.value0504 = m.value0504;
        for (int i = 0; i < 4; ++i) r.statusFlags[i] = (m.statusFlags >> i) & 1;
    } else if (c.model == 1) {
        const ConditionerModel1& m = c.m1;
        r.alarms = m.alarms;
        r.returnAirTemp = m.returnAirTemp;
        r.supplyAirTemp = m.supplyAirTemp;
        r.returnAirHum = m.returnAirHum;
        for (int i = 0; i < 4; ++i) r.statusFlags[i] = (m.statusFlags >> i) & 1;
    }
}

// Measurement text of a scratch entry, as the event texts append it.
void measureText(const ConditionerRuntime& c, bool withAlarms, char* out, size_t size)
{
    // The scratch entry is marked normal and typed as a conditioner, so extdevMeasureGet formats
    // the values as it would for a live report. out starts empty.
    ExtdevReportEntry e{};
    e.type = DEVICE_TYPE_CONDITIONER;
    e.state = DEVICE_STATE_NORMAL;
    fillReport(&e, c, withAlarms);
    out[0] = '\0';
    extdevMeasureGet(&e, out, size, 0);
}

// Emits one trap-and-mail message per changed bit, with the raise or clear text chosen by the new
// bit. Example: old 0x0001, new 0x0004 gives changed 0x0005, so bit 0 sends "High Temp. no alarm"
// and bit 2 sends "High humidity alarm". Model 0 walks 16 bits and model 1 walks 32.
void alarmMessages(ConditionerRuntime& c, uint32_t oldWord, uint32_t newWord)
{
    const bool model0 = c.model == 0;
    const int bits = model0 ? 16 : 32;
    uint32_t changed = oldWord ^ newWord;
    char measure[129] = "";
    // Only model 0, under extended logging, appends its measurements, built without the alarm
    // word. Otherwise measure stays empty and each line holds just the alarm text.
    if (model0 && extendedLogEnabled()) measureText(c, false, measure, sizeof measure);
    for (int b = 0; b < bits; ++b) {
        if (!((changed >> b) & 1)) continue;
        const AlarmText& a = model0 ? kAlarms0[b] : kAlarms1[b];
        const char* text = ((newWord >> b) & 1) ? a.raised : a.cleared;
        char line[160];
        if (measure[0] != '\0')
            std::snprintf(line, sizeof line, "%s, %s", text, measure);
        else
            std::snprintf(line, sizeof line, "%s", text);
        push(c, line, true);
    }
}

// Writes the model 0 settings to syslog, tagged with the event mark, the device name and a label
// that says where they came from. It does nothing unless extended logging is on.
void configLog(const DeviceRuntime* d, const char* label, uint8_t address, const ConditionerModel0Config& cfg)
{
    if (!extendedLogEnabled()) return;
    char name[21];
    syslog(LOG_INFO,
           "%s %s: %s {addr:%u,onOff:%u,coolingStopPoint:%dC,coolingHyst:%uC,heatingStopPoint:%dC,heatingHyst:%uC,"
           "intFanStopPoint:%dC}",
           PDU_EVENT_MARK, deviceDisplayName(d, name), label, address, cfg.onOff, cfg.coolingStopPoint, cfg.coolingHyst,
           cfg.heatingStopPoint, cfg.heatingHyst, cfg.intFanStopPoint);
}

// ---- model 0 tasks ----

int m0Flags(MbDevice* m, uint8_t* data, int length)
{
    // Reads four registers from 0x0101; bit 0 of register i becomes flag bit i.
    if (!answerOk(data, length, 4)) return 1;
    ConditionerRuntime& c = partOf(m);
    uint8_t flags = 0;
    for (int i = 0; i < 4; ++i) flags |= (uint8_t)((regAt(data, i) & 1) << i);
    // A change of flags, or a state never logged yet, marks the state for m0Measures. That task
    // comes after this one in tasks0, so the state is logged with this pass's measurements.
    if (flags != c.m0.statusFlags || !c.m0.stateLogged) c.m0.stateChanged = 1;
    c.m0.statusFlags = flags;
    return 1;
}

int m0Measures(MbDevice* m, uint8_t* data, int length)
{
    // Five registers from 0x0500. Register 0x0501 (index 1) is skipped, and 0x0504 is kept
    // unsigned.
    if (!answerOk(data, length, 5)) return 1;
    ConditionerRuntime& c = partOf(m);
    c.m0.temp0500 = signedAt(data, 0);
    c.m0.temp0502 = signedAt(data, 2);
    c.m0.temp0503 = signedAt(data, 3);
    c.m0.value0504 = regAt(data, 4);
    // Without extended logging, stateChanged stays set, so the state is logged on the first pass
    // after logging is turned on. The first message says "State" and later ones say "State
    // changed".
    if (c.m0.stateChanged && extendedLogEnabled()) {
        char measure[129];
        measureText(c, true, measure, sizeof measure);
        char text[100];
        std::snprintf(text, sizeof text, "%s: %s", c.m0.stateLogged ? "State changed" : "State", measure);
        push(c, text, false);
        c.m0.stateLogged = 1;
        c.m0.stateChanged = 0;
    }
    return 1;
}

int m0Alarms(MbDevice* m, uint8_t* data, int length)
{
    // 24 registers from 0x0600 cover every register in kAlarms0. For example, bit 12 (0x0611)
    // reads offset 17.
    if (!answerOk(data, length, 24)) return 1;
    ConditionerRuntime& c = partOf(m);
    uint16_t word = 0;
    for (int b = 0; b < 16; ++b)
        if (alarm0(regAt(data, kAlarms0[b].reg - 0x0600))) word |= (uint16_t)(1u << b);
    // Messages go out only when the word changes, and they compare against the word last stored.
    if (word != c.m0.alarms) {
        uint16_t old = c.m0.alarms;
        c.m0.alarms = word;
        alarmMessages(c, old, word);
    }
    return 1;
}

int m0Points(MbDevice* m, uint8_t* data, int length)
{
    // Registers 0x0700..0x0703: the stop points are signed and the hysteresis values unsigned.
    // m0PointsWrite compares these values with the configuration.
    if (!answerOk(data, length, 4)) return 1;
    ConditionerModel0& s = partOf(m).m0;
    s.coolingStopPointRead = signedAt(data, 0);
    s.coolingHystRead = regAt(data, 1);
    s.heatingStopPointRead = signedAt(data, 2);
    s.heatingHystRead = regAt(data, 3);
    return 1;
}

int m0FanPoint(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 1)) return 1;
    partOf(m).m0.intFanStopPointRead = signedAt(data, 0);
    return 1;
}

int m0OnOffRead(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 1)) return 1;
    // Only the low byte is kept, so it can be compared directly with config.onOff in m0OnOffWrite.
    partOf(m).m0.onOffRead = (int16_t)(regAt(data, 0) & 0xFF);
    return 1;
}

// Write callback. It returns 0, and so skips this write, when the buffer is shorter than one
// register or the value read already matches. Otherwise it fills the payload and returns its 2
// bytes. It relies on m0OnOffRead running earlier in the same pass. If that read failed, the last
// value read is compared.
int m0OnOffWrite(MbDevice* m, uint8_t* data, int length)
{
    ConditionerRuntime& c = partOf(m);
    if (length < 2 || c.m0.onOffRead == c.m0.config.onOff) return 0;
    writeLog(c, "onOff", 0x0801, c.m0.onOffRead, c.m0.config.onOff);
    // Any non-zero configured value is written as 1.
    mbWriteU16(data, c.m0.config.onOff ? 1 : 0);
    return 2;
}

// The four set points are one block write. If any one of them differs, all four are written, but
// only the differing ones are logged.
int m0PointsWrite(MbDevice* m, uint8_t* data, int length)
{
    ConditionerRuntime& c = partOf(m);
    ConditionerModel0& s = c.m0;
    const ConditionerModel0Config& w = s.config;
    struct {
        const char* name;
        uint16_t reg;
        int read;
        int wanted;
    } v[4] = {{"coolingStopPoint", 0x0700, s.coolingStopPointRead, w.coolingStopPoint},
              {"coolingHyst", 0x0701, s.coolingHystRead, w.coolingHyst},
              {"heatingStopPoint", 0x0702, s.heatingStopPointRead, w.heatingStopPoint},
              {"heatingHyst", 0x0703, s.heatingHystRead, w.heatingHyst}};
    bool differs = false;
    for (auto& x : v) differs = differs || x.read != x.wanted;
    if (length < 8 || !differs) return 0;
    for (auto& x : v)
        if (x.read != x.wanted) writeLog(c, x.name, x.reg, x.read, x.wanted);
    // Signed points pass through int16_t so that negative values keep their two's complement. For
    // example, -5 becomes 0xFFFB.
    mbWriteU16(data, (uint16_t)(int16_t)w.coolingStopPoint);
    mbWriteU16(data + 2, w.coolingHyst);
    mbWriteU16(data + 4, (uint16_t)(int16_t)w.heatingStopPoint);
    mbWriteU16(data + 6, w.heatingHyst);
    return 8;
}

int m0FanWrite(MbDevice* m, uint8_t* data, int length)
{
    ConditionerRuntime& c = partOf(m);
    if (length < 2 || c.m0.intFanStopPointRead == c.m0.config.intFanStopPoint) return 0;
    writeLog(c, "intFanStopPoint", 0x070A, c.m0.intFanStopPointRead, c.m0.config.intFanStopPoint);
    mbWriteU16(data, (uint16_t)(int16_t)c.m0.config.intFanStopPoint);
    return 2;
}

// ---- model 1 tasks ----

int16_t measure1(uint16_t v) { return v == kValueMissing ? 0 : (int16_t)v; }

int m1Return(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length, 1)) partOf(m).m1.returnAirTemp = measure1(regAt(data, 0));
    return 1;
}

int m1Supply(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length, 1)) partOf(m).m1.supplyAirTemp = measure1(regAt(data, 0));
    return 1;
}

int m1Hum(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length, 1)) partOf(m).m1.returnAirHum = measure1(regAt(data, 0));
    return 1;
}

// Sets or clears status flag bit `bit` from bit 0 of the register. The missing marker 0x7FFF has
// bit 0 set, so it must be tested separately to count as off.
void flag1(ConditionerRuntime& c, int bit, uint16_t v)
{
    bool on = v != kValueMissing && (v & 1);
    c.m1.statusFlags = on ? (uint8_t)(c.m1.statusFlags | 1u << bit) : (uint8_t)(c.m1.statusFlags & ~(1u << bit));
}

// Two registers, 0x0200 and 0x0201, feed flag bits 0 and 2. Bits 1, 3 and 4 come from
// single-register tasks.
int m1Flags02(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 2)) return 1;
    flag1(partOf(m), 0, regAt(data, 0));
    flag1(partOf(m), 2, regAt(data, 1));
    return 1;
}

template <int Bit>
int m1Flag(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length, 1)) flag1(partOf(m), Bit, regAt(data, 0));
    return 1;
}

// Eight settings registers from 0x0300 go into `read`. The sensitivity fields are narrowed to a
// byte, and temp_low is signed.
int m1Settings(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 8)) return 1;
    ConditionerModel1Config& r = partOf(m).m1.read;
    r.temp_set = regAt(data, 0);
    r.temp_sens_set = (uint8_t)regAt(data, 1);
    r.hum_set = regAt(data, 2);
    r.hum_sens_set = (uint8_t)regAt(data, 3);
    r.temp_high = regAt(data, 4);
    r.temp_low = (int16_t)regAt(data, 5);
    r.hum_high = regAt(data, 6);
    r.hum_low = regAt(data, 7);
    return 1;
}

// Compares only the eight register fields. turn_on is left out because the on/off register has its
// own read and write tasks.
bool sameSettings1(const ConditionerModel1Config& a, const ConditionerModel1Config& b)
{
    return a.temp_set == b.temp_set && a.temp_sens_set == b.temp_sens_set && a.hum_set == b.hum_set &&
        a.hum_sens_set == b.hum_sens_set && a.temp_high == b.temp_high && a.temp_low == b.temp_low &&
        a.hum_high == b.hum_high && a.hum_low == b.hum_low;
}

// Writes all eight settings as one 16-byte block whenever any field read differs from the
// configuration. temp_low passes through uint16_t, which keeps its two's complement bits.
int m1SettingsWrite(MbDevice* m, uint8_t* data, int length)
{
    ConditionerModel1& s = partOf(m).m1;
    if (length < 16 || sameSettings1(s.read, s.config)) return 0;
    const ConditionerModel1Config& w = s.config;
    const uint16_t values[8] = {w.temp_set,  w.temp_sens_set,      w.hum_set,  w.hum_sens_set,
                                w.temp_high, (uint16_t)w.temp_low, w.hum_high, w.hum_low};
    for (int i = 0; i < 8; ++i) mbWriteU16(data + 2 * i, values[i]);
    return 16;
}

int m1OnOffRead(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 1)) return 1;
    uint8_t code = (uint8_t)regAt(data, 0);
    // Example: code 0x15 gives 1, 0x17 gives 0, and 0x20 gives 255.
    partOf(m).m1.onOffRead = code == kOnCode1 ? 1 : code == kOffCode1 ? 0 : kOnOffOther;
    return 1;
}

int m1OnOffWrite(MbDevice* m, uint8_t* data, int length)
{
    ConditionerModel1& s = partOf(m).m1;
    // A read of kOnOffOther never equals a 0/1 turn_on, so an unknown code always triggers a write
    // of the configured code.
    if (length < 2 || s.onOffRead == s.config.turn_on) return 0;
    mbWriteU16(data, s.config.turn_on ? kOnCode1 : kOffCode1);
    return 2;
}

// One alarm task: `count` registers from `first`, the bits from `bit` on.
void alarms1(ConditionerRuntime& c, const uint8_t* data, int count, int bit)
{
    // Each of the count registers sets or clears its own bit, starting at bit. Bits that come from
    // other tasks are left as they are.
    for (int k = 0; k < count; ++k) {
        uint32_t mask = 1u << (bit + k);
        c.m1.alarms = alarm1(regAt(data, k)) ? (c.m1.alarms | mask) : (c.m1.alarms & ~mask);
    }
}

// Count is the number of registers read, and Bit is the first alarm bit they fill. Both must match
// the registers' entries in kAlarms1.
template <int Count, int Bit>
int m1Alarm(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length, Count)) alarms1(partOf(m), data, Count, Bit);
    return 1;
}

// The last alarm task: the word is announced against what was announced
// before, so a pass cut short between the alarm tasks loses no change.
int m1AlarmLast(MbDevice* m, uint8_t* data, int length)
{
    // Seven registers, 0x0569..0x056F, fill bits 25..31. If this answer is malformed, nothing is
    // announced in this pass, and the earlier tasks' changes wait for the next pass that ends
    // here.
    if (!answerOk(data, length, 7)) return 1;
    ConditionerRuntime& c = partOf(m);
    c.m1.alarms &= 0x01FFFFFFu;
    alarms1(c, data, 7, 25);
    if (c.m1.alarms != c.m1.alarmsAnnounced) {
        alarmMessages(c, c.m1.alarmsAnnounced, c.m1.alarms);
        c.m1.alarmsAnnounced = c.m1.alarms;
    }
    return 1;
}

// Registers each model's tasks on the handle in list order. Every read precedes the write of the
// same registers, so each write callback compares values from the same pass. Each entry gives the
// function, start register, register count and callback.
void addTasks(MbDevice* m, int model)
{
    static const ModbusTask tasks0[] = {
        {kFnReadHolding, 0x0101, 4, m0Flags, nullptr, nullptr},
        {kFnReadHolding, 0x0500, 5, m0Measures, nullptr, nullptr},
        {kFnReadHolding, 0x0600, 24, m0Alarms, nullptr, nullptr},
        {kFnReadHolding, 0x0700, 4, m0Points, nullptr, nullptr},
        {kFnReadHolding, 0x070A, 1, m0FanPoint, nullptr, nullptr},
        {kFnReadHolding, 0x0801, 1, m0OnOffRead, nullptr, nullptr},
        {kFnWriteMultiple, 0x0801, 1, m0OnOffWrite, nullptr, nullptr},
        {kFnWriteMultiple, 0x0700, 4, m0PointsWrite, nullptr, nullptr},
        {kFnWriteMultiple, 0x070A, 1, m0FanWrite, nullptr, nullptr},
    };
    static const ModbusTask tasks1[] = {
        {kFnReadHolding, 0x0100, 1, m1Return, nullptr, nullptr},
        {kFnReadHolding, 0x0105, 1, m1Supply, nullptr, nullptr},
        {kFnReadHolding, 0x010D, 1, m1Hum, nullptr, nullptr},
        {kFnReadHolding, 0x0200, 2, m1Flags02, nullptr, nullptr},
        {kFnReadHolding, 0x0203, 1, m1Flag<3>, nullptr, nullptr},
        {kFnReadHolding, 0x0207, 1, m1Flag<1>, nullptr, nullptr},
        {kFnReadHolding, 0x0214, 1, m1Flag<4>, nullptr, nullptr},
        {kFnReadHolding, 0x0300, 8, m1Settings, nullptr, nullptr},
        {kFnWriteMultiple, 0x0300, 8, m1SettingsWrite, nullptr, nullptr},
        {kFnReadHolding, 0x0400, 1, m1OnOffRead, nullptr, nullptr},
        {kFnWriteMultiple, 0x0400, 1, m1OnOffWrite, nullptr, nullptr},
        {kFnReadHolding, 0x0500, 5, m1Alarm<5, 0>, nullptr, nullptr},
        {kFnReadHolding, 0x0507, 1, m1Alarm<1, 5>, nullptr, nullptr},
        {kFnReadHolding, 0x050A, 1, m1Alarm<1, 6>, nullptr, nullptr},
        {kFnReadHolding, 0x051D, 3, m1Alarm<3, 7>, nullptr, nullptr},
        {kFnReadHolding, 0x0529, 2, m1Alarm<2, 10>, nullptr, nullptr},
        {kFnReadHolding, 0x052D, 1, m1Alarm<1, 12>, nullptr, nullptr},
        {kFnReadHolding, 0x052F, 1, m1Alarm<1, 13>, nullptr, nullptr},
        {kFnReadHolding, 0x0531, 1, m1Alarm<1, 14>, nullptr, nullptr},
        {kFnReadHolding, 0x0533, 1, m1Alarm<1, 15>, nullptr, nullptr},
        {kFnReadHolding, 0x0535, 1, m1Alarm<1, 16>, nullptr, nullptr},
        {kFnReadHolding, 0x0537, 1, m1Alarm<1, 17>, nullptr, nullptr},
        {kFnReadHolding, 0x0539, 1, m1Alarm<1, 18>, nullptr, nullptr},
        {kFnReadHolding, 0x054B, 1, m1Alarm<1, 19>, nullptr, nullptr},
        {kFnReadHolding, 0x054D, 1, m1Alarm<1, 20>, nullptr, nullptr},
        {kFnReadHolding, 0x054F, 1, m1Alarm<1, 21>, nullptr, nullptr},
        {kFnReadHolding, 0x0551, 1, m1Alarm<1, 22>, nullptr, nullptr},
        {kFnReadHolding, 0x0553, 1, m1Alarm<1, 23>, nullptr, nullptr},
        {kFnReadHolding, 0x0560, 1, m1Alarm<1, 24>, nullptr, nullptr},
        {kFnReadHolding, 0x0569, 7, m1AlarmLast, nullptr, nullptr},
    };
    if (model == 0)
        for (const ModbusTask& t : tasks0) mbDeviceAddTask(m, &t);
    else
        for (const ModbusTask& t : tasks1) mbDeviceAddTask(m, &t);
}

// The alarm word, status flags and on/off value of whichever model is configured. linkEvent uses
// them to derive the state.
bool anyAlarm(const ConditionerRuntime& c) { return c.model == 0 ? c.m0.alarms != 0 : c.m1.alarms != 0; }

uint8_t flagsOf(const ConditionerRuntime& c) { return c.model == 0 ? c.m0.statusFlags : c.m1.statusFlags; }
int onOffOf(const ConditionerRuntime& c) { return c.model == 0 ? c.m0.onOffRead : c.m1.onOffRead; }

// The availability rule of this type, from the outcome of every exchange.
void linkEvent(MbDevice* m, int code, const uint8_t*, int)
{
    DeviceRuntime* d = deviceOf(m);
    if (d == nullptr) return;
    // The answer to a retried task arrives with a later call, so nothing changes yet.
    if (code == MB_RESULT_RETRY) return;  // the same task is sent again
    ConditionerRuntime& c = d->typeData.conditioner;
    // An exception answer counts as a working link, just as OK does. Every other failure code
    // marks the device unavailable.
    if (code != MB_RESULT_OK && code != MB_RESULT_EXCEPTION) {
        deviceAvailability(d, false);
        return;
    }
    d->errorCount = 0;
    // An alarm overrides all flags. Without one, flag bit 3 wins over bit 2, then on/off. A model
    // 1 code of 255 is non-zero and counts as on.
    if (anyAlarm(c)) {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_ALARM;
        return;
    }
    d->status = PDU_STATUS_NORMAL;
    uint8_t flags = flagsOf(c);
    if (flags & 0x08)
        d->state = DEVICE_STATE_COND_FLAG3;
    else if (flags & 0x04)
        d->state = DEVICE_STATE_COND_FLAG2;
    else if (onOffOf(c) != 0)
        d->state = DEVICE_STATE_COND_ON;
    else
        d->state = DEVICE_STATE_COND_OFF;
}

int init(DeviceRuntime* d)
{
    // Only models 0 and 1 have task lists. Any other type or model returns -1, and no bus device
    // is registered.
    if (d->type != DEVICE_TYPE_CONDITIONER) return -1;
    ConditionerRuntime& c = d->typeData.conditioner;
    if (c.model > 1) return -1;
    // Uses the low byte of bus and the address set by settingsApply, so settings must be applied
    // before init.
    d->mbHandle = mbDeviceAdd((int)(d->bus & 0xFF), c.address, linkEvent);
    if (d->mbHandle == nullptr) return -1;
    // Every callback finds the device through this field.
    d->mbHandle->user = d;
    addTasks(d->mbHandle, (int)c.model);
    return 0;
}

// Unregisters the bus device and clears the handle, so no callback runs on it afterwards.
void deinit(DeviceRuntime* d)
{
    mbDeviceRemove(d->mbHandle);
    d->mbHandle = nullptr;
}

// Takes the settings read from the device as the configuration. Model 0 narrows each value to its
// config width. Model 1 copies the register block and takes turn_on from the decoded on/off value,
// which may be kOnOffOther.
void readBack(DeviceRuntime* d)
{
    ConditionerRuntime& c = d->typeData.conditioner;
    if (c.model == 0) {
        ConditionerModel0& s = c.m0;
        s.config.onOff = (uint8_t)s.onOffRead;
        s.config.coolingStopPoint = (int8_t)s.coolingStopPointRead;
        s.config.coolingHyst = (uint8_t)s.coolingHystRead;
        s.config.heatingStopPoint = (int8_t)s.heatingStopPointRead;
        s.config.heatingHyst = (uint8_t)s.heatingHystRead;
        s.config.intFanStopPoint = (int8_t)s.intFanStopPointRead;
        configLog(d, "Config saved to FS (from device)", c.address, s.config);
    } else {
        ConditionerModel1& s = c.m1;
        s.config = s.read;
        s.config.turn_on = s.onOffRead;
    }
}

int poll(DeviceRuntime* d)
{
    ConditionerRuntime& c = d->typeData.conditioner;
    // While the line is taken, the device gets a warning and no exchange runs. Queued messages
    // stay in the list until a later poll.
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    int result;
    // A new device runs one pass with readOnly set. After a full answer its own settings replace
    // the configuration, it stops being new, and POLL_SETTINGS_CHANGED is returned. Without a full
    // answer it stays new and is tried again on the next poll.
    if (d->isNew) {
        d->mbHandle->readOnly = 1;
        if (mbProtocolHandler(d->mbHandle) == 1) {
            readBack(d);
            d->isNew = false;
            result = POLL_SETTINGS_CHANGED;
        } else {
            result = POLL_NO_ANSWER;
        }
    } else {
        d->mbHandle->readOnly = 0;
        result = mbProtocolHandler(d->mbHandle) == 1 ? POLL_ANSWERED : POLL_NO_ANSWER;
    }
    // Messages queued by the callbacks during this pass are handed on here, on every path that ran
    // an exchange.
    deviceMessagesFlush(d, &c.messages);
    return result;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    const ConditionerRuntime& c = d->typeData.conditioner;
    // An unknown model leaves the entry untouched.
    if (c.model > 1) return;
    fillReport(e, c, true);
}

// Loads the stored settings into the runtime. Any model other than 0 or 1 keeps only address and
// model, and init then refuses it.
void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    ConditionerRuntime& c = d->typeData.conditioner;
    const ConditionerConfig_t& cfg = s->conditioner;
    c.address = cfg.address;
    c.model = cfg.model;
    if (c.model == 0) {
        c.m0.config = {cfg.onOff,       cfg.coolingStopPoint, cfg.coolingHyst, cfg.heatingStopPoint,
                       cfg.heatingHyst, cfg.intFanStopPoint};
        configLog(d, "Config from FS", c.address, c.m0.config);
    } else if (c.model == 1) {
        c.m1.config = {cfg.turn_on,   cfg.temp_set, cfg.temp_sens_set, cfg.hum_set, cfg.hum_sens_set,
                       cfg.temp_high, cfg.temp_low, cfg.hum_high,      cfg.hum_low};
    }
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    const ConditionerRuntime& c = d->typeData.conditioner;
    // The whole record is zeroed first, so fields of the other model and any unused bytes are
    // stored as zero.
    std::memset(s, 0, sizeof *s);
    ConditionerConfig_t& cfg = s->conditioner;
    cfg.address = c.address;
    cfg.model = (uint8_t)c.model;
    if (c.model == 0) {
        const ConditionerModel0Config& m = c.m0.config;
        cfg.onOff = m.onOff;
        cfg.coolingStopPoint = m.coolingStopPoint;
        cfg.coolingHyst = m.coolingHyst;
        cfg.heatingStopPoint = m.heatingStopPoint;
        cfg.heatingHyst = m.heatingHyst;
        cfg.intFanStopPoint = m.intFanStopPoint;
    } else if (c.model == 1) {
        const ConditionerModel1Config& m = c.m1.config;
        cfg.turn_on = m.turn_on;
        cfg.temp_set = m.temp_set;
        cfg.temp_sens_set = m.temp_sens_set;
        cfg.hum_set = m.hum_set;
        cfg.hum_sens_set = m.hum_sens_set;
        cfg.temp_high = m.temp_high;
        cfg.temp_low = m.temp_low;
        cfg.hum_high = m.hum_high;
        cfg.hum_low = m.hum_low;
    }
}

// The alarm word it announced (same model: the same address and map).
void history(DeviceRuntime* d, HistoryFields& f)
{
    ConditionerRuntime& c = d->typeData.conditioner;
    if (c.model == 0) {
        // Model 0 passes one field and model 1 passes two, so what f receives depends on the
        // model.
        f.field(c.m0.alarms);
    } else {
        f.field(c.m1.alarms);
        f.field(c.m1.alarmsAnnounced);
    }
}

}  // namespace

// The operation table this type is driven through: init and deinit wrap the bus registration, poll
// runs one pass, and reportFill, settingsApply, settingsStore and history move state in and out.
// The two null entries are left unset.
DeviceTypeOps conditionerOps()
{
    return {init, deinit, nullptr, poll, nullptr, reportFill, settingsApply, settingsStore, history};
}

}  // namespace extdevd
