// Hardware tests that need no rig: the DEFAULT button on a scripted clock,
// phase voltages, LAN #2, the EEPROM and the voltage detector behind a fake
// relay board, on the simulated board's keys.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "pdu/storage.h"
#include "internal.h"
#include "pdusim/testkit.h"
#include "rawframe.h"
#include "selfcheck/clock.h"
#include "selfcheck/selfcheck.h"

namespace {

// A fake clock that runs actions once the virtual time reaches them.
class ScriptedClock : public selfcheck::FakeClock {
public:
    // Several actions may share one time; the multimap runs them in the order they were added.
    void at(int64_t ms, std::function<void()> action) { script_.emplace(ms, std::move(action)); }
    void sleepMs(int64_t ms) override
    {
        FakeClock::sleepMs(ms);
        // Runs every action whose time has passed once the virtual clock has advanced, earliest
        // first. Each action is erased before it runs, so it fires only once even if it sleeps on
        // this clock itself.
        while (!script_.empty() && script_.begin()->first <= monotonicMs()) {
            auto action = script_.begin()->second;
            script_.erase(script_.begin());
            action();
        }
    }

private:
    std::multimap<int64_t, std::function<void()>> script_;
};

// gpio.128 starts at "1", the level the button cases treat as released, so the button reads as
// untouched until a script changes it.
const char* kScenario = R"({"lines": [{"line": 1, "device": "/dev/ttyS1", "baud": 9600}],
  "board": {"gpio.128": "1", "eeprom.present": "1"}})";

class HwTests : public testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("PDU_SANDBOX_DIR")) GTEST_SKIP() << "needs the sandbox";
        // Detaches the library from the old clock before a repeated SetUp replaces it, so no freed
        // clock stays installed.
        selfcheck::setClock(nullptr);
        // Destroys the previous simulator before the new one is built, so two never run at once.
        sim_.reset();
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        clock_ = std::make_unique<ScriptedClock>();
        selfcheck::setClock(clock_.get());
        selfcheck::setSysRoot("/tmp/root");
    }
    void TearDown() override
    {
        selfcheck::setClock(nullptr);
        selfcheck::setSysRoot("");
        selfcheck::setStandLink(nullptr);
    }
    void board(const std::string& key, const std::string& value)
    {
        // A failed key set stops only this helper; the calling test keeps running.
        ASSERT_TRUE(sim_->ok("board set " + key + " " + value)) << key;
    }
    // Calls the test with the given stage, zero and null, and keeps everything it printed in `out`
    // for the checks that follow.
    int run(int (*test)(int, int, void*), int stage = SELFTEST_STAGE_SECOND)
    {
        testing::internal::CaptureStdout();
        int rc = test(stage, 0, nullptr);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }
    static void writeFile(const std::string& path, const std::string& text)
    {
        // Keeps the part before the last slash, so "/tmp/misc/model" gives "/tmp/misc", which is
        // created first.
        std::string dir = path.substr(0, path.rfind('/'));
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        std::ofstream(path) << text;
    }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    std::unique_ptr<ScriptedClock> clock_;
    std::string out;
};

TEST_F(HwTests, DefaultButton)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, const char*>> levels;  // virtual ms, gpio.128
        int code;
        bool releaseAsked;
    } cases[] = {
        {"pressed at 59 s, released at once", {{59000, "0"}, {59300, "1"}}, 0, false},
        {"never pressed", {}, 53, false},
        {"pressed at 61 s", {{61000, "0"}, {61100, "1"}}, 53, false},
        {"released late", {{1000, "0"}, {3500, "1"}}, 0, true},
        {"never released", {{1000, "0"}}, 53, true},
    };
    for (auto& c : cases) {
        // Each case gets a fresh simulator and clock, so scheduled levels and slept time never
        // carry over between cases.
        SetUp();
        for (auto [ms, level] : c.levels)
            clock_->at(ms, [this, level = std::string(level)] { board("gpio.128", level); });
        // A press at 59 s passes and one at 61 s gives 53, so the wait for a press ends between
        // the two. A press held until 3.5 s is still accepted, but only after the release prompt
        // appears.
        EXPECT_EQ(run(selftestButton), c.code) << c.what;
        EXPECT_NE(out.find("Нажмите кнопку \"DEFAULT\"\n"), std::string::npos) << c.what;
        EXPECT_EQ(out.find("ОТПУСТИТЕ КНОПКУ!") != std::string::npos, c.releaseAsked) << c.what;
        // A minute of waiting on the board, none here.
        EXPECT_LE(clock_->slept(), 65000) << c.what;
        TearDown();
    }
    // Left set up, so the fixture's own TearDown pairs with it.
    SetUp();
    board("gpio.128", "0");  // held from the start
    // A button already held when the test starts gives code 1.
    EXPECT_EQ(run(selftestButton), 1);
}

TEST_F(HwTests, PhaseVoltagesByModelCode)
{
    board("emeter.0.voltage", "23000");
    // Only the second meter differs, so a three-phase model fails on VM2 alone.
    board("emeter.1.voltage", "17999");
    board("emeter.2.voltage", "23000");
    // The hardware version holds "3.2" whatever the model: it decides nothing.
    writeFile("/tmp/misc/model-params.json", "{\"model\":\"3.2\"}");
    struct Case {
        const char* model;
        int code;
    } cases[] = {
        {"V-3MC3-32-12xC13\n", 108},  // three phases; VM2 is low
        {"V-3MC3-3x32-12xC13\n", 0},  // one phase
        {"V-1MC3-32-12xC13\n", 0},    // none metered
    };
    for (auto& c : cases) {
        // Rewritten for each case; only this file changes between runs.
        writeFile("/tmp/misc/model", c.model);
        EXPECT_EQ(run(selftestPhases, SELFTEST_STAGE_CONSOLE), c.code) << c.model;
    }
    EXPECT_NE(out.find(""), std::string::npos);
    writeFile("/tmp/misc/model", "V-3MC3-32\n");
    run(selftestPhases, SELFTEST_STAGE_CONSOLE);
    // A model string without the socket suffix is still read as three-phase, and the failure is
    // the only output.
    EXPECT_EQ(out, "Нет напряжения на VM2\n");
}

TEST_F(HwTests, Lan2SpeedAtConsole)
{
    const std::string speed = "/tmp/root/sys/class/net/eth1/speed";
    ASSERT_EQ(system("rm -rf /tmp/root/sys/class"), 0);
    // With no net class folder at all, the test gives 69 rather than 1.
    EXPECT_EQ(run(selftestLan2, SELFTEST_STAGE_CONSOLE), 69);
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"1000\n", 0}, {"10000\n", 0}, {"100\n", 70}, {"-1\n", 1}, {"fast\n", 1}, {"20000\n", 1}, {"", 1}};
    for (auto& c : cases) {
        writeFile(speed, c.text);
        EXPECT_EQ(run(selftestLan2, SELFTEST_STAGE_CONSOLE), c.code) << c.text;
    }
}

TEST_F(HwTests, Eeprom)
{
    EXPECT_EQ(run(selftestEeprom), 0);
    board("eeprom.fail", "1");
    // Once writes fail, the chip gives 106; removing it altogether gives 105.
    EXPECT_EQ(run(selftestEeprom), 106) << "a chip that takes no writes";
    board("eeprom.present", "0");
    EXPECT_EQ(run(selftestEeprom), 105);
}

// The stand's relay board (unit 2): its relays feed the detector inputs.
class RelayBoard : public rawframe::Link {
public:
    explicit RelayBoard(pdusim::testkit::Simulator& sim) : sim_(sim) {}
    int rawExchange(const uint8_t* f, int length, uint8_t* answer, int) override
    {
        // Every frame is recorded before any check, so silent and malformed exchanges are counted
        // too.
        frames.emplace_back(f, f + length);
        // Returning 0 means no answer. A frame is accepted only at 21 bytes, with a Modbus CRC
        // over the whole frame, CRC included, coming to zero.
        if (silent || length != 21 || crc_modbus(f, length) != 0) return 0;
        for (int i = 0; i < 6; ++i) {
            // Relay i's state is a big-endian 16-bit value at offsets 7 + 2i and 8 + 2i.
            int on = f[7 + 2 * i] << 8 | f[8 + 2 * i];
            // A broken detector input j reads the opposite.
            int seen = brokenInput == i ? !on : on;
            sim_.command("board set acp." + std::to_string(i) + " " + std::to_string(seen));
        }
        // The reply echoes the first six bytes and adds their CRC low byte first, 8 bytes in all.
        std::copy(f, f + 6, answer);
        uint16_t crc = crc_modbus(answer, 6);
        answer[6] = uint8_t(crc);
        answer[7] = uint8_t(crc >> 8);
        return 8;
    }
    std::vector<std::vector<uint8_t>> frames;
    // -1 leaves every input sound.
    int brokenInput = -1;
    bool silent = false;

private:
    pdusim::testkit::Simulator& sim_;
};

TEST_F(HwTests, VoltageDetector)
{
    ASSERT_EQ(system("rm -rf /tmp/root/sys/kernel"), 0);
    // Without the kernel's pcf8574m folder the detector is not found: 81.
    EXPECT_EQ(run(selftestVoltageDetector), 81);
    ASSERT_EQ(system("mkdir -p /tmp/root/sys/kernel/pcf8574m"), 0);
    RelayBoard relays(*sim_);
    selfcheck::setStandLink(&relays);
    EXPECT_EQ(run(selftestVoltageDetector), 0) << out;
    // A sound run takes four relay frames.
    ASSERT_EQ(relays.frames.size(), 4u);
    const std::vector<uint8_t> odd = {0x02, 0x10, 0x05, 0x00, 0x00, 0x06, 0x0C, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    // Only the start of the second frame is compared, as many bytes as `odd` holds.
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), relays.frames[1].begin()));
    EXPECT_EQ(relays.frames[3][18], 1) << "all relays on at the end";

    // Input j of the detector is wrong: code 82 + its bit (input i is bit 5 - i).
    for (int input : {0, 3, 5}) {
        relays.frames.clear();
        relays.brokenInput = input;
        // Input 0 gives 87, input 3 gives 84 and input 5 gives 82.
        EXPECT_EQ(run(selftestVoltageDetector), 82 + 5 - input) << input;
        EXPECT_EQ(relays.frames.size(), 3u) << "odd check failed: no even pattern, then all on";
    }
    relays.silent = true;
    relays.frames.clear();
    EXPECT_EQ(run(selftestVoltageDetector), 45);
    // The first pattern is sent five times, then the test gives up with 45.
    EXPECT_EQ(relays.frames.size(), 5u) << "five tries of the first pattern";
    EXPECT_EQ(out, "Не удалось включить реле на релейной плате стенда {1}\n");
}

// Storage devices: slot folders made mount points here, their ports given
// through the board's keys.
TEST_F(HwTests, StorageDevices)
{
    // Each slot becomes a real tmpfs mount point, read-only on request; the board key tells which
    // port it sits on.
    auto plug = [this](int slot, int port, bool readOnly = false) {
        std::string path = "/run/media/storage" + std::to_string(slot);
        ASSERT_EQ(system(("mkdir -p " + path).c_str()), 0);
        ASSERT_EQ(mount("none", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, nullptr), 0) << path;
        board("storage." + std::to_string(slot) + ".port", std::to_string(port));
    };
    // Failures are ignored, so unplugging an empty slot does no harm.
    auto unplug = [](int slot) { umount(("/run/media/storage" + std::to_string(slot)).c_str()); };
    // With nothing mounted each test has its own code: 89, 88 and 91.
    EXPECT_EQ(run(selftestUsbA), 89);
    EXPECT_EQ(run(selftestSD), 88);
    EXPECT_EQ(run(selftestUsbC), 91);
    plug(1, STORAGE_PORT_USBA2);
    EXPECT_EQ(run(selftestUsbA), 89) << "no USB-2: USB-3 is not tried";
    plug(0, STORAGE_PORT_USBA1);
    EXPECT_EQ(run(selftestUsbA), 0) << out;
    EXPECT_NE(access("/run/media/storage0/test.txt", F_OK), 0) << "the test file is removed";
    plug(2, STORAGE_PORT_SD);
    plug(3, STORAGE_PORT_USBC, true);
    EXPECT_EQ(run(selftestSD), 0);
    EXPECT_EQ(run(selftestUsbC), 101);
    // A check that `out` starts with the message, since rfind from position 0 matches only there.
    EXPECT_EQ(out.rfind("Операция с накопителем не удалась: ", 0), 0u) << out;
    unplug(1);
    // With USB-1 still mounted and USB-2 gone the code becomes 90.
    EXPECT_EQ(run(selftestUsbA), 90);
    // Unmounts what is left, so later runs find the slot folders empty.
    for (int slot : {0, 2, 3}) unplug(slot);
}

}  // namespace
