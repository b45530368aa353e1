// extdevd's service core against pdusim's external lines: start, the report
// segment and its entries, settings applied in place or by a restart, serial
// line changes and a line that does not hear the set speed, bad settings,
// SIGINT and kill -9.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "lineCheck": true, "devices": [
    {"type": "flood", "id": "floor", "address": 2},
    {"type": "flood", "id": "tray", "address": 3, "delay": 10},
    {"type": "keypad", "id": "panel", "address": 1}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200, "pacing": true, "devices": [
    {"type": "flood", "id": "ups", "address": 1}]},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}],
  "board": {"onewire.roms": "28ff0a1b2c3d4e01", "onewire.28ff0a1b2c3d4e01.temp": 23.5}})";

// Each test gets a fresh simulator and settings tree, but extdevd runs only once a test calls
// start(). That lets a test write broken settings before the daemon first reads them.
class ExtdevdCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The offset is taken before anything else, so logged() never counts lines from earlier
        // tests or from this setup.
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state"), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        // The third field numbers both the template file and the report entry that waitEntry and
        // entryOf look up. The last field is the line: 2, 3, or 0 for the board's 1-Wire bus. The
        // enabled non-keypad entries appear in the report in this order.
        writeDevices({"Floor;1;1;0;0;1;2;6;2", "Meter;1;2;0;0;0;2;1;2", "Panel;1;3;0;0;0;2;5;2", "Tray;1;4;0;0;1;2;6;2",
                      "Off;0;5;0;0;0;2;6;2", "UPS room;1;6;0;0;1;2;6;3", "Rack;1;7;0;0;1;2;0;0"});
        writeTemplate(1, R"({"id":2,"alarmdelay":0,"baud":9600})");
        writeTemplate(2, R"({"id":"EM-1","model":1})");
        writeTemplate(4, R"({"id":3,"alarmdelay":10,"baud":9600})");
        writeTemplate(5, R"({"id":9,"alarmdelay":0,"baud":9600})");
        writeTemplate(6, R"({"id":1,"alarmdelay":0,"baud":19200})");
        // The warning band of 10 to 35 holds the board's 23.5, so Rack starts NORMAL.
        writeTemplate(
            7,
            R"({"id":"28FF0A1B2C3D4E01","temp_alm_low":5,"temp_alm_high":40,"temp_wrn_low":10,"temp_wrn_high":35,"temp_hyst":1})");
    }
    void TearDown() override
    {
        // Tests that stop extdevd themselves set the pid to -1, so it is not stopped twice.
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
    }

    // Counts in the log since the test began (the tests of this program share
    // one sandbox and its log).
    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    // Every run logs this line once, so a restart raises the count by one; tests compare it with
    // 2, 3 and 4 to count restarts.
    int started() { return logged("[EXTDEV]: Started"); }
    bool logShows(const std::string& what)
    {
        return waitFor([&] { return logged(what) > 0; }, kLogWait);
    }

    void start()
    {
        // The count is taken before spawning, so only a start line from this run satisfies the
        // wait.
        int before = started();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        // A failed ASSERT here returns from start() only; the test still fails but goes on
        // running.
        ASSERT_TRUE(waitFor([&] { return started() > before; }, kLogWait));
    }
    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdCore, StartsOnceAndPublishesEveryEnabledDeviceInSettingsOrder)
{
    start();
    ASSERT_TRUE(waitEntry(
        7, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
    ASSERT_TRUE(waitEntry(
        6, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(5)));
    EXPECT_EQ(started(), 1);

    // The segment: 42000 bytes, mode 0644.
    int id = shmget(reportKey(REPORT_TYPE_EXTDEV), 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 42000u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);

    auto r = std::make_unique<ExtdevReport>();
    ASSERT_TRUE(reportRead(r.get()));
    // Seven entries minus the disabled Off and the keypad Panel leaves five.
    ASSERT_EQ(r->num, 5) << "no keypad panel, no disabled device";
    const char* names[] = {"Floor", "Meter", "Tray", "UPS room", "Rack"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(r->device[i].name, names[i]);
    EXPECT_EQ(r->device[0].state, (uint32_t)DEVICE_STATE_NO_WATER);
    EXPECT_EQ(r->device[0].isMonitoring, 1);
    // Only the energy meter's common header is filled, so its state stays STARTING.
    EXPECT_EQ(r->device[1].state, (uint32_t)DEVICE_STATE_STARTING) << "an energy meter: its head only";
    EXPECT_EQ(r->device[1].type, (uint32_t)DEVICE_TYPE_EMETER);
    EXPECT_NEAR(deviceThermometerGetValue(&r->device[4]), 23.5, 0.01);
    EXPECT_GT(r->lastTimeUpdated, 0);
    // The energy meter and the disabled sensor never get a frame.
    auto log = frameLog(*sim_, 2);
    // Address 9 belongs to the disabled Off entry.
    EXPECT_EQ(requestsTo(log, 9), 0);
    // Address 2 is Floor's, which must be polled.
    EXPECT_GT(requestsTo(log, 2), 0);

    // The reportfixture tool reads the same entries.
    std::string dump = run(binCommand("reportfixture") + " dump extdev");
    EXPECT_NE(dump.find("\"UPS room\""), std::string::npos) << dump;
}

TEST_F(ExtdevdCore, ChangesAppliedInPlaceKeepTheRunOthersRestartIt)
{
    start();
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    // A rename and a threshold: in place. (A save writes the templates, then the list.)
    writeTemplate(
        7,
        R"({"id":"28FF0A1B2C3D4E01","temp_alm_low":5,"temp_alm_high":20,"temp_wrn_low":10,"temp_wrn_high":15,"temp_hyst":1})");
    writeDevices({"Basement;1;1;0;0;1;2;6;2", "Meter;1;2;0;0;0;2;1;2", "Panel;1;3;0;0;0;2;5;2", "Tray;1;4;0;0;1;2;6;2",
                  "Off;0;5;0;0;0;2;6;2", "UPS room;1;6;0;0;1;2;6;3", "Rack;1;7;0;0;1;2;0;0"});
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return std::string(e.name) == "Basement"; }, bound(5)));
    // With the high alarm lowered to 20, the board's 23.5 now gives TEMP_HIGH_ALARM.
    ASSERT_TRUE(waitEntry(
        7, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_TEMP_HIGH_ALARM; }, bound(10)));
    EXPECT_EQ(started(), 1);
    // Exactly one in-place apply covers both writes, the template and the list.
    EXPECT_EQ(logged("Applying new settings"), 1);

    // A device added: a restart.
    writeDevices({"Basement;1;1;0;0;1;2;6;2", "Meter;1;2;0;0;0;2;1;2", "Panel;1;3;0;0;0;2;5;2", "Tray;1;4;0;0;1;2;6;2",
                  "Off;0;5;0;0;0;2;6;2", "UPS room;1;6;0;0;1;2;6;3", "Rack;1;7;0;0;1;2;0;0",
                  "Meter 2;1;8;0;0;0;2;1;3"});
    ASSERT_TRUE(waitFor([&] { return started() == 2; }, kLogWait));
    // Entry 8 only has to exist; its state does not matter.
    ASSERT_TRUE(waitEntry(
        8, [](const ExtdevReportEntry&) { return true; }, bound(5)));
    // A move to another line: a restart.
    writeDevices({"Basement;1;1;0;0;1;2;6;3", "Meter;1;2;0;0;0;2;1;2", "Panel;1;3;0;0;0;2;5;2", "Tray;1;4;0;0;1;2;6;2",
                  "Off;0;5;0;0;0;2;6;2", "UPS room;1;6;0;0;1;2;6;3", "Rack;1;7;0;0;1;2;0;0",
                  "Meter 2;1;8;0;0;0;2;1;3"});
    ASSERT_TRUE(waitFor([&] { return started() == 3; }, kLogWait));
    // The sensor at 2 is not on line 3: lost after 7 polls without an answer.
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING; }, bound(10)));
}

TEST_F(ExtdevdCore, ADeviceThatCannotStartIsShownNotAvailableAndTheOthersRun)
{
    // The eighth device is a Modbus sensor on the 1-Wire bus: its start fails.
    writeTemplate(8, R"({"id":7,"alarmdelay":0,"baud":9600})");
    // Nowhere has the flood-sensor type of Floor and Tray, but its last field puts it on bus 0.
    writeDevices({"Floor;1;1;0;0;1;2;6;2", "Meter;1;2;0;0;0;2;1;2", "Panel;1;3;0;0;0;2;5;2", "Tray;1;4;0;0;1;2;6;2",
                  "Off;0;5;0;0;0;2;6;2", "UPS room;1;6;0;0;1;2;6;3", "Rack;1;7;0;0;1;2;0;0",
                  "Nowhere;1;8;0;0;1;2;6;0"});
    start();
    EXPECT_TRUE(logShows("Device Nowhere can't be started"));
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    ASSERT_TRUE(waitEntry(
        6, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(5)));
    ASSERT_TRUE(waitEntry(
        7, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
    auto r = std::make_unique<ExtdevReport>();
    ASSERT_TRUE(reportRead(r.get()));
    // The failed device keeps its entry, under its third field 8.
    const ExtdevReportEntry* e = entryOf(*r, 8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, (uint32_t)PDU_STATUS_WARNING);
    EXPECT_EQ(e->state, (uint32_t)DEVICE_STATE_LOST);
    // A device that fails to start must not make the daemon exit or restart.
    EXPECT_EQ(started(), 1) << "no restart loop";
    EXPECT_EQ(logged("[EXTDEV]: Finished"), 0);
}

TEST_F(ExtdevdCore, SerialChangesReopenTheLines)
{
    start();
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    // Line 2 set to 4800: the checked line does not hear it, its devices are
    // lost (still waiting for a first answer after the restart). Each pass
    // waits out the silent panel too.
    writeSerial(serialSettings(4800));
    ASSERT_TRUE(waitFor([&] { return started() == 2; }, kLogWait));
    // The longer bound covers the whole pass: each one waits out Floor, Tray and the silent panel
    // at the wrong speed.
    ASSERT_TRUE(waitEntry(
        1,
        [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_STARTING; },
        bound(30)));
    // Requests to address 2 sent at 4800 on the checked 9600 line must show up as mismatched
    // frames in the simulator's log.
    EXPECT_GT(requestsTo(frameLog(*sim_, 2, 40), 2, -1, "mismatch"), 0);
    EXPECT_TRUE(waitEntry(
        6, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(5)))
        << "line 3 runs on";
    // Set back: found again.
    writeSerial(serialSettings(9600));
    ASSERT_TRUE(waitFor([&] { return started() == 3; }, kLogWait));
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    // A network change restarts the run too.
    writeFile(std::string(kSettings) + "/lan.json", "{}");
    ASSERT_TRUE(waitFor([&] { return started() == 4; }, kLogWait));
}

TEST_F(ExtdevdCore, BadSettingsAreReportedAndLeftAlone)
{
    // The JSON is cut off, so parsing fails.
    writeFile(std::string(kSettings) + "/devices.json", "{\"devices\": [");
    start();
    EXPECT_TRUE(logShows("Unable to parse devices settings"));
    auto r = std::make_unique<ExtdevReport>();
    // The report is still published, with no entries.
    ASSERT_TRUE(waitFor([&] { return reportRead(r.get()) && r->lastTimeUpdated > 0; }, bound(5)));
    EXPECT_EQ(r->num, 0);
    // A file that cannot be parsed is never rewritten.
    EXPECT_EQ(readFile(std::string(kSettings) + "/devices.json"), "{\"devices\": [");
    // Fixed: the devices come back. The new sensor's settings are stored,
    // and the entry nobody can read is written back as it was.
    writeDevices({"Floor;1;1;0;0;1;2;6;2;+", "Future;1;2;0;0;0;2;12;2"});
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    ASSERT_TRUE(reportRead(r.get()));
    EXPECT_EQ(r->num, 1) << "an entry that cannot be read is kept and run by nobody";
    EXPECT_TRUE(waitFor(
        [] {
            // The rewritten file is compact JSON: Floor loses its ";+" field and Future stays as
            // written.
            return readFile(std::string(kSettings) + "/devices.json") ==
                "{\"devices\":[\"Floor;1;1;0;0;1;2;6;2\",\"Future;1;2;0;0;0;2;12;2\"]}";
        },
        bound(5)))
        << readFile(std::string(kSettings) + "/devices.json");
    // The daemon is stopped so the next start reads the serial settings below from scratch.
    stopAndWait(extdevd_);
    extdevd_ = -1;

    // Six lines on a board of four, and a parity of 3.
    std::string lines = serialSettings();
    // The text is inserted two characters before the end, which assumes serialSettings() closes
    // with two brackets. This adds two lines to the four it holds.
    lines.insert(lines.size() - 2,
                 ",{\"type\":\"RS485\",\"baud\":9600,\"parity\":3,\"stopbit\":1,\"datalen\":8,"
                 "\"port\":60004,\"transparent\":false,\"ro\":false,\"hw\":2,\"tt\":1},"
                 "{\"type\":\"RS485\",\"baud\":9600,\"parity\":0,\"stopbit\":1,\"datalen\":8,"
                 "\"port\":60005,\"transparent\":false,\"ro\":false,\"hw\":2,\"tt\":1}");
    const std::string parity0 = "\"baud\":19200,\"parity\":0";
    // This assumes the text occurs in serialSettings(); find returning npos would make replace
    // throw std::out_of_range. It targets the first entry at 19200.
    lines.replace(lines.find(parity0), parity0.size(), "\"baud\":19200,\"parity\":3");
    writeSerial(lines);
    start();
    // All three problems are logged, and the daemon goes on running.
    EXPECT_TRUE(logShows("Incorrect serials count!"));
    EXPECT_TRUE(logShows("Unable to parse serial settings"));
    EXPECT_TRUE(logShows("Unknown type of parity. Using parity_no"));
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)))
        << "still running";
}

TEST_F(ExtdevdCore, SigintEndsCleanlyAndTheReportSurvivesKill9)
{
    start();
    ASSERT_TRUE(waitEntry(
        6, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    // SIGINT must give a normal exit with status 0.
    int status = stopAndWait(extdevd_, SIGINT);
    extdevd_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logShows("[EXTDEV]: Finished"));
    EXPECT_GE(shmget(reportKey(REPORT_TYPE_EXTDEV), 0, 0), 0) << "the segment is kept";
    auto r = std::make_unique<ExtdevReport>();
    ASSERT_TRUE(reportRead(r.get()));
    // The segment's contents outlive the process, so readers still see the last five entries.
    EXPECT_EQ(r->num, 5) << "readers keep the last report";

    start();
    ASSERT_TRUE(waitEntry(
        6, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NO_WATER; }, bound(10)));
    // SIGKILL allows no cleanup, which leaves the segment exactly as the killed run wrote it.
    stopAndWait(extdevd_, SIGKILL);
    extdevd_ = -1;
    ASSERT_TRUE(reportRead(r.get()));
    int32_t before = r->lastTimeUpdated;
    start();
    // A newer timestamp proves the new run writes into the segment the killed one left, again with
    // five entries.
    ASSERT_TRUE(waitFor([&] { return reportRead(r.get()) && r->lastTimeUpdated > before; }, bound(10)));
    EXPECT_EQ(r->num, 5);
}

}  // namespace
