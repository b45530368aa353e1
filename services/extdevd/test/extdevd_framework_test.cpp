// extdevd's framework without a bus: building the table, applying a change
// in place or not, the report, the poll pass and its store (pass-through of
// blocks no driver keeps, a newer file taken first), status events with
// their notification and mail, the command channel's dispatch, the 1-Wire
// registry and the thermometer's thresholds.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands.h"
#include "core.h"
#include "framework.h"
#include "onewire.h"
#include "pdu/devices.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/mail.h"
#include "pdu/paths.h"
#include "pdu/trap.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"
#include "thermometer.h"

using namespace extdevd;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses the sandbox directory from the environment, or "/run/sandbox" when the variable is unset.
std::string syslogText()
{
    const char* d = std::getenv("PDU_SANDBOX_DIR");
    return readFile(std::string(d ? d : "/run/sandbox") + "/syslog.log");
}

// Log lines reach the sandbox's log file a moment after they are sent.
bool logged(const std::string& text)
{
    // Rereads the log every 10 ms until the text appears or the bounded 2 s has passed.
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(2));
         std::chrono::steady_clock::now() < end;) {
        if (syslogText().find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

int heartbeats = 0;
void countHeartbeat() { ++heartbeats; }
// The answers waiting in a reply queue when the heartbeat was called.
mqd_t answerQueue = (mqd_t)-1;
long answersAtHeartbeat = -1;
// Records how many answers the reply queue held at the moment of the heartbeat, or -1 if
// mq_getattr fails.
void answersHeartbeat()
{
    mq_attr a{};
    answersAtHeartbeat = mq_getattr(answerQueue, &a) == 0 ? a.mq_curmsgs : -1;
}

class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an empty settings directory, an empty table and history, zeroed settings and
        // a reopened 1-Wire registry. Without the reopen, ids registered by an earlier case would
        // count as duplicates.
        std::filesystem::remove_all(PDU_SETTINGS_DIR);
        deviceOpsSetup();
        ServiceState& st = serviceState();
        devicesDeinitAll(&st.table);
        devicesHistoryForget();
        std::memset(&st.settings, 0, sizeof st.settings);
        oneWireOpen();
        heartbeats = 0;
    }
    void TearDown() override { devicesDeinitAll(&serviceState().table); }

    // Appends a record at the end of the settings list; uri is its position plus 1. Thermometers
    // go on bus 0 and all other types on bus 2.
    DeviceSettingsRecord& add(uint32_t type, const char* name, bool enabled = true)
    {
        DevicesSettings& s = serviceState().settings;
        DeviceSettingsRecord& d = s.devices[s.number];
        std::memset(&d, 0, sizeof d);
        d.type = type;
        d.uri = (SensorUri)(s.number + 1);
        d.bus = type == DEVICE_TYPE_THERMOMETER ? 0 : 2;
        pduCopyField(d.name, name);
        commonSetEnabled(&d.common, enabled);
        commonSetMonitoring(&d.common);
        d.common.eGroup = PDU_GROUP_INFO;
        deviceSetDefaultTemplateConfig(&d);
        ++s.number;
        return d;
    }
    static void commonSetMonitoring(CommonSettings* c) { commonSetMonitor(c, 1); }

    // Asserts that building returns 1 and that initialising all devices returns 0.
    void build()
    {
        ServiceState& st = serviceState();
        ASSERT_EQ(devicesBuild(&st.table, &st.settings), 1);
        ASSERT_EQ(devicesInitAll(&st.table), 0);
    }
    DeviceRuntime& dev(int i) { return serviceState().table.devices[i]; }
};

TEST_F(Framework, BuildCountsEachTypeAndReportsEnabledDevicesOnly)
{
    add(DEVICE_TYPE_THERMOMETER, "t1");
    add(DEVICE_TYPE_CONDITIONER, "c1");
    add(DEVICE_TYPE_THERMOMETER, "t2", false);
    add(DEVICE_TYPE_KEYPAD, "panel");
    add(DEVICE_TYPE_EMETER, "meter");
    build();
    // typeIndex counts devices of the same type in list order. The two thermometers get 0 and 1,
    // and the conditioner gets 0.
    EXPECT_EQ(dev(0).typeIndex, 0);
    EXPECT_EQ(dev(2).typeIndex, 1) << "disabled devices count too";
    EXPECT_EQ(dev(1).typeIndex, 0);
    // A thermometer's error limit is 30, while the flood sensor in the next case has 5.
    EXPECT_EQ(dev(0).errorLimit, 30u);

    auto report = std::make_unique<ExtdevReport>();
    ASSERT_EQ(devicesReportBuild(&serviceState().table, report.get()), 1);
    ASSERT_EQ(report->num, 3) << "no keypad panel, no disabled device";
    EXPECT_STREQ(report->device[0].name, "t1");
    EXPECT_EQ(report->device[0].state, (uint32_t)DEVICE_STATE_TEMP_NOT_READ);
    EXPECT_EQ(report->device[1].type, (uint32_t)DEVICE_TYPE_CONDITIONER);
    EXPECT_EQ(report->device[1].state, (uint32_t)DEVICE_STATE_STARTING) << "no driver: never polled";
    EXPECT_EQ(report->device[2].type, (uint32_t)DEVICE_TYPE_EMETER);
    EXPECT_EQ(report->device[2].uri, 5);
    EXPECT_EQ(report->device[2].group, (uint32_t)PDU_GROUP_INFO);
    EXPECT_EQ(report->device[2].isMonitoring, 1);
    EXPECT_GT(report->lastTimeUpdated, 0);
}

TEST_F(Framework, ChangesAppliedInPlaceOrNot)
{
    struct Case {
        const char* what;
        void (*change)(DevicesSettings&);
        int inPlace;
    };
    // inPlace 1 means devicesApplyInPlace keeps the runtime records. 0 means the table must be
    // rebuilt, and then the name is not updated either.
    const Case cases[] = {
        {"a rename", [](DevicesSettings& s) { pduCopyField(s.devices[1].name, "renamed"); }, 1},
        {"a threshold", [](DevicesSettings& s) { s.devices[0].config.thermometer.temp_alm_high = 60; }, 1},
        {"a flood sensor's address", [](DevicesSettings& s) { s.devices[1].config.flood.id = 9; }, 1},
        {"a group", [](DevicesSettings& s) { s.devices[1].common.eGroup = PDU_GROUP_GUARD; }, 1},
        {"a conditioner's set point", [](DevicesSettings& s) { s.devices[2].config.conditioner.coolingStopPoint = 20; },
         1},
        {"a device added", [](DevicesSettings& s) { s.number = 4; }, 0},
        {"another line", [](DevicesSettings& s) { s.devices[1].bus = 3; }, 0},
        {"another type", [](DevicesSettings& s) { s.devices[1].type = DEVICE_TYPE_ATS; }, 0},
        {"disabled", [](DevicesSettings& s) { commonSetEnabled(&s.devices[1].common, 0); }, 0},
        {"a new thermometer id", [](DevicesSettings& s) { s.devices[0].config.thermometer.id[7] = 9; }, 0},
        {"a conditioner's model", [](DevicesSettings& s) { s.devices[2].config.conditioner.model = 1; }, 0},
        {"a conditioner's address", [](DevicesSettings& s) { s.devices[2].config.conditioner.address = 12; }, 0},
    };
    for (const Case& c : cases)
        for (bool crash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crash ? ", the process" : ", the run"));
            SetUp();
            add(DEVICE_TYPE_THERMOMETER, "t1").config.thermometer.id[0] = 0x28;
            add(DEVICE_TYPE_FLOOD, "leak");
            add(DEVICE_TYPE_CONDITIONER, "cool").config.conditioner.address = 11;
            add(DEVICE_TYPE_EMETER, "meter");
            // Drops the meter from the list, so the "device added" case can restore it by setting
            // number to 4.
            serviceState().settings.number = 3;
            ServiceState& st = serviceState();
            ASSERT_EQ(devicesBuild(&st.table, &st.settings), 1);
            // An alarm status and an error count are set before the change, so an in-place apply
            // can be seen to keep them.
            dev(1).status = PDU_STATUS_ALARM;
            dev(1).errorCount = 4;
            c.change(st.settings);
            ASSERT_EQ(devicesApplyInPlace(&st.table, &st.settings), c.inPlace);
            EXPECT_EQ(std::string(dev(1).name), c.inPlace ? st.settings.devices[1].name : "leak");
            if (c.inPlace) {
                EXPECT_EQ(dev(1).status, PDU_STATUS_ALARM) << "status and error counter stay";
                EXPECT_EQ(dev(1).errorCount, 4u);
                EXPECT_EQ(dev(1).errorLimit, 5u) << "the flood sensor's own limit";
            }
        }
    // A null table is rejected with -1.
    EXPECT_EQ(devicesApplyInPlace(nullptr, &serviceState().settings), -1);
}

// A restart of the run, or of the process (a crash: the next one reads the
// record the last pass left), keeps what the same device announced last.
TEST_F(Framework, ARestartKeepsWhatTheSameDeviceAnnouncedLast)
{
    struct Case {
        const char* what;
        void (*change)(DevicesSettings&);
        bool kept;
        int at = 0;  // its place in the new list
    };
    // The record as a new process finds it: from the file.
    auto newProcess = [](bool crash) {
        if (crash) devicesHistoryLoad();
    };
    // kept says whether the high-alarm status and threshold band come back after the rebuild. at
    // is where the device sits in the new list.
    const Case cases[] = {
        {"the same list", [](DevicesSettings&) {}, true},
        {"renamed, a threshold changed",
         [](DevicesSettings& s) {
             pduCopyField(s.devices[0].name, "renamed");
             s.devices[0].config.thermometer.temp_alm_high = 60;
         },
         true},
        {"another device added before it",
         [](DevicesSettings& s) {
             // The old thermometer moves to place 1 and a new one with uri 9 and another id takes
             // place 0. The match follows uri and ROM id, not position.
             s.devices[2] = s.devices[1];
             s.devices[1] = s.devices[0];
             s.devices[0].uri = 9;
             s.devices[0].config.thermometer.id[7] = 5;
             s.number = 3;
         },
         true, 1},
        {"its sensor replaced (another ROM id)", [](DevicesSettings& s) { s.devices[0].config.thermometer.id[7] = 9; },
         false},
        {"another entry of the list (another uri)", [](DevicesSettings& s) { s.devices[0].uri = 7; }, false},
        {"disabled and enabled again", nullptr, false},
    };
    for (const Case& c : cases)
        for (bool crash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (crash ? ", the process" : ", the run"));
            SetUp();
            DeviceSettingsRecord& t = add(DEVICE_TYPE_THERMOMETER, "Rack");
            t.config.thermometer.id[0] = 0x28;
            t.config.thermometer.id[7] = 1;
            add(DEVICE_TYPE_EMETER, "meter");
            build();
            // In its high alarm band, announced.
            dev(0).status = PDU_STATUS_ALARM;
            dev(0).state = DEVICE_STATE_TEMP_HIGH_ALARM;
            dev(0).typeData.thermometer.thresholdEvent = TEMP_EVENT_HIGH_ALARM;
            ServiceState& st = serviceState();
            // Writes the record that a later build reads back, in memory or from the file after
            // devicesHistoryLoad.
            devicesHistoryRecord(&st.table);  // as each pass does
            if (c.change == nullptr) {
                // A run in which it was disabled lies between.
                devicesDeinitAll(&st.table);
                newProcess(crash);
                commonSetEnabled(&st.settings.devices[0].common, 0);
                build();
                commonSetEnabled(&st.settings.devices[0].common, 1);
            } else {
                c.change(st.settings);
            }
            devicesDeinitAll(&st.table);
            newProcess(crash);
            build();
            const DeviceRuntime& d = dev(c.at);
            EXPECT_EQ(d.status, c.kept ? PDU_STATUS_ALARM : PDU_STATUS_NORMAL);
            EXPECT_EQ(d.typeData.thermometer.thresholdEvent, c.kept ? TEMP_EVENT_HIGH_ALARM : TEMP_EVENT_NONE);
            EXPECT_EQ(d.state, (uint32_t)DEVICE_STATE_TEMP_NOT_READ) << "its state comes from its next reading";
            if (c.at != 0) {
                EXPECT_EQ(dev(0).status, PDU_STATUS_NORMAL) << "the new device starts afresh";
            }
        }
}

TEST_F(Framework, ADeviceChangingItsSettingsIsStoredOnceWithWhatNoDriverKeeps)
{
    DeviceSettingsRecord& meter = add(DEVICE_TYPE_EMETER, "meter");
    std::memcpy(meter.config.emeter.id, "EM-42", 5);
    meter.config.emeter.model = 3;
    // Two thermometers with one id: the second resets its id and stores it.
    add(DEVICE_TYPE_THERMOMETER, "t1").config.thermometer.id[0] = 0x28;
    add(DEVICE_TYPE_THERMOMETER, "t2").config.thermometer.id[0] = 0x28;
    DeviceSettingsRecord& kept = add(kDeviceTypeNone, "");
    // An entry of a type no driver knows must pass through the save unchanged.
    deviceListEntryParse("Future;1;9;0;0;0;2;12;2", &kept);
    kept.uri = 4;
    ASSERT_EQ(devicesConfigSave(&serviceState().settings), 0);
    settingsDeviceLastChangeUpdate();
    build();
    EXPECT_TRUE(logged("(F) t2: TS-1 with id 2800000000000000 already exists. Resetting ID..."));

    ASSERT_EQ(devicesPollAll(&serviceState().table, countHeartbeat), 1);
    // The meter and the two thermometers have drivers, giving three heartbeats. The unknown-type
    // entry has none.
    EXPECT_EQ(heartbeats, 3) << "after every device with a driver";
    EXPECT_EQ(checkDeviceSettingsChanged(), 0) << "the service's own save is no change";
    auto back = std::make_unique<DevicesSettings>();
    ASSERT_EQ(devicesConfigLoad(back.get()), 0);
    ASSERT_EQ(back->number, 4);
    EXPECT_EQ(std::string(back->devices[0].config.emeter.id), "EM-42");
    EXPECT_EQ(back->devices[0].config.emeter.model, 3);
    EXPECT_EQ(back->devices[1].config.thermometer.id[0], 0x28);
    EXPECT_EQ(back->devices[2].config.thermometer.id[0], 0) << "the reset id";
    EXPECT_EQ(back->devices[2].isNew, 0);
    EXPECT_EQ(back->devices[3].type, kDeviceTypeNone);
    EXPECT_NE(readFile(PDU_DEVICES_CONFIG_PATH).find("\"Future;1;9;0;0;0;2;12;2\""), std::string::npos);
    EXPECT_TRUE(logged("Update device config (initiated by device)"));
}

// The settings are saved after the service loaded them. During the pass, the service must read the
// newer file first and lay only t2's own id reset on top.
TEST_F(Framework, ANewerFileIsTakenFirstAndTheDevicesChangeGoesOnTop)
{
    add(DEVICE_TYPE_THERMOMETER, "t1").config.thermometer.id[0] = 0x28;
    add(DEVICE_TYPE_THERMOMETER, "t2").config.thermometer.id[0] = 0x28;
    add(DEVICE_TYPE_FLOOD, "leak", false);
    ASSERT_EQ(devicesConfigSave(&serviceState().settings), 0);
    settingsDeviceLastChangeUpdate();
    build();
    // Another program renames the flood sensor and raises a threshold of
    // the first thermometer after the service loaded the settings, and one
    // of the second, the device that then changes its own settings.
    auto other = std::make_unique<DevicesSettings>(serviceState().settings);
    pduCopyField(other->devices[2].name, "Basement");
    other->devices[0].config.thermometer.temp_alm_high = 66;
    other->devices[1].config.thermometer.temp_wrn_high = 44;
    commonSetEmails(&other->devices[1].common, 1);
    // This save is newer than the service's, so the next settings check sees a change.
    ASSERT_EQ(devicesConfigSave(other.get()), 0);

    ASSERT_EQ(devicesPollAll(&serviceState().table, nullptr), 1);
    auto back = std::make_unique<DevicesSettings>();
    ASSERT_EQ(devicesConfigLoad(back.get()), 0);
    EXPECT_STREQ(back->devices[2].name, "Basement") << "the other program's save is kept";
    EXPECT_EQ(back->devices[0].config.thermometer.temp_alm_high, 66);
    EXPECT_EQ(back->devices[1].config.thermometer.id[0], 0) << "the device's change on top";
    EXPECT_EQ(back->devices[1].config.thermometer.temp_wrn_high, 44) << "of the same device, only what it changed";
    EXPECT_EQ(commonGetEmails(&back->devices[1].common), 1);
    EXPECT_NE(checkDeviceSettingsChanged(), 0) << "the next pass applies the other program's change";
}

// Another writer's file that the service cannot save back (a name stored
// twice, as older firmware let it): the devices' own change is lost, but
// the other writer's change is still applied at the next pass.
TEST_F(Framework, AnotherWritersChangeStillCountsWhenTheOwnSaveFails)
{
    add(DEVICE_TYPE_THERMOMETER, "t1").config.thermometer.id[0] = 0x28;
    add(DEVICE_TYPE_THERMOMETER, "t2").config.thermometer.id[0] = 0x28;
    add(DEVICE_TYPE_FLOOD, "leak", false);
    ASSERT_EQ(devicesConfigSave(&serviceState().settings), 0);
    settingsDeviceLastChangeUpdate();
    build();
    std::string stored = readFile(PDU_DEVICES_CONFIG_PATH);
    const size_t at = stored.find("\"leak;");
    ASSERT_NE(at, std::string::npos) << stored;
    // Renaming "leak" to "t1" puts one name in the file twice, which the service cannot save back.
    stored.replace(at, 6, "\"t1;");
    {
        std::ofstream out(PDU_DEVICES_CONFIG_PATH + std::string(".new"));
        out << stored;
    }
    ASSERT_EQ(std::rename((PDU_DEVICES_CONFIG_PATH + std::string(".new")).c_str(), PDU_DEVICES_CONFIG_PATH), 0);

    ASSERT_EQ(devicesPollAll(&serviceState().table, nullptr), 1);
    // The file must be byte for byte what the other writer left.
    EXPECT_EQ(readFile(PDU_DEVICES_CONFIG_PATH), stored) << "nothing saved over the other writer's file";
    EXPECT_NE(checkDeviceSettingsChanged(), 0) << "the next pass applies the other writer's file";
}

TEST_F(Framework, StatusEventsGoWhereTheFlagsSay)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    // Empties the mail queue of anything left by earlier cases.
    char drain[200];
    while (pduSMTPGet(drain, sizeof drain, 0) == 0) {}
    DeviceSettingsRecord& a = add(DEVICE_TYPE_THERMOMETER, "");
    commonSetTraps(&a.common, 1);
    commonSetEmails(&a.common, 1);
    add(DEVICE_TYPE_THERMOMETER, "Quiet");
    // A keypad has no trap code, so this trap flag must produce no notification.
    add(DEVICE_TYPE_KEYPAD, "Panel with a name").common.flags |= kCommonTrap;
    build();

    dev(0).status = PDU_STATUS_WARNING;
    dev(0).state = DEVICE_STATE_LOST;
    // Normal to Warning with state LOST, for a device with traps and mail on. The trap carries
    // type index 0 and the line uses the default name for number 1.
    deviceStatusEvent(&dev(0), PDU_STATUS_NORMAL);
    int32_t id;
    uint32_t index;
    char text[128];
    ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0);
    EXPECT_EQ(id, TRAP_THERMOMETER);
    EXPECT_EQ(index, 0u);
    char name[21];
    getDefaultName(name, 1, DEVICE_TYPE_THERMOMETER);
    const std::string line = std::string(name) + ":Normal -> Warning, No connection";
    EXPECT_EQ(std::string(text), line) << "an empty name: the default name";
    char mail[200];
    ASSERT_EQ(pduSMTPGet(mail, sizeof mail, 1000), 0);
    EXPECT_NE(std::string(mail).find("Extdev report"), std::string::npos);
    EXPECT_TRUE(logged("(F) " + line));

    // No flags: only the event-log line. A type without a code: no notification.
    dev(1).status = PDU_STATUS_ALARM;
    dev(1).state = DEVICE_STATE_TEMP_HIGH_ALARM;
    dev(1).typeData.thermometer.temperature = 71;
    deviceStatusEvent(&dev(1), PDU_STATUS_NORMAL);
    dev(2).status = PDU_STATUS_WARNING;
    deviceStatusEvent(&dev(2), PDU_STATUS_NORMAL);
    // The quiet thermometer has no flags, and the keypad has no trap code, so neither a trap nor a
    // mail is queued.
    EXPECT_NE(pduTrapQueueServerReceive(&id, &index, text), 0);
    EXPECT_NE(pduSMTPGet(mail, sizeof mail, 0), 0);
    EXPECT_TRUE(logged("(F) Quiet:Normal -> Alarm, 71.0°C"));

    // A device on a line handed to a TCP port.
    dev(1).lineTaken = true;
    // lineTaken changes the status text even though the status itself stays Alarm.
    deviceStatusEvent(&dev(1), PDU_STATUS_ALARM);
    EXPECT_TRUE(logged("Quiet:Alarm -> Alarm, Device is not available"));
    pduTrapQueueServerEnd();
}

// A status line longer than an event line is cut, at a character boundary,
// and announced all the same: a thermostat with a long name and all its
// figures, and a script device whose text runs to the end (a euro sign, 3
// bytes, at the cut).
TEST_F(Framework, LongStatusEventsAreCutNotDropped)
{
    ASSERT_EQ(pduTrapQueueServerBegin(), 0);
    commonSetTraps(&add(DEVICE_TYPE_THERMOSTAT, "Thermostat row 4 top").common, 1);
    commonSetTraps(&add(DEVICE_TYPE_SCRIPT, "Script with a name 1").common, 1);
    build();
    ThermostatRuntime& t = dev(0).typeData.thermostat;
    // Tenths: 215 reads as 21.5 and -1021 as -102.1 in the status line.
    t.t1 = 215;
    t.t2 = -1021;
    t.thTemp = 235;
    t.thHumid = 400;
    t.intTemp = 240;
    t.extTemp = 255;
    t.config.sensorExt = 1;
    std::string euros;
    // 40 three-byte signs make 120 bytes. After "x" and the 38-byte prefix the line would far
    // exceed the trap text's 128 bytes.
    for (int i = 0; i < 40; ++i) euros += "\xe2\x82\xac";
    pduCopyField(dev(1).typeData.mpydev.text2, ("x" + euros).c_str());

    const struct {
        int device;
        std::string starts;  // what the line begins with
        std::string whole;   // the line as cut, when the case knows it
    } cases[] = {
        {0,
         "Thermostat row 4 top:Normal -> Alarm, T1 21.5\xc2\xb0"
         "C, T2 -102.1\xc2\xb0"
         "C",
         ""},
        // 38 bytes before the text, "x", 29 signs whole (126 bytes): the 30th would end past 128.
        {1, "", "Script with a name 1:Normal -> Alarm, x" + euros.substr(0, 29 * 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        DeviceRuntime& d = dev(c.device);
        d.status = PDU_STATUS_ALARM;
        d.state = DEVICE_STATE_ALARM;
        deviceStatusEvent(&d, PDU_STATUS_NORMAL);
        int32_t id;
        uint32_t index;
        char text[128];
        ASSERT_EQ(pduTrapQueueServerReceive(&id, &index, text), 0) << "announced";
        const std::string line = text;
        EXPECT_TRUE(pduUtf8Valid(line)) << line;
        EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
        // The cut line must still be over 120 bytes long, so a cut much earlier than needed fails.
        EXPECT_GT(line.size(), 120u) << line;
        if (!c.whole.empty()) {
            EXPECT_EQ(line, c.whole);
        }
        // With a known line, the trailing newline makes the log match stop exactly at the cut.
        EXPECT_TRUE(logged("(F) " + (c.whole.empty() ? line : c.whole + "\n")));
    }
    pduTrapQueueServerEnd();
}

TEST_F(Framework, CommandRequests)
{
    add(DEVICE_TYPE_THERMOMETER, "t1");
    add(DEVICE_TYPE_EMETER, "meter", false);
    build();
    const char* reply = "/mq-extdev-reply-test-1";
    mq_unlink(reply);
    mq_attr attr{};
    // A one-message queue of one byte, opened non-blocking, so mq_receive returns -1 at once when
    // no answer came.
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = 1;
    mqd_t q = mq_open(reply, O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(q, (mqd_t)-1);
    // Sends the request with the reply queue and returns the single answer byte, or -1 when
    // nothing was answered.
    auto serve = [&](ExtdevRequest r) {
        pduCopyField(r.replyAddress, reply);
        commandRequestServe(&serviceState().table, &r, countHeartbeat);
        char answer = 9;
        return mq_receive(q, &answer, 1, nullptr) == 1 ? answer : -1;
    };
    ExtdevRequest r{};
    r.type = 7;
    EXPECT_EQ(serve(r), 0) << "no such request type";
    r.type = EXTDEV_REQUEST_COMMAND_LIST;
    EXPECT_EQ(serve(r), 1) << "an empty list";
    r.count = 200;  // bounded to 55 indexes, all of which have no command
    EXPECT_EQ(serve(r), 1);
    r.type = EXTDEV_REQUEST_COMMAND;
    r.index[0] = 0;
    EXPECT_EQ(serve(r), 0) << "a thermometer takes no command";
    // Index 60 names no device in the table, so the command is refused with 0.
    r.index[0] = 60;
    EXPECT_EQ(serve(r), 0);
    // The energy meter's update: accepted although the device is disabled;
    // it is marked new, and nothing was started for it. The answer is in the
    // client's queue before the update runs (its heartbeat), and is the only one.
    r.type = EXTDEV_REQUEST_UPDATE;
    r.index[0] = 1;
    answerQueue = q;
    pduCopyField(r.replyAddress, reply);
    commandRequestServe(&serviceState().table, &r, answersHeartbeat);
    EXPECT_EQ(answersAtHeartbeat, 1);
    char accepted = 9;
    EXPECT_EQ(mq_receive(q, &accepted, 1, nullptr), 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(mq_receive(q, &accepted, 1, nullptr), -1) << "no second answer";
    EXPECT_TRUE(dev(1).isNew);
    heartbeats = 0;
    // A second update of the same device is accepted again and calls the heartbeat once.
    EXPECT_EQ(serve(r), 1);
    EXPECT_EQ(heartbeats, 1);
    r.index[0] = 0;
    EXPECT_EQ(serve(r), 0) << "a thermometer has no update";
    // No reply address: carried out, no answer.
    r.index[0] = 1;
    commandRequestServe(&serviceState().table, &r, nullptr);
    char answer;
    EXPECT_EQ(mq_receive(q, &answer, 1, nullptr), -1);
    mq_close(q);
    mq_unlink(reply);
}

TEST(OneWireRegistry, RegisterReleaseAndWait)
{
    oneWireOpen();
    const uint8_t none[8] = {};
    const uint8_t a[8] = {0x28, 1, 2, 3, 4, 5, 6, 7};
    // An all-zero id registers as a thermometer waiting for a sensor.
    EXPECT_EQ(oneWireIdRegister(none), ONEWIRE_REGISTERED);
    EXPECT_EQ(oneWireWaiting(), 1);
    EXPECT_EQ(oneWireIdRegister(a), ONEWIRE_REGISTERED);
    // The same id a second time is a duplicate and also counts as a waiting thermometer.
    EXPECT_EQ(oneWireIdRegister(a), ONEWIRE_DUPLICATE);
    EXPECT_EQ(oneWireWaiting(), 2) << "a duplicate waits for a sensor";
    uint8_t got[8];
    EXPECT_FALSE(oneWireIdAdopt(got)) << "no free sensor";
    float t = -1;
    uint32_t when = 7;
    oneWireReadingGet(a, &t, &when);
    EXPECT_EQ(when, 0u) << "never read";
    oneWireIdRelease(a);
    EXPECT_EQ(oneWireRegisteredCount(), 0);
    oneWireReadingGet(a, &t, &when);
    EXPECT_EQ(when, 0u);
    oneWireIdRelease(none);
    oneWireIdRelease(none);
    oneWireIdRelease(none);
    EXPECT_EQ(oneWireWaiting(), 0) << "never below zero";
    uint8_t id[8] = {0x28, 0, 0, 0, 0, 0, 0, 0};
    // After the release nothing is registered, so kOneWireMaxIds (16) distinct ids fit and the
    // 17th is refused as full.
    for (int i = 0; i < kOneWireMaxIds; ++i) {
        id[7] = (uint8_t)(i + 1);
        EXPECT_EQ(oneWireIdRegister(id), ONEWIRE_REGISTERED);
    }
    id[7] = 99;
    EXPECT_EQ(oneWireIdRegister(id), ONEWIRE_FULL);
    oneWireClose();
}

TEST(Thermometer, Thresholds)
{
    ThermometerConfig c{};
    c.temp_alm_low = -10;
    c.temp_wrn_low = 5;
    c.temp_wrn_high = 50;
    c.temp_alm_high = 70;
    c.temp_hyst = 2;
    struct Case {
        float t;
        uint32_t previous, want;
    };
    // For example, 69.5 after HIGH_ALARM stays an alarm inside the 2° band, while 69.5 after
    // NORMAL is only a high warning. 20 after NOT_FRESH gets no band and is normal.
    const Case cases[] = {
        {71, TEMP_EVENT_NORMAL, TEMP_EVENT_HIGH_ALARM},          {70, TEMP_EVENT_NORMAL, TEMP_EVENT_HIGH_ALARM},
        {69.5f, TEMP_EVENT_HIGH_ALARM, TEMP_EVENT_HIGH_ALARM},   {68, TEMP_EVENT_HIGH_ALARM, TEMP_EVENT_HIGH_ALARM},
        {67.9f, TEMP_EVENT_HIGH_ALARM, TEMP_EVENT_HIGH_WARNING}, {69.5f, TEMP_EVENT_NORMAL, TEMP_EVENT_HIGH_WARNING},
        {49, TEMP_EVENT_HIGH_WARNING, TEMP_EVENT_HIGH_WARNING},  {47.5f, TEMP_EVENT_HIGH_WARNING, TEMP_EVENT_NORMAL},
        {5, TEMP_EVENT_NORMAL, TEMP_EVENT_LOW_WARNING},          {6.5f, TEMP_EVENT_LOW_WARNING, TEMP_EVENT_LOW_WARNING},
        {-10, TEMP_EVENT_NORMAL, TEMP_EVENT_LOW_ALARM},          {-8.5f, TEMP_EVENT_LOW_ALARM, TEMP_EVENT_LOW_ALARM},
        {-7.5f, TEMP_EVENT_LOW_ALARM, TEMP_EVENT_LOW_WARNING},   {20, TEMP_EVENT_NOT_FRESH, TEMP_EVENT_NORMAL},
    };
    for (const Case& k : cases)
        EXPECT_EQ(thermometerEvaluate(c, k.t, k.previous), k.want) << k.t << " after " << k.previous;
}

}  // namespace
