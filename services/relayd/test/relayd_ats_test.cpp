// The internal transfer switch's buttons test (request command 11) on a model
// of the bus with an injected pause: no wait for the operator's 60 s.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ats_link.h"
#include "fake_bus.h"
#include "pdu/model.h"
#include "sandbox_log.h"
#include "units.h"
#include "update.h"

namespace relayd {
namespace {

void noPause(uint32_t) {}

class ButtonsTest : public ::testing::Test {
protected:
    test::FakeBus fake;
    mqd_t replies = (mqd_t)-1;

    void SetUp() override
    {
        busInstall(&fake);
        pauseInstall(noPause);
        cpdusRemoveFrom(0);
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = sizeof(RelaysResponse);
        mq_unlink("/ats-test.in");
        replies = mq_open("/ats-test.in", O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
        ASSERT_NE(replies, (mqd_t)-1);
    }
    void TearDown() override
    {
        cpdusRemoveFrom(0);
        pauseInstall(nullptr);
        mq_close(replies);
        mq_unlink("/ats-test.in");
    }
    int reply()
    {
        RelaysResponse r{};
        if (mq_receive(replies, reinterpret_cast<char*>(&r), sizeof r, nullptr) != (ssize_t)sizeof r) return -1;
        return (int)r.code;
    }
    RelaysRequest request()
    {
        RelaysRequest r{};
        r.cmd = RELAYS_CMD_ATS_BUTTONS_TEST;
        std::strcpy(r.replyQueue, "/ats-test.in");
        return r;
    }
};

TEST_F(ButtonsTest, NoSwitchFailsAtOnce)
{
    cpduAdd("PDU")->modelSettings.flags = kModelHasMdu;
    atsButtonsTest(request(), nullptr);
    EXPECT_EQ(reply(), RELAYS_RESP_ATS_TEST_FAILED);
    EXPECT_TRUE(fake.frames.empty());
}

TEST_F(ButtonsTest, NobodyPressesTimeoutOnStepOne)
{
    cpduAdd("PDU")->modelSettings.flags = kModelHasMdu | kModelHasAts;
    uint32_t modbus = ctx().modbusProgress, requests = ctx().requestProgress;
    atsButtonsTest(request(), nullptr);
    EXPECT_EQ(reply(), RELAYS_RESP_ATS_TEST_FAILED);
    const std::string log = sandbox::logSynced();
    EXPECT_NE(log.find("ATS buttons test: Timeout on step 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Timeout on step 2"), std::string::npos);
    // Key halves and the step's code, 200 polls of the button, then the end of the test mode.
    ASSERT_EQ(fake.frames.size(), 3u + 200u + 3u);
    EXPECT_EQ(fake.frames[2][1], 6);
    EXPECT_EQ(fake.frames[2][4] << 8 | fake.frames[2][5], 0xB720);
    EXPECT_EQ(fake.frames[3][1], 4);
    EXPECT_EQ(fake.frames.back()[4] << 8 | fake.frames.back()[5], 0);
    uint32_t key =
        (uint32_t)(fake.frames[0][4] << 24 | fake.frames[0][5] << 16 | fake.frames[1][4] << 8 | fake.frames[1][5]);
    EXPECT_EQ(key, kCpduDefaultAccessKey);
    // The Modbus-thread that waits for the bus counts as alive, as the request worker does.
    EXPECT_GE(ctx().modbusProgress - modbus, 200u);
    EXPECT_GE(ctx().requestProgress - requests, 200u);
}

}  // namespace
}  // namespace relayd

namespace relayd {
namespace {

// Modules that answer the report-server-id probe of the update scan.
class ProbedBus : public test::FakeBus {
public:
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int capacity) override
    {
        if (length == 4 && frame[1] == 17) {
            frames.emplace_back(frame, frame + length);
            if (!mdus.count(frame[0])) return 0;
            answer[0] = frame[0];
            answer[1] = 17;
            return 2;  // not even a whole frame: any answer means present
        }
        return test::FakeBus::rawExchange(frame, length, answer, capacity);
    }
};

std::vector<int> gBatches;
void recordBatch(DeviceUpdateList* list) { gBatches.push_back(list->num); }

TEST(UpdateScan, EveryUnitsBlockAndSixteenAtATime)
{
    ProbedBus fake;
    busInstall(&fake);
    // Units 0 to 4: 7 + 7 + 7 + 2 + 1 modules, 24 in all.
    std::vector<uint8_t> addresses;
    for (int a = 1; a <= 7; ++a) addresses.push_back((uint8_t)a);
    for (int k = 1; k <= 2; ++k)
        for (int s = 0; s < 7; ++s) addresses.push_back((uint8_t)(16 * k + s));
    for (uint8_t a : {48, 49, 70}) addresses.push_back(a);
    for (uint8_t a : addresses) fake.mdus[a] = test::FakeMdu{};
    fake.mdus[70].swMajor = 2;
    static DeviceUpdateList list;
    std::memset(&list, 0, sizeof list);
    gBatches.clear();
    mduScanForUpdate(1, 7, &list, recordBatch);
    for (int k = 1; k < 5; ++k) mduScanForUpdate((uint8_t)(16 * k), 7, &list, recordBatch);
    EXPECT_EQ(gBatches, std::vector<int>{16});
    ASSERT_EQ(list.num, 8);  // the rest, handed over by the caller
    EXPECT_EQ(list.entries[7].address, 70);
    EXPECT_STREQ(list.entries[7].sw, "2.31");
    EXPECT_EQ(fake.framesOf(64, 17), 2);  // a silent address is probed twice
    for (uint8_t a : {8, 15, 23, 39, 47, 71}) EXPECT_EQ(fake.framesOf(a, 17), 0) << (int)a;  // outside the blocks
    busInstall(nullptr);
}

}  // namespace
}  // namespace relayd
