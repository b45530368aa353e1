// help: sections and lines per role.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clid_testkit.h"
#include "pdu/sensors.h"

namespace {

// Checks the help command: which sections and command lines each role sees in the full listing,
// single-section requests with their narrowing second word, the column layout of descriptions and
// the order of sections. SetUpTestSuite writes the four users and builds the command index once
// for all tests. Headings and listing lines end in "\r\n", while refusals and Unknown argument end
// in "\n". The name nobody has no user record and gets the same view as the observer.
class Help : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clidtest::usersPlace();
        ASSERT_TRUE(commandTableBuild());
    }
};

// Substring check behind every expectation; only AllSectionsInOrder checks where in the text
// things appear.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(Help, FullListingPerRole)
{
    // Each flag says whether that role's full listing holds the heading or line. Only admin, the
    // owner, sees user default. oper sees display lines and load switching but not load naming.
    const struct {
        const char* user;
        bool config, scriptsLines, displayLines, reboot, loadSwitch, loadName, userAdd, userDefault, infoSet;
    } cases[] = {
        {"admin", true, true, true, true, true, true, true, true, true},
        {"root2", true, true, true, true, true, true, true, false, true},
        {"oper", false, false, true, false, true, false, false, false, false},
        {"obs", false, false, false, false, false, false, false, false, false},
        {"nobody", false, false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string text = clidtest::run(c.user, "help");
        SCOPED_TRACE(c.user);
        // rfind from position 0 returns 0 only when the text starts with the banner.
        EXPECT_EQ(text.rfind("\r\nAvailable commands:\r\n", 0), 0u);
        EXPECT_EQ(has(text, "[config]"), c.config);
        EXPECT_EQ(has(text, "config apply:"), c.config);
        EXPECT_EQ(has(text, "[scripts]"), c.scriptsLines);
        EXPECT_EQ(has(text, "[display]"), c.displayLines);
        EXPECT_EQ(has(text, "scripts load tftp <name>:"), c.scriptsLines);
        EXPECT_EQ(has(text, "display brightness <value>:"), c.displayLines);
        EXPECT_EQ(has(text, "    reboot:"), c.reboot);
        EXPECT_EQ(has(text, "load <N> <on/off>:"), c.loadSwitch);
        EXPECT_EQ(has(text, "load <N> name <name>:"), c.loadName);
        EXPECT_EQ(has(text, "user add <user name>:"), c.userAdd);
        EXPECT_EQ(has(text, "user default:"), c.userDefault);
        EXPECT_EQ(has(text, "info name <name>:"), c.infoSet);
        // View lines of every section reach everyone.
        for (const char* view :
             {"    load:", "    pdu metered:", "    log:", "    user list:", "    info:", "    version:", "    http:",
              "    mTLS:", "    sensors:", "    acs door:", "    status:", "    cpdu:", "    time:", "    storage:"}) {
            EXPECT_TRUE(has(text, view)) << view;
        }
        // The transfer switch's lines appear only through help ats, never in the full listing.
        EXPECT_FALSE(has(text, "ats mon")) << "the transfer switch only on request";
        EXPECT_TRUE(has(text, "    Use \"<string>\" if you want to enter several words\r\n"));
    }
}

TEST_F(Help, SingleSections)
{
    // Asking for config is refused for obs. An unknown section name, even https beside the real
    // http, gives Unknown argument instead.
    EXPECT_EQ(clidtest::run("obs", "help config"), "You have no permission to use this command\n");
    EXPECT_EQ(clidtest::run("obs", "help foo"), "Unknown argument\n");
    EXPECT_EQ(clidtest::run("obs", "help https"), "Unknown argument\n");
    // scripts and display exist as sections but hold no line obs may see, so only the banner and
    // the heading come back.
    EXPECT_EQ(clidtest::run("obs", "help scripts"), "\r\nAvailable commands:\r\n[scripts]\r\n");
    EXPECT_EQ(clidtest::run("obs", "help display"), "\r\nAvailable commands:\r\n[display]\r\n");

    // Under help ats, obs gets the view line and admin also gets the priority line; ats has no
    // bracketed heading at all.
    const std::string ats = clidtest::run("obs", "help ats");
    EXPECT_TRUE(has(ats, "    ats mon voltage:")) << ats;
    EXPECT_FALSE(has(ats, "ats priority <line>:"));
    EXPECT_FALSE(has(ats, "["));
    EXPECT_TRUE(has(clidtest::run("admin", "help ats"), "    ats priority <line>:"));

    // The second word door narrows acs to its door lines: door add and 2FA are in, zone lines and
    // the plain acs door view line are out. An unknown second word leaves only the heading.
    const std::string door = clidtest::run("obs", "help acs door");
    EXPECT_TRUE(has(door, "[acs]\r\n    acs door add:"));
    EXPECT_TRUE(has(door, "acs door <N> 2FA disable:"));
    EXPECT_FALSE(has(door, "acs zone add"));
    EXPECT_FALSE(has(door, "    acs door:"));
    EXPECT_EQ(clidtest::run("obs", "help acs x"), "\r\nAvailable commands:\r\n[acs]\r\n");
    const std::string acs = clidtest::run("obs", "help acs");
    EXPECT_TRUE(has(acs, "    acs log full tail <N>:"));
    EXPECT_FALSE(has(acs, "acs user add:"));

    // The misc section lists reboot only for a role holding its right, root2 here.
    const std::string misc = clidtest::run("obs", "help misc");
    EXPECT_TRUE(has(misc, "[miscellaneous commands]\r\n    clear:"));
    EXPECT_FALSE(has(misc, "reboot"));
    EXPECT_TRUE(has(clidtest::run("root2", "help misc"), "    reboot:"));

    // oper sees the mTLS view line but not the on/off switch.
    const std::string mtls = clidtest::run("oper", "help mtls");
    EXPECT_TRUE(has(mtls, "[mtls]\r\n    mTLS:"));
    EXPECT_FALSE(has(mtls, "mTLS <on/off>"));
}

TEST_F(Help, Layout)
{
    // Worked layout: "    pdu metered <phase>:" is 24 characters, so 21 blanks pad it to 45 and
    // the description starts in column 46. Each continuation line gets 45 blanks. The swupdate
    // name is 28 characters, padded with 17, and has no colon.
    const std::string text = clidtest::run("admin", "help pdu");
    // Descriptions start in the 46th column; continuation lines sit under them.
    EXPECT_TRUE(has(text,
                    "    pdu metered <phase>:" + std::string(45 - 24, ' ') +
                        "show voltage, current and power measurements\r\n" + std::string(45, ' ') +
                        "of a specific PDU's phase\r\n" + std::string(45, ' ') + "(phase: <a/b/c>)\r\n"))
        << text;
    EXPECT_TRUE(has(text, "    pdu swupdate <file name>" + std::string(45 - 28, ' ') + "update PDU"));
    EXPECT_TRUE(has(text, "Usage example:\r\n    \"pdu metered b\""));
    // pdu's usage example shows even without rights, while cpdu's help shows none for obs.
    EXPECT_TRUE(has(clidtest::run("obs", "help pdu"), "Usage example:")) << "pdu's examples need no right";
    EXPECT_FALSE(has(clidtest::run("obs", "help cpdu"), "Usage example:"));
    const std::string config = clidtest::run("admin", "help config");
    // The config reset description wraps after "power|" and continues under the description
    // column.
    EXPECT_TRUE(has(config,
                    "reset selected: devices|inputs|ACS|power|\r\n" + std::string(45, ' ') +
                        "network|protocols|scripts|serial\r\n"));
}

TEST_F(Help, DeviceTemplateWordsAreListed)
{
    // The word list sits between "(template: <" (12 characters) and ">)". Line breaks and blanks
    // the layout inserted are erased, leaving the names joined by "/", which must equal every
    // device type's name in order.
    const std::string text = clidtest::run("admin", "help device");
    const size_t from = text.find("(template: <");
    ASSERT_NE(from, std::string::npos) << text;
    std::string words = text.substr(from + 12, text.find(">)", from) - from - 12);
    for (const char* joint : {"\r\n", " "}) {
        for (size_t at; (at = words.find(joint)) != std::string::npos;) words.erase(at, std::strlen(joint));
    }
    std::string accepted;
    for (uint32_t t = 0; t < DEVICE_TYPE_COUNT; ++t) accepted += std::string(t ? "/" : "") + deviceTypeToStr(t);
    EXPECT_EQ(words, accepted) << "the words the template word takes";
}

// Each heading must be found at or after the previous one's position, so a missing or reordered
// section fails. Keeping at = p, not past it, still moves forward because no two headings are
// equal.
TEST_F(Help, AllSectionsInOrder)
{
    const std::string text = clidtest::run("admin", "help");
    size_t at = 0;
    for (const char* heading : {"[alarm]",     "[acs]",
                                "[config]",    "[cpdu]",
                                "[device]",    "[dout]",
                                "[guard]",     "[http]",
                                "[telnet]",    "[help]",
                                "[info]",      "[input]",
                                "[interface]", "[load]",
                                "[log]",       "[modbus]",
                                "[mtls]",      "[network]",
                                "[pdu]",       "[pingwdg]",
                                "[radius]",    "[sensors]",
                                "[smtp]",      "[snmp]",
                                "[syslog]",    "[tftp]",
                                "[time]",      "[user]",
                                "[version]",   "[scripts]",
                                "[display]",   "[storage]",
                                "[camera]",    "[miscellaneous commands]"}) {
        const size_t p = text.find(std::string(heading) + "\r\n", at);
        ASSERT_NE(p, std::string::npos) << heading;
        at = p;
    }
}

}  // namespace
