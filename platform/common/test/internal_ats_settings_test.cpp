// Internal transfer-switch settings: defaults, the stored form, refusals that
// keep the file, the change stamp. Runs in its own sandbox (fixed path).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/ats.h"
#include "pdu/files.h"
#include "test_support.h"

namespace {

TEST(InternalAtsSettings, DefaultsStoredFormAndRefusals)
{
    // Removing the file first sends the load down its missing-file path, which must answer
    // PDU_FILE_DEFAULTS with a record equal byte for byte to internalAtsConfigDefault, since
    // memcmp compares every byte of the struct.
    std::remove(PDU_INTERNAL_ATS_CONFIG_PATH);
    InternalAtsSettingsRecord r;
    EXPECT_EQ(internalAtsConfigLoad(&r), PDU_FILE_DEFAULTS);
    InternalAtsSettingsRecord d;
    internalAtsConfigDefault(&d);
    EXPECT_EQ(std::memcmp(&r, &d, sizeof r), 0);
    EXPECT_EQ(r.atsConfig.priorLine, ATS_PRIORITY_LINE_A);

    r.traps = 1;
    r.atsConfig.u_max_a = 250;
    r.atsConfig.current_max = 15.2f;
    r.atsConfig.qualitySens = ATS_QUALITY_UNKNOWN;
    std::snprintf(r.atsConfig.version, sizeof r.atsConfig.version, "1.8/2.0");
    ASSERT_EQ(internalAtsConfigSave(&r), 0);
    settingsInternalAtsLastChangeUpdate();
    // The stamp is taken after the save, so the check reports no change for it; the raw writes in
    // the loop below come after the stamp and must report one.
    EXPECT_EQ(checkInternalAtsSettingsChanged(), 0);  // our own save does not count
    std::string text = testsupport::readAll(PDU_INTERNAL_ATS_CONFIG_PATH);
    // rfind with position 0 tests for a prefix: the stored text starts with these members in this
    // order, traps as a JSON boolean and prior as the number 1.
    EXPECT_EQ(text.rfind("{\"traps\":true,\"emails\":false,\"ocp\":true,\"prior\":1,", 0), 0u) << text;
    EXPECT_NE(text.find("\"current_max\":15.2,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"version\":\"1.8/2.0\"}"), std::string::npos) << text;
    InternalAtsSettingsRecord back;
    ASSERT_EQ(internalAtsConfigLoad(&back), 0);
    EXPECT_EQ(back.traps, 1);
    EXPECT_EQ(back.atsConfig.u_max_a, 250);
    EXPECT_FLOAT_EQ(back.atsConfig.current_max, 15.2f);
    // The value stored as ATS_QUALITY_UNKNOWN is checked on reading back against a plain 0.
    EXPECT_EQ(back.atsConfig.qualitySens, 0u);
    EXPECT_STREQ(back.atsConfig.version, "1.8/2.0");

    // A bad member: defaults, the file as it was.
    std::string outOfRange = text;
    // Nine characters is the length of "prior":1 with its quotes, so only the digit changes and 7
    // is out of the accepted range.
    outOfRange.replace(outOfRange.find("\"prior\":1"), 9, "\"prior\":7");
    // Three refusals: one member out of range, an array where an object belongs, and text that is
    // no JSON.
    for (const std::string& bad : {outOfRange, std::string("[]"), std::string("not json")}) {
        testsupport::writeRaw(PDU_INTERNAL_ATS_CONFIG_PATH, bad);
        EXPECT_NE(checkInternalAtsSettingsChanged(), 0);
        InternalAtsSettingsRecord x;
        EXPECT_NE(internalAtsConfigLoad(&x), 0) << bad;
        // A refused load still leaves the defaults in the record, and the next line shows the file
        // is not rewritten.
        EXPECT_EQ(std::memcmp(&x, &d, sizeof x), 0) << bad;
        EXPECT_EQ(testsupport::readAll(PDU_INTERNAL_ATS_CONFIG_PATH), bad);
    }
    internalAtsConfigLog(&back);
}

}  // namespace
