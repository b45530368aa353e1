/*
 * Talks Modbus to one MDU module through the shared bus object. mduModbusCreate registers a device
 * whose user pointer is the module and queues periodic read tasks; their decoder callbacks map
 * each answer back onto the module's channel, relay and indication fields. mduRun runs that device
 * once. Relay and indication writes go out as raw frames built by rawframe, outside the device's
 * task list. One-shot jobs (probe, ID and address setting, energy reset) build a temporary device
 * with no user pointer, run it a few times and remove it, so the probe's callbacks reach their
 * target through two file-level variables.
 */
#include "mdu.h"

#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bus.h"
#include "loads.h"
#include "modules.h"
#include "pdu/util.h"
#include "timing.h"

namespace relayd {

uint16_t regU16Get(const uint8_t* buf, int* pos)
{
    if (buf == nullptr || pos == nullptr) return 0;
    // The high byte comes first: bytes 0x01, 0x2C give 300.
    uint16_t v = (uint16_t)((buf[*pos] << 8) | buf[*pos + 1]);
    *pos += 2;
    return v;
}

uint16_t fixed88Encode(float value)
{
    // The integer part is cut toward zero and its low eight bits form the high byte, in two's
    // complement for negatives. The fraction byte is filled only for values of zero and above, so
    // 3.75 gives 0x03C0 and -1.5 gives 0xFF00.
    int whole = (int)value;  // toward zero
    uint8_t frac = 0;
    if (value >= 0) frac = (uint8_t)((value - (float)whole) * 256.0f);
    return (uint16_t)(((uint8_t)(int8_t)whole << 8) | frac);
}

void fixed88Put(uint8_t* frame, float value)
{
    // The encoded word is stored high byte first into frame[0] and frame[1], so frame needs room
    // for two bytes.
    uint16_t v = fixed88Encode(value);
    frame[0] = (uint8_t)(v >> 8);
    frame[1] = (uint8_t)v;
}

bool mduEnergySupported(const BusModule* module)
{
    // True only for a module with metering channels whose version string, as probeSwCb writes it,
    // makes versionsCompare against "1.26" return 1.
    return module->channelNum > 0 && versionsCompare("1.26", module->swVersion) == 1;
}

uint16_t mduRelayControlBase(const BusModule* module)
{
    // Both relay write functions add the relay index to this base.
    return module->relayNum < 4 ? kRegRelayCtlSmall : kRegRelayCtl;
}

namespace {

BusModule* moduleOf(void* device)
{
    // Resolves the bus device to the module passed as user pointer in mduModbusCreate. A missing
    // device or user pointer is logged and yields null, which every decoder turns into a 0 result.
    BusModule* m = device ? static_cast<BusModule*>(bus().deviceUser(device)) : nullptr;
    if (m == nullptr) syslog(LOG_ERR, "Null pointer");
    return m;
}

// The word is taken as signed 16-bit and only its magnitude is kept, so a negative reading shows
// as positive. For example, 0xFFF6 is -10, which gives 0.1 with div 100, and 23000 gives 230.0.
float scaled(uint16_t word, float div) { return (float)std::abs((int)(int16_t)word) / div; }

// groups: 5 (V, I, P, Q, S) or 3 (V, I, P) of three words each.
int decodePower(void* device, const uint8_t* data, int length, int first, int groups)
{
    BusModule* m = moduleOf(device);
    if (m == nullptr) return 0;
    // data[0] is skipped, so the answer must hold groups times three words after it: 31 bytes for
    // five groups, 19 for three. Words come group by group, each group covering channels first to
    // first+2, so all three voltages come before any current.
    if (length < 1 + groups * 6) return 0;
    int pos = 1;
    for (int g = 0; g < groups; ++g) {
        for (int c = 0; c < 3; ++c) {
            uint16_t w = regU16Get(data, &pos);
            ChannelMeasure& ch = m->channels[first + c];
            switch (g) {
            case 0: ch.voltage = scaled(w, 100.0f); break;
            case 1: ch.current = scaled(w, 100.0f); break;
            // Powers use a divisor of 10000, against 100 for voltage and current.
            case 2: ch.power = scaled(w, 10000.0f); break;
            case 3: ch.reactivePower = scaled(w, 10000.0f); break;
            case 4: ch.apparentPower = scaled(w, 10000.0f); break;
            }
        }
    }
    return 1;
}

void errorHook(void* device, int kind)
{
    // Only error kinds 2 and 3 act: they clear the pending flag of every relay of the module.
    if (kind != 2 && kind != 3) return;
    BusModule* m = device ? static_cast<BusModule*>(bus().deviceUser(device)) : nullptr;
    if (m == nullptr) return;
    for (auto& r : m->relays) r.pending = 0;
}

// Modules without relays count their outlets by metering channels.
int outletCount(const BusModule* m) { return m->relayNum ? m->relayNum : m->channelNum; }

}  // namespace

// The low half fills channels 0 to 2. The two high variants fill channels 3 to 5, either with all
// five groups or with only voltage, current and power.
int mduDecodePowerLow(void* device, const uint8_t* data, int length) { return decodePower(device, data, length, 0, 5); }
int mduDecodePowerHigh(void* device, const uint8_t* data, int length)
{
    return decodePower(device, data, length, 3, 5);
}
int mduDecodePowerHighShort(void* device, const uint8_t* data, int length)
{
    return decodePower(device, data, length, 3, 3);
}

int mduDecodeEnergyActive(void* device, const uint8_t* data, int length)
{
    BusModule* m = moduleOf(device);
    // Six words must follow the first byte. Each word is multiplied by 10, so 1234 is stored as
    // 12340.
    if (m == nullptr || length < 1 + 12) return 0;
    int pos = 1;
    for (auto& ch : m->channels) ch.activeEnergy = (uint32_t)regU16Get(data, &pos) * 10u;
    return 1;
}

int mduDecodeEnergyAll(void* device, const uint8_t* data, int length)
{
    BusModule* m = moduleOf(device);
    if (m == nullptr || length < 1 + 36) return 0;
    int pos = 1;
    // The 18 words come as three blocks: all active counts, then reactive, then apparent, each
    // multiplied by 10.
    for (auto& ch : m->channels) ch.activeEnergy = (uint32_t)regU16Get(data, &pos) * 10u;
    for (auto& ch : m->channels) ch.reactiveEnergy = (uint32_t)regU16Get(data, &pos) * 10u;
    for (auto& ch : m->channels) ch.apparentEnergy = (uint32_t)regU16Get(data, &pos) * 10u;
    return 1;
}

int mduDecodeRelayStates(void* device, const uint8_t* data, int length)
{
    BusModule* m = moduleOf(device);
    // The length check uses relayNum, while the loop also stops at kMduMaxRelays. Only the low
    // byte of each word becomes the relay state.
    if (m == nullptr || length < 1 + 2 * m->relayNum) return 0;
    int pos = 1;
    for (int i = 0; i < m->relayNum && i < kMduMaxRelays; ++i)
        m->relays[i].state = (uint8_t)(regU16Get(data, &pos) & 0xFF);
    return 1;
}

int mduDecodeIndication(void* device, const uint8_t* data, int length)
{
    BusModule* m = moduleOf(device);
    if (m == nullptr || length < 3) return 0;
    int pos = 1;
    // The first word is the module's own indication mode, which mduIndicationModeWrite compares
    // with indicationOn. Outlet pairs are read only while four more bytes remain, so a short
    // answer still succeeds with fewer outlets filled.
    m->indicationModule = (uint8_t)(regU16Get(data, &pos) & 0xFF);
    for (int i = 0; i < m->relayNum && i < kMduMaxRelays && pos + 4 <= length; ++i) {
        m->outletIndication[i].relayOn = regU16Get(data, &pos);
        m->outletIndication[i].bankStatus = regU16Get(data, &pos);
    }
    return 1;
}

void mduModbusRemove(BusModule* module)
{
    // Clearing mbDevice makes a second call a no-op and makes mduRun return 0.
    if (module->mbDevice != nullptr) {
        bus().deviceRemove(module->mbDevice);
        module->mbDevice = nullptr;
    }
}

void mduModbusCreate(BusModule* module)
{
    // Making the module the user pointer lets the decoders and errorHook find it.
    void* dev = bus().deviceAdd(module->address, module);
    if (dev == nullptr) {
        syslog(LOG_ERR, "Can't create mdu modbus descriptor");
        return;
    }
    module->mbDevice = dev;
    // Other module kinds get a device with no error hook and no read tasks.
    if (module->kind != MODULE_MDU) return;
    bus().deviceSetErrorHook(dev, errorHook);
    // Function 4 reads input registers. Bank meters fetch all 18 energy words, other MDUs only the
    // six active ones.
    if (mduEnergySupported(module)) {
        if (module->bankMeter)
            bus().deviceAddReadTask(dev, 4, kRegEnergy, 18, mduDecodeEnergyAll);
        else
            bus().deviceAddReadTask(dev, 4, kRegEnergy, 6, mduDecodeEnergyActive);
    }
    if (module->channelNum != 0) {
        bus().deviceAddReadTask(dev, 4, kRegPowerLow, 15, mduDecodePowerLow);
        // Family 21 reads all five groups of channels 4 to 6, and families above 11 read only
        // voltage, current and power. Families up to 11 read nothing beyond the low half.
        if (module->family == 21)
            bus().deviceAddReadTask(dev, 4, kRegPowerHigh, 15, mduDecodePowerHigh);
        else if (module->family > 11)
            bus().deviceAddReadTask(dev, 4, kRegPowerHigh, 9, mduDecodePowerHighShort);
    }
    if (module->relayNum != 0)
        bus().deviceAddReadTask(dev, 4, module->family == 11 ? kRegRelayStateF11 : kRegRelayState, module->relayNum,
                                mduDecodeRelayStates);
    // The indication block is read with function 3 only while indication is off. It holds one mode
    // word plus two words per outlet, so six outlets ask for 13 words.
    if (module->indicationOn == 0) {
        int n = outletCount(module);
        bus().deviceAddReadTask(dev, 3, kRegIndication, (uint16_t)(2 * n + 1), mduDecodeIndication);
    }
}

int mduRun(BusModule* module)
{
    if (module->mbDevice == nullptr) return 0;
    return bus().deviceRun(module->mbDevice);
}

void mduRelaysWrite(BusModule* module)
{
    int n = module->relayNum;
    if (n <= 0 || n > kMduMaxRelays) return;
    // Every relay whose read state differs from its wanted one is flagged pending, and nothing is
    // sent when none differs.
    bool differs = false;
    for (int i = 0; i < n; ++i) {
        if (module->relays[i].state != module->relays[i].wanted) {
            module->relays[i].pending = 1;
            differs = true;
        }
    }
    if (!differs) return;
    SwitchGaps closed(false);  // a switch would take the flagged relays as confirmed
    uint16_t values[kMduMaxRelays];
    // All n wanted values go out in one frame from the control base, including relays already in
    // place.
    for (int i = 0; i < n; ++i) values[i] = module->relays[i].wanted;
    rawframe::Frame frame = rawframe::writeMultiple(module->address, mduRelayControlBase(module), values, n);
    // On success the change is announced and state is left as read. On failure the pending flag of
    // every relay is cleared, including relays that already matched.
    if (rawframe::send(bus(), frame, timing::kRawWriteTries)) {
        relayChangesNotify(module);
    } else {
        for (int i = 0; i < n; ++i) module->relays[i].pending = 0;
    }
}

int mduRelayWrite(BusModule* module, int index)
{
    if (index < 0 || index >= module->relayNum || index >= kMduMaxRelays) return 0;
    RelayItem& r = module->relays[index];
    if (r.state == r.wanted) return 0;
    uint16_t reg = (uint16_t)(mduRelayControlBase(module) + index);
    if (!rawframe::send(bus(), rawframe::writeSingle(module->address, reg, r.wanted), timing::kRawWriteTries)) return 0;
    // Unlike mduRelaysWrite, a successful single write sets state to wanted at once, besides
    // marking the relay pending.
    r.state = r.wanted;
    r.pending = 1;
    return 1;
}

int mduOutletIndicationWrite(BusModule* module, int index)
{
    // The index only has to be below either the relay count or the channel count.
    if (index < 0 || index >= kMduMaxRelays || (index >= module->relayNum && index >= module->channelNum)) return 0;
    // Each outlet has two words after the mode word, so index 2 writes at kRegIndication + 5.
    uint16_t reg = (uint16_t)(kRegIndication + 1 + 2 * index);
    const OutletIndication& o = module->outletIndication[index];
    const uint16_t values[2] = {(uint16_t)o.relayOn, (uint16_t)o.bankStatus};
    return rawframe::send(bus(), rawframe::writeMultiple(module->address, reg, values, 2), timing::kRawWriteTries) ? 1
                                                                                                                   : 0;
}

void mduIndicationWrite(BusModule* module)
{
    int n = outletCount(module);
    if (n > kMduMaxRelays) n = kMduMaxRelays;
    // indicationModule takes the sent mode before the send, and the send's result is ignored, so a
    // failed write still counts as applied.
    module->indicationModule = module->indicationOn;
    uint16_t values[1 + 2 * kMduMaxRelays];
    int count = 0;
    // The layout matches the read task: mode word, then relayOn and bankStatus of each outlet, at
    // most 1 + 2 * kMduMaxRelays words.
    values[count++] = module->indicationOn;
    for (int i = 0; i < n; ++i) {
        values[count++] = (uint16_t)module->outletIndication[i].relayOn;
        values[count++] = (uint16_t)module->outletIndication[i].bankStatus;
    }
    rawframe::send(bus(), rawframe::writeMultiple(module->address, kRegIndication, values, count),
                   timing::kRawWriteTries);
}

void mduIndicationModeWrite(BusModule* module)
{
    // Only the mode word is sent, in one attempt, and only when the wanted mode differs from the
    // one last read or written.
    if (module->indicationOn == module->indicationModule) return;
    rawframe::sendOnce(bus(), rawframe::writeSingle(module->address, kRegIndication, module->indicationOn));
}

namespace {

// One-shot write through a temporary device of the master.
int masterWrite(uint8_t address, uint16_t reg, uint16_t value, int tries, uint32_t pause, const char* allocText)
{
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) {
        syslog(LOG_ERR, "%s", allocText);
        return 0;
    }
    bus().deviceAddWriteTask(dev, reg, value);
    int result = 0;
    // Runs until deviceRun returns 1 or the tries are spent, calling pauseUs with pause after each
    // failed try when pause is nonzero. The device is removed whatever the result, and the last
    // result is returned.
    for (int t = 0; t < tries && result != 1; ++t) {
        result = bus().deviceRun(dev);
        if (result != 1 && pause) pauseUs(pause);
    }
    bus().deviceRemove(dev);
    return result;
}

// Scratch storage of the probe's callbacks (one probe at a time, busLock held).
BusModule* gProbeTarget = nullptr;
uint8_t gProbeAddress = 0;

int probeModelCb(void*, const uint8_t* data, int length)
{
    // Needs five bytes, the first byte plus two words. Family is the low byte of the first word
    // and variant the low byte of the second.
    if (gProbeTarget == nullptr || length < 5) return 0;
    gProbeTarget->family = data[2];
    gProbeTarget->variant = data[4];
    if (gProbeTarget->family == 17)
        syslog(LOG_INFO, "MDU found MM17.00M%u addr %u", gProbeTarget->variant, gProbeAddress);
    else
        syslog(LOG_INFO, "MDU found MM01.%uM%u addr %u", gProbeTarget->family, gProbeTarget->variant, gProbeAddress);
    return 1;
}

int probeSwCb(void*, const uint8_t* data, int length)
{
    if (gProbeTarget == nullptr || length < 3) return 0;
    // The two bytes of the one word read become the "major.minor" string that mduEnergySupported
    // compares.
    std::snprintf(gProbeTarget->swVersion, sizeof gProbeTarget->swVersion, "%u.%u", data[1], data[2]);
    if (gProbeTarget->family == 17)
        syslog(LOG_INFO, "MDU MM17.00M%u addr %u has SW %u.%u", gProbeTarget->variant, gProbeAddress, data[1], data[2]);
    else
        syslog(LOG_INFO, "MDU MM01.%uM%u addr %u has SW %u.%u", gProbeTarget->family, gProbeTarget->variant,
               gProbeAddress, data[1], data[2]);
    return 1;
}

int runRead(uint8_t address, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb, int tries)
{
    // Returns -1 when no device can be added; otherwise it returns the last deviceRun result after
    // at most tries runs.
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) {
        syslog(LOG_ERR, "Can't create modbus driver for mdu, null pointer");
        return -1;
    }
    bus().deviceAddReadTask(dev, function, reg, count, cb);
    int result = 0;
    for (int t = 0; t < tries && result != 1; ++t) result = bus().deviceRun(dev);
    bus().deviceRemove(dev);
    return result;
}

}  // namespace

int mduProbe(BusModule* module, uint8_t address, ProgressFn progress)
{
    // The callbacks get no user pointer, so the target is set for the probe's duration and cleared
    // afterwards, which makes any later call return 0.
    gProbeTarget = module;
    gProbeAddress = address;
    // Only a result of exactly 1 counts as found, so a -1 from a failed allocation means not
    // found. The version is read only for a found module, and its failure leaves the result
    // unchanged.
    int found = runRead(address, 3, kRegFamily, 2, probeModelCb, timing::kProbeTries) == 1 ? 1 : 0;
    if (found) runRead(address, 4, kRegSwVersion, 1, probeSwCb, timing::kProbeTries);
    gProbeTarget = nullptr;
    // progress is called once per probe, whether a module was found or not.
    if (progress) progress();
    return found;
}

int mduCpduIdSet(uint8_t address, uint8_t id)
{
    return masterWrite(address, kRegCpduId, id, timing::kMasterWriteTries, 0,
                       "Can't alloc memory for modbus driver for set CPDU ID");
}

int mduInitialAddressSet(uint8_t address, uint8_t base)
{
    return masterWrite(address, kRegBaseAddress, base, timing::kMasterWriteTries, 0,
                       "Can't alloc memory for modbus driver for set MDU initial address");
}

int mduEnergyReset(BusModule* module)
{
    // Unlike the ID and address writes, the reset waits between failed tries by passing 100000 to
    // pauseUs.
    if (masterWrite(module->address, kRegEnergyReset, 1, timing::kMasterWriteTries, 100000,
                    "Can't alloc memory for modbus driver for energy reset") != 1) {
        syslog(LOG_ERR, "Can't reset energy for mdu with addr %d", module->address);
        return 0;
    }
    return 1;
}

}  // namespace relayd
