// relayd's internal transfer switch against pdusim's display-and-switch
// scenario: alarms, old software, settings written where they differ, the
// buttons test, a switch unplugged and found again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu/ats.h"
#include "pdu/files.h"
#include "pdu/trap.h"
#include "pdusim/testkit.h"
#include "relayd_harness.h"

using namespace relayd_e2e;

namespace {

class InternalAts : public ::testing::Test {
protected:
    void start(const std::string& atsSw = "1.9")
    {
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state /tmp/misc"),
                  0);
        std::string scenario = readFile(pdusim::testkit::scenarioPath("display-ats.json"));
        if (atsSw != "1.9") {
            size_t at = scenario.find("\"sw\": \"1.9\"");
            ASSERT_NE(at, std::string::npos);
            scenario.replace(at, 11, "\"sw\": \"" + atsSw + "\"");
        }
        writeFile("/tmp/display-ats.json", scenario);
        ASSERT_EQ(std::system((binCommand("pdufactory") + " --scenario /tmp/display-ats.json >/dev/null").c_str()), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(scenario);
        int before = countOf(syslogText(), "RELAYS: Started");
        relayd_ = spawn({buildDir() + "/bin/relayd"});
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > before; }, bound(20)));
        RelaysReport r{};
        ASSERT_TRUE(
            waitFor([&] { return reportRead(&r) && r.pdu[0].hasInternalAts && r.pdu[0].internalAts.timestamp > 0; },
                    bound(10)));
    }
    void TearDown() override
    {
        if (relayd_ > 0) stopAndWait(relayd_);
        sim_.reset();
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    void settings(void (*change)(InternalAtsSettingsRecord*))
    {
        const int applied = countOf(syslogText(), "RELAYS: Applying new internal ATS config");
        InternalAtsSettingsRecord r;
        ASSERT_EQ(internalAtsConfigLoad(&r), 0);
        change(&r);
        ASSERT_EQ(internalAtsConfigSave(&r), 0);
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Applying new internal ATS config") > applied; },
                            bound(10)));
    }
    int writesOf(const std::string& log, const char* what) { return countOf(log, std::string(" in ") + what); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1;
};

TEST_F(InternalAts, ReportAlarmsSettingsAndButtonsTest)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    start();
    RelaysReport r{};
    ASSERT_TRUE(reportRead(&r));
    const RelaysReportAts& a = r.pdu[0].internalAts;
    EXPECT_FALSE(a.isGone);
    EXPECT_EQ(a.state.a_voltage, 231);  // 230.5 V rounded by the switch
    EXPECT_EQ(a.state.activeLine, ATS_ACTIVE_LINE_A);
    EXPECT_EQ(a.priorLine, ATS_PRIORITY_LINE_A);
    EXPECT_TRUE(a.swIsNew);
    EXPECT_EQ(syslogText().find("Internal ATS is not supported"), std::string::npos);
    // The switch's display: the unit's model text, the network data.
    EXPECT_TRUE(
        waitFor([&] { return sim("dev get 1 ats model") == "ok V-1MC3-32-9xC13-A-MCL-T-1820-3-3PN"; }, bound(30)));
    // The stored settings carry the switch's version.
    EXPECT_TRUE(waitFor(
        [] { return readFile(PDU_INTERNAL_ATS_CONFIG_PATH).find("\"version\":\"1.9/2.0\"") != std::string::npos; },
        bound(30)));

    // Notifications on; an alarm bit at the switch. The change is seen
    // before it is applied, which waits for the bus: a limit changed with it
    // shows on the switch once it is.
    settings([](InternalAtsSettingsRecord* s) {
        s->traps = 1;
        s->atsConfig.u_max_a = 255;
    });
    EXPECT_TRUE(waitFor([&] { return sim("dev regs 1 ats 0x15 1 holding") == "ok 00FF"; }, bound(30)));
    {
        int32_t id;
        uint32_t index;
        char text[128];
        while (pduTrapQueueServerReceive(&id, &index, text) == 0) {}
    }
    ASSERT_EQ(sim("dev set 1 ats alarms 0x100"), "ok");  // internal error: rated 1
    ASSERT_EQ(sim("dev set 1 ats alarms 1"), "ok");
    EXPECT_TRUE(waitFor(
        [] { return syslogText().find("RELAYS: (F) INTERNAL ATS: Current overload alarm") != std::string::npos; },
        bound(30)));
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].internalAts.status == PDU_STATUS_ALARM; }, bound(30)));
    // From Normal, or from Warning when relayd read the switch between the
    // two alarm bits.
    EXPECT_TRUE(waitFor(
        [] {
            const std::string log = syslogText();
            return log.find("RELAYS: (F) INTERNAL ATS:Normal -> Alarm") != std::string::npos ||
                log.find("RELAYS: (F) INTERNAL ATS:Warning -> Alarm") != std::string::npos;
        },
        bound(5)))
        << syslogText();
    bool trap = false;
    int32_t id;
    uint32_t index;
    char text[128];
    waitFor(
        [&] {
            while (pduTrapQueueServerReceive(&id, &index, text) == 0)
                trap |= id == TRAP_INTERNAL_ATS && index == 0 &&
                    std::string(text) == "INTERNAL ATS: Current overload alarm";
            return trap;
        },
        bound(30));
    EXPECT_TRUE(trap);
    ASSERT_EQ(sim("dev set 1 ats alarms 0"), "ok");

    // A changed limit: a write of its register, none of the others. A read
    // that missed its answer time on a loaded machine leaves the old value in
    // view, so one more write of the same value may follow; a write at every
    // pass would be the fault.
    ASSERT_EQ(sim("framelog 1 clear"), "ok");
    settings([](InternalAtsSettingsRecord* s) { s->atsConfig.u_max_a = 250; });
    EXPECT_TRUE(waitFor([&] { return sim("dev regs 1 ats 0x15 1 holding") == "ok 00FA"; }, bound(30)));
    settle(std::chrono::seconds(2));
    std::string log = sim("framelog 1");
    const int limitWrites = writesOf(log, "0F060015");
    EXPECT_GE(limitWrites, 1) << log.substr(0, 2000);
    EXPECT_LE(limitWrites, 2) << log.substr(0, 2000);
    EXPECT_EQ(writesOf(log, "0F06001500FA"), limitWrites) << log.substr(0, 2000);
    EXPECT_EQ(writesOf(log, "0F060010"), 0);  // the quality sensitivity agrees as it is

    // Buttons test with the switch pressing the expected buttons itself.
    ASSERT_EQ(sim("dev set 1 ats buttons_auto 1"), "ok");
    ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
    pduRelaysFeedbackResponseClear("/test.in");
    ASSERT_EQ(pduAtsButtonsTestStart("/test.in"), 0);
    RelaysResponse reply{};
    ASSERT_EQ(pduRelaysFeedbackResponseTimedGet("/test.in", &reply, boundSeconds(20)), 0);
    EXPECT_EQ(reply.code, (uint32_t)RELAYS_RESP_ATS_TEST_PASSED);
    EXPECT_TRUE(logged("RELAYS: ATS buttons test: Button 3 OK (val=4)"));
    EXPECT_EQ(sim("dev get 1 ats test_step"), "ok 0");
    pduRelaysEnd();
}

// Takes every notification of the queue from now to its end, on a thread of
// its own; what the queue held before (an earlier test's) is let go.
class TrapsTaken {
public:
    TrapsTaken()
    {
        while (take(nullptr)) {}
        thread_ = std::thread([this] {
            while (!done_) {
                bool took = false;
                while (take(&taken_)) took = true;
                if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~TrapsTaken()
    {
        done_ = true;
        thread_.join();
    }
    // Those whose text begins with text.
    int count(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& t : taken_) n += t.rfind(text, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    // One notification of the queue, kept in to when given; false: none.
    bool take(std::vector<std::string>* to)
    {
        int32_t id;
        uint32_t index;
        char text[128];
        if (pduTrapQueueServerReceive(&id, &index, text) != 0) return false;
        std::lock_guard lock(mutex_);
        if (to) to->emplace_back(text);
        return true;
    }

    std::mutex mutex_;
    std::vector<std::string> taken_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A restart of the run (a rescan asks for one) builds every unit again, a
// crash (SIGKILL) starts a new process: a bank's level and the switch's
// alarms that stood are not announced again, what changed meanwhile is
// announced once.
TEST_F(InternalAts, RestartOfTheRunAnnouncesOnlyWhatChanged)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    const size_t from = syslogText().size();  // the log of this test
    start();
    // Once relayd has stored the switch's settings with its version.
    ASSERT_TRUE(waitFor(
        [] { return readFile(PDU_INTERNAL_ATS_CONFIG_PATH).find("\"version\":\"1.9/2.0\"") != std::string::npos; },
        bound(30)));
    settings([](InternalAtsSettingsRecord* s) { s->traps = 1; });
    // The notifications taken as they come, as the SNMP agent takes them:
    // the queue drops what finds it full, and the test looks elsewhere for
    // seconds at a time (a restart, a kill) on a slow machine.
    TrapsTaken traps;
    auto count = [&](const std::string& text) {
        return countOf(syslogText().substr(from), "RELAYS: (F) " + text) + 100 * traps.count(text);
    };
    // Each event n times in the log and as many times as a notification.
    auto times = [&](const std::string& text, int n) {
        return waitFor([&] { return count(text) == 101 * n; }, bound(30));
    };
    auto once = [&](const std::string& text) { return times(text, 1); };
    auto restart = [&] {
        const int started = countOf(syslogText(), "RELAYS: Started");
        ASSERT_EQ(pduRelaysBegin("/mq-relays-out-test"), 0);
        ASSERT_EQ(pduRelaysCpdusRescan(nullptr), 0);
        pduRelaysEnd();
        ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(60)));
    };

    ASSERT_EQ(sim("board set emeter.0.current 12000"), "ok");
    ASSERT_EQ(sim("dev set 1 ats alarms 1"), "ok");
    ASSERT_TRUE(once("PDU channel: 1. Warning!")) << syslogText();
    ASSERT_TRUE(once("INTERNAL ATS: Current overload alarm")) << syslogText();
    ASSERT_TRUE(once("INTERNAL ATS:Normal -> Alarm")) << syslogText();

    // Twice in a row; then a change after the restart, announced in the new
    // run's polls, which any repeat would have come before.
    restart();
    restart();
    ASSERT_EQ(sim("board set emeter.1.current 12000"), "ok");
    ASSERT_EQ(sim("dev set 1 ats alarms 3"), "ok");
    ASSERT_TRUE(once("PDU channel: 2. Warning!")) << syslogText();
    ASSERT_TRUE(once("INTERNAL ATS: Relay failed closed alarm")) << syslogText();
    EXPECT_EQ(count("PDU channel: 1. Warning!"), 101);
    EXPECT_EQ(count("INTERNAL ATS: Current overload alarm"), 101);
    EXPECT_EQ(count("INTERNAL ATS:Normal -> Alarm"), 101);

    // Cleared as the run restarts: each clearing once.
    ASSERT_EQ(sim("board set emeter.0.current 6420"), "ok");
    ASSERT_EQ(sim("dev set 1 ats alarms 2"), "ok");
    restart();
    ASSERT_TRUE(once("PDU channel: 1. Parameters are normal")) << syslogText();
    ASSERT_TRUE(once("INTERNAL ATS: Current overload no alarm")) << syslogText();
    ASSERT_EQ(sim("board set emeter.1.current 4690"), "ok");
    ASSERT_EQ(sim("dev set 1 ats alarms 0"), "ok");
    ASSERT_TRUE(once("PDU channel: 2. Parameters are normal")) << syslogText();
    ASSERT_TRUE(once("INTERNAL ATS:Alarm -> Normal")) << syslogText();
    EXPECT_EQ(count("PDU channel: 1. Parameters are normal"), 101);
    EXPECT_EQ(count("INTERNAL ATS: Current overload no alarm"), 101);
    EXPECT_EQ(count("PDU channel: 2. Warning!"), 101);
    EXPECT_EQ(count("INTERNAL ATS: Relay failed closed alarm"), 101);

    // A crash with bank 2's warning and the switch's overload standing, and
    // bank 1's warning come while relayd is down.
    ASSERT_EQ(sim("board set emeter.1.current 12000"), "ok");
    ASSERT_EQ(sim("dev set 1 ats alarms 1"), "ok");
    ASSERT_TRUE(times("PDU channel: 2. Warning!", 2)) << syslogText();
    ASSERT_TRUE(times("INTERNAL ATS: Current overload alarm", 2)) << syslogText();
    ASSERT_TRUE(times("INTERNAL ATS:Normal -> Alarm", 2)) << syslogText();
    RelaysReport r{};
    // Shown, so on record: the kill comes after.
    ASSERT_TRUE(waitFor(
        [&] {
            return reportRead(&r) && r.pdu[0].banks[1].status == PDU_STATUS_WARNING &&
                r.pdu[0].internalAts.status == PDU_STATUS_ALARM;
        },
        bound(10)));
    const int32_t seen = r.pdu[0].internalAts.timestamp;
    const int started = countOf(syslogText(), "RELAYS: Started");
    ASSERT_EQ(kill(relayd_, SIGSTOP), 0);
    ASSERT_EQ(sim("board set emeter.0.current 12000"), "ok");
    stopAndWait(relayd_, SIGKILL);
    relayd_ = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Started") > started; }, bound(20)));
    ASSERT_TRUE(times("PDU channel: 1. Warning!", 2)) << syslogText();
    // The new process has heard the switch (what it announces comes before).
    ASSERT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].internalAts.timestamp > seen; }, bound(20)));
    EXPECT_EQ(count("PDU channel: 2. Warning!"), 202);
    EXPECT_EQ(count("INTERNAL ATS: Current overload alarm"), 202);
    EXPECT_EQ(count("INTERNAL ATS:Normal -> Alarm"), 202);
}

// Processes waiting for the flock of the lock file at path (from /proc/locks).
int lockWaiters(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    char want[64];
    std::snprintf(want, sizeof want, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    int n = 0;
    std::istringstream locks(readFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
        n += line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(want) != std::string::npos;
    return n;
}

// The priority line turned at the switch is stored while another writer (a
// page) holds the settings' change lock from its load to its save: the line
// goes onto what that writer saved, and the writer's change stays, and is
// carried out (relayd's own save came after it, before relayd had looked).
TEST_F(InternalAts, PriorityTurnedAtTheSwitchKeepsAnotherWritersChange)
{
    start();
    ASSERT_TRUE(waitFor(
        [] { return readFile(PDU_INTERNAL_ATS_CONFIG_PATH).find("\"version\":\"1.9/2.0\"") != std::string::npos; },
        bound(30)));
    settings([](InternalAtsSettingsRecord* s) { s->atsConfig.toggle_prior_on_disp = 1; });
    const std::string lock = settingsChangeLockPath(PDU_INTERNAL_ATS_CONFIG_PATH);
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Let go however the test ends: relayd would wait for it for good.
    std::unique_ptr<const int, void (*)(const int*)> release(&fd, [](const int* f) { close(*f); });
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    InternalAtsSettingsRecord held;
    ASSERT_EQ(internalAtsConfigLoad(&held), 0);
    ASSERT_TRUE(waitFor([&] { return sim("dev set 1 ats prior B") == "ok"; }, bound(30)));
    const auto stored = [] {
        InternalAtsSettingsRecord r;
        return internalAtsConfigLoad(&r) == 0 ? r : InternalAtsSettingsRecord{};
    };
    EXPECT_TRUE(waitFor([&] { return stored().atsConfig.priorLine == ATS_PRIORITY_LINE_B || lockWaiters(lock) == 1; },
                        bound(30)));
    const int applied = countOf(syslogText(), "RELAYS: Applying new internal ATS config");
    held.atsConfig.u_min_a = 181;
    ASSERT_EQ(internalAtsConfigSave(&held), 0);
    release.reset();
    EXPECT_TRUE(waitFor(
        [&] {
            const InternalAtsSettingsRecord r = stored();
            return r.atsConfig.priorLine == ATS_PRIORITY_LINE_B && r.atsConfig.u_min_a == 181;
        },
        bound(30)))
        << readFile(PDU_INTERNAL_ATS_CONFIG_PATH);
    EXPECT_TRUE(waitFor([&] { return countOf(syslogText(), "RELAYS: Applying new internal ATS config") > applied; },
                        bound(30)));
    EXPECT_TRUE(waitFor([&] { return sim("dev info 1 ats").find(" u_min=181/") != std::string::npos; }, bound(30)))
        << sim("dev info 1 ats");
}

TEST_F(InternalAts, OldSoftwareAndALostSwitchFoundAgain)
{
    start("1.8");
    RelaysReport r{};
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].internalAts.swIsNew; }, bound(30)));
    settle(std::chrono::seconds(2));
    EXPECT_EQ(countOf(syslogText(), "RELAYS: (F) Internal ATS has old sw version: 1.8/2.0"), 1);
    // No model text and no display flags to a switch older than 1.9.
    EXPECT_EQ(sim("dev get 1 ats model"), "ok ");

    ASSERT_EQ(sim("dev unplug 1 ats"), "ok");
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && r.pdu[0].internalAts.isGone; }, bound(20)));
    EXPECT_TRUE(logged("RELAYS: Internal ATS connection lost"));
    EXPECT_EQ(r.pdu[0].internalAts.status, PDU_STATUS_WARNING);
    const uint32_t before = r.pdu[0].internalAts.state.a_voltage;
    ASSERT_EQ(sim("dev set 1 ats a_voltage 207"), "ok");
    ASSERT_EQ(sim("dev plug 1 ats --keep"), "ok");
    // The reconnect probes once a minute; the first report with the switch
    // back shows what it answers now, never its state from before the loss.
    EXPECT_TRUE(waitFor([&] { return reportRead(&r) && !r.pdu[0].internalAts.isGone; }, bound(75)));
    EXPECT_NE(before, 207u);
    EXPECT_EQ(r.pdu[0].internalAts.state.a_voltage, 207u);
}

}  // namespace
