// Texts and values the readers take from report entries: both languages,
// identifiers that never collide, bounded measurement texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "pdu/ats.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "pdu/sensors.h"

namespace {

using MessageFn = const char* (*)(int, uint32_t);

// Returns a zeroed entry with only type and state set, so any part field a getter reads starts at
// zero unless a test sets it.
ExtdevReportEntry entryOf(uint32_t type, uint32_t state)
{
    ExtdevReportEntry e{};
    e.type = type;
    e.state = state;
    return e;
}

}  // namespace

// Checks each state table over codes 0 to 29: a listed code must differ from the unknown text and
// between languages, and an unlisted one must give the unknown text in both. For example, device
// codes 20 and 21 are not listed, so they must read as unknown.
TEST(ReportTexts, EveryStateHasAnEnglishAndARussianMessage)
{
    const struct {
        const char* table;
        MessageFn fn;
        std::set<uint32_t> codes;
    } tables[] = {
        {"device", extdevMessageGet, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23}},
        {"onboard", inputsOnboardMessageGet, {0, 1}},
        {"din", inputsDinMessageGet, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"ain", inputsAinMessageGet, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& t : tables) {
        // Code 1000 lies past every table, so its texts stand for each table's unknown message;
        // they must differ, or the checks below could not tell a filled code from an unknown one.
        const std::string unknownEn = t.fn(LANG_EN, 1000), unknownRu = t.fn(LANG_RU, 1000);
        EXPECT_NE(unknownEn, unknownRu);
        // 30 covers the highest listed code (23), the gaps such as device 20 and 21, and codes
        // past each table's end.
        for (uint32_t code = 0; code < 30; ++code) {
            SCOPED_TRACE(std::string(t.table) + " " + std::to_string(code));
            const std::string en = t.fn(LANG_EN, code), ru = t.fn(LANG_RU, code);
            if (t.codes.count(code)) {
                EXPECT_NE(en, unknownEn);
                EXPECT_NE(en, ru);  // the Russian table is filled, not a copy
            } else {
                EXPECT_EQ(en, unknownEn);
                EXPECT_EQ(ru, unknownRu);
            }
        }
    }
    // Any language code but 0 is English.
    EXPECT_STREQ(extdevMessageGet(1, 1), "No connection");
    // Language 7, like 1, gets the English text.
    EXPECT_STREQ(extdevMessageGet(7, 1), "No connection");
    EXPECT_STREQ(inputsDinMessageGet(LANG_EN, DIN_STATE_OPEN), "Open");
    EXPECT_STREQ(inputsDinMessageGet(LANG_RU, DIN_STATE_OPEN), "Открыто");
}

// All URIs go into one set, so a device URI, its expander or door hub sub-URIs, the onboard
// inputs, the ATS units and the phase banks may not repeat one another, within a kind or across
// kinds.
TEST(ReportTexts, IdentifiersNeverCollide)
{
    std::set<SensorUri> seen;
    auto add = [&](SensorUri uri) {
        EXPECT_NE(uri, 0);
        EXPECT_TRUE(seen.insert(uri).second) << "uri " << uri << " given twice";
    };
    for (SensorUri d = 1; d <= kUriDeviceMax; ++d) {
        add(d);
        for (int k = 0; k < 16; ++k) add(expanderDinUriGet(d, k));
        for (int k = 0; k < 6; ++k) add(expanderAinUriGet(d, k));
        for (int k = 0; k < 8; ++k) add(expanderDoutUriGet(d, k));
        add(doorhubDoorUriGet(d));
        add(doorhubInternalNTCUriGet(d));
        for (int k = 0; k < 3; ++k) add(doorhubSensorUriGet(d, k));
    }
    add(inputsHitDetectorUriGet());
    for (int k = 0; k < 2; ++k) {
        add(inputsDinUriGet(k));
        add(inputsAinUriGet(k));
        EXPECT_EQ(inputsDinIdxGetByUri(inputsDinUriGet(k)), k);
        EXPECT_EQ(inputsAinIdxGetByUri(inputsAinUriGet(k)), k);
    }
    for (int u = 0; u < 5; ++u) {
        add(internalAtsUriGet(u));
        for (int b = 0; b < 6; ++b) add(phaseUriGet(u, b));
    }
    EXPECT_EQ(internalAtsUriGet(0), 500);
    EXPECT_EQ(inputsDinIdxGetByUri(inputsAinUriGet(0)), -1);
}

// Getters take 0-based places while names count from 1: DIN index 1 gives "DIN2", bank 5 gives
// "Bank 6" and DOUT 7 gives "DOUT8". The unknown type 200 falls back to "Device 12".
TEST(ReportTexts, DefaultNamesFitTwentyBytes)
{
    const struct {
        uint32_t uri, type;
        const char* name;
    } cases[] = {
        {7, DEVICE_TYPE_THERMOMETER, "Thermometer 7"},
        {99, DEVICE_TYPE_SCRIPT, "Script device 99"},
        {12, 200, "Device 12"},
        {inputsHitDetectorUriGet(), 0, "Hit detector"},
        {inputsDinUriGet(1), 0, "DIN2"},
        {inputsAinUriGet(0), 0, "AIN1"},
        {phaseUriGet(2, 5), 0, "CPDU2 Bank 6"},
        {internalAtsUriGet(0), 0, "Internal ATS"},
        {expanderDoutUriGet(99, 7), DEVICE_TYPE_EXPANDER, "Expander99 DOUT8"},
        {doorhubSensorUriGet(3, 2), DEVICE_TYPE_DOORHUB, "Door hub3 T3"},
    };
    for (const auto& c : cases) {
        char buf[20];
        // With every byte set to 'x', the string check passes only if getDefaultName writes its
        // terminator inside the 20 bytes.
        std::memset(buf, 'x', sizeof buf);
        getDefaultName(buf, c.uri, c.type);
        EXPECT_STREQ(buf, c.name);
    }
}

TEST(ReportTexts, MeasurementsAreBoundedAndEmptyWithoutData)
{
    char buf[128];
    // A thermometer that is lost or starting has no reading: length 0 and an empty string.
    for (uint32_t state : {DEVICE_STATE_LOST, DEVICE_STATE_STARTING}) {
        ExtdevReportEntry e = entryOf(DEVICE_TYPE_THERMOMETER, state);
        EXPECT_EQ(extdevMeasureGet(&e, buf, sizeof buf, 1), 0u);
        EXPECT_STREQ(buf, "");
    }
    ExtdevReportEntry t = entryOf(DEVICE_TYPE_THERMOMETER, DEVICE_STATE_TEMP_HIGH_WARNING);
    t.part.thermometer.temperature = 31.5f;
    // The count is in bytes: "31.5°C" is 7, because the degree sign takes two bytes in UTF-8.
    EXPECT_EQ(extdevMeasureGet(&t, buf, sizeof buf, 0), std::strlen("31.5°C"));
    EXPECT_STREQ(buf, "31.5°C");
    // Cut to the buffer, never inside the degree sign.
    EXPECT_EQ(extdevMeasureGet(&t, buf, 6, 0), 4u);
    EXPECT_STREQ(buf, "31.5");
    // Types without values of their own leave the text to the state message.
    for (uint32_t type :
         {DEVICE_TYPE_EMETER, DEVICE_TYPE_CARD_LOCK, DEVICE_TYPE_FLOOD, DEVICE_TYPE_EXPANDER, DEVICE_TYPE_DOORHUB}) {
        ExtdevReportEntry e = entryOf(type, DEVICE_STATE_NORMAL);
        EXPECT_EQ(extdevMeasureGet(&e, buf, sizeof buf, 0), 0u) << type;
    }
    // A script's text of exactly 128 characters is not terminated in the report.
    ExtdevReportEntry py = entryOf(DEVICE_TYPE_SCRIPT, DEVICE_STATE_NORMAL);
    std::memset(py.part.mpydev.text2, 'a', sizeof py.part.mpydev.text2);
    char big[200];
    // The whole 128 characters fit in 200 bytes; the 128-byte buf keeps only 127 so that its
    // terminator fits.
    EXPECT_EQ(extdevMeasureGet(&py, big, sizeof big, 0), 128u);
    EXPECT_EQ(deviceMpydevGetMeasure(&py, buf, sizeof buf), 127u);

    InputsReportDin hts{};
    hts.type = INPUT_DIN_TYPE_HTS1;
    hts.state = DIN_STATE_HTS1_NORMAL;
    // This HTS1 reading shows as "22.2°C 40%": temperature with one decimal, humidity as a whole
    // percent.
    hts.value.hts1 = {22.25f, 40.4f, 0};
    inputsDinMeasureGet(&hts, buf, sizeof buf, 1);
    EXPECT_STREQ(buf, "22.2°C 40%");
    hts.state = DIN_STATE_LOST;
    EXPECT_EQ(inputsDinMeasureGet(&hts, buf, sizeof buf, 1), 0u);

    AtsState s{};
    s.activeLine = ATS_ACTIVE_LINE_B;
    // Unit 1 gives no measurement and reads "No connection", while unit 0 gives its active line
    // until an alarm flag turns its message into the alarm text.
    EXPECT_EQ(internalAtsMsrGet(1, &s, buf, sizeof buf), 0u);
    EXPECT_STREQ(internalAtsMsgGet(1, &s, LANG_EN), "No connection");
    EXPECT_STREQ(internalAtsMsgGet(0, &s, LANG_EN), "Line B active");
    s.alarmFlags = 1;
    EXPECT_STREQ(internalAtsMsgGet(0, &s, LANG_RU), "Авария");
}

TEST(ReportTexts, GettersReadOnlyTheirOwnType)
{
    // Every part byte of this thermometer entry is 0x41, so a getter for another type passes only
    // if it checks the type and returns its empty value instead of reading those bytes.
    ExtdevReportEntry e = entryOf(DEVICE_TYPE_THERMOMETER, 0);
    std::memset(&e.part, 0x41, sizeof e.part);
    EXPECT_EQ(deviceLockGetLastFailedCard(&e), 0u);
    EXPECT_EQ(deviceLockGetDoorhubUri(&e), -1);
    EXPECT_EQ(deviceExpanderGetModel(&e), -1);
    EXPECT_EQ(deviceDoorhubGetDoorReport(&e), nullptr);
    EXPECT_STREQ(deviceAtsGetPriorLine(&e), "Unknown");

    // Counts past the model's capacity never reach past the entry.
    ExtdevReportEntry x = entryOf(DEVICE_TYPE_EXPANDER, 0);
    // Counts of 200 on an EXDIO08 are capped at 8 DIN and 8 DOUT with no AIN; DIN index 8, one
    // past the cap, gives null, and model 7 gives no DINs.
    x.part.expander.model = EXPANDER_MODEL_EXDIO08;
    x.part.expander.dinNumber = 200;
    x.part.expander.m2.doutNumber = 200;
    EXPECT_EQ(deviceExpanderGetDinNumber(&x), 8);
    EXPECT_EQ(deviceExpanderGetDoutNumber(&x), 8);
    EXPECT_EQ(deviceExpanderGetAinNumber(&x), 0);
    EXPECT_EQ(deviceExpanderGetDinReport(&x, 8), nullptr);
    x.part.expander.model = 7;
    EXPECT_EQ(deviceExpanderGetDinNumber(&x), 0);

    ExtdevReportEntry lock = entryOf(DEVICE_TYPE_CARD_LOCK, 0);
    // A negative door hub URI reads as -1.
    lock.part.lock.doorhubUri = -5;
    EXPECT_EQ(deviceLockGetDoorhubUri(&lock), -1);
}

TEST(ReportTexts, DoorhubSensorTexts)
{
    DoorhubReportSensor s{};
    // With the HTS1 template the text shows temperature and humidity and the message follows
    // thState. With TS1 it follows tempState, a lost sensor gives no measurement, and template 9
    // is "UNKNOWN".
    s.sensorTemplate = DOORHUB_SENSOR_HTS1;
    s.temp = -3.5f;
    s.humid = 55;
    s.thState = DIN_STATE_HTS1_WARNING;
    char buf[64];
    doorhubSensorMsrGet(&s, buf, sizeof buf);
    EXPECT_STREQ(buf, "-3.5°C 55%");
    EXPECT_STREQ(doorhubSensorMsgGet(LANG_EN, &s), "Warning level");
    s.sensorTemplate = DOORHUB_SENSOR_TS1;
    s.tempState = DEVICE_STATE_TEMP_LOW_ALARM;
    EXPECT_STREQ(doorhubSensorMsgGet(LANG_EN, &s), "Low temperature alarm");
    s.lost = 1;
    EXPECT_EQ(doorhubSensorMsrGet(&s, buf, sizeof buf), 0u);
    EXPECT_STREQ(doorhubSensorTemplateToString(9), "UNKNOWN");
}
