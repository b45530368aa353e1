// The keypad panel's display values from their sources: the own unit's phase
// as relayd reports it (the default rack, its banks metered by the board's
// energy-meter chip) and a 1-Wire thermometer, as pdusim's panel holds them
// in 0x5000-0x500A: cut toward zero, power in tenths, negative values in
// two's complement; a lost thermometer's last temperature is not shown.
#include <gtest/gtest.h>

#include "extdevd_harness.h"
#include "pdu/sensors.h"

using namespace extdevd_e2e;

namespace {

constexpr const char* kRom = "28ff0a1b2c3d4e01";
constexpr uint16_t kRegTemperature = 0x5000, kRegVoltage = 0x5002, kRegPower = 0x5003;

// The default rack with a panel at address 9 of line 2.
std::string scenario()
{
    std::string s = readFile(pdusim::testkit::scenarioPath("default.json"));
    const size_t line = s.find("\"line\": 2,");
    const size_t list = s.find("\"devices\": [", line);
    if (line == std::string::npos || list == std::string::npos) return s;
    s.insert(list + std::strlen("\"devices\": ["), R"({"type": "keypad", "id": "pad", "address": 9},)");
    return s;
}

class ExtdevdPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        reportClear();
        ASSERT_EQ(std::system("rm -rf /home/system/settings /home/system/state"), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(scenario());
        ASSERT_EQ(std::system((binCommand("pdufactory") + " >/dev/null").c_str()), 0);
        writeSerial(serialSettings());
        writeDevices({"Rack top;1;1;0;0;1;2;0;0", "Pad;1;2;0;0;0;2;5;2"});
        writeTemplate(
            1,
            std::string(R"({"id":")") + "28FF0A1B2C3D4E01" +
                R"(","temp_wrn_low":-20,"temp_wrn_high":35,"temp_alm_low":-30,"temp_alm_high":40,"temp_hyst":1})");
        const std::string phase = std::to_string(phaseUriGet(0, 0));
        writeTemplate(2,
                      R"({"addr":9,"dh":-1,"fields":[{"type":"sens","icon":"temp","uri":1},)"
                      R"({"type":"label","icon":"power","uri":)" +
                          phase + R"(},{"type":"sens","icon":"voltage","uri":)" + phase + "}]}");
    }
    void TearDown() override
    {
        for (pid_t p : {extdevd_, relayd_})
            if (p > 0) stopAndWait(p);
        sim_.reset();
    }

    std::string sim(const std::string& c) { return sim_->command(c); }
    std::string shown(uint16_t reg) { return sim("dev get 2 pad h." + std::to_string(reg)); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t relayd_ = -1, extdevd_ = -1;
};

TEST_F(ExtdevdPanel, PhaseFromRelaydAndTemperaturesCutTowardZero)
{
    relayd_ = spawn({buildDir() + "/bin/relayd"});
    ASSERT_TRUE(waitFor([] { return syslogText().find("RELAYS: Started") != std::string::npos; }, bound(60)));
    extdevd_ = spawn({buildDir() + "/bin/extdevd"});

    // The phase is the two banks together (power in W on the chip, kW in the
    // report); the voltage their mean, 230.6 V.
    EXPECT_TRUE(waitFor([&] { return shown(kRegVoltage) == "ok 230"; }, bound(60))) << shown(kRegVoltage);
    const struct {
        int bank1, bank2;  // W
        const char* want;  // tenths of a kW, cut
    } powers[] = {{1260, 0, "ok 12"}, {1500, 550, "ok 20"}, {0, 0, "ok 0"}};
    for (const auto& p : powers) {
        ASSERT_EQ(sim("board set emeter.0.power " + std::to_string(p.bank1)), "ok");
        ASSERT_EQ(sim("board set emeter.1.power " + std::to_string(p.bank2)), "ok");
        EXPECT_TRUE(waitFor([&] { return shown(kRegPower) == p.want; }, bound(30)))
            << p.bank1 << " + " << p.bank2 << " W: " << shown(kRegPower);
    }

    const struct {
        const char* celsius;
        const char* want;
    } temperatures[] = {{"-3.7", "ok 65533"}, {"-0.5", "ok 0"}, {"23.9", "ok 23"}};
    for (const auto& t : temperatures) {
        ASSERT_EQ(sim(std::string("board set onewire.") + kRom + ".temp " + t.celsius), "ok");
        EXPECT_TRUE(waitFor([&] { return shown(kRegTemperature) == t.want; }, bound(30)))
            << t.celsius << " °C: " << shown(kRegTemperature);
    }
    // A lost thermometer's last temperature is not shown as its present one.
    ASSERT_EQ(sim(std::string("board set onewire.") + kRom + ".fail 1"), "ok");
    EXPECT_TRUE(waitFor([&] { return shown(kRegTemperature) == "ok 0"; }, bound(30))) << shown(kRegTemperature);
    ASSERT_EQ(sim(std::string("board set onewire.") + kRom + ".fail 0"), "ok");
    EXPECT_TRUE(waitFor([&] { return shown(kRegTemperature) == "ok 23"; }, bound(30))) << shown(kRegTemperature);
}

}  // namespace
