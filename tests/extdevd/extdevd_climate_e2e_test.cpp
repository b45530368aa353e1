// extdevd's conditioner, thermostat and I/O expander drivers against pdusim's
// models on one paced line: alarms and their events, set points written only
// when they differ, a new device's own settings taken over, the thermostat's
// block size, search and address change, the expander's inputs, outputs and
// lost rule.
#include <gtest/gtest.h>

#include "extdevd_harness.h"
#include "pdu/sensors.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "conditioner", "id": "cond0", "address": 10, "model": 0},
    {"type": "conditioner", "id": "cond1", "address": 11, "model": 1},
    {"type": "thermostat", "id": "thermo", "address": 3, "version": 533},
    {"type": "expander", "id": "exp", "address": 13, "model": "EXDIO08"},
    {"type": "conditioner", "id": "fresh", "address": 14, "model": 0,
     "fields": {"coolingStopPoint": 22, "coolingHyst": 3, "heatingStopPoint": 65531, "heatingHyst": 2,
                "intFanStopPoint": 30, "onoff": 1}}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

// The report URIs match the numbers in the device-list entries and the template files of SetUp;
// Fresh, the fifth, has no constant and is checked through its settings file.
constexpr SensorUri kCond0 = 1, kCond1 = 2, kThermo = 3, kExp = 4;

// Cond A's settings as extdevd should hold them; the test comment below says they differ from what
// the model holds, which is why one set-point block write is expected.
const std::string kCond0Template =
    R"({"id":10,"model":0,"turn_on":true,"temp_cold_off":25,"temp_cold_off_hist":2,"temp_hot_on":-5,)"
    R"("temp_hot_on_hist":2,"temp_fan_off":30})";
// Three inputs (Door, Smoke, Leak) have 1 in the field after their name. The Horn output keeps %s
// there so expTemplate can switch it; Horn is the third output, bit 2 of the mask, so on means 4
// in register 128 (0x0080).
const std::string kExpTemplate = R"({"id":13,"model":2,"din":["Door;1;0;1;1;1;2;0","Smoke;1;0;1;1;1;2;3",)"
                                 R"("Leak;1;0;1;1;1;2;5","in4;0;0;0;0;0;2;0","in5;0;0;0;0;0;2;0",)"
                                 R"("in6;0;0;0;0;0;2;0","in7;0;0;0;0;0;2;0","in8;0;0;0;0;0;2;0"],)"
                                 R"("dout":["Fan;0;0;0;0;0;2;0","Light;0;0;0;0;0;2;0","Horn;%s;0;0;0;0;2;0",)"
                                 R"("o4;0;0;0;0;0;2;0","o5;0;0;0;0;0;2;0","o6;0;0;0;0;0;2;0",)"
                                 R"("o7;0;0;0;0;0;2;0","o8;0;0;0;0;0;2;0"]})";

// Fills the one %s with 1 or 0; if the marker were gone, find would return npos and replace would
// throw std::out_of_range.
std::string expTemplate(bool hornOn)
{
    std::string t = kExpTemplate;
    t.replace(t.find("%s"), 2, hornOn ? "1" : "0");
    return t;
}

// Shared state is the simulator, the daemon's pid and the syslog length taken in SetUp; logged()
// counts only text after that offset, so lines from earlier tests never count.
class ExtdevdClimate : public ::testing::Test {
protected:
    void SetUp() override
    {
        logStart_ = syslogText().size();
        reportClear();
        // Removes the announced-events directory, the settings and the state directory so nothing
        // stored by an earlier test carries over; a nonzero exit aborts SetUp.
        ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state"), 0);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSerial(serialSettings());
        // The trailing + marks Thermo and Fresh as new: their own settings are read and stored,
        // and the stored entry loses the + (ANewConditionersOwnSettingsBecomeTheSettings checks
        // it).
        writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2;+",
                      "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2;+"});
        writeTemplate(1, kCond0Template);
        writeTemplate(2, R"({"id":11,"model":1,"turn_on":false})");
        writeTemplate(3, R"({"id":3,"on_off":true})");
        writeTemplate(4, expTemplate(false));
        writeTemplate(5, R"({"id":14,"model":0})");
        // Discards traps and mails already queued, so each test sees only its own.
        trapsTaken();
        mailsTaken();
    }
    void TearDown() override
    {
        // extdevd_ stays -1 when a test fails before start(), so no stop is attempted then; the
        // daemon is stopped before the simulator is reset.
        if (extdevd_ > 0) stopAndWait(extdevd_);
        sim_.reset();
        pduTrapQueueServerEnd();
    }

    int logged(const std::string& what) { return countOf(syslogText().substr(logStart_), what); }
    bool logShows(const std::string& what, double seconds = kLogWait)
    {
        return waitFor([&] { return logged(what) > 0; }, seconds);
    }
    int started() { return logged("[EXTDEV]: Started"); }
    // Clears the frame log before spawning, so later counts include the very first pass. It then
    // waits for one start line and for each of the four configured devices to leave STARTING
    // without a warning status; Fresh is not awaited. An ASSERT in this void helper returns only
    // from start(), so the test body still runs after a failure here.
    void start()
    {
        ASSERT_EQ(sim("framelog 2 clear"), "ok");
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        ASSERT_TRUE(waitFor([&] { return started() == 1; }, kLogWait));
        for (SensorUri u : {kCond0, kCond1, kThermo, kExp})
            ASSERT_TRUE(waitEntry(
                u,
                [](const ExtdevReportEntry& e) {
                    return e.state != DEVICE_STATE_STARTING && e.status != PDU_STATUS_WARNING;
                },
                bound(15)))
                << "device " << u;
    }
    std::string sim(const std::string& c) { return sim_->command(c); }
    std::string ctl(const std::string& args) { return run(binCommand("extdevctl") + " " + args); }

    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1;
    size_t logStart_ = 0;
};

TEST_F(ExtdevdClimate, ConditionerAlarmsAndSetPoints)
{
    start();
    // The set points differ from what the conditioner holds: one block write
    // at 0x0700 with -5 in it, then none (it holds them).
    ASSERT_TRUE(waitFor([&] { return sim("dev get 2 cond0 h.1794") == "ok 65531"; }, bound(10)));
    // Twelve or more function-3 requests to address 10 mean several passes after the write, long
    // enough for a repeated block write to show.
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 10, 3) >= 12; }, bound(10)));
    int blocks = 0;
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && f.hex.rfind("0A100700", 0) == 0) {
            ++blocks;
            EXPECT_NE(f.hex.find("FFFB"), std::string::npos) << f.hex;
        }
    EXPECT_EQ(blocks, 1);

    // Compressor alarm (0x060E, bit 10).
    trapsTaken();
    ASSERT_EQ(sim("dev set 2 cond0 alarm10 1"), "ok");
    ASSERT_TRUE(waitEntry(
        kCond0,
        [](const ExtdevReportEntry& e) {
            return e.state == DEVICE_STATE_ALARM && e.status == PDU_STATUS_WARNING &&
                (e.part.conditioner.alarms & 0x400);
        },
        kLogWait));
    EXPECT_TRUE(logShows("(F) Cond A: Compressor alarm"));
    bool trapped = false;
    // The match is kept in trapped across the polls of waitFor instead of being looked for in a
    // single batch.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Trap& t : trapsTaken())
                if (t.id == TRAP_CONDITIONER && t.text.find("Compressor alarm") != std::string::npos) trapped = true;
            return trapped;
        },
        bound(5)));
    ASSERT_EQ(sim("dev set 2 cond0 alarm10 0"), "ok");
    EXPECT_TRUE(logShows("(F) Cond A: Compressor no alarm"));
}

TEST_F(ExtdevdClimate, ANewConditionersOwnSettingsBecomeTheSettings)
{
    start();
    const std::string file = std::string(kSettings) + "/devices/5.json";
    // Fresh's model fields coolingStopPoint 22 and heatingStopPoint 65531 must come back as
    // temp_cold_off 22 and temp_hot_on -5 in its stored settings, the same 16-bit sign as in the
    // set-point test.
    ASSERT_TRUE(waitFor(
        [&] {
            std::string t = readFile(file);
            return t.find("\"temp_cold_off\":22") != std::string::npos &&
                t.find("\"temp_hot_on\":-5") != std::string::npos;
        },
        bound(10)))
        << readFile(file);
    // The stored entry no longer ends in +, so the conditioner counts as known from here on.
    EXPECT_NE(readFile(std::string(kSettings) + "/devices.json").find("\"Fresh;1;5;0;0;1;2;2;2\""), std::string::npos);
    // Zero function-16 requests to address 14 since start: the template's settings never overwrote
    // the model's.
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 14, 16), 0) << "nothing written to a new conditioner";
    EXPECT_EQ(started(), 1);
}

TEST_F(ExtdevdClimate, ThermostatBlockSearchAndAddress)
{
    start();
    // Version 533 (2.21): 35 status registers. New in the settings: its own
    // settings and version are taken over.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Frame& f : frameLog(*sim_, 2))
                if (f.in && f.hex.rfind("03040000", 0) == 0) return true;
            return false;
        },
        bound(10)));
    // Every status read at address 3 (function 4 from register 0) must ask for 0x0023, that is 35
    // registers, the count for version 533.
    for (const Frame& f : frameLog(*sim_, 2)) {
        if (f.in && f.hex.rfind("03040000", 0) == 0) {
            EXPECT_EQ(f.hex.substr(8, 4), "0023") << f.hex;
        }
    }
    EXPECT_TRUE(waitFor(
        [] {
            return readFile(std::string(kSettings) + "/devices/3.json").find("\"dmth_sw\":\"2.21\"") !=
                std::string::npos;
        },
        bound(10)))
        << readFile(std::string(kSettings) + "/devices/3.json");
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 3, 6), 0) << "nothing written to a new thermostat";

    EXPECT_EQ(ctl("thermostat-search 2"), "done\n");
    EXPECT_EQ(sim("dev get 2 thermo h.14"), "ok 1");

    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    // The thermostat moves to address 4: the template's id changes, then the device list is
    // rewritten without the + marks.
    writeTemplate(3, R"({"id":4,"on_off":true})");
    writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2",
                  "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2"});
    // Two reads at the new address 4 show the move took; exactly one write to register 0x0027 at
    // the old address 3 must come before them.
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 4, 4) >= 2; }, bound(10)));
    auto log = frameLog(*sim_, 2);
    int moves = 0;
    for (const Frame& f : log)
        if (f.in && f.hex.rfind("03060027", 0) == 0) ++moves;
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(sim("dev get 2 thermo address"), "ok 4");
    EXPECT_EQ(started(), 1) << "no restart";
}

// A conditioner's address names it to the bus master: a new one restarts
// the run, and the conditioner is polled where the settings now say.
TEST_F(ExtdevdClimate, AConditionersNewAddressIsWhereItIsPolled)
{
    start();
    auto moveCondB = [&](int address) {
        writeTemplate(2, R"({"id":)" + std::to_string(address) + R"(,"model":1,"turn_on":false})");
        writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2",
                      "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2"});
    };
    // Where nothing answers: asked there, and no longer reached at 11.
    moveCondB(12);
    // Unlike the thermostat, the conditioner's new address costs a restart, the second start line.
    ASSERT_TRUE(waitFor([&] { return started() == 2; }, kLogWait));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    // The log is cleared after the restart so only the new run counts: function-3 requests go to
    // 12, where no model answers, and none go to 11.
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 12, 3) >= 2; }, bound(15)));
    EXPECT_EQ(requestsTo(frameLog(*sim_, 2), 11), 0);
    // Back at its own address it answers again.
    moveCondB(11);
    // Back at 11 brings a third start, and the entry must leave STARTING without turning LOST.
    EXPECT_TRUE(waitFor([&] { return started() == 3; }, kLogWait));
    EXPECT_TRUE(waitEntry(
        kCond1,
        [](const ExtdevReportEntry& e) { return e.state != DEVICE_STATE_STARTING && e.state != DEVICE_STATE_LOST; },
        bound(30)));
}

TEST_F(ExtdevdClimate, ExpanderInputsOutputsAndLoss)
{
    start();
    // dinNumber 3 matches the three inputs enabled in the template.
    ASSERT_TRUE(waitEntry(
        kExp, [](const ExtdevReportEntry& e) { return e.part.expander.dinNumber == 3; }, kLogWait));
    trapsTaken();
    ASSERT_EQ(sim("dev set 2 exp din0 1"), "ok");  // the door contact closes
    EXPECT_TRUE(logShows("(F) Expander Door:"));
    std::vector<Trap> traps;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Trap& t : trapsTaken()) traps.push_back(t);
            return !traps.empty();
        },
        bound(5)));
    EXPECT_EQ(traps[0].id, TRAP_EXPANDER_DIN);
    // The trap's index is input 0's own URI, derived from the expander's URI.
    EXPECT_EQ(traps[0].index, (uint32_t)expanderDinUriGet(kExp, 0));

    // Output 3 (bit 2) switched on: 4 written once. An answer that missed
    // its time on a loaded machine leaves the write unacknowledged, so one
    // more write of the same mask may follow; a write at every pass would be
    // the fault.
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    writeTemplate(4, expTemplate(true));
    writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2",
                  "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2"});
    // h.128 is the model's output register; 4 is bit 2, the Horn.
    ASSERT_TRUE(waitFor([&] { return sim("dev get 2 exp h.128") == "ok 4"; }, bound(10)));
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 13, 3) >= 4; }, bound(10)));
    int writes = 0;
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && f.hex.rfind("0D060080", 0) == 0) {
            ++writes;
            // The four hex digits after address, function and register are the written value.
            EXPECT_EQ(f.hex.substr(8, 4), "0004") << f.hex;
        }
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 2);

    // And off again, the last output on: 0 written once.
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    writeTemplate(4, expTemplate(false));
    writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2",
                  "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2"});
    // 30 s here against 10 s for switching on: the wait is longer for the output to clear.
    ASSERT_TRUE(waitFor([&] { return sim("dev get 2 exp h.128") == "ok 0"; }, bound(30)));
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 13, 3) >= 4; }, bound(30)));
    writes = 0;
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && f.hex.rfind("0D060080", 0) == 0) {
            ++writes;
            EXPECT_EQ(f.hex.substr(8, 4), "0000") << f.hex;
        }
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 2);

    // Lost after its failures run out: 14 passes over a paced line of five
    // devices, which a loaded machine stretches past 30 s.
    ASSERT_EQ(sim("dev unplug 2 exp"), "ok");
    EXPECT_TRUE(waitEntry(
        kExp, [](const ExtdevReportEntry& e) { return e.status == PDU_STATUS_WARNING && e.state == DEVICE_STATE_LOST; },
        3 * kLogWait));
    int failed = 0;
    // Unanswered requests to address 13 carry "unplugged" in their frame note; each is one failed
    // poll.
    for (const Frame& f : frameLog(*sim_, 2))
        if (f.in && hexByte(f.hex, 0) == 13 && f.note.find("unplugged") != std::string::npos) ++failed;
    EXPECT_GE(failed, 14);
    EXPECT_EQ(started(), 1);
}

// Model 1 counts a register as an alarm unless its low byte is 0 or a space.
TEST_F(ExtdevdClimate, Model1AlarmRegisters)
{
    start();
    // Each case writes a raw value into one alarm register through alarm<bit>; text is the alarm's
    // name in the log and traps.
    const struct {
        int bit;
        int value;
        const char* text;  // nullptr: no alarm
    } cases[] = {
        {30, 0x0001, "Inverter fail"},
        {0, 0x0020, nullptr},
        {14, 0x0041, "High discharge temperature"},
        {15, 0x0001, "High discharge temperature locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bit " + std::to_string(c.bit));
        // Bit 30 gives 1u << 30, still within 32 bits.
        const uint32_t mask = 1u << c.bit;
        trapsTaken();
        ASSERT_EQ(sim("framelog 2 clear"), "ok");
        ASSERT_EQ(sim("dev set 2 cond1 alarm" + std::to_string(c.bit) + " " + std::to_string(c.value)), "ok");
        // With no event to wait for, two reads of the block at 0x0500 from address 11 stand for
        // two whole passes before the no-alarm check.
        if (c.text == nullptr) {
            // Two whole passes read it: still no alarm.
            ASSERT_TRUE(waitFor(
                [&] {
                    int reads = 0;
                    for (const Frame& f : frameLog(*sim_, 2))
                        if (f.in && f.hex.rfind("0B030500", 0) == 0) ++reads;
                    return reads >= 2;
                },
                bound(30)));
            EXPECT_TRUE(waitEntry(
                kCond1,
                [&](const ExtdevReportEntry& e) {
                    return e.part.conditioner.alarms == 0 && e.state != DEVICE_STATE_ALARM;
                },
                bound(30)));
            // Bit 0 is the High temperature alarm, as the next test shows, so its log line must
            // not appear.
            EXPECT_EQ(logged("(F) Cond B: High temperature alarm"), 0);
            // Reset to 0 so each case starts with no alarm set.
            ASSERT_EQ(sim("dev set 2 cond1 alarm" + std::to_string(c.bit) + " 0"), "ok");
            continue;
        }
        EXPECT_TRUE(waitEntry(
            kCond1,
            [&](const ExtdevReportEntry& e) {
                return (e.part.conditioner.alarms & mask) && e.status == PDU_STATUS_WARNING &&
                    e.state == DEVICE_STATE_ALARM;
            },
            bound(30)));
        EXPECT_TRUE(logShows(std::string("(F) Cond B: ") + c.text + " alarm"));
        bool trapped = false;
        EXPECT_TRUE(waitFor(
            [&] {
                for (const Trap& t : trapsTaken())
                    if (t.id == TRAP_CONDITIONER && t.text.find(std::string(c.text) + " alarm") != std::string::npos)
                        trapped = true;
                return trapped;
            },
            bound(30)));
        ASSERT_EQ(sim("dev set 2 cond1 alarm" + std::to_string(c.bit) + " 0"), "ok");
        EXPECT_TRUE(logShows(std::string("(F) Cond B: ") + c.text + " no alarm"));
        EXPECT_TRUE(waitEntry(
            kCond1,
            [&](const ExtdevReportEntry& e) { return e.part.conditioner.alarms == 0 && e.state != DEVICE_STATE_ALARM; },
            bound(30)));
    }
}

// A pass cut short after the first alarm task (its last alarm read fails):
// the change it read is announced once a whole pass comes, raise and clear.
TEST_F(ExtdevdClimate, Model1AlarmChangesSurviveAPassCutShort)
{
    start();
    auto passesCutShort = [&](const std::string& alarm) {
        // Reads of 0x056F fail from here, cutting each pass short; -1 below turns the failure off
        // again.
        ASSERT_EQ(sim("dev set 2 cond1 read_fail 0x056F"), "ok");
        ASSERT_EQ(sim("framelog 2 clear"), "ok");
        ASSERT_EQ(sim("dev set 2 cond1 alarm0 " + alarm), "ok");
        // Two passes read the alarm's register and fail at the last one.
        ASSERT_TRUE(waitFor(
            [&] {
                int reads = 0, failed = 0;
                for (const Frame& f : frameLog(*sim_, 2)) {
                    if (f.in && f.hex.rfind("0B030500", 0) == 0) ++reads;
                    // Failed reads count only after a 0x0500 read in the same cleared log, so both
                    // belong to passes that read the new value.
                    if (f.in && f.hex.rfind("0B030569", 0) == 0 && reads > 0) ++failed;
                }
                return reads >= 2 && failed >= 2;
            },
            bound(30)));
        ASSERT_EQ(sim("dev set 2 cond1 read_fail -1"), "ok");
    };
    passesCutShort("1");
    EXPECT_TRUE(logShows("(F) Cond B: High temperature alarm"));
    EXPECT_TRUE(waitEntry(
        kCond1, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_ALARM; }, bound(30)));
    passesCutShort("0");
    EXPECT_TRUE(logShows("(F) Cond B: High temperature no alarm"));
    // One line each: neither the raise nor the clear was announced twice, though each was read in
    // passes cut short.
    EXPECT_EQ(logged("(F) Cond B: High temperature alarm"), 1);
    EXPECT_EQ(logged("(F) Cond B: High temperature no alarm"), 1);
}

// The factory reset is answered by its outcome: refused while the expander
// does not answer (it keeps its address), done once it acknowledged; then
// it is polled at its factory address and stored with it.
TEST_F(ExtdevdClimate, ExpanderFactoryReset)
{
    start();
    const std::string file = std::string(kSettings) + "/devices/4.json";
    ASSERT_EQ(sim("dev unplug 2 exp"), "ok");
    // While unplugged the reset is refused; --keep plugs the model back in at 13, where it is
    // still polled and stored.
    EXPECT_EQ(ctl("expander-reset 3"), "refused\n");
    ASSERT_EQ(sim("dev plug 2 exp --keep"), "ok");
    EXPECT_EQ(sim("dev get 2 exp address"), "ok 13");
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 13, 3) >= 2; }, bound(30))) << "still polled at 13";
    EXPECT_NE(readFile(file).find("\"id\":13"), std::string::npos) << readFile(file);

    EXPECT_EQ(ctl("expander-reset 3"), "done\n");
    // After done the model sits at 1 and counts one reset.
    EXPECT_EQ(sim("dev get 2 exp address"), "ok 1");
    EXPECT_NE(sim("dev info 2 exp").find("resets=1"), std::string::npos);
    // The comma in the search keeps "id":13 from matching.
    EXPECT_TRUE(waitFor([&] { return readFile(file).find("\"id\":1,") != std::string::npos; }, bound(30)))
        << readFile(file);
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    EXPECT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 1, 3) >= 2; }, bound(30)));
    EXPECT_TRUE(waitEntry(
        kExp, [](const ExtdevReportEntry& e) { return e.state == DEVICE_STATE_NORMAL; }, bound(30)));
    EXPECT_EQ(started(), 1);
}

// A new model takes its own tasks in place: an EXDIN16 has inputs only.
TEST_F(ExtdevdClimate, ExpanderModelChangeWithoutRestart)
{
    start();
    // Model 1 with two inputs and no outputs.
    writeTemplate(4, R"({"id":13,"model":1,"din":["Door;1;0;1;1;1;2;0","Smoke;1;0;1;1;1;2;3"]})");
    writeDevices({"Cond A;1;1;1;1;1;2;2;2", "Cond B;1;2;1;1;1;2;2;2", "Thermo;1;3;1;1;1;2;3;2",
                  "Expander;1;4;1;1;1;2;8;2", "Fresh;1;5;0;0;1;2;2;2"});
    ASSERT_TRUE(waitEntry(
        kExp,
        [](const ExtdevReportEntry& e) {
            return e.part.expander.model == EXPANDER_MODEL_EXDIN16 && e.part.expander.dinNumber == 2;
        },
        bound(30)));
    ASSERT_EQ(sim("framelog 2 clear"), "ok");
    ASSERT_TRUE(waitFor([&] { return requestsTo(frameLog(*sim_, 2), 13, 3) >= 3; }, bound(30)));
    auto log = frameLog(*sim_, 2);
    // No function-6 writes to 13, and every request to it is one read of a single register at
    // 0x0090.
    EXPECT_EQ(requestsTo(log, 13, 6), 0) << "an EXDIN16 has no outputs";
    for (const Frame& f : log)
        if (f.in && hexByte(f.hex, 0) == 13) {
            EXPECT_EQ(f.hex.substr(0, 12), "0D0300900001") << "its one read";
        }
    ASSERT_EQ(sim("dev set 2 exp din1 1"), "ok");
    // Smoke is the second input, din1, so its log line proves inputs are still read after the
    // change.
    EXPECT_TRUE(logShows("(F) Expander Smoke:"));
    EXPECT_EQ(started(), 1) << "no restart";
}

}  // namespace
