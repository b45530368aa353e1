// The master and the board calls against the simulated board: paced lines
// and the module model, the way the services meet them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "mbmaster.h"
#include "pdusim/testkit.h"
#include "pty_link.h"

namespace {

const char* kScenario = R"({
  "lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 115200, "pacing": true, "devices": [
    {"type": "mdu", "id": "m2", "address": 2, "family": 17, "variant": 22, "sw": "1.31", "accumulate": false,
     "allChannels": {"voltage": 231.4, "pf": 1},
     "channels": [{"current": 1.21}, {"current": 0.5}, {}, {"current": 2.0}]}
  ]}],
  "board": {"emeter.0.voltage": "23012", "emeter.1.current": "1500", "gpio.128": "1"}
})";

struct Got {
    std::vector<uint16_t> regs;
    std::string codes;
};

void onResult(MbDevice* d, int code, const uint8_t* data, int len)
{
    auto* g = static_cast<Got*>(d->user);
    g->codes += std::to_string(code);
    if (code != 0) {
        g->codes += "[";
        for (int i = 0; i < len; ++i) g->codes += std::to_string(data[i]) + " ";
        g->codes += "]";
    }
    g->codes += " ";
}

int keep(MbDevice* d, uint8_t* data, int len)
{
    auto* g = static_cast<Got*>(d->user);
    g->regs.clear();
    for (int i = 1; i + 1 < len; i += 2) g->regs.push_back(mbReadU16(data + i));
    return 1;
}

TEST(OnTheSimulatedBoard, ModulePolledAndWritten)
{
    if (!boardtest::inSandbox()) GTEST_SKIP() << "needs the sandbox";
    pdusim::testkit::Simulator sim(kScenario);

    SerialBusEntry* line = boardtest::line8N1(1, 1);
    line->mode = 1;
    line->busUse = 1;
    ASSERT_EQ(serialInit(line), 0);

    Got got;
    MbDevice* dev = mbDeviceAdd(1, 2, onResult);
    ASSERT_NE(dev, nullptr);
    dev->user = &got;
    ModbusTask model{3, 0x0001, 2, keep, nullptr, nullptr};
    ASSERT_EQ(mbDeviceAddTask(dev, &model), 0);
    ASSERT_EQ(mbProtocolHandler(dev), 1);
    ASSERT_EQ(got.regs.size(), 2u);
    EXPECT_EQ(got.regs[0] & 0xFF, 17);
    EXPECT_EQ(got.regs[1] & 0xFF, 22);

    // A poll cycle's worth of reads, many times over: paced answers come in
    // pieces and must still be taken whole.
    mbDeviceClearTasks(dev);
    ModbusTask power{4, 0x0000, 15, keep, nullptr, nullptr};
    ASSERT_EQ(mbDeviceAddTask(dev, &power), 0);
    // A run may go unanswered on a loaded host; what must never happen is
    // an answered run with wrong values (a frame taken out of step).
    int answered = 0, wrong = 0;
    for (int i = 0; i < 400 && answered < 40; ++i) {
        got.regs.clear();
        if (mbProtocolHandler(dev) != 1) continue;
        ++answered;
        if (got.regs.size() != 15u || got.regs[0] != 23140 || got.regs[3] != 121) ++wrong;
    }
    EXPECT_EQ(answered, 40) << got.codes;
    EXPECT_EQ(wrong, 0) << got.codes;  // 231.40 V and 1.21 A on channel 1
    mbDeviceRemove(dev);

    // A raw frame the way relayd writes the indication mode.
    uint8_t frame[8] = {2, 6, 0x25, 0x00, 0x00, 0x01};
    uint16_t crc = crc_modbus(frame, 6);
    frame[6] = uint8_t(crc & 0xFF);
    frame[7] = uint8_t(crc >> 8);
    uint8_t answer[256];
    int n = 0;
    for (int tries = 0; tries < 5 && n != 8; ++tries) {
        ASSERT_EQ(serialConnect(line), 0);
        ASSERT_EQ(serialTxData(line, frame, 8), 8);
        n = serialRxData(line, answer, sizeof answer);
    }
    ASSERT_EQ(n, 8);
    EXPECT_EQ(crc_modbus(answer, n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 8), std::string(reinterpret_cast<char*>(frame), 8));
    EXPECT_EQ(sim.command("dev regs 1 m2 0x2500 1 holding"), "ok 0001");
    serialDeInit(line);

    // The board's own I/O from the same simulator.
    EXPECT_EQ(emeterReadVoltage(0), 23012);
    EXPECT_EQ(emeterReadCurrent(1), 1500);
    ASSERT_EQ(gpioLineInitInput(128, 0), 0);
    EXPECT_EQ(gpioLineLevelGet(128), 1);
    EXPECT_TRUE(sim.ok("board set gpio.128 0"));
    EXPECT_EQ(gpioLineLevelGet(128), 0);
    gpioLineDeinit(128);
    EXPECT_EQ(emeterWriteActiveAccEnergy(2, 777), 0);
    EXPECT_EQ(sim.command("board get emeter.2.active_energy"), "ok 777");
}

}  // namespace
