// The hardware tests against the simulated test rig (line 1, 9600 8N1, with
// the test stand at 115200 on the same line and line 2 as the rig's link
// partner): all pass on a sound rig, each of the rig's faults gives its code,
// and a line left at the wrong speed finds no rig.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "board.h"
#include "internal.h"
#include "pdusim/testkit.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

const char* kScenario = R"({"lines": [
  {"line": 1, "device": "/dev/ttyS1", "baud": 9600, "devices": [{"type": "rig"}, {"type": "stand"}]},
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600}],
  "board": {"relay.sig": "1"}})";

using SelfTest = int (*)(int, int, void*);

class RigE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        ASSERT_EQ(system("mkdir -p /tmp/root/sys/kernel/pcf8574m"), 0);
        selfcheck::setSysRoot("/tmp/root");
        // The rig's settings, connected, as the run's start leaves the line.
        SerialBusEntry* line = serialGetHandler(1);
        ASSERT_EQ(initSerialForImitator(line, 1), 0);
        ASSERT_EQ(serialConnect(line), 0);
    }
    void TearDown() override
    {
        selfcheck::setSysRoot("");
        SerialBusEntry* line = serialGetHandler(1);
        serialDisconnect(line);
        serialDeInit(line);
    }
    // One test in the console's service mode (no operator questions), its
    // messages kept.
    int run(SelfTest test)
    {
        testing::internal::CaptureStdout();
        int rc = test(SELFTEST_STAGE_CONSOLE, SELFTEST_BOARD_MAIN, nullptr);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string rig() { return sim_->command("rig"); }

    // Waits through the library's clock take no time; the line's do.
    selfcheck::FakeClock clock_;
    selfcheck::ScopedClock use_{clock_};
    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::string out;
};

// The hardware tests in the order of a run.
const struct {
    const char* name;
    SelfTest test;
} kSoundRigRun[] = {
    {"RS-485 #1", selftestRS485_1},
    {"MDU PORT", selftestMDUport},
    {"DINS", selftestDin},
    {"DOUTS", selftestDout},
    {"DINS again: the released outputs pull no more", selftestDin},
    {"AINS", selftestAin},
    {"CURLIM IN/OUTS", selftestCurlim},
    {"RS-485 #2", selftestRS485_2},
    {"VOLTAGE DETECTOR", selftestVoltageDetector},
    {"CURLIM RS-485", selftestCurlimRs485},
};

TEST_F(RigE2E, HardwareTestsPassOnASoundRig)
{
    for (const auto& c : kSoundRigRun) EXPECT_EQ(run(c.test), 0) << c.name << ": " << out << rig();
    // The rig saw its frames and was left as the tests leave it.
    std::string log = sim_->command("framelog 1");
    EXPECT_NE(log.find("AA555A0103000000"
                       "03 rig get-input"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("rig set link"), std::string::npos) << "the loop test's SET" << log;
    EXPECT_NE(rig().find("load=0x01 link=0"), std::string::npos) << rig();
    EXPECT_NE(rig().find("sns_tripped=0 out_tripped=0"), std::string::npos) << rig();
    EXPECT_EQ(sim_->command("dev get 1 stand.relays relay1"), "ok 1") << "all relays on at the end";
}

TEST_F(RigE2E, EachRigFaultGivesItsCode)
{
    struct Case {
        const char* fault;
        SelfTest test;
        int code;
    } cases[] = {
        {"rig-silent", selftestRS485_1, 46},
        {"bad-checksum", selftestRS485_1, 46},
        {"din2", selftestDin, 4},
        {"dout", selftestDout, 9},
        {"ain1", selftestAin, 15},
        {"no-trip", selftestCurlim, 34},
        {"no-trip", selftestCurlimRs485, 38},
        {"no-reset", selftestCurlim, 35},
        {"no-reset", selftestCurlimRs485, 39},
        {"loop", selftestRS485_2, 48},
        {"detector", selftestVoltageDetector, 83},
        {"supply-never-on", selftestCurlim, 32},
        {"supply-never-on", selftestCurlimRs485, 36},
        {"supply-never-off", selftestCurlim, 34},
        {"supply-never-off", selftestCurlimRs485, 38},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sim_->ok("bench clear"));
        ASSERT_TRUE(sim_->ok(std::string("bench fault ") + c.fault)) << c.fault;
        EXPECT_EQ(run(c.test), c.code) << c.fault << ": " << out << rig();
    }
    ASSERT_TRUE(sim_->ok("bench clear"));
    EXPECT_EQ(run(selftestRS485_1), 0) << "the rig is back";
}

// An answer one too many (what a frame sent again after a late answer leaves
// on the line) answers no later command: what a test reads after a command
// is what that command set, and the loop test reads only its text.
TEST_F(RigE2E, AnAnswerLeftOnTheLineAnswersNoLaterCommand)
{
    ASSERT_TRUE(sim_->ok("bench fault double-answer"));
    for (const auto& c : kSoundRigRun) EXPECT_EQ(run(c.test), 0) << c.name << ": " << out << rig();
    EXPECT_NE(rig().find("load=0x01 link=0"), std::string::npos) << rig();
}

TEST_F(RigE2E, ALineLeftAtTheStandsSpeedFindsNoRig)
{
    SerialBusEntry* line = serialGetHandler(1);
    serialDisconnect(line);
    line->baud = 115200;
    ASSERT_EQ(serialInit(line), 0);
    ASSERT_EQ(serialConnect(line), 0);
    EXPECT_EQ(run(selftestRS485_1), 46);
    EXPECT_NE(rig().find("frames=0"), std::string::npos) << rig();
}

}  // namespace
