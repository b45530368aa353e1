// Flood sensor driver (type 6): a Modbus RTU leak sensor with a sounder.
//
// Holding registers: 0x0000 leak (low byte), 0x0032 alarm (written with 10
// to silence it), 0x0033 alarm delay, 0x07D0 address, 0x07D1 baud code
// (0 2400, 1 4800, 2 9600). Every poll reads the leak, the alarm and the
// baud code and writes the delay and the baud code where they differ from
// the settings; a sensor new in the settings is only read, and its delay
// and baud become the settings.
#include "flood.h"

#include <cstring>

#include "board.h"
#include "drivers.h"
#include "framework.h"

namespace extdevd {

namespace {

constexpr uint16_t kRegLeak = 0x0000;
constexpr uint16_t kRegAlarm = 0x0032;
constexpr uint16_t kRegAlarmDelay = 0x0033;
constexpr uint16_t kRegAddress = 0x07D0;
constexpr uint16_t kRegBaudCode = 0x07D1;
// Command writes this value to the alarm register to silence the sounder.
constexpr uint16_t kAlarmSilence = 10;
// Set as the device's errorLimit by settingsApply. deviceAvailability marks the sensor lost after
// this many missed answers.
constexpr uint32_t kFloodErrorLimit = 5;
constexpr int kAddressWriteRuns = 2;
constexpr int kAlarmDisableRuns = 3;

constexpr uint32_t kFnReadHolding = 3;
constexpr uint32_t kFnWriteSingle = 6;

// On the main handle m->user is the DeviceRuntime. writeOnce handles carry other pointers, so
// these helpers are only valid in the main handle's tasks.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }
FloodRuntime& partOf(MbDevice* m) { return deviceOf(m)->typeData.flood; }

// An answer is taken only when its byte count is the length of what follows.
bool answerOk(const uint8_t* data, int length, int registers)
{
    return length >= 1 && data[0] == length - 1 && data[0] == 2 * registers;
}

int parseLeak(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 1)) return 0;
    // The leak flag is the low byte of the register, which is data[2], after the byte count and
    // the high byte.
    partOf(m).floodDetected = data[2] != 0;
    return 1;
}

int parseAlarm(MbDevice* m, uint8_t* data, int length)
{
    // Two registers: the alarm at data + 1, then the alarm delay at data + 3.
    if (!answerOk(data, length, 2)) return 0;
    FloodRuntime& f = partOf(m);
    f.alarmDetected = mbReadU16(data + 1) != 0;
    f.alarmDelayRead = mbReadU16(data + 3);
    f.delayReadValid = true;
    return 1;
}

int parseBaud(MbDevice* m, uint8_t* data, int length)
{
    if (!answerOk(data, length, 1)) return 0;
    FloodRuntime& f = partOf(m);
    f.baudCodeRead = mbReadU16(data + 1);
    f.codeReadValid = true;
    // A code that names no rate leaves baudRead as it was. baudRead is still 0 if no valid code
    // has been read yet.
    if (uint32_t baud = floodBaudOfCode(f.baudCodeRead)) f.baudRead = baud;
    return 1;
}

// Runs when the baud read task completes. poll clears it on each pass of a new sensor and adopts
// the settings only once it is set.
void baudDone(MbDevice* m) { partOf(m).baudReadDone = true; }

int buildAlarmDelay(MbDevice* m, uint8_t* data, int length)
{
    FloodRuntime& f = partOf(m);
    // The delay is written only when this pass read a delay and it differs from the settings. poll
    // clears delayReadValid first, so a failed read skips the write.
    if (length < 2 || !f.delayReadValid || f.alarmDelayRead == f.config.alarmdelay) return 0;
    mbWriteU16(data, f.config.alarmdelay);
    return 2;
}

int buildBaud(MbDevice* m, uint8_t* data, int length)
{
    FloodRuntime& f = partOf(m);
    // Rates without a code write code 2. Settings of 19200, for example, make the sensor run at
    // 9600.
    const uint16_t wanted = floodCodeOfBaud(f.config.baud);
    if (length < 2 || !f.codeReadValid || f.baudCodeRead == wanted) return 0;
    mbWriteU16(data, wanted);
    return 2;
}

int buildAddress(MbDevice* m, uint8_t* data, int length)
{
    if (length < 2) return 0;
    // m->user points to the one-byte new address that settingsApply passes in.
    mbWriteU16(data, *static_cast<uint8_t*>(m->user));
    return 2;
}

int buildSilence(MbDevice*, uint8_t* data, int length)
{
    if (length < 2) return 0;
    mbWriteU16(data, kAlarmSilence);
    return 2;
}

// One write on a temporary handle at the sensor's present address, run up
// to `runs` times until it completes.
bool writeOnce(uint32_t bus, uint8_t address, uint16_t reg, MbDataCallback build, void* user, int runs)
{
    // The temporary handle has no event callback and is removed whether or not the write
    // succeeded.
    MbDevice* m = mbDeviceAdd((int)bus, address, nullptr);
    if (m == nullptr) return false;
    m->user = user;
    ModbusTask task{kFnWriteSingle, reg, 1, build, nullptr, nullptr};
    mbDeviceAddTask(m, &task);
    bool done = false;
    for (int i = 0; i < runs && !done; ++i) done = mbProtocolHandler(m) == 1;
    mbDeviceRemove(m);
    return done;
}

void outcome(DeviceRuntime* d, bool answered)
{
    // On no answer, only deviceAvailability decides the status. An answer sets status and state
    // from the leak flag.
    deviceAvailability(d, answered);
    if (!answered) return;
    if (d->typeData.flood.floodDetected) {
        d->status = PDU_STATUS_ALARM;
        d->state = DEVICE_STATE_WATER;
    } else {
        d->status = PDU_STATUS_NORMAL;
        d->state = DEVICE_STATE_NO_WATER;
    }
}

int init(DeviceRuntime* d)
{
    // Without a serial handler for the bus the sensor cannot be reached, so init fails.
    if (d->type != DEVICE_TYPE_FLOOD || serialGetHandler((int)d->bus) == nullptr) return -1;
    FloodRuntime& f = d->typeData.flood;
    d->mbHandle = mbDeviceAdd((int)d->bus, f.address, nullptr);
    if (d->mbHandle == nullptr) return -1;
    d->mbHandle->user = d;
    // The reads come before the writes, so the write builders compare against what this same pass
    // read.
    const ModbusTask tasks[] = {
        {kFnReadHolding, kRegLeak, 1, parseLeak, nullptr, nullptr},
        {kFnReadHolding, kRegAlarm, 2, parseAlarm, nullptr, nullptr},
        {kFnReadHolding, kRegBaudCode, 1, parseBaud, baudDone, nullptr},
        {kFnWriteSingle, kRegAlarmDelay, 1, buildAlarmDelay, nullptr, nullptr},
        {kFnWriteSingle, kRegBaudCode, 1, buildBaud, nullptr, nullptr},
    };
    for (const ModbusTask& t : tasks) mbDeviceAddTask(d->mbHandle, &t);
    return 0;
}

void deinit(DeviceRuntime* d)
{
    mbDeviceRemove(d->mbHandle);
    d->mbHandle = nullptr;
}

int poll(DeviceRuntime* d)
{
    // The line is handed to a transparent port. The status becomes warning, the state stays as it
    // was, and no request is sent.
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    FloodRuntime& f = d->typeData.flood;
    // A sensor new in the settings is only read. Its delay and baud then become the settings
    // instead of being written to it.
    if (d->isNew) {
        d->mbHandle->readOnly = 1;
        f.baudReadDone = false;
    } else {
        d->mbHandle->readOnly = 0;
    }
    f.delayReadValid = false;
    f.codeReadValid = false;
    const bool answered = mbProtocolHandler(d->mbHandle) == 1;
    outcome(d, answered);
    if (!answered) return POLL_NO_ANSWER;
    // If the baud read did not complete, the sensor stays new and the next pass tries again.
    if (d->isNew && f.baudReadDone) {
        f.config.alarmdelay = (uint16_t)f.alarmDelayRead;
        // A code that names no rate leaves the settings' rate.
        if (f.baudRead != 0) f.config.baud = f.baudRead;
        d->isNew = false;
        return POLL_SETTINGS_CHANGED;
    }
    return POLL_ANSWERED;
}

uint8_t command(DeviceRuntime* d, ExtdevCommand c)
{
    if (c.code != EXTDEV_CMD_FLOOD_ALARM_DISABLE) return 0;
    // The silence goes to the sensor's present address. No user pointer is needed, because
    // buildSilence writes a constant.
    return writeOnce(d->bus, d->typeData.flood.address, kRegAlarm, buildSilence, nullptr, kAlarmDisableRuns) ? 1 : 0;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    e->part.flood.floodDetected = d->typeData.flood.floodDetected ? 1 : 0;
    e->part.flood.alarmDetected = d->typeData.flood.alarmDetected ? 1 : 0;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    FloodRuntime& f = d->typeData.flood;
    d->errorLimit = kFloodErrorLimit;
    uint8_t wanted = s->flood.id;
    if (wanted != f.address) {
        // The new address is written to the sensor at its old address, only for a known, attached
        // sensor. The handle follows the new address even if the write failed.
        if (!d->isNew && d->mbHandle != nullptr)
            writeOnce(d->bus, f.address, kRegAddress, buildAddress, &wanted, kAddressWriteRuns);
        if (d->mbHandle != nullptr) d->mbHandle->address = wanted;
        f.address = wanted;
    }
    // The whole flood block is kept. settingsStore returns it unchanged, including delay and baud
    // adopted from a new sensor.
    f.config = s->flood;
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    std::memset(s, 0, sizeof *s);
    s->flood = d->typeData.flood.config;
}

}  // namespace

uint32_t floodBaudOfCode(uint16_t code)
{
    switch (code) {
    case 0: return 2400;
    case 1: return 4800;
    case 2: return 9600;
    default: return 0;
    }
}

uint16_t floodCodeOfBaud(uint32_t baud)
{
    switch (baud) {
    case 2400: return 0;
    case 4800: return 1;
    default: return 2;
    }
}

DeviceTypeOps floodOps()
{
    // Members left unset stay null, so this row has no firmware update and no history entries.
    DeviceTypeOps ops{};
    ops.init = init;
    ops.deinit = deinit;
    ops.poll = poll;
    ops.command = command;
    ops.reportFill = reportFill;
    ops.settingsApply = settingsApply;
    ops.settingsStore = settingsStore;
    return ops;
}

}  // namespace extdevd
