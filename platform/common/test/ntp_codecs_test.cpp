// The two layouts of the SNTP settings file.

#include "pdu/ntp.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pdu/files.h"
#include "test_support.h"

namespace {

// Parent folders are made first so the write works in a fresh sandbox. The stream replaces any
// earlier text.
void writeFile(const char* path, const std::string& text)
{
    pdu_make_parents(path);
    std::ofstream(path, std::ios::binary) << text;
}

// Each case holds a return code. The remaining fields are checked only when that code is 0.
struct OldCase {
    const char* text;
    int rc;
    int zone;
    const char* server;
    bool enable;
};

TEST(NtpCodecs, OldLayoutReads)
{
    // A missing sntp_enable and a numeric 1 both read as false. Every case returning -120 has a
    // missing or mistyped key, timezone 300, the new layout's keys, an array, or unfinished JSON.
    const OldCase cases[] = {
        {R"({"timezone":3,"sntp_ip":"pool.example","sntp_enable":true})", 0, 3, "pool.example", true},
        {R"({"timezone":-5,"sntp_ip":"10.0.0.1"})", 0, -5, "10.0.0.1", false},
        {R"({"timezone":0,"sntp_ip":"","sntp_enable":1})", 0, 0, "", false},
        // At most 50 characters of the server count.
        {R"({"timezone":1,"sntp_ip":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaXYZ","sntp_enable":false})", 0,
         1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {R"({"sntp_ip":"pool.example","sntp_enable":true})", -120},
        {R"({"timezone":"3","sntp_ip":"pool.example"})", -120},
        {R"({"timezone":3,"sntp_ip":7})", -120},
        {R"({"timezone":300,"sntp_ip":"x"})", -120},
        {R"({"address":"pool.example","enable":true})", -120},
        {R"([1,2])", -120},
        {"{", -120},
    };
    for (const OldCase& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(PDU_NTP_SETTINGS_PATH, c.text);
        // The record is left uninitialised on purpose: it is read only after a successful load.
        NtpConfigOld old;
        ASSERT_EQ(ntpConfigLoad_old(&old), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(old.timezone, c.zone);
            EXPECT_STREQ(old.sntp_ip, c.server);
            EXPECT_EQ(old.sntp_enable, c.enable);
        }
    }
}

TEST(NtpCodecs, NewLayoutReads)
{
    writeFile(PDU_NTP_SETTINGS_PATH, R"({"address":"pool.example","enable":true})");
    NtpConfig config;
    ASSERT_EQ(ntpConfigLoad_new(&config), 0);
    EXPECT_STREQ(config.address, "pool.example");
    EXPECT_TRUE(config.enable);
    writeFile(PDU_NTP_SETTINGS_PATH, R"({"timezone":3,"sntp_ip":"pool.example","sntp_enable":true})");
    // Old-layout text fails the new loader with the same -120.
    EXPECT_EQ(ntpConfigLoad_new(&config), -120);
}

TEST(NtpCodecs, WritesBothLayoutsInTheirKeyOrder)
{
    NtpConfigOld old{};
    old.timezone = -5;
    snprintf(old.sntp_ip, sizeof old.sntp_ip, "pool.example");
    old.sntp_enable = true;
    // The old layout is written in the key order timezone, sntp_ip, sntp_enable.
    ASSERT_EQ(ntpConfigSave_old(&old), 0);
    EXPECT_EQ(testsupport::readAll(PDU_NTP_SETTINGS_PATH),
              R"({"timezone":-5,"sntp_ip":"pool.example","sntp_enable":true})");

    // The migration's writer takes the text as it is: the client checks it.
    NtpConfig config{};
    snprintf(config.address, sizeof config.address, "not a host!");
    ASSERT_EQ(ntpConfigSave_new(&config), 0);
    EXPECT_EQ(testsupport::readAll(PDU_NTP_SETTINGS_PATH), R"({"address":"not a host!","enable":false})");
    // ntpConfigSave refuses the same record with PDU_FILE_BAD_ARGUMENT.
    EXPECT_EQ(ntpConfigSave(&config), PDU_FILE_BAD_ARGUMENT);
}

TEST(NtpCodecs, MissingFileIsNotCreated)
{
    // With no file, both loaders return PDU_FILE_DEFAULTS, and neither creates the file.
    unlink(PDU_NTP_SETTINGS_PATH);
    NtpConfigOld old;
    NtpConfig config;
    EXPECT_EQ(ntpConfigLoad_old(&old), PDU_FILE_DEFAULTS);
    EXPECT_EQ(ntpConfigLoad_new(&config), PDU_FILE_DEFAULTS);
    EXPECT_NE(access(PDU_NTP_SETTINGS_PATH, F_OK), 0);
}

}  // namespace
