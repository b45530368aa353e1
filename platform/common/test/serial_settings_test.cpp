// Serial-line settings: the file form, defaults, unreadable files and the
// line-1 reservation for the relay service.
#include "pdu/serial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/model.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// The first line's JSON exactly as setDefaultSerials writes it, so the default-file test can check
// the file's opening against it; other tests derive faulty or retyped lines from it by string
// edits.
const std::string kLine1 =
    "{\"type\":\"RS485\",\"baud\":115200,\"parity\":0,\"stopbit\":1,\"datalen\":8,\"port\":60000,\"transparent\":false,"
    "\"ro\":false,\"hw\":1,\"tt\":1}";

class SerialSettings : public ::testing::Test {
protected:
    // Each test starts with no serial, model or cascaded-unit file; a mkdir that finds its folder
    // already there simply fails, and that result is not checked.
    void SetUp() override
    {
        mkdir("/home/system/settings", 0755);
        mkdir("/home/system/settings/pdu", 0755);
        mkdir("/tmp/misc", 0755);
        unlink(PDU_SERIAL_CONFIG_PATH);
        unlink(PDU_MODEL_PARAMS_PATH);
        unlink(PDU_CPDUS_CONFIG_PATH);
    }
};

TEST_F(SerialSettings, MissingFileGivesTheDefaultLinesAndWritesNothing)
{
    SerialConfig c{};
    ASSERT_EQ(serialConfigLoad(&c), PDU_FILE_DEFAULTS);
    // With no file the loader gives two lines; the second line's port, 60001, is one above the
    // first line's 60000.
    ASSERT_EQ(c.number, 2);
    EXPECT_EQ(c.ports[1].port, 60001);
    EXPECT_STREQ(serialPortTypeName(&c, 0), "RS485");
    // Index 2 is one past the two lines, so the getter gives null instead of reading past the
    // array.
    EXPECT_EQ(serialConfigGetPort(&c, 2), nullptr);
    serialConfigFree(&c);
    EXPECT_EQ(c.number, 0);
    // The defaults stay in memory only: loading them must not create the file.
    EXPECT_NE(access(PDU_SERIAL_CONFIG_PATH, F_OK), 0);
}

TEST_F(SerialSettings, DefaultFileOfFourLinesReadsBack)
{
    ASSERT_EQ(setDefaultSerials(4), 0);
    std::string text = readAll(PDU_SERIAL_CONFIG_PATH);
    EXPECT_EQ(text.rfind("{\"serial\":[" + kLine1 + ",", 0), 0u) << text;
    // The fourth line is RS232 with port 60003 (60000 plus index 3) and hw 2, and it closes the
    // list.
    EXPECT_NE(text.find("{\"type\":\"RS232\",\"baud\":115200,\"parity\":0,\"stopbit\":1,\"datalen\":8,\"port\":60003,"
                        "\"transparent\":false,\"ro\":false,\"hw\":2,\"tt\":1}]}"),
              std::string::npos);
    SerialConfig c{};
    ASSERT_EQ(serialConfigLoad(&c), 0);
    ASSERT_EQ(c.number, 4);
    EXPECT_EQ(c.ports[3]._type, SERIAL_PORT_RS232);
    c.ports[0].transparent = true;
    // A timeout of zero must come back as zero after save and load, not as some default.
    c.ports[0].transp_timeout_s = 0;
    ASSERT_EQ(serialConfigSave(&c), 0);
    serialConfigFree(&c);
    ASSERT_EQ(serialConfigLoad(&c), 0);
    EXPECT_TRUE(c.ports[0].transparent);
    EXPECT_EQ(c.ports[0].transp_timeout_s, 0);
    serialConfigFree(&c);
}

TEST_F(SerialSettings, UnreadableFiles)
{
    struct Case {
        std::string text;
        int rc;
    };
    std::string noTt = kLine1;
    // 7 is the length of the text ,"tt":1 so the edit removes the whole tt member and leaves the
    // rest of the line intact.
    noTt.replace(noTt.find(",\"tt\":1"), 7, "");
    const Case cases[] = {
        {"{\"serial\":[" + noTt + "]}", PDU_FILE_BAD_CONTENT},
        {"{\"serial\":[]}", PDU_FILE_BAD_LIST},
        {"[1]", PDU_FILE_BAD_LIST},
    };
    for (const Case& k : cases) {
        writeRaw(PDU_SERIAL_CONFIG_PATH, k.text);
        SerialConfig c{};
        // Each refused load must leave the record empty, with number 0 and ports null, so the
        // caller can reuse it.
        EXPECT_EQ(serialConfigLoad(&c), k.rc) << k.text;
        EXPECT_EQ(c.number, 0);
        EXPECT_EQ(c.ports, nullptr);
    }
    std::string can = kLine1, other = kLine1;
    can.replace(can.find("RS485"), 5, "CAN");
    // An unknown type name does not refuse the file: that line loads with type NONE while the CAN
    // line keeps its type.
    other.replace(other.find("RS485"), 5, "FOO");
    writeRaw(PDU_SERIAL_CONFIG_PATH, "{\"serial\":[" + can + "," + other + "]}");
    SerialConfig c{};
    ASSERT_EQ(serialConfigLoad(&c), 0);
    EXPECT_EQ(c.ports[0]._type, SERIAL_PORT_CAN);
    EXPECT_EQ(c.ports[1]._type, SERIAL_PORT_NONE);
    EXPECT_STREQ(serialPortTypeName(&c, 1), "NONE");
    serialConfigFree(&c);
}

TEST_F(SerialSettings, LineOneIsReservedWhileTheRelayServiceDrivesIt)
{
    ASSERT_EQ(setDefaultSerials(2), 0);
    static CpdusConfig cpdus{};
    ModelSettings model{};
    model.flags = kModelHasMdu;
    SerialConfig c{};
    ASSERT_EQ(serialConfigLoad(&c), 0);
    EXPECT_EQ(rs485_1_ro_control(&c, &cpdus, &model), 1);
    EXPECT_EQ(rs485_1_ro_control(&c, &cpdus, &model), 0);  // saved once
    serialConfigFree(&c);
    ASSERT_EQ(serialConfigLoad(&c), 0);
    EXPECT_TRUE(serialPortRoGet(&c, 0));
    EXPECT_FALSE(serialPortRoGet(&c, 1));
    model.flags = 0;    // on-board relays only ...
    // A cascaded unit alone keeps the reservation, so nothing changes and 0 comes back; with no
    // unit either, the call clears ro and returns 1.
    cpdus.cpduNum = 1;  // ... but a cascaded unit on the line
    EXPECT_EQ(rs485_1_ro_control(&c, &cpdus, &model), 0);
    cpdus.cpduNum = 0;
    EXPECT_EQ(rs485_1_ro_control(&c, &cpdus, &model), 1);
    EXPECT_FALSE(c.ports[0].ro);
    serialConfigFree(&c);
}

TEST_F(SerialSettings, MissingFileKeepsLineOneReservedAsTheRelayServiceWould)
{
    // A reset removes the file: until the relay service takes that up (and
    // after), readers see line 1 as that service keeps it.
    struct Case {
        const char* model;  // nullptr: no file
        uint8_t cascaded;
        bool reserved;
    } cases[] = {
        {nullptr, 0, false},
        {R"({"serial":4})", 0, false},
        {R"({"serial":4,"has_mdu":1})", 0, true},
        {R"({"serial":4,"has_ats":1})", 0, true},
        {R"({"serial":4})", 1, true},
    };
    static CpdusConfig cpdus;
    for (const Case& k : cases) {
        unlink(PDU_MODEL_PARAMS_PATH);
        unlink(PDU_CPDUS_CONFIG_PATH);
        if (k.model) writeRaw(PDU_MODEL_PARAMS_PATH, k.model);
        // Reset for each case so that a cascaded count from the previous case does not carry over.
        cpdus = CpdusConfig{};
        cpdus.cpduNum = k.cascaded;
        // serialConfigLoad takes no cascaded-unit record, so the count can reach it only through
        // the saved file; a count of zero leaves that file absent.
        if (k.cascaded > 0) {
            ASSERT_EQ(cpdusConfigSave(&cpdus), 0);
        }
        SerialConfig c{};
        ASSERT_EQ(serialConfigLoad(&c), PDU_FILE_DEFAULTS) << (k.model ? k.model : "no model");
        EXPECT_EQ(serialPortRoGet(&c, 0), k.reserved) << (k.model ? k.model : "no model") << " " << int(k.cascaded);
        EXPECT_FALSE(serialPortRoGet(&c, 1));
        ModelSettings model{};
        modelSettingsLoad(&model);
        // The loaded defaults already carry the reservation the service would set, so the call
        // returns 0 and the file is still not written.
        EXPECT_EQ(rs485_1_ro_control(&c, &cpdus, &model), 0);  // nothing left for the service to store
        serialConfigFree(&c);
        EXPECT_NE(access(PDU_SERIAL_CONFIG_PATH, F_OK), 0);
    }
}

}  // namespace
