// The hardware tests against pdusim's bench (scenarios/bench.json) in a
// sandbox, with the real paths: the sysfs entries in the sandbox's own /sys,
// the storage devices, the hit detector, the thermometers, the DEFAULT
// button, the panel keys, the stand's relay board, and the bench's faults
// turning each into its code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "internal.h"
#include "pdusim/testkit.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

// A clock whose sleeps run the next queued action first: the operator's
// doings while a test waits, in order, without depending on timing.
class OperatorClock : public selfcheck::FakeClock {
public:
    // Run in order, one per sleepMs call; once the queue is empty, sleeps only advance the fake
    // time.
    std::deque<std::function<void()>> actions;
    void sleepMs(int64_t ms) override
    {
        if (!actions.empty()) {
            auto a = std::move(actions.front());
            actions.pop_front();
            // The action runs before time advances, so the code under test sees its effect on its
            // first check after this sleep.
            a();
        }
        FakeClock::sleepMs(ms);
    }
};

class Bench : public testing::Test {
protected:
    void SetUp() override
    {
        // Without the sandbox the test is skipped rather than failing.
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        sim_ = std::make_unique<pdusim::testkit::Simulator>("bench.json");
        // Every sleep goes through clock_, so waits take no real time and run the queued operator
        // actions.
        selfcheck::setClock(&clock_);
    }
    // Unhooks clock_ before the fixture that owns it is destroyed.
    void TearDown() override { selfcheck::setClock(nullptr); }
    void fault(const std::string& name, bool on = true)
    {
        // Any answer but "ok" stops the test and names the fault.
        ASSERT_EQ(sim_->command("bench fault " + name + (on ? " on" : " off")), "ok") << name;
    }
    int run(int (*test)(int, int, void*), int stage = SELFTEST_STAGE_SECOND)
    {
        // Captures what the test prints into out, so expectations can match it and failures can
        // show it.
        testing::internal::CaptureStdout();
        int rc = test(stage, SELFTEST_BOARD_MAIN, nullptr);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    OperatorClock clock_;
    std::string out;
};

TEST_F(Bench, Accelerometer)
{
    EXPECT_EQ(run(selftestAccelerometer), 0) << out;
    fault("hit");
    EXPECT_EQ(run(selftestAccelerometer), 26);
    EXPECT_EQ(out, "Уровень GPIO не соответствует ожидаемому!\n");
}

TEST_F(Bench, Thermometers)
{
    float first = -1, second = -1;
    ASSERT_EQ(thermometer_getValues(&first, &second), 1);
    EXPECT_FLOAT_EQ(first, 25.0f);
    EXPECT_FLOAT_EQ(second, 26.5f);
    struct Case {
        const char* fault;
        int code;
    } cases[] = {{nullptr, 0}, {"one-sensor", 29}, {"sensor-80", 30}};
    for (const Case& c : cases) {
        if (c.fault) fault(c.fault);
        EXPECT_EQ(run(selftest1W), c.code) << (c.fault ? c.fault : "none");
        ASSERT_EQ(sim_->command("bench clear"), "ok");
    }
}

TEST_F(Bench, DefaultButton)
{
    // One action per sleep: the first sets gpio.128 to 0, the second back to 1.
    clock_.actions = {[&] { sim_->command("board set gpio.128 0"); }, [&] { sim_->command("board set gpio.128 1"); }};
    EXPECT_EQ(run(selftestButton), 0);
    fault("no-press");
    clock_.actions = {[&] { sim_->command("board set gpio.128 0"); }, [&] { sim_->command("board set gpio.128 1"); }};
    EXPECT_EQ(run(selftestButton), 53);
    // The failing run must have used at least 60000 ms of fake time.
    EXPECT_GE(clock_.slept(), 60000);
}

TEST_F(Bench, PanelKeys)
{
    ASSERT_EQ(displayInit(), 0);
    auto press = [&](const char* key) {
        // Each key is two actions, down then up, and each is consumed by one sleep of the code
        // under test.
        return std::deque<std::function<void()>>{[this, key] { sim_->command(std::string("key down ") + key); },
                                                 [this, key] { sim_->command(std::string("key up ") + key); }};
    };
    auto operatorPresses = [&] {
        clock_.actions.clear();
        for (const char* key : {"UP", "ENTER", "DOWN"})
            for (auto& a : press(key)) clock_.actions.push_back(a);
    };
    operatorPresses();
    EXPECT_EQ(run(selftestDisplayButtons), 0);
    fault("wrong-key");
    operatorPresses();
    // These are kErrWrongKey and kErrNoKey from screens.cpp.
    EXPECT_EQ(run(selftestDisplayButtons), 80);
    fault("wrong-key", false);
    fault("no-key");
    operatorPresses();
    EXPECT_EQ(run(selftestDisplayButtons), 79);
    displayDeinit();
}

TEST_F(Bench, Storage)
{
    EXPECT_EQ(run(selftestSD), 0) << out;
    EXPECT_EQ(run(selftestUsbA), 0) << out;
    EXPECT_EQ(run(selftestUsbC), 0) << out;
    fault("usb2-corrupt");
    EXPECT_EQ(run(selftestUsbA), 97);
    fault("usb2-corrupt", false);
    fault("storage-missing");
    // The fault stays on for all three devices, and each gives its own code.
    EXPECT_EQ(run(selftestSD), 88);
    EXPECT_EQ(run(selftestUsbA), 89);
    EXPECT_EQ(run(selftestUsbC), 91);
}

TEST_F(Bench, Lan2AndDetectorEntries)
{
    EXPECT_EQ(run(selftestLan2, SELFTEST_STAGE_CONSOLE), 0);
    fault("eth1-100");
    EXPECT_EQ(run(selftestLan2, SELFTEST_STAGE_CONSOLE), 70);
    fault("eth1-100", false);
    fault("eth1-missing");
    EXPECT_EQ(run(selftestLan2, SELFTEST_STAGE_CONSOLE), 69);
}

TEST_F(Bench, Eeprom)
{
    EXPECT_EQ(run(selftestEeprom), 0);
    fault("eeprom");
    EXPECT_EQ(run(selftestEeprom), 106);
}

TEST_F(Bench, StandRelayBoard)
{
    SerialBusEntry* line = serialGetHandler(1);
    ASSERT_EQ(initSerialForImitator(line, 1), 0);
    ASSERT_EQ(serialConnect(line), 0);
    EXPECT_EQ(run(selftestMDUport), 0);
    // Both faults must end in the same code, and each is switched off again before the next.
    for (const char* f : {"unit2-12", "stand-silent"}) {
        fault(f);
        EXPECT_EQ(run(selftestMDUport), 45) << f;
        fault(f, false);
    }
    // The test expects the line at 9600 baud after the runs.
    EXPECT_EQ(line->baud, 9600u);
    serialDisconnect(line);
    serialDeInit(line);
}

// The energy-meter channels measure the stand: a calibration brings channels
// 3 % off either way to the stand's reading; without the second chip, or with
// a silent stand, it stops with its code.
TEST_F(Bench, CalibrationAgainstTheStand)
{
    SerialBusEntry* line = serialGetHandler(1);
    ASSERT_EQ(initSerialForImitator(line, 1), 0);
    ASSERT_EQ(serialConnect(line), 0);
    // The directory is created in case it is missing; removing any earlier file makes the load
    // below read only this run's result.
    mkdir("/home/system/settings", 0755);
    unlink(EMETER_CALIBRATION_PATH);
    // The stand is powered for the calibration; once powered off at the end, the same test must
    // give 75.
    ASSERT_EQ(mduPowerOnOff(1), 1);
    ASSERT_EQ(run(selftestEmeterCalibrationM3), 0) << out;
    EmeterCalibration stored;
    ASSERT_EQ(emeterCalibrationSettingsLoad(&stored), 0);
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
        // Stored gains must equal those the chip now uses, so what was saved is what is in effect.
        EXPECT_EQ(stored.channel[ch].voltageGain, emeterReadVoltageGain(ch)) << ch;
        EXPECT_EQ(stored.channel[ch].currentGain, emeterReadCurrentGain(ch)) << ch;
        // The tolerances are 0.1 %: 23000 ± 23 for voltage and 5000 ± 5 for current.
        EXPECT_NEAR(emeterReadVoltage(ch), 23000, 23) << ch;
        EXPECT_NEAR(emeterReadCurrent(ch), 5000, 5) << ch;
    }
    struct Case {
        const char* fault;
        int code;
    } cases[] = {{"chip2", 73}, {"stand-silent", 74}};
    for (const Case& c : cases) {
        fault(c.fault);
        EXPECT_EQ(run(selftestEmeterCalibrationM3), c.code) << c.fault << out;
        fault(c.fault, false);
    }
    ASSERT_EQ(mduPowerOnOff(0), 1);
    EXPECT_EQ(run(selftestEmeterCalibrationM3), 75);
    serialDisconnect(line);
    serialDeInit(line);
}

}  // namespace
