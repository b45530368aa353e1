// Values the controller already stores, as an older build or an SNMP set
// left them: the pages read them as leniently as the services do, show what
// is no UTF-8 as U+FFFD, take back what they show without checking it again
// (the stored bytes stay) and refuse a changed value that breaks a rule,
// naming its field. Runs in its own sandbox: the settings files are private.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/sockconf.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "pdu/acs_settings.h"
#include "pdu/cpdus.h"
#include "pdu/devices.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/serial.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/websettings.h"
#include "pdusim/testkit.h"
#include "pdu/util.h"

namespace {

web::Response call(handlers::Handler handler, const std::string& body = {}, const std::string& query = {})
{
    web::Request r;
    r.method = body.empty() ? "GET" : "POST";
    r.rawQuery = query;
    r.body = body;
    web::Response w;
    handler(w, r, "admin");
    return w;
}

std::string fileText(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const char* path, const std::string& text)
{
    pdu_make_parents(path);
    std::ofstream(path, std::ios::binary) << text;
}

// "über" as ISO 8859-1 writes it: 0xFC is no UTF-8.
const std::string kLatin1 = "\xfc"
                            "ber";

}  // namespace

TEST(StoredValues, OutletFileWithBytesThatAreNoUtf8StillShowsEveryUnit)
{
    const std::string text = "{\"pdu\":[{\"name\":\"PDU\",\"mdu\":[{\"addr\":1,\"loads\":[{\"n\":\"" + kLatin1 +
        "\",\"rt\":7,\"wd\":true},{\"n\":\"B\",\"rt\":3,\"wd\":false}]}]}]}";
    const config::DataSockServiceConf_t conf = config::SockConfDecode(text);
    ASSERT_TRUE(conf.Pdu.has_value()) << "the page lost every unit";
    ASSERT_EQ(conf.Pdu->size(), 1u);
    const auto& loads = *(*conf.Pdu)[0].Mdu->at(0).Load;
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].RestartTime, 7);
    EXPECT_TRUE(loads[0].WatchdogAware);
    json::Writer w;
    config::Write(w, conf);
    EXPECT_NE(w.Take().find("\"n\":\"\xef\xbf\xbd"
                            "ber\""),
              std::string::npos)
        << "shown as U+FFFD";
}

TEST(StoredValues, OutletPageTakesBackWhatItShowsAndKeepsTheStoredBytes)
{
    CpdusConfig config{};
    pduCopyField(config.pdu.name, "PDU");
    config.pdu.mduNum = 1;
    config.pdu.mdu[0].address = 1;
    config.pdu.mdu[0].loadNum = 2;
    pduCopyField(config.pdu.mdu[0].load[0].name, kLatin1.c_str());
    pduCopyField(config.pdu.mdu[0].load[1].name, "Bell\x07");
    config.pdu.mdu[0].load[0].rt = 5;
    config.pdu.mdu[0].load[1].rt = 0;  // below today's range
    ASSERT_EQ(cpdusConfigSave(&config), 0);
    const std::string stored = fileText(PDU_CPDUS_CONFIG_PATH);

    const web::Response page = call(handlers::handleSockConfGet);
    ASSERT_EQ(page.status, 200);
    ASSERT_NE(page.body, "{\"pdu\":null}");
    const web::Response saved = call(handlers::handleSockConfPost, page.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(fileText(PDU_CPDUS_CONFIG_PATH), stored) << "the page saved unchanged";
    EXPECT_EQ(call(handlers::handleSockConfGet).body, page.body);

    // A changed value is checked, and the refusal names it.
    std::string body = page.body;
    body.replace(body.find("\"rt\":0"), 6, "\"rt\":256");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).body, "Invalid socket reload time: pdu[0].mdu[0].loads[1].rt\n");
    body = page.body;
    body.replace(body.find("Bell\\u0007"), 10, "Bell\\u0008");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).body, "Invalid parameter: pdu[0].mdu[0].loads[1].n\n");
    EXPECT_EQ(fileText(PDU_CPDUS_CONFIG_PATH), stored);

    // A name the operator changes is stored as given, cut at a character boundary.
    body = page.body;
    body.replace(body.find("\xef\xbf\xbd"
                           "ber"),
                 6, "Stromschiene Nord 1\xc3\xbc");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).status, 200);
    ASSERT_EQ(cpdusConfigLoad(&config), 0);
    EXPECT_STREQ(config.pdu.mdu[0].load[0].name, "Stromschiene Nord 1");
    EXPECT_STREQ(config.pdu.mdu[0].load[1].name, "Bell\x07");
}

TEST(StoredValues, InputsPageTakesBackAStoredNameAndNamesTheOneItRefuses)
{
    // The defaults first: they bring the hit detector's own file.
    InputsConfig inputs{};
    inputsConfigDefaults(&inputs, 1, 2);
    ASSERT_EQ(inputsConfigSave(&inputs), 0);
    writeText(PDU_INPUTS_CONFIG_PATH,
              "{\"ob\":[\"Hit;1;0;0;0;0;2;0\"],\"din\":[\"Door\\u0007bell;1;0;0;0;0;1;0\","
              "\"" +
                  kLatin1 + ";0;0;0;0;0;2;9\"],\"ain\":[\"ain1;0;0;0;0;0;2;1\"]}");
    const std::string stored = fileText(PDU_INPUTS_CONFIG_PATH);
    const web::Response page = call(handlers::handleInputsGet);
    ASSERT_EQ(page.status, 200);
    const web::Response saved = call(handlers::handleInputsPost, page.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(fileText(PDU_INPUTS_CONFIG_PATH), stored) << "the page saved unchanged";
    ASSERT_EQ(inputsConfigLoad(&inputs), 0);
    EXPECT_STREQ(inputs.dins[0].name,
                 "Door\x07"
                 "bell");
    EXPECT_EQ(inputs.dins[1].name, kLatin1);

    std::string body = page.body;
    body.replace(body.find("\"ain1\""), 6, "\"ain\\u001b\"");
    EXPECT_EQ(call(handlers::handleInputsPost, body).body, "Bad inputs name format: ain[0].name\n");
    body = page.body;
    body.replace(body.find("\"ain1\""), 6, "\"Hit\"");
    EXPECT_EQ(call(handlers::handleInputsPost, body).body, "Name of inputs must be unique: ain[0].name\n");
    ASSERT_EQ(inputsConfigLoad(&inputs), 0);
    EXPECT_STREQ(inputs.ains[0].name, "ain1");
}

TEST(StoredValues, SnmpPageSavesWithPassPhrasesStoredEmptyAndChecksWhatChanges)
{
    writeText(PDU_SNMP_CONFIG_PATH,
              "{\"snmp_enable\":true,\"snmp_v1\":false,\"snmp_v2\":true,\"snmp_v3\":true,\"snmp_comm_read\":\"public\","
              "\"snmp_comm_write\":\"private\",\"snmp_comm_trap\":\"public\",\"snmp_user\":\"admin\","
              "\"snmp_auth_pass\":\"\",\"snmp_enc_pass\":\"\",\"snmp_auth\":\"SHA1\",\"snmp_enc\":\"AES\","
              "\"snmp_sec_lvl\":2,\"snmp_trap_format\":1,\"snmp_traps\":[\"\",\"\",\"\",\"\"]}");
    const std::string page = call(handlers::handleSnmpGet).body;
    forms::DataSnmp body;
    std::string error;
    ASSERT_TRUE(forms::Decode(page, &body, &error)) << error;
    const auto check = [&page](const std::string& sent) {
        forms::DataSnmp b;
        std::string e;
        EXPECT_TRUE(forms::Decode(sent, &b, &e)) << e;
        return forms::Validate(b, forms::Shown(sent, page));
    };
    EXPECT_EQ(check(page), "") << "the page as shown";
    EXPECT_EQ(forms::Validate(body), "Invalid parameter: snmp_auth_pass") << "today's rules on every field";
    std::string changed = page;
    changed.replace(changed.find("\"public\""), 8, "\"ops-ro\"");
    EXPECT_EQ(check(changed), "") << "another field changed";
    changed = page;
    changed.replace(changed.find("\"snmp_sec_lvl\":2"), 16, "\"snmp_sec_lvl\":3");
    EXPECT_EQ(check(changed), "Invalid parameter: snmp_auth_pass") << "the level changed";
    changed = page;
    changed.replace(changed.find("\"snmp_enc_pass\":\"\""), 18, "\"snmp_enc_pass\":\"short\"");
    EXPECT_EQ(check(changed), "Invalid parameter: snmp_enc_pass") << "a pass phrase changed";
}

TEST(StoredValues, ShownComparesByPath)
{
    const forms::Shown shown(R"({"a":1,"l":[{"n":"x"},{"n":"y"}],"z":null})", R"({"a":1.0,"l":[{"n":"x"},{"n":"q"}]})");
    EXPECT_FALSE(shown.Changed("a"));
    EXPECT_FALSE(shown.Changed("l[0].n"));
    EXPECT_TRUE(shown.Changed("l[1].n"));
    EXPECT_TRUE(shown.Changed("z")) << "a value left out is checked";
    EXPECT_TRUE(shown.Changed("q"));
    EXPECT_TRUE(shown.Changed({"a", "l[1].n"}));
    EXPECT_FALSE(shown.Within("l[0].").Changed("n"));
    EXPECT_TRUE(forms::Shown().Changed("a")) << "nothing shown: every field is checked";
}

TEST(StoredValues, SerialPageOfEveryPortNamesThePortOfTheFieldItRefuses)
{
    const web::Response page = call(handlers::handleSerialGet);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_NE(page.body.find("\"baud\":"), std::string::npos) << page.body;
    EXPECT_EQ(call(handlers::handleSerialPost, page.body).status, 200) << "the page as shown";
    std::string body = page.body;
    const size_t second = body.find("\"baud\":", body.find("\"baud\":") + 1);
    ASSERT_NE(second, std::string::npos) << "two ports";
    body.replace(second, body.find(',', second) - second, "\"baud\":1234");
    EXPECT_EQ(call(handlers::handleSerialPost, body).body, "Invalid parameter: serial[1].baud\n");
}

namespace {

// The devices list and every device's own file, as one text.
std::string devicesFiles()
{
    std::string out = fileText(PDU_DEVICES_CONFIG_PATH);
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PDU_DEVICES_TEMPLATE_DIR, error))
        paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) out += "\n" + path + "\n" + fileText(path.c_str());
    return out;
}

// A device of that type with its defaults at the end of the list.
DeviceSettingsRecord& addDevice(DevicesSettings& devices, const char* name, uint8_t type)
{
    DeviceSettingsRecord& r = devices.devices[devices.number];
    std::strcpy(r.name, name);
    r.uri = static_cast<SensorUri>(++devices.number);
    deviceConfigSetType(&r, type);
    deviceSetDefaultTemplateConfig(&r);
    return r;
}

std::unique_ptr<DevicesSettings> noDevices()
{
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    return devices;
}

// The page at query saved as it shows: 200, and the page shows the same again.
void savedAsShown(handlers::Handler get, handlers::Handler post, const std::string& query = {})
{
    const web::Response page = call(get, {}, query);
    ASSERT_EQ(page.status, 200) << query << ": " << page.body;
    const web::Response saved = call(post, page.body, query);
    EXPECT_EQ(saved.status, 200) << query << ": " << saved.body;
    EXPECT_EQ(call(get, {}, query).body, page.body) << query;
}

}  // namespace

// Secrets, users and names with bytes that are no UTF-8 (a console or an
// older build stored them): the page shows U+FFFD, and a save of the page
// that changes another field leaves the stored bytes as they are.
TEST(StoredValues, TextsThatComeBackAsShownKeepTheirStoredBytes)
{
    SmtpConfig smtp{};
    smtpConfigDefaultsGet(&smtp);
    pduCopyField(smtp.server, "mail.example.com");
    pduCopyField(smtp.user, ("ops" + kLatin1).c_str());
    pduCopyField(smtp.password, ("p" + kLatin1).c_str());
    smtp.port = 25;
    ASSERT_EQ(smtpConfigSave(&smtp), 0);
    RadiusConfig radius{};
    pduCopyField(radius.server, "10.0.0.1");
    pduCopyField(radius.secret, ("s" + kLatin1).c_str());
    radius.port = 1812;
    ASSERT_EQ(radiusConfigSave(&radius), 0);
    const struct {
        handlers::Handler get, post;
        std::string from, to;
    } pages[] = {{handlers::handleSmtpGet, handlers::handleSmtpPost, "\"port\":25,", "\"port\":587,"},
                 {handlers::handleRadiusGet, handlers::handleRadiusPost, "\"port\":1812,", "\"port\":1813,"}};
    for (const auto& p : pages) {
        std::string body = call(p.get).body;
        ASSERT_NE(body.find(p.from), std::string::npos) << body;
        body.replace(body.find(p.from), p.from.size(), p.to);
        const web::Response saved = call(p.post, body);
        EXPECT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(call(p.get).body, body);
    }
    ASSERT_EQ(smtpConfigLoad(&smtp), 0);
    EXPECT_EQ(smtp.port, 587);
    EXPECT_EQ(smtp.user, "ops" + kLatin1);
    EXPECT_EQ(smtp.password, "p" + kLatin1);
    ASSERT_EQ(radiusConfigLoad(&radius), 0);
    EXPECT_EQ(radius.port, 1813);
    EXPECT_EQ(radius.secret, "s" + kLatin1);

    // Each device's page: the files do not change at all.
    auto devices = noDevices();
    std::memset(deviceEmeterConfigGet(&addDevice(*devices, "Meter", DEVICE_TYPE_EMETER))->id, 0xfc, 12);
    DoorhubConfig* hub = deviceDoorhubConfigGet(&addDevice(*devices, "Hub", DEVICE_TYPE_DOORHUB));
    pduCopyField(hub->internalNTC.name, ("Temp " + kLatin1).c_str());
    pduCopyField(hub->door.name, ("T" + kLatin1).c_str());
    ExpanderConfig_t* expander = deviceExpanderConfigGet(&addDevice(*devices, "IO", DEVICE_TYPE_EXPANDER));
    pduCopyField(deviceExpanderGetDinConfig(expander, 0)->name, kLatin1.c_str());
    MpydevConfig* script = deviceMpydevConfigGet(&addDevice(*devices, "Script", DEVICE_TYPE_SCRIPT));
    script->paramCount = 1;
    pduCopyField(script->params[0].name, kLatin1.c_str());
    pduCopyField(script->params[0].value, ("v" + kLatin1).c_str());
    ThermostatConfig_t* thermostat = deviceThermostatConfigGet(&addDevice(*devices, "Clima", DEVICE_TYPE_THERMOSTAT));
    std::memset(thermostat->sw, 0xdf, sizeof thermostat->sw - 1);
    ASSERT_EQ(devicesConfigSave(devices.get()), 0);
    // The files as a save of what they load writes them.
    ASSERT_EQ(devicesConfigLoad(devices.get()), 0);
    ASSERT_EQ(devicesConfigSave(devices.get()), 0);
    const std::string stored = devicesFiles();
    for (int num = 1; num <= devices->number; ++num)
        savedAsShown(handlers::handleDeviceConfGet, handlers::handleDeviceConfPost, "num=" + std::to_string(num));
    EXPECT_EQ(devicesFiles(), stored);
}

namespace {

// The file at path with each of the names replaced by its stored form.
void storedAs(const char* path, std::initializer_list<std::pair<std::string, std::string>> names)
{
    std::string text = fileText(path);
    for (const auto& [name, stored] : names) {
        const size_t at = text.find(name);
        ASSERT_NE(at, std::string::npos) << name << " in " << text;
        text.replace(at, name.size(), stored);
    }
    writeText(path, text);
}

}  // namespace

// A page names other things by their names: a door hub, a second-factor
// input, doors, door groups and zones. Each stored with bytes that are no
// UTF-8 comes back as the page showed it (U+FFFD) and still names the same
// thing: every page saves as it shows, and nothing changes.
TEST(StoredValues, NamesOfOtherThingsComeBackAsShownAndStillNameThem)
{
    InputsConfig inputs{};
    inputsConfigDefaults(&inputs, 2, 2);
    inputAinTypeSet(&inputs.ains[1], INPUT_AIN_TYPE_LOCK);
    ainSetDefaultTemplateConfig(&inputs.ains[1]);
    pduCopyField(inputs.ains[1].name, "PinPad");
    ASSERT_EQ(inputsConfigSave(&inputs), 0);
    storedAs(PDU_INPUTS_CONFIG_PATH, {{"PinPad", "PinPad" + kLatin1}});
    const SensorUri pad = inputsAinUriGet(1);

    auto devices = noDevices();
    const SensorUri hub = addDevice(*devices, "Hub", DEVICE_TYPE_DOORHUB).uri;
    CardLockConfig* lock = deviceLockConfigGet(&addDevice(*devices, "Lock", DEVICE_TYPE_CARD_LOCK));
    lock->doorhubUri = static_cast<int32_t>(hub);
    lock->device2FA_uri = static_cast<int32_t>(pad);
    deviceDisplayConfigGet(&addDevice(*devices, "Panel", DEVICE_TYPE_KEYPAD))->doorhubUri = static_cast<int32_t>(hub);
    deviceMpydevConfigGet(&addDevice(*devices, "Script", DEVICE_TYPE_SCRIPT))->dh = static_cast<int32_t>(hub);
    // Another hub named what the first one's name shows as.
    addDevice(*devices, "Hub2", DEVICE_TYPE_DOORHUB);
    ASSERT_EQ(devicesConfigSave(devices.get()), 0);
    const std::string shownAs = "\xef\xbf\xbd";  // U+FFFD
    storedAs(PDU_DEVICES_CONFIG_PATH, {{"Hub;", "H" + kLatin1.substr(0, 1) + "b;"}, {"Hub2;", "H" + shownAs + "b;"}});

    auto acs = std::make_unique<AcsConfig>();
    acsConfigEmpty(acs.get());
    acs->doorNum = 2;
    AcsDoorConfig& door = acs->doors[0];
    std::strcpy(door.name, "Tuer");
    door.lock_uri = door.sensor_uri = -1;
    door.device2FA_uri = static_cast<int32_t>(pad);
    std::strcpy(acs->doors[1].name, "Tuer2");
    acs->doors[1].lock_uri = acs->doors[1].sensor_uri = acs->doors[1].device2FA_uri = -1;
    acs->doorGroupNum = 1;
    std::strcpy(acs->doorGroups[0].name, "Gruppe");
    acs->doorGroups[0].doorNum = 1;
    acs->zoneNum = 1;
    std::strcpy(acs->zones[0].name, "Zone");
    acs->zones[0].doorNum = acs->zones[0].doorGroupNum = 1;
    acs->userNum = 1;
    std::strcpy(acs->users[0].name, "Guard");
    std::strcpy(acs->users[0].password, "4711");
    acs->users[0].cardType = 1;
    acs->users[0].zoneNum = 1;
    ASSERT_EQ(acsConfigSave(acs.get()), 0);
    storedAs(
        PDU_ACS_SETTINGS_PATH,
        {{"Tuer2", "T" + shownAs + "r"}, {"Tuer", "T\xfcr"}, {"Gruppe", "Grupp\xe9"}, {"\"Zone\"", "\"Zon\xe9\""}});

    const std::string stored = fileText(PDU_ACS_SETTINGS_PATH) + devicesFiles();
    const std::pair<handlers::Handler, handlers::Handler> acsPages[] = {
        {handlers::handleAcsDoorConfigGet, handlers::handleAcsDoorConfigPost},
        {handlers::handleAcsDoorGroupConfigGet, handlers::handleAcsDoorGroupConfigPost},
        {handlers::handleAcsZoneConfigGet, handlers::handleAcsZoneConfigPost},
        {handlers::handleAcsUserConfigGet, handlers::handleAcsUserConfigPost}};
    for (const auto& [get, post] : acsPages) savedAsShown(get, post, "num=1");
    for (int num = 2; num <= 4; ++num)
        savedAsShown(handlers::handleDeviceConfGet, handlers::handleDeviceConfPost, "num=" + std::to_string(num));
    EXPECT_EQ(fileText(PDU_ACS_SETTINGS_PATH) + devicesFiles(), stored);
}

// Values a page shows rounded or cut (tenths of a degree as whole degrees, a
// current to a tenth): one that comes back as shown keeps its stored value,
// and a rule judges the values as they will be stored.
TEST(StoredValues, ValuesShownRoundedKeepTheirStoredValue)
{
    auto devices = noDevices();
    ConditionerConfig_t* conditioner =
        deviceConditionerConfigGet(&addDevice(*devices, "Cond", DEVICE_TYPE_CONDITIONER));
    conditioner->model = 1;
    conditioner->temp_set = 225;  // as an SNMP set stores it: 22.5 degrees
    conditioner->hum_low = 505;
    conditioner->hum_high = 509;
    AtsConfig& ats = deviceAtsConfigGet(&addDevice(*devices, "ATS", DEVICE_TYPE_ATS))->config;
    ats.current_max = 10.5f;  // as the switch reports it
    ats.current_warn = 10.34f;
    ASSERT_EQ(devicesConfigSave(devices.get()), 0);
    const std::string stored = devicesFiles();
    for (const char* num : {"num=1", "num=2"})
        savedAsShown(handlers::handleDeviceConfGet, handlers::handleDeviceConfPost, num);
    EXPECT_EQ(devicesFiles(), stored);
    // The maximum changed below the stored warning (shown as 10.3).
    std::string body = call(handlers::handleDeviceConfGet, {}, "num=2").body;
    body.replace(body.find("\"avr_max_c\":10"), 14, "\"avr_max_c\":11");
    ASSERT_EQ(call(handlers::handleDeviceConfPost, body, "num=2").status, 200);
    body.replace(body.find("\"avr_max_c\":11"), 14, "\"avr_max_c\":10");
    const web::Response refused = call(handlers::handleDeviceConfPost, body, "num=2");
    EXPECT_EQ(refused.body, "Warning current threshold should not exceed maximum load current\n");

    InputsConfig inputs{};
    inputsConfigDefaults(&inputs, 1, 2);
    inputDinTypeSet(&inputs.dins[0], INPUT_DIN_TYPE_HTS1);
    dinSetDefaultTemplateConfig(&inputs.dins[0]);
    ASSERT_EQ(inputsConfigSave(&inputs), 0);
    const std::string valid =
        "{\"temp_alarm_low\":10,\"temp_warn_low\":10.04,\"temp_warn_high\":30.04,\"temp_alarm_high\":40,"
        "\"temp_hyst\":1,\"humid_alarm_low\":10,\"humid_warn_low\":20,\"humid_warn_high\":70,\"humid_alarm_high\":80,"
        "\"humid_hyst\":1}";
    ASSERT_EQ(call(handlers::handleInputConfPost, valid, "num=1").status, 200);
    const std::string thresholds = fileText(PDU_INPUTS_CONFIG_PATH);
    savedAsShown(handlers::handleInputConfGet, handlers::handleInputConfPost, "num=1");
    EXPECT_EQ(fileText(PDU_INPUTS_CONFIG_PATH), thresholds) << "10.04 shown as 10 stays 10.04";
    // Alarm high down to the warning as shown (30), below it as stored.
    body = call(handlers::handleInputConfGet, {}, "num=1").body;
    body.replace(body.find("\"temp_alarm_high\":40"), 20, "\"temp_alarm_high\":30");
    EXPECT_EQ(call(handlers::handleInputConfPost, body, "num=1").status, 400);
    EXPECT_EQ(fileText(PDU_INPUTS_CONFIG_PATH), thresholds);
}

// The every-port form is judged against the ports as stored when the save
// applies: a port another writer changed between the page's look and the
// save is checked, and a value today's rules refuse does not come back over
// that writer's change.
TEST(StoredValues, SerialPageJudgesItsFormUnderTheFilesChangeLock)
{
    SerialConfig serial{};
    ASSERT_TRUE(pduFileLoaded(serialConfigLoad(&serial)));
    ASSERT_GE(serial.number, 1);
    serial.ports[0].baud = 1234;  // as an older build stored it
    ASSERT_EQ(serialConfigSave(&serial), 0);
    const web::Response page = call(handlers::handleSerialGet);
    ASSERT_NE(page.body.find("\"baud\":1234"), std::string::npos) << page.body;

    // The console changes the port while the save waits for the lock.
    std::unique_ptr<SettingsChangeLock> console = std::make_unique<SettingsChangeLock>(PDU_SERIAL_CONFIG_PATH);
    ASSERT_TRUE(console->held());
    std::atomic<pid_t> tid{0};
    web::Response saved;
    std::thread save([&] {
        tid = gettid();
        saved = call(handlers::handleSerialPost, page.body);
    });
    const auto deadline = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
    const auto waiting = [&tid] {
        std::string stat = fileText(("/proc/self/task/" + std::to_string(tid.load()) + "/stat").c_str());
        const size_t end = stat.rfind(')');
        return tid != 0 && end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    };
    while (!waiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waiting()) << "the save waits for the lock";
    serial.ports[0].baud = 9600;
    ASSERT_EQ(serialConfigSave(&serial), 0);
    console.reset();
    save.join();
    EXPECT_EQ(saved.body, "Invalid parameter: serial[0].baud\n");
    serialConfigFree(&serial);
    ASSERT_TRUE(pduFileLoaded(serialConfigLoad(&serial)));
    EXPECT_EQ(serial.ports[0].baud, 9600u);
    serialConfigFree(&serial);
}

// The devices list file holds entries this build does not take (an unknown
// type, a port or group out of range): the page shows them as template 255,
// and the list saves as shown with their text kept; a template or port the
// page changes is checked.
TEST(StoredValues, DevicesListTakesBackEntriesThisBuildDoesNotTake)
{
    writeText(PDU_DEVICES_CONFIG_PATH,
              "{\"devices\":[\"Rack;1;1;1;1;1;2;0;0\",\"Odd;1;2;0;0;0;2;42;0\",\"Bus;1;3;0;0;0;2;0;9\","
              "\"Grp;1;4;0;0;0;7;0;0\"]}");
    const std::string stored = fileText(PDU_DEVICES_CONFIG_PATH);
    const web::Response page = call(handlers::handleDevicesGet);
    ASSERT_EQ(page.status, 200) << page.body;
    const size_t from = page.body.find('['), to = page.body.find(']');
    const std::string list = "{\"devices\":" + page.body.substr(from, to - from + 1) + "}";
    ASSERT_NE(list.find("\"template\":255"), std::string::npos) << list;
    const web::Response saved = call(handlers::handleDevicesPost, list);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(fileText(PDU_DEVICES_CONFIG_PATH), stored);

    std::string changed = list;
    changed.replace(changed.find("\"template\":0"), 12, "\"template\":255");
    EXPECT_EQ(call(handlers::handleDevicesPost, changed).body, "invalid device template: 255\n");
    changed = list;
    changed.replace(changed.find("\"port\":0"), 8, "\"port\":9");
    EXPECT_EQ(call(handlers::handleDevicesPost, changed).body, "invalid device port: 9\n");
    EXPECT_EQ(fileText(PDU_DEVICES_CONFIG_PATH), stored);
}

// A server name the settings file cannot take back (it reaches a program):
// stored before, it is named as the page posts it back, not a failed save.
TEST(StoredValues, StoredServerNamesTheFileRefusesAreNamed)
{
    writeText("/home/system/settings/pdu/sntp.json", "{\"address\":\"ntp server\",\"enable\":false}");
    writeText(
        "/home/system/settings/pdu/syslog.json",
        "{\"servers\":[{\"address\":\"\",\"port\":514,\"enable\":false},{\"address\":\"\",\"port\":514,"
        "\"enable\":false},{\"address\":\"log host\",\"port\":514,\"enable\":true},{\"address\":\"\",\"port\":514,"
        "\"enable\":false}]}");
    const struct {
        handlers::Handler get, post;
        const char* refusal;
    } pages[] = {{handlers::handleSntpGet, handlers::handleSntpPost, "Invalid parameter: server\n"},
                 {handlers::handleSyslogGet, handlers::handleSyslogPost, "Invalid parameter: server3\n"}};
    for (const auto& p : pages) {
        const web::Response page = call(p.get);
        ASSERT_EQ(page.status, 200) << page.body;
        const web::Response saved = call(p.post, page.body);
        EXPECT_EQ(saved.status, 400);
        EXPECT_EQ(saved.body, p.refusal);
    }
}
