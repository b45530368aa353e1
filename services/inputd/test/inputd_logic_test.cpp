// inputd's groups and core on the simulated board, with the clock and the
// one-shot timers in the test's hands: rails, analog states and back-off,
// digital inputs, HTS-1 sensors, the hit detector, commands and the report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include <thread>
#include <vector>

#include "board.h"
#include "fake_timers.h"
#include "inputd.h"
#include "pdu/inputscmd.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "pdu/trap.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"

using inputdtest::FakeTimers;
using namespace inputd;

namespace {

// The simulated board's starting state, with the hit detector present and both digital-input lines
// low. Tests change it later through sim commands.
const char* kScenario =
    R"({"lines": [], "board": {"gpio.128": 1, "gpio.192": 0, "gpio.193": 0, "hit.present": 1, "hit.gpio": 1}})";

// A file that cannot be opened reads as an empty string, which the statistics check further down
// relies on.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One trap message as the test's server end receives it: its id, the input's index and its text.
struct Trap {
    int32_t id;
    uint32_t index;
    std::string text;
};

// Each test gets a fresh simulator, fake clock and InputsState. Everything the service would arm
// goes to the FakeTimers, so time moves only when a test calls advance().
class Inputs : public ::testing::Test {
protected:
    // The queues are unlinked first so that messages left over from an earlier run are not
    // received here.
    void SetUp() override
    {
        mq_unlink(kTrapQueueName);
        mq_unlink(kMailQueueName);
        ASSERT_EQ(pduTrapQueueServerBegin(), 0);
        ASSERT_EQ(pduTrapQueueClientBegin(), 0);
        ASSERT_EQ(pduSMTPBegin(), 0);
        // From here on, every arming and clock read of the service goes to the fake timers,
        // starting at second 1000.
        s.timers = &timers;
        mkdir("/tmp/misc", 0755);
        // The service makes the analog-input rail's control line an output at its start.
        ASSERT_EQ(gpioLineInitOutput(timing::kAinRailLine), 0);
        // Marks the log's current end, so log() and logCount() see only lines written by this
        // test.
        logStart = sandbox::logMark();
    }
    void TearDown() override
    {
        // The service's state is torn down before the trap and mail queues it may still write to
        // are closed.
        inputsTeardown(s);
        pduTrapQueueClientEnd();
        pduTrapQueueServerEnd();
        pduSMTPEnd();
    }

    // Log lines written since the test began.
    std::string log() { return sandbox::logSynced().substr(logStart); }
    int logCount(const std::string& what)
    {
        std::string text = log();
        int n = 0;
        // Searching again from p + 1 counts every occurrence, including ones that overlap.
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::vector<Trap> traps()
    {
        std::vector<Trap> out;
        Trap t;
        char text[128];
        // Drains the trap queue until a receive fails, so each call returns only the traps sent
        // since the previous call.
        while (pduTrapQueueServerReceive(&t.id, &t.index, text) == 0) {
            t.text = text;
            out.push_back(t);
        }
        return out;
    }
    std::vector<std::string> mails()
    {
        std::vector<std::string> out;
        // One byte more than the message size, so a message of full length still fits with its
        // terminator.
        char buffer[kMailMessageSize + 1];
        while (pduSMTPGet(buffer, sizeof buffer, 0) == 0) out.push_back(buffer);
        return out;
    }

    // Analog input i of the group with a type, enabled, flags.
    void analog(uint32_t count, std::initializer_list<uint32_t> types, uint32_t flags = kCommonEnabled | kCommonTrap)
    {
        // ainNumber may be larger than the number of listed types; inputs past the list keep
        // zeroed settings, so they are neither named nor enabled.
        InputsSettingsRecord c{};
        c.ainNumber = (uint8_t)count;
        int i = 0;
        for (uint32_t t : types) {
            std::snprintf(c.ains[i].name, sizeof c.ains[i].name, "Sensor%d", i + 1);
            c.ains[i].type = t;
            c.ains[i].common.flags = flags;
            c.ains[i].common.eGroup = PDU_GROUP_24H;
            ++i;
        }
        settings = c;
        inputsSettingsApply(s, c);
        // Sets up the group on the two channels of kAinChannels, so input 0 measures channel 5 and
        // input 1 channel 7.
        ASSERT_EQ(ainGroupInit(s, s.groups[GROUP_AIN], timing::kAinChannels), 0);
        // The group is set up directly rather than through the re-init pass, so it is marked as
        // set up by hand.
        s.groups[GROUP_AIN].initialised = true;
    }
    // Lets the rail settle (more than 1 s on) and polls once.
    void settleAndPoll()
    {
        // Any timer that falls due within these two seconds also runs before the poll, so a rail
        // restart armed earlier can end here.
        timers.advance(2);
        ainGroupPoll(s, s.groups[GROUP_AIN]);
    }
    InputRuntime& ain(int i) { return s.groups[GROUP_AIN].inputs[i]; }
    InputRuntime& din(int i) { return s.groups[GROUP_DIN].inputs[i]; }

    // Declared first, so the simulated board exists before and is destroyed after the state and
    // the timers that use it.
    pdusim::testkit::Simulator sim{kScenario};
    FakeTimers timers;
    InputsState s;
    InputsSettingsRecord settings{};
    size_t logStart = 0;
};

// ---------------------------------------------------------------------------
// Analog inputs.

TEST_F(Inputs, AnalogStatesByType)
{
    // Cases come in pairs around a threshold: NAMUR at 2.4 mA is closed but at 2.5 mA open, and
    // the lock at 9.9 mA is active but at 10.0 mA over range.
    struct Case {
        uint32_t type;
        float ma;
        PduStatus_t status;
        uint32_t state;
    } cases[] = {
        {INPUT_AIN_TYPE_SMOKE, 0.3f, PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT},
        {INPUT_AIN_TYPE_SMOKE, 4.9f, PDU_STATUS_NORMAL, AIN_STATE_SMOKE_NORMAL},
        {INPUT_AIN_TYPE_SMOKE, 20.0f, PDU_STATUS_WARNING, AIN_STATE_OVERRANGE},
        {INPUT_AIN_TYPE_NAMUR, 0.3f, PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT},
        {INPUT_AIN_TYPE_NAMUR, 2.4f, PDU_STATUS_NORMAL, AIN_STATE_NAMUR_CLOSED},
        {INPUT_AIN_TYPE_NAMUR, 2.5f, PDU_STATUS_ALARM, AIN_STATE_NAMUR_OPEN},
        {INPUT_AIN_TYPE_NAMUR, 6.0f, PDU_STATUS_WARNING, AIN_STATE_OVERRANGE},
        {INPUT_AIN_TYPE_FLOOD, 0.0f, PDU_STATUS_NORMAL, AIN_STATE_NO_WATER},
        {INPUT_AIN_TYPE_FLOOD, 1.0f, PDU_STATUS_ALARM, AIN_STATE_WATER},
        {INPUT_AIN_TYPE_FLOOD, 9.0f, PDU_STATUS_WARNING, AIN_STATE_OVERRANGE},
        {INPUT_AIN_TYPE_LOCK, 0.3f, PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT},
        {INPUT_AIN_TYPE_LOCK, 0.9f, PDU_STATUS_NORMAL, AIN_STATE_2FA_INACTIVE},
        {INPUT_AIN_TYPE_LOCK, 9.9f, PDU_STATUS_ALARM, AIN_STATE_2FA_ACTIVE},
        {INPUT_AIN_TYPE_LOCK, 10.0f, PDU_STATUS_WARNING, AIN_STATE_OVERRANGE},
    };
    for (const Case& k : cases) {
        // A fresh runtime for each case, so the result depends only on type and current and never
        // on a state left from an earlier case.
        InputRuntime in;
        in.type = k.type;
        in.current = k.ma;
        ainStateEvaluate(s, in);
        EXPECT_EQ(in.status, k.status) << k.type << " " << k.ma;
        EXPECT_EQ(in.state, k.state) << k.type << " " << k.ma;
    }
}

TEST_F(Inputs, SmokeFirstTriggerRestartsTheRailThenAlarms)
{
    // 12 mA is above the smoke-normal range, so the first poll sees a trigger.
    ASSERT_TRUE(sim.ok("board set ain.1.current 12"));
    analog(1, {INPUT_AIN_TYPE_SMOKE});
    settleAndPoll();
    EXPECT_EQ(ain(0).status, PDU_STATUS_NORMAL);
    EXPECT_EQ(ain(0).state, AIN_STATE_SMOKE_NORMAL);
    // The first trigger is not reported as an alarm. It switches the rail off and arms its
    // restart, and no trap is sent.
    EXPECT_EQ(logCount("First trigger of smoke sensor \"Sensor1\", rebooting 12V"), 1);
    EXPECT_TRUE(traps().empty());
    // gpio.196 is the analog-input rail's control line (kAinRailLine); 0 means the rail is off.
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 0");
    // 5 s is kRailCommandRestartS, so the rail comes back five seconds after the first trigger.
    EXPECT_EQ(timers.arms.back(), 5u);

    // While the rail is off or not settled nothing is measured.
    timers.advance(4);
    // The restart was armed two seconds earlier, so after four more it has not yet ended; the rail
    // is still off and the poll changes nothing.
    ainGroupPoll(s, s.groups[GROUP_AIN]);
    EXPECT_EQ(ain(0).status, PDU_STATUS_NORMAL);
    timers.advance(1);  // the restart's end
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 1");
    // The same current within kSmokeWindowS (60 s) of the first trigger is now taken as smoke.
    settleAndPoll();  // 12 mA again within 60 s
    EXPECT_EQ(ain(0).status, PDU_STATUS_ALARM);
    EXPECT_EQ(ain(0).state, AIN_STATE_SMOKE);
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, TRAP_AIN);
    EXPECT_EQ(t[0].index, 0u);
    // A trap's text is the name, the old and new status, and the current with one decimal.
    EXPECT_EQ(t[0].text, "Sensor1:Normal -> Alarm, Value:12.0");
    EXPECT_EQ(
        logCount("(F) Sensor1:Normal -> Alarm, Value:12.0 - " + std::string(inputsAinMessageGet(1, AIN_STATE_SMOKE))),
        1);

    // An alarm quit while the smoke input is in alarm restarts the rail.
    s.queue = pdu::mqCreate(kInputsQueueName, kInputsQueueDepth, kInputsQueueMessageSize);
    ASSERT_EQ(inputsCmdBegin(), 0);
    ASSERT_EQ(inputsAlarmQuit(), 0);
    // One call takes one command from the queue.
    inputsCommandTake(s);
    EXPECT_EQ(logCount("Smoke alarm active, rebooting AIN 12V"), 1);
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 0");
    inputsCmdEnd();
}

TEST_F(Inputs, OverCurrentBacksOffThenDisablesForGood)
{
    // 20.1 mA is above kOverCurrentA (0.02 A), so each poll disables channel 5, the first of
    // kAinChannels.
    ASSERT_TRUE(sim.ok("board set ain.1.current 20.1"));
    analog(1, {INPUT_AIN_TYPE_NAMUR});
    // The same steps as kBackoffS. Each over-current moves one step on, and the timer of each step
    // enables the channel again.
    const uint32_t want[] = {60, 60, 60, 60, 60, 1800, 7200, 28800};
    for (uint32_t off : want) {
        settleAndPoll();
        EXPECT_EQ(ain(0).status, PDU_STATUS_WARNING);
        EXPECT_TRUE(s.channels[5].disabled);
        timers.advance(off);  // channel back; the rail's 10 s restart ended long ago
    }
    // The ninth over-current comes after the last step and arms no timer.
    settleAndPoll();
    EXPECT_TRUE(s.channels[5].disabled);
    // Nine lines in all: one for each of the eight back-off steps, and one for the final disable.
    EXPECT_EQ(logCount("(F) AIN 1: current 0.0201 A, out of range 0.0200 A"), 9);
    std::string text = log();
    size_t at = 0;
    for (uint32_t off : want) {
        // Each search starts where the previous one was found, so the eight messages must appear
        // in this order.
        at = text.find("(F) Disabling AIN 1 on " + std::to_string(off) + " seconds...", at);
        ASSERT_NE(at, std::string::npos) << off;
    }
    EXPECT_NE(text.find("(F) Disabling AIN 1\n", at), std::string::npos);
    // Only the eight back-off ends enable the channel again; the final disable has none.
    EXPECT_EQ(logCount("AIN 1 enabled"), 8);
    EXPECT_EQ(sim.command("board get adc.restarts"), "ok 9");
    EXPECT_TRUE(traps().empty());  // no event for an over-current
    // The channel stays off: nothing wakes it.
    timers.advance(30000);
    EXPECT_TRUE(s.channels[5].disabled);
}

TEST_F(Inputs, TwentyMilliampsIsNoOverCurrentAndAGoodReadingEndsTheBackOff)
{
    // Exactly 20 mA equals kOverCurrentA; only a current above it counts as over-current, so the
    // channel stays enabled and the input only reads as over range.
    ASSERT_TRUE(sim.ok("board set ain.1.current 20.0"));
    analog(1, {INPUT_AIN_TYPE_FLOOD});
    settleAndPoll();
    EXPECT_FALSE(s.channels[5].disabled);
    EXPECT_EQ(ain(0).state, AIN_STATE_OVERRANGE);
    // The one trap here is the change to the over-range warning.
    ASSERT_EQ(traps().size(), 1u);
    ASSERT_TRUE(sim.ok("board set ain.1.current 25"));
    settleAndPoll();
    // While the channel is suspended nothing is measured, so a second poll does not move the
    // back-off on to step 2.
    settleAndPoll();  // suspended: not measured
    EXPECT_EQ(s.channels[5].step, 1);
    // 60 s is the first back-off step, after which the channel is measured again.
    timers.advance(60);
    ASSERT_TRUE(sim.ok("board set ain.1.current 0.5"));
    settleAndPoll();
    // A reading within range sets the back-off step back to 0.
    EXPECT_EQ(s.channels[5].step, 0);
    EXPECT_EQ(ain(0).status, PDU_STATUS_NORMAL);
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);  // the over-current was no event; the next measurement is
    EXPECT_EQ(t[0].text, "Sensor1:Warning -> Normal, Value:0.5");
}

TEST_F(Inputs, OverloadedRailSetsBothInputsWithoutEvents)
{
    ASSERT_TRUE(sim.ok("board set ain.1.current 3"));
    ASSERT_TRUE(sim.ok("board set ain.2.current 3"));
    analog(2, {INPUT_AIN_TYPE_SMOKE, INPUT_AIN_TYPE_SMOKE});
    settleAndPoll();
    EXPECT_EQ(ain(1).state, AIN_STATE_SMOKE_NORMAL);
    // The rail overload affects both inputs at once, whatever their own current.
    ASSERT_TRUE(sim.ok("board set rail.ain.overload 1"));
    settleAndPoll();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ain(i).status, PDU_STATUS_WARNING);
        EXPECT_EQ(ain(i).state, AIN_STATE_NO_POWER);
        // An input without power reads as 0 mA, in state NO_POWER.
        EXPECT_EQ(ain(i).current, 0.0f);
    }
    EXPECT_TRUE(traps().empty());
    EXPECT_EQ(logCount("(F) AINs 12V overcurrent detected"), 1);
    // An overload arms the rail's restart for kRailOverloadRestartS (10 s).
    EXPECT_EQ(timers.arms.back(), 10u);
    ASSERT_TRUE(sim.ok("board set rail.ain.overload 0"));
    // The restart's end runs after these ten seconds, with the overload already gone.
    timers.advance(10);
    settleAndPoll();
    EXPECT_EQ(ain(0).status, PDU_STATUS_NORMAL);
    EXPECT_EQ(traps().size(), 2u);  // each announces its change from status 1
}

TEST_F(Inputs, TransferSwitchFeedingNoLineTurnsBothRailsOffOnce)
{
    analog(1, {INPUT_AIN_TYPE_SMOKE});
    ASSERT_EQ(rs485RailInit(s), 0);
    // A second call does nothing more: the timer count below stays at what the first call left.
    EXPECT_EQ(rs485RailInit(s), 0);  // one set-up, one timer
    EXPECT_EQ(timers.timers.size(), 3u);
    s.relays.num = 1;
    s.relays.pdu[0].hasInternalAts = 1;
    // The only PDU has an internal transfer switch that feeds no line.
    s.relays.pdu[0].internalAts.state.activeLine = ATS_ACTIVE_LINE_NONE;
    // Three passes with the switch unchanged, yet each rail's disable is logged only once.
    for (int pass = 0; pass < 3; ++pass) {
        settleAndPoll();
        rs485RailCheck(s);
    }
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 0");
    // gpio.148 is the RS-485 rail's control line (kRs485RailLine).
    EXPECT_EQ(sim.command("board get gpio.148"), "ok 0");
    EXPECT_EQ(logCount("(F) Disabling AINs 12V, caused by ATS output disable..."), 1);
    EXPECT_EQ(logCount("(F) Disabling RS-485 12V, caused by ATS output disable..."), 1);
    // Once a line is active again, the next pass switches both rails back on.
    s.relays.pdu[0].internalAts.state.activeLine = ATS_ACTIVE_LINE_A;
    settleAndPoll();
    rs485RailCheck(s);
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 1");
    EXPECT_EQ(sim.command("board get gpio.148"), "ok 1");
    rs485RailDeinit(s);
}

TEST_F(Inputs, RailCommandsAndUnknownCommands)
{
    analog(1, {INPUT_AIN_TYPE_FLOOD});
    ASSERT_EQ(rs485RailInit(s), 0);
    ASSERT_EQ(inputsQueueOpen(s), 0);
    ASSERT_EQ(inputsCmdBegin(), 0);
    // Code 7 is no command the service knows; it is taken and dropped without an action.
    InputsCommand unknown{7, 0, 0};
    mqd_t q = pdu::mqOpen(kInputsQueueName, O_WRONLY);
    ASSERT_EQ(pdu::mqSend(q, &unknown, sizeof unknown, 0), 0);
    const char tooShort[2] = {0, 0};  // no room for a code: not command 0
    ASSERT_EQ(pdu::mqSend(q, tooShort, sizeof tooShort, 0), 0);
    ASSERT_EQ(inputsAins12Vreboot(), 0);
    ASSERT_EQ(inputsSerial12vReboot(), 0);
    ASSERT_EQ(inputsAlarmQuit(), 0);
    // Five messages are queued: the unknown code, the short one and the three commands. Each take
    // handles one.
    for (int i = 0; i < 5; ++i) inputsCommandTake(s);  // one per pass
    EXPECT_EQ(logCount("Reset AIN 12V request received"), 1);
    EXPECT_EQ(logCount("Reset RS-485 12V request received"), 1);
    EXPECT_EQ(logCount("Alarm quit request received"), 1);
    // With no smoke alarm, an alarm quit leaves the rail alone.
    EXPECT_EQ(logCount("Smoke alarm active"), 0);
    EXPECT_EQ(sim.command("board get gpio.148"), "ok 0");
    // 5 s is kRailCommandRestartS; after it the RS-485 rail is back on.
    timers.advance(5);
    EXPECT_EQ(sim.command("board get gpio.148"), "ok 1");
    // The analog-input rail is on here as well, after its own five-second restart.
    EXPECT_EQ(sim.command("board get gpio.196"), "ok 1");
    pdu::mqClose(q);
    inputsCmdEnd();
    rs485RailDeinit(s);
}

// ---------------------------------------------------------------------------
// Digital inputs and HTS-1.

TEST_F(Inputs, DoorContactOpensAndCloses)
{
    // Input 0 is a normally closed door contact with trap, mail and monitoring. Input 1 is an
    // enabled counter with no name.
    InputsSettingsRecord c{};
    c.dinNumber = 2;
    std::strcpy(c.dins[0].name, "Rack door");
    c.dins[0].common.flags = kCommonEnabled | kCommonTrap | kCommonMail | kCommonMonitoring;
    c.dins[0].common.eGroup = PDU_GROUP_GUARD;
    c.dins[0].type = INPUT_DIN_TYPE_DOOR_NC;
    c.dins[1].type = INPUT_DIN_TYPE_COUNTER;
    c.dins[1].common.flags = kCommonEnabled;
    inputsSettingsApply(s, c);
    ASSERT_EQ(dinGroupInit(s, s.groups[GROUP_DIN], timing::kDinLines, timing::kDinOutLines), 0);
    EXPECT_EQ(sim.command("board get gpio.192.flag"), "ok 0");  // normally closed
    // gpio.195 is the output line paired with gpio.192 (kDinOutLines[0]).
    EXPECT_EQ(sim.command("board get gpio.195"), "ok 0");
    EXPECT_EQ(sim.command("board get gpio.193.flag"), "ok 1");
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(din(0).state, DIN_STATE_CLOSED);
    // Both input lines go high: the door opens, and the counter's status stays as it was.
    ASSERT_TRUE(sim.ok("board set gpio.192 1"));
    ASSERT_TRUE(sim.ok("board set gpio.193 1"));
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(din(0).status, PDU_STATUS_ALARM);
    EXPECT_EQ(din(0).state, DIN_STATE_OPEN);
    EXPECT_EQ(din(1).status, PDU_STATUS_NORMAL);  // a counter never changes
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, TRAP_DIN);
    // A digital input's trap text is the name, the old and new status, and the line level after a
    // comma.
    EXPECT_EQ(t[0].text, "Rack door:Normal -> Alarm,1");
    auto m = mails();
    ASSERT_EQ(m.size(), 1u);
    // The mail is sent because kCommonMail is set; its message adds the state's text after " - ".
    EXPECT_EQ(m[0], "{\"tag\":\"Inputs report\",\"msg\":\"Rack door:Normal -> Alarm,1 - Open\"}");
    EXPECT_EQ(logCount("(F) Rack door:Normal -> Alarm,1 - Open"), 1);

    InputsReport r;
    inputsReportBuild(s, &r);
    ASSERT_EQ(r.dinNumber, 2);
    EXPECT_STREQ(r.dins[0].common.name, "Rack door");
    EXPECT_EQ(r.dins[0].common.status, PDU_STATUS_ALARM);
    EXPECT_EQ(r.dins[0].common.group, PDU_GROUP_GUARD);
    EXPECT_EQ(r.dins[0].common.isMonitoring, 1);
    EXPECT_EQ(r.dins[0].common.uri, 200);
    EXPECT_EQ(r.dins[0].state, DIN_STATE_OPEN);
    EXPECT_EQ(r.dins[0].value.level, 1);
    EXPECT_STREQ(r.dins[1].common.name, "");  // the report keeps the name as set

    ASSERT_TRUE(sim.ok("board set gpio.192 0"));
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(din(0).state, DIN_STATE_CLOSED);
    // Closing again sends one trap for the change back, from Alarm to Normal.
    ASSERT_EQ(traps().size(), 1u);
    dinGroupDeinit(s, s.groups[GROUP_DIN]);
    // After the deinit the input is no longer set up.
    EXPECT_FALSE(din(0).setUp());
}

TEST_F(Inputs, Hts1Levels)
{
    // The last fixed argument acts as the band: level 2, set above 30, holds at 29.5 and drops to
    // 1 at 28.9; level 1 holds at 24.5 and drops to 0 at 24.0.
    auto level = [](int prev, float x) { return hts1LevelEvaluate(30, -100, 25, 10, 1, prev, x); };
    EXPECT_EQ(level(0, 30.5f), 2);
    EXPECT_EQ(level(2, 29.5f), 2);
    EXPECT_EQ(level(2, 28.9f), 1);
    EXPECT_EQ(level(1, 24.5f), 1);
    EXPECT_EQ(level(1, 24.0f), 0);
    // From level 2, a value below both bands drops straight to 0.
    EXPECT_EQ(level(2, 24.5f), 0);
    // The low side mirrors this: 9.5 raises the level to 1, 10.5 keeps it, and 11.0 clears it.
    EXPECT_EQ(level(0, 9.5f), 1);
    EXPECT_EQ(level(1, 10.5f), 1);
    EXPECT_EQ(level(1, 11.0f), 0);
    InputRuntime in;
    in.hts1 = Hts1Settings{30, -10, 25, 10, 80, 10, 60, 20, 1, 2};
    in.temperature = 22;
    // Humidity 85 gives an alarm; 65, below it, gives a warning.
    in.humidity = 85;
    hts1StateEvaluate(in);
    EXPECT_EQ(in.status, PDU_STATUS_ALARM);
    EXPECT_EQ(in.state, DIN_STATE_HTS1_ALARM);
    in.humidity = 65;
    hts1StateEvaluate(in);
    EXPECT_EQ(in.state, DIN_STATE_HTS1_WARNING);
    // 30 errors is kHts1LostAfter, so the sensor counts as lost whatever it read before.
    in.errors = 30;
    hts1StateEvaluate(in);
    EXPECT_EQ(in.state, DIN_STATE_LOST);
    EXPECT_EQ(in.tempLevel, 3);
}

TEST_F(Inputs, Hts1InItsHysteresisBandKeepsItsLevelAcrossASettingsChangeAndARestart)
{
    InputsSettingsRecord c{};
    c.dinNumber = 1;
    std::snprintf(c.dins[0].name, sizeof c.dins[0].name, "Climate");
    c.dins[0].type = INPUT_DIN_TYPE_HTS1;
    c.dins[0].common.flags = kCommonEnabled | kCommonTrap;
    c.dins[0].tail.hts1 = Hts1Settings{30, -10, 25, 10, 80, 10, 60, 20, 2, 2};
    // The driver's line as it gives a reading (its own filter is not at test here).
    auto poll = [&](const char* temp) {
        const std::string line = std::string("[{\"pinIn\":192,\"rh\":40.0,\"t\":") + temp +
            ",\"err\":\"ok\",\"ts\":1000,\"smn\":0,\"fmn\":0}]";
        hts1ProcRead(s, line.c_str());
        s.hts1.lastRead = timers.now;  // no driver read in this pass
        dinGroupPoll(s, s.groups[GROUP_DIN]);
    };
    inputsSettingsApply(s, c);
    ASSERT_EQ(dinGroupInit(s, s.groups[GROUP_DIN], timing::kDinLines, timing::kDinOutLines), 0);
    s.groups[GROUP_DIN].initialised = true;
    // 31 is above the high limit of 30, so the sensor goes to alarm.
    poll("31");
    ASSERT_EQ(din(0).status, PDU_STATUS_ALARM);
    ASSERT_EQ(traps().size(), 1u);
    poll("29");  // inside the alarm's band: still an alarm
    EXPECT_EQ(din(0).status, PDU_STATUS_ALARM);

    // Renamed in place, then a restart of the pass: the same sensor, the same reading.
    std::snprintf(c.dins[0].name, sizeof c.dins[0].name, "Rack climate");
    // A return of 1 means the settings were applied in place, without setting the group up again.
    ASSERT_EQ(inputsSettingsTryApply(s, c), 1);
    poll("29");
    EXPECT_EQ(din(0).status, PDU_STATUS_ALARM) << "in place";
    // A full teardown and set-up from the same settings; the sensor keeps its alarm level and
    // sends no new trap.
    inputsTeardown(s);
    inputsSettingsApply(s, c);
    inputsReinitRun(s);
    poll("29");
    EXPECT_FLOAT_EQ(din(0).temperature, 29.0f);
    EXPECT_EQ(din(0).status, PDU_STATUS_ALARM) << "after the restart";
    EXPECT_TRUE(traps().empty()) << "no level changed";

    // 27 is below the band, so the level drops and one trap is sent.
    poll("27");  // below the band: a real change, announced once
    EXPECT_EQ(din(0).status, PDU_STATUS_WARNING);
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text.rfind("Rack climate:Alarm -> Warning", 0), 0u) << t[0].text;
}

// An HTS-1 sensor shows no reading until its first good read: at a start,
// after a restart that recorded a level, and while it never answers; a
// settings change of another input keeps the reading shown.
TEST_F(Inputs, Hts1ShowsNoReadingBeforeItsFirstGoodRead)
{
    const char* kFailed = "[{\"pinIn\":192,\"rh\":0.0,\"t\":0.0,\"err\":\"no data\",\"ts\":0,\"smn\":0,\"fmn\":1}]";
    const char* kGood = "[{\"pinIn\":192,\"rh\":41.0,\"t\":22.5,\"err\":\"ok\",\"ts\":1000,\"smn\":1,\"fmn\":0}]";
    InputsSettingsRecord c{};
    c.dinNumber = 2;
    std::snprintf(c.dins[0].name, sizeof c.dins[0].name, "Climate");
    c.dins[0].type = INPUT_DIN_TYPE_HTS1;
    c.dins[0].common.flags = kCommonEnabled | kCommonTrap;
    hts1TemplateDefaults(&c.dins[0].tail.hts1);
    c.dins[1].type = INPUT_DIN_TYPE_DOOR_NC;
    c.dins[1].common.flags = kCommonEnabled;
    auto poll = [&](const char* line) {
        hts1ProcRead(s, line);
        s.hts1.lastRead = timers.now;  // no driver read in this pass
        dinGroupPoll(s, s.groups[GROUP_DIN]);
    };
    auto shown = [&]() {
        InputsReport r;
        inputsReportBuild(s, &r);
        char text[64];
        inputsDinMeasureGet(&r.dins[0], text, sizeof text, 0);
        return std::string(dinReportHasReading(&r.dins[0]) ? "read " : "none ") + text;
    };
    struct Case {
        const char* what;
        bool restarted;  // a process before it recorded the sensor's level
    } cases[] = {{"a start", false}, {"a restart", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        inputsTeardown(s);
        // The runtimes are cleared, so the only state that can carry over is the recorded history.
        for (InputRuntime& in : s.groups[GROUP_DIN].inputs) in = InputRuntime{};
        inputsSettingsApply(s, c);
        if (k.restarted) inputsHistoryTake(s);
        ASSERT_EQ(dinGroupInit(s, s.groups[GROUP_DIN], timing::kDinLines, timing::kDinOutLines), 0);
        s.groups[GROUP_DIN].initialised = true;
        EXPECT_EQ(shown(), "none ");
        // A failed read neither shows a reading nor changes the status.
        poll(kFailed);
        EXPECT_EQ(shown(), "none ");
        EXPECT_EQ(din(0).status, PDU_STATUS_NORMAL);
        poll(kGood);
        EXPECT_EQ(shown(), "read 22.5°C 41%");
        // Another input renamed: the same sensor, the same reading.
        InputsSettingsRecord renamed = c;
        std::snprintf(renamed.dins[1].name, sizeof renamed.dins[1].name, "Door");
        ASSERT_EQ(inputsSettingsTryApply(s, renamed), 1);
        EXPECT_EQ(shown(), "read 22.5°C 41%");
        EXPECT_TRUE(traps().empty()) << "nothing changed";
        // Records the sensor's level, which the restart case takes before its own set-up.
        inputsHistoryRecord(s);
    }
}

TEST_F(Inputs, Hts1SensorsThroughTheDriver)
{
    ASSERT_TRUE(sim.ok("board set hts1.192.temp 23.4"));
    ASSERT_TRUE(sim.ok("board set hts1.192.rh 41.2"));
    ASSERT_TRUE(sim.ok("board set hts1.193.mode missing"));
    InputsSettingsRecord c{};
    c.dinNumber = 2;
    for (int i = 0; i < 2; ++i) {
        std::snprintf(c.dins[i].name, sizeof c.dins[i].name, "Climate%d", i + 1);
        c.dins[i].type = INPUT_DIN_TYPE_HTS1;
        c.dins[i].common.flags = kCommonEnabled | kCommonTrap;
        hts1TemplateDefaults(&c.dins[i].tail.hts1);
    }
    inputsSettingsApply(s, c);
    ASSERT_EQ(dinGroupInit(s, s.groups[GROUP_DIN], timing::kDinLines, timing::kDinOutLines), 0);
    // The driver is loaded with both sensors' input lines and their paired output lines.
    EXPECT_EQ(sim.command("rhsensor status"), "ok loaded pinsIn=192,193 pinsOut=195,194 reads=0");
    EXPECT_EQ(sim.command("board get gpio.195"), "ok 1");
    // kHts1MaxSensors is 2, so the count stays at two.
    hts1SensorAdd(s, 200, 201);  // a third sensor is not taken
    EXPECT_EQ(s.hts1.count, 2);

    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_FLOAT_EQ(din(0).temperature, 23.4f);
    EXPECT_FLOAT_EQ(din(0).humidity, 41.2f);
    EXPECT_EQ(din(0).state, DIN_STATE_HTS1_NORMAL);
    EXPECT_GT(din(0).dataTimestamp, 0);
    // The first poll's read failed once for the missing sensor.
    EXPECT_EQ(s.hts1.slots[1].errors, 1);
    // Read at most once every 5 s.
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    // A second poll in the same second does not read the driver again: reads stays at 1.
    EXPECT_EQ(sim.command("rhsensor status"), "ok loaded pinsIn=192,193 pinsOut=195,194 reads=1");

    // The missing sensor is lost after 30 reads; a line that is not JSON counts one failed read.
    hts1ProcRead(s, "not json");
    EXPECT_EQ(s.hts1.slots[1].errors, 2);
    EXPECT_EQ(s.hts1.slots[0].errors, 1);
    // 27 more failures after the two so far make 29, still one short of lost.
    for (int i = 0; i < 27; ++i)
        hts1ProcRead(s, "[{\"pinIn\":193,\"rh\":0.0,\"t\": 0.0,\"err\":\"no data\",\"ts\":0,\"smn\":0,\"fmn\":9}]");
    EXPECT_EQ(s.hts1.slots[1].errors, 29);
    // Marks the sensor as just read, so this poll does not read the driver and adds no error.
    s.hts1.lastRead = timers.now;  // no driver read in this pass
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(din(1).status, PDU_STATUS_NORMAL);
    // The 30th failure reaches kHts1LostAfter, and the next poll reports the sensor as lost.
    hts1ProcRead(s, "[{\"pinIn\":193,\"rh\":0.0,\"t\": 0.0,\"err\":\"no data\",\"ts\":0,\"smn\":0,\"fmn\":9}]");
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(din(1).status, PDU_STATUS_ALARM);
    EXPECT_EQ(din(1).state, DIN_STATE_LOST);
    hts1ProcRead(s, "[]");  // no element of its own: nothing counted
    EXPECT_EQ(s.hts1.slots[1].errors, 30);
    // Each empty line adds a failure, but the count stops at kHts1ErrorCeiling (31) rather than
    // going to 35.
    for (int i = 0; i < 5; ++i) hts1ProcRead(s, "");
    EXPECT_EQ(s.hts1.slots[1].errors, timing::kHts1ErrorCeiling);
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].index, 1u);
    EXPECT_EQ(t[0].text, "Climate2:Normal -> Alarm,No connection");
    // Elements without their keys are ignored.
    hts1ProcRead(s, "[{\"pinIn\":192,\"rh\":50.0,\"err\":\"ok\"},{\"pinIn\":192,\"rh\":\"x\",\"t\":1,\"err\":\"ok\"}]");
    EXPECT_FLOAT_EQ(s.hts1.slots[0].humidity, 41.2f);

    // Statistics lines while switched on.
    ASSERT_EQ(pduPrivateFileWrite(PDU_HTS1_STAT_FLAG_PATH, "\n", 1), 0);
    ASSERT_EQ(pduPrivateFileWrite(PDU_HTS1_STAT_PERIOD_PATH, "10\n", 3), 0);
    inputsStatisticsSwitchRead(s);
    EXPECT_EQ(s.hts1.statisticsPeriod, 10u);
    EXPECT_EQ(logCount("HTS-1 statistic collection is enabled, period: 10"), 1);
    // Eleven seconds pass, more than the 10 s period, so the next poll writes a line for each
    // sensor.
    timers.advance(11);
    dinGroupPoll(s, s.groups[GROUP_DIN]);
    std::string line = readFile(PDU_HTS1_STAT_DIR "/hts1_stat_0.csv");
    EXPECT_NE(line.find(",2,0\n"), std::string::npos) << line;  // read just before
    EXPECT_FALSE(readFile(PDU_HTS1_STAT_DIR "/hts1_stat_1.csv").empty());

    // Disabling the first one (a full restart) loads the driver with the second alone.
    dinGroupDeinit(s, s.groups[GROUP_DIN]);
    EXPECT_EQ(sim.command("rhsensor status"), "ok unloaded");
    c.dins[0].common.flags = 0;
    inputsSettingsApply(s, c);
    ASSERT_EQ(dinGroupInit(s, s.groups[GROUP_DIN], timing::kDinLines, timing::kDinOutLines), 0);
    EXPECT_EQ(sim.command("rhsensor status"), "ok loaded pinsIn=193 pinsOut=194 reads=0");
}

// ---------------------------------------------------------------------------
// Hit detector, re-init, settings and the report.

TEST_F(Inputs, HitDetectorStartsWithoutAHitAndSeesAnEdge)
{
    ModelSettings model{};
    // Only a model with the accelerometer flag sets up the hit detector; the next test shows the
    // other case.
    model.flags = kModelHasAccelerometer;
    ASSERT_EQ(modelSettingsSave(&model), 0);
    InputsSettingsRecord c{};
    inputsConfigDefaults(&c, 0, 0);
    c.onboards[0].common.flags |= kCommonTrap | kCommonMail;
    inputsSettingsApply(s, c);
    ASSERT_EQ(onboardGroupInit(s, s.groups[GROUP_OB]), 0);
    EXPECT_EQ(sim.command("board get hit.active_level"), "ok 0");
    // Edge 2 is kHitEdgeFalling.
    EXPECT_EQ(sim.command("board get gpio.36.edge"), "ok 2");
    onboardGroupPoll(s, s.groups[GROUP_OB]);
    EXPECT_EQ(s.groups[GROUP_OB].inputs[0].status, PDU_STATUS_NORMAL);  // no hit at start
    EXPECT_TRUE(traps().empty());

    // The detector's thread counts the edges from its first wait on, which
    // it reaches in its own time: pulse until it has seen one.
    bool hit = false;
    // Up to 30 pulses, each followed by a wait of up to two seconds for the flag.
    for (int pulses = 0; pulses < 30 && !hit; ++pulses) {
        ASSERT_TRUE(sim.ok("board pulse 36"));
        for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(2));
             !hit && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hit = hitFlagGet(s);
        }
    }
    ASSERT_TRUE(hit);
    onboardGroupPoll(s, s.groups[GROUP_OB]);
    EXPECT_EQ(s.groups[GROUP_OB].inputs[0].state, OB_STATE_HIT);
    auto t = traps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, TRAP_HIT_DETECTOR);
    // The hit detector's trap carries no text.
    EXPECT_EQ(t[0].text, "");
    EXPECT_EQ(logCount(std::string("(F) Hit sensor: ") + inputsOnboardMessageGet(1, OB_STATE_HIT)), 1);
    EXPECT_EQ(mails().size(), 1u);
    // Back to normal after the hold and a wait without an edge: not announced.
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
         hitFlagGet(s) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    onboardGroupPoll(s, s.groups[GROUP_OB]);
    EXPECT_EQ(s.groups[GROUP_OB].inputs[0].status, PDU_STATUS_NORMAL);
    // The return to normal sends no trap.
    EXPECT_TRUE(traps().empty());
    onboardGroupDeinit(s, s.groups[GROUP_OB]);
}

TEST_F(Inputs, ModelWithoutAccelerometerDropsTheHitDetector)
{
    ModelSettings model{};
    ASSERT_EQ(modelSettingsSave(&model), 0);
    InputsSettingsRecord c{};
    inputsConfigDefaults(&c, 0, 0);
    inputsSettingsApply(s, c);
    ASSERT_EQ(onboardGroupInit(s, s.groups[GROUP_OB]), 0);
    InputsReport r;
    inputsReportBuild(s, &r);
    // Without the accelerometer flag, no onboard input is listed.
    EXPECT_EQ(r.obNumber, 0);
    EXPECT_EQ(r.dinNumber, 0);
    EXPECT_EQ(r.ainNumber, 0);
    // The report still gets its update time, even with no inputs listed.
    EXPECT_GT(r.lastTimeUpdated, 0);
}

TEST_F(Inputs, FailedSetUpIsTriedEverySecondThirtyTimes)
{
    ModelSettings model{};
    model.flags = kModelHasAccelerometer;
    ASSERT_EQ(modelSettingsSave(&model), 0);
    // With the detector absent, the onboard group's set-up fails while the digital group's
    // succeeds.
    ASSERT_TRUE(sim.ok("board set hit.present 0"));
    InputsSettingsRecord c{};
    inputsConfigDefaults(&c, 0, 0);
    inputsSettingsApply(s, c);
    inputsReinitRun(s);
    EXPECT_FALSE(s.groups[GROUP_OB].initialised);
    EXPECT_TRUE(s.groups[GROUP_DIN].initialised);
    // The failed group is tried again kReinitRetryS (1 s) later.
    EXPECT_EQ(s.reinitAt, timers.now + 1);
    EXPECT_EQ(logCount("Failed to initialize hit detector"), 1);
    // Forty seconds of checks, but the attempts stop at kReinitMaxAttempts.
    for (int i = 0; i < 40; ++i) {
        timers.advance(1);
        inputsReinitCheck(s);
    }
    EXPECT_EQ(s.groups[GROUP_OB].attempts, timing::kReinitMaxAttempts);
    // Thirty failures in all, the first one included; later checks make no further attempt.
    EXPECT_EQ(logCount("Failed to initialize hit detector"), 30);
    ASSERT_TRUE(sim.ok("board set hit.present 1"));
    s.groups[GROUP_OB].attempts = 0;  // the next outer pass
    inputsReinitRun(s);
    EXPECT_TRUE(s.groups[GROUP_OB].initialised);
    // -1 means no retry is pending.
    EXPECT_EQ(s.reinitAt, -1);
}

TEST_F(Inputs, SettingsAppliedInPlaceOrNot)
{
    // 3 mA on channel 5 leaves the smoke input normal.
    ASSERT_TRUE(sim.ok("board set ain.1.current 3"));
    analog(2, {INPUT_AIN_TYPE_SMOKE, INPUT_AIN_TYPE_FLOOD});
    settleAndPoll();
    InputsSettingsRecord c = settings;
    std::strcpy(c.ains[0].name, "Renamed");
    c.ains[0].common.eGroup = PDU_GROUP_GUARD;
    c.ains[0].common.flags |= kCommonMail;
    // Name, group and mail flag may change in place; the function returns 1.
    ASSERT_EQ(inputsSettingsTryApply(s, c), 1);
    EXPECT_STREQ(ain(0).name, "Renamed");
    EXPECT_TRUE(ain(0).setUp());
    // The current is cleared to be measured again, while the state is kept.
    EXPECT_EQ(ain(0).current, 0.0f);  // measured again
    EXPECT_EQ(ain(0).state, AIN_STATE_SMOKE_NORMAL);

    InputsSettingsRecord other = c;
    other.ains[1].type = INPUT_AIN_TYPE_NAMUR;
    // A type change cannot be applied in place: 0 is returned and nothing is applied, not even the
    // new name.
    EXPECT_EQ(inputsSettingsTryApply(s, other), 0);
    EXPECT_STREQ(ain(1).name, "Sensor2");  // nothing changed
    other = c;
    other.ains[1].common.flags = 0;
    // Nor can enabling or disabling an input, or a change in the number of inputs.
    EXPECT_EQ(inputsSettingsTryApply(s, other), 0);
    other = c;
    other.ainNumber = 1;
    EXPECT_EQ(inputsSettingsTryApply(s, other), 0);
    // The settings may list more inputs than the board has: those past its
    // two are not run, and a change of theirs applies in place.
    other = c;
    other.ainNumber = kInputsSettingsMaxAin;
    std::strcpy(other.ains[3].name, "Past the board");
    other.ains[3].common.flags = kCommonEnabled;
    ASSERT_EQ(inputsSettingsTryApply(s, other), 1);
    // The group keeps running kInputsMaxAin inputs, however many the settings list.
    EXPECT_EQ(s.groups[GROUP_AIN].count, static_cast<uint32_t>(kInputsMaxAin));
    EXPECT_STREQ(ain(0).name, "Renamed");
}

TEST_F(Inputs, ReportListsEnabledInputsPacked)
{
    // Only din 1 and ain 0 are enabled, so the report packs each of them into slot 0.
    InputsSettingsRecord c{};
    c.dinNumber = 2;
    c.ainNumber = 2;
    std::strcpy(c.dins[1].name, "Second");
    c.dins[1].common.flags = kCommonEnabled;
    std::strcpy(c.ains[0].name, "An input with a long name");
    c.ains[0].common.flags = kCommonEnabled;
    inputsSettingsApply(s, c);
    InputsReport r;
    inputsReportBuild(s, &r);
    EXPECT_EQ(r.obNumber, 0);
    ASSERT_EQ(r.dinNumber, 1);
    EXPECT_STREQ(r.dins[0].common.name, "Second");
    ASSERT_EQ(r.ainNumber, 1);
    // The report keeps the first 20 characters of a longer name.
    EXPECT_STREQ(r.ains[0].common.name, "An input with a long");

    ReportShmem segment;
    // Writes the report to shared memory and parses it back; the digital input must come back the
    // same, byte for byte.
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_INPUTS, &segment), 0);
    reportLockApiInit(REPORT_TYPE_INPUTS);
    ASSERT_EQ(inputsReportWrite(s, &segment), 0);
    InputsReport back;
    ASSERT_EQ(reportInputsParse(&segment, &back), 0);
    EXPECT_EQ(std::memcmp(&back.dins[0], &r.dins[0], sizeof r.dins[0]), 0);
    reportShmemDeinit(&segment);
}

}  // namespace
