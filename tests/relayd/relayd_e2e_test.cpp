// relayd on the main road, against pdusim's default scenario: start under the
// supervisor, publishing, switching with receipt and reply, saved states,
// reboot, the other request commands, a lost module, SIGINT.
#include <gtest/gtest.h>
#include <mqueue.h>

#include <cmath>

#include "pdu/trap.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

class RelaydE2e : public ::testing::Test {
protected:
    void SetUp() override {
        writeModel();
        sim_ = std::make_unique<pdusim::testkit::Simulator>("default.json");
    }
    void TearDown() override {
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }

    void startRelayd() {
        int before = countOf(syslogText(), "RELAYS: Started");
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > before; }, 20));
        RelaysReport r{};
        // Until both relay modules were read and the first relay writes are done.
        ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; }, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    RelaysReport report() {
        RelaysReport r{};
        EXPECT_TRUE(reportRead(&r));
        return r;
    }

    std::string sim(const std::string& cmd) { return sim_->command(cmd); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

TEST_F(RelaydE2e, StartsUnderTheSupervisorAndPublishesTheSimulatorsValues) {
    writeFile("/home/system/settings/pdu.json",
              "{\"config\":{\"dispatcher\":{\"proc_rst_s\":1},\"modules\":[{\"name\":\"" + buildDir() +
                  "/bin/relayd\",\"enabled\":true,\"hb\":10,\"warmup\":5,\"config\":{}}]}}");
    pid_t sup = spawn({buildDir() + "/bin/supervisor"});
    ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }, 20));
    mqd_t q = mq_open(kRelaysQueueName, O_RDONLY);
    EXPECT_NE(q, (mqd_t)-1);
    mq_close(q);
    RelaysReport r{};
    // The first poll cycle publishes once per confirmed relay change too: wait
    // until both relay modules were read.
    ASSERT_TRUE(waitFor([&] {
        return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[0].current > 0 && r.pdu[0].loads[6].current > 0;
    }, 5));
    EXPECT_EQ(r.num, 1);
    EXPECT_STREQ(r.pdu[0].name, "PDU");
    EXPECT_STREQ(r.pdu[0].loads[0].name, "Socket1");
    EXPECT_STREQ(r.pdu[0].loads[11].name, "Socket12");
    // Module at 2: 1.21, 0.87, 2.05, 0.00 A at 231.4 V, pf 0.95; module at 3: 0.94 A at 229.8 V, pf 0.93.
    struct Expect { int load; float current, voltage, pf; };
    for (const Expect& e : {Expect{0, 1.21f, 231.4f, 0.95f}, Expect{2, 2.05f, 231.4f, 0.95f},
                            Expect{3, 0.0f, 231.4f, 0.95f}, Expect{6, 0.94f, 229.8f, 0.93f}}) {
        const RelaysReportLoad& l = r.pdu[0].loads[e.load];
        EXPECT_NEAR(l.current, e.current, 0.011) << e.load;
        EXPECT_NEAR(l.power, e.current * e.voltage * e.pf / 1000.0f, 0.003) << e.load;
        EXPECT_TRUE(l.hasControl && l.hasMeasure && !l.isGone) << e.load;
    }
    EXPECT_EQ(r.pdu[0].bankNum, 2);
    EXPECT_EQ(r.pdu[0].phaseNum, 1);
    // Banks from the board's energy-meter chip (channels 0 and 1 of the scenario).
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].banks[1].voltage > 0; }, 5));
    EXPECT_NEAR(r.pdu[0].banks[0].voltage, 231.40f, 0.001);
    EXPECT_NEAR(r.pdu[0].banks[0].current, 6.42f, 0.001);
    EXPECT_NEAR(r.pdu[0].banks[0].power, 1.426f, 0.0001);
    EXPECT_NEAR(r.pdu[0].banks[1].voltage, 229.80f, 0.001);
    EXPECT_EQ(r.pdu[0].banks[1].activeEnergy, 120550u);
    EXPECT_TRUE(r.pdu[0].banks[0].measureIsValid && r.pdu[0].banks[0].energyIsValid);
    // Without saved states every relay is switched on, and the module agrees.
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[5].isOn; }, 5));
    EXPECT_EQ(sim("dev get 1 pdu.m2 relay6"), "ok 1");
    // The heartbeat keeps coming while the workers advance (every 3 s, or 6 s
    // when the request wait and the supervision round fall out of step): no
    // missed heartbeat.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    std::string log = syslogText();
    EXPECT_EQ(log.find("missed heartbeat"), std::string::npos);
    EXPECT_EQ(countOf(log, "RELAYS: Started"), 1);
    stopAndWait(sup);
}

TEST_F(RelaydE2e, SwitchGetsReceiptReplyEventNotificationStateFileAndReport) {
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    startRelayd();
    ASSERT_TRUE(sim("framelog 1 clear").rfind("ok", 0) == 0);
    int32_t id;
    uint32_t index;
    char text[128];
    while (pduTrapQueueServerReceive(&id, &index, text) == 0) {
    }
    mq_unlink("/mq-relays-out-test");
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysFeedbackResponseClear("/test.in"), 0);
    ASSERT_EQ(pduRelaysLoadSwitch(0, 5, 0, "/test.in"), 0);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, 5), 0);
    EXPECT_EQ(reply.code, RELAYS_RESP_LOAD_SWITCHED);
    EXPECT_EQ(reply.loadIdx, 5);
    EXPECT_EQ(reply.cpduId, 0);
    mqd_t receipts = mq_open("/mq-relays-out-test", O_RDONLY | O_NONBLOCK);
    char byte[8];
    ASSERT_EQ(mq_receive(receipts, byte, sizeof byte, nullptr), 1);
    EXPECT_EQ(byte[0], 0);
    mq_close(receipts);
    pduRelaysEnd();
    // Function 6 to the module at 2, relay control 0x0505, value 0.
    EXPECT_NE(sim("framelog 1").find("in 020605050000"), std::string::npos);
    EXPECT_EQ(sim("dev get 1 pdu.m2 relay6"), "ok 0");
    EXPECT_NE(syslogText().find("daemon.info RELAYS: (F) Relay state has been changed,cpduId=0,relayIdx=5,newState=0"),
              std::string::npos);
    bool trapSeen = false;
    while (pduTrapQueueServerReceive(&id, &index, text) == 0)
        trapSeen |= id == TRAP_RELAY && index == 5 &&
                    std::string(text) == "Relay state has been changed,cpduId=0,relayIdx=5,newState=0";
    EXPECT_TRUE(trapSeen);
    EXPECT_EQ(readFile("/home/system/state/relays.st"),
              "{\"mdu\":[{\"addr\":2,\"relays\":[1,1,1,1,1,0]},{\"addr\":3,\"relays\":[1,1,1,1,1,1]}]}");
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[5].isOn; }, 2));

    // SIGINT: "Finished", status 0, queue and segment stay.
    int status = stopAndWait(relayd_);
    relayd_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(syslogText().find("RELAYS: Finished"), std::string::npos);
    mqd_t q = mq_open(kRelaysQueueName, O_RDONLY);
    EXPECT_NE(q, (mqd_t)-1);
    mq_close(q);
    EXPECT_GE(shmget(reportKey(REPORT_TYPE_RELAYS), 0, 0), 0);

    // While relayd is down the outlet is switched on at the module; after the
    // restart it comes back in its saved state.
    ASSERT_EQ(sim("dev set 1 pdu.m2 relay6 1").rfind("ok", 0), 0u);
    startRelayd();
    EXPECT_TRUE(waitFor([&] { return sim("dev get 1 pdu.m2 relay6") == "ok 0"; }, 5));
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[5].isOn && r.pdu[0].loads[4].isOn; }, 5));
}

TEST_F(RelaydE2e, RebootPowerCyclesWithItsReloadTime) {
    startRelayd();
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysLoadReboot(0, 0, nullptr), 0);
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[0].isOn; }, 3));
    auto off = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[0].isOn; }, 5));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - off).count();
    EXPECT_GT(seconds, 1.5);   // default reload time 2 s
    EXPECT_EQ(sim("dev get 1 pdu.m2 relay1"), "ok 1");
    pduRelaysEnd();
}

TEST_F(RelaydE2e, OtherCommandsAnswerAsTheyShould) {
    startRelayd();
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    struct Case { RelaysCommand cmd; int8_t cpdu; int expected; };   // -1: no reply
    const Case cases[] = {
        {RELAYS_CMD_CPDU_ADD, 0, RELAYS_RESP_CPDU_NOT_FOUND},
        {RELAYS_CMD_CPDUS_RESET, 0, RELAYS_RESP_CPDUS_RESET},
        {RELAYS_CMD_ATS_BUTTONS_TEST, 0, RELAYS_RESP_ATS_TEST_FAILED},
        {RELAYS_CMD_CALIBRATION_READ, 1, -1},   // no cascaded unit 1
        {RELAYS_CMD_MODEL_WRITE, 0, -1},        // not for the own unit
        {RELAYS_CMD_ENERGY_RESET, 0, -1},
    };
    for (const Case& c : cases) {
        pduRelaysFeedbackResponseClear("/test.in");
        RelaysRequest req{};
        req.cmd = c.cmd;
        req.cpdu = c.cpdu;
        std::strcpy(req.replyQueue, "/test.in");
        ASSERT_EQ(pduRelaysRequestSend(&req), 0);
        RelaysResponse reply{};
        int rc = pduRelaysFeedbackResponseTimedGet("/test.in", &reply, c.expected < 0 ? 1 : 10);
        if (c.expected < 0) {
            EXPECT_NE(rc, 0) << c.cmd;
        } else {
            ASSERT_EQ(rc, 0) << c.cmd;
            EXPECT_EQ(reply.code, (uint32_t)c.expected) << c.cmd;
        }
    }
    // Command 8 restarts the workers: a new pass starts.
    int started = countOf(syslogText(), "RELAYS: Started");
    ASSERT_EQ(pduRelaysCpdusRescan(nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, 15));
    pduRelaysEnd();
}

TEST_F(RelaydE2e, UnpluggedModuleIsLostAndComesBack) {
    startRelayd();
    ASSERT_EQ(sim("dev unplug 1 pdu.m3"), "ok");
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[6].isGone; }, 5));
    EXPECT_EQ(r.pdu[0].loads[6].status, PDU_STATUS_ALARM);
    EXPECT_FALSE(r.pdu[0].loads[5].isGone);
    EXPECT_NE(syslogText().find("MDU lost MM01.17M22 addr 3"), std::string::npos);
    ASSERT_EQ(sim("dev plug 1 pdu.m3"), "ok");
    // A lost module is re-probed once a minute (unit tests follow that on a
    // clock of their own); a rescan finds it at once.
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysCpdusRescan(nullptr), 0);
    pduRelaysEnd();
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[6].isGone && r.pdu[0].loads[6].current > 0; }, 20));
}

}  // namespace
