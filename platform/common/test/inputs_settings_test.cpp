// Inputs settings: the list and template file forms, the defaults, bad
// entries kept disabled, template clamping, names, and save and reload.
#include "pdu/inputs_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "pdu/files.h"
#include "pdu/model.h"
#include "pdu/util.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// Template files sit under ob/ and din/, named by the input's 1-based position in its list
// (dins[1] uses din/2.json).
const std::string kTemplates = PDU_INPUTS_TEMPLATE_DIR;

class InputsSettings : public ::testing::Test {
protected:
    // Each test starts with no settings directory, empty template directories and no model file,
    // so defaults come only from what the test writes.
    void SetUp() override
    {
        std::filesystem::remove_all(PDU_SETTINGS_DIR_FOR_TEST);
        std::filesystem::create_directories(kTemplates + "/ob");
        std::filesystem::create_directories(kTemplates + "/din");
        std::filesystem::create_directories("/tmp/misc");
        unlink(PDU_MODEL_PARAMS_PATH);
    }
    static constexpr const char* PDU_SETTINGS_DIR_FOR_TEST = "/home/system/settings/pdu";

    // Writes the list file verbatim; entries are name;enabled;?;traps;emails;monitor;group;type as
    // the other tests trace.
    void writeList(const std::string& text) { writeRaw(PDU_INPUTS_CONFIG_PATH, text); }
    void writeHit(int n, const std::string& text) { writeRaw(kTemplates + "/ob/" + std::to_string(n) + ".json", text); }
    void writeHts1(int n, const std::string& text)
    {
        writeRaw(kTemplates + "/din/" + std::to_string(n) + ".json", text);
    }
};

TEST_F(InputsSettings, RecordLayoutMatchesTheReaders)
{
    // Pins the record's byte layout: any change to a field size or order shows up here first.
    EXPECT_EQ(sizeof(InputsSettingsRecord), 1100u);
    EXPECT_EQ(offsetof(InputsSettingsRecord, dins) + offsetof(InputDinSettings, tail), 80u);
}

TEST_F(InputsSettings, EntryFormOfTheList)
{
    // Tracing din3: enabled 1, traps 1, emails 0, monitor 1, group 1 (GUARD), type 7 (HTS1), which
    // is why din/2.json must exist.
    writeList("{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[\"Door;1;0;1;0;1;1;0\",\"din3;1;0;1;0;1;1;7\"],"
              "\"ain\":[\";0;0;1;1;1;0;3\"]}");
    writeHit(1, "{\"impact_duration\":0,\"impact_strength\":250}");
    // An empty HTS1 template is accepted and each missing key takes its default.
    writeHts1(2, "{}");
    InputsSettingsRecord c{};
    ASSERT_EQ(inputsConfigLoad(&c), 0);
    ASSERT_EQ(c.obNumber, 1);
    ASSERT_EQ(c.dinNumber, 2);
    ASSERT_EQ(c.ainNumber, 1);
    EXPECT_STREQ(c.onboards[0].name, "Hit sensor");
    EXPECT_EQ(c.onboards[0].hit.impactDuration, 1);  // clamped to 1..100
    EXPECT_EQ(c.onboards[0].hit.impactStrength, 100);
    const InputDinSettings& d = c.dins[1];
    EXPECT_STREQ(d.name, "din3");
    EXPECT_EQ(commonGetEnabled(&d.common), 1);
    EXPECT_EQ(commonGetTraps(&d.common), 1);
    EXPECT_EQ(commonGetEmails(&d.common), 0);
    EXPECT_EQ(commonGetMonitor(&d.common), 1);
    EXPECT_EQ(commonGetGroup(&d.common), PDU_GROUP_GUARD);
    EXPECT_EQ(inputDinTypeGet(&d), INPUT_DIN_TYPE_HTS1);
    EXPECT_FLOAT_EQ(d.tail.hts1.tempAlarmHigh, 50);  // the defaults of missing keys
    EXPECT_FLOAT_EQ(d.tail.hts1.humidHyst, 5);
    EXPECT_STREQ(c.ains[0].name, "");
    // The ain entry ;0;0;1;1;1;0;3 gives an empty name, disabled, mail, monitor and trap set,
    // group 0 (24H), type 3 (LOCK).
    EXPECT_EQ(c.ains[0].type, INPUT_AIN_TYPE_LOCK);  // the second-factor device is a template
    EXPECT_EQ(c.ains[0].common.flags, kCommonMail | kCommonMonitoring | kCommonTrap);
    EXPECT_EQ(c.ains[0].common.eGroup, PDU_GROUP_24H);
}

TEST_F(InputsSettings, BadTemplateOrGroupStaysListedDisabledInTheInfoGroup)
{
    struct Case {
        const char* entry;
        uint32_t type;
    } cases[] = {
        {"Door;1;0;1;1;1;1;10", 10},  // template past the digital limit
        {"Door;1;0;1;1;1;4;0", 0},    // group past 3
        {"Door;1;0;1;1;1", 0},        // too few fields
        {"Door;1;0;1;1;1;1;x", 0},    // not a number
        {"Door;1;0;1;1;1;1;0;9", 0},  // too many fields
        {"Door;1;0;1;1;1;1;256", 0},  // not a byte
    };
    for (const Case& k : cases) {
        // The second entry, Ok, has type 9, which needs no template file, so it loads enabled and
        // shows that one bad entry does not stop the rest.
        writeList(std::string("{\"ob\":[],\"din\":[\"") + k.entry + "\",\"Ok;1;0;0;0;0;0;9\"],\"ain\":[]}");
        InputsSettingsRecord c{};
        ASSERT_EQ(inputsConfigLoad(&c), 0) << k.entry;
        ASSERT_EQ(c.dinNumber, 2) << k.entry;
        EXPECT_EQ(c.dins[0].common.flags, 0u) << k.entry;
        EXPECT_EQ(c.dins[0].common.eGroup, PDU_GROUP_INFO) << k.entry;
        EXPECT_EQ(c.dins[0].type, k.type) << k.entry;
        EXPECT_EQ(commonGetEnabled(&c.dins[1].common), 1) << k.entry;  // the next entry is read as usual
    }
    // A non-string element is such an entry too.
    writeList("{\"ob\":[],\"din\":[5],\"ain\":[]}");
    InputsSettingsRecord c{};
    ASSERT_EQ(inputsConfigLoad(&c), 0);
    EXPECT_EQ(c.dinNumber, 1);
    EXPECT_EQ(c.dins[0].common.flags, 0u);
}

// The record holds what the list file may hold (12 digital, 4 analog inputs,
// one on-board sensor), not the board's two and two: a longer list is read
// up to that, and a save keeps every input it read.
TEST_F(InputsSettings, ListsAreCutToTheirCapacities)
{
    std::string dins;
    // Fourteen dins, only the twelfth of type 7 (HTS1), so one template file at position 12
    // suffices.
    for (int i = 1; i <= 14; ++i)
        dins +=
            std::string(i > 1 ? "," : "") + "\"d" + std::to_string(i) + ";1;0;0;0;0;2;" + (i == 12 ? "7" : "9") + "\"";
    std::string ains;
    for (int i = 1; i <= 5; ++i) ains += std::string(i > 1 ? "," : "") + "\"a" + std::to_string(i) + ";1;0;0;0;0;2;1\"";
    writeList("{\"ob\":[\"a;1;0;0;0;0;2;1\",\"b;1;0;0;0;0;2;0\",\"c;1;0;0;0;0;2;0\"],\"din\":[" + dins + "],\"ain\":[" +
              ains + "]}");
    writeHts1(12, "{\"temp_alarm_high\":44}");
    InputsSettingsRecord c{};
    ASSERT_EQ(inputsConfigLoad(&c), 0);
    // The first on-board entry asks for template 1, over the on-board limit, so the single sensor
    // read is kept disabled.
    EXPECT_EQ(c.obNumber, 1);  // one sensor whatever the list's length
    EXPECT_EQ(c.dinNumber, 12);
    EXPECT_EQ(c.ainNumber, 4);
    EXPECT_EQ(c.onboards[0].common.flags, 0u);  // template 1 is past the on-board limit
    EXPECT_STREQ(c.dins[11].name, "d12");
    EXPECT_FLOAT_EQ(c.dins[11].tail.hts1.tempAlarmHigh, 44);
    EXPECT_STREQ(c.ains[3].name, "a4");

    // Renaming one input before saving shows that the save writes all twelve entries, not just the
    // model's count.
    pduCopyField(c.dins[10].name, "Rack door");
    ASSERT_EQ(inputsConfigSave(&c), 0);
    InputsSettingsRecord back{};
    ASSERT_EQ(inputsConfigLoad(&back), 0);
    EXPECT_EQ(back.dinNumber, 12);
    EXPECT_EQ(back.ainNumber, 4);
    EXPECT_STREQ(back.dins[10].name, "Rack door");
    EXPECT_STREQ(back.ains[3].name, "a4");
    EXPECT_FLOAT_EQ(back.dins[11].tail.hts1.tempAlarmHigh, 44);
}

TEST_F(InputsSettings, FailedLoadsGiveTheModelsDefaultsAndLeaveTheFilesAlone)
{
    // The model's 2 dins and 1 ain are what every failed load must fall back to.
    ModelSettings model{};
    model.din = 2;
    model.ain = 1;
    ASSERT_EQ(modelSettingsSave(&model), 0);
    struct Case {
        const char* list;  // nullptr: no file
        bool hts1Template;
        int rc;
    } cases[] = {
        {nullptr, false, PDU_FILE_DEFAULTS},
        {"[]", false, PDU_FILE_BAD_CONTENT},
        {"not json", false, PDU_FILE_BAD_CONTENT},
        {"{\"ob\":[],\"din\":[]}", false, PDU_FILE_BAD_CONTENT},                                // "ain" missing
        {"{\"ob\":[],\"din\":[\"x;1;0;0;0;0;0;7\"],\"ain\":[]}", false, PDU_FILE_BAD_CONTENT},  // template file missing
        {"{\"ob\":[],\"din\":[\"x;1;0;0;0;0;0;7\"],\"ain\":[]}", true, PDU_FILE_BAD_CONTENT},   // template refused
    };
    for (const Case& k : cases) {
        // Both files are removed each round so one case's list or template never leaks into the
        // next.
        unlink(PDU_INPUTS_CONFIG_PATH);
        unlink((kTemplates + "/din/1.json").c_str());
        if (k.list) writeList(k.list);
        // A string where temp_alarm_low needs a number makes the template, and with it the whole
        // load, fail.
        if (k.hts1Template) writeHts1(1, "{\"temp_alarm_low\":\"cold\"}");
        InputsSettingsRecord c{};
        // No list file gives PDU_FILE_DEFAULTS; every unreadable list gives PDU_FILE_BAD_CONTENT,
        // and both fill c from the model.
        EXPECT_EQ(inputsConfigLoad(&c), k.rc) << (k.list ? k.list : "(none)");
        EXPECT_EQ(c.obNumber, 1);
        EXPECT_EQ(c.dinNumber, 2);
        EXPECT_EQ(c.ainNumber, 1);
        EXPECT_STREQ(c.onboards[0].name, "Hit sensor");
        EXPECT_EQ(commonGetEnabled(&c.onboards[0].common), 1);
        EXPECT_STREQ(c.dins[1].name, "din2");
        EXPECT_EQ(c.dins[1].type, INPUT_DIN_TYPE_INPUT_NC);
        EXPECT_EQ(c.ains[0].type, INPUT_AIN_TYPE_NAMUR);
        // The list file is left exactly as written, or absent (read as empty) when there was none.
        EXPECT_EQ(readAll(PDU_INPUTS_CONFIG_PATH), k.list ? k.list : "");
    }
}

TEST_F(InputsSettings, Hts1TemplateClampsInTableOrder)
{
    struct Case {
        const char* json;
        float Hts1Settings::*field;
        float want;
    } cases[] = {
        {"{\"temp_alarm_low\":-60,\"temp_warn_low\":-50}", &Hts1Settings::tempAlarmLow, -40},
        {"{\"temp_alarm_low\":-60,\"temp_warn_low\":-50}", &Hts1Settings::tempWarnLow, -40},
        {"{\"temp_alarm_high\":90}", &Hts1Settings::tempAlarmHigh, 80},
        {"{\"temp_alarm_low\":60}", &Hts1Settings::tempAlarmHigh, 60},  // the default 50 is below the low limit
        {"{\"temp_warn_high\":70}", &Hts1Settings::tempWarnHigh, 50},
        {"{\"humid_alarm_high\":40,\"humid_warn_high\":60}", &Hts1Settings::humidWarnHigh, 40},
        {"{\"humid_hyst\":12.5}", &Hts1Settings::humidHyst, 10},
        {"{\"temp_hyst\":0.5}", &Hts1Settings::tempHyst, 0.5f},
    };
    for (const Case& k : cases) {
        cJSON* root = cJSON_Parse(k.json);
        Hts1Settings h{};
        ASSERT_EQ(hts1TemplateFromJson(root, &h), 0) << k.json;
        EXPECT_FLOAT_EQ(h.*k.field, k.want) << k.json;
        cJSON_Delete(root);
    }
    HitDetectorSettings hit{};
    cJSON* list = cJSON_Parse("[]");
    cJSON* missing = cJSON_Parse("{\"impact_duration\":5}");
    // Unlike HTS1, a hit template that is not an object is a bad argument and one missing a key is
    // bad content.
    EXPECT_EQ(hitDetectorTemplateFromJson(list, &hit), PDU_FILE_BAD_ARGUMENT);
    EXPECT_EQ(hitDetectorTemplateFromJson(missing, &hit), PDU_FILE_BAD_CONTENT);
    cJSON_Delete(list);
    cJSON_Delete(missing);
}

TEST_F(InputsSettings, SaveWritesTemplatesAndListThatReadBack)
{
    InputsSettingsRecord c{};
    // Starts from the model defaults for 2 dins and 2 ains and changes only the fields the
    // expected text below reflects.
    inputsConfigDefaults(&c, 2, 2);
    std::strcpy(c.dins[0].name, "Rack door");
    inputDinTypeSet(&c.dins[0], INPUT_DIN_TYPE_DOOR_NC);
    commonSetEnabled(&c.dins[0].common, 1);
    commonSetTraps(&c.dins[0].common, 1);
    commonSetEmails(&c.dins[0].common, 1);
    commonSetGroup(&c.dins[0].common, PDU_GROUP_GUARD);
    inputDinTypeSet(&c.dins[1], INPUT_DIN_TYPE_HTS1);
    dinSetDefaultTemplateConfig(&c.dins[1]);
    inputDinHts1Get(&c.dins[1])->tempAlarmHigh = 35.5f;
    inputAinTypeSet(&c.ains[1], INPUT_AIN_TYPE_LOCK);
    ASSERT_EQ(inputsConfigSave(&c), 0);

    EXPECT_EQ(readAll(PDU_INPUTS_CONFIG_PATH),
              "{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[\"Rack door;1;0;1;1;0;1;0\",\"din2;0;0;0;0;0;2;7\"],"
              "\"ain\":[\"ain1;0;0;0;0;0;2;1\",\"ain2;0;0;0;0;0;2;3\"]}");
    // Only dins[1] is HTS1, so din/2.json holds its full default set with the one changed alarm
    // high.
    EXPECT_EQ(readAll(kTemplates + "/din/2.json"),
              "{\"temp_warn_low\":0,\"temp_warn_high\":30,\"temp_alarm_low\":-20,\"temp_alarm_high\":35.5,"
              "\"humid_warn_low\":20,\"humid_warn_high\":65,\"humid_alarm_low\":10,\"humid_alarm_high\":75,"
              "\"temp_hyst\":2,\"humid_hyst\":5}");
    EXPECT_EQ(readAll(kTemplates + "/ob/1.json"), "{\"impact_duration\":10,\"impact_strength\":10}");

    InputsSettingsRecord back{};
    ASSERT_EQ(inputsConfigLoad(&back), 0);
    // A byte-for-byte compare proves the save and load round trip loses nothing, padding included.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);

    // A name the list cannot hold is refused and nothing is written.
    std::strcpy(c.ains[0].name, "a;b");
    EXPECT_EQ(inputsConfigSave(&c), PDU_FILE_BAD_CONTENT);
    InputsSettingsRecord again{};
    ASSERT_EQ(inputsConfigLoad(&again), 0);
    EXPECT_STREQ(again.ains[0].name, "ain1");
}

TEST_F(InputsSettings, DefaultFilesOfTheModel)
{
    // The default list puts din type 9 and ain type 1, and loading it equals inputsConfigDefaults
    // in memory.
    ASSERT_EQ(setDefaultInputs(2, 2), 0);
    EXPECT_EQ(readAll(PDU_INPUTS_CONFIG_PATH),
              "{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[\"din1;0;0;0;0;0;2;9\",\"din2;0;0;0;0;0;2;9\"],"
              "\"ain\":[\"ain1;0;0;0;0;0;2;1\",\"ain2;0;0;0;0;0;2;1\"]}");
    InputsSettingsRecord c{};
    ASSERT_EQ(inputsConfigLoad(&c), 0);
    InputsSettingsRecord d{};
    inputsConfigDefaults(&d, 2, 2);
    EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0);

    // With no dins or ains the list still carries the one hit sensor.
    ASSERT_EQ(setDefaultInputs(0, 0), 0);
    EXPECT_EQ(readAll(PDU_INPUTS_CONFIG_PATH), "{\"ob\":[\"Hit sensor;1;0;0;0;0;2;0\"],\"din\":[],\"ain\":[]}");
}

TEST_F(InputsSettings, NamesAndKinds)
{
    InputsSettingsRecord c{};
    inputsConfigDefaults(&c, 2, 2);
    std::strcpy(c.dins[0].name, "Door");
    EXPECT_EQ(inputNameVerify(&c, "Door"), 0);
    std::strcpy(c.ains[1].name, "Door");
    // Two inputs named Door, one din and one ain, make the name clash.
    EXPECT_EQ(inputNameVerify(&c, "Door"), PDU_FILE_NAME_TWICE);
    // Empty names, all-digit names and names with ';' are refused.
    EXPECT_EQ(inputNameVerify(&c, ""), PDU_FILE_BAD_LIST);
    EXPECT_EQ(inputNameVerify(&c, "42"), PDU_FILE_BAD_LIST);
    EXPECT_EQ(inputNameVerify(&c, "a;b"), PDU_FILE_BAD_LIST);
    EXPECT_EQ(inputNameVerify(&c, "Window 2"), 0);
    // Counts exact, case-sensitive matches across dins and ains; a prefix does not match.
    EXPECT_EQ(inputsNumWithName(&c, "Door"), 2);
    EXPECT_EQ(inputsNumWithName(&c, "door"), 0);
    EXPECT_EQ(inputsNumWithName(&c, "Doo"), 0);
    // A twenty-character name is stored and matched in full, and one character more no longer
    // matches.
    std::strcpy(c.dins[1].name, "12345678901234567890");
    EXPECT_EQ(inputsNumWithName(&c, "12345678901234567890"), 1);
    EXPECT_EQ(inputsNumWithName(&c, "12345678901234567890x"), 0);
    EXPECT_EQ(inputsNumWithName(nullptr, "Door"), 0);
    EXPECT_STREQ(inputSubsystemToStr(INPUT_SUBSYSTEM_DIN, 0), "din");
    EXPECT_STREQ(inputSubsystemToStr(INPUT_SUBSYSTEM_OB, 1), "On-board sensors");
    EXPECT_STREQ(inputSubsystemToStr(7, 1), "Unknown");
    // The default first din is not HTS1, so it has no HTS1 settings; the on-board sensor always
    // has hit settings.
    EXPECT_EQ(inputDinHts1Get(&c.dins[0]), nullptr);
    EXPECT_NE(inputObHitDetectorGet(&c.onboards[0]), nullptr);
}

TEST_F(InputsSettings, ChangeStampFollowsTheList)
{
    ASSERT_EQ(setDefaultInputs(1, 1), 0);
    // The stamp is taken after the defaults are written, so the first check sees no change.
    settingsInputsLastChangeUpdate();
    EXPECT_EQ(checkInputsSettingsChanged(), 0);
    InputsSettingsRecord c{};
    ASSERT_EQ(inputsConfigLoad(&c), 0);
    commonSetEnabled(&c.dins[0].common, 1);
    ASSERT_EQ(inputsConfigSave(&c), 0);
    // A check reports the save once and then reads as unchanged, so each change is seen by one
    // check only.
    EXPECT_NE(checkInputsSettingsChanged(), 0);
    EXPECT_EQ(checkInputsSettingsChanged(), 0);
}

}  // namespace
