// Energy-meter calibration and the stand's switches, against a fake stand on
// the stand link and the simulated board's energy-meter chips. A chip reads
// the stand's value x its gain / the channel's true gain, as a real chip does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "internal.h"
#include "pdusim/testkit.h"
#include "rawframe.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

// Stands in for the stand on the stand link. Frames with function 6 write a register and function
// 4 reads one. syncChips treats register 0 as the stand's voltage and register 3 as its current.
// Tests reach into the public fields to script faults.
class FakeStand : public rawframe::Link {
public:
    // With true gains equal to the defaults, an untouched chip reads exactly what the stand reads.
    explicit FakeStand(pdusim::testkit::Simulator& sim) : sim_(sim)
    {
        for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
            trueVoltageGain[ch] = EMETER_DEFAULT_VOLTAGE_GAIN;
            trueCurrentGain[ch] = EMETER_DEFAULT_CURRENT_GAIN;
        }
    }

    // A frame needs 8 bytes, address 3 and a Modbus CRC over the whole frame that comes out 0.
    // Returning 0 means no answer, which is how a bad frame and `silent` both look to the caller.
    // The answer buffer's size is not checked.
    int rawExchange(const uint8_t* frame, int length, uint8_t* answer, int) override
    {
        if (length < 8 || frame[0] != 3 || crc_modbus(frame, length) != 0 || silent) return 0;
        uint16_t reg = uint16_t(frame[2] << 8 | frame[3]);
        uint16_t value = uint16_t(frame[4] << 8 | frame[5]);
        // A write is answered by echoing its 8-byte request.
        if (frame[1] == 6) {
            writes.push_back({reg, value});
            // A stuck register logs the write but keeps its old value, so a read-back sees the
            // write did not take.
            if (!stuck.count(reg)) regs[reg] = value;
            std::copy(frame, frame + 8, answer);
            return 8;
        }
        // Any function other than 4 or 6 gets no answer.
        if (frame[1] != 4) return 0;
        // Registers never written read 0.
        uint16_t v = regs.count(reg) ? regs[reg] : 0;
        // Registers 0 and 3 hand out scripted readings first, then the register's value.
        if (reg == 0 || reg == 3) v = nextReading(reg);
        // The chips are brought up to date on every read, so a gain written during calibration
        // shows in the next reading. They follow regs[0] and regs[3], never the scripted readings.
        syncChips();
        // The reply is address, function 4, byte count 2, the value high byte first, then the CRC
        // low byte first: 7 bytes.
        answer[0] = 3;
        answer[1] = 4;
        answer[2] = 2;
        answer[3] = uint8_t(v >> 8);
        answer[4] = uint8_t(v);
        uint16_t crc = crc_modbus(answer, 5);
        answer[5] = uint8_t(crc);
        answer[6] = uint8_t(crc >> 8);
        return 7;
    }

    // The chips' readings follow their gains.
    void syncChips()
    {
        // Reading = stand x chip gain / true gain. Current is scaled by 10, so register 3 at 500
        // reads 5000 at equal gains.
        for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
            // A dead chip's voltage gain stays at half the default whatever is written, so
            // calibration cannot move its reading.
            uint32_t vg = deadGain.count(ch) ? EMETER_DEFAULT_VOLTAGE_GAIN / 2 : emeterReadVoltageGain(ch);
            uint32_t cg = emeterReadCurrentGain(ch);
            set("emeter." + std::to_string(ch) + ".voltage", uint64_t(regs[0]) * vg / trueVoltageGain[ch]);
            set("emeter." + std::to_string(ch) + ".current", uint64_t(regs[3]) * 10 * cg / trueCurrentGain[ch]);
        }
    }

    // Pops the oldest scripted reading. Once the queue is empty, the register's own value is
    // returned.
    uint16_t nextReading(uint16_t reg)
    {
        auto& queue = scripted[reg];
        if (queue.empty()) return regs[reg];
        uint16_t v = queue.front();
        queue.erase(queue.begin());
        return v;
    }

    // Sends a `board set` command only when the value differs from the last one sent for that key,
    // so repeated syncs cost no commands.
    void set(const std::string& key, uint64_t value)
    {
        if (cache_[key] == value) return;
        cache_[key] = value;
        sim_.command("board set " + key + " " + std::to_string(value));
    }

    // The starting registers: 22000 volts-worth on register 0 and 500 on register 3, which reads
    // 5000 on a chip.
    std::map<uint16_t, uint16_t> regs{{0, 22000}, {1, 14}, {3, 500}};
    std::map<uint16_t, std::vector<uint16_t>> scripted;  // readings given before regs'
    std::map<uint16_t, bool> stuck;                      // writes that do not take
    std::map<int, bool> deadGain;                        // chips whose voltage gain does nothing
    // Every write in order, stuck or not, for checking which registers were touched.
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    // The gain at which each channel's chip reads exactly the stand's value.
    uint32_t trueVoltageGain[EMETER_CHANNELS];
    uint32_t trueCurrentGain[EMETER_CHANNELS];
    bool silent = false;

private:
    pdusim::testkit::Simulator& sim_;
    std::map<std::string, uint64_t> cache_;
};

// The board starts with channel 0's voltage gain set in the scenario.
const char* kScenario = R"({"lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 9600}],
  "board": {"emeter.0.voltage_gain": "59891"}})";

// Yields an empty string for a missing file.
std::string readAll(const char* path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Calibration : public testing::Test {
protected:
    // Tests call SetUp again to start over. The link is unset before the stand is destroyed, so
    // selfcheck never holds a freed stand. The stand goes before the simulator it refers to.
    void SetUp() override
    {
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        selfcheck::setStandLink(nullptr);
        stand_.reset();
        sim_.reset();
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        stand_ = std::make_unique<FakeStand>(*sim_);
        selfcheck::setStandLink(stand_.get());
        selfcheck::setClock(&clock_);
        selfcheck::setSysRoot("/tmp/root");
        // Both chips present unless a test says otherwise.
        chips(2);
        mkdir("/home/system/settings", 0755);
        // No calibration file and default gains on every channel, so each run starts from the same
        // chip readings.
        unlink(EMETER_CALIBRATION_PATH);
        for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
            emeterWriteVoltageGain(ch, EMETER_DEFAULT_VOLTAGE_GAIN);
            emeterWriteCurrentGain(ch, EMETER_DEFAULT_CURRENT_GAIN);
        }
    }
    // Leaves no fake link, clock or root behind for other tests.
    void TearDown() override
    {
        selfcheck::setStandLink(nullptr);
        selfcheck::setClock(nullptr);
        selfcheck::setSysRoot("");
    }
    // 0 removes every chip folder, 1 adds the first chip, 2 also adds its channel4 folder.
    static void chips(int n)
    {
        std::string cmd = "rm -rf /tmp/root";
        if (n >= 1) cmd += " && mkdir -p /tmp/root/sys/kernel/m90e32as_emeter";
        if (n >= 2) cmd += " && mkdir -p /tmp/root/sys/kernel/m90e32as_emeter/channel4";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Runs a calibration test, its output kept.
    int run(int (*test)(int, int, void*))
    {
        testing::internal::CaptureStdout();
        int rc = test(SELFTEST_STAGE_SECOND, 0, nullptr);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::unique_ptr<FakeStand> stand_;
    selfcheck::FakeClock clock_;
    std::string out;
};

TEST_F(Calibration, ChannelsOffEitherWayReachTheStand)
{
    // Chips 3 % high and 3 % low, voltage and current.
    const double off[EMETER_CHANNELS] = {1.03, 0.97, 1.03, 0.97, 1.03, 0.97};
    // Voltage true gain = default / off, so the chip reads off x the stand: 22000 becomes 22660 at
    // 1.03. Current true gain = default x off, so it reads 5000 / 1.03. Each channel is off in
    // opposite directions for voltage and current.
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
        stand_->trueVoltageGain[ch] = uint32_t(double(EMETER_DEFAULT_VOLTAGE_GAIN) / off[ch]);
        stand_->trueCurrentGain[ch] = uint32_t(double(EMETER_DEFAULT_CURRENT_GAIN) * off[ch]);
    }
    ASSERT_EQ(run(selftestEmeterCalibrationM3), 0) << out;
    EXPECT_NE(out.find("Калибровка прошла успешно!"), std::string::npos);
    EmeterCalibration stored;
    ASSERT_EQ(emeterCalibrationSettingsLoad(&stored), 0);
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
        // The chip holds what the file holds, and reads within 0.1 % of the stand.
        EXPECT_EQ(stored.channel[ch].voltageGain, emeterReadVoltageGain(ch)) << ch;
        EXPECT_EQ(stored.channel[ch].currentGain, emeterReadCurrentGain(ch)) << ch;
        // 22 and 5 are 0.1 % of 22000 and 5000.
        EXPECT_NEAR(emeterReadVoltage(ch), 22000, 22) << ch;
        EXPECT_NEAR(emeterReadCurrent(ch), 5000, 5) << ch;
    }
    // Channel 6's current is the last thing calibrated.
    EXPECT_NE(out.find("Канал 6 (ток) откалиброван успешно."), std::string::npos);
}

TEST_F(Calibration, ModelTwoStoresOnlyTheFirstChannel)
{
    // Only channel 0 is off. Its new voltage gain lands near 61000, so the stored value starts
    // with 6.
    stand_->trueVoltageGain[0] = 61000;
    stand_->trueCurrentGain[0] = 15000;
    ASSERT_EQ(run(selftestEmeterCalibrationM2), 0) << out;
    std::string file = readAll(EMETER_CALIBRATION_PATH);
    EXPECT_EQ(file.find("{\"channels\":[{\"voltage_gain\":6"), 0u) << file;
    // Channels after the first are stored as zero gains.
    EXPECT_NE(file.find("},{\"voltage_gain\":0,\"current_gain\":0},{\"voltage_gain\":0,\"current_gain\":0},"),
              std::string::npos)
        << file;
    EXPECT_EQ(out.find("Канал 2"), std::string::npos) << "only channel 1 is calibrated";
}

TEST_F(Calibration, FailuresLeaveTheFileAlone)
{
    const std::string before = "{\"channels\":[]}";
    // Each case names a fault, the calibration run, how many chips exist and the code it must
    // return.
    struct Case {
        const char* what;
        std::function<void(FakeStand&)> fault;
        int (*test)(int, int, void*);
        int chipsPresent;
        int code;
    } cases[] = {
        {"dead gain on channel 2", [](FakeStand& s) { s.deadGain[1] = true; }, selftestEmeterCalibrationM1, 2, 111},
        {"stand unpowered", [](FakeStand& s) { s.regs[3] = 100; }, selftestEmeterCalibrationM1, 2, 75},
        {"stand meter silent", [](FakeStand& s) { s.silent = true; }, selftestEmeterCalibrationM1, 2, 74},
        {"no first chip", [](FakeStand&) {}, selftestEmeterCalibrationM1, 0, 72},
        {"no second chip", [](FakeStand&) {}, selftestEmeterCalibrationM3, 1, 73},
        {"stand reads 0", [](FakeStand& s) { s.scripted[0] = std::vector<uint16_t>(200, 0); },
         selftestEmeterCalibrationM2, 2, 110},
    };
    // Each case starts from a fresh fixture, writes a known file, then applies the fault. The file
    // must come out byte for byte the same.
    for (auto& c : cases) {
        SetUp();
        std::ofstream(EMETER_CALIBRATION_PATH) << before;
        chips(c.chipsPresent);
        c.fault(*stand_);
        EXPECT_EQ(run(c.test), c.code) << c.what << "\n" << out;
        EXPECT_EQ(readAll(EMETER_CALIBRATION_PATH), before) << c.what;
        EXPECT_EQ(out.find("успешно!"), std::string::npos) << c.what;
        TearDown();
    }
}

TEST_F(Calibration, FailedSaveIsAFailure)
{
    // Saving fails, so the run returns 1 even though every channel calibrated.
    mkdir(EMETER_CALIBRATION_PATH, 0755);  // nothing can be renamed over a folder
    EXPECT_EQ(run(selftestEmeterCalibrationM2), 1) << out;
    EXPECT_EQ(out.find("Калибровка прошла успешно!"), std::string::npos) << out;
    rmdir(EMETER_CALIBRATION_PATH);
}

TEST_F(Calibration, StandValueDropsLowestAndHighestAndGainsAreBounded)
{
    // Ten readings 1, 22000 x 8, 50000 give 22000: already within 0.1 %.
    stand_->scripted[0] = {1, 22000, 22000, 22000, 22000, 22000, 22000, 22000, 22000, 50000};
    ASSERT_EQ(run(selftestEmeterCalibrationM2), 0) << out;
    EXPECT_NE(out.find("Канал 1 (напряжение), попытка 1/5: MDU = 22000, eMeter = 22000, коэффициент = 59891, "
                       "отклонение = 0.000%"),
              std::string::npos)
        << out;

    // A chip reading of 5 computes from the default gain; the result is capped.
    SetUp();
    // 59891 x 4400 = 263520400 still fits in 32 bits. From a reading of 5 the new gain would be
    // 59891 x 22000 / 5, far above 65535, so it is capped there.
    stand_->trueVoltageGain[0] = 59891 * 4400;  // the chip shows 22000 * 59891 / that = 5
    run(selftestEmeterCalibrationM2);
    EXPECT_NE(out.find("Внимание: eMeter показывает 5, используем дефолтный коэффициент 59891 для расчета"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("новый = 65535"), std::string::npos) << out;

    SetUp();
    // 59891 / 80 truncates to 748. The chip then reads about 80 times the stand, and the computed
    // gain of about 748 is raised to 1000.
    stand_->trueVoltageGain[0] = 59891 / 80;  // the chip reads 80 x the stand: 748 -> 1000
    run(selftestEmeterCalibrationM2);
    EXPECT_NE(out.find("старый = 59891, новый = 1000"), std::string::npos) << out;
}

// Switching on writes 1 to 0x0500 and 0x0501, and switching off clears 0x0501. A successful switch
// returns 1.
TEST_F(Calibration, StandPowerSwitches)
{
    EXPECT_EQ(mduPowerOnOff(1), 1);
    EXPECT_EQ(stand_->regs[0x0500], 1);
    EXPECT_EQ(stand_->regs[0x0501], 1);
    EXPECT_EQ(mduPowerOnOff(0), 1);
    EXPECT_EQ(stand_->regs[0x0501], 0);

    // A first switch that never reads back: the second is not touched.
    stand_->stuck[0x0500] = true;
    // Only writes from this call are checked.
    stand_->writes.clear();
    EXPECT_EQ(mduPowerOnOff(1), 0);
    // Every logged write went to 0x0500, so the run stopped before touching 0x0501, which stays 0.
    for (auto& [reg, value] : stand_->writes) EXPECT_EQ(reg, 0x0500);
    EXPECT_EQ(stand_->regs[0x0501], 0);
}

}  // namespace
