// The tests that borrow RS-485 #1 at the test stand's speed, against the
// simulated stand (relay board at unit 2, reference meter at unit 3) on a
// line the controller otherwise keeps at the rig's 9600 baud.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "pdusim/testkit.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

// The same stand also on RS-485 #2 (the console reads its meter there).
const char* kScenario = R"({"lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 9600,
  "devices": [{"type": "stand"}]},
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600,
  "devices": [{"type": "stand", "id": "stand2", "voltage": 230.5}]}]})";

class Stand : public testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        // The rig's settings, connected, as a run leaves the line between tests.
        SerialBusEntry* line = serialGetHandler(1);
        ASSERT_EQ(initSerialForImitator(line, 1), 0);
        ASSERT_EQ(serialConnect(line), 0);
    }
    void TearDown() override
    {
        SerialBusEntry* line = serialGetHandler(1);
        // Handed back at the rig's speed.
        EXPECT_EQ(line->baud, 9600u);
        serialDisconnect(line);
        serialDeInit(line);
    }
    std::string field(const std::string& dev, const std::string& name)
    {
        std::string reply = sim_->command("dev get 1 " + dev + " " + name);
        return reply.rfind("ok ", 0) == 0 ? reply.substr(3) : reply;
    }
    std::unique_ptr<pdusim::testkit::Simulator> sim_;
};

TEST_F(Stand, PowerSwitchesAndBoardCode)
{
    EXPECT_EQ(selftestMDUport(SELFTEST_STAGE_SECOND, 0, nullptr), 0);
    EXPECT_EQ(mduPowerOnOff(1), 1);
    EXPECT_EQ(field("stand.meter", "switch1"), "1");
    EXPECT_EQ(field("stand.meter", "switch2"), "1");
    EXPECT_EQ(field("stand.meter", "powered"), "1");
    EXPECT_EQ(mduPowerOnOff(0), 1);
    EXPECT_EQ(field("stand.meter", "powered"), "0");

    // A relay board of another kind, or no stand: 45.
    ASSERT_TRUE(sim_->ok("dev set 1 stand.relays code 12"));
    EXPECT_EQ(selftestMDUport(SELFTEST_STAGE_SECOND, 0, nullptr), 45);
    ASSERT_TRUE(sim_->ok("dev unplug 1 stand.meter"));
    EXPECT_EQ(mduPowerOnOff(1), 0);
}

TEST_F(Stand, ReferenceMeterOnTheSecondLine)
{
    uint16_t value = 0;
    EXPECT_EQ(mduMeterRegisterRead(2, MDU_REG_VOLTAGE, &value), 0);
    EXPECT_EQ(value, 23050);
    EXPECT_EQ(mduMeterRegisterRead(2, MDU_REG_CURRENT, &value), 0);
    EXPECT_EQ(value, 0) << "switched off";
    ASSERT_EQ(mduPowerOnOff(1), 1);
    EXPECT_EQ(mduMeterRegisterRead(2, MDU_REG_CURRENT, &value), 0);
    EXPECT_EQ(value, 500);
    EXPECT_EQ(mduMeterRegisterRead(2, MDU_REG_POWER, &value), 0);
    EXPECT_EQ(value, 65535) << "1152.5 W in mW, clamped";
    EXPECT_EQ(serialGetHandler(2)->fd, -1) << "closed after the read";

    ASSERT_TRUE(sim_->ok("dev unplug 2 stand2.meter"));
    value = 7;
    EXPECT_EQ(mduMeterRegisterRead(2, MDU_REG_VOLTAGE, &value), -2);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(mduMeterRegisterRead(9, MDU_REG_VOLTAGE, &value), -1) << "no such line";
}

}  // namespace
