// A model of metering and switching modules behind the bus interface, for
// unit tests of relayd's logic without a line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "board.h"
#include "bus.h"
#include "context.h"
#include "mdu.h"

namespace relayd::test {

// One simulated module. The defaults answer as family 16, variant 2, with software 1.31. Registers
// missing from input or holding read as 0.
struct FakeMdu {
    uint8_t family = 16, variant = 2;  // 6 relays, 6 channels
    uint8_t relays = 6;
    uint8_t swMajor = 1, swMinor = 31;
    // When false, both the raw path and device runs return 0 for this module.
    bool answers = true;
    // When false, every raw frame fails, and any write task ends its run with 0.
    bool acceptWrites = true;
    // Fails only a write task to kRegEnergyReset. The raw path ignores it.
    bool refuseEnergyReset = false;
    uint8_t cascadeSlot = 0;              // cascaded module: answers at its base + slot
    std::function<void()> onEnergyReset;  // called as the module takes an energy reset
    std::map<uint16_t, uint16_t> input, holding;
};

// Modules are keyed by their current address. A base-address write moves a module to a new key.
class FakeBus : public BusIo {
public:
    std::map<uint8_t, FakeMdu> mdus;
    std::vector<std::vector<uint8_t>> frames;  // raw frames sent
    std::map<int, int32_t> emeter;             // (quantity * 16 + channel) -> value
    // Called as a frame or a task of a device run is exchanged (address,
    // function, register), after the gap before it.
    std::function<void(uint8_t, uint8_t, uint16_t)> onExchange;

    bool open() override { return true; }
    void close() override {}

    // Every frame is recorded, even malformed ones. Only intact frames get an answer: at least 8
    // bytes, and a CRC over the whole frame, trailer included, that comes out 0. Only functions 6
    // and 16 are answered. For function 16, the count is in bytes 4-5 and the values start at byte
    // 7, after the byte-count byte.
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override
    {
        busExchangeGap();
        if (onExchange && length >= 4) onExchange(frame[0], frame[1], (uint16_t)(frame[2] << 8 | frame[3]));
        frames.emplace_back(frame, frame + length);
        if (length < 8 || crc_modbus(frame, length) != 0) return 0;
        auto it = mdus.find(frame[0]);
        if (it == mdus.end() || !it->second.answers || !it->second.acceptWrites) return 0;
        FakeMdu& m = it->second;
        uint16_t reg = (uint16_t)(frame[2] << 8 | frame[3]);
        if (frame[1] == 6) {
            write(m, reg, (uint16_t)(frame[4] << 8 | frame[5]));
        } else if (frame[1] == 16) {
            int count = frame[4] << 8 | frame[5];
            for (int i = 0; i < count; ++i)
                write(m, (uint16_t)(reg + i), (uint16_t)(frame[7 + 2 * i] << 8 | frame[8 + 2 * i]));
        } else {
            return 0;
        }
        // The answer echoes address, function, register and value or count, then the CRC low byte
        // first. Capacity is not checked, so callers need at least 8 bytes.
        int n = 6;
        std::copy(frame, frame + 6, answer);
        uint16_t crc = crc_modbus(answer, 6);
        answer[n++] = (uint8_t)crc;
        answer[n++] = (uint8_t)(crc >> 8);
        (void)capacity;
        return n;
    }

    struct Task {
        uint8_t function;
        uint16_t reg, count;
        ReadCallback cb;
        bool write;
        std::vector<uint16_t> values;
    };
    struct Device {
        uint8_t address;
        void* user;
        std::vector<Task> tasks;
    };
    // The bus owns the devices. The returned pointer is the handle and stays valid until
    // deviceRemove.
    std::vector<std::unique_ptr<Device>> devices;

    void* deviceAdd(uint8_t address, void* user) override
    {
        devices.push_back(std::make_unique<Device>(Device{address, user, {}}));
        return devices.back().get();
    }
    void* deviceUser(void* device) override { return static_cast<Device*>(device)->user; }
    void deviceSetErrorHook(void*, ErrorHook) override {}
    bool deviceAddReadTask(void* device, uint8_t function, uint16_t reg, uint16_t count, ReadCallback cb) override
    {
        static_cast<Device*>(device)->tasks.push_back({function, reg, count, cb, false, {}});
        return true;
    }
    bool deviceAddWriteTask(void* device, uint16_t reg, uint16_t value) override
    {
        static_cast<Device*>(device)->tasks.push_back({6, reg, 1, nullptr, true, {value}});
        return true;
    }
    bool deviceAddWriteRegisters(void* device, uint16_t reg, const uint16_t* values, int count) override
    {
        static_cast<Device*>(device)->tasks.push_back(
            {16, reg, (uint16_t)count, nullptr, true, std::vector<uint16_t>(values, values + count)});
        return true;
    }
    // Tasks run in order, and a refused write ends the run with 0. A read builds a byte count and
    // then big-endian registers. For example, reading the software version with swMajor 1 and
    // swMinor 31 gives {2, 1, 31}.
    int deviceRun(void* device) override
    {
        Device* d = static_cast<Device*>(device);
        auto it = mdus.find(d->address);
        if (it == mdus.end() || !it->second.answers) return 0;
        FakeMdu& m = it->second;
        for (Task& t : d->tasks) {
            busExchangeGap();
            if (onExchange) onExchange(d->address, t.function, t.reg);
            if (t.write) {
                if (!m.acceptWrites || (t.reg == kRegEnergyReset && m.refuseEnergyReset)) return 0;
                for (size_t i = 0; i < t.values.size(); ++i) write(m, (uint16_t)(t.reg + i), t.values[i]);
                // The module is re-keyed at value + cascadeSlot, so base 32 with slot 2 lands at
                // 34. The run returns at once, because the iterator is invalidated and later tasks
                // would reach the old address.
                if (t.reg == kRegBaseAddress) {  // the module moves to its new address
                    FakeMdu moved = m;
                    mdus.erase(it);
                    mdus[(uint8_t)(t.values[0] + moved.cascadeSlot)] = moved;
                    return 1;
                }
                // The values are stored first, then the hook runs, and then the energy registers
                // are cleared.
                if (t.reg == kRegEnergyReset) {
                    if (m.onEnergyReset) m.onEnergyReset();
                    resetEnergy(m);
                }
                continue;
            }
            std::vector<uint8_t> data{(uint8_t)(2 * t.count)};
            for (uint16_t i = 0; i < t.count; ++i) {
                uint16_t v = read(m, t.function, (uint16_t)(t.reg + i));
                data.push_back((uint8_t)(v >> 8));
                data.push_back((uint8_t)v);
            }
            t.cb(device, data.data(), (int)data.size());
        }
        return 1;
    }
    void deviceRemove(void* device) override
    {
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if (it->get() == device) {
                devices.erase(it);
                return;
            }
    }

    // The key keeps channels 0..15 apart within each quantity. An unset pair reads 0.
    int32_t emeterRead(EmeterQuantity q, int ch) override { return emeter[q * 16 + ch]; }
    int emeterSampleReads = 0, emeterEnergyReads = 0;  // batch reads: one request each on the board
    // Counts the call and then uses BusIo's own implementation.
    EmeterSample emeterReadSample(int ch) override
    {
        ++emeterSampleReads;
        return BusIo::emeterReadSample(ch);
    }
    EmeterEnergies emeterReadEnergies(int ch) override
    {
        ++emeterEnergyReads;
        return BusIo::emeterReadEnergies(ch);
    }
    bool emeterRefusesWrites = false;
    bool emeterWrite(EmeterQuantity q, int ch, int32_t v) override
    {
        if (emeterRefusesWrites) return false;
        emeter[q * 16 + ch] = v;
        return true;
    }
    void emeterCalibrationLoadApply() override {}
    std::map<int, int> bankDetector;  // bank -> answer (1 when missing)
    // Banks with no entry read as 1.
    int bankActive(int bank) override { return bankDetector.count(bank) ? bankDetector[bank] : 1; }

    // Frames of one function sent to one address.
    int framesOf(uint8_t address, uint8_t function) const
    {
        int n = 0;
        // Counts frames of at least two bytes that match both the address and the function.
        for (auto& f : frames) n += f.size() > 1 && f[0] == address && f[1] == function;
        return n;
    }

    static void resetEnergy(FakeMdu& m)
    {
        // Clears the 18 input registers that start at kRegEnergy.
        for (uint16_t r = kRegEnergy; r < kRegEnergy + 18; ++r) m.input[r] = 0;
    }

private:
    // Family 11 keeps relay states at its own base. Modules with fewer than 4 relays take commands
    // at a separate control base.
    static uint16_t relayStateBase(const FakeMdu& m) { return m.family == 11 ? kRegRelayStateF11 : kRegRelayState; }
    static uint16_t relayCtlBase(const FakeMdu& m) { return m.relays < 4 ? kRegRelayCtlSmall : kRegRelayCtl; }

    // Every write lands in holding. A write inside the relay control range also sets the state
    // input at the same offset to the low byte: control base+2 with 0x0101 sets state base+2 to 1.
    void write(FakeMdu& m, uint16_t reg, uint16_t value)
    {
        m.holding[reg] = value;
        uint16_t base = relayCtlBase(m);
        if (reg >= base && reg < base + m.relays) m.input[(uint16_t)(relayStateBase(m) + reg - base)] = value & 0xFF;
    }
    static uint16_t read(FakeMdu& m, uint8_t function, uint16_t reg)
    {
        // Function 3 reads holding registers, except that the family and variant registers come
        // from the fields. Other functions read input registers, where the software-version
        // register is built as swMajor << 8 | swMinor.
        if (function == 3) {
            if (reg == kRegFamily) return m.family;
            if (reg == kRegFamily + 1) return m.variant;
            return m.holding.count(reg) ? m.holding[reg] : 0;
        }
        if (reg == kRegSwVersion) return (uint16_t)(m.swMajor << 8 | m.swMinor);
        return m.input.count(reg) ? m.input[reg] : 0;
    }
};

}  // namespace relayd::test
