// Monitoring records as the browser gets them, from report copies built here:
// outlets in every state, banks with and without measurements, every external
// device type, expanders and door hubs, both languages; number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "types/json.h"
#include "types/types.h"

namespace {

using namespace datasources;

template <typename T>
std::string toJson(const T& value)
{
    std::string text, error;
    EXPECT_TRUE(types::Marshal(value, &text, &error)) << error;
    return text;
}

void setName(char* field, size_t size, const char* name) { std::strncpy(field, name, size - 1); }

TEST(MonitoringJson, Numbers)
{
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : {Case{9.88, "9.88"}, Case{230, "230"}, Case{0, "0"}, Case{-1.5, "-1.5"}, Case{1e21, "1e+21"},
                          Case{1e-7, "1e-7"}, Case{0.000001, "0.000001"}}) {
        std::string text;
        ASSERT_TRUE(json::FormatDouble(c.value, &text));
        EXPECT_EQ(text, c.text) << c.value;
    }
    std::string text;
    ASSERT_TRUE(json::FormatFloat(24.3f, &text));
    EXPECT_EQ(text, "24.3") << "a 32-bit value in its own shortest form";
    json::Writer w;
    w.BeginArray().Double(std::nan("")).EndArray();
    EXPECT_EQ(w.Error(), "json: unsupported value: NaN");
    EXPECT_EQ(w.Take(), "");
    EXPECT_EQ(json::Quote("a\"b\\\n\x01\xff"), "\"a\\\"b\\\\\\n\\u0001\xef\xbf\xbd\"");
    EXPECT_EQ(json::Base64("{\"a\":1}"), "eyJhIjoxfQ==");
    EXPECT_EQ(json::Base64("ab"), "YWI=");
}

std::unique_ptr<RelaysReport> ownUnit()
{
    auto r = std::make_unique<RelaysReport>();
    r->num = 1;
    RelaysReportPdu& p = r->pdu[0];
    setName(p.name, sizeof p.name, "PDU");
    p.pTotal = 1.2345f;
    p.energyIsValid = 1;
    p.totalActiveEnergy = 9875;  // 987.5 rounds up
    p.phaseNum = 1;
    setName(p.phases[0].name, sizeof p.phases[0].name, "L1");
    p.bankNum = 2;
    RelaysReportBank& b0 = p.banks[0];
    b0.status = PDU_STATUS_NORMAL;
    b0.measureIsValid = 1;
    b0.voltage = 229.6f;
    b0.power = 0.456f;
    b0.current = 2.25f;
    b0.energyIsValid = 1;
    b0.activeEnergy = 9874;
    RelaysReportBank& b1 = p.banks[1];
    b1.idxInPhase = 1;
    b1.status = PDU_STATUS_WARNING;  // no valid measurement
    p.loadNum = 4;
    const char* names[] = {"On", "Off", "Fixed", "Gone"};
    for (int i = 0; i < 4; ++i) {
        RelaysReportLoad& l = p.loads[i];
        setName(l.name, sizeof l.name, names[i]);
        l.socketType = SOCKET_TYPE_C13;
        l.bankIdx = static_cast<uint8_t>(i / 2);
        l.hasMeasure = 1;
        l.energyIsValid = 1;
        l.current = 1.25f;
        l.power = 0.275f;
        l.activeEnergy = 12345;
    }
    p.loads[0].hasControl = 1;
    p.loads[0].isOn = 1;
    p.loads[1].hasControl = 1;
    p.loads[1].status = PDU_STATUS_ALARM;
    p.loads[2].status = PDU_STATUS_WARNING;
    p.loads[3].hasControl = 1;
    p.loads[3].isOn = 1;
    p.loads[3].isGone = 1;
    return r;
}

TEST(MonitoringJson, PowerUnitOutletsAndBanks)
{
    auto report = ownUnit();
    std::vector<types::ServiceReportRelaysPdu> pdus;
    std::vector<types::DataSensorsSensor> ats;
    RelaysToPdus(*report, LANG_EN, &pdus, &ats);
    EXPECT_TRUE(ats.empty());
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(toJson(pdus[0]),
              R"({"n":"PDU","pat":1.23,"total_active_energy":9.88,"phases":[)"
              R"({"name":"L1","cir":1,"color":0,"voltage":230,"power":0.46,"current":2.25,"active_energy":9.87},)"
              R"({"name":"L1","cir":2,"color":1}],"loads":[)"
              R"({"n":"On","phc":"L1.1","t":"C13","c":0,"s":true,"p":"1.2 A / 0.28 kW","e":"12.35 kWh"},)"
              R"({"n":"Off","phc":"L1.1","t":"C13","s":false,"p":"1.2 A / 0.28 kW","e":"12.35 kWh"},)"
              R"({"n":"Fixed","phc":"L1.2","t":"C13","c":1,"p":"1.2 A / 0.28 kW","e":"12.35 kWh"},)"
              R"({"n":"Gone","phc":"L1.2","t":"C13","c":0,"p":"Connection lost"}]})");
}

TEST(MonitoringJson, InternalTransferSwitchOfTheOwnUnitOnly)
{
    auto report = ownUnit();
    report->num = 2;
    report->pdu[1] = report->pdu[0];
    report->pdu[1].hasInternalAts = 1;  // a cascaded unit's switch is not shown
    std::vector<types::ServiceReportRelaysPdu> pdus;
    std::vector<types::DataSensorsSensor> ats;
    RelaysToPdus(*report, LANG_EN, &pdus, &ats);
    EXPECT_TRUE(ats.empty());
    EXPECT_EQ(pdus.size(), 2u);
    report->pdu[0].hasInternalAts = 1;
    report->pdu[0].internalAts.priorLine = ATS_PRIORITY_LINE_B;
    report->pdu[0].internalAts.isGone = 1;
    report->pdu[0].internalAts.status = PDU_STATUS_ALARM;
    RelaysToPdus(*report, LANG_EN, &pdus, &ats);
    ASSERT_EQ(ats.size(), 1u);
    EXPECT_EQ(toJson(ats[0]),
              std::string(R"({"id":500,"i":{"prior":"B"},"n":"Internal ATS","t":"avr","a":"Alarm","m":")") +
                  extdevMessageGet(LANG_EN, DEVICE_STATE_LOST) + R"(","s":""})");
}

ExtdevReportEntry device(DeviceType_t type, SensorUri uri, const char* name)
{
    ExtdevReportEntry e{};
    setName(e.name, sizeof e.name, name);
    e.type = type;
    e.uri = uri;
    e.isMonitoring = 1;
    e.status = PDU_STATUS_NORMAL;
    return e;
}

TEST(MonitoringJson, EveryDeviceTypeInBothLanguages)
{
    struct Case {
        ExtdevReportEntry entry;
        const char* keyword;
        const char* values;
        const char* interactive;
        // While the device is lost or starting: what is a setting or a
        // record of the past, none of its readings.
        const char* lostValues = "{}";
        const char* lostInteractive = "{}";
    };
    std::vector<Case> cases;
    {
        auto e = device(DEVICE_TYPE_THERMOMETER, 1, "Rack");
        e.part.thermometer.temperature = 24.3f;
        cases.push_back({e, "temp", R"({"temp":24.3})", "{}"});
    }
    cases.push_back({device(DEVICE_TYPE_EMETER, 2, "Meter"), "emeter", "{}", "{}"});
    {
        auto e = device(DEVICE_TYPE_CONDITIONER, 3, "Cool");
        e.part.conditioner.model = 1;
        e.part.conditioner.temp0500 = 215;
        e.part.conditioner.temp0502 = 400;
        e.part.conditioner.temp0503 = 120;
        e.part.conditioner.returnAirTemp = 260;
        e.part.conditioner.supplyAirTemp = 180;
        e.part.conditioner.returnAirHum = 455;
        cases.push_back({e, "cond", R"({"ct":400,"et":120,"it":215,"rh":455,"rt":260,"st":180})", "{}"});
    }
    {
        auto e = device(DEVICE_TYPE_THERMOSTAT, 4, "Heat");
        e.part.thermostat.t1 = 21.25f;
        e.part.thermostat.t2 = -3.0f;
        e.part.thermostat.thTemp = 22.0f;
        e.part.thermostat.thHumid = 41.5f;
        e.part.thermostat.intTemp = 30.04f;
        e.part.thermostat.relay1 = 1;
        e.part.thermostat.relay3 = 1;
        cases.push_back({e, "cctl",
                         R"({"active":true,"fan":true,"heater":false,"int":"30.0°C","t1":"21.2°C","t2":"-3.0°C",)"
                         R"("th":"22.0°C/41.5%Rh"})",
                         "{}"});
    }
    {
        auto e = device(DEVICE_TYPE_CARD_LOCK, 5, "Lock");
        e.part.lock.lastFailedCard = 18446744073709551615ull;
        e.part.lock.error = 1;
        e.part.lock.lockStatus = 2;
        e.part.lock.lockOpen = 1;
        e.part.lock.doorhubUri = -1;
        cases.push_back({e, "lock", R"({"card":18446744073709551615,"error":1,"open":1,"status":2})",
                         R"({"switch":true})", R"({"card":18446744073709551615})"});
    }
    cases.push_back({device(DEVICE_TYPE_KEYPAD, 6, "Keys"), "none", "{}", "{}"});
    {
        auto e = device(DEVICE_TYPE_FLOOD, 7, "Floor");
        e.part.flood.floodDetected = 1;
        cases.push_back({e, "leak", R"({"alm":false,"flood":true})", "{}"});
    }
    {
        auto e = device(DEVICE_TYPE_ATS, 8, "Switch");
        e.part.ats.priorLine = ATS_PRIORITY_NONE;
        e.part.ats.state.activeLine = ATS_ACTIVE_LINE_B;
        e.part.ats.state.a_voltage = 231;
        e.part.ats.state.b_voltage = 229;
        e.part.ats.state.output_current = 3.1f;
        e.part.ats.state.totalPower = 700;
        e.part.ats.state.a_freq = 50.1f;
        e.part.ats.state.b_freq = 49.9f;
        e.part.ats.state.alarmFlags = 4;
        cases.push_back(
            {e, "avr",
             R"({"a_freq":50.1,"activeLine":"B","alarmFlags":4,"b_freq":49.9,"i":3.1,"p":700,"prior":"Auto",)"
             R"("u_a":231,"u_b":229})",
             R"({"prior":"Auto"})", R"({"prior":"Auto"})", R"({"prior":"Auto"})"});
    }
    {
        auto e = device(DEVICE_TYPE_SCRIPT, 9, "Script");
        std::memcpy(e.part.mpydev.text2, "42 units", 8);
        e.state = DEVICE_STATE_SCRIPT_SILENT;  // no message of its own: the state's
        cases.push_back({e, "pydev", "{}", "{}"});
    }

    for (int lang : {LANG_RU, LANG_EN}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.keyword);
            types::DataSensorsSensor s;
            types::ValueMap values;
            convertExtdevReportToSensor(lang, c.entry, &s, &values);
            EXPECT_EQ(s.Type, c.keyword);
            EXPECT_EQ(s.Id, c.entry.uri);
            EXPECT_EQ(s.Name, c.entry.name);
            EXPECT_EQ(s.Alarm, "Normal");
            EXPECT_FALSE(s.Interactive) << "the converted sensor has no \"i\"";
            EXPECT_EQ(toJson(values), c.values);
            EXPECT_EQ(toJson(GetExtdevInteractiveElements(c.entry)), c.interactive);
            EXPECT_EQ(s.Message, extdevMessageGet(lang, c.entry.state));
        }
        auto report = std::make_unique<ExtdevReport>();
        for (const Case& c : cases) report->device[report->num++] = c.entry;
        const auto listed = ExtdevToMonitorSensors(*report, lang);
        ASSERT_EQ(listed.size(), cases.size());
        EXPECT_EQ(listed[4].Interactive, (types::ValueMap{{"switch", true}}));
        EXPECT_EQ(listed[8].Measurement, "42 units");
        for (const uint32_t state : {DEVICE_STATE_LOST, DEVICE_STATE_STARTING}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.keyword) + " without a reading");
                ExtdevReportEntry e = c.entry;
                e.state = state;
                // The loss's severity, as every front end shows it, even
                // for a device of the info group.
                e.group = PDU_GROUP_INFO;
                e.status = PDU_STATUS_WARNING;
                types::DataSensorsSensor s;
                types::ValueMap values;
                convertExtdevReportToSensor(lang, e, &s, &values);
                EXPECT_EQ(toJson(values), c.lostValues);
                EXPECT_EQ(toJson(GetExtdevInteractiveElements(e)), c.lostInteractive);
                EXPECT_EQ(s.Measurement, "");
                EXPECT_EQ(s.Message, extdevMessageGet(lang, state));
                EXPECT_EQ(s.Alarm, "Warning");
            }
        }
    }
    types::DataSensorsSensor ru, en;
    types::ValueMap ignored;
    convertExtdevReportToSensor(LANG_RU, cases[0].entry, &ru, &ignored);
    convertExtdevReportToSensor(LANG_EN, cases[0].entry, &en, &ignored);
    EXPECT_NE(ru.Message, en.Message) << "messages follow the language";
    EXPECT_EQ(getLanguageFromString("ru"), LANG_RU);
    EXPECT_EQ(getLanguageFromString("eng"), LANG_EN);
    EXPECT_EQ(getLanguageFromString("RU"), LANG_EN);
}

TEST(MonitoringJson, ExpandersAndDoorHubs)
{
    auto report = std::make_unique<ExtdevReport>();
    auto hub = device(DEVICE_TYPE_DOORHUB, 10, "Hub");
    hub.group = PDU_GROUP_INFO;
    DoorhubReport& d = hub.part.doorhub;
    d.door.enabled = 1;
    setName(d.door.common.name, sizeof d.door.common.name, "Front");
    d.door.common.isMonitoring = 1;
    d.door.common.uri = 11000;
    d.door.open = 1;
    d.internalNTC.enabled = 1;
    d.internalNTC.common.isMonitoring = 1;
    setName(d.internalNTC.common.name, sizeof d.internalNTC.common.name, "Inside");
    d.internalNTC.sensorTemplate = DOORHUB_SENSOR_NTC;
    d.sensors[1].enabled = 1;
    d.sensors[1].common.isMonitoring = 1;
    setName(d.sensors[1].common.name, sizeof d.sensors[1].common.name, "Air");
    d.sensors[1].sensorTemplate = DOORHUB_SENSOR_HTS1;
    d.sensors[2].enabled = 1;  // not monitored: left out
    auto lockOf = [](SensorUri uri, const char* name, int32_t hubUri) {
        auto l = device(DEVICE_TYPE_CARD_LOCK, uri, name);
        l.part.lock.doorhubUri = hubUri;
        return l;
    };
    auto expander = device(DEVICE_TYPE_EXPANDER, 12, "Exp");
    expander.part.expander.model = EXPANDER_MODEL_EXMIX14;
    expander.part.expander.dinNumber = 2;
    expander.part.expander.m0.dins[0].common.isMonitoring = 0;
    expander.part.expander.m0.dins[1].common.isMonitoring = 1;
    expander.part.expander.m0.dins[1].common.uri = 11201;
    setName(expander.part.expander.m0.dins[1].common.name, 21, "Smoke");
    expander.part.expander.m0.dins[1].type = INPUT_DIN_TYPE_FIRE;
    expander.part.expander.m0.ainNumber = 1;
    expander.part.expander.m0.ains[0].common.isMonitoring = 1;
    expander.part.expander.m0.ains[0].type = INPUT_AIN_TYPE_FLOOD;
    auto quiet = device(DEVICE_TYPE_EXPANDER, 13, "Quiet");
    quiet.part.expander.model = EXPANDER_MODEL_EXDIN16;

    report->device[report->num++] = lockOf(20, "Second", 10);  // first in report order: taken
    report->device[report->num++] = hub;
    report->device[report->num++] = lockOf(21, "Third", 10);
    report->device[report->num++] = lockOf(22, "Free", -1);
    report->device[report->num++] = expander;
    report->device[report->num++] = quiet;

    const auto listed = ExtdevToMonitorSensors(*report, LANG_EN);
    ASSERT_EQ(listed.size(), 1u) << "hubs, expanders and hub locks are not in the device list";
    EXPECT_EQ(listed[0].Name, "Free");

    const auto exps = ExtdevToExpanders(*report, LANG_EN);
    ASSERT_EQ(exps.size(), 3u);
    EXPECT_EQ(exps[0].Name, "Hub");
    EXPECT_EQ(exps[0].Color, 4) << "info group";
    ASSERT_EQ(exps[0].Inputs.size(), 4u);
    EXPECT_EQ(exps[0].Inputs[0].Name, "Hub.Front");
    EXPECT_EQ(exps[0].Inputs[0].Type, "door");
    EXPECT_EQ(exps[0].Inputs[0].Message, inputsDinMessageGet(LANG_EN, DIN_STATE_OPEN));
    EXPECT_EQ(exps[0].Inputs[0].Alarm, "Normal");
    EXPECT_EQ(exps[0].Inputs[1].Name, "Hub.Inside");
    EXPECT_EQ(exps[0].Inputs[1].Type, "temp");
    EXPECT_EQ(exps[0].Inputs[2].Name, "Second") << "the hub's first lock, under its own name";
    EXPECT_EQ(exps[0].Inputs[2].Interactive, (types::ValueMap{{"switch", false}}));
    EXPECT_EQ(exps[0].Inputs[3].Name, "Hub.Air");
    EXPECT_EQ(exps[0].Inputs[3].Type, "humid");

    ASSERT_EQ(exps[1].Inputs.size(), 2u);
    EXPECT_EQ(toJson(exps[1].Inputs[0]),
              std::string(R"({"id":11201,"i":null,"n":"Smoke","t":"smoke","a":"Normal","m":")") +
                  inputsDinMessageGet(LANG_EN, 0) + R"(","s":""})");
    EXPECT_EQ(exps[1].Inputs[1].Type, "leak");
    EXPECT_EQ(exps[1].Inputs[1].Name, "") << "an unnamed input is shown unnamed";
    EXPECT_EQ(toJson(exps[2]),
              std::string(R"({"n":"Quiet","color":0,"msg":")") + extdevMessageGet(LANG_EN, 0) + R"(","inputs":null})");

    // A lost expander's inputs have no present state: each says what the
    // expander says, with no value.
    report->device[4].part.expander.m0.ains[0].value = 12.5f;
    EXPECT_EQ(ExtdevToExpanders(*report, LANG_EN)[1].Inputs[1].Measurement, "12.5 mA");
    // Their severity and the expander's are the loss's, whatever their group.
    ExpanderReport_t& x = report->device[4].part.expander;
    for (InputCommon* c : {&x.m0.dins[1].common, &x.m0.ains[0].common}) {
        c->group = PDU_GROUP_INFO;
        c->status = PDU_STATUS_WARNING;
    }
    report->device[4].group = PDU_GROUP_INFO;
    report->device[4].status = PDU_STATUS_WARNING;
    report->device[4].state = DEVICE_STATE_LOST;
    const auto lost = ExtdevToExpanders(*report, LANG_EN);
    EXPECT_EQ(lost[1].Color, relaysGetColor(PDU_STATUS_WARNING));
    ASSERT_EQ(lost[1].Inputs.size(), 2u);
    for (const auto& in : lost[1].Inputs) {
        EXPECT_EQ(in.Message, extdevMessageGet(LANG_EN, DEVICE_STATE_LOST)) << in.Type;
        EXPECT_EQ(in.Measurement, "") << in.Type;
        EXPECT_EQ(in.Alarm, "Warning") << in.Type;
    }
}

TEST(MonitoringJson, EmptyNamesStayEmpty)
{
    // The writers decide the names; the readers show them as they stand.
    auto report = std::make_unique<ExtdevReport>();
    auto hub = device(DEVICE_TYPE_DOORHUB, 10, "");
    hub.part.doorhub.door.enabled = 1;
    hub.part.doorhub.door.common.isMonitoring = 1;
    hub.part.doorhub.door.common.uri = 11000;
    setName(hub.part.doorhub.door.common.name, sizeof hub.part.doorhub.door.common.name, "Front");
    report->device[report->num++] = hub;
    report->device[report->num++] = device(DEVICE_TYPE_THERMOMETER, 11, "");
    const auto exps = ExtdevToExpanders(*report, LANG_EN);
    ASSERT_EQ(exps.size(), 1u);
    EXPECT_EQ(exps[0].Name, "");
    ASSERT_EQ(exps[0].Inputs.size(), 1u);
    EXPECT_EQ(exps[0].Inputs[0].Name, ".Front");
    const auto listed = ExtdevToMonitorSensors(*report, LANG_EN);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "");

    auto inputs = std::make_unique<InputsReport>();
    inputs->dinNumber = 1;
    inputs->dins[0].common.uri = 200;
    inputs->dins[0].common.isMonitoring = 1;
    const auto sensors = InputsToSensors(*inputs, LANG_EN);
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(sensors[0].Name, "");
}

TEST(MonitoringJson, InputsSkipUnmonitoredAndPageKeys)
{
    auto inputs = std::make_unique<InputsReport>();
    inputs->dinNumber = 2;
    inputs->dins[0].common.uri = 200;  // not monitored
    inputs->dins[1].common.uri = 201;
    inputs->dins[1].common.isMonitoring = 1;
    inputs->dins[1].common.group = PDU_GROUP_INFO;
    setName(inputs->dins[1].common.name, 21, "Door");
    inputs->dins[1].type = INPUT_DIN_TYPE_DOOR_NO;
    inputs->dins[1].state = DIN_STATE_CLOSED;
    auto sensors = InputsToSensors(*inputs, LANG_RU);
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_EQ(sensors[0].Id, 201);
    EXPECT_EQ(sensors[0].Alarm, "INFO");
    EXPECT_EQ(sensors[0].Type, "door");
    EXPECT_EQ(sensors[0].Message, inputsDinMessageGet(LANG_RU, DIN_STATE_CLOSED));

    types::DataMon page;
    EXPECT_EQ(toJson(page), R"({"hit":false,"sensors":[],"pdu":[]})");
    page.Sensors = sensors;
    page.Expanders.push_back({"E", 1, "m", {}});
    const std::string text = toJson(page);
    EXPECT_EQ(text.substr(text.find("\"exp\"")), R"("exp":[{"n":"E","color":1,"msg":"m","inputs":null}]})");
    EXPECT_NE(text.find(R"("i":null)"), std::string::npos) << "inputs have no interactive map";

    EXPECT_FALSE(RelaysToMduSwFlags(RelaysReport{}).differ) << "no unit, no firmware alert";
}

TEST(MonitoringJson, GuardTexts)
{
    EXPECT_EQ(handlers::uptimeText(90061), "1D 1H 1M");
    EXPECT_EQ(handlers::uptimeText(59), "0D 0H 0M");
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-12-11 02:07:09 UTC shown three hours east.
    EXPECT_EQ(handlers::guardTimeText(1796954829, 3), "Fri, 11 Dec 2026 05:07:09 +0300");
    EXPECT_EQ(handlers::guardTimeText(1796954829, -5), "Thu, 10 Dec 2026 21:07:09 -0500");
}

}  // namespace
