#include "bus_board.h"

#include <syslog.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "board.h"
#include "context.h"
#include "mbmaster.h"

namespace relayd {

namespace {

constexpr int kBusLine = 1;  // the internal bus

// What relayd keeps per device of the master: its own user pointer, the
// error hook and the values of its write tasks (handed out in task order,
// since the master asks for a write's data once per run of the task).
struct DeviceRecord {
    // Handed back by deviceUser; the MbDevice's own user field holds this record instead.
    void* user = nullptr;
    ErrorHook hook = nullptr;
    // One entry per write task, in the order the tasks were added. Example: a single write of 5,
    // then a write of {1,2}, gives writes = {{5},{1,2}}; the first writeData call of a run serves
    // {5}, the second {1,2}.
    std::vector<std::vector<uint16_t>> writes;
    size_t cursor = 0;
};

// Every device made by deviceAdd has its record here; a null device gives null.
DeviceRecord* recordOf(MbDevice* device) { return device ? static_cast<DeviceRecord*>(device->user) : nullptr; }

// The master's data callbacks carry no context of their own: every read
// callback relayd uses gets a slot with its own trampoline.
constexpr int kSlots = 32;
// Slot i names the callback that trampoline<i> forwards to; an empty slot makes it return 0. Slots
// are never emptied, so at most 32 distinct callbacks can be bound for the life of the process.
std::array<ReadCallback, kSlots> gSlots{};
std::mutex gSlotsLock;

template <int I>
int trampoline(MbDevice* device, uint8_t* data, int length)
{
    return gSlots[I] ? gSlots[I](device, data, length) : 0;
}

// Builds trampoline<0> to trampoline<31> at compile time from an index pack, so that
// kTrampolines[i] forwards to gSlots[i].
template <int... I>
constexpr std::array<MbDataCallback, kSlots> trampolines(std::integer_sequence<int, I...>)
{
    return {&trampoline<I>...};
}
constexpr std::array<MbDataCallback, kSlots> kTrampolines = trampolines(std::make_integer_sequence<int, kSlots>{});

// Reuses the slot of a callback that is already bound, or else takes the first free slot; a
// front-to-back scan works because slots fill from the front and are never freed. When all 32
// slots are taken, this returns null and the read task is added without a callback.
MbDataCallback slotFor(ReadCallback cb)
{
    std::lock_guard lock(gSlotsLock);
    for (int i = 0; i < kSlots; ++i) {
        if (gSlots[i] == cb) return kTrampolines[i];
        if (gSlots[i] == nullptr) {
            gSlots[i] = cb;
            return kTrampolines[i];
        }
    }
    syslog(LOG_ERR, "Too many bus read callbacks");
    return nullptr;
}

// The master's data callback for write tasks: it copies the next queued values into the frame,
// high byte first, and returns the number of bytes written. It returns 0 when the queue for this
// run is used up; a buffer that is too short also gives 0, but still uses up its entry.
int writeData(MbDevice* device, uint8_t* data, int length)
{
    DeviceRecord* r = recordOf(device);
    if (r == nullptr || r->cursor >= r->writes.size()) return 0;
    const std::vector<uint16_t>& values = r->writes[r->cursor++];
    if (length < (int)(2 * values.size())) return 0;
    for (size_t i = 0; i < values.size(); ++i) mbWriteU16(data + 2 * i, values[i]);
    return (int)(2 * values.size());
}

// Only timeouts and exception answers reach the device's hook; every other result code is dropped.
void resultHook(MbDevice* device, int code, const uint8_t*, int)
{
    DeviceRecord* r = recordOf(device);
    if (r != nullptr && r->hook != nullptr && (code == MB_RESULT_TIMEOUT || code == MB_RESULT_EXCEPTION))
        r->hook(device, code);
}

SerialBusEntry* line() { return serialGetHandler(kBusLine); }

}  // namespace

bool BoardBus::open()
{
    muxInit();
    SerialBusEntry* entry = line();
    if (entry == nullptr) return false;
    entry->baud = 115200;
    entry->dataBits = 8;
    entry->stopBits = 1;
    entry->parity = 'N';
    entry->busUse = 1;  // frames are exchanged by this process
    entry->mode = 1;    // Modbus RTU framing
    // Every exchange of the master, the transfer-switch library's too.
    mbSetExchangeHook(busExchangeGap);
    // serialInit gives 0 on success.
    return serialInit(entry) == 0;
}

void BoardBus::close()
{
    mbSetExchangeHook(nullptr);
    if (SerialBusEntry* entry = line()) serialDeInit(entry);
}

// Raw frames bypass the master and its exchange hook, so the gap is taken here by hand.
int BoardBus::rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity)
{
    busExchangeGap();
    rawframe::BoardLink link(kBusLine);
    return link.rawExchange(frame, length, answer, capacity);
}

void* BoardBus::deviceAdd(uint8_t address, void* user)
{
    auto* record = new DeviceRecord;
    record->user = user;
    MbDevice* device = mbDeviceAdd(kBusLine, address, resultHook);
    // If the add fails, the record is freed, so no record outlives a failed add.
    if (device == nullptr) {
        delete record;
        return nullptr;
    }
    device->user = record;
    return device;
}

void* BoardBus::deviceUser(void* device)
{
    DeviceRecord* r = recordOf(static_cast<MbDevice*>(device));
    return r ? r->user : nullptr;
}

void BoardBus::deviceSetErrorHook(void* device, ErrorHook hook)
{
    if (DeviceRecord* r = recordOf(static_cast<MbDevice*>(device))) r->hook = hook;
}

bool BoardBus::deviceAddReadTask(void* device, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb)
{
    ModbusTask task{};
    task.function = function;
    task.start = reg;
    task.count = count;
    // A null cb adds the task without a data callback.
    task.callback = cb ? slotFor(cb) : nullptr;
    return mbDeviceAddTask(static_cast<MbDevice*>(device), &task) == 0;
}

bool BoardBus::deviceAddWriteTask(void* device, uint16_t reg, uint16_t value)
{
    DeviceRecord* r = recordOf(static_cast<MbDevice*>(device));
    if (r == nullptr) return false;
    ModbusTask task{};
    task.function = 6;
    task.start = reg;
    task.count = 1;
    task.callback = writeData;
    // Values are queued only once the task is added, so writes stays aligned with the device's
    // write tasks.
    if (mbDeviceAddTask(static_cast<MbDevice*>(device), &task) != 0) return false;
    r->writes.push_back({value});
    return true;
}

bool BoardBus::deviceAddWriteRegisters(void* device, uint16_t reg, const uint16_t* values, int count)
{
    DeviceRecord* r = recordOf(static_cast<MbDevice*>(device));
    if (r == nullptr || values == nullptr || count < 1) return false;
    ModbusTask task{};
    task.function = 16;
    task.start = reg;
    // The count is cut to 16 bits for the task.
    task.count = (uint16_t)count;
    task.callback = writeData;
    if (mbDeviceAddTask(static_cast<MbDevice*>(device), &task) != 0) return false;
    r->writes.emplace_back(values, values + count);
    return true;
}

int BoardBus::deviceRun(void* device)
{
    MbDevice* d = static_cast<MbDevice*>(device);
    // A new run starts serving write values from the first task again.
    if (DeviceRecord* r = recordOf(d)) r->cursor = 0;
    // Any handler result other than 1 is reported as 0.
    return mbProtocolHandler(d) == 1 ? 1 : 0;
}

void BoardBus::deviceRemove(void* device)
{
    MbDevice* d = static_cast<MbDevice*>(device);
    if (d == nullptr) return;
    // The record is taken from the device before mbDeviceRemove and freed after it.
    DeviceRecord* r = recordOf(d);
    mbDeviceRemove(d);
    delete r;
}

int32_t BoardBus::emeterRead(EmeterQuantity quantity, int channel)
{
    switch (quantity) {
    case EMETER_VOLTAGE: return emeterReadVoltage(channel);
    case EMETER_CURRENT: return emeterReadCurrent(channel);
    case EMETER_POWER: return emeterReadPower(channel);
    case EMETER_REACTIVE_POWER: return emeterReadReactivePower(channel);
    case EMETER_APPARENT_POWER: return emeterReadApparentPower(channel);
    // The unsigned energy counters are cast to int32_t; emeterReadEnergies of the base class casts
    // them back to unsigned.
    case EMETER_ACTIVE_ENERGY: return (int32_t)emeterReadActiveAccEnergy(channel);
    case EMETER_REACTIVE_ENERGY: return (int32_t)emeterReadReactiveAccEnergy(channel);
    case EMETER_APPARENT_ENERGY: return (int32_t)emeterReadApparentAccEnergy(channel);
    }
    return 0;
}

EmeterSample BoardBus::emeterReadSample(int channel)
{
    // Zeroed first, so fields the read leaves untouched come out as 0.
    EmeterReadings r{};
    emeterReadReadings(channel, &r);  // what was not read is 0, as a single read's
    return {r.voltage, r.current, r.power, r.reactivePower, r.apparentPower};
}

EmeterEnergies BoardBus::emeterReadEnergies(int channel)
{
    EmeterAccEnergies e{};
    emeterReadAccEnergies(channel, &e);
    return {e.active, e.reactive, e.apparent};
}

bool BoardBus::emeterWrite(EmeterQuantity quantity, int channel, int32_t value)
{
    switch (quantity) {
    case EMETER_ACTIVE_ENERGY: return emeterWriteActiveAccEnergy(channel, (uint32_t)value) == 0;
    case EMETER_REACTIVE_ENERGY: return emeterWriteReactiveAccEnergy(channel, (uint32_t)value) == 0;
    case EMETER_APPARENT_ENERGY: return emeterWriteApparentAccEnergy(channel, (uint32_t)value) == 0;
    default: return false;  // the chip's measurements are read only
    }
}

void BoardBus::emeterCalibrationLoadApply()
{
    EmeterCalibration calibration{};
    emeterCalibrationSettingsLoad(&calibration);  // defaults when missing
    emeterCalibrationSettingsApply(&calibration);
}

int BoardBus::bankActive(int bank) { return acpIsBankActive(bank); }

}  // namespace relayd
