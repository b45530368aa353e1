// Settings and channels of the monitoring services: guard and ping-watchdog
// settings, the guard and input command queues, the status-LED client and
// access-log lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/inputscmd.h"
#include "pdu/ipc.h"
#include "pdu/log.h"
#include "pdu/pingwdg.h"
#include "pdu/statled.h"
#include "sandbox_log.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// Each test starts with an empty settings folder, so any load before a save finds no file.
class MonitoringSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all("/home/system/settings/pdu");
        std::filesystem::create_directories("/home/system/settings/pdu");
    }
};

TEST_F(MonitoringSettings, GuardFileFormDefaultsAndBadFiles)
{
    GuardConfig c{};
    // With no file, the load fills in the defaults (off, delay 30, time 60) and returns
    // PDU_FILE_DEFAULTS. It writes nothing, as the next check shows.
    ASSERT_EQ(guardConfigLoad(&c), PDU_FILE_DEFAULTS);
    EXPECT_EQ(c.enable, 0);
    EXPECT_EQ(c.delayS, 30);
    EXPECT_EQ(c.timeS, 60);
    EXPECT_FALSE(pdu_file_exist(PDU_GUARD_CONFIG_PATH));

    c.enable = 1;
    // 65535 in both fields gives the longest text the saved form can take, so the size check below
    // covers the largest record.
    c.delayS = 65535;
    c.timeS = 65535;
    ASSERT_EQ(guardConfigSave(&c), 0);
    std::string text = readAll(PDU_GUARD_CONFIG_PATH);
    EXPECT_EQ(text, "{\"enabled\":true,\"alarm\":{\"delay\":65535,\"time\":65535}}");
    EXPECT_LE((long)text.size(), kGuardConfigMaxBytes);  // the largest record guardd may have to read
    GuardConfig back{};
    ASSERT_EQ(guardConfigLoad(&back), 0);
    // The record read back must equal the saved one byte for byte.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);

    // Each text breaks one rule: "enabled" as a number, no "alarm", an "alarm" without "time", an
    // array where an object is needed, and unfinished JSON.
    const char* bad[] = {"{\"enabled\":1,\"alarm\":{\"delay\":1,\"time\":1}}", "{\"enabled\":true}",
                         "{\"enabled\":true,\"alarm\":{\"delay\":1}}", "[]", "{"};
    for (const char* t : bad) {
        writeRaw(PDU_GUARD_CONFIG_PATH, t);
        GuardConfig g{};
        // A failed load returns nonzero and leaves the defaults in the record, such as delay 30.
        // The bad file's text stays as it was.
        EXPECT_NE(guardConfigLoad(&g), 0) << t;
        EXPECT_EQ(g.delayS, 30) << t;
        EXPECT_EQ(readAll(PDU_GUARD_CONFIG_PATH), t);
    }
    // Out-of-range numbers are held to the record's fields.
    writeRaw(PDU_GUARD_CONFIG_PATH, "{\"enabled\":false,\"alarm\":{\"delay\":-5,\"time\":70000}}");
    // The load still succeeds with out-of-range numbers: -5 becomes 0 and 70000 becomes 65535.
    ASSERT_EQ(guardConfigLoad(&c), 0);
    EXPECT_EQ(c.delayS, 0);
    EXPECT_EQ(c.timeS, 65535);
}

TEST_F(MonitoringSettings, PingWatchdogFileForm)
{
    PingwdgConfig p{};
    // The ping-watchdog defaults are off, a poll period of 10 and 3 tries.
    ASSERT_EQ(pingwdgConfigLoad(&p), PDU_FILE_DEFAULTS);
    EXPECT_EQ(p.enable, 0);
    EXPECT_EQ(p.poll_period, 10);
    EXPECT_EQ(p.poll_tries, 3);
    std::strcpy(p.server, "10.0.0.2");
    p.enable = 1;
    p.poll_period = 1;
    p.poll_tries = 255;
    ASSERT_EQ(pingwdgConfigSave(&p), 0);
    EXPECT_EQ(readAll(PDU_PINGWDG_CONFIG_PATH),
              "{\"enable\":true,\"server\":\"10.0.0.2\",\"poll_period\":1,\"poll_tries\":255}");
    PingwdgConfig q{};
    ASSERT_EQ(pingwdgConfigLoad(&q), 0);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
    // A server given as a number fails with PDU_FILE_BAD_CONTENT, and the record keeps its default
    // enable of 0.
    writeRaw(PDU_PINGWDG_CONFIG_PATH, "{\"enable\":true,\"server\":5,\"poll_period\":1,\"poll_tries\":1}");
    EXPECT_EQ(pingwdgConfigLoad(&q), PDU_FILE_BAD_CONTENT);
    EXPECT_EQ(q.enable, 0);
}

TEST(GuardQueue, ClientNeedsGuarddsQueueAndCommandsArriveInOrder)
{
    // With no queue at the name, every client call fails until the server side makes it.
    mq_unlink(kGuardQueueName);
    EXPECT_NE(pduGuardBegin(), 0);  // guardd has not made it
    EXPECT_NE(pduGuardAlarmQuit("web"), 0);
    uint32_t code = 0;
    EXPECT_NE(pduGuardRequestGet(&code), 0);

    // The server must begin first: the client only opens a queue that already exists.
    ASSERT_EQ(pduGuardServerBegin(), 0);
    ASSERT_EQ(pduGuardBegin(), 0);
    EXPECT_EQ(pduGuardAlarmQuit("web"), 0);
    EXPECT_EQ(pduGuardAlarmTestOn(), 0);
    EXPECT_EQ(pduGuardAlarmTestOff(), 0);
    EXPECT_EQ(pduGuardAlarmTestQuit(), 0);
    char source[32];
    // Commands come out in sending order. The quit carries its source string, and the three test
    // commands follow with codes 2, 3 and 4.
    ASSERT_EQ(pduGuardRequestGet(&code, source, sizeof source), 0);
    EXPECT_EQ(code, GUARD_CMD_ALARM_QUIT);
    EXPECT_STREQ(source, "web");
    for (uint32_t want : {2u, 3u, 4u}) {
        ASSERT_EQ(pduGuardRequestGet(&code), 0);
        EXPECT_EQ(code, want);
    }
    // Receiving from an empty queue fails at once instead of blocking.
    EXPECT_NE(pduGuardRequestGet(&code), 0);  // empty: no wait
    // kGuardQueueDepth sends fill the queue, so the one after them is refused instead of waiting.
    for (int i = 0; i < kGuardQueueDepth; ++i) EXPECT_EQ(pduGuardAlarmTestQuit(), 0);
    EXPECT_NE(pduGuardAlarmTestQuit(), 0);  // full: refused at once
    pduGuardEnd();
    pduGuardServerEnd();

    // A queue of other messages left by someone else is made again by guardd.
    mq_unlink(kGuardQueueName);
    // This queue has depth 2 and messages of 8 bytes, unlike guardd's own. Server begin still
    // gives a queue that carries the "cli" quit whole.
    mqd_t other = pdu::mqCreate(kGuardQueueName, 2, 8);
    ASSERT_NE(other, (mqd_t)-1);
    pdu::mqClose(other);
    ASSERT_EQ(pduGuardServerBegin(), 0);
    ASSERT_EQ(pduGuardBegin(), 0);
    EXPECT_EQ(pduGuardAlarmQuit("cli"), 0);
    ASSERT_EQ(pduGuardRequestGet(&code, source, sizeof source), 0);
    EXPECT_STREQ(source, "cli");
    pduGuardEnd();
    pduGuardServerEnd();
}

TEST(GuardQueue, EnablingAllowedFollowsTheGuardReport)
{
    // Enabling is allowed (1) while no guard report exists. A report in ALARM gives 0, and NORMAL
    // gives 1 again.
    EXPECT_EQ(pduGuardCheckEnablingAllowed(), 1);  // no report yet
    ReportShmem writer;
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_GUARD, &writer), 0);
    reportLockApiInit(REPORT_TYPE_GUARD);
    GuardReport r{};
    r.status = PDU_STATUS_ALARM;
    ASSERT_EQ(reportCopyIn(&writer, &r, sizeof r), 0);
    EXPECT_EQ(pduGuardCheckEnablingAllowed(), 0);
    r.status = PDU_STATUS_NORMAL;
    ASSERT_EQ(reportCopyIn(&writer, &r, sizeof r), 0);
    EXPECT_EQ(pduGuardCheckEnablingAllowed(), 1);
    reportShmemDeinit(&writer);
}

TEST(InputsQueue, CommandsOfTwelveBytes)
{
    mq_unlink(kInputsQueueName);
    // The client cannot begin while no queue exists at its name.
    EXPECT_NE(inputsCmdBegin(), 0);
    // The test makes the queue itself with the service's depth and size, and reads what the client
    // sends.
    mqd_t server = pdu::mqCreate(kInputsQueueName, kInputsQueueDepth, kInputsQueueMessageSize);
    ASSERT_NE(server, (mqd_t)-1);
    ASSERT_EQ(inputsCmdBegin(), 0);
    EXPECT_EQ(inputsAins12Vreboot(), 0);
    EXPECT_EQ(inputsSerial12vReboot(), 0);
    EXPECT_EQ(inputsAlarmQuit(), 0);
    for (uint32_t want : {0u, 1u, 2u}) {
        char buffer[kInputsQueueMessageSize];
        // The buffer holds kInputsQueueMessageSize bytes, yet each message is exactly
        // sizeof(InputsCommand).
        ASSERT_EQ(pdu::mqReceive(server, buffer, sizeof buffer, 0), (ssize_t)sizeof(InputsCommand));
        InputsCommand c{};
        std::memcpy(&c, buffer, sizeof c);
        // The codes are 0, 1 and 2 in calling order, and each message carries the sender's pid.
        EXPECT_EQ(c.cmd, want);
        EXPECT_EQ(c.senderPid, getpid());
    }
    inputsCmdEnd();
    // After inputsCmdEnd, sending fails.
    EXPECT_NE(inputsAlarmQuit(), 0);
    pdu::mqClose(server);
}

TEST(StatledClient, OneRequestOf53BytesPerNotice)
{
    // Binding the statled socket path lets the test receive the client's datagrams.
    int server = pdu::dgramServerBind(PDU_STATLED_SOCKET_PATH);
    ASSERT_GE(server, 0);
    EXPECT_NE(statledServUserSet(0, STATLED_SERV_USER_LOGIN, "admin"), 0);  // not begun
    ASSERT_EQ(statledApiBegin(), 0);
    const std::string longName(70, 'u');
    // The 70-character name arrives cut to 50 characters.
    EXPECT_EQ(statledServUserSet(1, STATLED_SERV_USER_LOGIN, longName.c_str()), 0);
    EXPECT_EQ(statledServUserSet(0, STATLED_SERV_USER_LOGOUT, "admin"), 0);
    StatLedRequest r{};
    // Even with 10 bytes of spare room, the receive returns exactly sizeof r, so each notice is
    // one datagram of a request's size.
    ASSERT_EQ(pdu::dgramReceive(server, &r, sizeof r + 10, 1000), (ssize_t)sizeof r);
    EXPECT_EQ(r.lanIdx, 1);
    // LOGIN sets on to 1, and LOGOUT sets it to 0.
    EXPECT_EQ(r.on, 1);
    EXPECT_EQ(std::string(r.user), std::string(50, 'u'));
    ASSERT_EQ(pdu::dgramReceive(server, &r, sizeof r, 1000), (ssize_t)sizeof r);
    EXPECT_EQ(r.on, 0);
    EXPECT_STREQ(r.user, "admin");
    pdu::dgramClose(server, PDU_STATLED_SOCKET_PATH);
    // Without ledd a notice fails at once, never waits.
    EXPECT_NE(statledServUserSet(0, STATLED_SERV_USER_LOGIN, "admin"), 0);
    statledApiEnd();
}

TEST(AccessLog, LinesCarryTheirTagInTheAccessFacility)
{
    acs_log(LOG_INFO, "[INPUTS]", "%s %s", "(F)", "Lock:Normal -> Alarm, Value:5.0");
    // The line must show facility local1 at info level, the tag with this process's pid in
    // brackets, and then the formatted text.
    std::string want = "local1.info [INPUTS][" + std::to_string(getpid()) + "]: (F) Lock:Normal -> Alarm, Value:5.0";
    std::string text = sandbox::logSynced();
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
