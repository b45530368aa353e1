// The production server's client against sim/prodserver (a network sandbox:
// the factory's default address is unreachable in it).
#include <gtest/gtest.h>

#include <cJSON.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pdusim/testkit.h"
#include "prodserver_kit.h"
#include "selfcheck/selfcheck.h"
#include "selfcheck/vaserver.h"

namespace {

// The top-level keys of a logged request, in their order.
std::vector<std::string> keysOf(const std::string& json)
{
    std::vector<std::string> keys;
    // An unparseable text gives a null root, so the loop does not run and the result is empty;
    // cJSON keeps an object's members in text order, which makes the order comparable.
    cJSON* root = cJSON_Parse(json.c_str());
    for (const cJSON* item = root ? root->child : nullptr; item; item = item->next) {
        keys.push_back(item->string);
    }
    cJSON_Delete(root);
    return keys;
}

using Keys = std::vector<std::string>;

// Each test gets its own prodserver::Server; SetUp bounds the client's receive timeout by
// pdusim::testkit::boundMs(300) so that silent or cut-short answers fail within it.
class VaServerTest : public ::testing::Test {
protected:
    void SetUp() override { vaServerReceiveTimeoutSet(pdusim::testkit::boundMs(300)); }
    void TearDown() override
    {
        // Disconnecting first matters when an assertion ended a test while connected: the client
        // holds one connection at a time and would refuse the next connect.
        vaServerDisconnect();
        vaServerReceiveTimeoutSet(0);
    }

    // A run of slots 3 (failed with 46) and 11 (passed).
    static void run(SelftestConfig* c)
    {
        *c = SelftestConfig{};
        // Only slots 3 and 11 get a name and run function from selftestTable; the other slots stay
        // zeroed from SelftestConfig{}, and the report checked below holds exactly these two.
        for (int i : {3, 11}) {
            std::snprintf(c->slots[i].name, sizeof c->slots[i].name, "%s", selftestTable[i].name);
            c->slots[i].run = selftestTable[i].run;
        }
        // Slot 11 keeps result 0, reported as error 0 with res true; 46 gives res false and is the
        // one code in the error label's failed_tests.
        c->slots[3].result = 46;
    }

    prodserver::Server server;
};

TEST_F(VaServerTest, RequestsCarryTheirKeysInOrder)
{
    SelftestConfig c;
    run(&c);
    ASSERT_EQ(vaServerConnect(), 0);
    ASSERT_EQ(vaClientSendTestsResults("M1", c.slots, 7), 0);
    // One byte past kVaAnswerMax is reserved and zeroed, so an answer of the full size still ends
    // in a terminator.
    char answer[kVaAnswerMax + 1] = {};
    ASSERT_EQ(vaServerGetAnswer(answer, kVaAnswerMax), 0);
    EXPECT_EQ(vaReportAnswerParse(answer, nullptr), VaAnswerCheck::Ok) << answer;
    EXPECT_EQ(vaClientPrintErrorLabel(c.slots, 7), 0);
    EXPECT_EQ(vaClientPrintDateLabel(), 0);
    EXPECT_EQ(vaClientPrintProductLabel("M1", "02:50:44:55:00:01", 1000001, 7), 0);
    int32_t ppm = 0;
    // The default server answers a millisecond time above 1600000000000 and a precision of 20 ppm.
    EXPECT_GT(vaClientGetTime(&ppm), 1600000000000LL);
    EXPECT_EQ(ppm, 20);
    ASSERT_EQ(vaServerDisconnect(), 0);

    // The server logs each request body, one per call above in call order: report, error label,
    // date label, product label, time.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(keysOf(requests[0]), (Keys{"test_report", "gen3", "model", "cpuid", "operator", "sw_rev", "hw_rev"}));
    // The expected text runs from the array's opening bracket to its closing one, so the report
    // lists only these two slots, in slot order.
    EXPECT_NE(requests[0].find(R"("test_report":[{"name":"RS-485 #1","error":46,"res":false},)"
                               R"({"name":"AUTONOMOUS RTC","error":0,"res":true}])"),
              std::string::npos)
        << requests[0];
    EXPECT_EQ(keysOf(requests[1]), (Keys{"print_label", "gen3", "failed_tests", "operator"}));
    EXPECT_NE(requests[1].find(R"("failed_tests":[{"code":46}])"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[2], R"({"print_label":true,"print_date":true})");
    EXPECT_EQ(keysOf(requests[3]), (Keys{"print_label", "gen3", "mac", "model", "cpuid", "serial", "operator"}));
    EXPECT_EQ(requests[4], R"({"get_date":true})");
}

TEST_F(VaServerTest, AnswersTheClientRefuses)
{
    // Each: the answers file, and whether a date label and a time request succeed.
    const struct {
        const char* answers;
        bool label;
        bool time;
        // Set only for the refused connection, where vaServerConnect may fail or succeed depending
        // on when the reset arrives.
        bool reset = false;  // the server resets the connection, perhaps before connect() has told
    } cases[] = {
        {R"({"split": true})", true, true},  // one answer over two segments
        {R"({"success": false})", false, true},
        {R"({"raw": "not json at all"})", false, false},
        {R"({"raw": "{\"success\":true"})", false, false},  // cut short, then silent
        {R"({"silence": true})", false, false},
        {R"({"answer": {"time_ms": "soon"}})", false, false},
        {R"({"answer": [1, 2]})", false, false},
        {R"({"refuse": true})", false, false, true},
    };
    // Each request gets a fresh connection, so a failed date label cannot spoil the time request;
    // the success-false case shows the time request does not need success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        server.answers(c.answers);
        bool connected = vaServerConnect() == 0;
        ASSERT_TRUE(connected || c.reset);
        // The && skips the request when connect failed, so a refused connection counts as a failed
        // label.
        EXPECT_EQ(connected && vaClientPrintDateLabel() == 0, c.label);
        vaServerDisconnect();
        connected = vaServerConnect() == 0;
        ASSERT_TRUE(connected || c.reset);
        EXPECT_EQ(connected && vaClientGetTime(nullptr) > 0, c.time);
        vaServerDisconnect();
    }
}

TEST_F(VaServerTest, TimeAnswers)
{
    // The time key sets the answer to time requests: time_ms comes back unchanged while ppm stays
    // at the default 20.
    server.answers(R"({"time": {"answer": {"time_ms": 1700000000123}}})");
    ASSERT_EQ(vaServerConnect(), 0);
    int32_t ppm = 0;
    EXPECT_EQ(vaClientGetTime(&ppm), 1700000000123LL);
    EXPECT_EQ(ppm, 20);
    vaServerDisconnect();

    // The server answers from its own clock moved back 86400000 ms with 500 ppm, so t must lie
    // within 60000 ms of the client's clock minus that offset.
    server.answers(R"({"split": true, "precision_ppm": 500, "time_offset_ms": -86400000})");
    ASSERT_EQ(vaServerConnect(), 0);
    const int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t t = vaClientGetTime(&ppm);
    EXPECT_EQ(ppm, 500);
    EXPECT_LT(t, before - 86400000 + 60000);
    EXPECT_GT(t, before - 86400000 - 60000);
}

TEST_F(VaServerTest, ConnectionRules)
{
    EXPECT_EQ(vaServerDisconnect(), -1);
    ASSERT_EQ(vaServerConnect(), 0);
    EXPECT_EQ(vaServerConnect(), -1);  // one connection at a time
    EXPECT_EQ(vaServerDisconnect(), 0);
    EXPECT_EQ(vaClientPrintDateLabel(), -1);  // not connected
    // Null slots give 0 with no connection, unlike the date label just above.
    EXPECT_EQ(vaClientSendTestsResults("M1", nullptr, 1), 0);
    EXPECT_EQ(vaClientPrintErrorLabel(nullptr, 1), 0);
    EXPECT_EQ(server_connect(nullptr, 1), -1);
    // 300 is not a valid IPv4 octet, so the address is refused.
    EXPECT_EQ(server_connect("300.1.2.3", 3006), -1);

    // A server that is gone, or a file that names none: the factory's default
    // address, unreachable here.
    server.stop();
    EXPECT_EQ(vaServerConnect(), -1);
    for (const char* settings : {"", "{\"server_ip\":\"127.0.0.1\"}", "not json"}) {
        std::ofstream(prodserver::Server::kSettings) << settings;
        EXPECT_EQ(vaServerConnect(), -1) << settings;
    }
}

// mac must be six colon-separated hex pairs in either case, serial an integer from 1 to
// 2147483647; a non-string mac2 leaves mac2 empty, while a bad mac2 string rejects the answer.
TEST(VaAnswers, ReportAnswersChecked)
{
    const struct {
        const char* text;
        VaAnswerCheck check;
        const char* mac2;
    } cases[] = {
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":1000001,"mac2":"02:50:44:55:00:02"})", VaAnswerCheck::Ok,
         "02:50:44:55:00:02"},
        {R"({"success":true,"mac":"0A:bC:44:55:00:01","serial":2147483647})", VaAnswerCheck::Ok, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":1,"mac2":7})", VaAnswerCheck::Ok, ""},
        {"", VaAnswerCheck::NotJson, ""},
        {"<html>", VaAnswerCheck::NotJson, ""},
        {R"({"success":false,"mac":"02:50:44:55:00:01","serial":1})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"serial":1})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01\"; reboot; echo \"","serial":1})", VaAnswerCheck::Wrong, ""},
        {R"x({"success":true,"mac":"$(reboot)","serial":1})x", VaAnswerCheck::Wrong, ""},
        {R"x({"success":true,"mac":"02:50:44:55:00:01:","serial":1})x", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02-50-44-55-00-01","serial":1})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:0g","serial":1})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":1,"mac2":"x; reboot"})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":0})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":-5})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":2147483648})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":1.5})", VaAnswerCheck::Wrong, ""},
        {R"({"success":true,"mac":"02:50:44:55:00:01","serial":"12"})", VaAnswerCheck::Wrong, ""},
    };
    for (const auto& c : cases) {
        // Zeroed, so a mac2 the parser does not fill reads as the empty string.
        VaReportAnswer a{};
        EXPECT_EQ(vaReportAnswerParse(c.text, &a), c.check) << c.text;
        if (c.check == VaAnswerCheck::Ok) {
            EXPECT_STREQ(a.mac2, c.mac2) << c.text;
            EXPECT_GE(a.serial, 1);
        }
    }
}

TEST(VaAnswers, ObjectEndsWhereItsBracesClose)
{
    // Leading whitespace is skipped; braces inside strings do not count, nor does an escaped quote
    // end one. The second case is 3 bytes of whitespace plus 18 of object: 21.
    const struct {
        const char* bytes;
        VaObjectScanner::State state;
        size_t used;  // bytes taken up to the decision
    } cases[] = {
        {R"({"a":1}xyz)", VaObjectScanner::State::Complete, 7},
        {" \r\n{\"a\":{\"b\":[1,{}]}}", VaObjectScanner::State::Complete, 21},
        {R"({"a":"}{\"}"} )", VaObjectScanner::State::Complete, 13},
        {R"({"a":"\\"})", VaObjectScanner::State::Complete, 10},
        {R"({"a":)", VaObjectScanner::State::More, 5},
        {"[1]", VaObjectScanner::State::NotObject, 1},
        {"ok", VaObjectScanner::State::NotObject, 1},
    };
    for (const auto& c : cases) {
        VaObjectScanner s;
        size_t used = 0;
        // Feeding stops at the end of the text or once the state leaves More, so used counts bytes
        // up to the decision: 7 for the first case, xyz unread.
        for (const char* p = c.bytes; *p && s.state() == VaObjectScanner::State::More; ++p) {
            s.feed(*p);
            ++used;
        }
        EXPECT_EQ(s.state(), c.state) << c.bytes;
        EXPECT_EQ(used, c.used) << c.bytes;
    }
}

}  // namespace
