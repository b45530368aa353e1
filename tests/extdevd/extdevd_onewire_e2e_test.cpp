// extdevd's thermometers on pdusim's 1-Wire bus: a new thermometer adopts a
// free sensor and stores its id, two new ones share one sensor, thresholds
// with their hysteresis, a sensor that fails or leaves the bus, two
// thermometers with one id.
#include <gtest/gtest.h>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": 9600}],
  "board": {"onewire.roms": "28ff0a1b2c3d4e01 28ff0a1b2c3d4e02",
            "onewire.28ff0a1b2c3d4e01.temp": 23.5, "onewire.28ff0a1b2c3d4e02.temp": 19.25}})";

// The scenario's ROM codes in upper case, as the tests expect them in the stored templates;
// holdsId matches them as literal text, so case matters.
const char* kIdA = "28FF0A1B2C3D4E01";
const char* kIdB = "28FF0A1B2C3D4E02";

// Fixed thresholds: alarm below -20 or above 70, warning below 0 or above 50, hysteresis 2.
// ThresholdsKeepTheirHysteresis relies on them: 71 raises the alarm, 69.5 sits inside the 68 to 70
// band so the alarm stays, and 67 drops it to a warning.
std::string thermometer(const std::string& id)
{
    return R"({"id":")" + id +
        R"(","temp_alm_low":-20,"temp_alm_high":70,"temp_wrn_low":0,"temp_wrn_high":50,"temp_hyst":2})";
}

class ExtdevdOneWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counting starts from the log's present length, so logged() sees only the lines written
        // during this test and not those of earlier tests in the same log.
        logStart_ = syslogText().size();
        reportClear();
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu"), 0);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        // Drains traps left from before, so a later trapsTaken() count holds only this test's
        // traps.
        trapsTaken();
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
    }
    void TearDown() override
    {
        // extdevd_ stays -1 when start() never ran, so only a spawned daemon is stopped, and that
        // happens before the simulator and the trap server go.
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
        pduTrapQueueServerEnd();
    }
    void start(const std::vector<std::string>& devices)
    {
        writeDevices(devices);
        // The wait needs one more "Started" line than before the spawn, not merely any such line.
        int before = logged("[EXTDEV]: Started");
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return logged("[EXTDEV]: Started") > before; }, kLogWait));
    }
    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    bool logShows(const std::string& what)
    {
        return waitFor([&] { return logged(what) > 0; }, kLogWait);
    }
    std::string templateOf(int n)
    {
        return readFile(std::string(kSettings) + "/devices/" + std::to_string(n) + ".json");
    }
    bool holdsId(int n, const char* id)
    {
        // Plain text search for "id":"<id>" with no blanks around the colon.
        return templateOf(n).find(std::string("\"id\":\"") + id + "\"") != std::string::npos;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdOneWire, ANewThermometerAdoptsTheFreeSensor)
{
    writeTemplate(1, thermometer(kIdA));
    writeTemplate(2, thermometer("0000000000000000"));
    start({"Rack;1;1;0;0;1;2;0;0", "Spare;1;2;0;0;1;2;0;0;+"});
    // Sensor A is already held by template 1, so B is the only ROM that the marked device can
    // adopt.
    ASSERT_TRUE(waitFor([&] { return holdsId(2, kIdB); }, bound(15))) << templateOf(2);
    // The new-device mark goes once the template holds the ID (a write of its own).
    EXPECT_TRUE(waitFor(
        [] { return readFile(std::string(kSettings) + "/devices.json").find('+') == std::string::npos; }, bound(5)))
        << readFile(std::string(kSettings) + "/devices.json");
    EXPECT_TRUE(waitEntry(
        2,
        [](const ExtdevReportEntry& e) {
            // 19.25 is B's temperature in the scenario; the 0.01 tolerance absorbs float rounding.
            return e.state == DEVICE_STATE_NORMAL && std::abs(deviceThermometerGetValue(&e) - 19.25f) < 0.01f;
        },
        bound(10)));
    EXPECT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return std::abs(deviceThermometerGetValue(&e) - 23.5f) < 0.01f; },
        bound(5)));
    // Adopting B must leave device 1's template unchanged.
    EXPECT_TRUE(holdsId(1, kIdA));
}

TEST_F(ExtdevdOneWire, OfTwoNewThermometersAndOneSensorOneWaits)
{
    writeTemplate(1, thermometer(kIdA));
    start({"Rack;1;1;0;0;1;2;0;0", "New 1;1;2;0;0;1;2;0;0;+", "New 2;1;3;0;0;1;2;0;0;+"});
    // Either new device may win, so this waits for whichever adopts B first.
    ASSERT_TRUE(waitFor([&] { return holdsId(2, kIdB) || holdsId(3, kIdB); }, bound(15)));
    // Gives the losing device time to take the same sensor wrongly, so the check below can catch a
    // double adoption.
    settle(std::chrono::seconds(5));
    // Comparing the two bools for inequality means exactly one of devices 2 and 3 holds B.
    EXPECT_NE(holdsId(2, kIdB), holdsId(3, kIdB)) << "one took the sensor";
    const int waiting = holdsId(2, kIdB) ? 3 : 2;
    EXPECT_TRUE(holdsId(waiting, "0000000000000000")) << templateOf(waiting);
}

TEST_F(ExtdevdOneWire, ThresholdsKeepTheirHysteresis)
{
    writeTemplate(1, thermometer(kIdA));
    start({"Rack;1;1;1;0;1;2;0;0"});
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
    // 71 is above temp_alm_high (70).
    ASSERT_EQ(sim_->command("board set onewire.28ff0a1b2c3d4e01.temp 71"), "ok");
    ASSERT_TRUE(waitEntry(
        1,
        [](const ExtdevReportEntry& e) {
            return e.state == DEVICE_STATE_TEMP_HIGH_ALARM && e.status == PDU_STATUS_ALARM;
        },
        bound(10)));
    ASSERT_TRUE(logShows("(F) Rack:Normal -> Alarm, 71.0°C"));
    auto traps = trapsTaken();
    // Exactly one trap for the Normal to Alarm change.
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].id, TRAP_THERMOMETER);
    EXPECT_EQ(traps[0].index, 0u);
    // Inside the band: the alarm stays, over several readings.
    ASSERT_EQ(sim_->command("board set onewire.28ff0a1b2c3d4e01.temp 69.5"), "ok");
    // Waiting for the 69.5 reading ensures extdevd has seen the new value before the state is
    // checked.
    ASSERT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return std::abs(deviceThermometerGetValue(&e) - 69.5f) < 0.01f; },
        bound(10)));
    settle(std::chrono::seconds(6));
    auto r = std::make_unique<ExtdevReport>();
    ASSERT_TRUE(reportRead(r.get()));
    EXPECT_EQ(entryOf(*r, 1)->state, (uint32_t)DEVICE_STATE_TEMP_HIGH_ALARM);
    // Staying in the alarm band raises no further trap.
    EXPECT_TRUE(trapsTaken().empty());
    // 67 is below 70 - 2 = 68, so the alarm clears, but it is still above temp_wrn_high 50, so the
    // state becomes a warning.
    ASSERT_EQ(sim_->command("board set onewire.28ff0a1b2c3d4e01.temp 67"), "ok");
    ASSERT_TRUE(waitEntry(
        1,
        [](const ExtdevReportEntry& e) {
            return e.state == DEVICE_STATE_TEMP_HIGH_WARNING && e.status == PDU_STATUS_WARNING;
        },
        bound(10)));
}

TEST_F(ExtdevdOneWire, AFailingOrRemovedSensorIsLost)
{
    writeTemplate(1, thermometer(kIdA));
    writeTemplate(2, thermometer(kIdB));
    start({"Rack;1;1;0;0;1;2;0;0", "Door;1;2;0;0;1;2;0;0"});
    ASSERT_TRUE(waitEntry(
        2, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
    // Sensor A fails its readings while B leaves the bus, so both thermometers must end up lost.
    ASSERT_EQ(sim_->command("board set onewire.28ff0a1b2c3d4e01.fail 1"), "ok");
    ASSERT_EQ(sim_->command("board set onewire.roms 28ff0a1b2c3d4e01"), "ok");
    for (SensorUri uri : {1, 2})
        EXPECT_TRUE(waitEntry(
            uri,
            [](const ExtdevReportEntry& e) {
                return e.state == DEVICE_STATE_LOST && e.status == PDU_STATUS_WARNING &&
                    deviceThermometerGetValue(&e) == 0;
            },
            bound(15)))
            << uri;
    // A lost sensor is logged as a move to Warning with "No connection".
    EXPECT_TRUE(logShows("(F) Rack:Normal -> Warning, No connection"));
    // Only A returns; B stays off the ROM list, so only device 1 is expected back to Normal.
    ASSERT_EQ(sim_->command("board set onewire.28ff0a1b2c3d4e01.fail 0"), "ok");
    EXPECT_TRUE(waitEntry(
        1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(10)));
}

TEST_F(ExtdevdOneWire, TwoThermometersWithOneIdShareNothing)
{
    writeTemplate(1, thermometer(kIdA));
    writeTemplate(2, thermometer(kIdA));
    start({"Rack;1;1;0;0;1;2;0;0", "Copy;1;2;0;0;1;2;0;0"});
    // Copy is device 2, the second one with kIdA, so its ID is the one reset.
    EXPECT_TRUE(logShows(std::string("(F) Copy: TS-1 with id ") + kIdA + " already exists. Resetting ID..."));
    // It waits for a free sensor like a new one, and takes the other one.
    ASSERT_TRUE(waitFor([&] { return holdsId(2, kIdB); }, bound(15))) << templateOf(2);
    // The first holder keeps its ID.
    EXPECT_TRUE(holdsId(1, kIdA));
}

}  // namespace
