// External-devices settings: the list entry form, uri completion, every
// type's template with its clamps and defaults, save and reload, refusals
// that write nothing, entries kept as they were, the editors' list
// operations, card-list pruning, the change stamp and the extended-log
// settings.
#include "pdu/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pdu/extlog.h"
#include "pdu/files.h"
#include "pdu/paths.h"
#include "pdu/util.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// Templates are stored one per device as <number>.json in this directory. In these tests the
// device with uri n is also the n-th in the list and uses n.json, so templateFile(7) in a later
// test is the seventh device's file.
const std::string kTemplates = PDU_DEVICES_TEMPLATE_DIR;

std::string templateFile(int n) { return kTemplates + "/" + std::to_string(n) + ".json"; }

class DevicesSettingsTest : public ::testing::Test {
protected:
    // Each test starts with no settings or lock-card directories and an empty template directory,
    // so files from one test never reach another; make_unique value-initialises the image, so
    // number starts at 0.
    void SetUp() override
    {
        std::filesystem::remove_all(PDU_SETTINGS_DIR);
        std::filesystem::remove_all(PDU_LOCK_CARDS_DIR);
        std::filesystem::create_directories(kTemplates);
        image = std::make_unique<DevicesSettings>();
    }
    // An empty entries string writes an empty devices array, which loads as zero devices.
    void writeList(const std::string& entries) { writeRaw(PDU_DEVICES_CONFIG_PATH, "{\"devices\":[" + entries + "]}"); }
    // Appends a zeroed record at image->number and advances the count, then makes it an enabled,
    // info-group device with its type's default template; the bus is 0 for a thermometer and 2
    // otherwise.
    DeviceSettingsRecord& add(uint32_t type, const char* name, SensorUri uri)
    {
        DeviceSettingsRecord& d = image->devices[image->number++];
        std::memset(&d, 0, sizeof d);
        d.type = type;
        d.uri = uri;
        d.bus = type == DEVICE_TYPE_THERMOMETER ? 0 : 2;
        pduCopyField(d.name, name);
        commonSetEnabled(&d.common, 1);
        d.common.eGroup = PDU_GROUP_INFO;
        deviceSetDefaultTemplateConfig(&d);
        return d;
    }
    // The device's template as the loader reads it from text.
    DeviceSettingsRecord readTemplate(uint32_t type, const std::string& json)
    {
        DeviceSettingsRecord d{};
        d.type = type;
        writeRaw(templateFile(1), json);
        EXPECT_EQ(deviceLoadTemplateConfig(&d, templateFile(1).c_str()), 0);
        return d;
    }
    std::unique_ptr<DevicesSettings> image;
};

// Pins the byte layout: a field added, resized or reordered changes one of these numbers and fails
// here.
TEST_F(DevicesSettingsTest, RecordLayoutIsTheImageOfTheReaders)
{
    EXPECT_EQ(sizeof(DevicesSettings), 63404u);
    EXPECT_EQ(sizeof(DeviceSettingsRecord), 1268u);
    EXPECT_EQ(offsetof(DevicesSettings, devices) + offsetof(DeviceSettingsRecord, config), 48u);
}

// An entry is name;enabled;uri;trap;mail;monitoring;group;type;bus, with an optional tenth field
// "+" marking a new device. Readable entries return 0. A bad type (12), group (4) or bus (5), a
// non-number, a tenth field other than "+" or only eight fields return -120 and leave a type-255
// record with everything cleared except group 2.
TEST_F(DevicesSettingsTest, ListEntries)
{
    struct Case {
        const char* text;
        int rc;
        uint32_t type;
        const char* name;
        SensorUri uri;
        uint32_t bus, group;
        bool enabled, trap, mail, monitoring, isNew;
    };
    // Flag fields go by their lowest bit: in "Script", trap 3 and monitoring 5 are set while mail
    // 2 is not. An enabled field of -1 reads as off, and type 255 is accepted as a device without
    // a type.
    const Case cases[] = {
        {"Rack 1;1;3;0;1;1;2;0;4;+", 0, 0, "Rack 1", 3, 4, 2, true, false, true, true, true},
        {";1;3;1;0;0;0;6;2", 0, 6, "", 3, 2, 0, true, true, false, false, false},
        {"Script;0;9;3;2;5;1;9;1", 0, 9, "Script", 9, 1, 1, false, true, false, true, false},
        {"Hub;-1;10;0;0;0;3;10;3", 0, 10, "Hub", 10, 3, 3, false, false, false, false, false},
        {"Fresh;0;4;0;0;0;2;255;2", 0, kDeviceTypeNone, "Fresh", 4, 2, 2, false, false, false, false, false},
        // A name longer than 20 characters keeps its first 20.
        {"A name of twenty-four ch;1;1;0;0;0;2;6;2", 0, 6, "A name of twenty-fou", 1, 2, 2, true, false, false, false,
         false},
        // Kept as they were, as devices of type 255 with nothing taken.
        {"Bad type;1;3;0;0;0;2;12;2", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
        {"Bad group;1;3;0;0;0;4;6;2", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
        {"Bad bus;1;3;0;0;0;2;6;5", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
        {"Word;1;x;0;0;0;2;6;2;;", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
        {"Ten;1;3;0;0;0;2;6;2;1", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
        {"1;1;0;0;0;0;1;1", -120, kDeviceTypeNone, "", 0, 0, 2, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceSettingsRecord d{};
        ASSERT_EQ(deviceListEntryParse(c.text, &d), c.rc);
        EXPECT_EQ(d.type, c.type);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.uri, c.uri);
        EXPECT_EQ(d.bus, c.bus);
        EXPECT_EQ(d.common.eGroup, c.group);
        EXPECT_EQ(commonGetEnabled(&d.common), c.enabled);
        EXPECT_EQ(commonGetTraps(&d.common), c.trap);
        EXPECT_EQ(commonGetEmails(&d.common), c.mail);
        EXPECT_EQ(commonGetMonitor(&d.common), c.monitoring);
        EXPECT_EQ(d.isNew != 0, c.isNew);
        char back[1300];
        ASSERT_TRUE(deviceListEntryFormat(&d, back, sizeof back));
        // Only refused entries are compared here: none of their fields were parsed, so the
        // formatter must reproduce their text exactly for a later save to keep them.
        if (c.rc != 0) {
            EXPECT_STREQ(back, c.text) << "written back as it was";
        }
    }
}

// On load, a uri of 0 takes the lowest uri no other entry holds, in list order: {0,0,1} gives 2
// and 3 to the zeros. A duplicate, or a 0 alongside a uri above 50, renumbers every entry by
// position from 1. A list with no 0 and no duplicate keeps its uris even above 50, as {7,70}
// shows.
TEST_F(DevicesSettingsTest, UrisAreCompleted)
{
    struct Case {
        std::vector<int> given, want;
    };
    const Case cases[] = {
        {{0, 2}, {1, 2}},       {{5, 5}, {1, 2}},
        {{0, 0, 1}, {2, 3, 1}}, {{0, 70}, {1, 2}},  // a uri above 50: no free one is looked for, so all are renumbered
        {{7, 70}, {7, 70}},
    };
    for (const Case& c : cases) {
        std::string list;
        // Each entry is "d<i>;1;<uri>;0;0;0;2;6;2": enabled, group 2, type 6 (the flood sensor in
        // the template cases), on bus 2.
        for (size_t i = 0; i < c.given.size(); ++i)
            list += std::string(i ? "," : "") + "\"d" + std::to_string(i) + ";1;" + std::to_string(c.given[i]) +
                ";0;0;0;2;6;2\"";
        writeList(list);
        ASSERT_EQ(devicesConfigLoad(image.get()), 0);
        ASSERT_EQ(image->number, c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(image->devices[i].uri, c.want[i]) << list;
    }
}

// Each case loads one template text through readTemplate and checks the parsed block. Depending on
// the field, an out-of-range value is either clamped to the nearest limit or replaced by the
// type's default, as the expectations show case by case.
TEST_F(DevicesSettingsTest, TemplateClamps)
{
    struct Case {
        const char* what;
        uint32_t type;
        const char* json;
        std::function<void(const uDevicesConfig_t&)> check;
    };
    const Case cases[] = {
        {"thermometer in range", 0,
         R"({"id":"28FF4A1B2C3D4E5F","temp_alm_low":-10,"temp_alm_high":60,"temp_wrn_low":5,"temp_wrn_high":40,"temp_hyst":3})",
         [](const uDevicesConfig_t& c) {
             const ThermometerConfig& t = c.thermometer;
             // The id text is 16 hex digits read in pairs into 8 bytes, so the leading "28" gives
             // 0x28 and the trailing "5F" gives 0x5F.
             EXPECT_EQ(t.id[0], 0x28);
             EXPECT_EQ(t.id[7], 0x5F);
             EXPECT_EQ(t.temp_alm_low, -10);
             EXPECT_EQ(t.temp_alm_high, 60);
             EXPECT_EQ(t.temp_wrn_low, 5);
             EXPECT_EQ(t.temp_wrn_high, 40);
             EXPECT_EQ(t.temp_hyst, 3);
         }},
        {"thermometer out of range", 0,
         R"({"id":"28FF4A1B2C3D4E5G","temp_alm_low":126,"temp_alm_high":126,"temp_wrn_low":-60,"temp_wrn_high":126,"temp_hyst":11})",
         [](const uDevicesConfig_t& c) {
             const ThermometerConfig& t = c.thermometer;
             EXPECT_EQ(std::memcmp(t.id, "\0\0\0\0\0\0\0\0", 8), 0) << "a bad id reads as none";
             // Alarms are kept within -55..125: a high alarm of 126 becomes 125, but a low alarm
             // of 126 becomes -55. A warning outside the alarm pair takes its default, 0 or 50,
             // and a hysteresis of 11 falls to 1.
             EXPECT_EQ(t.temp_alm_low, -55);
             EXPECT_EQ(t.temp_alm_high, 125);
             EXPECT_EQ(t.temp_wrn_low, 0) << "not between the alarm limits: the default";
             EXPECT_EQ(t.temp_wrn_high, 50);
             EXPECT_EQ(t.temp_hyst, 1);
         }},
        {"thermometer high alarm below the low one", 0, R"({"temp_alm_low":30,"temp_alm_high":20,"temp_hyst":0})",
         [](const uDevicesConfig_t& c) {
             // A high alarm below the low one is reset to 125 instead of being swapped; a
             // hysteresis of 0 rises to 1.
             EXPECT_EQ(c.thermometer.temp_alm_high, 125);
             EXPECT_EQ(c.thermometer.temp_hyst, 1);
         }},
        {"thermometer warnings outside the alarms", 0,
         R"({"temp_alm_low":-10,"temp_alm_high":40,"temp_wrn_low":-11,"temp_wrn_high":41})",
         [](const uDevicesConfig_t& c) {
             // A warning only 1 degree outside its alarm still takes the default: -11 below an
             // alarm of -10 gives 0.
             EXPECT_EQ(c.thermometer.temp_wrn_low, 0);
             EXPECT_EQ(c.thermometer.temp_wrn_high, 50) << "above the high alarm: the default";
         }},
        {"conditioner", 2,
         R"({"id":3,"model":1,"turn_on":true,"temp_set":100,"temp_low":-30,"hum_sens_set":5,"temp_fan_off":-30})",
         [](const uDevicesConfig_t& c) {
             // Temperatures are held in tenths of a degree: temp_set 100 becomes 400 at the upper
             // limit and temp_low -30 becomes -200 at the lower one. hum_sens_set 5 rises to 50,
             // and temp_fan_off -30 gives -20.
             const ConditionerConfig_t& k = c.conditioner;
             EXPECT_EQ(k.address, 3);
             EXPECT_EQ(k.temp_set, 400) << "40 degrees, held in tenths";
             EXPECT_EQ(k.temp_low, -200);
             EXPECT_EQ(k.hum_sens_set, 50);
             EXPECT_EQ(k.intFanStopPoint, -20);
             EXPECT_EQ(k.turn_on, 1);
             EXPECT_EQ(k.onOff, 0) << "model 1 has its own on-flag";
         }},
        {"thermostat", 3,
         R"({"sens_en":31,"fan_on_temp":900,"T1_prior":3,"T2_prior":1,"TH_prior":9,"out_temp_sens":"T2","otp_en":1,"otp_lvl":700})",
         [](const uDevicesConfig_t& c) {
             const ThermostatConfig_t& t = c.thermostat;
             // sens_en 31 is cut to 15 here, although 31 is the default when sens_en is absent.
             // fan_on_temp 900 clamps to 600 and otp_lvl 700 to 600, while tempMin and both
             // humidity values come from defaults.
             EXPECT_EQ(t.sensorsEnabled, 15);
             EXPECT_EQ(t.tempMax, 600);
             EXPECT_EQ(t.tempMin, 100);
             EXPECT_EQ(t.onOff, 0) << "missing on_off is off";
             // Per sensor, priority - 1; 9 clamped to 4; INT missing: its own 4.
             const uint8_t prio[4] = {2, 0, 3, 3};
             EXPECT_EQ(std::memcmp(t.sensorPrio, prio, 4), 0);
             // out_temp_sens "T2" selects sensor 1, counting T1 as 0.
             EXPECT_EQ(t.sensorExt, 1);
             EXPECT_EQ(t.otpEnabled, 1);
             EXPECT_EQ(t.otpLevel, 600);
             EXPECT_EQ(t.humidMax, 700);
             EXPECT_EQ(t.humidHyst, 50);
         }},
        {"thermostat without sens_en", 3, R"({"drain_on":50,"drain_onh":900,"otp_en":2})",
         [](const uDevicesConfig_t& c) {
             const ThermostatConfig_t& t = c.thermostat;
             // With sens_en absent the value is 31. drain_on 50 rises to 100 and drain_onh 900
             // falls to 800. otp_en 2 reads as 0, leaving the default level 500 and hysteresis 50.
             EXPECT_EQ(t.sensorsEnabled, 31);
             EXPECT_EQ(t.humidMax, 100);
             EXPECT_EQ(t.humidHyst, 800);
             EXPECT_EQ(t.otpEnabled, 0);
             EXPECT_EQ(t.otpLevel, 500);
             EXPECT_EQ(t.otpHyst, 50);
         }},
        {"thermostat levels kept while their protection is off", 3,
         R"({"otp_en":0,"otp_lvl":455,"otp_lvl_h":20,"cold_en":0,"cold_lvl":-400})",
         [](const uDevicesConfig_t& c) {
             const ThermostatConfig_t& t = c.thermostat;
             // Levels are read and kept even while their protection flag is off: 455, 20 and -400
             // all survive.
             EXPECT_EQ(t.otpEnabled, 0);
             EXPECT_EQ(t.otpLevel, 455);
             EXPECT_EQ(t.otpHyst, 20);
             EXPECT_EQ(t.coldStartEnabled, 0);
             EXPECT_EQ(t.coldStartLevel, -400);
         }},
        {"card lock", 4, R"({"id":7,"open_timeout":12,"cards":"17000000011.json","model":"VAR-LOCK-CARD"})",
         [](const uDevicesConfig_t& c) {
             // Neither uri link is named in the text, so both stay at -1.
             EXPECT_EQ(c.lock.address, 7);
             EXPECT_EQ(c.lock.waitOpeningLock, 12);
             EXPECT_STREQ(c.lock.conf, "17000000011.json");
             EXPECT_STREQ(c.lock.strModel, "VAR-LOCK-CARD");
             EXPECT_EQ(c.lock.doorhubUri, -1);
             EXPECT_EQ(c.lock.device2FA_uri, -1);
         }},
        {"panel", 5,
         R"({"addr":0,"vers":"2.0","fields":[{"type":"sens","icon":"leak","uri":4},{"type":"odd","icon":"?"}]})",
         [](const uDevicesConfig_t& c) {
             EXPECT_EQ(c.hmi.address, 1) << "0 is no address: the default stays";
             EXPECT_STREQ(c.hmi.vers, "2.0");
             ASSERT_EQ(c.hmi.fieldNum, 2);
             EXPECT_EQ(c.hmi.fields[0].type, DISPLAY_FIELD_SENS);
             EXPECT_EQ(c.hmi.fields[0].icon, DISPLAY_ICON_LEAK);
             EXPECT_EQ(c.hmi.fields[0].source_uri, 4);
             // A field with an unknown type is still counted, but it gets type 0 and source uri
             // -1.
             EXPECT_EQ(c.hmi.fields[1].type, 0u);
             EXPECT_EQ(c.hmi.fields[1].source_uri, -1);
         }},
        {"panel defaults", 5, R"({})",
         [](const uDevicesConfig_t& c) {
             // An empty object yields the default 11-field layout, in which field 8 is the door
             // graph.
             EXPECT_EQ(c.hmi.fieldNum, 11);
             EXPECT_EQ(c.hmi.fields[8].type, DISPLAY_FIELD_GRAPH);
             EXPECT_EQ(c.hmi.fields[8].icon, DISPLAY_ICON_DOOR);
         }},
        {"flood sensor defaults", 6, R"({})",
         [](const uDevicesConfig_t& c) {
             // Defaults for an empty object: address 1, no alarm delay and 9600 baud.
             EXPECT_EQ(c.flood.id, 1);
             EXPECT_EQ(c.flood.alarmdelay, 0);
             EXPECT_EQ(c.flood.baud, 9600u);
         }},
        {"transfer switch", 7,
         R"({"id":4,"avr_prior":"B","u_min_a":100,"u_min_b":230,"u_max_a":300,"u_max_b":200,"avr_max_c":20,"avr_warn_c":30,"avr_hyst":0,"prior_delay":0,"qual_sens":"medium","avr_sw":"1.9/2.0","sound":"alarms_only"})",
         [](const uDevicesConfig_t& c) {
             const AtsConfig& a = c.ats.config;
             EXPECT_EQ(c.ats.id, 4);
             EXPECT_EQ(a.priorLine, 2u);
             EXPECT_EQ(a.u_min_a, 160);
             EXPECT_EQ(a.u_min_b, 220);
             EXPECT_EQ(a.u_max_a, 280);
             EXPECT_EQ(a.u_max_b, 240);
             EXPECT_EQ(a.current_max, 16.0f);
             EXPECT_EQ(a.current_warn, 16.0f) << "at most the maximum";
             EXPECT_EQ(a.hyst, 1);
             EXPECT_EQ(a.prior_delay, 1);
             EXPECT_EQ(a.qualitySens, ATS_QUALITY_MEDIUM);
             EXPECT_STREQ(a.version, "1.9/2.0");
             EXPECT_EQ(a.sound, ATS_SOUND_ALARMS);
             EXPECT_EQ(a.nonsyn_enable, 0) << "missing: false";
             // Inside an object a missing boolean reads as 0, even toggle_prior_on_disp, whose
             // default (seen in the non-object case) is 1.
             EXPECT_EQ(a.toggle_prior_on_disp, 0);
         }},
        {"transfer switch words", 7, R"({"avr_prior":"Auto","qual_sens":"odd","prior_delay":300,"nonsyn_enable":true})",
         [](const uDevicesConfig_t& c) {
             // prior_delay 300 clamps to 250, and an unknown qual_sens word gives
             // ATS_QUALITY_UNKNOWN.
             EXPECT_EQ(c.ats.config.priorLine, 3u);
             EXPECT_EQ(c.ats.config.qualitySens, ATS_QUALITY_UNKNOWN);
             EXPECT_EQ(c.ats.config.prior_delay, 250);
             EXPECT_EQ(c.ats.config.nonsyn_enable, 1);
         }},
        {"expander of model 2", 8,
         R"({"id":9,"model":2,"din":["Door;1;0;1;0;1;1;1","Bad;1;0;0;0;0;2;12"],"dout":[";0;0;0;0;0;2;1"]})",
         [](const uDevicesConfig_t& c) {
             EXPECT_EQ(c.expander.id, 9);
             EXPECT_EQ(c.expander.model, 2u);
             // dins and douts are read in order from semicolon-separated strings into the model-2
             // block.
             EXPECT_STREQ(c.expander.m2.dins[0].name, "Door");
             EXPECT_EQ(c.expander.m2.dins[0].type, 1u);
             EXPECT_TRUE(commonGetTraps(&c.expander.m2.dins[0].common));
             EXPECT_FALSE(commonGetEnabled(&c.expander.m2.dins[1].common)) << "a bad template is kept disabled";
             EXPECT_EQ(c.expander.m2.douts[0].type, 1u);
         }},
        {"script device", 9, R"({"id":0,"dh":12,"params":[{"name":"mode","value":"fast"}]})",
         [](const uDevicesConfig_t& c) {
             EXPECT_EQ(c.mpydev.id, 1) << "0 is no address: the default stays";
             EXPECT_EQ(c.mpydev.dh, 12);
             ASSERT_EQ(c.mpydev.paramCount, 1);
             EXPECT_STREQ(c.mpydev.params[0].value, "fast");
         }},
        {"door hub", 10,
         R"({"id":5,"door":{"name":"Front","enabled":true,"template":2},"sensors":[{},{"template":2,"humid_alarm_high":150}]})",
         [](const uDevicesConfig_t& c) {
             // humid_alarm_high 150 clamps to 100, and sensor slots the text leaves empty get
             // their defaults.
             EXPECT_EQ(c.doorhub.id, 5);
             EXPECT_STREQ(c.doorhub.door.name, "Front");
             EXPECT_TRUE(commonGetEnabled(&c.doorhub.door.common));
             EXPECT_EQ(c.doorhub.door.doorTemplate, 2u);
             EXPECT_EQ(c.doorhub.sensors[1].sensorTemplate, 2u);
             EXPECT_EQ(c.doorhub.sensors[1].humid_alarm_high, 100);
             EXPECT_STREQ(c.doorhub.sensors[2].name, "HT3") << "a slot's default name";
         }},
        {"energy meter", 1, R"({"id":"EM-0123456789AB","model":3})",
         [](const uDevicesConfig_t& c) {
             EXPECT_EQ(std::string(c.emeter.id, 12), "EM-012345678") << "12 characters, no terminator";
             EXPECT_EQ(c.emeter.model, 3);
         }},
        {"not an object: the defaults", 7, "[1,2]",
         [](const uDevicesConfig_t& c) {
             // A template that is not a JSON object still loads, with every field at its default,
             // including toggle_prior_on_disp 1.
             EXPECT_EQ(c.ats.id, 1);
             EXPECT_EQ(c.ats.config.u_min_a, 170);
             EXPECT_EQ(c.ats.config.toggle_prior_on_disp, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSettingsRecord d = readTemplate(c.type, c.json);
        c.check(d.config);
    }
}

// One device of each type, with index equal to type, so d[k] below is the type-k record. The
// whole-record memcmp means every field of every type, plus name, flags, uri and isNew, must be
// written and read back exactly.
TEST_F(DevicesSettingsTest, SaveAndReloadKeepEveryType)
{
    for (uint32_t type = 0; type < DEVICE_TYPE_COUNT; ++type) add(type, ("dev" + std::to_string(type)).c_str(), 0);
    // Values off their defaults, each inside its range.
    DeviceSettingsRecord* d = image->devices;
    uint8_t id[8] = {0x28, 1, 2, 3, 4, 5, 6, 0xAB};
    std::memcpy(d[0].config.thermometer.id, id, 8);
    d[0].config.thermometer.temp_hyst = 4;
    d[0].config.thermometer.temp_wrn_high = 45;
    std::memcpy(d[1].config.emeter.id, "METER-000123", 12);
    d[1].config.emeter.model = 2;
    d[2].config.conditioner.model = 1;
    d[2].config.conditioner.turn_on = 1;
    d[2].config.conditioner.temp_low = -150;
    d[3].config.thermostat.otpEnabled = 1;
    d[3].config.thermostat.otpLevel = 450;
    d[3].config.thermostat.sensorPrio[0] = 3;
    d[3].config.thermostat.sensorPrio[3] = 0;
    d[3].config.thermostat.sensorExt = 0;
    d[3].config.thermostat.sensorsEnabled = 7;
    pduCopyField(d[3].config.thermostat.sw, "2.4");
    pduCopyField(d[4].config.lock.conf, "1700000001.json");
    d[4].config.lock.doorhubUri = 11;
    d[4].config.lock.device2FA_uri = 301;
    d[5].config.hmi.fields[2].source_uri = 6;
    d[5].config.hmi.doorhubUri = 11;
    d[6].config.flood = FloodConfig{4800, 30, 7, 0};
    d[7].config.ats.id = 15;
    d[7].config.ats.config.current_warn = 10.5f;
    d[7].config.ats.config.priorLine = 3;
    d[7].config.ats.config.sound = ATS_SOUND_BUTTONS;
    expanderSetDefaultConfigForModel(&d[8].config.expander, EXPANDER_MODEL_EXDIO08);
    pduCopyField(d[8].config.expander.m2.douts[7].name, "Siren");
    d[8].config.expander.m2.douts[7].type = 1;
    d[9].config.mpydev.paramCount = 1;
    pduCopyField(d[9].config.mpydev.params[0].name, "k");
    pduCopyField(d[9].config.mpydev.params[0].value, "v");
    d[10].config.doorhub.sensors[2].sensorTemplate = DOORHUB_SENSOR_TS1;
    pduCopyField(d[10].config.doorhub.internalNTC.name, "Inside");
    // isNew on one record checks that the "+" marker of the list form survives the round trip.
    image->devices[3].isNew = 1;
    // Distinct uris 1..n keep the loader from renumbering, which would break the byte comparison.
    for (int i = 0; i < image->number; ++i) image->devices[i].uri = (SensorUri)(i + 1);

    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    auto back = std::make_unique<DevicesSettings>();
    ASSERT_EQ(devicesConfigLoad(back.get()), 0);
    ASSERT_EQ(back->number, image->number);
    for (int i = 0; i < image->number; ++i) {
        SCOPED_TRACE("type " + std::to_string(i));
        EXPECT_EQ(std::memcmp(&back->devices[i], &image->devices[i], sizeof(DeviceSettingsRecord)), 0);
    }
}

// What the web page and the console accept is read back as it was saved:
// bounds that meet, a hysteresis of 10, thermostat priorities per sensor
// (equal ones too).
TEST_F(DevicesSettingsTest, EditorsValuesSurviveSaveAndLoad)
{
    struct Bounds {
        int8_t almLow, wrnLow, wrnHigh, almHigh, hyst;
    };
    const Bounds bounds[] = {
        {-10, -10, 30, 40, 1},    // console: warning low on the alarm low
        {-10, 0, 0, 40, 2},       // warnings equal
        {-10, 0, 40, 40, 10},     // warning high on the alarm high; the web's widest hysteresis
        {20, 20, 20, 20, 3},      // all four on one value
        {-55, -55, 125, 125, 9},  // the ends of the range
        {125, 125, 125, 125, 1},
    };
    // Priorities are 0-based in memory; equal priorities must survive as well.
    const uint8_t prios[][4] = {{2, 0, 1, 3}, {0, 0, 2, 3}, {3, 3, 3, 3}};
    // Thermometers take indexes 0-5 and thermostats 6-8, the order the checks below index by.
    for (size_t k = 0; k < std::size(bounds); ++k) add(DEVICE_TYPE_THERMOMETER, ("t" + std::to_string(k)).c_str(), 0);
    for (const uint8_t* p : prios) {
        DeviceSettingsRecord& d = add(DEVICE_TYPE_THERMOSTAT, ("s" + std::to_string(image->number)).c_str(), 0);
        std::memcpy(d.config.thermostat.sensorPrio, p, 4);
    }
    for (size_t k = 0; k < std::size(bounds); ++k) {
        ThermometerConfig& t = image->devices[k].config.thermometer;
        t.temp_alm_low = bounds[k].almLow;
        t.temp_wrn_low = bounds[k].wrnLow;
        t.temp_wrn_high = bounds[k].wrnHigh;
        t.temp_alm_high = bounds[k].almHigh;
        t.temp_hyst = bounds[k].hyst;
    }
    for (int i = 0; i < image->number; ++i) image->devices[i].uri = (SensorUri)(i + 1);
    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    // The file keeps its form: each sensor's priority from 1.
    const std::string first = readAll(templateFile((int)std::size(bounds) + 1));
    // The first thermostat is device 7 with uri 7, so its file is 7.json; its priorities {2,0,1,3}
    // are written as 3, 1, 2 and 4.
    EXPECT_NE(first.find(R"("T1_prior":3,"T2_prior":1,"TH_prior":2,"INT_prior":4)"), std::string::npos) << first;
    auto back = std::make_unique<DevicesSettings>();
    ASSERT_EQ(devicesConfigLoad(back.get()), 0);
    ASSERT_EQ(back->number, image->number);
    for (size_t k = 0; k < std::size(bounds); ++k) {
        SCOPED_TRACE("thermometer " + std::to_string(k));
        EXPECT_EQ(std::memcmp(&back->devices[k].config.thermometer, &image->devices[k].config.thermometer,
                              sizeof(ThermometerConfig)),
                  0);
    }
    for (size_t k = 0; k < std::size(prios); ++k) {
        SCOPED_TRACE("thermostat " + std::to_string(k));
        EXPECT_EQ(std::memcmp(back->devices[std::size(bounds) + k].config.thermostat.sensorPrio, prios[k], 4), 0);
    }
}

// A writer's change goes onto the device as another writer left it: only the
// fields it changed, each whole (floats, texts and nested blocks too).
TEST_F(DevicesSettingsTest, MergeTakesOnlyTheWritersChanges)
{
    // base is the record both writers started from, target is the other writer's saved version,
    // and mine is this writer's. The merge copies into target each field where mine differs from
    // base.
    DeviceSettingsRecord& base = add(DEVICE_TYPE_ATS, "Switch", 5);
    base.isNew = 1;
    DeviceSettingsRecord target = base;  // the web's save meanwhile
    pduCopyField(target.name, "Web name");
    commonSetEmails(&target.common, 1);
    target.config.ats.config.u_min_a = 200;
    target.config.ats.config.current_warn = 8;
    DeviceSettingsRecord mine = base;  // what the device reported of itself
    mine.isNew = 0;
    mine.config.ats.config.priorLine = 2;
    mine.config.ats.config.current_max = 14;
    mine.config.ats.config.current_warn = 12;
    pduCopyField(mine.config.ats.config.version, "1.7/1.0");

    // The name and u_min_a stay as target set them, because mine left them as in base. priorLine,
    // current_max, version and isNew come from mine, and current_warn, changed by both, takes
    // mine's 12.
    ASSERT_EQ(deviceRecordMergeChanges(&target, &base, &mine), 0);
    EXPECT_STREQ(target.name, "Web name");
    EXPECT_EQ(commonGetEmails(&target.common), 1);
    EXPECT_EQ(target.isNew, 0);
    const AtsConfig& a = target.config.ats.config;
    EXPECT_EQ(a.u_min_a, 200);
    EXPECT_EQ(a.priorLine, 2u);
    EXPECT_FLOAT_EQ(a.current_max, 14);
    EXPECT_FLOAT_EQ(a.current_warn, 12) << "a field both changed: the later change";
    EXPECT_STREQ(a.version, "1.7/1.0");

    // A record of another type is refused with PDU_FILE_BAD_ARGUMENT, and a null target with
    // PDU_FILE_MISSING_ARGUMENT.
    DeviceSettingsRecord other = add(DEVICE_TYPE_FLOOD, "Leak", 6);
    EXPECT_EQ(deviceRecordMergeChanges(&other, &base, &mine), PDU_FILE_BAD_ARGUMENT);
    EXPECT_EQ(deviceRecordMergeChanges(nullptr, &base, &mine), PDU_FILE_MISSING_ARGUMENT);
}

TEST(ExpanderTexts, TemplateNamesByKind)
{
    struct Case {
        uint32_t kind, type;
        const char* name;
    };
    // Kind 0 knows types up to 3, kind 1 up to 9, and kind 2 only 0 (nc) and 1 (no); any other
    // type, and kind 3 as a whole, gives "unknown".
    const Case cases[] = {{0, 1, "namur"},    {0, 3, "lock"}, {0, 4, "unknown"}, {1, 0, "doornc"},  {1, 9, "inputnc"},
                          {1, 10, "unknown"}, {2, 0, "nc"},   {2, 1, "no"},      {2, 2, "unknown"}, {3, 0, "unknown"}};
    for (const Case& c : cases)
        EXPECT_STREQ(expanderInputTemplateToStr(c.kind, c.type), c.name) << c.kind << " " << c.type;
}

TEST_F(DevicesSettingsTest, RefusedSavesWriteNothing)
{
    // A ';' in a name would split the list entry, so the save is refused before either the list or
    // the template is written. Two devices sharing a name are refused the same way, even when
    // their types differ.
    add(DEVICE_TYPE_FLOOD, "Leak;kitchen", 1);
    EXPECT_EQ(devicesConfigSave(image.get()), PDU_FILE_BAD_LIST);
    EXPECT_FALSE(pdu_file_exist(PDU_DEVICES_CONFIG_PATH));
    EXPECT_FALSE(pdu_file_exist(templateFile(1).c_str()));

    // Resetting the count lets the next add overwrite the refused record.
    image->number = 0;
    add(DEVICE_TYPE_FLOOD, "Leak", 1);
    add(DEVICE_TYPE_ATS, "Leak", 2);
    EXPECT_EQ(devicesConfigSave(image.get()), PDU_FILE_NAME_TWICE);
    EXPECT_FALSE(pdu_file_exist(PDU_DEVICES_CONFIG_PATH));
}

TEST_F(DevicesSettingsTest, UnreadableEntriesAreKeptAsTheyWere)
{
    // The list holds a type-12 entry and a bare number beside two readable entries. Both
    // unreadable entries load as type-255 placeholders and are saved back as text, the number as
    // the string "7", and no template is written for the placeholder at uri 2. Leak reads its
    // template 1.json; Switch at uri 3 has no 3.json and keeps its defaults.
    writeList("\"Leak;1;1;0;0;0;2;6;2\",\"Future;1;2;0;0;0;2;12;2\",7,\"Switch;1;3;1;1;1;2;7;2\"");
    writeRaw(templateFile(1), R"({"id":3,"alarmdelay":30,"baud":4800})");
    ASSERT_EQ(devicesConfigLoad(image.get()), 0);
    ASSERT_EQ(image->number, 4);
    EXPECT_EQ(image->devices[1].type, kDeviceTypeNone);
    EXPECT_EQ(image->devices[2].type, kDeviceTypeNone);
    EXPECT_EQ(image->devices[3].type, DEVICE_TYPE_ATS);
    EXPECT_EQ(image->devices[0].config.flood.id, 3);
    EXPECT_EQ(image->devices[3].config.ats.config.u_min_a, 170) << "no template: the defaults";
    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    EXPECT_EQ(readAll(PDU_DEVICES_CONFIG_PATH),
              "{\"devices\":[\"Leak;1;1;0;0;0;2;6;2\",\"Future;1;2;0;0;0;2;12;2\",\"7\",\"Switch;1;3;1;1;1;2;7;2\"]}");
    EXPECT_FALSE(pdu_file_exist(templateFile(2).c_str()));
}

TEST_F(DevicesSettingsTest, ABadFileIsLeftAlone)
{
    // Text that is not an object with a devices array fails with PDU_FILE_BAD_CONTENT, empties the
    // image and leaves the file untouched. A missing file gives PDU_FILE_DEFAULTS, while an empty
    // array is a valid, empty list.
    for (const char* text : {"not json", "[]", "{\"devices\":{}}", "{}"}) {
        writeRaw(PDU_DEVICES_CONFIG_PATH, text);
        image->number = 3;
        EXPECT_EQ(devicesConfigLoad(image.get()), PDU_FILE_BAD_CONTENT) << text;
        EXPECT_EQ(image->number, 0);
        EXPECT_EQ(readAll(PDU_DEVICES_CONFIG_PATH), text);
    }
    unlink(PDU_DEVICES_CONFIG_PATH);
    EXPECT_EQ(devicesConfigLoad(image.get()), PDU_FILE_DEFAULTS);
    writeList("");
    EXPECT_EQ(devicesConfigLoad(image.get()), 0);
    EXPECT_EQ(image->number, 0);
}

TEST_F(DevicesSettingsTest, EditorsListOperations)
{
    // A repeated name gives kDevicesNameUsed, and "42" or a name with ';' gives PDU_FILE_BAD_LIST.
    // A new device has no type and the lowest free uri: once the first device moves to 2, the next
    // one gets 1.
    EXPECT_EQ(deviceAddToConfig(image.get(), "Leak"), 0);
    EXPECT_EQ(deviceAddToConfig(image.get(), "Leak"), kDevicesNameUsed);
    EXPECT_EQ(deviceAddToConfig(image.get(), "42"), PDU_FILE_BAD_LIST);
    EXPECT_EQ(deviceAddToConfig(image.get(), "a;b"), PDU_FILE_BAD_LIST);
    EXPECT_EQ(image->devices[0].type, kDeviceTypeNone);
    EXPECT_EQ(image->devices[0].uri, 1);
    image->devices[0].uri = 2;
    EXPECT_EQ(deviceAddToConfig(image.get(), "Other"), 0);
    EXPECT_EQ(image->devices[1].uri, 1) << "the lowest free uri";
    EXPECT_EQ(deviceFindByUri(image.get(), 2), &image->devices[0]);
    EXPECT_TRUE(devicesIsNameTaken(image.get(), "Other"));
    // Removing index 0 shifts the rest down, so "Other" becomes the first device; an index past
    // the count is refused.
    EXPECT_EQ(deviceRemoveFromConfig(image.get(), 0), 0);
    EXPECT_STREQ(image->devices[0].name, "Other");
    EXPECT_EQ(deviceRemoveFromConfig(image.get(), 5), PDU_FILE_BAD_ARGUMENT);
    // The list is filled up to kDevicesMax to show that one more add is refused with kDevicesFull.
    while (image->number < kDevicesMax)
        ASSERT_EQ(deviceAddToConfig(image.get(), ("d" + std::to_string(image->number)).c_str()), 0);
    EXPECT_EQ(deviceAddToConfig(image.get(), "one more"), kDevicesFull);

    DeviceSettingsRecord& d = image->devices[0];
    deviceConfigSetType(&d, DEVICE_TYPE_ATS);
    deviceSetDefaultTemplateConfig(&d, 0);
    EXPECT_NE(deviceAtsConfigGet(&d), nullptr);
    EXPECT_EQ(deviceFloodConfigGet(&d), nullptr);
    EXPECT_EQ(deviceSetAtsPriorLine(&d, 2), 0);
    EXPECT_EQ(d.config.ats.config.priorLine, 2u);
    EXPECT_EQ(deviceSetAtsPriorLine(&d, 4), PDU_FILE_BAD_ARGUMENT);
}

TEST_F(DevicesSettingsTest, CardListsNoLockNamesAreRemoved)
{
    // With no folder the call removes nothing and returns 0. Otherwise it returns the count of
    // files it removed, here a.json and c.json, because neither "../c.json" nor "c.json/" matches
    // c.json exactly. b.json is named, so it is kept, and .hidden is left as well.
    EXPECT_EQ(pruneLockCardsDirectory(nullptr, 0), 0) << "no folder yet";
    std::filesystem::create_directories(PDU_LOCK_CARDS_DIR);
    for (const char* f : {"a.json", "b.json", ".hidden", "c.json"})
        writeRaw(std::string(PDU_LOCK_CARDS_DIR) + "/" + f, "{}");
    const char* names[] = {"b.json", "../c.json", "c.json/"};
    EXPECT_EQ(pruneLockCardsDirectory(names, 3), 2);
    EXPECT_TRUE(pdu_file_exist(PDU_LOCK_CARDS_DIR "/b.json"));
    EXPECT_TRUE(pdu_file_exist(PDU_LOCK_CARDS_DIR "/.hidden"));
    EXPECT_FALSE(pdu_file_exist(PDU_LOCK_CARDS_DIR "/a.json"));
    EXPECT_FALSE(pdu_file_exist(PDU_LOCK_CARDS_DIR "/c.json"));
}

TEST_F(DevicesSettingsTest, ChangeStampFollowsTheListFile)
{
    // The first check after a save takes up the new stamp, so the second, with nothing changed,
    // returns 0. A save that changes only a template still counts as a change.
    // settingsDeviceLastChangeUpdate records the current state, so a check right after it returns
    // 0.
    add(DEVICE_TYPE_FLOOD, "Leak", 1);
    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    checkDeviceSettingsChanged();
    EXPECT_EQ(checkDeviceSettingsChanged(), 0);
    image->devices[0].config.flood.alarmdelay = 5;
    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    EXPECT_NE(checkDeviceSettingsChanged(), 0) << "a save that only changed a template";
    ASSERT_EQ(devicesConfigSave(image.get()), 0);
    settingsDeviceLastChangeUpdate();
    EXPECT_EQ(checkDeviceSettingsChanged(), 0);
}

TEST(ExtendedLogSettings, LoadAndSave)
{
    // A missing file yields PDU_FILE_DEFAULTS and resets devices to 0 over the 1 it held. The
    // saved form is a JSON boolean, so a number 1 in its place is refused with
    // PDU_FILE_BAD_CONTENT and again leaves devices at 0. A null pointer gives
    // PDU_FILE_MISSING_ARGUMENT.
    unlink(PDU_EXTLOG_CONFIG_PATH);
    ExtendedLogConfig c{1};
    EXPECT_EQ(extendedLogConfigLoad(&c), PDU_FILE_DEFAULTS);
    EXPECT_EQ(c.devices, 0);
    c.devices = 1;
    ASSERT_EQ(extendedLogConfigSave(&c), 0);
    EXPECT_EQ(readAll(PDU_EXTLOG_CONFIG_PATH), "{\"devices\":true}");
    c.devices = 0;
    EXPECT_EQ(extendedLogConfigLoad(&c), 0);
    EXPECT_EQ(c.devices, 1);
    writeRaw(PDU_EXTLOG_CONFIG_PATH, "{\"devices\":1}");
    EXPECT_EQ(extendedLogConfigLoad(&c), PDU_FILE_BAD_CONTENT);
    EXPECT_EQ(c.devices, 0);
    EXPECT_EQ(extendedLogConfigLoad(nullptr), PDU_FILE_MISSING_ARGUMENT);
}

}  // namespace
