// The module's pure parts: notification instances, rows from counts beyond
// their records' capacity, and device rows from settings and report entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pdu/cpdus.h"
#include "pdu/devices.h"
#include "pdu/util.h"

#include "rows.h"
#include "setters.h"
#include "traps.h"

using namespace snmpmod;

namespace {

// The prefix is spelled out literally, so the expected OIDs below are fixed values rather than
// values built from the same constant the code under test uses.
std::vector<uint32_t> objects(std::initializer_list<uint32_t> tail)
{
    std::vector<uint32_t> v = {1, 3, 6, 1, 4, 1, 32473, 1, 1};
    v.insert(v.end(), tail);
    return v;
}

TEST(Notifications, InstancesArePatchedPerEvent)
{
    // Id 9 has limit 42 and one level: index 4 is in range, so its last arc becomes 4 + 1 = 5.
    EXPECT_EQ(trapVariableOid(9, 4), objects({4, 1, 4, 5}));
    // Two levels: 2 × 256 + 3 splits into a high arc of 2 and a low arc of 3 + 1 = 4.
    EXPECT_EQ(trapVariableOid(22, 2 * 256 + 3), objects({14, 2, 1, 5, 2, 4}));
    // Unit 1, low index 0 gives 1.1, the same arcs the stored record already holds.
    EXPECT_EQ(trapVariableOid(23, 1 * 256 + 0), objects({14, 3, 1, 6, 1, 1}));
    // Past the limit: the stored instance, also right after an event in range.
    EXPECT_EQ(trapVariableOid(7, 1), objects({2, 1, 3, 2}));
    // Index 5 is at or past id 7's limit of 2, so the stored last arc 1 comes back; the patched
    // arc 2 from the call before did not leak into the record.
    EXPECT_EQ(trapVariableOid(7, 5), objects({2, 1, 3, 1}));
    // Id 19 is two-level with limit 5 × 256: 2 × 256 + 1 gives arcs 2 and 2.
    EXPECT_EQ(trapVariableOid(19, 2 * 256 + 1), objects({50, 3, 1, 4, 2, 2}));
    // Id 25 is never given a variable OID, so there is nothing to patch and the result is empty.
    EXPECT_TRUE(trapVariableOid(25, 0).empty());
    EXPECT_TRUE(trapVariableOid(2, 0).empty());
    // Every id from 1 up gets a notification OID under arc 1000, even one without a variable OID.
    EXPECT_EQ(trapRecord(25).trapOid, objects({1000, 25}));
    // Id 99 is out of range and falls back to record 0, whose trapOid is empty.
    EXPECT_TRUE(trapRecord(99).trapOid.empty());
}

TEST(Rows, CountsBeyondCapacityAreCut)
{
    auto c = std::make_unique<SnmpServiceContext>();
    // Zeroing the whole context makes every count, flag and state not set below 0.
    std::memset(c.get(), 0, sizeof *c);
    // Nine units against the expectations below: own-unit rows stop at 42 outlets, 6 banks and 3
    // phases despite 200, 99 and 7, and cascaded rows stop at 4 units.
    c->relays.num = 9;
    for (auto& p : c->relays.pdu) {
        p.loadNum = 200;
        p.bankNum = 99;
        p.phaseNum = 7;
    }
    // 255 script devices are cut to 50 device rows and 5000 register rows.
    c->extdev.num = 255;
    for (auto& e : c->extdev.device) e.type = DEVICE_TYPE_SCRIPT;
    // 40 doors give 20 rows; 20 configured inputs give kInputsSettingsMaxDin rows.
    c->doors.doorNum = 40;
    c->settingsLoaded = true;
    c->inputsConfig.dinNumber = 20;
    EXPECT_EQ(buildRows(T_SOCKET, *c).size(), 42u);
    EXPECT_EQ(buildRows(T_PDU_BANK, *c).size(), 6u);
    EXPECT_EQ(buildRows(T_PDU_PHASE, *c).size(), 3u);
    EXPECT_EQ(buildRows(T_CPDU_SOCKET, *c).size(), 4u * 42);
    EXPECT_EQ(buildRows(T_CPDU_INFO, *c).size(), 4u);
    EXPECT_EQ(buildRows(T_PYTHON_DEVICE, *c).size(), 50u);
    EXPECT_EQ(buildRows(T_PYTHON_REGISTERS, *c).size(), 5000u);
    EXPECT_EQ(buildRows(T_ACS_DOORS, *c).size(), 20u);
    EXPECT_EQ(buildRows(T_DIN, *c).size(), static_cast<size_t>(kInputsSettingsMaxDin));
    // No energy meter appears in the settings (devices.number is 0), so the table is empty even
    // with 255 report entries.
    EXPECT_TRUE(buildRows(T_ENERGY_METER, *c).empty());
    // Settings-fed tables stay empty until the settings were loaded.
    c->settingsLoaded = false;
    // The same input count gives no rows once settingsLoaded is cleared.
    EXPECT_TRUE(buildRows(T_DIN, *c).empty());
}

// An outlet whose module does not answer shows its loss, not the state it
// had: in the own unit's table and a cascaded unit's alike.
TEST(Rows, LostOutletsShowTheirLoss)
{
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    // With relays.num 2 the cascaded table has 4 rows, the loads of one unit, next to the own
    // unit's 4.
    c->relays.num = 2;
    for (auto& p : c->relays.pdu) {
        p.loadNum = 4;
        // on with a relay, off with a relay, lost (was on), without a relay (on)
        p.loads[0].hasControl = p.loads[1].hasControl = p.loads[2].hasControl = 1;
        p.loads[0].isOn = p.loads[2].isOn = p.loads[3].isOn = 1;
        // Load 2 is still marked on, but isGone must turn its state column into kSocketStateLost.
        p.loads[2].isGone = 1;
    }
    const Rows own = buildRows(T_SOCKET, *c);
    const Rows cascaded = buildRows(T_CPDU_SOCKET, *c);
    ASSERT_EQ(own.size(), 4u);
    ASSERT_EQ(cascaded.size(), 4u);
    // Column 4 (cells[3]): load 3 has no relay yet shows on as 1, load 1 shows off as 0.
    const int32_t expected[] = {1, 0, kSocketStateLost, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(own[k].cells[3].value, expected[k]) << k;
        EXPECT_EQ(cascaded[k].cells[3].value, expected[k]) << k;
    }
}

// The internal transfer switch: while it is lost its last state is not
// given as its present one: no reading (-1), and no line and no alarm flag
// (0).
TEST(Scalars, LostTransferSwitchHasNoReading)
{
    RelaysReportAts a{};
    a.status = PDU_STATUS_NORMAL;
    RelaysReportAtsState& s = a.state;
    s.activeLine = ATS_ACTIVE_LINE_B;
    s.a_voltage = 231;
    s.b_voltage = 229;
    s.a_freq = s.b_freq = 50.0f;
    s.alarmFlags = 8;
    s.output_current = 6.25f;
    s.totalPower = 1400;
    int32_t values[9];
    atsScalarsFill(a, values);
    // Line B reads as 2; the frequencies 50.0 and the current 6.25 are scaled by 100 to 5000 and
    // 625; voltages, alarm flags and power pass through.
    const int32_t measured[9] = {PDU_STATUS_NORMAL, 2, 231, 229, 5000, 5000, 8, 625, 1400};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(values[k], measured[k]) << k;
    // Once the switch is gone, status still passes through (now WARNING) while every reading turns
    // -1 and the line and alarm flags turn 0.
    a.isGone = 1;
    a.status = PDU_STATUS_WARNING;
    atsScalarsFill(a, values);
    const int32_t lost[9] = {PDU_STATUS_WARNING, 0, -1, -1, -1, -1, 0, -1, -1};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(values[k], lost[k]) << k;
}

TEST(Rows, DoorStatesAreMapped)
{
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    c->doors.doorNum = 4;
    const uint32_t locks[] = {0, 1, 2, 3};
    const uint32_t sensors[] = {1, 4, 0, 9};
    for (int k = 0; k < 4; ++k) {
        c->doors.doors[k].lock = locks[k];
        c->doors.doors[k].sensor = sensors[k];
        // Door 3 gets the out-of-range status 7, which the expected status column maps to 0.
        c->doors.doors[k].status = (PduStatus_t)(k == 3 ? 7 : k);
        c->doors.doors[k].lastSwipedCard = 0x1234567890ull;
    }
    const Rows rows = buildRows(T_ACS_DOORS, *c);
    ASSERT_EQ(rows.size(), 4u);
    // Expected mappings: lock 0, 1, 2, 3 become 0, 1, 3, 2; sensor 1, 4, 0, 9 become 0, 3, 2, 2;
    // status 0 to 2 pass through.
    const int32_t lock[] = {0, 1, 3, 2}, sensor[] = {0, 3, 2, 2}, status[] = {0, 1, 2, 0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(rows[k].cells[3].value, lock[k]);
        EXPECT_EQ(rows[k].cells[2].value, sensor[k]);
        EXPECT_EQ(rows[k].cells[4].value, status[k]);
        EXPECT_EQ(rows[k].cells[6].type, CELL_GAUGE);
        // The 40-bit card number is shown as a gauge holding only its low 32 bits, 0x34567890.
        EXPECT_EQ((uint32_t)rows[k].cells[6].value, 0x34567890u);
    }
}

// Appends a settings record at index number and returns it so a caller can fill in its config.
DeviceSettingsRecord& addDevice(SnmpServiceContext& c, uint32_t type, SensorUri uri, const char* name)
{
    DeviceSettingsRecord& d = c.devices.devices[c.devices.number++];
    d.type = type;
    d.uri = uri;
    std::strcpy(d.name, name);
    return d;
}

// Appends a report entry at index num; the uri links it to the settings record with the same uri.
ExtdevReportEntry& addEntry(SnmpServiceContext& c, uint32_t type, SensorUri uri, PduStatus_t status, uint32_t state)
{
    ExtdevReportEntry& e = c.extdev.device[c.extdev.num++];
    e.type = type;
    e.uri = uri;
    e.status = status;
    e.state = state;
    return e;
}

TEST(Rows, DevicesAreCountedPerTypeInSettingsOrder)
{
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    // Settings order (conditioner, thermometer, meter, thermometer) decides row order and the
    // per-type index.
    addDevice(*c, DEVICE_TYPE_CONDITIONER, 301, "Cool").config.conditioner.model = 1;
    addDevice(*c, DEVICE_TYPE_THERMOMETER, 302, "T-a");
    addDevice(*c, DEVICE_TYPE_EMETER, 303, "Meter");
    addDevice(*c, DEVICE_TYPE_THERMOMETER, 304, "T-b");
    c->devices.devices[0].config.conditioner.temp_set = 235;
    c->devices.devices[0].config.conditioner.temp_low = -50;
    // Only the second thermometer and the conditioner report.
    addEntry(*c, DEVICE_TYPE_THERMOMETER, 304, PDU_STATUS_WARNING, 16).part.thermometer.temperature = 21.46f;
    addEntry(*c, DEVICE_TYPE_CONDITIONER, 301, PDU_STATUS_NORMAL, 0).part.conditioner.returnAirTemp = 245;

    // Two thermometer rows in settings order; T-a is first with index 1.
    const Rows t = buildRows(T_EXT_TEMPERATURE, *c);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].index[0], 1);
    EXPECT_EQ(t[0].cells[1].text, "T-a");
    // T-a has no report entry, so its status, reading and state columns are all 0.
    for (int col : {3, 4, 5}) EXPECT_EQ(t[0].cells[col - 1].value, 0) << "no report entry, column " << col;
    EXPECT_EQ(t[1].cells[1].text, "T-b");
    EXPECT_EQ(t[1].cells[2].value, (int32_t)PDU_STATUS_WARNING);
    // Temperature in tenths, rounded: 21.46 gives 214.6, shown as 215.
    EXPECT_EQ(t[1].cells[3].value, 215);
    EXPECT_EQ(t[1].cells[4].value, 1);

    const Rows k = buildRows(T_CONDITION, *c);
    ASSERT_EQ(k.size(), 1u);
    // A conditioner row has 27 columns whatever its model; columns for another model read 0.
    ASSERT_EQ(k[0].cells.size(), 27u);
    EXPECT_EQ(k[0].cells[4].value, 1);     // model
    EXPECT_EQ(k[0].cells[7].value, 0);     // a model-0 column
    EXPECT_EQ(k[0].cells[16].value, 235);  // temperature set point
    // temp_low -50 comes out as -50, not as a wrapped unsigned value.
    EXPECT_EQ(k[0].cells[21].value, -50);  // low temperature limit, signed
    EXPECT_EQ(k[0].cells[24].value, 245);  // return air
    // An energy meter in the settings without a report entry yields no rows, unlike the
    // thermometer T-a.
    EXPECT_TRUE(buildRows(T_ENERGY_METER, *c).empty());
    EXPECT_TRUE(buildRows(T_LOCK, *c).empty());
}

// A device that is lost, or has not answered since its start, shows none of
// its readings: each column it measures gives -1, and each flag word, state
// or boolean 0 (nothing set, as without a report entry), while its name,
// status, settings and the records of past events stay as they were. Every
// kind of device, each table that shows it.
TEST(Rows, DevicesWithoutAReadingShowNone)
{
    // lost lists, per 1-based column, the value that column must take while the device is away;
    // every unlisted column must stay as it was.
    struct Case {
        const char* kind;
        TableId table;
        // DEVICE_TYPE_COUNT marks the two HTS-1 cases, which are fed through the inputs settings
        // and report instead of the device lists.
        uint32_t type;  // of the device; the HTS-1 sensor is a digital input
        uint8_t model;
        std::vector<std::pair<int, int32_t>> lost;  // column, its value while lost
    };
    // Thermostat: temperatures and humidity -1; sensor states, relays and
    // the alarm word 0.
    const std::vector<std::pair<int, int32_t>> thermostat = {{4, -1}, {5, -1}, {6, -1},  {7, -1}, {8, 0},
                                                             {9, -1}, {10, 0}, {11, -1}, {12, 0}, {13, 0},
                                                             {14, 0}, {15, 0}, {16, 0}};
    // Column 4 (active line) turns 0, columns 5 to 10 turn -1 and column 11 turns 0.
    std::vector<std::pair<int, int32_t>> ats = {{4, 0}};
    for (int col = 5; col <= 10; ++col) ats.push_back({col, -1});
    ats.push_back({11, 0});  // alarm flags
    const Case cases[] = {
        {"thermometer", T_EXT_TEMPERATURE, DEVICE_TYPE_THERMOMETER, 0, {{4, -1}, {5, 0}}},
        {"conditioner 0", T_CONDITION, DEVICE_TYPE_CONDITIONER, 0, {{6, 0}, {7, 0}, {13, -1}, {14, -1}, {15, -1}}},
        {"conditioner 1", T_CONDITION, DEVICE_TYPE_CONDITIONER, 1, {{7, 0}, {25, -1}, {26, -1}, {27, -1}}},
        {"thermostat", T_THERMOCONTROLLER, DEVICE_TYPE_THERMOSTAT, 0, thermostat},
        {"card lock", T_LOCK, DEVICE_TYPE_CARD_LOCK, 0, {{4, 0}, {5, 0}}},
        {"transfer switch", T_EXT_ATS, DEVICE_TYPE_ATS, 0, ats},
        {"flood sensor", T_VAR_FLOOD, DEVICE_TYPE_FLOOD, 0, {{4, 0}}},
        {"expander inputs", T_EXPANDER_DIN, DEVICE_TYPE_EXPANDER, 0, {{4, 0}}},
        {"expander analog inputs", T_EXPANDER_AIN, DEVICE_TYPE_EXPANDER, 0, {{4, -1}, {5, 0}}},
        {"script device", T_PYTHON_REGISTERS, DEVICE_TYPE_SCRIPT, 0, {{3, -1}}},
        {"HTS-1 sensor", T_HTS1, DEVICE_TYPE_COUNT, 0, {{13, -1}, {14, -1}, {16, 0}}},
        {"HTS-1 input", T_DIN, DEVICE_TYPE_COUNT, 0, {{4, -1}}},
    };
    for (const Case& k : cases) {
        auto c = std::make_unique<SnmpServiceContext>();
        std::memset(c.get(), 0, sizeof *c);
        // Settings-fed tables such as T_DIN and T_HTS1 stay empty unless this is set.
        c->settingsLoaded = true;
        uint32_t* state;
        // An input has only one away state, so for HTS-1 both loop passes use DIN_STATE_LOST.
        uint32_t lostState = DEVICE_STATE_LOST, startingState = DEVICE_STATE_STARTING;
        if (k.type == DEVICE_TYPE_COUNT) {
            InputDinSettings& s = c->inputsConfig.dins[c->inputsConfig.dinNumber++];
            s.type = INPUT_DIN_TYPE_HTS1;
            std::strcpy(s.name, "Rack");
            s.tail.hts1.tempAlarmHigh = 40;
            InputsReportDin& d = c->inputs.dins[c->inputs.dinNumber++];
            // The report input takes the uri of settings input 0, which ties it to the settings
            // record just added.
            d.common.uri = inputsDinUriGet(0);
            d.common.status = PDU_STATUS_WARNING;
            d.type = INPUT_DIN_TYPE_HTS1;
            d.state = DIN_STATE_HTS1_WARNING;
            // Temperature, humidity and time are all nonzero, so a reading that turns -1 or 0
            // really changed.
            d.value.hts1 = {21.5f, 40.25f, 1700000000};
            state = &d.state;
            lostState = startingState = DIN_STATE_LOST;
        } else {
            // The model goes into raw byte 1 for every type; the two conditioner cases rely on it
            // to pick model 0 or 1 columns.
            addDevice(*c, k.type, 7, "Device").config.raw[1] = k.model;
            ExtdevReportEntry& e = addEntry(*c, k.type, 7, PDU_STATUS_WARNING, DEVICE_STATE_NORMAL);
            // Every value nonzero: 0x42 bytes read as 66, 16962 or 48.56.
            std::memset(e.part.raw, 0x42, sizeof e.part.raw);
            // A valid line B makes column 4 read nonzero before the switch is lost, which the
            // check at 392 requires.
            if (k.type == DEVICE_TYPE_ATS) e.part.ats.state.activeLine = ATS_ACTIVE_LINE_B;
            // An expander needs a model and one digital and one analog input with valid states for
            // its two tables to have a row.
            if (k.type == DEVICE_TYPE_EXPANDER) {
                ExpanderReport_t& x = e.part.expander;
                x.model = EXPANDER_MODEL_EXMIX14;
                x.dinNumber = x.m0.ainNumber = 1;
                x.m0.dins[0].state = DIN_STATE_CLOSED;
                x.m0.ains[0].state = AIN_STATE_SMOKE_NORMAL;
                x.m0.ains[0].value = 12.5f;
            }
            state = &e.state;
        }
        // Baseline with a normal state; each away state is then set on the same context and
        // compared with this.
        const Rows normal = buildRows(k.table, *c);
        ASSERT_FALSE(normal.empty()) << k.kind;
        for (const uint32_t away : {lostState, startingState}) {
            *state = away;
            const Rows rows = buildRows(k.table, *c);
            ASSERT_EQ(rows.size(), normal.size()) << k.kind;
            const std::vector<Cell>& was = normal[0].cells;
            const std::vector<Cell>& is = rows[0].cells;
            ASSERT_EQ(is.size(), was.size()) << k.kind;
            // Columns are counted from 1 as in the Case lists, so column col is cells[col - 1].
            for (size_t col = 1; col <= is.size(); ++col) {
                const auto reading =
                    std::find_if(k.lost.begin(), k.lost.end(), [&](auto& p) { return p.first == (int)col; });
                if (reading == k.lost.end()) {
                    EXPECT_EQ(is[col - 1].value, was[col - 1].value) << k.kind << " column " << col << " stays";
                    EXPECT_EQ(is[col - 1].text, was[col - 1].text) << k.kind << " column " << col << " stays";
                } else {
                    // A listed column must differ from its away value at baseline, otherwise the
                    // check below could pass on untouched data.
                    EXPECT_NE(was[col - 1].value, reading->second) << k.kind << " column " << col << " is measured";
                    EXPECT_EQ(is[col - 1].value, reading->second) << k.kind << " column " << col << ", state " << away;
                }
            }
        }
    }
}

TEST(Rows, DoorHubFallbacks)
{
    auto c = std::make_unique<SnmpServiceContext>();
    std::memset(c.get(), 0, sizeof *c);
    addDevice(*c, DEVICE_TYPE_DOORHUB, 310, "Hub lost");
    addDevice(*c, DEVICE_TYPE_DOORHUB, 311, "Hub");
    // The lost hub reports an open door and a 20.0 sensor reading; its row must show neither.
    ExtdevReportEntry& lost = addEntry(*c, DEVICE_TYPE_DOORHUB, 310, PDU_STATUS_ALARM, DEVICE_STATE_LOST);
    lost.part.doorhub.door.enabled = 1;
    lost.part.doorhub.door.open = 1;
    lost.part.doorhub.sensors[0].enabled = 1;
    lost.part.doorhub.sensors[0].temp = 20.0f;
    ExtdevReportEntry& hub = addEntry(*c, DEVICE_TYPE_DOORHUB, 311, PDU_STATUS_WARNING, DEVICE_STATE_NORMAL);
    DoorhubReport& r = hub.part.doorhub;
    r.door.enabled = 1;
    r.door.open = 1;
    r.internalNTC.enabled = 1;
    r.internalNTC.temp = 23.25f;
    // 23.25 must appear in tenths, rounded: 232.5 gives 233.
    r.internalNTC.common.status = PDU_STATUS_WARNING;
    r.sensors[1].enabled = 1;
    r.sensors[1].sensorTemplate = DOORHUB_SENSOR_HTS1;
    // -4.56 in tenths rounds to -46; humidity 47 passes through.
    r.sensors[1].temp = -4.56f;
    r.sensors[1].humid = 47;
    // Status 7 is out of range and shows as 0.
    r.sensors[1].common.status = (PduStatus_t)7;
    r.sensors[2].enabled = 1;
    // A lost sensor shows 65535 for both readings, like a disabled one.
    r.sensors[2].lost = 1;
    r.dataTimestamp = 1700000000;

    const Rows rows = buildRows(T_DOORHUB, *c);
    ASSERT_EQ(rows.size(), 2u);
    // Collects values from cells[2] on, so the vectors below start at column 3.
    auto values = [](const Row& row) {
        std::vector<int32_t> v;
        for (size_t i = 2; i < row.cells.size(); ++i) v.push_back(row.cells[i].value);
        return v;
    };
    // Columns 3 to 19.
    EXPECT_EQ(values(rows[0]),
              (std::vector<int32_t>{2, 0, 0, 2, 2, 0, 65535, 1, 65535, 65535, 1, 65535, 65535, 1, 65535, 65535, 1}));
    // The working hub: door open 1, the data time, NTC 233, sensor 0 disabled (65535, 65535),
    // sensor 1 as set above, sensor 2 lost (65535, 65535).
    EXPECT_EQ(values(rows[1]),
              (std::vector<int32_t>{1, 1, 1700000000, 1, 2, 0, 233, 1, 65535, 65535, 1, -46, 47, 0, 65535, 65535, 1}));
    // Columns 5 (data time) and 8 are gauges.
    EXPECT_EQ(rows[1].cells[4].type, CELL_GAUGE);
    EXPECT_EQ(rows[1].cells[7].type, CELL_GAUGE);
}

// Outlet renames land in the modules' outlet records, which is what the file
// keeps (and what the console and relayd read).
TEST(Setters, OutletRenamesReachTheStoredFile)
{
    CpdusConfig c{};
    // Outlets are named Socket1 onward across modules, so in the own unit (2 × 6) outlet n is
    // module (n - 1) / 6, load (n - 1) % 6; outlet 8 lands at module 1, load 1.
    auto unit = [](CpduConfig& u, const char* name, int modules, int loads) {
        pduCopyField(u.name, name);
        u.mduNum = static_cast<uint8_t>(modules);
        for (int m = 0; m < modules; ++m) {
            u.mdu[m].address = static_cast<uint8_t>(m + 1);
            u.mdu[m].loadNum = static_cast<uint8_t>(loads);
            for (int l = 0; l < loads; ++l) std::snprintf(u.mdu[m].load[l].name, 21, "Socket%d", m * loads + l + 1);
        }
    };
    unit(c.pdu, "PDU", 2, 6);
    unit(c.cpdu[0], "Cascade", 1, 8);
    c.cpduNum = 1;
    // The setters work on the stored file, so the starting configuration has to be saved first.
    ASSERT_EQ(cpdusConfigSave(&c), 0);

    struct Case {
        int unit;  // 0: the own unit (socketTable)
        uint32_t outlet;
        const char* name;
        int module, load;  // where it must land; -1: refused
    } cases[] = {
        {0, 2, "Rack-PSU-A", 0, 1}, {0, 4, "Zed", 0, 3},    {0, 8, "Second", 1, 1}, {0, 13, "None", -1, -1},
        {0, 0, "Zero", -1, -1},     {1, 8, "Casc-8", 0, 7}, {1, 9, "None", -1, -1}, {2, 1, "None", -1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.unit) + "." + std::to_string(k.outlet));
        // Unit 0 goes through serviceSetSocketName; any other unit is passed as its 1-based number
        // to serviceSetCpduSocketName.
        const int rc = k.unit == 0 ? serviceSetSocketName(k.outlet, k.name)
                                   : serviceSetCpduSocketName(static_cast<uint32_t>(k.unit), k.outlet, k.name);
        // A call must return 0 exactly when a landing place is expected.
        EXPECT_EQ(rc == 0, k.module >= 0);
        CpdusConfig after{};
        // Reloading after each call checks the stored file, not memory; later cases also start
        // from the earlier renames.
        ASSERT_EQ(cpdusConfigLoad(&after), 0);
        if (k.module >= 0) {
            // Cascaded unit k is stored at cpdu[k - 1].
            const CpduConfig& u = k.unit == 0 ? after.pdu : after.cpdu[k.unit - 1];
            EXPECT_STREQ(u.mdu[k.module].load[k.load].name, k.name);
        }
    }
}

}  // namespace
