// Settings values a file can hold but a record cannot: numbers beyond a
// 32-bit float and socket types the outlets do not have. Such a file must
// neither load infinities (saved back as 0) nor wrap a type into another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/ledlevels.h"
#include "pdu/powerunit.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// Fixture that makes sure the settings and scratch directories exist before each test, because the
// load functions read files beneath them.
class SettingsValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mkdir results are ignored, so a directory left by an earlier test is not an error.
        mkdir("/home/system/settings", 0755);
        mkdir("/home/system/settings/pdu", 0755);
        mkdir("/tmp/misc", 0755);
    }
};

TEST_F(SettingsValues, NumbersBeyondAFloatFailTheLoadAndLeaveTheFile)
{
    const std::string level = R"({"u_min":184,"u_max":276,"i_warning":11.2,"i_critical":16})";
    const std::string gains = R"({"voltage_gain":1,"power_gain":1,"current_gain":1})";
    struct Case {
        const char* path;
        std::string text;
        bool loads;
    };
    // Each case pairs a file with whether it must load: 1e999 overflows even a double, while -1e39
    // and 3.5e38 only exceed a 32-bit float's range of about 3.4e38.
    const Case cases[] = {
        {PDU_LED_LEVELS_CONFIG_PATH, R"({"pdu":[{"levels":[)" + level + "]}]}", true},
        {PDU_LED_LEVELS_CONFIG_PATH,
         R"({"pdu":[{"levels":[{"u_min":1e999,"u_max":276,"i_warning":11.2,"i_critical":16}]}]})", false},
        {PDU_LED_LEVELS_CONFIG_PATH,
         R"({"pdu":[{"levels":[{"u_min":184,"u_max":276,"i_warning":11.2,"i_critical":-1e39}]}]})", false},
        {PDU_CALIBRATION_CONFIG_PATH, R"({"banks":[)" + gains + R"(],"loads":[)" + gains + "]}", true},
        {PDU_CALIBRATION_CONFIG_PATH,
         R"({"banks":[],"loads":[{"voltage_gain":1,"power_gain":-1e999,"current_gain":1}]})", false},
        {PDU_CALIBRATION_CONFIG_PATH,
         R"({"banks":[{"voltage_gain":3.5e38,"power_gain":1,"current_gain":1}],"loads":[]})", false},
    };
    for (const Case& c : cases) {
        writeRaw(c.path, c.text);
        int rc;
        // c.path is converted to std::string so that the paths are compared by content, not by
        // pointer.
        if (std::string(c.path) == PDU_LED_LEVELS_CONFIG_PATH) {
            LedLevelsConfig config{};
            rc = ledLevelsConfigLoad(&config);
            if (rc != 0) {
                // The config starts zeroed, so this checks that a failed load leaves no records
                // counted.
                EXPECT_EQ(config.pduNum, 0) << c.text;  // zeroed
            }
        } else {
            PduCalibrationConfig config{};
            rc = pduCalibrationConfigLoad(&config);
            if (rc != 0) {
                EXPECT_EQ(config.loadNum + config.bankNum, 0) << c.text;
            }
        }
        EXPECT_EQ(rc, c.loads ? 0 : PDU_FILE_BAD_CONTENT) << c.text;
        // The file must be byte-for-byte unchanged, whether it loaded or not.
        EXPECT_EQ(readAll(c.path), c.text);
    }
}

TEST_F(SettingsValues, SocketTypesTheOutletsDoNotHaveReadAsUnknown)
{
    struct Case {
        const char* type;
        SocketType_t read;
    };
    // 4294967298 is 2^32 + 2, so cutting it to 32 bits would give 2, a valid type; it must read as
    // SOCKET_TYPE_NONE instead.
    const Case cases[] = {
        {"3", SOCKET_TYPE_SCHUKO},        {"7", SOCKET_TYPE_C39L},  {"0", SOCKET_TYPE_NONE},
        {"8", SOCKET_TYPE_NONE},          {"-1", SOCKET_TYPE_NONE}, {"-1e999", SOCKET_TYPE_NONE},
        {"4294967298", SOCKET_TYPE_NONE},
    };
    for (const Case& c : cases) {
        // The type is inserted without quotes, so the file holds it as a JSON number.
        writeRaw(PDU_CPDUS_CONFIG_PATH,
                 std::string(R"({"pdu":[{"name":"PDU","mdu":[{"addr":1,"hi":16,"lo":2,"loads":[)") +
                     R"({"n":"a","rt":2,"wd":false,"type":)" + c.type + "}]}]}]}");
        CpdusConfig config{};
        // An unknown socket type must not fail the load of the whole file.
        ASSERT_EQ(cpdusConfigLoad(&config), 0) << c.type;
        EXPECT_EQ(config.pdu.mdu[0].load[0].socketType, c.read) << c.type;
        // What is saved loads back the same.
        ASSERT_EQ(cpdusConfigSave(&config), 0);
        CpdusConfig back{};
        ASSERT_EQ(cpdusConfigLoad(&back), 0);
        EXPECT_EQ(back.pdu.mdu[0].load[0].socketType, c.read) << c.type;
    }
}

}  // namespace
