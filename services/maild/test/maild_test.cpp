// maild's mail logic with a fake SMTP session: the retry without
// authentication and its log lines, recipient slots, notifications, the
// state file, the status report and the message text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pdu/files.h"
#include "maild.h"
#include "pdu/info.h"
#include "pdu/smtp.h"
#include "sandbox_log.h"

using namespace maild;

namespace {

// Reads the whole file in binary mode, so the test can compare line endings exactly; a file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Searching again from i + 1 also counts overlapping matches: "aa" in "aaa" counts 2.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) {
        ++n;
    }
    return n;
}

// Before each test, SetUp rewrites the settings folder from scratch: the SMTP settings have one
// real recipient in slot 0 and "undefined" in slot 1, and the device information holds a name and
// a room.
class Mail : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removing the whole tree first means no settings file left by an earlier test can leak
        // into this one; the pdu subfolder has to exist before the saves below.
        std::filesystem::remove_all("/home/system/settings");
        std::filesystem::create_directories("/home/system/settings/pdu");
        SmtpConfig c;
        smtpConfigDefaultsGet(&c);
        std::strcpy(c.server, "192.0.2.1");
        std::strcpy(c.user, "pdu@example.com");
        std::strcpy(c.password, "s3cret");
        std::strcpy(c.address[0], "ops@example.com");
        std::strcpy(c.address[1], "undefined");
        ASSERT_EQ(smtpConfigSave(&c), 0);
        InfoConfig info{};
        std::strcpy(info.name, "Rack7");
        std::strcpy(info.address, "Room 2");
        ASSERT_EQ(infoConfigSave(&info), 0);
        // Marks where the log ends now, so that newLog returns only the lines this test produced.
        logStart = sandbox::logMark();
    }

    // Lines logged since the test began.
    std::string newLog() { return sandbox::logSynced().substr(logStart); }

    // Builds fakes for every outside effect of the Mailer, and each fake records into the
    // fixture's fields. send stores every message it is handed and returns the next queued
    // outcome. When no outcomes are left, it returns a full success, so a test only queues the
    // failures and the turns around them.
    Hooks hooks()
    {
        Hooks h;
        h.send = [this](const SmtpMessage& m) {
            sessions.push_back(m);
            SmtpOutcome out;
            if (!outcomes.empty()) {
                out = outcomes.front();
                outcomes.pop_front();
            } else {
                out.stepsPassed = SMTP_STEP_COUNT;
                out.sent = true;
            }
            return out;
        };
        // Adds the requested seconds instead of sleeping; the status report test expects the 10
        // seconds of kStatusReportWaitS here.
        h.wait = [this](int s) { waited += s; };
        h.addressLine = [] { return std::string("10.0.0.5"); };
        h.timeLine = [] { return std::string("System time: 01/02/25 10:00\n"); };
        h.rebootText = [] { return std::string("Unable to acquire watchdogfile"); };
        // Returns -1 when nothing is queued. strncpy copies at most size - 1 bytes, so the
        // buffer's last byte is never written.
        h.take = [this](char* buffer, size_t size) {
            if (queue.empty()) {
                return -1;
            }
            std::strncpy(buffer, queue.front().c_str(), size - 1);
            queue.pop_front();
            return 0;
        };
        return h;
    }

    // An outcome that got through `step` steps and carries `error`; every other field keeps its
    // default.
    static SmtpOutcome failedAt(int step, const char* error)
    {
        SmtpOutcome o;
        o.stepsPassed = step;
        o.error = error;
        return o;
    }

    size_t logStart = 0;
    std::deque<SmtpMessage> sessions;
    std::deque<SmtpOutcome> outcomes;
    std::deque<std::string> queue;
    int waited = 0;
};

// Each mail gets two sessions: the first fails at AUTH and the second goes out without
// authentication. The refusal happens twice, yet only one log line is expected for it, and the
// password must never reach the log.
TEST_F(Mail, RefusedAuthRetriesWithoutItAndLogsTheFailureOnce)
{
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    // Four outcomes feed two mails, one refusal and one success each.
    outcomes = {failedAt(SMTP_STEP_AUTH, "Login denied"), SmtpOutcome{4, true, ""},
                failedAt(SMTP_STEP_AUTH, "Login denied"), SmtpOutcome{4, true, ""}};
    EXPECT_TRUE(m.send("Inputs report", "DIN1 open"));
    EXPECT_TRUE(m.send("Inputs report", "DIN1 closed"));
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_TRUE(sessions[0].authenticate);
    EXPECT_FALSE(sessions[1].authenticate);
    EXPECT_EQ(sessions[0].user, "pdu@example.com");
    EXPECT_EQ(sessions[0].password, "s3cret");
    const std::string log = newLog();
    EXPECT_EQ(countOf(log, "Can't authorization on 192.0.2.1 - Login denied with SMTP_AUTH_PLAIN"), 1u) << log;
    EXPECT_EQ(countOf(log, "Send email for Inputs report"), 2u);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Three mails, traced: a fails to connect on both attempts and logs both; b connects on attempt 1;
// c fails again. Attempt 1 logs again because it succeeded in between, while attempt 2 stays
// silent. That gives three connect lines and two "Can't send" lines, for a and c.
TEST_F(Mail, StepLinesComeBackAfterTheStepSucceeded)
{
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    outcomes = {failedAt(0, "Couldn't connect"), failedAt(0, "Couldn't connect"),  // both attempts
                SmtpOutcome{4, true, ""},                                          // connects again
                failedAt(0, "Couldn't connect"), failedAt(0, "Couldn't connect")};
    EXPECT_FALSE(m.send("GUARD", "a"));
    EXPECT_TRUE(m.send("GUARD", "b"));
    EXPECT_FALSE(m.send("GUARD", "c"));
    const std::string log = newLog();
    // Attempt 1's line after its success since; attempt 2 never got past it.
    EXPECT_EQ(countOf(log, "Can't connect to 192.0.2.1 - Couldn't connect"), 3u) << log;
    EXPECT_EQ(countOf(log, "Can't send email for GUARD"), 2u);
}

// One mail fails at the recipient step on both attempts. The first failure line names the address,
// and the second names the display name "User".
TEST_F(Mail, RecipientStepsNameTheAddressThenTheDisplayName)
{
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    outcomes = {failedAt(SMTP_STEP_TO, "RCPT failed: 550"), failedAt(SMTP_STEP_TO, "RCPT failed: 550")};
    EXPECT_FALSE(m.send("GUARD", "x"));
    const std::string log = newLog();
    EXPECT_NE(log.find("Can't add address send to ops@example.com - RCPT failed: 550"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't add address send to User - RCPT failed: 550"), std::string::npos);
}

// With slot 0 "undefined" and slot 1 set, exactly one session goes out, to slot 1. Its text is the
// address line, the time line, an empty line, and then the message.
TEST_F(Mail, SlotsUndefinedOrEmptyAreSkipped)
{
    SmtpConfig c;
    smtpConfigLoad(&c);
    std::strcpy(c.address[0], "undefined");
    std::strcpy(c.address[1], "second@example.com");
    ASSERT_EQ(smtpConfigSave(&c), 0);
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    EXPECT_TRUE(m.send("Extdev report", "lost"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].toAddress, "second@example.com");
    EXPECT_EQ(sessions[0].toName, "User");
    EXPECT_EQ(sessions[0].fromName, "GEN2:Rack7:Room 2:#0");
    EXPECT_EQ(sessions[0].text, "10.0.0.5\nSystem time: 01/02/25 10:00\n\nlost");
}

// Parse results per case: 1 for an object with string tag and msg, 0 for valid JSON without both
// strings (an array included), and -1 for text that is not JSON, the empty string included.
TEST_F(Mail, NotificationsFromTheQueue)
{
    struct Case {
        const char* text;
        int parsed;
        const char* tag;
    } cases[] = {
        {"{\"tag\":\"Inputs report\",\"msg\":\"DIN1\"}", 1, "Inputs report"},
        {"{\"tag\":\"x\"}", 0, nullptr},
        {"{\"msg\":\"x\"}", 0, nullptr},
        {"{\"tag\":1,\"msg\":\"x\"}", 0, nullptr},
        {"not json", -1, nullptr},
        {"", -1, nullptr},
        {"[1,2]", 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string tag, msg, error;
        EXPECT_EQ(mailNotificationParse(c.text, &tag, &msg, &error), c.parsed) << c.text;
        if (c.tag) {
            EXPECT_EQ(tag, c.tag);
        }
    }
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    // Only the text that is not JSON logs "Invalid json format". JSON missing "msg" sends nothing
    // and logs no such line; only the third item leads to a session.
    queue = {"not json", "{\"tag\":\"x\"}", "{\"tag\":\"GUARD\",\"msg\":\"Alarm\"}"};
    m.queueTake();
    m.queueTake();
    EXPECT_TRUE(sessions.empty());
    m.queueTake();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].subject, "GUARD");
    const std::string log = newLog();
    EXPECT_NE(log.find("Invalid json format: not json"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "Invalid json format"), 1u);
}

TEST_F(Mail, StateFileLines)
{
    // The state file is maild's own, in the private runtime folder.
    ASSERT_TRUE(pduPrivateDirReady(PDU_PRIVATE_RUN_DIR));
    // A separate file in the same folder keeps the service's own state file untouched.
    const std::string path = PDU_PRIVATE_RUN_DIR "/maild-test-state.txt";
    struct Case {
        const char* text;  // null: no file
        uint8_t report, works;
    } cases[] = {
        {nullptr, 1, 1}, {"", 1, 1}, {"0\n", 0, 1}, {"0\n0\n\n", 0, 0}, {"1\n0\n", 1, 0}, {"0\n1\n\n", 0, 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        if (c.text) {
            std::ofstream(path) << c.text;
        }
        StateFile s = stateFileRead(path.c_str());
        EXPECT_EQ(s.sendStatusReport, c.report) << (c.text ? c.text : "(none)");
        EXPECT_EQ(s.mailWorks, c.works) << (c.text ? c.text : "(none)");
    }
    // The file is written as two lines followed by an empty line, the same form that reads back in
    // the last case.
    stateFileWrite(path.c_str(), StateFile{0, 1});
    EXPECT_EQ(readFile(path), "0\n1\n\n");
    stateFileWrite(path.c_str(), StateFile{1, 1});
    EXPECT_EQ(readFile(path), "1\n1\n\n");
}

// statusReport waits through the wait hook before it sends. Its body uses CRLF line ends and shows
// zero counts in this setup. For an absent device, rebootCauseText gives the same text the hook
// returns.
TEST_F(Mail, StatusReportWaitsAndReportsTheCounts)
{
    Mailer m(hooks());
    m.configLoad("/tmp/none");
    EXPECT_TRUE(m.statusReport());
    EXPECT_EQ(waited, 10);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].subject, "Status report");
    EXPECT_NE(sessions[0].text.find("Reboot case: Unable to acquire watchdogfile\r\nMAC:         "), std::string::npos);
    EXPECT_NE(sessions[0].text.find("MDU connected:    0\r\nRelay channels (without cpdu and mdu):   0 \r\n"),
              std::string::npos);
    EXPECT_EQ(rebootCauseText("/dev/no-watchdog"), "Unable to acquire watchdogfile");
}

// Header values must stay on one line. The CRLF in the subject turns into spaces, so no separate
// Bcc header appears, and the quotes in the display name are escaped. Bare LF in the body becomes
// CRLF, and the lone "." line is kept as it stands.
TEST_F(Mail, MessageTextKeepsHeadersWhole)
{
    SmtpMessage msg;
    msg.fromName = "GEN2:Rack \"7\":Room:#3";
    msg.fromAddress = "pdu@example.com";
    msg.toName = "User";
    msg.toAddress = "ops@example.com";
    msg.subject = "Inputs report\r\nBcc: evil@example.com";
    msg.text = "10.0.0.5\nSystem time: x\n\nline\n.\nend";
    const std::string text = smtpMessageText(msg, 0);
    EXPECT_NE(text.find("From: \"GEN2:Rack \\\"7\\\":Room:#3\" <pdu@example.com>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("To: \"User\" <ops@example.com>\r\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: Inputs report  Bcc: evil@example.com\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\n10.0.0.5\r\nSystem time: x\r\n\r\nline\r\n.\r\nend\r\n"), std::string::npos);
    // Non-ASCII text switches the subject to a base64 encoded-word and the body to base64 transfer
    // encoding.
    msg.subject = "Отчёт";
    msg.text = "Дверь открыта";
    const std::string utf = smtpMessageText(msg, 0);
    EXPECT_NE(utf.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(utf.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
}

// Every mail names itself (RFC 5322, 3.6.4) on the controller's host name.
TEST_F(Mail, MessageIdIsUniqueOnTheHostName)
{
    // The host keeps only the characters allowed in the ID: "bad host<>" becomes "badhost". A host
    // that is only dots, empty or null falls back to "pdu".
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {{"pdu-rack7", "@pdu-rack7>"},
                 {"rack7.example.com", "@rack7.example.com>"},
                 {"bad host<>", "@badhost>"},
                 {"..", "@pdu>"},
                 {"", "@pdu>"},
                 {nullptr, "@pdu>"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host ? k.host : "(none)");
        const std::string id = smtpMessageId(k.host, 1700000000);
        ASSERT_GT(id.size(), std::strlen(k.domain) + 1);
        EXPECT_EQ(id.front(), '<');
        EXPECT_EQ(id.substr(id.size() - std::strlen(k.domain)), k.domain);
        // Between the opening '<' and the closing '>' there is no space, CR, LF, quote,
        // parenthesis or angle bracket.
        EXPECT_EQ(id.find_first_of(" \r\n\"()<>", 1), id.size() - 1) << id;
    }
    // The same host and the same time still give two different IDs.
    EXPECT_NE(smtpMessageId("h", 1), smtpMessageId("h", 1));
    SmtpMessage msg;
    msg.toAddress = "ops@example.com";
    msg.messageId = smtpMessageId("pdu-rack7", 0);
    const std::string text = smtpMessageText(msg, 0);
    EXPECT_NE(text.find("\r\nMessage-ID: " + msg.messageId + "\r\n"), std::string::npos) << text;
}

// Saving creates the settings file with mode 0600. A key left out reads as its default, port 25
// here, and the log shows "password set" instead of the password.
TEST_F(Mail, SettingsFileIsPrivateAndTheLogHidesThePassword)
{
    struct stat st {};
    ASSERT_EQ(stat(PDU_SMTP_SETTINGS_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SmtpConfig c;
    ASSERT_EQ(smtpConfigLoad(&c), 0);
    EXPECT_STREQ(c.password, "s3cret");
    EXPECT_EQ(c.port, 25);
    smtpConfigLog(&c);
    const std::string log = newLog();
    EXPECT_NE(log.find("password set"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    // Missing keys read as their defaults; a port out of range is refused.
    std::ofstream(PDU_SMTP_SETTINGS_PATH) << "{\"server\":\"mail\",\"ssl\":true}";
    ASSERT_EQ(smtpConfigLoad(&c), 0);
    EXPECT_STREQ(c.server, "mail");
    EXPECT_TRUE(c.ssl);
    EXPECT_EQ(c.port, 25);
    // Port 70000 makes the load fail, and the server field comes back empty, not holding the
    // previous value.
    std::ofstream(PDU_SMTP_SETTINGS_PATH) << "{\"server\":\"mail\",\"port\":70000}";
    EXPECT_NE(smtpConfigLoad(&c), 0);
    EXPECT_STREQ(c.server, "");
}

}  // namespace
