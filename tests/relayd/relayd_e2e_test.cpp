// relayd on the main road, against pdusim's default scenario: start under the
// supervisor, publishing, switching with receipt and reply, saved states,
// reboot, the other request commands, a lost module, SIGINT.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/mount.h>

#include <cmath>
#include <cstdio>

#include "pdu/trap.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

class RelaydE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One sandbox serves every test of this program: start each from no
        // settings and no saved state.
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"),
                  0);
        ASSERT_TRUE(placeFactoryFiles());
        sim_ = std::make_unique<pdusim::testkit::Simulator>("default.json");
    }
    void TearDown() override
    {
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }

    void startRelayd()
    {
        int before = countOf(syslogText(), "RELAYS: Started");
        reportSegmentClear(REPORT_TYPE_RELAYS);
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > before; }, bound(20)));
        RelaysReport r{};
        // Until both relay modules were read and the first relay writes are done.
        ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[6].current > 0; },
                            bound(5)));
        settle(std::chrono::milliseconds(300));
    }

    RelaysReport report()
    {
        RelaysReport r{};
        EXPECT_TRUE(reportRead(&r));
        return r;
    }

    std::string sim(const std::string& cmd) { return sim_->command(cmd); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

TEST_F(RelaydE2e, StartsUnderTheSupervisorAndPublishesTheSimulatorsValues)
{
    // A calm machine's 10 s heartbeat and 5 s warm-up, stretched as the kit
    // stretches a beat a program keeps.
    const double hb = pdusim::testkit::beat(10), warmup = pdusim::testkit::beat(5);
    writeFile("/home/system/settings/pdu.json",
              "{\"config\":{\"dispatcher\":{\"proc_rst_s\":1},\"modules\":[{\"name\":\"" + buildDir() +
                  "/bin/relayd\",\"enabled\":true,\"hb\":" + std::to_string(hb) +
                  ",\"warmup\":" + std::to_string(warmup) + ",\"config\":{}}]}}");
    pid_t sup = spawn({buildDir() + "/bin/supervisor"});
    ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }, bound(20)));
    mqd_t q = mq_open(kRelaysQueueName, O_RDONLY);
    EXPECT_NE(q, (mqd_t)-1);
    mq_close(q);
    RelaysReport r{};
    // The first poll cycle publishes once per confirmed relay change too: wait
    // until both relay modules were read.
    ASSERT_TRUE(waitFor(
        [&] {
            return reportRead(&r) && r.pdu[0].loadNum == 12 && r.pdu[0].loads[0].current > 0 &&
                r.pdu[0].loads[6].current > 0;
        },
        bound(5)));
    EXPECT_EQ(r.num, 1);
    EXPECT_STREQ(r.pdu[0].name, "PDU");
    EXPECT_STREQ(r.pdu[0].loads[0].name, "Socket1");
    EXPECT_STREQ(r.pdu[0].loads[11].name, "Socket12");
    // Module at 1: 1.21, 0.87, 2.05, 0.00 A at 231.4 V, pf 0.95; module at 2: 0.94 A at 229.8 V, pf 0.93.
    struct Expect {
        int load;
        float current, voltage, pf;
    };
    for (const Expect& e : {Expect{0, 1.21f, 231.4f, 0.95f}, Expect{2, 2.05f, 231.4f, 0.95f},
                            Expect{3, 0.0f, 231.4f, 0.95f}, Expect{6, 0.94f, 229.8f, 0.93f}}) {
        const RelaysReportLoad& l = r.pdu[0].loads[e.load];
        EXPECT_NEAR(l.current, e.current, 0.011) << e.load;
        EXPECT_NEAR(l.power, e.current * e.voltage * e.pf / 1000.0f, 0.003) << e.load;
        EXPECT_TRUE(l.hasControl && l.hasMeasure && !l.isGone) << e.load;
    }
    // The factory layout gives the socket types; the banks are metered by the
    // on-board chip, so the two modules' outlets split over the two banks.
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(r.pdu[0].loads[k].socketType, SOCKET_TYPE_C13) << k;
        EXPECT_EQ(r.pdu[0].loads[k].bankIdx, k < 6 ? 0 : 1) << k;
    }
    EXPECT_NE(syslogText().find("RELAYS: Factory config succesfully loaded"), std::string::npos);
    EXPECT_EQ(r.pdu[0].bankNum, 2);
    EXPECT_EQ(r.pdu[0].phaseNum, 1);
    // Banks from the board's energy-meter chip (channels 0 and 1 of the scenario).
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].banks[1].voltage > 0; }, bound(5)));
    EXPECT_NEAR(r.pdu[0].banks[0].voltage, 231.40f, 0.001);
    EXPECT_NEAR(r.pdu[0].banks[0].current, 6.42f, 0.001);
    EXPECT_NEAR(r.pdu[0].banks[0].power, 1.426f, 0.0001);
    EXPECT_NEAR(r.pdu[0].banks[1].voltage, 229.80f, 0.001);
    EXPECT_EQ(r.pdu[0].banks[1].activeEnergy, 120550u);
    EXPECT_TRUE(r.pdu[0].banks[0].measureIsValid && r.pdu[0].banks[0].energyIsValid);
    // Breakers: each bank's is watched through the first channel of its module.
    EXPECT_EQ(r.pdu[0].banks[0].breakerState, BANK_BREAKER_ON);
    EXPECT_EQ(r.pdu[0].banks[1].breakerState, BANK_BREAKER_ON);
    // Without saved states every relay is switched on, and the module agrees.
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[5].isOn; }, bound(5)));
    EXPECT_EQ(sim("dev get 1 pdu.m1 relay6"), "ok 1");
    // The heartbeat keeps coming while the workers advance (every 3 s, or 6 s
    // when the request wait and the supervision round fall out of step): no
    // missed heartbeat.
    // Watched for longer than the heartbeat time, so a missed one would show.
    std::this_thread::sleep_for(std::chrono::duration<double>(hb * 1.1));
    std::string log = syslogText();
    EXPECT_EQ(log.find("missed heartbeat"), std::string::npos);
    EXPECT_EQ(countOf(log, "RELAYS: Started"), 1);
    stopAndWait(sup);
}

TEST_F(RelaydE2e, SwitchGetsReceiptReplyEventNotificationStateFileAndReport)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    startRelayd();
    ASSERT_TRUE(sim("framelog 1 clear").rfind("ok", 0) == 0);
    int32_t id;
    uint32_t index;
    char text[128];
    while (pduTrapQueueServerReceive(&id, &index, text) == 0) {}
    mq_unlink("/mq-relays-out-test");
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysFeedbackResponseClear("/test.in"), 0);
    // Accepted: relayd's receipt came, once it had saved the switch.
    ASSERT_EQ(pduRelaysLoadSwitch(0, 5, 0, "/test.in"), kRelaysAccepted);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(5)), 0);
    EXPECT_EQ(reply.code, RELAYS_RESP_LOAD_SWITCHED);
    EXPECT_EQ(reply.loadIdx, 5);
    EXPECT_EQ(reply.cpduId, 0);
    pduRelaysEnd();
    // Function 6 to the module at 1, relay control 0x0505, value 0.
    EXPECT_NE(sim("framelog 1").find("in 010605050000"), std::string::npos);
    EXPECT_EQ(sim("dev get 1 pdu.m1 relay6"), "ok 0");
    EXPECT_NE(syslogText().find("daemon.info RELAYS: (F) Relay state has been changed,cpduId=0,relayIdx=5,newState=0"),
              std::string::npos);
    bool trapSeen = false;
    while (pduTrapQueueServerReceive(&id, &index, text) == 0)
        trapSeen |= id == TRAP_RELAY && index == 5 &&
            std::string(text) == "Relay state has been changed,cpduId=0,relayIdx=5,newState=0";
    EXPECT_TRUE(trapSeen);
    EXPECT_EQ(readFile("/home/system/state/relays.st"),
              "{\"mdu\":[{\"addr\":1,\"relays\":[1,1,1,1,1,0]},{\"addr\":2,\"relays\":[1,1,1,1,1,1]}]}");
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[5].isOn; }, bound(2)));

    // SIGINT: "Finished", status 0, queue and segment stay.
    const int finished = countOf(syslogText(), "RELAYS: Finished");
    int status = stopAndWait(relayd_);
    relayd_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(countOf(syslogText(), "RELAYS: Finished"), finished + 1);
    mqd_t q = mq_open(kRelaysQueueName, O_RDONLY);
    EXPECT_NE(q, (mqd_t)-1);
    mq_close(q);
    EXPECT_GE(shmget(reportKey(REPORT_TYPE_RELAYS), 0, 0), 0);

    // While relayd is down the outlet is switched on at the module; after the
    // restart it comes back in its saved state.
    ASSERT_EQ(sim("dev set 1 pdu.m1 relay6 1").rfind("ok", 0), 0u);
    startRelayd();
    EXPECT_TRUE(waitFor([&] { return sim("dev get 1 pdu.m1 relay6") == "ok 0"; }, bound(5)));
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[5].isOn && r.pdu[0].loads[4].isOn; }, bound(5)));
}

// A full state disk: a tmpfs of its own over the state folder, filled up.
class FullStateDisk {
public:
    FullStateDisk()
    {
        mkdir("/home/system/state", 0775);
        mounted_ = mount("tmpfs", "/home/system/state", "tmpfs", 0, "size=64k") == 0;
    }
    ~FullStateDisk()
    {
        if (mounted_) umount2("/home/system/state", MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    void fill()
    {
        int fd = open(kFiller, O_WRONLY | O_CREAT, 0644);
        const std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {}
        if (fd >= 0) close(fd);
    }
    void makeRoom() { unlink(kFiller); }

private:
    static constexpr const char* kFiller = "/home/system/state/filler";
    bool mounted_ = false;
};

// A switch while the state disk is full cannot be saved: relayd refuses it,
// its client learns that it was not done, and the outlet keeps its state.
// Once there is room a switch is accepted, and a crash and restart keep it.
TEST_F(RelaydE2e, SwitchDuringAFullDiskIsRefusedAndOneWithRoomSurvivesACrash)
{
    FullStateDisk disk;
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    startRelayd();
    ASSERT_TRUE(
        waitFor([] { return readFile("/home/system/state/relays.st").find("[1,1,1,1,1,1]}]}") != std::string::npos; },
                bound(5)));
    disk.fill();
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_TRUE(sim("framelog 1 clear").rfind("ok", 0) == 0);
    EXPECT_EQ(pduRelaysLoadSwitch(0, 5, 0, nullptr), kRelaysBusy);
    const std::string failed = "RELAYS: File /home/system/state/relays.st write error: No space left on device";
    EXPECT_TRUE(waitFor([&] { return countOf(syslogText(), failed) == 1; }, bound(5)));
    // Two reads of the module's relays since: a whole poll cycle, which
    // writes what differs from what relayd wants, went by.
    EXPECT_TRUE(waitFor([&] { return countOf(sim("framelog 1"), " in 010405000006") >= 2; }, bound(10)));
    EXPECT_EQ(sim("framelog 1").find(" in 01060505"), std::string::npos) << "relay 6 written";
    EXPECT_EQ(sim("dev get 1 pdu.m1 relay6"), "ok 1");

    disk.makeRoom();
    EXPECT_EQ(pduRelaysLoadSwitch(0, 5, 0, nullptr), kRelaysAccepted);
    const std::string saved = "{\"mdu\":[{\"addr\":1,\"relays\":[1,1,1,1,1,0]},{\"addr\":2,\"relays\":[1,1,1,1,1,1]}]}";
    EXPECT_EQ(readFile("/home/system/state/relays.st"), saved);
    pduRelaysEnd();
    // A crash or power cut right after the answer: no save at the pass end.
    stopAndWait(relayd_, SIGKILL);
    relayd_ = -1;
    ASSERT_TRUE(sim("framelog 1 clear").rfind("ok", 0) == 0);
    startRelayd();
    EXPECT_TRUE(waitFor([&] { return countOf(sim("framelog 1"), " in 010405000006") >= 3; }, bound(20)));
    EXPECT_EQ(sim("dev get 1 pdu.m1 relay6"), "ok 0");
    RelaysReport r{};
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[5].isOn && r.pdu[0].loads[4].isOn; }, bound(5)));
}

TEST_F(RelaydE2e, RebootPowerCyclesWithItsReloadTime)
{
    startRelayd();
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_TRUE(sim("framelog 1 clear").rfind("ok", 0) == 0);
    ASSERT_EQ(pduRelaysLoadReboot(0, 0, nullptr), 0);
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[0].isOn; }, bound(3)));
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[0].isOn; }, bound(5)));
    // Off, then on again after the default reload time (2 s), as the module
    // got the writes: a loaded machine only makes the pause longer.
    const std::string log = sim("framelog 1"), offFrame = " in 010605000000", onFrame = " in 010605000001";
    const size_t off = log.find(offFrame), on = off == std::string::npos ? off : log.find(onFrame, off);
    ASSERT_NE(on, std::string::npos) << log;
    auto timeBefore = [&](size_t at) { return std::stod(log.substr(log.rfind(' ', at - 1) + 1)); };
    EXPECT_GT(timeBefore(on) - timeBefore(off), 1.5);
    EXPECT_EQ(sim("dev get 1 pdu.m1 relay1"), "ok 1");
    pduRelaysEnd();
}

TEST_F(RelaydE2e, OtherCommandsAnswerAsTheyShould)
{
    // A request queue made elsewhere with larger messages: relayd makes it again.
    mq_unlink(kRelaysQueueName);
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 200;
    mqd_t odd = mq_open(kRelaysQueueName, O_RDWR | O_CREAT, 0600, &attr);
    ASSERT_NE(odd, (mqd_t)-1);
    mq_close(odd);
    startRelayd();
    EXPECT_NE(syslogText().find("RELAYS: Queue /mq-relays-input has messages of 200 bytes, making it again"),
              std::string::npos);
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    struct Case {
        RelaysCommand cmd;
        int8_t cpdu;
        int expected;
    };  // -1: no reply
    const Case cases[] = {
        {RELAYS_CMD_CPDUS_RESET, 0, RELAYS_RESP_CPDUS_RESET},
        {RELAYS_CMD_ATS_BUTTONS_TEST, 0, RELAYS_RESP_ATS_TEST_FAILED},
        {RELAYS_CMD_CALIBRATION_READ, 1, -1},  // no cascaded unit 1
        {RELAYS_CMD_MODEL_WRITE, 0, -1},       // not for the own unit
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
        int rc = pduRelaysFeedbackResponseTimedGet("/test.in", &reply, c.expected < 0 ? 1 : boundSeconds(10));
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
    EXPECT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(15)));
    pduRelaysEnd();
}

// The cascaded unit of the scenario waits unaddressed at 224-225.
TEST_F(RelaydE2e, CascadedUnitIsDiscoveredAddressedStoredAndResetAgain)
{
    startRelayd();
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduRelaysCpduAdd("/test.in"), 0);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(30)), 0);
    EXPECT_EQ(reply.code, (uint32_t)RELAYS_RESP_CPDU_ADDED);
    {
        // By the time of the reply the report shows the new unit with its outlets.
        RelaysReport now{};
        ASSERT_TRUE(reportRead(&now));
        EXPECT_EQ(now.num, 2);
        EXPECT_EQ(now.pdu[1].loadNum, 9);
    }
    EXPECT_EQ(sim("dev get 1 cpdu.m0 unit_id"), "ok 1");
    EXPECT_EQ(sim("dev get 1 cpdu.m1 base"), "ok 16");
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.num == 2 && r.pdu[1].loads[3].current > 0; }, bound(10)));
    EXPECT_STREQ(r.pdu[1].name, "CPDU1");
    EXPECT_EQ(r.pdu[1].loadNum, 9);
    EXPECT_STREQ(r.pdu[1].loads[8].name, "C1-Socket9");
    EXPECT_EQ(r.pdu[1].loads[2].socketType, SOCKET_TYPE_C19);
    EXPECT_NEAR(r.pdu[1].loads[3].current, 0.41f, 0.011);  // module at 18, channel 1
    // The unit's bank from its bank meter at 16 (no outlets of its own).
    EXPECT_TRUE(r.pdu[1].banks[0].measureIsValid);
    EXPECT_NEAR(r.pdu[1].banks[0].current, 8.44f, 0.011);
    std::string stored = readFile("/home/system/settings/pdu/sock_conf.json");
    EXPECT_NE(stored.find("\"name\":\"CPDU1\",\"model\":\"V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P\""), std::string::npos);
    EXPECT_NE(stored.find("{\"addr\":18,\"hi\":16,\"lo\":2"), std::string::npos);
    EXPECT_NE(syslogText().find("RELAYS: New cpdu added in config"), std::string::npos);

    // Command 14: the unit's gains into the exchange file (one bank, nine outlets).
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduRelaysCpduCalibrationRead(1, "/test.in"), 0);
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(10)), 0);
    EXPECT_EQ(reply.code, (uint32_t)RELAYS_RESP_CALIBRATION_EXPORTED);
    EXPECT_EQ(reply.cpduId, 1);
    std::string exported = readFile("/tmp/cpdu_calibration.json");
    EXPECT_EQ(countOf(exported, "voltage_gain"), 1 + 9) << exported;

    // A restart builds the unit from the settings again.
    int started = countOf(syslogText(), "RELAYS: Started");
    ASSERT_EQ(pduRelaysCpdusRescan(nullptr), 0);
    ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(20)));
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.num == 2 && r.pdu[1].loads[0].current > 0; }, bound(10)));

    // Command 6 sends every cascaded module back to the unaddressed block.
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduRelaysCpdusReset("/test.in"), 0);
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(20)), 0);
    EXPECT_EQ(reply.code, (uint32_t)RELAYS_RESP_CPDUS_RESET);
    EXPECT_EQ(sim("dev get 1 cpdu.m0 base"), "ok 224");
    EXPECT_EQ(sim("dev get 1 cpdu.m0 unit_id"), "ok 0");
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.num == 1; }, bound(5)));
    EXPECT_EQ(readFile("/home/system/settings/pdu/sock_conf.json").find("CPDU1"), std::string::npos);
    pduRelaysEnd();
}

TEST_F(RelaydE2e, StartThatFailsStillEndsThroughTheShutdownLines)
{
    sim_.reset();  // no board: line 1 does not open
    std::string before = syslogText();
    relayd_ = spawn({buildDir() + "/bin/relayd"});
    int status = 0;
    ASSERT_EQ(waitpid(relayd_, &status, 0), relayd_);
    relayd_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string log = syslogText().substr(before.size());
    size_t serial = log.find("RELAYS: Can't get serial handler");
    size_t main = log.find("RELAYS: Main-thread finished");
    size_t all = log.find("RELAYS: All threads finished");
    size_t finished = log.find("RELAYS: Finished");
    ASSERT_NE(serial, std::string::npos) << log;
    ASSERT_NE(main, std::string::npos) << log;
    ASSERT_NE(all, std::string::npos);
    ASSERT_NE(finished, std::string::npos);
    EXPECT_TRUE(serial < main && main < all && all < finished);
}

TEST_F(RelaydE2e, FactoryLayoutThatDisagreesWithTheBusGivesTheFullRescan)
{
    // No unit calibration either: defaults are written, and that is no failure of a request.
    std::remove("/tmp/misc/calibration_conf.json");
    // The factory layout says a six-relay module of family 16 sits at 1.
    writeFile("/home/system/settings/pdu/factory_sockets.json",
              "{\"name\":\"PDU\",\"model\":\"\",\"sw\":\"\",\"mdu\":[{\"addr\":1,\"hi\":16,\"lo\":2,\"loads\":["
              "{\"n\":\"\",\"rt\":2,\"wd\":false,\"type\":1}]}]}");
    startRelayd();
    std::string log = syslogText();
    EXPECT_NE(log.find("MDU 17M2 with addr 1 has different model from config. Model in config 16M2"),
              std::string::npos);
    EXPECT_NE(log.find("daemon.err RELAYS: (F) Wrong socket configuration! Full bus rescanning..."), std::string::npos);
    EXPECT_EQ(report().pdu[0].loadNum, 12);
    EXPECT_NE(log.find("RELAYS: Can't load PDU calibration config, saving default..."), std::string::npos);
    EXPECT_EQ(log.find("PDU calibration failed"), std::string::npos);
}

TEST_F(RelaydE2e, SettingsAreAppliedInPlaceAndUnfitFilesReplacedByDefaults)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    startRelayd();
    int started = countOf(syslogText(), "RELAYS: Started");
    {
        int32_t id;
        uint32_t index;
        char text[128];
        while (pduTrapQueueServerReceive(&id, &index, text) == 0) {}
    }
    RelaysReport r{};
    // Outlet names from the sockets settings.
    std::string sockets = readFile("/home/system/settings/pdu/sock_conf.json");
    size_t at = sockets.find("\"n\":\"Socket2\"");
    ASSERT_NE(at, std::string::npos);
    sockets.replace(at, 13, "\"n\":\"Printer\"");
    writeFile("/home/system/settings/pdu/sock_conf.json", sockets);
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && std::string(r.pdu[0].loads[1].name) == "Printer"; }, bound(10)));
    // LED levels: bank 1 (the outlets of the module at 1) carries 6.42 A, above
    // a critical level of 5 A; bank 2 (the module at 2) 4.69 A, above 4 A.
    writeFile("/home/system/settings/pdu/led_levels.json",
              "{\"pdu\":[{\"levels\":[{\"u_min\":184,\"u_max\":276,\"i_warning\":4,\"i_critical\":5},"
              "{\"u_min\":184,\"u_max\":276,\"i_warning\":3,\"i_critical\":4}]}]}");
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].banks[0].status == PDU_STATUS_ALARM; }, bound(10)));
    EXPECT_NE(syslogText().find("RELAYS: (F) PDU channel: 1. Critical current value exceeded: 6.42A. Threshold: 5.00A"),
              std::string::npos);
    int32_t id;
    uint32_t index;
    char text[128];
    bool trapSeen = false;
    while (pduTrapQueueServerReceive(&id, &index, text) == 0)
        trapSeen |= id == TRAP_PDU_BANK && index == 0 &&
            std::string(text) == "PDU channel: 1. Critical current value exceeded: 6.42A. Threshold: 5.00A";
    EXPECT_TRUE(trapSeen);
    // Outlets of the bank follow.
    for (const char* m : {"pdu.m1", "pdu.m2"})
        EXPECT_TRUE(waitFor(
            [&] { return sim(std::string("dev get 1 ") + m + " ind1").find("/2") != std::string::npos; }, bound(5)))
            << m << " " << sim(std::string("dev get 1 ") + m + " ind1");
    // Levels for two units while there is one: replaced by the levels in force.
    writeFile("/home/system/settings/pdu/led_levels.json", "{\"pdu\":[{\"levels\":[]},{\"levels\":[]}]}");
    EXPECT_TRUE(
        waitFor([] { return syslogText().find("RELAYS: Bad led levels config, saving default") != std::string::npos; },
                bound(10)));
    EXPECT_TRUE(waitFor(
        [] {
            return readFile("/home/system/settings/pdu/led_levels.json").find("\"i_critical\":5}") != std::string::npos;
        },
        bound(5)));
    // Calibration: a voltage gain of 2 on bank 2.
    writeFile(
        "/tmp/misc/calibration_conf.json",
        "{\"banks\":[{\"voltage_gain\":1,\"power_gain\":1,\"current_gain\":1},"
        "{\"voltage_gain\":2,\"power_gain\":1,\"current_gain\":1}],\"loads\":[" +
            [] {
                std::string l;
                for (int i = 0; i < 12; ++i)
                    l += std::string(i ? "," : "") + "{\"voltage_gain\":1,\"power_gain\":1,\"current_gain\":1}";
                return l;
            }() +
            "]}");
    EXPECT_TRUE(
        waitFor([&] { return reportRead(&r) && std::fabs(r.pdu[0].banks[1].voltage - 459.6f) < 0.01f; }, bound(10)));
    // Three banks for a two-bank unit: defaults, logged and written back.
    writeFile("/tmp/misc/calibration_conf.json",
              "{\"banks\":[{\"voltage_gain\":1,\"power_gain\":1,\"current_gain\":1},"
              "{\"voltage_gain\":1,\"power_gain\":1,\"current_gain\":1},"
              "{\"voltage_gain\":1,\"power_gain\":1,\"current_gain\":1}],\"loads\":[]}");
    EXPECT_TRUE(
        waitFor([&] { return reportRead(&r) && std::fabs(r.pdu[0].banks[1].voltage - 229.8f) < 0.01f; }, bound(10)));
    EXPECT_NE(syslogText().find("RELAYS: Invalid calibration config in filesystem, saving default..."),
              std::string::npos);
    EXPECT_EQ(countOf(readFile("/tmp/misc/calibration_conf.json"), "voltage_gain"), 2 + 12);
    // None of this restarted the workers.
    EXPECT_EQ(countOf(syslogText(), "RELAYS: Started"), started);
}

TEST_F(RelaydE2e, EnergiesSurviveARestartAndACounterReset)
{
    startRelayd();
    RelaysReport r{};
    ASSERT_TRUE(waitFor(
        [&] { return reportRead(&r) && r.pdu[0].loads[0].activeEnergy >= 30410 && r.pdu[0].banks[0].activeEnergy > 0; },
        bound(5)));
    uint32_t load0 = r.pdu[0].loads[0].activeEnergy, bank0 = r.pdu[0].banks[0].activeEnergy;
    EXPECT_GE(bank0, 182340u);
    int status = stopAndWait(relayd_);  // the pass end folds and saves
    relayd_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(readFile("/home/system/state/energy.st").find("\"loads\":["), std::string::npos);
    EXPECT_EQ(sim("dev get 1 pdu.m1 energy_resets"), "ok 1");
    startRelayd();
    ASSERT_TRUE(waitFor(
        [&] { return reportRead(&r) && r.pdu[0].loads[0].activeEnergy > 0 && r.pdu[0].banks[0].activeEnergy > 0; },
        bound(5)));
    EXPECT_GE(r.pdu[0].loads[0].activeEnergy, load0);
    EXPECT_LT(r.pdu[0].loads[0].activeEnergy, load0 + 50);
    EXPECT_GE(r.pdu[0].banks[0].activeEnergy, bank0);
    EXPECT_LT(r.pdu[0].banks[0].activeEnergy, bank0 + 50);
    // Somebody resets the module's counter: the outlet keeps what it had.
    uint32_t before = r.pdu[0].loads[2].activeEnergy;
    ASSERT_EQ(sim("dev set 1 pdu.m1 ch3.energy 0"), "ok");
    settle(std::chrono::milliseconds(1500));
    ASSERT_TRUE(reportRead(&r));
    EXPECT_GE(r.pdu[0].loads[2].activeEnergy, before);
    EXPECT_LT(r.pdu[0].loads[2].activeEnergy, before + 50);
}

// A cascaded six-bank unit with per-outlet energy: a bank meter (family 21)
// whose channels feed the banks in the order 0, 3, 1, 4, 2, 5, and gains in the
// unit for three banks only, which relayd replaces by defaults over the bus.
TEST_F(RelaydE2e, SixBankCascadedUnitBanksPhasesAndCalibrationDefaults)
{
    sim_.reset();
    // An own unit of one module, found by the bus scan.
    std::remove("/home/system/settings/pdu/factory_sockets.json");
    std::string channels;
    for (int c = 0; c < 6; ++c)
        channels += std::string(c ? "," : "") + "{\"voltage\":" + std::to_string(221 + c) +
            ",\"current\":" + std::to_string(c + 1) + ",\"pf\":1,\"energy\":" + std::to_string(1000 * (c + 1)) + "}";
    sim_ = std::make_unique<pdusim::testkit::Simulator>(
        "{\"lines\":[{\"line\":1,\"devices\":["
        "{\"type\":\"mdu\",\"id\":\"pdu.m2\",\"address\":2,\"family\":17,\"variant\":22},"
        "{\"type\":\"cpdu\",\"id\":\"c\",\"unitId\":0,\"model\":\"V-3MC3-3x32-6xC13-A-MCL-1820-3-3PN\",\"banks\":3,"
        "\"modules\":[{\"family\":21,\"variant\":1,\"channels\":[" +
        channels +
        "]},"
        "{\"family\":17,\"variant\":22,\"allChannels\":{\"voltage\":230,\"current\":0.5}}]}]}]}");
    relayd_ = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }, bound(20)));
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduRelaysCpduAdd("/test.in"), 0);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(30)), 0);
    ASSERT_EQ(reply.code, (uint32_t)RELAYS_RESP_CPDU_ADDED);
    pduRelaysEnd();
    // The unit's calibration had 3 banks: defaults for 6 banks and 6 outlets,
    // written to the unit behind the access key.
    // The unit is answered as added before its calibration is written.
    EXPECT_NE(syslogText().find("RELAYS: CPDU1: invalid calibration config, saving default..."), std::string::npos);
    EXPECT_TRUE(
        waitFor([] { return syslogText().find("RELAYS: CPDU1 calibration written") != std::string::npos; }, bound(30)))
        << syslogText();
    EXPECT_EQ(sim("dev regs 1 c.m0 0x2A00 2 holding"), "ok 0006 2710");
    RelaysReport r{};
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.num == 2 && r.pdu[1].banks[5].voltage > 0; }, bound(10)));
    const RelaysReportPdu& u = r.pdu[1];
    ASSERT_EQ(u.bankNum, 6);
    ASSERT_EQ(u.phaseNum, 3);
    const int order[6] = {0, 3, 1, 4, 2, 5};
    for (int b = 0; b < 6; ++b) {
        EXPECT_NEAR(u.banks[b].voltage, 221 + order[b], 0.01) << b;
        EXPECT_NEAR(u.banks[b].current, order[b] + 1, 0.01) << b;
        EXPECT_NEAR(u.banks[b].power, (221 + order[b]) * (order[b] + 1) / 1000.0, 0.001) << b;
        EXPECT_TRUE(u.banks[b].energyIsValid) << b;
        EXPECT_EQ(u.banks[b].activeEnergy, 1000u * (order[b] + 1)) << b;
    }
    for (int p = 0; p < 3; ++p) {
        const float v = (221 + order[2 * p] + 221 + order[2 * p + 1]) / 2.0f;
        EXPECT_NEAR(u.phases[p].voltage, v, 0.01) << p;
        EXPECT_NEAR(u.phases[p].current, order[2 * p] + order[2 * p + 1] + 2, 0.01) << p;
    }
    EXPECT_EQ(u.banks[0].breakerState, BANK_BREAKER_ON);  // voltage check through the module at 17
    EXPECT_EQ(u.loadNum, 6);
}

TEST_F(RelaydE2e, UnpluggedModuleIsLostAndComesBack)
{
    startRelayd();
    ASSERT_EQ(sim("dev unplug 1 pdu.m2"), "ok");
    RelaysReport r{};
    // Six failed polls, each with its indication write tried five times.
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].loads[6].isGone; }, bound(15)));
    EXPECT_EQ(r.pdu[0].loads[6].status, PDU_STATUS_ALARM);
    EXPECT_FALSE(r.pdu[0].loads[5].isGone);
    EXPECT_NE(syslogText().find("MDU lost MM01.16M2 addr 2"), std::string::npos);
    ASSERT_EQ(sim("dev plug 1 pdu.m2"), "ok");
    // A lost module is re-probed once a minute (unit tests follow that on a
    // clock of their own); a rescan finds it at once.
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    ASSERT_EQ(pduRelaysCpdusRescan(nullptr), 0);
    pduRelaysEnd();
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].loads[6].isGone && r.pdu[0].loads[6].current > 0; },
                        bound(20)));
}

}  // namespace
