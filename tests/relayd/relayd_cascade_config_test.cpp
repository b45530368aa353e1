// Configuration of a cascaded unit over the bus (request commands 12, 13 and
// 15) against pdusim's default scenario, whose cascaded unit is found first.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

class CascadeConfig : public ::testing::Test {
protected:
    void start(const std::string& scenario)
    {
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR
                              " /home/system/settings/pdu /home/system/state /tmp/misc " PDU_CPDU_EXCHANGE_PATH),
                  0);
        ASSERT_TRUE(placeFactoryFiles());
        sim_ = std::make_unique<pdusim::testkit::Simulator>(scenario);
        int before = countOf(syslogText(), "RELAYS: Started");
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > before; }, bound(20)));
        ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
        ASSERT_EQ(reply(RELAYS_CMD_CPDU_ADD, 0, boundSeconds(30)), RELAYS_RESP_CPDU_ADDED);
    }
    void TearDown() override
    {
        pduRelaysEnd();
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }
    // The reply code, -1 when none came.
    int reply(RelaysCommand cmd, int8_t cpdu, int seconds, RelaysRequest req = {})
    {
        pduRelaysFeedbackResponseClear("/test.in");
        req.cmd = cmd;
        req.cpdu = cpdu;
        std::strcpy(req.replyQueue, "/test.in");
        if (pduRelaysRequestSend(&req) != 0) return -2;
        RelaysResponse r{};
        if (pduRelaysFeedbackResponseTimedGet("/test.in", &r, seconds) != 0) return -1;
        return (int)r.code;
    }
    RelaysRequest model(const char* text)
    {
        RelaysRequest r{};
        std::snprintf(r.model, sizeof r.model, "%s", text);
        return r;
    }
    RelaysRequest gain(uint32_t object, uint32_t index, uint32_t parameter, float value)
    {
        RelaysRequest r{};
        r.object = object;
        r.index = index;
        r.parameter = parameter;
        r.value = value;
        return r;
    }
    void waitStarted(int count)
    {
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") >= count; }, bound(30)));
    }
    std::string sim(const std::string& c) { return sim_->command(c); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

// The model text as mbpoll reads it (holding 0x2802, 26 registers, low byte first).
std::string modelByMbpoll(const std::string& device)
{
    std::string cmd = "mbpoll -m rtu -b 115200 -P none -a 16 -0 -t 4 -r 10242 -c 26 -1 -o " +
        pdusim::testkit::mbpollTimeout(1) + " " + device + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text, line;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) {
        line = buf;
        size_t at = line.find("]:");
        if (line.rfind("[", 0) != 0 || at == std::string::npos) continue;
        long v = std::strtol(line.c_str() + at + 2, nullptr, 10);
        uint16_t w = (uint16_t)v;
        for (char c : {(char)(w & 0xFF), (char)(w >> 8)})
            if (c) text += c;
    }
    if (p) pclose(p);
    return text;
}

TEST_F(CascadeConfig, ModelFactoryConfigurationAndGains)
{
    start("default.json");
    int started = countOf(syslogText(), "RELAYS: Started");
    // Command 13: the key first, then the text; the workers start again.
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    EXPECT_EQ(reply(RELAYS_CMD_MODEL_WRITE, 1, boundSeconds(20), model("V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P-X")),
              RELAYS_RESP_MODEL_WRITTEN);
    std::string log = sim("framelog 1");
    size_t key = log.find(" in 10103000000204"), text = log.find(" in 10102802001A34");
    ASSERT_NE(key, std::string::npos) << log;
    ASSERT_NE(text, std::string::npos) << log;
    EXPECT_LT(key, text);
    EXPECT_TRUE(logged("RELAYS: CPDU1 model written"));
    EXPECT_EQ(syslogText().find("3A5C71E9"), std::string::npos);  // the key is never logged
    waitStarted(started + 1);
    EXPECT_EQ(sim("dev get 1 cpdu.m0 unit_model"), "ok V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P-X");

    // Command 15: a current gain of a load; 6.6 is more than the register holds.
    ASSERT_TRUE(waitFor(
        [&] {
            RelaysReport r{};
            return reportRead(&r) && r.num == 2;
        },
        bound(20)));
    EXPECT_EQ(reply(RELAYS_CMD_GAIN_WRITE, 1, boundSeconds(10), gain(1, 2, 2, 1.2345f)), RELAYS_RESP_GAIN_WRITTEN);
    EXPECT_TRUE(logged("RELAYS: CPDU1 load 2 current gain 1.2345 written"));
    EXPECT_EQ(sim("dev regs 1 cpdu.m0 0x2A1C 1 holding"), "ok 3039");  // 0x2A14 + 3 x 2 + 2
    EXPECT_EQ(reply(RELAYS_CMD_GAIN_WRITE, 1, boundSeconds(10), gain(2, 0, 7, 6.6f)), RELAYS_RESP_GAIN_WRITTEN);
    EXPECT_EQ(sim("dev regs 1 cpdu.m0 0x2A02 1 holding"), "ok FFFF");  // bank 0 power gain
    EXPECT_TRUE(logged("RELAYS: CPDU1 bank 0 power gain 6.6000 written"));
    // A bank past the unit's one bank: logged, nothing written, no reply.
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    EXPECT_EQ(reply(RELAYS_CMD_GAIN_WRITE, 1, 2, gain(2, 1, 1, 1.0f)), -1);
    EXPECT_TRUE(logged("RELAYS: Invalid calibrated object index: 1"));
    EXPECT_EQ(sim("framelog 1").find(" in 10103000"), std::string::npos);
    EXPECT_EQ(reply(RELAYS_CMD_GAIN_WRITE, 1, 2, gain(3, 0, 1, 1.0f)), -1);
    EXPECT_TRUE(logged("RELAYS: Invalid calibrated object type: 3"));

    // Command 12: no exchange file, then a malformed one: logged, no reply.
    started = countOf(syslogText(), "RELAYS: Started");
    EXPECT_EQ(reply(RELAYS_CMD_FACTORY_CONF_WRITE, 1, 2), -1);
    ASSERT_EQ(pduPrivateFileWrite(PDU_CPDU_EXCHANGE_PATH, "{\"cpdu\":[", 9), 0);
    EXPECT_EQ(reply(RELAYS_CMD_FACTORY_CONF_WRITE, 1, 2), -1);
    // Logged by relayd's request thread, which may be behind the missing replies.
    EXPECT_TRUE(
        waitFor([] { return countOf(syslogText(), "RELAYS: CPDU1 factory config load failed") == 2; }, bound(10)))
        << countOf(syslogText(), "RELAYS: CPDU1 factory config load failed");
    // The stored settings as the exchange file, with the C19 outlet made Schuko.
    std::string conf = readFile("/home/system/settings/pdu/sock_conf.json");
    ASSERT_NE(conf.find("CPDU1"), std::string::npos);
    ASSERT_EQ(pduPrivateFileWrite(PDU_CPDU_EXCHANGE_PATH, conf.data(), conf.size()), 0);
    std::string before = sim("dev regs 1 cpdu.m0 0x4000 8 holding");
    EXPECT_EQ(reply(RELAYS_CMD_FACTORY_CONF_WRITE, 1, boundSeconds(20)), RELAYS_RESP_FACTORY_CONF_WRITTEN);
    EXPECT_TRUE(logged("RELAYS: CPDU1 factory config written"));
    EXPECT_NE(sim("dev info 1 cpdu.m0").find("commits=1"), std::string::npos);
    EXPECT_EQ(sim("dev regs 1 cpdu.m0 0x4000 8 holding"), before);  // the same layout, committed
    waitStarted(started + 1);

    // Own unit and missing units: dropped without a reply.
    for (RelaysCommand c :
         {RELAYS_CMD_FACTORY_CONF_WRITE, RELAYS_CMD_MODEL_WRITE, RELAYS_CMD_GAIN_WRITE, RELAYS_CMD_CALIBRATION_READ})
        for (int8_t u : {0, 2, -1}) EXPECT_EQ(reply(c, u, 1, gain(1, 0, 1, 1.0f)), -1) << c << " " << (int)u;

    // mbpoll reads the model text back once relayd has let the line go.
    stopAndWait(relayd_);
    relayd_ = -1;
    EXPECT_EQ(modelByMbpoll(sim_->device()), "V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P-X");
}

TEST_F(CascadeConfig, WrongKeyChangesNoModelRegister)
{
    std::string scenario = readFile(pdusim::testkit::scenarioPath("default.json"));
    size_t at = scenario.find("0x3A5C71E9");
    ASSERT_NE(at, std::string::npos);
    scenario.replace(at, 10, "0x11223344");
    start(scenario);
    std::string before = sim("dev regs 1 cpdu.m0 0x2802 26 holding");
    EXPECT_EQ(reply(RELAYS_CMD_MODEL_WRITE, 1, boundSeconds(20), model("OTHER")), RELAYS_RESP_MODEL_FAILED);
    EXPECT_TRUE(waitFor(
        [] {
            return syslogText().find("RELAYS: Can't send access key before writing CPDU model, address: 16") !=
                std::string::npos;
        },
        bound(5)));
    EXPECT_TRUE(
        waitFor([] { return syslogText().find("RELAYS: CPDU1 model write failed") != std::string::npos; }, bound(5)));
    EXPECT_EQ(sim("dev regs 1 cpdu.m0 0x2802 26 holding"), before);
}

}  // namespace
