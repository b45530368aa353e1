// relayd's parsing of the modules' answers: the read tasks (model and
// software version of a probe, powers, energies, relay states, indication,
// and a cascaded unit's model text, sockets configuration and calibration)
// and the answers to raw frames (relay and indication writes, access key).
//
// The input is the bus: each exchange takes its answer from it. An answer
// to a read task has the length the Modbus master hands on (byte count,
// then the registers); whether it comes at all, and the bytes, are the
// input's. A raw frame's answer is either the module's echo of the frame
// (with a good CRC) or bytes of the input. Then the own unit is set up,
// maybe a cascaded unit found, a few poll cycles run, and the report and
// the relay-state text are built.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <vector>

#include "board.h"
#include "loads.h"
#include "mdu.h"
#include "relayd_support.h"

namespace {

using relayd::BusIo;
using relayd::EmeterQuantity;
using relayd::ErrorHook;
using relayd::ReadCallback;

class FuzzBus : public BusIo {
public:
    FuzzedDataProvider* in = nullptr;

    bool open() override { return true; }
    void close() override {}

    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override
    {
        if (in->remaining_bytes() == 0 || frame[0] == 0) return 0;  // silent, or a broadcast
        switch (in->ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return 0;
        case 1: {  // a module's echo of a write: address, function, register, value or count
            int n = length - 2 < 6 ? length - 2 : 6;
            std::memcpy(answer, frame, (size_t)n);
            uint16_t crc = crc_modbus(answer, n);
            answer[n++] = (uint8_t)crc;
            answer[n++] = (uint8_t)(crc >> 8);
            return n;
        }
        default: {
            std::vector<uint8_t> bytes = in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<int>(0, capacity));
            if (!bytes.empty()) std::memcpy(answer, bytes.data(), bytes.size());
            return (int)bytes.size();
        }
        }
    }

    struct Task {
        uint8_t function;
        uint16_t reg, count;
        ReadCallback cb;
    };
    struct Device {
        uint8_t address;
        void* user;
        std::vector<Task> tasks;
    };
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
        static_cast<Device*>(device)->tasks.push_back({function, reg, count, cb});
        return true;
    }
    bool deviceAddWriteTask(void* device, uint16_t reg, uint16_t) override
    {
        static_cast<Device*>(device)->tasks.push_back({6, reg, 1, nullptr});
        return true;
    }
    bool deviceAddWriteRegisters(void* device, uint16_t reg, const uint16_t*, int count) override
    {
        static_cast<Device*>(device)->tasks.push_back({16, reg, (uint16_t)count, nullptr});
        return true;
    }
    // As the master runs a device: a task without answer ends the run, an
    // exception answer fails its task only.
    int deviceRun(void* device) override
    {
        Device* d = static_cast<Device*>(device);
        int result = 1;
        for (size_t i = 0; i < d->tasks.size(); ++i) {
            const Task t = d->tasks[i];
            if (in->remaining_bytes() == 0) return 0;
            int kind = in->ConsumeIntegralInRange<int>(0, 7);
            if (kind == 0) return 0;
            if (kind == 1) {
                result = 0;
                continue;
            }
            if (t.cb == nullptr) continue;
            int bytes = t.function <= 2 ? (t.count + 7) / 8 : 2 * t.count;
            std::vector<uint8_t> data = in->ConsumeBytes<uint8_t>((size_t)bytes);
            data.resize((size_t)bytes, 0);
            data.insert(data.begin(), (uint8_t)bytes);
            t.cb(device, data.data(), (int)data.size());
        }
        return result;
    }
    void deviceRemove(void* device) override
    {
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if (it->get() == device) {
                devices.erase(it);
                return;
            }
    }

    int32_t emeterRead(EmeterQuantity, int) override { return in->ConsumeIntegral<int32_t>(); }
    bool emeterWrite(EmeterQuantity, int, int32_t) override { return in->ConsumeBool(); }
    void emeterCalibrationLoadApply() override {}
    int bankActive(int) override { return in->ConsumeIntegralInRange<int>(-1, 1); }
};

FuzzBus gBus;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzrelayd::setUp(&gBus);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    gBus.in = &in;
    gBus.devices.clear();
    fuzzrelayd::reset();

    relayd::CpduRecord* own = relayd::cpduAdd("PDU");
    own->modelSettings.flags = in.ConsumeIntegral<uint8_t>();
    own->modelSettings.bank = in.ConsumeIntegralInRange<uint8_t>(0, 6);
    own->baseAddress = 1;
    {
        std::lock_guard bus(relayd::ctx().busLock);
        relayd::cpduModulesSetup(own, true, nullptr, nullptr);
        if (in.ConsumeBool()) relayd::unitsDiscoverAndStore(nullptr);
    }
    int cycles = in.ConsumeIntegralInRange<int>(0, 6);
    for (int c = 0; c < cycles; ++c) {
        {
            std::lock_guard bus(relayd::ctx().busLock);
            for (int u = 0; u < relayd::cpduCount(); ++u) relayd::unitPollStep(relayd::cpduGet(u), nullptr);
        }
        fuzzrelayd::gNow += in.ConsumeIntegralInRange<int>(0, 40);
    }
    static RelaysReport report;
    relayd::reportBuild(&report);
    (void)relayd::relaysStateText();
    relayd::cpdusRemoveFrom(0);
    gBus.devices.clear();
    return 0;
}
