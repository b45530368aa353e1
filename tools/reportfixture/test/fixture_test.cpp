// The fixture tool writes reports the readers' parse calls read back, and its
// dump writes back to the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/usb.h"

namespace {

// Runs the tool with `input` on stdin; returns its exit status and stdout.
int runTool(const std::string& args, const std::string& input, std::string* out = nullptr)
{
    // Quoted: the build tree's path may hold a blank.
    const std::string cmd = std::string("'") + REPORTFIXTURE_BIN + "' " + args + " 2>/dev/null";
    // With out given, the tool's stdout is read and input is ignored. Otherwise input is fed to
    // its stdin and its stdout passes through. stderr goes to /dev/null in both cases, so only the
    // exit status shows a failure.
    if (out) {
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        out->clear();
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        // WEXITSTATUS takes the tool's exit code out of pclose's wait status: 0 on success, 1 for
        // usage or 2 for a failed command.
        return WEXITSTATUS(pclose(p));
    }
    FILE* p = popen(cmd.c_str(), "w");
    fwrite(input.data(), 1, input.size(), p);
    return WEXITSTATUS(pclose(p));
}

// Converts a description with the library code alone, with no shared memory involved. A conversion
// error is recorded as a test failure, but the record is still returned so the caller's comparison
// runs.
std::vector<uint8_t> bytesOf(ReportType_t kind, const std::string& json)
{
    cJSON* obj = cJSON_Parse(json.c_str());
    std::vector<uint8_t> rec;
    EXPECT_EQ(reportfixture::fromJson(kind, obj, &rec), "");
    cJSON_Delete(obj);
    return rec;
}

// The counts checked below come from one onboard, two dins and one ain. The second din carries
// temperature, humidity and a timestamp that the test reads back through the hts1 getters.
const char* kInputs = R"({"report":"inputs","lastTimeUpdated":1700000000,
  "onboards":[{"name":"Shock","uri":100,"isMonitoring":true,"type":0,"state":0,"status":2,"hitDetected":true}],
  "dins":[{"name":"Door","status":2,"group":1,"isMonitoring":true,"uri":200,"type":0,"state":8,"level":1},
          {"name":"Climate","uri":201,"type":7,"state":13,"temperature":23.5,"humidity":41.2,"dataTimestamp":1700000001}],
  "ains":[{"name":"Smoke","uri":300,"type":0,"value":4.2,"state":3}]})";

// Eleven devices, one for each getter family checked in the first test. The card number is a
// string because 18446744073709551615, the largest 64-bit unsigned value, can't be held exactly by
// a JSON number read as a double. The sixteen-entry din list, empty objects included, checks that
// entries left empty still count.
const char* kExtdev = R"({"report":"extdev","lastTimeUpdated":5,"device":[
  {"name":"T1","type":0,"uri":1,"status":1,"state":18,"temperature":31.5,"isMonitoring":true,"bus":0},
  {"name":"Exp","type":8,"uri":2,"model":0,"dins":[{"name":"d1","uri":10200,"type":1,"state":7,"level":1}],
   "ains":[{"name":"a1","value":3.3,"state":7,"type":1}],"douts":[{"name":"o1","level":1}]},
  {"name":"Exp16","type":8,"uri":3,"model":1,"dins":[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{"name":"last","status":2}]},
  {"name":"Lock","type":4,"uri":4,"lastFailedCard":"18446744073709551615","lastSwipedCard":12345,"doorhubUri":7,"lockOpen":1},
  {"name":"Hub","type":10,"uri":7,"door":{"enabled":true,"name":"Front","open":true,"uri":10760},
   "internalNTC":{"enabled":true,"sensorTemplate":1,"temp":24.5},
   "sensors":[{},{"enabled":true,"sensorTemplate":2,"temp":-3.5,"humid":55,"thState":13}],
   "swVersion":"1.4","dataTimestamp":99},
  {"name":"Switch","type":7,"uri":8,"priorLine":3,"activeLine":2,"a_voltage":231,"b_voltage":229,
   "output_current":1.5,"a_freq":50,"b_freq":49.9,"alarmFlags":4},
  {"name":"Py","type":9,"uri":9,"text1":"hello","text2":"N/A","values":[1,2,3,4294967295]},
  {"name":"Cond","type":2,"uri":10,"model":1,"returnAirTemp":-15,"returnAirHum":456},
  {"name":"Stat","type":3,"uri":11,"t1":21.5,"relay2":true,"alarms":65537},
  {"name":"Flood","type":6,"uri":12,"floodDetected":true},
  {"name":"Meter","type":1,"uri":13}]})";

// Two PDUs, the second with only a name, so rel.num counts entries even when their other members
// are left zero.
const char* kRelays =
    R"({"report":"relays","pdu":[{"name":"PDU","banks":[{"status":1,"voltage":230.5,"measureIsValid":true}],
  "phases":[{"name":"L1"}],"loads":[{"name":"Outlet 1","isOn":true,"hasControl":true,"socketType":2}],
  "hasInternalAts":true,"internalAts":{"status":2,"state":{"activeLine":3,"a_voltage":220}}},{"name":"CPDU1"}]})";

class Fixture : public ::testing::Test {};

}  // namespace

TEST_F(Fixture, WrittenReportsReadBackThroughTheParseCalls)
{
    // Each write is a separate tool process. The reports stay in shared memory after it exits,
    // which is what lets this process parse them.
    ASSERT_EQ(runTool("write", kInputs), 0);
    ASSERT_EQ(runTool("write", kExtdev), 0);
    ASSERT_EQ(runTool("write", kRelays), 0);
    // One write may carry several kinds as a JSON array.
    ASSERT_EQ(runTool("write", R"([{"report":"guard","statusPrev":1,"status":2,"alarmIsOn":true,"guardIsOn":true},
                                    {"report":"usb","cameras":[{"portIdx":2,"maxResolution":1}]}])"),
              0);

    ReportShmem h;
    InputsReport in{};
    ASSERT_EQ(reportInputsParse(&h, &in), 0);
    EXPECT_EQ(in.obNumber, 1);
    EXPECT_EQ(in.dinNumber, 2);
    EXPECT_EQ(in.ainNumber, 1);
    EXPECT_EQ(in.lastTimeUpdated, 1700000000);
    EXPECT_EQ(in.onboards[0].hitDetected, 1);
    EXPECT_STREQ(in.dins[0].common.name, "Door");
    EXPECT_EQ(in.dins[0].common.group, 1u);
    EXPECT_EQ(in.dins[0].value.level, 1);
    EXPECT_EQ(hts1ReportTempGet(&in.dins[1]), 23.5f);
    EXPECT_EQ(hts1ReportHumidGet(&in.dins[1]), 41.2f);
    EXPECT_EQ(hts1ReportTimestampGet(&in.dins[1]), 1700000001);
    EXPECT_EQ(in.ains[0].value, 4.2f);
    reportShmemDeinit(&h);

    ReportShmem xh;
    // static keeps the large extdev record off the stack and starts it zeroed.
    static ExtdevReport ex;
    ASSERT_EQ(reportExtdevParse(&xh, &ex), 0);
    // All eleven devices of kExtdev must parse in order, so device[i] below is the i-th entry of
    // the JSON list.
    ASSERT_EQ(ex.num, 11);
    EXPECT_EQ(deviceThermometerGetValue(&ex.device[0]), 31.5f);
    EXPECT_EQ(deviceExpanderGetModel(&ex.device[1]), 0);
    ASSERT_EQ(deviceExpanderGetDinNumber(&ex.device[1]), 1);
    EXPECT_STREQ(deviceExpanderGetDinReport(&ex.device[1], 0)->common.name, "d1");
    EXPECT_EQ(deviceExpanderGetAinReport(&ex.device[1], 0)->value, 3.3f);
    ASSERT_EQ(deviceExpanderGetDoutNumber(&ex.device[1]), 1);
    EXPECT_EQ(deviceExpanderGetDoutReport(&ex.device[1], 0)->level, 1);
    ASSERT_EQ(deviceExpanderGetDinNumber(&ex.device[2]), 16);
    EXPECT_EQ(deviceExpanderGetDinReport(&ex.device[2], 15)->common.status, PDU_STATUS_ALARM);
    // The string form must come back as the full 64-bit value.
    EXPECT_EQ(deviceLockGetLastFailedCard(&ex.device[3]), 18446744073709551615ull);
    EXPECT_EQ(deviceLockGetLastSwipedCard(&ex.device[3]), 12345u);
    EXPECT_EQ(deviceLockGetDoorhubUri(&ex.device[3]), 7);
    EXPECT_EQ(deviceLockGetOpen(&ex.device[3]), 1);
    const DoorhubReportDoor* door = deviceDoorhubGetDoorReport(&ex.device[4]);
    ASSERT_NE(door, nullptr);
    EXPECT_TRUE(door->enabled && door->open);
    EXPECT_EQ(door->common.uri, 10760);
    EXPECT_EQ(deviceDoorhubGetInternalNTCReport(&ex.device[4])->temp, 24.5f);
    EXPECT_EQ(deviceDoorhubGetSensorReport(&ex.device[4], 1)->humid, 55);
    EXPECT_EQ(deviceDoorhubGetTimestamp(&ex.device[4]), 99);
    char text[128];
    // Expected to return 3, the length of "1.4", with the text copied into the buffer.
    EXPECT_EQ(deviceDoorhubGetSwVersion(&ex.device[4], text, sizeof text), 3u);
    EXPECT_STREQ(text, "1.4");
    EXPECT_STREQ(deviceAtsGetPriorLine(&ex.device[5]), "Auto");
    EXPECT_STREQ(deviceAtsGetActiveLine(&ex.device[5]), "A");
    EXPECT_EQ(deviceAtsGetAVoltage(&ex.device[5]), 231);
    EXPECT_EQ(deviceAtsGetBFrequency(&ex.device[5]), 49.9f);
    EXPECT_EQ(deviceAtsGetAlarmFlags(&ex.device[5]), 4u);
    deviceMpydevGetMessage(&ex.device[6], text, sizeof text);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(deviceMpydevGetValue(&ex.device[6], 3), 4294967295u);
    EXPECT_EQ(deviceConditionerGetReturnAirTemp(&ex.device[7]), -15);
    EXPECT_EQ(deviceConditionerGetReturnAirHum(&ex.device[7]), 456);
    EXPECT_EQ(deviceThermostatGetT1(&ex.device[8]), 21.5f);
    EXPECT_TRUE(deviceThermostatGetHeatState(&ex.device[8]));
    EXPECT_FALSE(deviceThermostatGetFanState(&ex.device[8]));
    EXPECT_TRUE(deviceFloodGetFloodDetected(&ex.device[9]));
    EXPECT_EQ(ex.device[10].type, DEVICE_TYPE_EMETER);
    reportShmemDeinit(&xh);

    static ExtdevReport own;
    // devicesGetReport is a second way to the same report. Comparing the whole struct with memcmp
    // checks that it yields the same bytes as the parse call.
    ASSERT_EQ(devicesGetReport(&own), 0);
    EXPECT_EQ(std::memcmp(&own, &ex, sizeof ex), 0);

    ReportShmem rh;
    // Unlike the reports above, the relays handle is set up with reportShmemInit before parsing.
    ASSERT_EQ(reportShmemInit(REPORT_TYPE_RELAYS, &rh), 0);
    static RelaysReport rel;
    ASSERT_EQ(reportRelaysParse(&rh, &rel), 0);
    EXPECT_EQ(rel.num, 2);
    EXPECT_EQ(rel.pdu[0].bankNum, 1);
    EXPECT_EQ(rel.pdu[0].banks[0].voltage, 230.5f);
    EXPECT_EQ(rel.pdu[0].loadNum, 1);
    EXPECT_EQ(rel.pdu[0].loads[0].socketType, SOCKET_TYPE_C19);
    EXPECT_EQ(rel.pdu[0].internalAts.state.activeLine, ATS_ACTIVE_LINE_B);
    EXPECT_STREQ(rel.pdu[1].name, "CPDU1");
    reportShmemDeinit(&rh);

    ReportShmem gh, uh;
    GuardReport g{};
    ASSERT_EQ(reportGuardParse(&gh, &g), 0);
    EXPECT_EQ(g.statusPrev, PDU_STATUS_WARNING);
    EXPECT_EQ(g.status, PDU_STATUS_ALARM);
    EXPECT_EQ(g.alarmIsOn, 1);
    EXPECT_EQ(g.guardIsOn, 1);
    UsbReport u{};
    ASSERT_EQ(reportUsbParse(&uh, &u), 0);
    EXPECT_EQ(u.num, 1);
    EXPECT_EQ(u.cameras[0].portIdx, 2);
    EXPECT_EQ(u.cameras[0].maxResolution, 1u);
}

TEST_F(Fixture, DumpWritesBackToTheSameBytes)
{
    // The guard case has a negative lastTimeUpdated and the usb case a camera with only portIdx,
    // so signed values and members left zero must survive the round trip.
    const struct {
        ReportType_t kind;
        const char* json;
    } cases[] = {
        {REPORT_TYPE_INPUTS, kInputs},
        {REPORT_TYPE_EXTDEV, kExtdev},
        {REPORT_TYPE_RELAYS, kRelays},
        {REPORT_TYPE_GUARD, R"({"report":"guard","status":1,"entranceTriggered":true,"lastTimeUpdated":-7})"},
        {REPORT_TYPE_USB, R"({"report":"usb","cameras":[{"portIdx":0},{"portIdx":2,"maxResolution":1}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(reportTypeToString(c.kind));
        // Each case writes, dumps, then turns both the dump and the original text into records.
        // Comparing bytes rather than JSON text lets member order and left-out members differ
        // between the two.
        ASSERT_EQ(runTool("write", c.json), 0);
        std::string dumped;
        ASSERT_EQ(runTool(std::string("dump ") + reportTypeToString(c.kind), "", &dumped), 0);
        EXPECT_EQ(bytesOf(c.kind, dumped), bytesOf(c.kind, c.json));
    }
}

TEST_F(Fixture, BadDescriptionsNameTheMemberAndWriteNothing)
{
    // A known guard report goes in first. The checks at the end read it back unchanged, showing
    // the failed writes wrote nothing.
    ASSERT_EQ(runTool("write", R"({"report":"guard","status":0})"), 0);
    // Each case holds one fault and its exact message. Examples: a 24-byte name against the
    // 21-byte limit, three dins where two fit, 300 against 0 to 255, and two bytes at 41615
    // reaching 41617, past the 41616-byte record.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"report":"inputs","dins":[{"nme":"x"}]})", "dins[0].nme: no such member here"},
        {R"({"report":"inputs","dins":[{},{},{}]})", "dins: more than 2 entries"},
        {R"({"report":"inputs","ains":[{"name":"123456789012345678901234"}]})", "ains[0].name: longer than 21 bytes"},
        {R"({"report":"inputs","dinNumber":300})", "dinNumber: expected a whole number from 0 to 255"},
        {R"({"report":"guard","status":"alarm"})", "status: expected a number"},
        {R"({"report":"extdev","device":[{"type":0,"level":1}]})", "device[0].level: no such member here"},
        {R"({"report":"extdev","raw":[{"at":41615,"hex":"0102"}]})", "raw: bytes run past the record"},
        {R"({"report":"usb","raw":[{"at":0,"hex":"123"}]})", "raw: \"hex\" has an odd number of digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        cJSON* obj = cJSON_Parse(c.json);
        ASSERT_NE(obj, nullptr);
        ReportType_t kind;
        // cJSON_GetObjectItem ignores case, unlike the tool's lookup, and every case here spells
        // "report" exactly.
        ASSERT_TRUE(reportfixture::kindFromName(cJSON_GetObjectItem(obj, "report")->valuestring, &kind));
        std::vector<uint8_t> rec;
        // fromJson is called directly, so these cases check the messages without touching shared
        // memory.
        EXPECT_EQ(reportfixture::fromJson(kind, obj, &rec), c.error);
        cJSON_Delete(obj);
    }
    // A bad report anywhere in a list keeps every report of the list out.
    EXPECT_NE(runTool("write", R"([{"report":"guard","status":2},{"report":"usb","bogus":1}])"), 0);
    // An unknown kind name fails before any report is checked.
    EXPECT_NE(runTool("write", R"({"report":"nosuch"})"), 0);
    ReportShmem h;
    GuardReport g{};
    ASSERT_EQ(reportGuardParse(&h, &g), 0);
    // This is still the baseline status, so neither failed write replaced the guard report written
    // first.
    EXPECT_EQ(g.status, PDU_STATUS_NORMAL);
}

TEST_F(Fixture, RawBytesLandAtTheirOffset)
{
    // Device-level "raw" offsets count from the start of that device's entry: 48 must land on
    // part.raw[0] and 831 on its last byte. The top-level four bytes at 41612 end exactly at the
    // 41616-byte record's end and must read back as lastTimeRequested 1. Hex digits may be split
    // by blanks.
    const auto rec = bytesOf(REPORT_TYPE_EXTDEV, R"({"report":"extdev","device":[{"type":42,
        "raw":[{"at":48,"hex":"de ad"},{"at":831,"hex":"7f"}]}],"raw":[{"at":41612,"hex":"01000000"}]})");
    const auto* r = reinterpret_cast<const ExtdevReport*>(rec.data());
    // num follows the length of the device list even though the device's contents come only from
    // raw bytes.
    EXPECT_EQ(r->num, 1);
    EXPECT_EQ(r->device[0].part.raw[0], 0xde);
    EXPECT_EQ(r->device[0].part.raw[1], 0xad);
    EXPECT_EQ(r->device[0].part.raw[kExtdevTypePartSize - 1], 0x7f);
    EXPECT_EQ(r->lastTimeRequested, 1);
}

// Readers attach when the writer comes later, and follow a writer that
// removes its segment and makes a new one (usbcamd does at every start).
TEST_F(Fixture, ReadersFollowTheWriterSegment)
{
    // remove returns 0 whether or not a segment exists, so this starts from no usb segment either
    // way.
    ASSERT_EQ(runTool("remove usb", ""), 0);
    ReportShmem h;
    // With no segment the init fails, yet this same handle is used below once the tool has written
    // one.
    EXPECT_NE(reportShmemInit(REPORT_TYPE_USB, &h), 0);
    UsbReport u{};
    EXPECT_LT(reportUsbParse(&h, &u), 0);

    ASSERT_EQ(runTool("write", R"({"report":"usb","cameras":[{"portIdx":0}]})"), 0);
    // The handle that failed to attach now parses, so the reader attached to the segment created
    // later.
    ASSERT_EQ(reportUsbParse(&h, &u), 0);
    EXPECT_EQ(u.num, 1);

    ASSERT_EQ(runTool("remove usb", ""), 0);
    // After the segment is removed, parsing through the same handle fails.
    EXPECT_LT(reportUsbParse(&h, &u), 0);
    ASSERT_EQ(runTool("write", R"({"report":"usb","cameras":[{"portIdx":0},{"portIdx":1}]})"), 0);
    // After the new write, the same handle reads the new segment: two cameras, not the one written
    // before.
    ASSERT_EQ(reportUsbParse(&h, &u), 0);
    EXPECT_EQ(u.num, 2);
}
