// The board around the store, as the services meet it: rails that follow
// their control lines, analog sensors on the analog-input rail, a smoke
// detector, line history, edges waited for through libboard, and the
// humidity-sensor driver behind the insmod, rmmod and cat stand-ins.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board.h"
#include "pdusim/testkit.h"

using pdusim::testkit::Simulator;

namespace {

const char* kScenario = R"({"lines": [], "board": {"gpio.128": 1}})";

std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kModule = "/lib/modules/6.12.0/kernel/drivers/iio/humidity/rhsensor.ko";

TEST(PdusimBoard, RailsFollowTheirControlLinesAndCarryTheSensors)
{
    Simulator sim(kScenario);
    // Rail voltage x 0.139 into ADC 1 and 2; 12 V while on.
    EXPECT_EQ(sim.command("board get adc.1"), "ok 0");
    ASSERT_EQ(gpioLineInitOutput(196), 0);
    ASSERT_EQ(gpioLineInitOutput(148), 0);
    ASSERT_EQ(adcChannelInit(1), 0);
    ASSERT_EQ(adcChannelInit(2), 0);
    ASSERT_EQ(adcChannelInit(5), 0);
    ASSERT_EQ(adcChannelInit(7), 0);
    ASSERT_EQ(gpioLineLevelSet(196, 1), 0);
    EXPECT_EQ(adcChannelValueGet(1), 1668);
    EXPECT_EQ(adcChannelValueGet(2), 0);
    ASSERT_EQ(gpioLineLevelSet(148, 1), 0);
    EXPECT_EQ(adcChannelValueGet(2), 1668);
    ASSERT_TRUE(sim.ok("board set rail.rs485.overload 1"));
    EXPECT_EQ(adcChannelValueGet(2), 1251);  // 9 V: below the service's 11.3 V
    EXPECT_EQ(adcChannelValueGet(1), 1668);

    // Loop current x 75 ohm into ADC 5 and 7, nothing while the rail is off.
    EXPECT_EQ(adcChannelValueGet(5), -1);  // no sensor described
    ASSERT_TRUE(sim.ok("board set ain.1.current 20.1"));
    EXPECT_EQ(adcChannelValueGet(5), 1508);
    ASSERT_EQ(gpioLineLevelSet(196, 0), 0);
    EXPECT_EQ(adcChannelValueGet(5), 0);
    EXPECT_EQ(adcChannelValueGet(1), 0);
    ASSERT_EQ(gpioLineLevelSet(196, 1), 0);

    // A ramp from 4 to 20 mA (300 to 1500) over 2 s: a reading is no further
    // along than the time since the ramp was set, however late it is taken.
    auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.ok("board set ain.2.ramp 4 20 2"));
    int first = adcChannelValueGet(7);
    double along = std::chrono::duration<double>(std::chrono::steady_clock::now() - set).count() / 2.0;
    EXPECT_GE(first, 300);
    EXPECT_LE(first, 300 + int(1200 * std::min(1.0, along)) + 1);
    std::this_thread::sleep_until(set + std::chrono::milliseconds(2100));
    EXPECT_EQ(adcChannelValueGet(7), 1500);

    // The history of the control line.
    std::string h = sim.command("board history gpio.196");
    EXPECT_EQ(h.rfind("ok 3 ", 0), 0u) << h;
    EXPECT_NE(h.find("=1 "), std::string::npos);
    EXPECT_EQ(h.substr(h.size() - 2), "=1");
    EXPECT_EQ(sim.command("board history gpio.196 1").rfind("ok 1 ", 0), 0u);
}

TEST(PdusimBoard, SmokeDetectorStaysInAlarmUntilItsRailIsCut)
{
    Simulator sim(kScenario);
    ASSERT_TRUE(sim.ok("board set gpio.196 1"));
    ASSERT_TRUE(sim.ok("board set ain.1.smoke 0"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 150");  // 2 mA at rest
    ASSERT_TRUE(sim.ok("board set ain.1.smoke 1"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 900");  // 12 mA
    ASSERT_TRUE(sim.ok("board set ain.1.smoke 0"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 900");  // latched
    ASSERT_TRUE(sim.ok("board set gpio.196 0"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 0");
    ASSERT_TRUE(sim.ok("board set gpio.196 1"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 150");
    // Smoke still there when the rail comes back: in alarm again.
    ASSERT_TRUE(sim.ok("board set ain.1.smoke 1"));
    ASSERT_TRUE(sim.ok("board set gpio.196 0"));
    ASSERT_TRUE(sim.ok("board set gpio.196 1"));
    EXPECT_EQ(sim.command("board get adc.5"), "ok 900");
}

TEST(PdusimBoard, EdgesAreWaitedForWithoutHoldingOtherCalls)
{
    Simulator sim(kScenario);
    ASSERT_TRUE(sim.ok("board pulse 36"));  // before the open: not counted
    int h = gpioLineEdgeOpen(36);
    ASSERT_GE(h, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gpioLineEdgeWait(h, 200), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));

    std::thread pulser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Other board calls of this process go on while the wait runs.
        EXPECT_EQ(gpioLineInitInput(128, 0), 0);
        EXPECT_EQ(gpioLineLevelGet(128), 1);
        sim.command("board pulse 36");
    });
    EXPECT_EQ(gpioLineEdgeWait(h, pdusim::testkit::boundMs(5000)), 1);
    pulser.join();
    // Two edges between waits are one report.
    ASSERT_TRUE(sim.ok("board pulse 36"));
    ASSERT_TRUE(sim.ok("board pulse 36"));
    EXPECT_EQ(gpioLineEdgeWait(h, pdusim::testkit::boundMs(1000)), 1);
    EXPECT_EQ(gpioLineEdgeWait(h, 50), 0);
    gpioLineEdgeClose(h);
    EXPECT_EQ(gpioLineEdgeWait(h, 50), -1);
}

TEST(PdusimBoard, HumiditySensorDriverBehindTheStandIns)
{
    Simulator sim(kScenario);
    ASSERT_TRUE(sim.ok("board set hts1.192.temp -0.5"));
    ASSERT_TRUE(sim.ok("board set hts1.192.rh 45.6"));
    ASSERT_TRUE(sim.ok("board set hts1.193.mode missing"));

    int status = 0;
    std::string out = run("cat /proc/rhsensor", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "cat: /proc/rhsensor: No such file or directory");

    // Load-time checks of the module, and a failed load keeps no line.
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"pinsIn=192,193 pinsOut=195", 1, "out-pins count must be the same with in-pins count"},
        {"pinsIn=192,193 pinsOut=195,195", 1, "Unable to request 195 out pin, err: -16"},
    };
    for (const Case& k : cases) {
        out = run("insmod " + kModule + " " + k.args, &status);
        EXPECT_EQ(status, k.status) << k.args;
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
        EXPECT_EQ(sim.command("rhsensor status"), "ok unloaded");
    }
    EXPECT_NE(readFile("/run/sandbox/kernel.log").find("rhsensor: Unable to request 195 out pin, err: -16"),
              std::string::npos);

    out = run("insmod " + kModule + " pinsIn=192,193 pinsOut=195,194", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(sim.command("rhsensor status"), "ok loaded pinsIn=192,193 pinsOut=195,194 reads=0");
    // The next opening waits for 2 s past this one, whatever runs between
    // them: timed from before this one.
    auto t0 = std::chrono::steady_clock::now();
    out = run("cat /proc/rhsensor", &status);
    ASSERT_EQ(status, 0);
    std::string ts = out.substr(out.find("\"ts\":") + 5, 10);
    EXPECT_EQ(out,
              "[{\"pinIn\":192,\"rh\":45.6,\"t\":-0.5,\"err\":\"ok\",\"ts\":" + ts +
                  ",\"smn\":1,\"fmn\":0},{\"pinIn\":193,\"rh\":0.0,\"t\": 0.0,\"err\":\"no data\",\"ts\":0,"
                  "\"smn\":0,\"fmn\":1}]");

    // Openings 2 s apart; one outlier does not pass the filter.
    ASSERT_TRUE(sim.ok("board set hts1.192.rh 90"));
    ASSERT_TRUE(sim.ok("board set hts1.193.mode badframe"));
    out = run("cat /proc/rhsensor");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_NE(out.find("{\"pinIn\":192,\"rh\":45.6,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"fmn\":2}]"), std::string::npos) << out;

    // A sensor wired to another output line does not answer.
    EXPECT_EQ(run("rmmod " + kModule, &status), "");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(run("insmod " + kModule + " pinsIn=192 pinsOut=194", &status), "");
    out = run("cat /proc/rhsensor");
    EXPECT_NE(out.find("\"err\":\"no data\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"smn\":0"), std::string::npos) << out;  // counters start again at each load
    run("rmmod rhsensor", &status);
    EXPECT_EQ(status, 0);
    run("rmmod rhsensor", &status);
    EXPECT_EQ(status, 1);

    // Other files are the real cat's.
    EXPECT_EQ(run("echo through | cat"), "through");
    EXPECT_NE(readFile("/run/sandbox/standins.log").find("insmod " + kModule + " pinsIn=192,193 pinsOut=195,194"),
              std::string::npos);
}

// Several keys in one request: values in the order asked, "-" where a key
// has no value that fits the list, a bounded count; libboard's meter reads
// through it.
TEST(PdusimBoard, MgetAnswersKeysInOrder)
{
    Simulator sim(R"({"lines": [], "board": {"emeter.1.voltage": 23140, "emeter.1.power": -12,
                     "emeter.1.active_energy": 4000000000}})");
    ASSERT_TRUE(sim.ok("board set storage.0.name Flash Disk 1"));
    ASSERT_TRUE(sim.ok("board set empty.key"));
    EXPECT_EQ(sim.command("board mget emeter.1.power emeter.1.voltage no.such storage.0.name empty.key emeter.1.power"),
              "ok -12 23140 - - - -12");
    EXPECT_EQ(sim.command("board mget rtc.time").find('-'), std::string::npos) << "the clock chip's keys too";
    ASSERT_TRUE(sim.ok("rtc state absent"));
    EXPECT_EQ(sim.command("board mget rtc.time emeter.1.voltage"), "ok - 23140");

    std::string keys;
    for (int i = 0; i < 64; ++i) keys += " emeter.1.voltage";
    const std::string all = sim.command("board mget" + keys);
    EXPECT_EQ(all.size(), std::string("ok").size() + 64 * std::string(" 23140").size()) << all;
    EXPECT_EQ(sim.command("board mget" + keys + " emeter.1.voltage").rfind("err usage: board mget", 0), 0u);
    EXPECT_EQ(sim.command("board mget").rfind("err usage: board mget", 0), 0u);

    EmeterReadings r{};
    ASSERT_EQ(emeterReadReadings(1, &r), 0);
    EXPECT_EQ(r.voltage, 23140);
    EXPECT_EQ(r.power, -12);
    EXPECT_EQ(r.current, 0) << "not in the scenario";
    EmeterAccEnergies e{};
    ASSERT_EQ(emeterReadAccEnergies(1, &e), 0);
    EXPECT_EQ(e.active, 4000000000u);
}

// The clock chip and the system clock through libboard: what the chip holds,
// what a failing or missing chip answers, and system-clock sets recorded while
// the host clock stays where it is.
TEST(PdusimBoard, ClockChipAndSystemClockThroughTheBoardCalls)
{
    Simulator sim(kScenario);
    int64_t s = 0;
    ASSERT_EQ(boardRtcReadSeconds(&s), 0);
    EXPECT_LE(std::llabs(s - int64_t(time(nullptr))), 2);

    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 10;
    ASSERT_EQ(boardRtcWrite(&t), 0);
    struct tm back {};
    ASSERT_EQ(boardRtcRead(&back), 0);
    EXPECT_EQ(back.tm_year, 124);
    EXPECT_EQ(back.tm_mon, 2);
    EXPECT_EQ(back.tm_mday, 1);
    EXPECT_EQ(back.tm_hour, 10);
    EXPECT_EQ(back.tm_min, 0);
    EXPECT_EQ(back.tm_wday, 5);  // a Friday
    EXPECT_NE(sim.command("rtc").find(" writes=1 "), std::string::npos);

    // Times the chip cannot hold are refused before they reach it.
    for (auto [mon, mday, year] : {std::array{1, 30, 124}, std::array{12, 1, 124}, std::array{0, 1, 69}}) {
        struct tm bad = t;
        bad.tm_mon = mon;
        bad.tm_mday = mday;
        bad.tm_year = year;
        errno = 0;
        EXPECT_EQ(boardRtcWrite(&bad), BOARD_RTC_ERR_IO);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_NE(sim.command("rtc").find(" writes=1 "), std::string::npos);

    ASSERT_TRUE(sim.ok("rtc offset 3600"));
    ASSERT_EQ(boardRtcReadSeconds(&s), 0);
    EXPECT_LE(std::llabs(s - int64_t(time(nullptr)) - 3600), 2);

    int32_t c = 0;
    ASSERT_EQ(boardRtcCorrectionWrite(-61), 0);
    EXPECT_EQ(sim.command("rtc correction"), "ok -61");
    ASSERT_EQ(boardRtcCorrectionRead(&c), 0);
    EXPECT_EQ(c, -61);

    ASSERT_TRUE(sim.ok("rtc state absent"));
    errno = 0;
    EXPECT_EQ(boardRtcReadSeconds(&s), BOARD_RTC_ERR_OPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(boardRtcCorrectionWrite(3), BOARD_RTC_ERR_OPEN);
    ASSERT_TRUE(sim.ok("rtc state fail"));
    errno = 0;
    EXPECT_EQ(boardRtcWrite(&t), BOARD_RTC_ERR_IO);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(sim.ok("rtc state ok"));
    EXPECT_EQ(sim.command("rtc correction"), "ok -61");

    // The system clock: recorded, the host clock untouched; refused on demand.
    time_t before = time(nullptr);
    ASSERT_EQ(boardSystemClockSet(1709287200), 0);
    EXPECT_LE(std::llabs(int64_t(time(nullptr)) - int64_t(before)), 2);
    EXPECT_EQ(sim.command("board get sysclock.time"), "ok 1709287200");
    EXPECT_EQ(sim.command("rtc sysclock").rfind("ok 1 ", 0), 0u);
    ASSERT_TRUE(sim.ok("rtc sysclock fail"));
    errno = 0;
    EXPECT_EQ(boardSystemClockSet(1709287300), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(sim.command("rtc sysclock").rfind("ok 1 ", 0), 0u);

    // No controller: the chip does not open.
    sim.stop();
    errno = 0;
    EXPECT_EQ(boardRtcReadSeconds(&s), BOARD_RTC_ERR_OPEN);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
