// The guard pass on reports and a clock of the test's own: raising and
// latching, confirmation, grace, entrance delay, the alarm signal and its
// time, commands, the state file and the settings file checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "guard.h"
#include "pdu/files.h"
#include "pdu/info.h"
#include "pdu/inputscmd.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "sandbox_log.h"

using namespace guardd;

namespace {

// Reads the whole file byte for byte, so tests can compare the exact text the service wrote,
// including the trailing carriage return of the state file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test starts from empty settings and state directories and unlinked queues. The pass's clock
// and report hooks are bound to fixture members, so a test moves time by adding to now and changes
// sensors by editing inputs or extdev between passes.
class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing both trees keeps a guard.json or guard.st left by an earlier test from shaping
        // this one's settings or loaded state.
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::remove_all("/home/system/state");
        std::filesystem::create_directories("/home/system/settings/pdu");
        // Unlinked so that no message left over from an earlier test is read as a new command,
        // mail or inputs request.
        mq_unlink(kGuardQueueName);
        mq_unlink(kMailQueueName);
        mq_unlink(kInputsQueueName);
        // Opens the mail queue here, so that mails() can drain what the pass sends.
        ASSERT_EQ(pduSMTPBegin(), 0);
        InfoConfig info{};
        std::strcpy(info.name, "Rack7");
        // The name saved here is the one the pass puts into its texts, as in "PDU:Rack7 state
        // changed Normal -> Alarm".
        ASSERT_EQ(infoConfigSave(&info), 0);
        // The start value of now is nonzero, because the state's time fields use 0 for none.
        s.now = [this] { return now; };
        // Copied by value on each call, so a door() change takes effect on the next pass and not
        // before.
        s.inputsCopy = [this](InputsReport* r) {
            *r = inputs;
            return true;
        };
        s.extdevCopy = [this](ExtdevReport* r) {
            std::memcpy(r, &extdev, sizeof extdev);
            return true;
        };
        // logCount only counts text logged after this mark, so messages from an earlier test or an
        // earlier table case are not counted.
        logStart = sandbox::logMark();
    }
    void TearDown() override
    {
        // Closes both ends of the guard command queue and the mail queue that SetUp and start()
        // opened.
        pduGuardEnd();
        pduGuardServerEnd();
        pduSMTPEnd();
    }
    int logCount(const std::string& what)
    {
        std::string text = sandbox::logSynced().substr(logStart);
        int n = 0;
        // Each search restarts one character after the last hit, so overlapping hits count
        // separately: "aa" occurs twice in "aaa".
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::vector<std::string> mails()
    {
        std::vector<std::string> out;
        // One byte longer than a mail message. The loop collects messages until pduSMTPGet stops
        // returning 0.
        char buffer[kMailMessageSize + 1];
        while (pduSMTPGet(buffer, sizeof buffer, 0) == 0) out.push_back(buffer);
        return out;
    }
    void settings(bool armed, int delay = 30, int time = 60)
    {
        // Saved through the library and read back with guardConfigRead, the same call the service
        // makes at the start of each outer pass.
        GuardConfig c{(uint8_t)armed, 0, (uint16_t)delay, (uint16_t)time};
        ASSERT_EQ(guardConfigSave(&c), 0);
        ASSERT_EQ(guardConfigRead(s), 0);
    }
    void start(bool armed, int delay = 30, int time = 60)
    {
        // Mirrors startPass without the history take. guardServiceInit opens the command queue and
        // loads the state file, and pduGuardBegin opens the client end that the tests' commands go
        // through.
        settings(armed, delay, time);
        ASSERT_EQ(guardServiceInit(s), 0);
        ASSERT_EQ(pduGuardBegin(), 0);
    }
    // Digital input 1 of the inputs report in a group with a status.
    void door(PduStatus_t status, uint32_t group = PDU_GROUP_GUARD)
    {
        inputs.dinNumber = 1;
        inputs.dins[0].common.status = status;
        inputs.dins[0].common.group = group;
    }
    void pass(int n = 1)
    {
        // Mirrors the service's step, but without guardHistoryRecord. A report is built only when
        // the pass asks for one, and reportWrites counts those builds so that tests can check that
        // a change produced exactly one report.
        for (int i = 0; i < n; ++i) {
            guardPassRun(s);
            if (s.reportDue) {
                guardReportBuild(s, &report);
                ++reportWrites;
                s.reportDue = false;
            }
        }
    }

    GuardState s;
    int64_t now = 5000;
    InputsReport inputs{};
    ExtdevReport extdev{};
    GuardReport report{};
    int reportWrites = 0;
    size_t logStart = 0;
};

TEST_F(Guard, ArmedDoorRaisesTheAlarmUntilConfirmed)
{
    start(true);
    // With this queue present, the alarm confirmation's request to the inputs service is
    // delivered. The next test has no such queue and expects the failure to be logged instead.
    mqd_t inputsQueue = pdu::mqCreate(kInputsQueueName, kInputsQueueDepth, kInputsQueueMessageSize);
    door(PDU_STATUS_NORMAL);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
    door(PDU_STATUS_ALARM);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
    EXPECT_TRUE(s.alarmSignal);
    EXPECT_EQ(report.status, PDU_STATUS_ALARM);
    EXPECT_EQ(report.alarmIsOn, 1);
    EXPECT_EQ(report.guardIsOn, 1);
    EXPECT_EQ(logCount("(F) Guard group sensor has triggered"), 1);
    EXPECT_EQ(logCount("(F) PDU:Rack7 state changed Normal -> Alarm"), 1);
    EXPECT_EQ(logCount("(F) Signal activated"), 1);
    EXPECT_EQ(mails(),
              std::vector<std::string>{"{\"tag\":\"GUARD\",\"msg\":\"PDU:Rack7 state changed Normal -> Alarm\"}"});
    // The alarm state is stored as 2, and the file and directory modes are checked along with it.
    EXPECT_EQ(readFile(paths::kStateFile), "{\"s\":2}\r");
    struct stat st {};
    ASSERT_EQ(stat(paths::kStateFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(paths::kStateDir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    door(PDU_STATUS_NORMAL);
    // With no confirmation, the state stays at alarm while the door is closed.
    pass(5);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);  // latched
    ASSERT_EQ(pduGuardAlarmQuit("web"), 0);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
    EXPECT_FALSE(s.alarmSignal);
    EXPECT_EQ(report.status, PDU_STATUS_NORMAL);
    EXPECT_EQ(report.statusPrev, PDU_STATUS_ALARM);
    EXPECT_EQ(logCount("Receive command: 1"), 1);
    EXPECT_EQ(logCount("(F) Received alarm confirmation command"), 1);
    // acsApiBegin is never called in this fixture, so the confirmation's request to acsd fails,
    // and that failure is logged once.
    EXPECT_EQ(logCount("acsAlarmQuit failed"), 1);
    EXPECT_EQ(logCount("(F) Alarm disabled"), 1);
    char buffer[kInputsQueueMessageSize];
    // The request reaches the inputs queue as a 12-byte message whose first byte is the command.
    ASSERT_EQ(pdu::mqReceive(inputsQueue, buffer, sizeof buffer, 0), 12);
    EXPECT_EQ(buffer[0], INPUTS_CMD_ALARM_QUIT);
    EXPECT_EQ(readFile(paths::kStateFile), "{\"s\":0}\r");
    pdu::mqClose(inputsQueue);

    // A restart takes the saved state back.
    door(PDU_STATUS_ALARM);
    pass();
    // Holds only a clock, as a new process would, to show that the alarm saved in the last pass is
    // read back from the state file.
    GuardState again;
    again.now = s.now;
    ASSERT_EQ(guardStateLoad(again), 0);
    EXPECT_EQ(again.globalState, PDU_STATUS_ALARM);
}

TEST_F(Guard, ConfirmationWhileOpenWaitsThenLapses)
{
    start(true);
    door(PDU_STATUS_ALARM);
    pass();
    ASSERT_EQ(pduGuardAlarmQuit("cli"), 0);
    // The confirmation is received, but it cannot lower the state while the contact still reports
    // alarm. It stays pending until the contact closes.
    pass(3);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);  // still held up by the contact
    EXPECT_EQ(logCount("Unable to open inputs command queue for alarm quit"), 1);
    door(PDU_STATUS_NORMAL);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);  // the pending confirmation used up

    door(PDU_STATUS_ALARM);
    pass();
    ASSERT_EQ(pduGuardAlarmQuit("cli"), 0);
    pass();
    // At 61 s after the confirmation, one second past kConfirmationPendingS, the pending
    // confirmation lapses. Closing the door afterwards therefore leaves the alarm latched.
    now += timing::kConfirmationPendingS + 1;
    pass();
    door(PDU_STATUS_NORMAL);
    pass(3);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);  // it lapsed while the contact was open
}

TEST_F(Guard, GroupsDecideWhoRaisesTheState)
{
    struct Case {
        bool armed;
        uint32_t group;
        PduStatus_t status;
        PduStatus_t want;
    } cases[] = {
        {false, PDU_GROUP_GUARD, PDU_STATUS_ALARM, PDU_STATUS_NORMAL},
        {false, PDU_GROUP_24H, PDU_STATUS_ALARM, PDU_STATUS_ALARM},
        {true, PDU_GROUP_INFO, PDU_STATUS_ALARM, PDU_STATUS_NORMAL},
        {true, PDU_GROUP_24H, PDU_STATUS_WARNING, PDU_STATUS_WARNING},
        {true, PDU_GROUP_GUARD, PDU_STATUS_WARNING, PDU_STATUS_WARNING},
    };
    // Each case runs on a fresh GuardState, so no latched state carries over. The results show
    // that a disarmed guard ignores the guard group, that the 24h group raises the state either
    // way, and that the info group never raises it.
    for (const Case& k : cases) {
        GuardState g;
        g.now = s.now;
        g.inputsCopy = s.inputsCopy;
        g.armed = k.armed;
        door(k.status, k.group);
        guardPassRun(g);
        EXPECT_EQ(g.globalState, k.want) << k.armed << " " << k.group << " " << k.status;
    }
    // From 2 a warning does not lower the state to 1.
    start(true);
    door(PDU_STATUS_ALARM, PDU_GROUP_24H);
    pass();
    door(PDU_STATUS_WARNING, PDU_GROUP_24H);
    pass(3);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
}

TEST_F(Guard, EntranceDelayRunsThenAlarms)
{
    start(true, 30);
    door(PDU_STATUS_ALARM, PDU_GROUP_ENTRANCE);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
    EXPECT_EQ(report.entranceTriggered, 1);
    EXPECT_EQ(logCount("(F) Entrance group sensor has triggered"), 1);
    // A pass exactly 30 s after the trigger is still within the delay. The pass one second later
    // finds the delay expired and raises the alarm.
    now += 30;
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);  // not past the deadline yet
    now += 1;
    pass();
    EXPECT_EQ(logCount("(F) Entrance group sensor expired"), 1);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
    EXPECT_EQ(report.entranceTriggered, 0);
}

TEST_F(Guard, DisarmedDuringTheDelayNoAlarmButTheExpiryIsLogged)
{
    start(true, 30);
    door(PDU_STATUS_ALARM, PDU_GROUP_ENTRANCE);
    pass();
    // Disarming during the delay prevents the alarm, but the delay still runs out and its expiry
    // is logged.
    settings(false);
    now += 31;
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
    EXPECT_EQ(logCount("(F) Entrance group sensor expired"), 1);
}

TEST_F(Guard, DisarmingReturnsToNormalWithinTenPasses)
{
    start(true);
    door(PDU_STATUS_ALARM);
    pass();
    ASSERT_EQ(s.globalState, PDU_STATUS_ALARM);
    door(PDU_STATUS_NORMAL);
    pass(3);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
    // Reading settings that disarm the guard starts the grace countdown, and within those ten
    // passes the state falls back to normal without a confirmation.
    settings(false);
    EXPECT_EQ(s.graceCountdown, timing::kGraceCountdownPasses);
    pass(10);
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
    EXPECT_FALSE(s.alarmSignal);
}

TEST_F(Guard, AlarmTimeEndsTheSignalUntilTheStateWasNormal)
{
    start(true, 30, 60);
    door(PDU_STATUS_ALARM);
    pass();
    int writes = reportWrites;
    // With an alarm time of 60 s, the signal is still on 60 s after the alarm and off at 61 s,
    // while the state stays at alarm.
    now += 60;
    pass();
    EXPECT_TRUE(s.alarmSignal);
    now += 1;
    pass();
    EXPECT_FALSE(s.alarmSignal);
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
    EXPECT_EQ(report.alarmIsOn, 0);  // the report follows the signal at once
    EXPECT_EQ(reportWrites, writes + 1);
    now += 600;
    pass(3);
    EXPECT_FALSE(s.alarmSignal);
    door(PDU_STATUS_NORMAL);
    // Only after a confirmation has brought the state back to normal can a new alarm switch the
    // signal on again.
    ASSERT_EQ(pduGuardAlarmQuit("web"), 0);
    pass();
    door(PDU_STATUS_ALARM);
    pass();
    EXPECT_TRUE(s.alarmSignal);
}

TEST_F(Guard, ASettingsReloadNeitherAnnouncesTheAlarmAgainNorRestartsItsTime)
{
    start(true, 30, 60);
    door(PDU_STATUS_ALARM);
    pass();
    ASSERT_TRUE(s.alarmSignal);
    // Repeats what the service does on a settings change: it ends the server queue, reads the
    // settings and runs guardServiceInit again. The state comes back from the state file, and the
    // signal and its end are kept in memory.
    auto reload = [this] {
        pduGuardServerEnd();
        settings(true, 30, 60);
        ASSERT_EQ(guardServiceInit(s), 0);
        s.reportDue = true;
        pass();
    };
    now += 30;
    reload();
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM) << "from the state file";
    EXPECT_TRUE(s.alarmSignal);
    EXPECT_EQ(report.alarmIsOn, 1);
    // After 30 s before the reload and 31 s after it, 61 s have passed since the alarm, which is
    // beyond its 60 s.
    now += 31;  // the alarm time counts from the alarm, not from the reload
    pass();
    EXPECT_FALSE(s.alarmSignal);
    reload();
    pass(3);
    EXPECT_FALSE(s.alarmSignal) << "its time ran out: off until the state was normal";
    // Over the two reloads, each announcement appears only once.
    EXPECT_EQ(logCount("(F) Signal activated"), 1);
    EXPECT_EQ(logCount("(F) Alarm enabled"), 1);
    EXPECT_EQ(logCount("(F) Alarm disabled"), 1);
    EXPECT_EQ(logCount("state changed"), 1);
}

TEST_F(Guard, TestOverrideDrivesTheSignalAndTheReport)
{
    start(false);
    pass();
    int writes = reportWrites;
    ASSERT_EQ(pduGuardAlarmTestOn(), 0);
    pass();
    EXPECT_TRUE(s.alarmSignal);
    EXPECT_EQ(report.alarmIsOn, 1);
    EXPECT_EQ(reportWrites, writes + 1);
    // While the override is on, the signal stays on even though the state is normal.
    pass(3);  // the rule leaves the signal alone while the override is on
    EXPECT_TRUE(s.alarmSignal);
    ASSERT_EQ(pduGuardAlarmTestOff(), 0);
    pass();
    EXPECT_EQ(report.alarmIsOn, 0);
    ASSERT_EQ(pduGuardAlarmTestOn(), 0);
    pass();
    // Ending the override hands the signal back to the rule, and with a normal state the rule
    // switches it off.
    ASSERT_EQ(pduGuardAlarmTestQuit(), 0);
    pass();
    EXPECT_FALSE(s.alarmSignal);  // handed back to the rule: the state is normal
    EXPECT_EQ(report.alarmIsOn, 0);
    EXPECT_EQ(logCount("(F) Signal activated"), 2);
    EXPECT_EQ(logCount("(F) Signal deactivated"), 1);
    EXPECT_EQ(logCount("Received alarm override disable command"), 1);
}

TEST_F(Guard, ExpanderAndDoorHubInputsCount)
{
    start(false);
    extdev.num = 2;
    ExtdevReportEntry& exp = extdev.device[0];
    exp.type = DEVICE_TYPE_EXPANDER;
    // The device is in the info group, but its input is in the 24h group, and that input's group
    // is the one that raises the state.
    exp.group = PDU_GROUP_INFO;
    exp.part.expander.model = EXPANDER_MODEL_EXMIX14;
    uint8_t* p = exp.part.raw;
    p[200] = 1;  // one analog input
    uint32_t status = PDU_STATUS_WARNING, group = PDU_GROUP_24H;
    std::memcpy(p + 204 + 24, &status, 4);
    std::memcpy(p + 204 + 28, &group, 4);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_WARNING);
    EXPECT_EQ(logCount("Received new alarm from extdev service = Warning"), 1);

    ExtdevReportEntry& hub = extdev.device[1];
    hub.type = DEVICE_TYPE_DOORHUB;
    hub.group = PDU_GROUP_INFO;
    uint8_t* h = hub.part.raw;
    h[112 + 64] = 1;  // the second sensor slot in use
    status = PDU_STATUS_ALARM;
    std::memcpy(h + 112 + 64 + 4 + 24, &status, 4);
    std::memcpy(h + 112 + 64 + 4 + 28, &group, 4);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_ALARM);
    // With both inputs cleared, a confirmation brings the state back to normal.
    h[112 + 64] = 0;  // a slot not in use counts for nothing
    p[200] = 0;
    ASSERT_EQ(pduGuardAlarmQuit("web"), 0);
    pass();
    EXPECT_EQ(s.globalState, PDU_STATUS_NORMAL);
}

TEST_F(Guard, SettingsFileChecks)
{
    const std::string path = PDU_GUARD_CONFIG_PATH;
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"{\"enabled\":true,\"alarm\":{\"delay\":30,\"time\":60},\"note\":\"a note that makes the file longer than it "
         "may be\"}",
         "too large ("},
        {"{\"enabled\":1,\"alarm\":{\"delay\":30,\"time\":60}}", "Configuration format incorrect"},
        {"{\"enabled\":true,\"alarm\":{\"delay\":\"30\",\"time\":60}}", "Configuration format incorrect"},
        {"not json", "Configuration format incorrect"},
    };
    for (const Case& k : cases) {
        unlink(path.c_str());
        std::ofstream(path) << k.text;
        // Sets the guard to armed with odd values, so the test can see the defaults replace them
        // while no settings have been taken yet.
        s.armed = true;
        s.settingsTaken = false;  // as at the start
        s.entranceDelay = 1;
        s.alarmTime = 2;
        EXPECT_EQ(guardConfigRead(s), -1) << k.text;
        EXPECT_EQ(logCount(k.says), 1) << k.says;
        // A file it can't use never stops the service: the defaults stand.
        EXPECT_EQ(logCount("not used, using the defaults"), 1) << k.text;
        EXPECT_FALSE(s.armed) << k.text;
        EXPECT_EQ(s.entranceDelay, 30) << k.text;
        EXPECT_EQ(s.alarmTime, 60) << k.text;
        logStart = sandbox::logMark();
    }
    // Pads the 45-character JSON with spaces to exactly 100 bytes, a size that is accepted, and
    // its values are taken.
    std::ofstream(path) << std::string(100 - 45, ' ') << "{\"enabled\":true,\"alarm\":{\"delay\":7,\"time\":9}}";
    ASSERT_EQ(readFile(path).size(), 100u);
    EXPECT_EQ(guardConfigRead(s), 0);
    EXPECT_TRUE(s.armed);
    EXPECT_EQ(s.entranceDelay, 7);
    EXPECT_EQ(s.alarmTime, 9);
    // Broken later (a reload): an armed guard stays as it is.
    for (const Case& k : cases) {
        std::ofstream(path) << k.text;
        logStart = sandbox::logMark();
        EXPECT_EQ(guardConfigRead(s), -1) << k.text;
        EXPECT_EQ(logCount("not used, keeping the current ones"), 1) << k.text;
        EXPECT_TRUE(s.armed) << k.text;
        EXPECT_EQ(s.entranceDelay, 7) << k.text;
        EXPECT_EQ(s.alarmTime, 9) << k.text;
    }
    // No file (a reset removed it): the library's defaults, disarmed, and the
    // grace period of a disarming.
    unlink(path.c_str());
    EXPECT_EQ(guardConfigRead(s), 0);
    EXPECT_FALSE(s.armed);
    EXPECT_EQ(s.entranceDelay, 30);
    EXPECT_EQ(s.alarmTime, 60);
    EXPECT_EQ(s.graceCountdown, timing::kGraceCountdownPasses);
    EXPECT_EQ(logCount("not found, using the defaults"), 1);

    // A bad state file starts from normal.
    mkdir(paths::kStateDir, 0755);
    // A state file without the s key is rejected when the state is loaded.
    std::ofstream(paths::kStateFile) << "{\"x\":2}";
    EXPECT_EQ(guardStateLoad(s), -1);
    EXPECT_EQ(logCount("No s-tag in alarm state file"), 1);
}

}  // namespace
