// The modules' displays against pdusim's display-and-switch scenario: the own
// unit's display module (address 1) and the cascaded unit's (225 until found,
// then 17). Reports of inputs and devices come from reportfixture.
#include <gtest/gtest.h>

#include <cstdio>

#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

const char* kLan =
    "{\"activeIfaceNum\":1,\"iface\":[{\"ip\":\"10.1.2.3\",\"mask\":\"255.255.255.0\",\"gate\":\"10.1.2.1\","
    "\"dhcp\":false,\"ipv6Enabled\":false,\"ipv6Dhcp\":false,\"ipv6\":\"\",\"ipv6mask\":64,\"ipv6gw\":\"\"},"
    "{\"ip\":\"192.168.1.254\",\"mask\":\"255.255.255.0\",\"gate\":\"192.168.1.1\",\"dhcp\":false,"
    "\"ipv6Enabled\":false,\"ipv6Dhcp\":false,\"ipv6\":\"\",\"ipv6mask\":64,\"ipv6gw\":\"\"}],\"bridged\":false,"
    "\"dns\":[\"10.1.2.1\",\"\"]}";

bool fixture(const std::string& json)
{
    writeFile("/tmp/reports.json", json);
    return std::system((binCommand("reportfixture") + " write /tmp/reports.json").c_str()) == 0;
}

std::string reports(const char* doorName)
{
    return std::string("[{\"report\":\"inputs\",\"onboards\":[{\"name\":\"Shock\",\"uri\":100,\"status\":0,"
                       "\"hitDetected\":true}],"
                       "\"dins\":[{\"name\":\"") +
        doorName +
        "\",\"uri\":200,\"status\":2,\"type\":1,\"level\":1}],"
        "\"ains\":[{\"name\":\"Smoke\",\"uri\":300,\"type\":0,\"value\":4.2,\"status\":1}]},"
        "{\"report\":\"extdev\",\"device\":[{\"name\":\"RackTemp10\",\"type\":0,\"uri\":1,\"bus\":0,\"status\":0,"
        "\"temperature\":23.5}]}]";
}

// The same list with sources that are lost: an HTS-1 sensor and a flood
// sensor whose reports still hold their last values.
std::string lostReports()
{
    return "[{\"report\":\"inputs\",\"onboards\":[{\"name\":\"Shock\",\"uri\":100,\"status\":0,"
           "\"hitDetected\":true}],"
           "\"dins\":[{\"name\":\"Climate\",\"uri\":200,\"status\":2,\"type\":7,\"state\":0,"
           "\"temperature\":23.5,\"humidity\":41}],"
           "\"ains\":[{\"name\":\"Smoke\",\"uri\":300,\"type\":0,\"value\":4.2,\"status\":1}]},"
           "{\"report\":\"extdev\",\"device\":[{\"name\":\"Floor\",\"type\":6,\"uri\":1,\"bus\":2,\"status\":1,"
           "\"state\":1,\"floodDetected\":true}]}]";
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"),
                  0);
        std::string path = pdusim::testkit::scenarioPath("display-ats.json");
        ASSERT_TRUE(placeFactoryFiles(path));
        writeFile("/home/system/settings/pdu/lan.json", kLan);
        ASSERT_TRUE(fixture(reports("Door")));
        std::string scenario = readFile(path);
        size_t at = scenario.find("\"emeter.0.current\": 6420");
        ASSERT_NE(at, std::string::npos);
        scenario.replace(at, 24, "\"emeter.0.current\": 12340");
        sim_ = std::make_unique<pdusim::testkit::Simulator>(scenario);
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }, bound(20)));
    }
    void TearDown() override
    {
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }
    std::string panel(const char* dev) { return sim_->command(std::string("dev panel 1 ") + dev); }
    bool panelHas(const char* dev, const std::string& what, double seconds = bound(10))
    {
        return waitFor([&] { return panel(dev).find(what) != std::string::npos; }, seconds);
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

TEST_F(Panel, OwnUnitIdentitySensorsBanksAndACascadedUnit)
{
    // Identity: the controller's model text, its address (sent 4th octet first).
    EXPECT_TRUE(panelHas("pdu.m1", "model=\"V-1MC3-32-9xC13-A-MCL-T-1820-3-3PN\"")) << panel("pdu.m1");
    EXPECT_TRUE(panelHas("pdu.m1", "ip=10.1.2.3 mask=255.255.255.0 gw=10.1.2.1"));
    EXPECT_EQ(sim_->command("dev regs 1 pdu.m1 0x0268 2 holding"), "ok 0302 010A");
    EXPECT_TRUE(panelHas("pdu.m1", "serial=2107004512"));
    // Sensors: on-board, digital, analog, device, then the end entry.
    EXPECT_TRUE(panelHas("pdu.m1", "\"Shock\"")) << panel("pdu.m1");
    EXPECT_TRUE(panelHas("pdu.m1", "3:4/64/\"RackTemp10\"")) << panel("pdu.m1");
    std::string p = panel("pdu.m1");
    for (const char* s : {"0:1/1/\"Shock\"", "1:2/17/\"Door\"", "2:3/32/\"Smoke\""})
        EXPECT_NE(p.find(s), std::string::npos) << s << p;
    // The end entry's writes went out: the module took the list as closed.
    EXPECT_NE(sim_->command("framelog 1").size(), 0u);
    // Values rotate one sensor a cycle: the device's 23.5 degrees as 0x1780.
    EXPECT_TRUE(panelHas("pdu.m1", "\"RackTemp10\"=1:17800000")) << panel("pdu.m1");
    // Banks: 12.34 A on bank 1 goes out rounded to 12.3 (0x0C4C); limits with 3200 for two banks.
    EXPECT_TRUE(waitFor([&] { return sim_->command("dev regs 1 pdu.m1 0x0241 1 holding") == "ok 0C4C"; }, bound(10)))
        << sim_->command("dev regs 1 pdu.m1 0x023A 19 holding");
    EXPECT_EQ(sim_->command("dev regs 1 pdu.m1 0x2650 7 holding"), "ok 0640 0640 0000 0000 0000 0000 0C80");
    EXPECT_TRUE(panelHas("pdu.m1", "phases=1 loads=9"));
    EXPECT_TRUE(panelHas("pdu.m1", "outlets=[0:on"));

    // A renamed sensor ends the push and starts it again.
    ASSERT_TRUE(fixture(reports("Back door")));
    EXPECT_TRUE(panelHas("pdu.m1", "1:2/17/\"Back door\"")) << panel("pdu.m1");
    // Lost sources: their last values do not go out.
    ASSERT_TRUE(fixture(lostReports()));
    EXPECT_TRUE(panelHas("pdu.m1", "\"Climate\"=2:00000000")) << panel("pdu.m1");
    EXPECT_TRUE(panelHas("pdu.m1", "\"Floor\"=0:00000000")) << panel("pdu.m1");
    ASSERT_TRUE(fixture(reports("Back door")));
    EXPECT_TRUE(panelHas("pdu.m1", "\"RackTemp10\"=1:17800000")) << panel("pdu.m1");

    // The display restarts: everything again.
    int writes = std::atoi(panel("pdu.m1").substr(panel("pdu.m1").find("writes=") + 7).c_str());
    ASSERT_EQ(sim_->command("dev set 1 pdu.m1 display_reset 1"), "ok");
    EXPECT_TRUE(
        waitFor([&] { return sim_->command("dev get 1 pdu.m1 display_status").find("ok 14") == 0; }, bound(10)));
    EXPECT_TRUE(panelHas("pdu.m1", "model=\"V-1MC3-32-9xC13-A-MCL-T-1820-3-3PN\""));
    EXPECT_GT(std::atoi(panel("pdu.m1").substr(panel("pdu.m1").find("writes=") + 7).c_str()), writes);

    // The cascaded unit's display module: banks, outlets and limits, no identity, no sensors.
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduRelaysCpduAdd("/test.in"), 0);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(30)), 0);
    ASSERT_EQ(reply.code, (uint32_t)RELAYS_RESP_CPDU_ADDED);
    pduRelaysEnd();
    EXPECT_TRUE(panelHas("cpdu.m1", "outlets=[0:on", bound(15))) << panel("cpdu.m1");
    EXPECT_TRUE(panelHas("cpdu.m1", "crit=1600,0,0,0,0,0,1600")) << panel("cpdu.m1");
    p = panel("cpdu.m1");
    EXPECT_NE(p.find("model=\"\""), std::string::npos) << p;
    EXPECT_NE(p.find("sensors=[]"), std::string::npos) << p;
}

}  // namespace
