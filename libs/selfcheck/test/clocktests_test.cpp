// The clock tests against the simulated board's clock chip and the production
// server (prodserver) on loopback.
//
// The drift checks measure the chip against the server's time as it passes,
// so they run on the system clock (each waits at most for the chip's next
// second). The quick clock test and the stopped chip run on test clocks, on
// which their seconds of waiting pass at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "chip_clock.h"
#include "pdusim/testkit.h"
#include "prodserver_kit.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

constexpr const char* kLastSet = "/home/system/autonomusrtc_lasttime_ms";
constexpr const char* kPassed = "/home/system/autonomusrtc_passed";
constexpr const char* kCorrection = "/home/rtc_correction";
constexpr int64_t kDayMs = 86400000;

int64_t hostMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string fileText(const char* path)
{
    std::ifstream f(path);
    if (!f) return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const char* path, const std::string& text) { std::ofstream(path) << text; }

// The host's wall clock less its monotonic one: it changes only when the
// wall clock is stepped.
int64_t wallLessMonotonicMs()
{
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t(wall.tv_sec) - mono.tv_sec) * 1000 + (wall.tv_nsec - mono.tv_nsec) / 1000000;
}

// A drift measurement's result. The simulated chip and the server both keep
// the host's wall clock, so a step of it between the server's answer and the
// chip's reading (a virtual machine's clock set right after a pause) moves
// them apart as no board's chip and server ever are: such a measurement
// says nothing, and the test is skipped.
#define EXPECT_MEASURED(call, expected)                                                                                \
    do {                                                                                                               \
        const int64_t clockBefore = wallLessMonotonicMs();                                                             \
        const int measuredResult = (call);                                                                             \
        const int64_t clockStep = wallLessMonotonicMs() - clockBefore;                                                 \
        if (clockStep > 500 || clockStep < -500)                                                                       \
            GTEST_SKIP() << "the host's clock was stepped by " << clockStep << " ms during a measurement";             \
        EXPECT_EQ(measuredResult, expected);                                                                           \
    } while (0)

class ClockTests : public testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        unlink(kLastSet);
        unlink(kPassed);
        unlink(kCorrection);
        sim_ = std::make_unique<pdusim::testkit::Simulator>("default.json");
        server_ = std::make_unique<prodserver::Server>();
    }
    void TearDown() override
    {
        selfcheck::setClock(nullptr);
        server_.reset();
        sim_.reset();
    }

    void answers(const std::string& json) { prodserver::Server::answers(json); }
    std::string rtc(const std::string& args = "") { return sim_->command("rtc" + (args.empty() ? "" : " " + args)); }
    // A field of `rtc`'s status line.
    std::string rtcField(const std::string& name)
    {
        std::istringstream s(rtc());
        std::string word;
        while (s >> word)
            if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
        return "";
    }
    // The chip `aheadMs` ahead of the host (negative: behind) and the last
    // set `agoMs` before now.
    void chipAndLastSet(double aheadMs, int64_t agoMs)
    {
        ASSERT_EQ(rtc("offset " + std::to_string(aheadMs / 1000.0)), "ok");
        writeFile(kLastSet, std::to_string(hostMs() - agoMs));
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::unique_ptr<prodserver::Server> server_;
};

TEST_F(ClockTests, SecondStageTurnsTheDriftIntoTheCorrection)
{
    // Ten days between the stages: the delays of a loaded machine (up to
    // about 100 ms seen in one measurement) weigh a tenth of what they would
    // after one day.
    constexpr int64_t kStagesApartMs = 10 * kDayMs;
    struct Case {
        const char* what;
        double ppm;  // the chip's drift; negative: it runs slow
        const char* answers;
        const char* correction;
    } cases[] = {
        // Whole ppm from 10 to 12 are 3 steps of 3.051 ppm; 11.5 ppm stands in
        // the middle of them (8,640 to 11,232 ms over ten days).
        {"11.5 ppm slow", -11.5, "{}", "3"},
        {"11.5 ppm fast", 11.5, "{}", "3"},
        // 300 ppm would be 98 steps; the chip takes 63 at most.
        {"300 ppm at a precision of 500", -300, R"({"precision_ppm": 500})", "63"},
        // A split answer is read whole.
        {"in step, the answers split in two", 0, R"({"split": true})", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kPassed);
        answers(c.answers);
        chipAndLastSet(c.ppm * double(kStagesApartMs) / 1e6, kStagesApartMs);
        EXPECT_MEASURED(selftestAutonomusRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_OK);
        EXPECT_EQ(fileText(kCorrection), c.correction);
        EXPECT_EQ(rtc("correction"), std::string("ok ") + c.correction);
        EXPECT_EQ(fileText(kPassed), "");
    }
    // Once passed, the stage is not measured again, even without a server.
    server_.reset();
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_OK);
}

TEST_F(ClockTests, TooMuchDriftSetsTheChipAgainWithoutCorrection)
{
    const uint8_t wait = 24;
    for (int stage : {SELFTEST_STAGE_SECOND, SELFTEST_STAGE_THIRD}) {
        SCOPED_TRACE(stage);
        writeFile(kCorrection, "5");
        ASSERT_EQ(rtc("correction 5"), "ok");
        if (stage == SELFTEST_STAGE_THIRD) writeFile(kPassed, "");
        // 30 s over a day: 347 ppm against 20.
        chipAndLastSet(-30000, kDayMs);
        const std::string writes = rtcField("writes");
        EXPECT_MEASURED(selftestAutonomusRTC(stage, 0, stage == SELFTEST_STAGE_THIRD ? (void*)&wait : nullptr),
                        SELFTEST_ERR_RTC_DRIFT);
        EXPECT_EQ(rtc("correction"), "ok 0");
        EXPECT_EQ(fileText(kCorrection), "5") << "the file keeps the last good correction";
        EXPECT_EQ(fileText(kPassed), "<missing>");
        EXPECT_EQ(std::stoi(rtcField("writes")), std::stoi(writes) + 1);
        // The chip and the last-set time hold the server's time again.
        EXPECT_LT(std::abs(std::stod(rtcField("offset"))), 2.0);
        EXPECT_EQ(fileText(kLastSet), rtcField("sysclock") + "000");
    }
}

TEST_F(ClockTests, ThirdStageNeedsTheWaitingTime)
{
    const uint8_t wait = 48;
    writeFile(kCorrection, "4");
    ASSERT_EQ(rtc("correction 4"), "ok");
    writeFile(kPassed, "");
    // Far off, but the drift is not judged before the waiting time is over.
    chipAndLastSet(-30000, 47 * 3600 * 1000LL);
    EXPECT_MEASURED(selftestAutonomusRTC(SELFTEST_STAGE_THIRD, 0, (void*)&wait), SELFTEST_ERR_RTC_WAIT);
    EXPECT_EQ(rtc("correction"), "ok 4");
    EXPECT_EQ(fileText(kPassed), "");

    chipAndLastSet(-500, 49 * 3600 * 1000LL);
    EXPECT_MEASURED(selftestAutonomusRTC(SELFTEST_STAGE_THIRD, 0, (void*)&wait), SELFTEST_OK);
    EXPECT_EQ(rtc("correction"), "ok 4") << "the third stage leaves the correction alone";
    // No waiting time given: only the drift counts.
    EXPECT_MEASURED(selftestAutonomusRTC(SELFTEST_STAGE_THIRD, 0, nullptr), SELFTEST_OK);
}

TEST_F(ClockTests, WithoutALastSetTimeTheServerTimeIsWritten)
{
    selfcheck::FakeClock clock;
    selfcheck::ScopedClock use(clock);
    const uint8_t wait = 24;
    struct Case {
        int stage;
        void* arg;
        int result;
    } cases[] = {
        {SELFTEST_STAGE_FIRST, nullptr, SELFTEST_OK},
        {SELFTEST_STAGE_SECOND, nullptr, SELFTEST_ERR_RTC_WAIT},
        {SELFTEST_STAGE_THIRD, (void*)&wait, SELFTEST_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        unlink(kLastSet);
        ASSERT_EQ(rtc("offset -3600"), "ok");
        const int64_t before = hostMs() / 1000;
        EXPECT_EQ(selftestAutonomusRTC(c.stage, 0, c.arg), c.result);
        const int64_t after = hostMs() / 1000;
        // The server's next second, in the system clock, the chip and the file.
        const std::string set = rtcField("sysclock");
        EXPECT_GE(std::stoll(set), before);
        EXPECT_LE(std::stoll(set), after + 2);
        EXPECT_EQ(fileText(kLastSet), set + "000");
        EXPECT_LT(std::abs(std::stod(rtcField("offset"))), 2.0);
    }
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_CONSOLE, 0, nullptr), SELFTEST_ERR_INTERNAL);
}

TEST_F(ClockTests, ServerAndChipFailures)
{
    selfcheck_test::HastyClock clock;
    selfcheck::ScopedClock use(clock);
    chipAndLastSet(0, kDayMs);
    const std::string lastSet = fileText(kLastSet);

    // A stopped chip: the measurement gives up instead of waiting for ever.
    ASSERT_EQ(rtc("stop"), "ok");
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_ERR_RTC_IO);
    EXPECT_GE(clock.monotonicMs(), 2000);
    ASSERT_EQ(rtc("run"), "ok");

    ASSERT_EQ(rtc("state fail"), "ok");
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_ERR_RTC_IO);
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_FIRST, 0, nullptr), SELFTEST_ERR_RTC_IO);
    ASSERT_EQ(rtc("state ok"), "ok");

    // The system clock refused: the chip is not written either.
    ASSERT_EQ(rtc("sysclock fail"), "ok");
    const std::string writes = rtcField("writes");
    EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_FIRST, 0, nullptr), SELFTEST_ERR_RTC_IO);
    EXPECT_EQ(rtcField("writes"), writes);
    ASSERT_EQ(rtc("sysclock ok"), "ok");

    for (const char* a :
         {R"({"time": {"answer": {"time": 5}}})", R"({"time": {"raw": "time"}})", R"({"refuse": true})"}) {
        SCOPED_TRACE(a);
        answers(a);
        EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_ERR_SERVER);
        EXPECT_EQ(selftestAutonomusRTC(SELFTEST_STAGE_FIRST, 0, nullptr), SELFTEST_ERR_SERVER);
    }
    EXPECT_EQ(fileText(kLastSet), lastSet) << "failures leave the last-set time";
    EXPECT_EQ(fileText(kPassed), "<missing>");
}

TEST_F(ClockTests, QuickClockTest)
{
    selfcheck_test::ChipClock clock(*sim_);
    selfcheck::ScopedClock use(clock);
    EXPECT_EQ(selftestRTC(SELFTEST_STAGE_FIRST, 0, nullptr), SELFTEST_OK);
    // Stage 0 starts the chip at a known time; 1 + 4 seconds later:
    EXPECT_EQ(rtcField("date"), "2023-01-01T10:00:05");
    EXPECT_EQ(selftestRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_OK);
    // A late wake-up: the chip moved on by the time that really passed.
    clock.lateMs = 1500;
    EXPECT_EQ(selftestRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_OK);

    clock.chipRuns = false;
    EXPECT_EQ(selftestRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_ERR_RTC_STOPPED);
    ASSERT_EQ(rtc("state absent"), "ok");
    EXPECT_EQ(selftestRTC(SELFTEST_STAGE_SECOND, 0, nullptr), SELFTEST_ERR_RTC_MISSING);
}

}  // namespace
