// Thermostat driver (type 3): a climate controller whose status block size
// depends on its firmware (input register 28 is read first). Every pass reads
// status and settings and writes each setting (function 6) that differs from
// the configured value; a new or just updated controller is only read, and
// its settings become the settings.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "drivers.h"
#include "framework.h"
#include "pdu/devupdate.h"
#include "pdu/log.h"

namespace extdevd {

namespace {

constexpr uint32_t kFnReadHolding = 3;
constexpr uint32_t kFnReadInput = 4;
constexpr uint32_t kFnWriteSingle = 6;
constexpr uint16_t kRegVersion = 0x001C;
constexpr uint16_t kRegSearch = 14;
constexpr uint16_t kRegAddress = 0x0027;
// For example, version 278 (0x0116) and above read register 34 as a second version word.
constexpr uint16_t kLongBlockVersion = 278;  // from here the status block has 35 registers
constexpr uint16_t kPrioLimitVersion = 282;  // from here priority 3 and above is the controller's
constexpr uint8_t kPrioFixed = 3;
constexpr uint8_t kNoExtSensor = 255;
constexpr int kAddressRuns = 2;
constexpr int kCommandRuns = 3;
constexpr uint32_t kUpdatePauseUs = 4000000;
constexpr int kMessageMax = 99;
constexpr int kLoggedAlarmBits = 17;
// Device states of an answering controller without alarm, by its relays.
constexpr uint32_t kStateRelay3 = 20;
constexpr uint32_t kStateRelay2 = 21;

// Indexed by alarm bit, 0 to 16, of the combined alarm word. kAlarmCleared below uses the same
// order.
const char* const kAlarmRaised[kLoggedAlarmBits] = {"Emergency mode on",
                                                    "Overheat protection active",
                                                    "Cold start active",
                                                    "Fan1 alarm",
                                                    "Fan2 alarm",
                                                    "Heater alarm",
                                                    "T1 sensor alarm",
                                                    "T2 sensor alarm",
                                                    "TH sensor alarm",
                                                    "Internal T sensor alarm",
                                                    "Indoor T sensor alarm",
                                                    "Outdoor T sensor alarm",
                                                    "Humidity sensor alarm",
                                                    "Low temperature alarm",
                                                    "High temperature alarm",
                                                    "High humidity alarm",
                                                    "Device configuration alarm"};
const char* const kAlarmCleared[kLoggedAlarmBits] = {"Emergency mode off",
                                                     "Overheat protection off",
                                                     "Cold start completed",
                                                     "Fan1 no alarm",
                                                     "Fan2 no alarm",
                                                     "Heater no alarm",
                                                     "T1 sensor no alarm",
                                                     "T2 sensor no alarm",
                                                     "TH sensor no alarm",
                                                     "Internal T sensor no alarm",
                                                     "Indoor T sensor no alarm",
                                                     "Outdoor sensor no alarm",
                                                     "Humidity sensor no alarm",
                                                     "Low temperature no alarm",
                                                     "High temperature no alarm",
                                                     "High humidity no alarm",
                                                     "Device configuration no alarm"};

// The Modbus device's user pointer is set to its DeviceRuntime in init. deviceOf relies on that;
// linkEvent also checks it for null.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }
ThermostatRuntime& partOf(MbDevice* m) { return deviceOf(m)->typeData.thermostat; }

// The answer's first byte is its byte count, and it must equal the bytes that follow. A
// 34-register reply is 69 bytes with 68 in the first byte.
bool answerOk(const uint8_t* data, int length) { return length >= 1 && data[0] == length - 1; }
// Register k starts at byte 1 + 2k, after the count byte.
uint16_t regAt(const uint8_t* data, int k) { return mbReadU16(data + 1 + 2 * k); }

// alarmsHigh supplies bits 16 to 31 and alarmsLow bits 0 to 15.
uint32_t alarmWord(const ThermostatRuntime& t) { return (uint32_t)t.alarmsHigh << 16 | t.alarmsLow; }

// One flag sets both trap and mail. The text is cut at kMessageMax (99) characters before it is
// queued on the device's message list.
void push(ThermostatRuntime& t, const char* text, bool trapMail)
{
    DeviceLogMessage m{};
    m.trap = m.mail = trapMail ? 1 : 0;
    std::snprintf(m.text, sizeof m.text, "%.*s", kMessageMax, text);
    logMessagePush(&t.messages, &m);
}

// The controller reports values in tenths, so 215 becomes 21.5 and -1021 becomes -102.1.
// extConfigured is 0 when sensorExt is 255.
void fillReport(ExtdevReportEntry* e, const ThermostatRuntime& t)
{
    ThermostatReport_t& r = e->part.thermostat;
    r.t1 = t.t1 / 10.0f;
    r.t1State = t.t1State;
    r.t2 = t.t2 / 10.0f;
    r.t2State = t.t2State;
    r.thTemp = t.thTemp / 10.0f;
    r.thHumid = t.thHumid / 10.0f;
    r.thState = t.thState;
    r.extTemp = t.extTemp / 10.0f;
    r.extState = t.extState;
    r.extConfigured = t.config.sensorExt != kNoExtSensor ? 1 : 0;
    r.intTemp = t.intTemp / 10.0f;
    r.relay1 = t.relay1 ? 1 : 0;
    r.relay2 = t.relay2 ? 1 : 0;
    r.relay3 = t.relay3 ? 1 : 0;
    r.alarms = alarmWord(t);
}

// Builds a throwaway report entry in normal state so the shared formatter writes the readings as
// text.
void measureText(const ThermostatRuntime& t, char* out, size_t size)
{
    ExtdevReportEntry e{};
    e.type = DEVICE_TYPE_THERMOSTAT;
    e.state = DEVICE_STATE_NORMAL;
    fillReport(&e, t);
    out[0] = '\0';
    extdevMeasureGet(&e, out, size, 0);
}

// Logs nothing unless extended logging is on. The second line prints sw with at most 16
// characters.
void configLog(const DeviceRuntime* d, const char* label, const ThermostatConfig_t& c)
{
    if (!extendedLogEnabled()) return;
    char name[21];
    const char* n = deviceDisplayName(d, name);
    syslog(LOG_INFO,
           "%s %s: %s (1/2) {addr:%u,onOff:%u,tempMax:%0.1fC,tempMin:%0.1fC,humidHyst:%0.1f%%Rh,humidMax:%0.1f%%Rh,"
           "humidAlarm:%0.1f%%Rh}",
           PDU_EVENT_MARK, n, label, c.address, c.onOff, c.tempMax / 10.0, c.tempMin / 10.0, c.humidHyst / 10.0,
           c.humidMax / 10.0, c.humidAlarm / 10.0);
    syslog(LOG_INFO,
           "%s %s: %s (2/2) {sensorPrio:[%u,%u,%u,%u],sensorExt:%u,sensorsEnabled:%u,relayMinSwTime:%u,otpEnabled:%u,"
           "otpLevel:%0.1fC,otpHyst:%0.1fC,coldStartEnabled:%u,coldStartLevel:%0.1fC,fanHyst:%0.1fC,heatHyst:%0.1fC,"
           "sw:%.16s}",
           PDU_EVENT_MARK, n, label, c.sensorPrio[0], c.sensorPrio[1], c.sensorPrio[2], c.sensorPrio[3], c.sensorExt,
           c.sensorsEnabled, c.relayMinSwTime, c.otpEnabled, c.otpLevel / 10.0, c.otpHyst / 10.0, c.coldStartEnabled,
           c.coldStartLevel / 10.0, c.fanHyst / 10.0, c.heatHyst / 10.0, c.sw);
}

// ---- the status block ----

int statusBlock(MbDevice* m, uint8_t* data, int length)
{
    // At least 34 registers are needed. The 35th register, the second version word, is read only
    // when the answer carries it.
    if (!answerOk(data, length) || data[0] < 2 * 34) return 1;
    ThermostatRuntime& t = partOf(m);
    // Alarms and relays are kept from before the overwrite, so the changes can be found below.
    const uint32_t oldAlarms = alarmWord(t);
    const uint8_t oldRelays[3] = {t.relay1, t.relay2, t.relay3};
    t.t1 = (int16_t)regAt(data, 0);
    t.t1State = (uint8_t)regAt(data, 1);
    t.t2 = (int16_t)regAt(data, 2);
    t.t2State = (uint8_t)regAt(data, 3);
    t.intTemp = (int16_t)regAt(data, 6);
    t.extTemp = (int16_t)regAt(data, 8);
    t.extState = (uint8_t)regAt(data, 9);
    t.thHumid = (int16_t)regAt(data, 10);
    t.thTemp = (int16_t)regAt(data, 11);
    t.thState = (uint8_t)regAt(data, 12);
    t.relay1 = (uint8_t)regAt(data, 14);
    t.relay2 = (uint8_t)regAt(data, 15);
    t.relay3 = (uint8_t)regAt(data, 16);
    t.alarmsHigh = regAt(data, 24);
    t.alarmsLow = regAt(data, 25);
    t.swVersion = regAt(data, 28);
    if (data[0] >= 2 * 35) t.swVersion2 = regAt(data, 34);

    const bool ext = extendedLogEnabled();
    char measure[129] = "";
    const uint32_t newAlarms = alarmWord(t);
    // Only bits 0 to 16 have texts. A change in a higher bit alters the alarm word and the state
    // but queues no message. For example, bit 3 newly set gives "Fan1 alarm" with trap and mail.
    if (newAlarms != oldAlarms) {
        if (ext) measureText(t, measure, sizeof measure);
        uint32_t changed = newAlarms ^ oldAlarms;
        for (int b = 0; b < kLoggedAlarmBits; ++b) {
            if (!((changed >> b) & 1)) continue;
            const char* text = ((newAlarms >> b) & 1) ? kAlarmRaised[b] : kAlarmCleared[b];
            char line[160];
            // measure is filled only with extended logging, so otherwise the alarm line is the
            // bare text.
            if (measure[0] != '\0')
                std::snprintf(line, sizeof line, "%s, %s", text, measure);
            else
                std::snprintf(line, sizeof line, "%s", text);
            push(t, line, true);
        }
    }
    // The first pass with extended logging logs "State" once. After that a line is logged only
    // when a relay changes.
    if (ext && (!t.stateLogged || oldRelays[0] != t.relay1 || oldRelays[1] != t.relay2 || oldRelays[2] != t.relay3)) {
        if (measure[0] == '\0') measureText(t, measure, sizeof measure);
        char text[100];
        std::snprintf(text, sizeof text, "%s: %s", t.stateLogged ? "Relays state changed" : "State", measure);
        push(t, text, false);
        t.stateLogged = 1;
    }
    return 1;
}

int ignored(MbDevice*, uint8_t*, int) { return 1; }

int settingsBlock(MbDevice* m, uint8_t* data, int length)
{
    // Accepts only the exact 54-register block (108 bytes). Registers not copied here are left
    // unread.
    if (!answerOk(data, length) || data[0] != 2 * 54) return 1;
    ThermostatConfig_t& r = partOf(m).read;
    r.tempMax = (int16_t)regAt(data, 0);
    r.tempMin = (int16_t)regAt(data, 1);
    r.humidMax = (int16_t)regAt(data, 2);
    r.humidHyst = (int16_t)regAt(data, 3);
    r.humidAlarm = (int16_t)regAt(data, 4);
    for (int i = 0; i < 4; ++i) r.sensorPrio[i] = (uint8_t)regAt(data, 6 + i);
    r.sensorExt = (uint8_t)regAt(data, 11);
    r.sensorsEnabled = (uint8_t)regAt(data, 12);
    r.relayMinSwTime = regAt(data, 23);
    r.otpEnabled = (uint8_t)regAt(data, 24);
    r.otpLevel = (int16_t)regAt(data, 25);
    r.otpHyst = (uint8_t)regAt(data, 26);
    r.coldStartEnabled = (uint8_t)regAt(data, 27);
    r.coldStartLevel = (int16_t)regAt(data, 28);
    r.fanHyst = (int16_t)regAt(data, 30);
    r.heatHyst = (int16_t)regAt(data, 32);
    return 1;
}

// Completion callback of the settings read task. poll uses this flag to know a read-back of a new
// controller is possible.
void settingsRead(MbDevice* m) { partOf(m).configRead = 1; }

// ---- setting writes: one per register ----

enum Cond { kAlways, kPrio, kOtp, kColdStart };

// read takes the value from the controller's read-back, and wanted takes it from the configured
// settings. The register is written only when the two differ and cond allows it.
struct SettingWrite {
    uint16_t reg;
    const char* name;
    Cond cond;
    int (*read)(const ThermostatConfig_t&);
    int (*wanted)(const ThermostatConfig_t&);
};

// Reads one config field as int. The lambdas capture nothing, so they convert to the plain
// function pointers of SettingWrite.
#define FIELD(f) [](const ThermostatConfig_t& c) { return (int)c.f; }
const SettingWrite kWrites[] = {
    {0, "tempMaxLevel", kAlways, FIELD(tempMax), FIELD(tempMax)},
    {1, "tempMinLevel", kAlways, FIELD(tempMin), FIELD(tempMin)},
    {2, "humidMaxLevel", kAlways, FIELD(humidMax), FIELD(humidMax)},
    {3, "humidHyst", kAlways, FIELD(humidHyst), FIELD(humidHyst)},
    {4, "humidAlarmLevel", kAlways, FIELD(humidAlarm), FIELD(humidAlarm)},
    {6, "sensorPrio1", kPrio, FIELD(sensorPrio[0]), FIELD(sensorPrio[0])},
    {7, "sensorPrio2", kPrio, FIELD(sensorPrio[1]), FIELD(sensorPrio[1])},
    {8, "sensorPrio3", kPrio, FIELD(sensorPrio[2]), FIELD(sensorPrio[2])},
    {9, "sensorPrio4", kPrio, FIELD(sensorPrio[3]), FIELD(sensorPrio[3])},
    {11, "sensorExt", kAlways, FIELD(sensorExt), FIELD(sensorExt)},
    {12, "sensorsEnabled", kAlways, FIELD(sensorsEnabled), FIELD(sensorsEnabled)},
    {23, "relayMinSwTime", kAlways, FIELD(relayMinSwTime), FIELD(relayMinSwTime)},
    {24, "otpEnabled", kAlways, FIELD(otpEnabled), FIELD(otpEnabled)},
    {25, "otpLevel", kOtp, FIELD(otpLevel), FIELD(otpLevel)},
    // The controller keeps a byte: a larger setting is written as 255 (else it
    // would differ from the read-back for ever).
    {26, "otpHyst", kOtp, FIELD(otpHyst),
     [](const ThermostatConfig_t& c) { return c.otpHyst > 255 ? 255 : (int)c.otpHyst; }},
    {27, "coldStartEnabled", kAlways, FIELD(coldStartEnabled), FIELD(coldStartEnabled)},
    {28, "coldStartLevel", kColdStart, FIELD(coldStartLevel), FIELD(coldStartLevel)},
    {30, "fanHyst", kAlways, FIELD(fanHyst), FIELD(fanHyst)},
    {32, "heatHyst", kAlways, FIELD(heatHyst), FIELD(heatHyst)},
};
#undef FIELD

// Returns 0 to skip the write and 2 after putting the value into data. For example, with version
// 282 or later, a wanted priority of 3 or more is skipped because those belong to the controller.
// OTP and cold-start values are written only while their enable flag is configured as 1.
template <int K>
int writeSetting(MbDevice* m, uint8_t* data, int length)
{
    const SettingWrite& w = kWrites[K];
    ThermostatRuntime& t = partOf(m);
    const int wanted = w.wanted(t.config);
    const int read = w.read(t.read);
    if (length < 2) return 0;
    if (w.cond == kPrio && wanted >= kPrioFixed && t.swVersion >= kPrioLimitVersion) return 0;
    if (w.cond == kOtp && t.config.otpEnabled != 1) return 0;
    if (w.cond == kColdStart && t.config.coldStartEnabled != 1) return 0;
    if (read == wanted) return 0;
    if (extendedLogEnabled()) {
        char text[128];
        std::snprintf(text, sizeof text, "Write %.40s (0x%04X): %d -> %d", w.name, w.reg, read, wanted);
        push(t, text, false);
    }
    // The cast through int16_t sends negative tenths as two's complement. For example, -50 goes
    // out as 0xFFCE.
    mbWriteU16(data, (uint16_t)(int16_t)wanted);
    return 2;
}

// Makes one single-register write task per kWrites entry, in table order. K is the entry's index
// and picks both the register and the writeSetting instance.
template <int... K>
void addWrites(MbDevice* m, std::integer_sequence<int, K...>)
{
    const ModbusTask tasks[] = {{kFnWriteSingle, kWrites[K].reg, 1, writeSetting<K>, nullptr, nullptr}...};
    for (const ModbusTask& t : tasks) mbDeviceAddTask(m, &t);
}

// Takes the version only when the answer is exactly one register.
int versionRead(MbDevice* m, uint8_t* data, int length)
{
    if (answerOk(data, length) && data[0] == 2) partOf(m).swVersion = regAt(data, 0);
    return 1;
}

// The version is known: the full list, with the status block sized by it.
void versionDone(MbDevice* m)
{
    ThermostatRuntime& t = partOf(m);
    // Replaces the version task with the full cycle. versionDone then runs only again if the task
    // list is rebuilt from init.
    mbDeviceClearTasks(m);
    // Version 278 or later reads 35 status registers; anything older reads 34.
    const uint16_t statusCount = t.swVersion >= kLongBlockVersion ? 35 : 34;
    const ModbusTask tasks[] = {
        {kFnReadInput, 0x0000, statusCount, statusBlock, nullptr, nullptr},
        {kFnReadInput, 0x0100, 2, ignored, nullptr, nullptr},
        {kFnReadHolding, 0x0000, 54, settingsBlock, settingsRead, nullptr},
        {kFnReadHolding, 0x0100, 2, ignored, nullptr, nullptr},
        {kFnReadHolding, 0x0110, 7, ignored, nullptr, nullptr},
    };
    for (const ModbusTask& task : tasks) mbDeviceAddTask(m, &task);
    addWrites(m, std::make_integer_sequence<int, (int)(sizeof kWrites / sizeof kWrites[0])>{});
}

void linkEvent(MbDevice* m, int code, const uint8_t*, int)
{
    DeviceRuntime* d = deviceOf(m);
    // Retries change nothing. Any result other than OK or a Modbus exception marks the device
    // unavailable. An exception still proves the controller answered, so it counts as a good link.
    if (d == nullptr || code == MB_RESULT_RETRY) return;
    if (code != MB_RESULT_OK && code != MB_RESULT_EXCEPTION) {
        deviceAvailability(d, false);
        return;
    }
    const ThermostatRuntime& t = d->typeData.thermostat;
    d->errorCount = 0;
    if (alarmWord(t) != 0) {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_ALARM;
    } else {
        d->status = PDU_STATUS_NORMAL;
        // Relay 3 is checked before relay 2, so with both on the state is kStateRelay3.
        d->state = t.relay3 ? kStateRelay3 : t.relay2 ? kStateRelay2 : (uint32_t)DEVICE_STATE_NORMAL;
    }
}

int init(DeviceRuntime* d)
{
    // Fails with -1 when the line has no serial handler or the Modbus device cannot be added. At
    // first only the version read is queued, and versionDone builds the rest.
    if (d->type != DEVICE_TYPE_THERMOSTAT || serialGetHandler((int)(d->bus & 0xFF)) == nullptr) return -1;
    ThermostatRuntime& t = d->typeData.thermostat;
    d->mbHandle = mbDeviceAdd((int)(d->bus & 0xFF), t.address, linkEvent);
    if (d->mbHandle == nullptr) return -1;
    d->mbHandle->user = d;
    const ModbusTask start{kFnReadInput, kRegVersion, 1, versionRead, versionDone, nullptr};
    mbDeviceAddTask(d->mbHandle, &start);
    return 0;
}

void deinit(DeviceRuntime* d)
{
    mbDeviceRemove(d->mbHandle);
    d->mbHandle = nullptr;
}

void readBack(DeviceRuntime* d)
{
    ThermostatRuntime& t = d->typeData.thermostat;
    // Address and onOff are not part of the settings block, so they are kept from the configured
    // settings.
    const uint8_t address = t.config.address, onOff = t.config.onOff;
    char sw[sizeof t.config.sw];
    // The high byte and low byte give the version text. For example, 0x011A gives "1.26". A second
    // version word is added after a slash when the long block supplied one.
    if (t.swVersion2 != 0)
        std::snprintf(sw, sizeof sw, "%d.%d/%d.%d", t.swVersion >> 8, t.swVersion & 0xFF, t.swVersion2 >> 8,
                      t.swVersion2 & 0xFF);
    else
        std::snprintf(sw, sizeof sw, "%d.%d", t.swVersion >> 8, t.swVersion & 0xFF);
    t.config = t.read;
    t.config.address = address;
    t.config.onOff = onOff;
    // From version 282 on, the fourth priority is forced to 3, which matches what writeSetting
    // leaves alone.
    if (t.swVersion >= kPrioLimitVersion) t.config.sensorPrio[3] = kPrioFixed;
    std::memcpy(t.config.sw, sw, sizeof sw);
}

int poll(DeviceRuntime* d)
{
    ThermostatRuntime& t = d->typeData.thermostat;
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    // While the device is new, its handle is read-only, so no write overwrites the controller's
    // settings before they are read back. The flags are cleared on every such pass until a
    // read-back succeeds.
    if (d->isNew) {
        t.readBackDone = 0;
        t.configRead = 0;
        d->mbHandle->readOnly = 1;
    } else {
        d->mbHandle->readOnly = 0;
    }
    int result = POLL_NO_ANSWER;
    if (mbProtocolHandler(d->mbHandle) == 1) {
        result = POLL_ANSWERED;
        // After a pass that read the settings block, the controller's settings become the
        // configuration and POLL_SETTINGS_CHANGED gets them stored.
        if (d->isNew && t.configRead) {
            readBack(d);
            configLog(d, "Config saved to FS (from device)", t.config);
            t.readBackDone = 1;
            result = POLL_SETTINGS_CHANGED;
        }
    }
    // isNew is cleared only after a read-back has happened, so a new controller stays read-only
    // until then.
    if (result == POLL_SETTINGS_CHANGED && t.readBackDone) d->isNew = false;
    if (d->state == DEVICE_STATE_STARTING && (result == POLL_ANSWERED || result == POLL_SETTINGS_CHANGED))
        d->state = DEVICE_STATE_NORMAL;
    // Flushes the messages queued by statusBlock and writeSetting during this pass.
    deviceMessagesFlush(d, &t.messages);
    return result;
}

uint8_t command(DeviceRuntime* d, ExtdevCommand c)
{
    // Both search codes write 1 to register 14, with kCommandRuns as the run count. Any other code
    // returns 0.
    if (c.code != EXTDEV_CMD_THERMOSTAT_1W_SEARCH && c.code != EXTDEV_CMD_THERMOSTAT_1W_SEARCH2) return 0;
    return deviceRegisterWriteOnce(d->bus, d->typeData.thermostat.address, kRegSearch, 1, kCommandRuns) ? 1 : 0;
}

// Updates this one controller through the shared update list and reports progress through
// heartbeat. It then waits kUpdatePauseUs (4 s) before returning.
void firmwareUpdate(DeviceRuntime* d, HeartbeatCallback heartbeat)
{
    DeviceUpdateList list{};
    list.num = 1;
    list.entries[0].kind = DEVICE_UPDATE_THERMOSTAT;
    list.entries[0].bus = (uint8_t)(d->bus & 0xFF);
    list.entries[0].address = d->typeData.thermostat.address;
    list.progress = heartbeat;
    devicesUpdate(&list);
    sleepMicroseconds(kUpdatePauseUs);
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d) { fillReport(e, d->typeData.thermostat); }

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    ThermostatRuntime& t = d->typeData.thermostat;
    const ThermostatConfig_t& c = s->thermostat;
    configLog(d, "Config from FS", c);
    // A new address is written to the controller at its old address, and only for a device that is
    // not new and has a handle. The handle and runtime then use the new address.
    if (c.address != t.address) {
        if (!d->isNew && d->mbHandle != nullptr)
            deviceRegisterWriteOnce(d->bus, t.address, kRegAddress, c.address, kAddressRuns);
        if (d->mbHandle != nullptr) d->mbHandle->address = c.address;
        t.address = c.address;
    }
    t.config = c;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    std::memset(s, 0, sizeof *s);
    s->thermostat = d->typeData.thermostat.config;
}

// The alarm words it announced.
void history(DeviceRuntime* d, HistoryFields& f)
{
    ThermostatRuntime& t = d->typeData.thermostat;
    f.field(t.alarmsHigh);
    f.field(t.alarmsLow);
}

}  // namespace

DeviceTypeOps thermostatOps()
{
    // Positional, so the order must match DeviceTypeOps' member order.
    return {init, deinit, firmwareUpdate, poll, command, reportFill, settingsApply, settingsStore, history};
}

}  // namespace extdevd
