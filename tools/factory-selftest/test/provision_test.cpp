// Stage 2's provisioning and the labels after a failed run, against
// sim/prodserver, the boot-loader environment's stand-ins and pdusim's EEPROM
// (a network sandbox: the factory's default address is unreachable there).
#include <gtest/gtest.h>

#include <cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "factory.h"
#include "pdusim/testkit.h"
#include "prodserver_kit.h"
#include "selfcheck/vaserver.h"

using pdusim::testkit::Simulator;

namespace {

// The simulated board starts with serial "1", so the success test's read-back of 4242 shows
// provisioning wrote the EEPROM.
const char* kScenario = R"({"lines": [], "board": {"eeprom.serial": "1"}})";
// A settings file that a successful run removes and that every failed run must leave in place;
// SetUp recreates it for each test.
const char* kChanged = "/home/system/settings/pdu/snmp.json";
// The success test expects this file unchanged after provisioning, so the settings reset may not
// touch it.
const char* kSshd = "/home/system/settings/ssh/sshd_config";

// Runs a shell command and collects its whole standard output in 256-byte reads. If popen fails,
// the result is empty, and the exit status is never looked at.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

// A missing file reads as an empty string. The find(...) == npos checks on the call log rely on
// this when nothing was logged.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

// Top-level member names in document order. Tests compare them with a fixed list, so the order of
// members in a request matters. Input that does not parse gives an empty list.
std::vector<std::string> keysOf(const std::string& json)
{
    std::vector<std::string> keys;
    cJSON* root = cJSON_Parse(json.c_str());
    for (const cJSON* item = root ? root->child : nullptr; item; item = item->next) {
        keys.push_back(item->string);
    }
    cJSON_Delete(root);
    return keys;
}

using Keys = std::vector<std::string>;

class ProvisionTest : public ::testing::Test {
protected:
    // Puts the device in the state a stage-2 run leaves behind: no leftover call log, failure
    // switch or address files, both markers and the changed settings present. It also records the
    // current boot-loader addresses so expectUntouched can compare against them.
    void SetUp() override
    {
        // Reset to 0 in TearDown. The silence case depends on the client giving up on a server
        // that never answers.
        vaServerReceiveTimeoutSet(pdusim::testkit::boundMs(300));
        // While this file exists, the serialnumber call fails. Only the marker-restoring test
        // creates it.
        std::remove("/run/sandbox/serialnumber.fail");
        // The call log accumulates across runs, so it is cleared here and each test sees only its
        // own calls.
        std::remove("/run/sandbox/standins.log");
        std::remove(PDU_TMP_MAC);
        std::remove(PDU_TMP_MAC2);
        std::system("mkdir -p /home/system/settings/pdu /home/system/settings/ssh");
        std::ofstream(kChanged) << R"({"changed":true})";
        std::ofstream(kSshd) << "PermitRootLogin no\n";
        std::ofstream("/home/testing");
        std::ofstream("/home/stage2_passed");
        // Kept with the trailing newline that fw_printenv prints, in the same form env() returns
        // later.
        ethaddr0 = env("ethaddr");
        eth1addr0 = env("eth1addr");
        // Stage 2's run: the autonomous clock only, passed.
        config = SelftestConfig{};
        // Model M1 and operator 9 appear verbatim in the requests the success test checks.
        std::snprintf(config.model, sizeof config.model, "M1");
        config.stage = 2;
        config.waitHours = 24;
        config.operatorNumber = 9;
        // Stage 2 with only the autonomous clock; the success test expects exactly that one entry
        // in the report.
        ASSERT_EQ(selftestConfigLoad(&config), 0);
    }
    void TearDown() override { vaServerReceiveTimeoutSet(0); }

    // The printed value keeps its newline, which is why the expectations end in "\n".
    static std::string env(const char* name) { return run(std::string("fw_printenv -n ") + name); }

    // provision() with its printed text.
    int provisionRun(std::string* out)
    {
        testing::internal::CaptureStdout();
        const int rc = provision(config);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }

    // Nothing of the identity was written and the settings were left alone.
    void expectUntouched()
    {
        EXPECT_EQ(env("ethaddr"), ethaddr0);
        EXPECT_EQ(env("eth1addr"), eth1addr0);
        EXPECT_FALSE(exists(PDU_TMP_MAC));
        // No serial number was attempted, even one that failed.
        EXPECT_EQ(readFile("/run/sandbox/standins.log").find("serialnumber"), std::string::npos);
        EXPECT_TRUE(exists(kChanged));
        EXPECT_TRUE(exists("/home/testing"));
        EXPECT_TRUE(exists("/home/stage2_passed"));
    }

    // Where a successful run leaves each address followed by a newline; the second file exists
    // only when a second address was given.
    static constexpr const char* PDU_TMP_MAC = "/tmp/mac";
    static constexpr const char* PDU_TMP_MAC2 = "/tmp/mac2";
    // sim and server are built fresh for each test, before SetUp runs. Their answers and logged
    // requests therefore never carry over between tests.
    Simulator sim{kScenario};
    prodserver::Server server;
    SelftestConfig config{};
    std::string ethaddr0, eth1addr0;
};

TEST_F(ProvisionTest, ProvisionsTheController)
{
    // The two addresses differ in letter case. The checks below show each one is stored exactly as
    // received.
    server.answers(R"({"report": {"split": true, "mac": "02:50:44:AA:00:10", "mac2": "02:50:44:aa:00:11",
                                  "serial": 4242}})");
    std::string out;
    ASSERT_EQ(provisionRun(&out), 0) << out;
    EXPECT_NE(out.find("Идет настройка контроллера... Не отключайте питание!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MAC-адрес: 02:50:44:AA:00:10\nСерийный номер: 4242\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Этикетка распечатана\n"), std::string::npos) << out;

    EXPECT_EQ(env("ethaddr"), "02:50:44:AA:00:10\n");
    EXPECT_EQ(env("eth1addr"), "02:50:44:aa:00:11\n");
    EXPECT_EQ(readFile(PDU_TMP_MAC), "02:50:44:AA:00:10\n");
    EXPECT_EQ(readFile(PDU_TMP_MAC2), "02:50:44:aa:00:11\n");
    // The serial reaches the simulated EEPROM, replacing the "1" from kScenario.
    EXPECT_EQ(sim.command("board get eeprom.serial"), "ok 4242");
    const std::string calls = readFile("/run/sandbox/standins.log");
    EXPECT_NE(calls.find("fw_setenv ethaddr 02:50:44:AA:00:10\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("serialnumber set 4242\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("test.sh\n"), std::string::npos) << calls;

    // Success clears both markers and the changed settings, but sshd_config is kept as it was.
    EXPECT_FALSE(exists(kChanged));  // back at its default
    EXPECT_EQ(readFile(kSshd), "PermitRootLogin no\n");
    EXPECT_FALSE(exists("/home/testing"));
    EXPECT_FALSE(exists("/home/stage2_passed"));

    const auto requests = server.requests();
    // Exactly two requests, the report first and the label second, each with its members in a
    // fixed order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(keysOf(requests[0]), (Keys{"test_report", "gen3", "model", "cpuid", "operator", "sw_rev", "hw_rev"}));
    EXPECT_NE(requests[0].find(R"("test_report":[{"name":"AUTONOMOUS RTC","error":0,"res":true}])"), std::string::npos)
        << requests[0];
    // The label carries only the first address, and the serial as a JSON number rather than text.
    EXPECT_EQ(keysOf(requests[1]), (Keys{"print_label", "gen3", "mac", "model", "cpuid", "serial", "operator"}));
    EXPECT_NE(requests[1].find(R"("mac":"02:50:44:AA:00:10","model":"M1")"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find(R"("serial":4242,"operator":9})"), std::string::npos) << requests[1];
}

// The first address expected here is not in the answer, so it comes from the server kit's own
// default report. A null mac2 must leave eth1addr and the second address file alone.
TEST_F(ProvisionTest, WithoutASecondAddressOnlyTheFirst)
{
    server.answers(R"({"mac2": null})");
    std::string out;
    ASSERT_EQ(provisionRun(&out), 0) << out;
    EXPECT_EQ(env("ethaddr"), "02:50:44:55:00:01\n");
    EXPECT_EQ(env("eth1addr"), eth1addr0);
    EXPECT_FALSE(exists(PDU_TMP_MAC2));
}

TEST_F(ProvisionTest, AnswersThatStoreNothing)
{
    const struct {
        const char* answers;
        const char* says;
    } cases[] = {
        {R"({"report": {"mac": "02:50:44:55:00:01\"; reboot; echo \""}})", "Получен неправильный ответ от сервера!"},
        {R"x({"report": {"mac": "$(touch /tmp/owned)"}})x", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"mac2": "02:50:44:55:00:02 && reboot"}})", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"mac": null}})", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"serial": 0}})", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"serial": 4294967296}})", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"success": false}})", "Получен неправильный ответ от сервера!"},
        {R"({"report": {"raw": "Internal Server Error"}})", "Не удалось прочитать ответ от сервера!"},
        {R"({"report": {"silence": true}})", ""},
    };
    // Each answer must make provision fail, print its message and write nothing, and /tmp/owned
    // must never appear. For the silence case the expected text is "", which find matches at
    // position 0, so only the failure and untouched checks bite.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        server.answers(c.answers);
        std::string out;
        EXPECT_NE(provisionRun(&out), 0);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        expectUntouched();
        EXPECT_FALSE(exists("/tmp/owned"));
    }
    // With the server gone, the connection error is printed and again nothing is stored.
    server.stop();
    std::string out;
    EXPECT_NE(provisionRun(&out), 0);
    EXPECT_NE(out.find("\nНЕ УДАЛОСЬ СВЯЗАТЬСЯ С СЕРВЕРОМ!\n"), std::string::npos) << out;
    expectUntouched();
}

TEST_F(ProvisionTest, FailuresAfterTheReportPutTheMarkersBack)
{
    // The label is refused: the controller stays provisioned, the third stage
    // can run again.
    server.answers(R"({"product_label": {"success": false}})");
    std::string out;
    // The label is refused after provisioning, so the markers return and test.sh is not run.
    EXPECT_NE(provisionRun(&out), 0);
    EXPECT_NE(out.find("Не удалось напечатать этикетку!\n"), std::string::npos) << out;
    EXPECT_TRUE(exists("/home/testing"));
    EXPECT_TRUE(exists("/home/stage2_passed"));
    EXPECT_EQ(readFile("/run/sandbox/standins.log").find("test.sh"), std::string::npos);

    // The serial number cannot be stored: no reset, no label, markers back.
    std::ofstream(kChanged) << R"({"changed":true})";
    std::ofstream("/run/sandbox/serialnumber.fail");
    std::remove("/run/sandbox/standins.log");
    server.answers("{}");
    EXPECT_NE(provisionRun(&out), 0);
    // The progress notice that the success test expects is never printed when the serial cannot be
    // stored.
    EXPECT_EQ(out.find("Идет настройка"), std::string::npos) << out;
    EXPECT_TRUE(exists(kChanged));
    EXPECT_TRUE(exists("/home/testing"));
    EXPECT_TRUE(exists("/home/stage2_passed"));
    const auto requests = server.requests();
    // The last request is the report, so no label was requested.
    EXPECT_EQ(keysOf(requests.back())[0], "test_report");  // no label asked for
    const std::string calls = readFile("/run/sandbox/standins.log");
    // Counts every "serialnumber set" line by searching again from one past each hit. The test
    // expects exactly three attempts before giving up.
    size_t tries = 0;
    for (size_t at = calls.find("serialnumber set"); at != std::string::npos;
         at = calls.find("serialnumber set", at + 1)) {
        ++tries;
    }
    EXPECT_EQ(tries, 3u) << calls;
}

TEST_F(ProvisionTest, LabelsAfterAFailedRun)
{
    // Stage 1: the error label, and a date label when the autonomous clock failed.
    SelftestConfig c{};
    std::snprintf(c.model, sizeof c.model, "M1");
    c.stage = 1;
    ASSERT_EQ(selftestConfigLoad(&c), 0);
    // Two failing slots; their codes appear in the error label in slot order, 46 then 44.
    c.slots[3].result = 46;
    c.slots[11].result = 44;
    std::string out;
    testing::internal::CaptureStdout();
    failureLabels(c);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Наклейка с ошибками напечатана!\nНаклейка со временем тестирования напечатана!\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], R"({"print_label":true,"gen3":true,"failed_tests":[{"code":46},{"code":44}],"operator":0})");
    EXPECT_EQ(requests[1], R"({"print_label":true,"print_date":true})");

    // Stage 2: a date label only for a drift (43).
    for (int code : {43, 42}) {
        config.slots[11].result = code;
        testing::internal::CaptureStdout();
        failureLabels(config);
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, code == 43 ? "Наклейка со временем тестирования напечатана!\n" : "") << code;
    }
    EXPECT_EQ(server.requests().size(), 3u);

    // Even when the server refuses, both labels are still attempted and each failure gets its own
    // message.
    server.answers(R"({"success": false})");
    testing::internal::CaptureStdout();
    failureLabels(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Не удалось напечатать наклейку с ошибками!\nНе удалось напечатать наклейку со временем тестирования!\n");
}

}  // namespace
