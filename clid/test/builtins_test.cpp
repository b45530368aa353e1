// clear, version, model, status, uptime, exit, reboot.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "clid_testkit.h"
#include "pdu/guard.h"
#include "pdu/identity.h"

namespace {

// Checks the built-in commands clear, version, model, status, uptime, exit and reboot by running
// typed lines through clidtest::run as users of different roles and comparing the text the shell
// would print. SetUpTestSuite runs once for the suite. It writes the users file, builds the
// process's command index and writes the revision, model and software-version files these handlers
// read. Tests that change shared state restore or release it before they end: the hardware
// revision is set back to 2 and the guard report handle is deinitialized.
class Builtins : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clidtest::usersPlace();
        ASSERT_TRUE(commandTableBuild());
        pdu_make_parents(PDU_HW_REVISION_PATH);
        // The values written here are the ones the expected texts hold: hardware 2, model
        // PDU-SIM-8, software 3.6.0.
        std::ofstream(PDU_HW_REVISION_PATH) << "2\n";
        std::ofstream("/tmp/misc/model") << "PDU-SIM-8\n";
        std::ofstream("/etc/swrevision") << "3.6.0\n";
    }
};

// Every line runs as the observer, so none needs a right. An extra word fails with Unknown
// argument for clear, version and status, while model ignores extra words.
TEST_F(Builtins, Words)
{
    const struct {
        const char* line;
        const char* text;
    } cases[] = {
        {"clear", "\x1b[2J\x1b[1;1H"},
        {"clear x", "Unknown argument\n"},
        {"version hw", "2\n"},
        {"version sw", "3.6.0\n"},
        {"version", "Software: 3.6.0\nHardware: 2\n"},
        {"version foo", "Unknown argument\n"},
        {"version hw x", "Unknown argument\n"},
        {"version hw set", "Command `version hw set` requires an argument\n"},
        {"model", "PDU-SIM-8\n"},
        {"model extra words", "PDU-SIM-8\n"},
        {"status x", "Unknown argument\n"},
        {"exit", "<exit>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clidtest::run("obs", c.line), c.text) << c.line;
    }
    // uptime's text depends on the clock, so only that it is present and ends in a newline is
    // checked; the extra word x is accepted here, unlike for status.
    const std::string up = clidtest::run("obs", "uptime x");
    EXPECT_FALSE(up.empty());
    EXPECT_EQ(up.back(), '\n');
}

TEST_F(Builtins, HardwareRevisionNeedsTheFactoryRight)
{
    // root2 is an admin, not the owner, so the set is refused; the read after it still gives 2,
    // which shows the refusal changed nothing.
    EXPECT_EQ(clidtest::run("root2", "version hw set 7"), "You have no permission to use this command\n");
    EXPECT_EQ(clidtest::run("obs", "version hw"), "2\n");
    EXPECT_EQ(clidtest::run("admin", "version hw set 7"), "OK\n");
    EXPECT_EQ(clidtest::run("obs", "version hw"), "7\n");
    // logHas polls up to its bound because the log line may arrive after the handler has returned.
    EXPECT_TRUE(clidtest::logHas("(F) User \"admin\" set hardware revision 7"));
    // Restores revision 2 so that other tests expecting "2\n" still hold whatever the run order.
    clidtest::run("admin", "version hw set 2");
}

TEST_F(Builtins, StatusReadsTheGuardReport)
{
    // Until the shared guard report exists, the handler ends with CMD_PROCESSING_ERROR and that
    // code's text is printed.
    EXPECT_EQ(clidtest::run("obs", "status"), "Command processing error\n") << "no guard report yet";
    ReportShmem handle;
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_GUARD, &handle), 0);
    reportLockApiInit(REPORT_TYPE_GUARD);
    GuardReport report{};
    report.status = static_cast<PduStatus_t>(2);
    ASSERT_EQ(reportCopyIn(&handle, &report, sizeof report), 0);
    // The expected line is built with pduDecodeStatus, so the check covers the layout and not the
    // status's wording.
    EXPECT_EQ(clidtest::run("obs", "status"), std::string("Status :   ") + pduDecodeStatus(report.status) + "\n");
    reportShmemDeinit(&handle);
}

TEST_F(Builtins, RebootNeedsItsRight)
{
    // An operator is refused, and the sandbox file is then checked to hold no reboot before root2
    // runs the command.
    EXPECT_EQ(clidtest::run("oper", "reboot"), "You have no permission to use this command\n");
    const std::string before = clidtest::readFile("/run/sandbox/standins.log");
    EXPECT_EQ(before.find("reboot"), std::string::npos);
    // For root2 the handler ends the session, which run reports as <exit>.
    EXPECT_EQ(clidtest::run("root2", "reboot"), "<exit>");
    EXPECT_NE(clidtest::readFile("/run/sandbox/standins.log").find("reboot"), std::string::npos);
    ASSERT_TRUE(clidtest::logHas("(F) User \"root2\" rebooted the controller"));
    const std::string log = clidtest::syslogText();
    const size_t a = log.find("System reboot with CLI request");
    const size_t b = log.find("(F) User \"root2\" rebooted the controller");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // The reboot request must appear in the system log before the user's line.
    EXPECT_LT(a, b);
}

}  // namespace
