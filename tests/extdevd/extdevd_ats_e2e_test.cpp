// extdevd's transfer switches against pdusim's model on an external line: a
// new switch's settings taken over, lost and found again, alarms and the
// active line with their events, an address changed in place, a firmware
// update answered before the switch's versions are read.
#include <gtest/gtest.h>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "ats", "id": "ats", "address": 15, "sw": "1.9", "hw": "2.0", "aVoltage": 231, "bVoltage": 229,
     "current": 6.2, "prior": "A"},
    {"type": "ats", "id": "fresh", "address": 16, "sw": "1.7", "hw": "1.0", "prior": "B"}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kSwitch = 1, kFresh = 2;

const char* kSwitchTemplate =
    R"({"id":15,"avr_prior":"A","u_min_a":180,"u_min_b":180,"u_max_a":260,"u_max_b":260,"nonsyn_enable":false,)"
    R"("toggle_prior_on_disp":false,"avr_max_c":16,"avr_warn_c":12,"avr_hyst":1,"prior_delay":5,)"
    R"("qual_sens":"high","avr_sw":"1.9/2.0","sound":"all"})";

class ExtdevdAts : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu"), 0);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        trapsTaken();
        mailsTaken();
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        writeTemplate(1, kSwitchTemplate);
        writeTemplate(2, R"({"id":16})");
        writeDevices({"Switch;1;1;1;1;1;0;7;2", "Fresh;1;2;0;0;1;2;7;2;+"});
        int before = started();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return started() > before; }, kLogWait));
        ASSERT_TRUE(waitEntry(
            kSwitch, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
    }
    void TearDown() override
    {
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
        pduTrapQueueServerEnd();
    }
    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    int started() { return logged("[EXTDEV]: Started"); }
    bool logShows(const std::string& what, double s = kLogWait)
    {
        return waitFor([&] { return logged(what) > 0; }, s);
    }
    std::string sim(const std::string& c) { return sim_->command(c); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdAts, ANewSwitchsOwnSettingsBecomeTheSettings)
{
    ASSERT_TRUE(waitFor(
        [] { return readFile(std::string(kSettings) + "/devices.json").find('+') == std::string::npos; }, bound(10)));
    const std::string t = readFile(std::string(kSettings) + "/devices/2.json");
    // What the model holds: priority B, 16 A and 12 A, 180-260 V on both lines, its versions.
    for (const char* kv : {"\"avr_prior\":\"B\"", "\"u_min_a\":180", "\"u_max_b\":260", "\"avr_max_c\":16",
                           "\"avr_warn_c\":12", "\"avr_sw\":\"1.7/1.0\""})
        EXPECT_NE(t.find(kv), std::string::npos) << kv << " in " << t;
    EXPECT_TRUE(waitEntry(
        kFresh,
        [](const ExtdevReportEntry& e) {
            return e.state == DEVICE_STATE_NORMAL && std::string(deviceAtsGetPriorLine(&e)) == "B";
        },
        bound(3)));
    // The store's line is in the log (it comes before the save); a second
    // one would follow within a pass or two.
    ASSERT_TRUE(logShows("Update device config (initiated by device)"));
    settle(std::chrono::seconds(1));
    EXPECT_EQ(logged("Update device config (initiated by device)"), 1);
    EXPECT_EQ(started(), 1);
    auto r = std::make_unique<ExtdevReport>();
    ASSERT_TRUE(reportRead(r.get()));
    const ExtdevReportEntry* s = entryOf(*r, kSwitch);
    EXPECT_EQ(deviceAtsGetAVoltage(s), 231);
    EXPECT_EQ(deviceAtsGetBVoltage(s), 229);
    EXPECT_NEAR(deviceAtsGetCurrent(s), 6.2, 0.01);
    EXPECT_STREQ(deviceAtsGetActiveLine(s), "A");
}

TEST_F(ExtdevdAts, LostAtTheSeventhFailedPollAndFoundAgain)
{
    // Each failed poll is one unanswered request. Six: the switch stays (a
    // status event of the sixth would be queued before the next poll).
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_EQ(sim("dev unplug 2 ats --for 6"), "ok");
    ASSERT_TRUE(waitFor([&] { return answeredAfterMisses(frameLog(*sim_, 2), 15, 6); }, bound(10)));
    EXPECT_TRUE(trapsTaken().empty());

    // Seven: lost, and found again by the answer after it.
    ASSERT_EQ(sim("dev unplug 2 ats --for 7"), "ok");
    auto traps = trapsAwaited(2, bound(10));
    ASSERT_GE(traps.size(), 2u);
    EXPECT_EQ(traps[0].id, TRAP_EXT_ATS);
    EXPECT_EQ(traps[0].index, 0u);
    EXPECT_EQ(traps[0].text, "Switch:Normal -> Warning, No connection");
    EXPECT_EQ(traps[1].text.rfind("Switch:Warning -> Normal", 0), 0u) << traps[1].text;
    EXPECT_EQ(mailsTaken().size(), 2u);
    ASSERT_TRUE(logShows("(F) Switch:Normal -> Warning, No connection"));

    // Unplugged for good: shown lost until it is plugged in again.
    ASSERT_EQ(sim("dev unplug 2 ats"), "ok");
    ASSERT_TRUE(waitEntry(
        kSwitch,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_LOST; },
        bound(10)));
    ASSERT_EQ(sim("dev plug 2 ats"), "ok");
    ASSERT_TRUE(waitEntry(
        kSwitch,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL && e.state == DEVICE_STATE_NORMAL; },
        bound(5)));
}

TEST_F(ExtdevdAts, AlarmsAndTheActiveLine)
{
    // Above the warning current alone: a warning.
    ASSERT_EQ(sim("dev set 2 ats current 13"), "ok");
    ASSERT_TRUE(waitEntry(
        kSwitch,
        [](const ExtdevReportEntry& e) {
            return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_ALARM &&
                deviceAtsGetAlarmFlags(&e) == 1u << 9;
        },
        bound(5)));
    EXPECT_TRUE(logShows("(F) Switch: High load alarm"));
    // And a line down: an alarm.
    ASSERT_EQ(sim("dev set 2 ats b_voltage 0"), "ok");
    ASSERT_TRUE(waitEntry(
        kSwitch,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_ALARM && e.state == DEVICE_STATE_ALARM; },
        bound(5)));
    EXPECT_TRUE(logShows("(F) Switch: Line down alarm"));
    ASSERT_EQ(sim("dev set 2 ats b_voltage 229"), "ok");
    ASSERT_EQ(sim("dev set 2 ats current 6"), "ok");
    ASSERT_TRUE(waitEntry(
        kSwitch, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_NORMAL; }, bound(5)));
    // Line A out of its limits: the switch goes over to B.
    ASSERT_EQ(sim("dev set 2 ats a_voltage 270"), "ok");
    EXPECT_TRUE(logShows("(F) Switch: Active line switched: A -> B", bound(5)));
    EXPECT_TRUE(waitEntry(
        kSwitch, [](const ExtdevReportEntry& e) { return std::string(deviceAtsGetActiveLine(&e)) == "B"; }, bound(3)));
    std::vector<Trap> traps;
    waitFor(
        [&] {
            for (Trap& t : trapsTaken()) traps.push_back(t);
            return traps.size() >= 7;
        },
        bound(3));
    ASSERT_FALSE(traps.empty());
    for (const Trap& t : traps) EXPECT_EQ(t.id, TRAP_EXT_ATS) << t.text;
}

TEST_F(ExtdevdAts, AnAlarmHeldAcrossARestartOfTheRunIsAnnouncedOnce)
{
    ASSERT_EQ(sim("dev set 2 ats current 13"), "ok");
    ASSERT_TRUE(logShows("(F) Switch: High load alarm"));
    ASSERT_TRUE(logShows("(F) Switch:Normal -> Warning"));
    auto traps = trapsAwaited(2, bound(5));
    EXPECT_EQ(traps.size(), 2u) << "the status and the alarm";

    // The new switch disabled: the run restarts, the load stays high.
    writeDevices({"Switch;1;1;1;1;1;0;7;2", "Fresh;0;2;0;0;1;2;7;2"});
    ASSERT_TRUE(waitFor([&] { return started() == 2; }, kLogWait));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 15, 4) >= 6; }, bound(10)))
        << "the switch's state read in the new run";
    EXPECT_TRUE(waitEntry(
        kSwitch,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_ALARM; },
        bound(3)));
    EXPECT_TRUE(trapsTaken().empty()) << "nothing is new";
    EXPECT_EQ(logged("Switch: High load alarm"), 1);
    EXPECT_EQ(logged("Switch:Normal -> Warning"), 1);

    ASSERT_EQ(sim("dev set 2 ats current 6"), "ok");
    EXPECT_TRUE(logShows("(F) Switch: High load no alarm"));
    EXPECT_TRUE(logShows("(F) Switch:Warning -> Normal"));
}

TEST_F(ExtdevdAts, AnAddressChangedInPlace)
{
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    std::string t = kSwitchTemplate;
    t.replace(t.find("\"id\":15"), 7, "\"id\":20");
    writeTemplate(1, t);
    writeDevices({"Switch;1;1;1;1;1;0;7;2", "Fresh;1;2;0;0;1;2;7;2"});
    ASSERT_TRUE(waitFor([&] { return sim("dev get 2 ats address") == "ok 20"; }, bound(5)));
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 20, 4) > 0; }, bound(3)));
    auto log = frameLog(*sim_, 2);
    size_t write = 0;
    while (write < log.size() && !(log[write].in && log[write].hex.rfind("0F0600200014", 0) == 0)) ++write;
    ASSERT_LT(write, log.size()) << "the address register written at the old address";
    for (size_t k = write + 1; k < log.size(); ++k)
        EXPECT_FALSE(log[k].in && hexByte(log[k].hex, 0) == 15) << "no poll at the old address after it";
    EXPECT_TRUE(waitEntry(
        kSwitch, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(3)));
    EXPECT_EQ(started(), 1);
}

TEST_F(ExtdevdAts, AFirmwareUpdateIsAnsweredBeforeTheVersionsAreRead)
{
    ASSERT_TRUE(waitFor(
        [] { return readFile(std::string(kSettings) + "/devices.json").find('+') == std::string::npos; }, bound(10)));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    const int stores = logged("Update device config (initiated by device)");
    ASSERT_EQ(extdevApiBegin(false), 0);
    ExtdevRequest r{};
    r.type = EXTDEV_REQUEST_UPDATE;
    r.count = 1;
    r.index[0] = 0;
    uint8_t answer = 0;
    ASSERT_EQ(extdevRequestSend(&r, &answer), 0);
    extdevApiEnd();
    // Answered before the update runs: the framework's test shows the order.
    EXPECT_EQ(answer, 1);
    ASSERT_TRUE(logShows("ATS with addr 15 (SW 1.9, HW 2.0) added for update"));
    int reads = 0;
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && f.hex.rfind("0F0420080002", 0) == 0) ++reads;
    EXPECT_EQ(reads, 4);
    // The update found no image and the switch is set up again as a new one:
    // its own settings are read and stored once more.
    EXPECT_TRUE(logShows("Update device config (initiated by device)", bound(10)));
    EXPECT_TRUE(waitFor([&] { return logged("Update device config (initiated by device)") > stores; }, kLogWait));

    // A switch whose versions cannot be read is handed over all the same.
    ASSERT_EQ(sim("dev unplug 2 ats"), "ok");
    EXPECT_EQ(run(binCommand("extdevctl") + " update 0"), "done\n");
    EXPECT_TRUE(logShows("ATS with addr 15 and unknown SW version added for update"));
    ASSERT_EQ(sim("dev plug 2 ats --keep"), "ok");
    EXPECT_EQ(run(binCommand("extdevctl") + " update 5"), "refused\n") << "no device there";
}

}  // namespace
