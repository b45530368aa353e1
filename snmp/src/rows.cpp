// Table rows (rows.h). Every count taken from a report or a settings record
// is cut to the record's capacity, so a damaged count never reads past it.
#include "rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices_rows.h"
#include "pdu/cpdus.h"
#include "pdu/sensors.h"

namespace snmpmod {

const TableDef kTables[T_COUNT] = {
    {{2}, 1, "dinTable", true, 4, 1},
    {{3}, 1, "ainTable", true, 4, 1},
    {{4}, 1, "socketTable", true, 8, 1},
    {{5}, 1, "conditionTable", true, 27, 1},
    {{6}, 1, "energyMeterTable", true, 19, 1},
    {{7}, 1, "extTemperatureTable", true, 5, 1},
    {{8}, 1, "thermocontrollerTable", true, 16, 1},
    {{20}, 1, "pduBankTable", false, 12, 1},
    {{9}, 1, "hts1Table", true, 16, 1},
    {{11}, 1, "lockTable", true, 11, 1},
    {{12}, 1, "extAtsTable", true, 11, 1},
    {{13}, 1, "varFloodTable", true, 4, 1},
    {{15, 1}, 2, "doorhubTable", true, 19, 1},
    {{60, 1}, 2, "acsDoorsTable", false, 12, 1},
    {{21}, 1, "pduPhaseTable", false, 11, 1},
    {{50, 1}, 2, "cpduInfoTable", true, 5, 1},
    {{50, 2}, 2, "cpduPhaseTable", false, 10, 2},
    {{50, 3}, 2, "cpduBankTable", false, 11, 2},
    {{50, 4}, 2, "cpduSocketTable", true, 10, 2},
    {{14, 1}, 2, "expanderTable", true, 4, 1},
    {{14, 2}, 2, " expanderDinTable", true, 5, 2},
    {{14, 3}, 2, " expanderAinTable", true, 6, 2},
    {{80, 1}, 2, "pythonDeviceTable", true, 3, 1},
    {{80, 2}, 2, "pythonDeviceTable", true, 3, 2},
};

// Scales, rounds half away from zero and saturates to int32. NaN gives 0, anything below INT32_MIN
// gives INT32_MIN and anything above INT32_MAX gives INT32_MAX. Example: 230.456 at factor 100
// gives round(23045.6) = 23046.
int32_t scaledRound(double value, double factor)
{
    const double v = std::round(value * factor);
    // The negated comparison is also true for NaN, and v != v then tells NaN apart from a large
    // negative value.
    if (!(v >= -2147483648.0)) return v != v ? 0 : INT32_MIN;
    return v > 2147483647.0 ? INT32_MAX : (int32_t)v;
}

// Works as scaledRound but cuts toward zero: -3.79 at factor 10 gives trunc(-37.9) = -37. The same
// NaN and saturation rules hold.
int32_t scaledTrunc(double value, double factor)
{
    const double v = std::trunc(value * factor);
    if (!(v >= -2147483648.0)) return v != v ? 0 : INT32_MIN;
    return v > 2147483647.0 ? INT32_MAX : (int32_t)v;
}

// Watt-hours are divided by ten and rounded half away from zero, or -1 when not valid: 12345 Wh
// gives 1235. Any uint32 divided by ten stays below INT32_MAX, so the cast cannot wrap.
int32_t energyTenths(bool valid, uint32_t wh) { return valid ? (int32_t)std::lround(wh / 10.0) : -1; }

// value is ignored whenever reads is false, so callers may pass whatever the report last held.
int32_t sourceColumn(SourceColumn kind, bool reads, int32_t value)
{
    if (reads) return value;
    return kind == SOURCE_READING ? -1 : 0;
}

void atsScalarsFill(const RelaysReportAts& ats, int32_t (&values)[9])
{
    // A lost switch's last state is not its present one: no active line, no
    // alarm flag, no reading.
    const bool reads = !ats.isGone;
    const RelaysReportAtsState& s = ats.state;
    // The status column is published even for a lost switch; only the eight columns after it go
    // through sourceColumn.
    values[0] = (int32_t)ats.status;
    // Active line A shows 1, line B shows 2 and any other state shows 0.
    values[1] = sourceColumn(SOURCE_FLAGS, reads,
                             s.activeLine == ATS_ACTIVE_LINE_A       ? 1
                                 : s.activeLine == ATS_ACTIVE_LINE_B ? 2
                                                                     : 0);
    values[2] = sourceColumn(SOURCE_READING, reads, s.a_voltage);
    values[3] = sourceColumn(SOURCE_READING, reads, s.b_voltage);
    // Frequencies and the output current are published in hundredths, truncated: 49.987 gives
    // 4998.
    values[4] = sourceColumn(SOURCE_READING, reads, scaledTrunc(s.a_freq, 100));
    values[5] = sourceColumn(SOURCE_READING, reads, scaledTrunc(s.b_freq, 100));
    values[6] = sourceColumn(SOURCE_FLAGS, reads, (int32_t)s.alarmFlags);
    values[7] = sourceColumn(SOURCE_READING, reads, scaledTrunc(s.output_current, 100));
    values[8] = sourceColumn(SOURCE_READING, reads, s.totalPower);
}

namespace {

// Cell makers for the three cell types; G stores the unsigned gauge through a cast into the same
// int32 field an integer uses.
Cell I(int32_t v) { return Cell{CELL_INTEGER, v, {}}; }
Cell G(uint32_t v) { return Cell{CELL_GAUGE, (int32_t)v, {}}; }
// A text cell takes the field up to its first NUL and never more than max bytes (20 by default),
// so a field filled to its end without a terminator is cut at max.
Cell S(const char* text, size_t max = 20) { return Cell{CELL_STRING, 0, std::string(text, strnlen(text, max))}; }

// A one-part index; index[1] stays 0.
Row row1(int32_t index, std::vector<Cell> cells)
{
    Row r;
    r.index[0] = index;
    r.cells = std::move(cells);
    return r;
}

Row row2(int32_t a, int32_t b, std::vector<Cell> cells)
{
    Row r;
    r.index[0] = a;
    r.index[1] = b;
    r.cells = std::move(cells);
    return r;
}

// Report counts are cut to the capacities of the report arrays, and every loop below uses them as
// its bound.
int units(const RelaysReport& r) { return std::min<int>(r.num, kRelaysMaxUnits); }
int loads(const RelaysReportPdu& p) { return std::min<int>(p.loadNum, kRelaysMaxLoads); }
int banks(const RelaysReportPdu& p) { return std::min<int>(p.bankNum, kRelaysMaxBanks); }
int phases(const RelaysReportPdu& p) { return std::min<int>(p.phaseNum, kRelaysMaxPhases); }

// Searches the report's digital inputs one by one for a sensor URI. It returns null when none
// matches, and callers then show 0s.
const InputsReportDin* reportDin(const InputsReport& r, SensorUri uri)
{
    for (int k = 0; k < std::min<int>(r.dinNumber, kInputsMaxDin); ++k)
        if (r.dins[k].common.uri == uri) return &r.dins[k];
    return nullptr;
}

const InputsReportAin* reportAin(const InputsReport& r, SensorUri uri)
{
    for (int k = 0; k < std::min<int>(r.ainNumber, kInputsMaxAin); ++k)
        if (r.ains[k].common.uri == uri) return &r.ains[k];
    return nullptr;
}

// One row per digital input in the settings, not per report entry, so a configured input the
// report lacks still appears with status 0 and value 0. Columns: index, name, status, value.
Rows dinRows(const SnmpServiceContext& c)
{
    Rows rows;
    for (int k = 0; k < std::min<int>(c.inputsConfig.dinNumber, kInputsSettingsMaxDin); ++k) {
        const InputsReportDin* d = reportDin(c.inputs, inputsDinUriGet(k));
        int32_t value = 0;
        // A report entry without a reading shows -1, through sourceColumn with reads false.
        if (d && !dinReportHasReading(d)) {
            value = sourceColumn(SOURCE_READING, false, 0);  // a sensor that does not answer
        } else if (d && d->type == INPUT_DIN_TYPE_HTS1) {
            // An HTS-1 packs both readings into one integer: humidity in the high 16 bits and
            // temperature in the low 16, each cut toward zero and kept as 16-bit two's complement.
            // Example: temperature -5.7 and humidity 40.2 give 0xFFFB and 0x0028, so the value is
            // 0x0028FFFB = 2686971.
            const uint16_t t = (uint16_t)(int16_t)std::trunc(d->value.hts1.temperature);
            const uint16_t h = (uint16_t)(int16_t)std::trunc(d->value.hts1.humidity);
            value = (int32_t)((uint32_t)h << 16 | t);
        } else if (d) {
            // Any other type shows its first raw word as it stands.
            value = d->value.raw[0];
        }
        rows.push_back(
            row1(k + 1, {I(k + 1), S(c.inputsConfig.dins[k].name), I(d ? (int32_t)d->common.status : 0), I(value)}));
    }
    return rows;
}

Rows ainRows(const SnmpServiceContext& c)
{
    Rows rows;
    for (int k = 0; k < std::min<int>(c.inputsConfig.ainNumber, kInputsSettingsMaxAin); ++k) {
        const InputsReportAin* a = reportAin(c.inputs, inputsAinUriGet(k));
        rows.push_back(row1(k + 1,
                            {I(k + 1), S(c.inputsConfig.ains[k].name), I(a ? (int32_t)a->common.status : 0),
                             I(a ? scaledTrunc(a->value, 1) : 0)}));
    }
    return rows;
}

// The bank an outlet belongs to, from its phase and its place within the phase.
const RelaysReportBank* outletBank(const RelaysReportPdu& p, const RelaysReportLoad& l)
{
    // The result of bankIndexFromPhase is checked against the capped bank count, so a damaged
    // phase or bank index gives no bank instead of reading past the array.
    const uint8_t bank = bankIndexFromPhase(l.phaseIdx, l.bankIdx, p.bankNum);
    return bank < banks(p) ? &p.banks[bank] : nullptr;
}

// An outlet's state column: 1 on, 0 off, kSocketStateLost while its module
// does not answer (the state it had then is no longer known). An outlet
// without a relay shows `noRelay`.
int32_t socketState(const RelaysReportLoad& l, int32_t noRelay)
{
    if (!l.hasControl) return noRelay;
    return l.isGone ? kSocketStateLost : l.isOn ? 1 : 0;
}

// The own unit's outlets, always taken from pdu[0]. Column 2 is always 0, and an outlet without a
// relay shows state 1. An outlet without measurement shows 0 for voltage, current and power. A
// measured one shows -1 while its module is lost.
Rows socketRows(const SnmpServiceContext& c)
{
    Rows rows;
    const RelaysReportPdu& p = c.relays.pdu[0];
    for (int k = 0; k < loads(p); ++k) {
        const RelaysReportLoad& l = p.loads[k];
        const RelaysReportBank* b = outletBank(p, l);
        const bool m = l.hasMeasure != 0;
        // An outlet whose module is lost, or whose bank's meter is, has no
        // reading: -1 as every unmeasured value.
        const bool gone = m && l.isGone;
        // Voltage comes from the outlet's bank. It is 0 without measurement or bank, and -1 when
        // the outlet is gone or the bank's measurement is invalid. Otherwise it is in hundredths:
        // 230.12 gives 23012.
        const int32_t voltage = !m || !b ? 0 : gone || !b->measureIsValid ? -1 : scaledRound(b->voltage, 100);
        rows.push_back(row1(k + 1,
                            {I(k + 1), I(0), S(l.name), I(socketState(l, 1)), I(voltage),
                             I(!m         ? 0
                                   : gone ? -1
                                          : scaledRound(l.current, 100)),
                             I(!m         ? 0
                                   : gone ? -1
                                          : scaledRound(l.power, 10)),
                             I(energyTenths(l.energyIsValid && !l.isGone, l.activeEnergy))}));
    }
    return rows;
}

// A table of the own unit's banks or phases: row k + 1 of item k; none
// without a unit in the report.
Rows ownRows(const SnmpServiceContext& c, int (*count)(const RelaysReportPdu&),
             std::vector<Cell> (*cells)(const RelaysReportPdu&, int))
{
    Rows rows;
    // With relays.num at 0 the report holds no unit, so the table stays empty.
    if (c.relays.num == 0) return rows;
    const RelaysReportPdu& p = c.relays.pdu[0];
    for (int k = 0; k < count(p); ++k) rows.push_back(row1(k + 1, cells(p, k)));
    return rows;
}

// Columns: index, phase name, status (3 and up shows as 1), voltage, current, active power, three
// energies, reactive and apparent power, and breaker state (0 outside 1 to 3). Measurements show
// -1 while the bank's meter is invalid; the energies follow energyIsValid alone.
std::vector<Cell> bankCells(const RelaysReportPdu& p, int k)
{
    const RelaysReportBank& b = p.banks[k];
    const bool e = b.energyIsValid != 0;
    const bool v = b.measureIsValid != 0;  // a bank whose meter is lost: -1 as every unmeasured value
    // A phase index past the array gives an empty phase name.
    const char* phase = b.phaseIdx < kRelaysMaxPhases ? p.phases[b.phaseIdx].name : "";
    return {I(k + 1),
            S(phase, sizeof p.phases[0].name),
            I(b.status < 3 ? (int32_t)b.status : 1),
            I(v ? scaledRound(b.voltage, 100) : -1),
            I(v ? scaledRound(b.current, 100) : -1),
            I(v ? scaledRound(b.power, 10) : -1),
            I(energyTenths(e, b.activeEnergy)),
            I(energyTenths(e, b.reactiveEnergy)),
            I(energyTenths(e, b.apparentEnergy)),
            I(v ? scaledRound(b.reactivePower, 10) : -1),
            I(v ? scaledRound(b.apparentPower, 10) : -1),
            I(b.breakerState >= 1 && b.breakerState <= 3 ? (int32_t)b.breakerState : 0)};
}

Rows bankRows(const SnmpServiceContext& c) { return ownRows(c, banks, bankCells); }

// Columns: index, name, a flag that is 0 while measured and 1 otherwise, five measurements (-1
// unmeasured) and three energies that follow energyIsValid alone.
std::vector<Cell> phaseCells(const RelaysReportPdu& p, int k)
{
    const RelaysReportPhase& ph = p.phases[k];
    const bool v = ph.measureIsValid != 0;
    const bool e = ph.energyIsValid != 0;
    return {I(k + 1),
            S(ph.name, sizeof ph.name),
            I(v ? 0 : 1),
            I(v ? scaledRound(ph.voltage, 100) : -1),
            I(v ? scaledRound(ph.current, 100) : -1),
            I(v ? scaledRound(ph.power, 10) : -1),
            I(v ? scaledRound(ph.reactivePower, 10) : -1),
            I(v ? scaledRound(ph.apparentPower, 10) : -1),
            I(energyTenths(e, ph.activeEnergy)),
            I(energyTenths(e, ph.reactiveEnergy)),
            I(energyTenths(e, ph.apparentEnergy))};
}

Rows phaseRows(const SnmpServiceContext& c) { return ownRows(c, phases, phaseCells); }

// Rows exist only for digital inputs set as HTS-1. They are numbered 1, 2, ... in settings order,
// with the input's own position in column 2: if inputs 1 and 3 are HTS-1, rows 1 and 2 name inputs
// 1 and 3. Thresholds come from the settings, in tenths and truncated.
Rows hts1Rows(const SnmpServiceContext& c)
{
    Rows rows;
    int n = 0;
    for (int k = 0; k < std::min<int>(c.inputsConfig.dinNumber, kInputsSettingsMaxDin); ++k) {
        const InputDinSettings& s = c.inputsConfig.dins[k];
        if (s.type != INPUT_DIN_TYPE_HTS1) continue;
        const Hts1Settings& t = s.tail.hts1;
        const InputsReportDin* d = reportDin(c.inputs, inputsDinUriGet(k));
        // A report entry of another type is treated as absent.
        if (d && d->type != INPUT_DIN_TYPE_HTS1) d = nullptr;
        // The values and the evaluated flag: 0 without a report input, as a
        // source column while there is one.
        const bool reads = dinReportHasReading(d);
        auto value = [&](float v) { return I(!d ? 0 : sourceColumn(SOURCE_READING, reads, scaledTrunc(v, 10))); };
        ++n;
        rows.push_back(
            row1(n,
                 {I(n), I(k + 1), S(s.name), I(scaledTrunc(t.tempAlarmHigh, 10)), I(scaledTrunc(t.tempWarnHigh, 10)),
                  I(scaledTrunc(t.tempAlarmLow, 10)), I(scaledTrunc(t.tempWarnLow, 10)),
                  I(scaledTrunc(t.humidAlarmHigh, 10)), I(scaledTrunc(t.humidWarnHigh, 10)),
                  I(scaledTrunc(t.humidAlarmLow, 10)), I(scaledTrunc(t.humidWarnLow, 10)),
                  I(d ? (int32_t)d->common.status : 0), value(d ? d->value.hts1.temperature : 0),
                  value(d ? d->value.hts1.humidity : 0), G(d ? (uint32_t)d->value.hts1.dataTimestamp : 0),
                  I(!d ? 0 : sourceColumn(SOURCE_FLAGS, reads, d->state != 0 ? 1 : 0))}));
    }
    return rows;
}

// Door codes are remapped to the published ones. Sensor 1-4 becomes 0-3 (else 2). Lock 0, 1, 2, 3
// becomes 0, 1, 3, 2 (else 2). Status 3 and up becomes 0. The card number and timestamps go out as
// gauges.
Rows acsDoorRows(const SnmpServiceContext& c)
{
    Rows rows;
    for (int k = 0; k < std::min<int>(c.doors.doorNum, kAcsMaxDoors); ++k) {
        const AcsDoorState& d = c.doors.doors[k];
        // Indexed by the report's lock value; values 2 and 3 swap.
        static const int32_t kLock[] = {0, 1, 3, 2};
        rows.push_back(
            row1(k + 1,
                 {I(k + 1), S(d.name), I(d.sensor >= 1 && d.sensor <= 4 ? (int32_t)d.sensor - 1 : 2),
                  I(d.lock <= 3 ? kLock[d.lock] : 2), I(d.status < 3 ? (int32_t)d.status : 0), I(d.broken ? 1 : 0),
                  G((uint32_t)d.lastSwipedCard),
                  I(d.lastSwipedCardType >= 1 && d.lastSwipedCardType <= 4 ? (int32_t)d.lastSwipedCardType : 0),
                  G((uint32_t)d.lastSwipedCardTimestamp), I(d.lastSwipedCardSuccess ? 1 : 0),
                  G((uint32_t)d.lastUnlockTimestamp), G((uint32_t)d.dataTimestamp)}));
    }
    return rows;
}

// One row per cascaded unit (units 1 to n - 1), and none when only the own unit is reported.
// Status is the worst bank status found (0 without banks). The model comes from the cascaded-unit
// settings at position u - 1, and the last column is always -1.
Rows cpduInfoRows(const SnmpServiceContext& c)
{
    Rows rows;
    const int n = units(c.relays);
    if (n < 2) return rows;
    // One load for the whole table (not one per row).
    static CpdusConfig cpdus;
    const bool loaded = cpdusConfigLoad(&cpdus) == 0;
    for (int u = 1; u < n; ++u) {
        const RelaysReportPdu& p = c.relays.pdu[u];
        int32_t worst = 0;
        for (int b = 0; b < banks(p); ++b) worst = std::max<int32_t>(worst, (int32_t)p.banks[b].status);
        const char* model =
            loaded && u - 1 < cpdus.cpduNum && u - 1 < kRelaysMaxUnits - 1 ? cpdus.cpdu[u - 1].model : "unknown";
        rows.push_back(row1(u, {I(u), S(p.name), I(worst), S(model, 50), I(-1)}));
    }
    return rows;
}

// A table of the cascaded units' phases, banks or outlets: row (u, k + 1)
// of item k of every unit u after the own one.
Rows cascadedRows(const SnmpServiceContext& c, int (*count)(const RelaysReportPdu&),
                  std::vector<Cell> (*cells)(int, const RelaysReportPdu&, int))
{
    Rows rows;
    // Unit 0 is the own unit and is skipped. Unit u keeps its report position as the first index
    // part.
    for (int u = 1; u < units(c.relays); ++u) {
        const RelaysReportPdu& p = c.relays.pdu[u];
        for (int k = 0; k < count(p); ++k) rows.push_back(row2(u, k + 1, cells(u, p, k)));
    }
    return rows;
}

// The cascaded phase and bank tables end alike: voltage, current, power
// (-1 unmeasured), the two reserved columns, active energy.
void cascadedMeasures(std::vector<Cell>& cells, bool valid, double voltage, double current, double power,
                      int32_t energy)
{
    // Voltage and current are in hundredths and power in tenths: 230.5, 1.234 and 280.46 give
    // 23050, 123 and 2805.
    cells.push_back(I(valid ? scaledRound(voltage, 100) : -1));
    cells.push_back(I(valid ? scaledRound(current, 100) : -1));
    cells.push_back(I(valid ? scaledRound(power, 10) : -1));
    cells.push_back(I(-1));
    cells.push_back(I(-1));
    cells.push_back(I(energy));
}

std::vector<Cell> cpduPhaseCells(int u, const RelaysReportPdu& p, int k)
{
    const RelaysReportPhase& ph = p.phases[k];
    const bool v = ph.measureIsValid != 0;
    // Column 4 is 0 while the phase is measured and 1 otherwise; the energy follows energyIsValid
    // alone.
    std::vector<Cell> cells{I(u), I(k + 1), S(ph.name, sizeof ph.name), I(v ? 0 : 1)};
    cascadedMeasures(cells, v, ph.voltage, ph.current, ph.power, energyTenths(ph.energyIsValid, ph.activeEnergy));
    return cells;
}

Rows cpduPhaseRows(const SnmpServiceContext& c) { return cascadedRows(c, phases, cpduPhaseCells); }

std::vector<Cell> cpduBankCells(int u, const RelaysReportPdu& p, int k)
{
    const RelaysReportBank& b = p.banks[k];
    const bool v = b.measureIsValid != 0;
    char name[24];
    // The report gives cascaded banks no name, so one is made from k: "Bank 1", "Bank 2", and so
    // on.
    std::snprintf(name, sizeof name, "Bank %d", k + 1);
    std::vector<Cell> cells{I(u), I(k + 1), S(name), I(v ? 0 : 1),
                            I(b.breakerState >= 1 && b.breakerState <= 3 ? (int32_t)b.breakerState : 0)};
    cascadedMeasures(cells, v, b.voltage, b.current, b.power, energyTenths(b.energyIsValid, b.activeEnergy));
    return cells;
}

Rows cpduBankRows(const SnmpServiceContext& c) { return cascadedRows(c, banks, cpduBankCells); }

// Unlike the own outlet table, every unmeasured value here shows -1, including on an outlet
// without measurement. An outlet without a relay shows its isOn value as state.
std::vector<Cell> cpduSocketCells(int u, const RelaysReportPdu& p, int k)
{
    const RelaysReportLoad& l = p.loads[k];
    const RelaysReportBank* b = outletBank(p, l);
    // Measured only while its module answers (and, for the voltage, its bank's meter).
    const bool m = l.hasMeasure != 0 && !l.isGone;
    return {I(u),
            I(k + 1),
            S(l.name),
            I(socketState(l, l.isOn)),
            I(m && b && b->measureIsValid ? scaledRound(b->voltage, 100) : -1),
            I(m ? scaledRound(l.current, 100) : -1),
            I(m ? scaledRound(l.power, 10) : -1),
            I(-1),
            I(-1),
            I(energyTenths(l.energyIsValid && !l.isGone, l.activeEnergy))};
}

Rows cpduSocketRows(const SnmpServiceContext& c) { return cascadedRows(c, loads, cpduSocketCells); }

int reportEntries(const ExtdevReport& r) { return std::min<int>(r.num, kExtdevMaxDevices); }

// The rows of the report's devices of one type; add(n, device, rows)
// adds those of the n-th of them (counted from 1, in report order).
template <typename Add>
Rows reportDeviceRows(const SnmpServiceContext& c, uint32_t type, Add add)
{
    Rows rows;
    int n = 0;
    // Devices of other types are skipped without counting, so n numbers only the chosen type: an
    // expander listed after two scripts is still 1.
    for (int i = 0; i < reportEntries(c.extdev); ++i) {
        const ExtdevReportEntry& e = c.extdev.device[i];
        if (e.type != type) continue;
        add(++n, e, rows);
    }
    return rows;
}

Rows expanderRows(const SnmpServiceContext& c)
{
    return reportDeviceRows(c, DEVICE_TYPE_EXPANDER, [](int n, const ExtdevReportEntry& e, Rows& rows) {
        rows.push_back(row1(n, {I(n), S(e.name), I((int32_t)e.part.expander.model), I((int32_t)e.status)}));
    });
}

// The digital inputs a model can hold: 16 for EXDIN16, 8 for EXDIO08 and 4 for any other.
int expanderDinCapacity(uint32_t model)
{
    return model == EXPANDER_MODEL_EXDIN16 ? 16 : model == EXPANDER_MODEL_EXDIO08 ? 8 : 4;
}

Rows expanderDinRows(const SnmpServiceContext& c)
{
    return reportDeviceRows(c, DEVICE_TYPE_EXPANDER, [&](int n, const ExtdevReportEntry& e, Rows& rows) {
        const uint32_t model = e.part.expander.model;
        // Models numbered above EXDIO08 get no digital rows.
        if (model > EXPANDER_MODEL_EXDIO08) return;
        const int m = std::min<int>(e.part.expander.dinNumber, expanderDinCapacity(model));
        for (int k = 0; k < m; ++k) {
            const ExpanderDinReport* d = deviceExpanderGetDinReport(&e, k);
            // The scan stops at the first input for which deviceExpanderGetDinReport gives no
            // report.
            if (!d) break;
            // The second index part is the position from expanderInputPosition, not k + 1.
            const int position = expanderInputPosition(c, e.uri, model, false, d->common.uri, k);
            rows.push_back(row2(n, position,
                                {I(n), I(position), S(d->common.name),
                                 I(sourceColumn(SOURCE_FLAGS, extdevHasReadings(&e), (int32_t)d->state)),
                                 I((int32_t)d->common.status)}));
        }
    });
}

Rows expanderAinRows(const SnmpServiceContext& c)
{
    return reportDeviceRows(c, DEVICE_TYPE_EXPANDER, [&](int n, const ExtdevReportEntry& e, Rows& rows) {
        // Only EXMIX14 expanders have analog rows, at most six of them.
        if (e.part.expander.model != EXPANDER_MODEL_EXMIX14) return;
        const int m = std::min<int>(e.part.expander.m0.ainNumber, 6);
        for (int k = 0; k < m; ++k) {
            const ExpanderAinReport& a = e.part.expander.m0.ains[k];
            const int position = expanderInputPosition(c, e.uri, EXPANDER_MODEL_EXMIX14, true, a.common.uri, k);
            const bool read = extdevHasReadings(&e);
            // The value is cut to a whole number through hundredths: 12.987 gives 1298, then 12,
            // and -0.5 gives -50, then 0.
            rows.push_back(row2(n, position,
                                {I(n), I(position), S(a.common.name),
                                 I(sourceColumn(SOURCE_READING, read, scaledTrunc(a.value, 100) / 100)),
                                 I(sourceColumn(SOURCE_FLAGS, read, (int32_t)a.state)), I((int32_t)a.common.status)}));
        }
    });
}

// With registers false, there is one row per script device (index, name, status). With registers
// true, there are 100 rows per device, indexed (n, r) for r from 1 to 100. Each shows values[r -
// 1], or -1 while the device gives no readings.
Rows pythonRows(const SnmpServiceContext& c, bool registers)
{
    return reportDeviceRows(c, DEVICE_TYPE_SCRIPT, [&](int n, const ExtdevReportEntry& e, Rows& rows) {
        if (!registers) {
            rows.push_back(row1(n, {I(n), S(e.name), I((int32_t)e.status)}));
            return;
        }
        const bool read = extdevHasReadings(&e);
        for (int r = 1; r <= 100; ++r)
            rows.push_back(
                row2(n, r, {I(n), I(r), I(sourceColumn(SOURCE_READING, read, (int32_t)e.part.mpydev.values[r - 1]))}));
    });
}

}  // namespace

// The digital, analog and HTS-1 tables stay empty until the settings are loaded, since their rows
// come from the settings. The energy meter table always has no rows, and the default case hands
// every other table to deviceRows.
Rows buildRows(TableId table, const SnmpServiceContext& c)
{
    switch (table) {
    case T_DIN: return c.settingsLoaded ? dinRows(c) : Rows{};
    case T_AIN: return c.settingsLoaded ? ainRows(c) : Rows{};
    case T_SOCKET: return socketRows(c);
    case T_PDU_BANK: return bankRows(c);
    case T_HTS1: return c.settingsLoaded ? hts1Rows(c) : Rows{};
    case T_ACS_DOORS: return acsDoorRows(c);
    case T_PDU_PHASE: return phaseRows(c);
    case T_CPDU_INFO: return cpduInfoRows(c);
    case T_CPDU_PHASE: return cpduPhaseRows(c);
    case T_CPDU_BANK: return cpduBankRows(c);
    case T_CPDU_SOCKET: return cpduSocketRows(c);
    case T_EXPANDER: return expanderRows(c);
    case T_EXPANDER_DIN: return expanderDinRows(c);
    case T_EXPANDER_AIN: return expanderAinRows(c);
    case T_PYTHON_DEVICE: return pythonRows(c, false);
    case T_PYTHON_REGISTERS: return pythonRows(c, true);
    case T_ENERGY_METER: return Rows{};
    default: return deviceRows(table, c);
    }
}

}  // namespace snmpmod
