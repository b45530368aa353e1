// The boot-loader environment helper against the real fw_printenv/fw_setenv
// on the sandbox's file environment.

#include "pdu/bootenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string get(const char* name)
{
    char value[128];
    const int rc = bootEnvGet(name, value, sizeof value);
    return rc == BOOTENV_OK ? std::string(value) : "<" + std::to_string(rc) + ">";
}

TEST(BootEnv, ReadsTheInitialEnvironment)
{
    // Returns the value on BOOTENV_OK and otherwise the return code in angle brackets, so a
    // missing variable compares as the string "<-1>" in a single EXPECT_EQ.
    EXPECT_EQ(get("partname"), "a");
    EXPECT_EQ(get("partidx"), "2");
    EXPECT_EQ(get("no_such_variable"), "<-1>");
    char small[3];
    // A value longer than the buffer is not an error: with 3 bytes the call still returns
    // BOOTENV_OK and gives the first two characters plus the terminator.
    ASSERT_EQ(bootEnvGet("ethaddr", small, sizeof small), BOOTENV_OK);
    EXPECT_STREQ(small, "02");
}

TEST(BootEnv, SetsAndDeletesOneVariable)
{
    ASSERT_EQ(bootEnvSet("need_to_migrate", "1"), BOOTENV_OK);
    EXPECT_EQ(get("need_to_migrate"), "1");
    // Blanks, quotes and shell characters are plain bytes of the value.
    const char* odd = "3.4.0;reboot $(id) \"x\" 'y'";
    ASSERT_EQ(bootEnvSet("migration_checkpoint", odd), BOOTENV_OK);
    EXPECT_EQ(get("migration_checkpoint"), odd);
    // A null value deletes the variable, which then reads back as missing.
    ASSERT_EQ(bootEnvSet("migration_checkpoint", nullptr), BOOTENV_OK);
    EXPECT_EQ(get("migration_checkpoint"), "<-1>");
    // An empty value deletes the variable just as a null one does.
    ASSERT_EQ(bootEnvSet("need_to_migrate", ""), BOOTENV_OK);
    EXPECT_EQ(get("need_to_migrate"), "<-1>");
}

TEST(BootEnv, SetsSeveralInOneWrite)
{
    ASSERT_EQ(bootEnvSet("upgrade_available", "1"), BOOTENV_OK);
    const BootEnvVar vars[] = {
        {"console", "tty0,115200"},
        {"console_off", "tty0,115200"},
        {"bootargs", "console=ttyS0 quiet"},
        {"upgrade_available", nullptr},
    };
    // One batch mixes three sets with a delete (the null value); partname, which is not in the
    // batch, must keep its value.
    ASSERT_EQ(bootEnvSetMany(vars, 4), BOOTENV_OK);
    EXPECT_EQ(get("console"), "tty0,115200");
    EXPECT_EQ(get("console_off"), "tty0,115200");
    EXPECT_EQ(get("bootargs"), "console=ttyS0 quiet");
    EXPECT_EQ(get("upgrade_available"), "<-1>");
    EXPECT_EQ(get("partname"), "a");

    // One fw_setenv call for the lot.
    std::ifstream log("/run/sandbox/standins.log");
    // rfind with position 0 is a starts-with test, so only lines beginning with "fw_setenv -s "
    // are counted; exactly one such line shows that the four variables went out in a single
    // script.
    std::string line;
    int scripts = 0;
    while (std::getline(log, line)) {
        scripts += line.rfind("fw_setenv -s ", 0) == 0;
    }
    EXPECT_EQ(scripts, 1);
}

TEST(BootEnv, RefusesBadNamesAndValuesBeforeRunningAnything)
{
    char value[16];
    // An empty name, or one holding a blank, '=', a line end or a tab, is refused by both get and
    // set with BOOTENV_BAD_ARGUMENT.
    const char* badNames[] = {"", "a b", "a=b", "a\nb", "a\tb"};
    for (const char* name : badNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bootEnvGet(name, value, sizeof value), BOOTENV_BAD_ARGUMENT);
        EXPECT_EQ(bootEnvSet(name, "1"), BOOTENV_BAD_ARGUMENT);
    }
    EXPECT_EQ(bootEnvGet(nullptr, value, sizeof value), BOOTENV_BAD_ARGUMENT);
    // A zero-size buffer is refused, since it would leave no room for the terminator.
    EXPECT_EQ(bootEnvGet("partname", value, 0), BOOTENV_BAD_ARGUMENT);
    EXPECT_EQ(bootEnvSet("partname", "b\npartidx=3"), BOOTENV_BAD_ARGUMENT);
    // A line end inside one value of a script would add a variable: nothing
    // of the batch is written.
    const BootEnvVar vars[] = {{"partname", "b"}, {"x", "1\npartidx=3"}};
    EXPECT_EQ(bootEnvSetMany(vars, 2), BOOTENV_BAD_ARGUMENT);
    // An empty batch is refused as well.
    EXPECT_EQ(bootEnvSetMany(vars, 0), BOOTENV_BAD_ARGUMENT);
    // partname and partidx keep their first values, so the refused batch wrote nothing, not even
    // its valid first entry.
    EXPECT_EQ(get("partname"), "a");
    EXPECT_EQ(get("partidx"), "2");
}

}  // namespace
