// Module firmware updates (request command 7) against pdusim's default
// scenario: the probes of the unit's block, the list, the transfer of a
// newer image from the firmware folder, the restart; a module that goes
// silent in the middle keeps its version and relayd comes back all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdu/devupdate.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

// An image of the form pdu/devupdate.h gives.
void placeImage(const std::string& name, uint8_t kind, const char* version, size_t length)
{
    std::string body(length, '\0');
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        body[i] = (char)(i * 7 + 3);
        sum += (uint8_t)body[i];
    }
    std::string head(32, '\0');
    std::memcpy(&head[0], "PDUF", 4);
    head[4] = (char)kind;
    head[5] = 1;
    std::memcpy(&head[8], version, std::strlen(version));
    for (int i = 0; i < 4; ++i) {
        head[24 + i] = (char)(length >> (8 * i));
        head[28 + i] = (char)(sum >> (8 * i));
    }
    mkdir(PDU_FIRMWARE_DIR, 0755);
    writeFile(std::string(PDU_FIRMWARE_DIR) + "/" + name, head + body);
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR
                              " /home/system/settings/pdu /home/system/state /tmp/misc /home/system/firmware"),
                  0);
        ASSERT_TRUE(placeFactoryFiles());
        sim_ = std::make_unique<pdusim::testkit::Simulator>("default.json");
        // An update needs every one of its answers: the simulation, held back
        // on a crowded machine, gets longer than the board's time-out for them.
        setenv("PDU_SIM_ANSWER_SCALE", std::to_string(pdusim::testkit::beat(2.0)).c_str(), 1);
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(logged("RELAYS: Started", bound(20)));
        ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    }
    void TearDown() override
    {
        pduRelaysEnd();
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }
    void update(int8_t unit)
    {
        int started = countOf(syslogText(), "RELAYS: Started");
        RelaysRequest r{};
        r.cmd = RELAYS_CMD_CPDU_SELECT;
        r.cpdu = unit;
        ASSERT_EQ(pduRelaysRequestSend(&r), 0);
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(90)));
    }
    std::string sim(const std::string& c) { return sim_->command(c); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

TEST_F(Update, OwnUnitModulesTakeTheNewerImage)
{
    placeImage("mdu-1.40.fw", DEVICE_UPDATE_MDU, "1.40", 3000);
    placeImage("mdu-1.20.fw", DEVICE_UPDATE_MDU, "1.20", 100);  // older: never chosen
    placeImage("ats-9.0.fw", DEVICE_UPDATE_ATS, "9.0", 100);    // another kind
    writeFile(std::string(PDU_FIRMWARE_DIR) + "/junk.fw", "not an image");
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    update(0);
    std::string log = sim("framelog 1 4096");
    for (int a = 1; a <= 7; ++a) {
        char probe[16];
        std::snprintf(probe, sizeof probe, " in %02X11", a);
        EXPECT_NE(log.find(probe), std::string::npos) << a;
    }
    EXPECT_EQ(log.find(" in 0811"), std::string::npos);
    EXPECT_TRUE(logged("RELAYS: MDU with addr 1 and SW v1.31 added for update"));
    EXPECT_TRUE(logged("RELAYS: MDU with addr 2 and SW v1.31 added for update"));
    EXPECT_EQ(sim("dev get 1 pdu.m1 sw"), "ok 1.40");
    EXPECT_EQ(sim("dev get 1 pdu.m2 sw"), "ok 1.40");
    EXPECT_NE(sim("dev info 1 pdu.m1").find("update=done"), std::string::npos);
    // The restarted service finds them with the new version.
    EXPECT_TRUE(logged("RELAYS: MDU MM17.00M22 addr 1 has SW 1.40", bound(20)));
    EXPECT_TRUE(logged("RELAYS: MDU MM01.16M2 addr 2 has SW 1.40", bound(20)));

    // A module that goes silent in the middle of the next one keeps its version.
    placeImage("mdu-1.50.fw", DEVICE_UPDATE_MDU, "1.50", 3000);
    ASSERT_EQ(sim("dev set 1 pdu.m2 update_fail_at 5"), "ok");
    update(0);
    EXPECT_EQ(sim("dev get 1 pdu.m1 sw"), "ok 1.50");
    EXPECT_EQ(sim("dev get 1 pdu.m2 sw"), "ok 1.40");
    EXPECT_NE(sim("dev info 1 pdu.m2").find("update=failed"), std::string::npos);
    EXPECT_TRUE(logged("RELAYS: Update of device at bus 1 addr 2 failed"));
    // Nothing newer for a module already on the newest: skipped, logged.
    ASSERT_EQ(sim("dev plug 1 pdu.m2"), "ok");
    ASSERT_EQ(sim("dev set 1 pdu.m2 update_fail_at -1"), "ok");
    std::remove((std::string(PDU_FIRMWARE_DIR) + "/mdu-1.50.fw").c_str());
    std::remove((std::string(PDU_FIRMWARE_DIR) + "/mdu-1.40.fw").c_str());
    update(0);
    EXPECT_TRUE(logged("RELAYS: No newer firmware for device kind 0 at bus 1 addr 1 (SW 1.50)"));
}

}  // namespace
