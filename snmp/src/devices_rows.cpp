// Rows from the devices settings (devices_rows.h). Rows are counted per type
// in the order of the settings; report columns come from the report entry
// with the device's uri, and are zero (or the column's fallback) without one.
// Report values are read at the entry's type-part offsets, as extdevd lays
// them out (extdev.h).
#include "devices_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace snmpmod {

namespace {

Cell I(int32_t v) { return Cell{CELL_INTEGER, v, {}}; }
Cell G(uint32_t v) { return Cell{CELL_GAUGE, (int32_t)v, {}}; }
// Truncates the text to at most 20 characters, and stops earlier at a terminator, so a name field
// need not be terminated; a 25-character name gives its first 20.
Cell S(const char* text) { return Cell{CELL_STRING, 0, std::string(text, strnlen(text, 20))}; }

// Values at offsets of an entry's type part (nullptr: no entry, 0).
template <typename T>
T at(const ExtdevReportEntry* e, size_t offset)
{
    // Returns zero when there is no entry or when the read would run past the type part, so a
    // layout offset too large for the entry reads as 0 rather than beyond the buffer.
    T v{};
    if (e && offset + sizeof v <= sizeof e->part.raw) std::memcpy(&v, e->part.raw + offset, sizeof v);
    return v;
}
uint8_t u8(const ExtdevReportEntry* e, size_t o) { return at<uint8_t>(e, o); }
uint16_t u16(const ExtdevReportEntry* e, size_t o) { return at<uint16_t>(e, o); }
uint32_t u32(const ExtdevReportEntry* e, size_t o) { return at<uint32_t>(e, o); }
float f32(const ExtdevReportEntry* e, size_t o) { return at<float>(e, o); }

template <typename T>
T cfg(const DeviceSettingsRecord& d, size_t offset)
{
    T v{};
    std::memcpy(&v, d.config.raw + offset, sizeof v);
    return v;
}

int settingsDevices(const DevicesSettings& s) { return std::min<int>(s.number, kDevicesMax); }

// Returns the first entry with the uri, or nullptr; the scan stops at kExtdevMaxDevices even when
// the report's count is larger.
const ExtdevReportEntry* reportEntry(const ExtdevReport& r, SensorUri uri)
{
    for (int i = 0; i < std::min<int>(r.num, kExtdevMaxDevices); ++i)
        if (r.device[i].uri == uri) return &r.device[i];
    return nullptr;
}

// Without a report entry the status column is 0, as the reading and flag columns are.
int32_t status(const ExtdevReportEntry* e) { return e ? (int32_t)e->status : 0; }

// The report columns: 0 without an entry; with one, a reading (R) or a flag
// word, state or boolean (F) as a source column (rows.h).
Cell column(SourceColumn kind, const ExtdevReportEntry* e, int32_t value)
{
    // Without an entry the cell is 0; with one, sourceColumn gets the kind, whether the entry has
    // readings, and the value.
    return I(!e ? 0 : sourceColumn(kind, extdevHasReadings(e), value));
}
Cell R(const ExtdevReportEntry* e, int32_t value) { return column(SOURCE_READING, e, value); }
Cell F(const ExtdevReportEntry* e, int32_t value) { return column(SOURCE_FLAGS, e, value); }

std::vector<Cell> thermometer(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    const uint32_t state = e ? e->state : 0;
    // The validity flag is 1 for DEVICE_STATE_NORMAL or states 16 to 19; any other state, and a
    // missing entry (state 0), gives 0.
    const bool valid = state == DEVICE_STATE_NORMAL || (state >= 16 && state <= 19);
    return {S(d.name), I(status(e)), R(e, scaledRound(f32(e, 0), 10)), F(e, valid ? 1 : 0)};
}

std::vector<Cell> conditioner(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    // Every row comes out with 26 cells whatever the model, so the table keeps one column layout;
    // with the leading index cell, these are columns 2 to 27.
    const uint8_t model = cfg<uint8_t>(d, 1);
    std::vector<Cell> c = {S(d.name), I(status(e)), I(cfg<uint8_t>(d, 0)), I(model)};
    if (model == 0) {
        int32_t flags = 0;
        // Bit b is set when the byte at 22 + b is nonzero; bytes 1, 0, 3, 0 give flags 5.
        for (int b = 0; b < 4; ++b)
            if (u8(e, 22 + b)) flags |= 1 << b;
        // With the index cell first, the config bytes land in columns 8 to 12 (offsets 3 to 7) and
        // 16 (offset 2), the columns serviceSetConditionerColumn writes for model 0.
        c.insert(c.end(),
                 {F(e, flags), F(e, (int32_t)u32(e, 4)), I(cfg<int8_t>(d, 3)), I(cfg<uint8_t>(d, 4)),
                  I(cfg<int8_t>(d, 5)), I(cfg<uint8_t>(d, 6)), I(cfg<int8_t>(d, 7)), R(e, (int32_t)u32(e, 8)),
                  R(e, (int32_t)u32(e, 12)), R(e, (int32_t)u32(e, 16)), I(cfg<uint8_t>(d, 2))});
    } else if (model == 1) {
        c.insert(c.end(), {I(0), F(e, (int32_t)u32(e, 4))});
        // Pads with zeros to 14 cells, so model 1 leaves columns 8 to 15 at 0 and its settings
        // start at column 16 (offset 8), matching the setter's columns 16 to 24.
        c.resize(14, I(0));
        c.insert(c.end(),
                 {I(cfg<uint8_t>(d, 8)), I(cfg<uint16_t>(d, 10)), I(cfg<uint8_t>(d, 12)), I(cfg<uint16_t>(d, 14)),
                  I(cfg<uint8_t>(d, 16)), I(cfg<uint16_t>(d, 18)), I(cfg<int16_t>(d, 20)), I(cfg<uint16_t>(d, 22)),
                  I(cfg<uint16_t>(d, 24)), R(e, (int32_t)u32(e, 28)), R(e, (int32_t)u32(e, 32)),
                  R(e, (int32_t)u32(e, 36))});
    }
    // For model 0 this fills columns 17 to 27 with 0; for model 1 the row already has 26 cells and
    // nothing changes.
    c.resize(26, I(0));  // another model: columns 6 to 27 are 0
    return c;
}

std::vector<Cell> thermostat(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    // Temperatures are truncated after scaling by 10, where the thermometer rounds; b gives one
    // byte as a flag column.
    auto t = [&](size_t o) { return R(e, scaledTrunc(f32(e, o), 10)); };
    auto b = [&](size_t o) { return F(e, u8(e, o)); };  // sensor states and relays
    return {S(d.name), I(status(e)), t(36), t(20), t(28),
            t(0),      b(4),         t(8),  b(12), t(16),
            b(24),     b(40),        b(41), b(42), F(e, (int32_t)u32(e, 44))};
}

std::vector<Cell> cardLock(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    const uint32_t cardType = u32(e, 24);
    // The lock's present state is a state of the device; its last cards and
    // times are records of what happened and stay.
    return {S(d.name),       I(status(e)),  F(e, u8(e, 50)),
            F(e, u8(e, 51)), G(u32(e, 16)), I(cardType >= 1 && cardType <= 4 ? (int32_t)cardType : 0),
            G(u32(e, 28)),   I(u8(e, 32)),  G(u32(e, 36)),
            G(u32(e, 44))};
}

std::vector<Cell> transferSwitch(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    // A switch without a reading has no active line, as the internal one.
    const uint32_t line = u32(e, 4);
    auto f = [&](size_t o) { return R(e, scaledTrunc(f32(e, o), 100)); };
    return {S(d.name),
            I(status(e)),
            F(e,
              line == 2       ? 1
                  : line == 3 ? 2
                              : 0),
            R(e, u16(e, 8)),
            R(e, u16(e, 10)),
            f(12),
            R(e, u16(e, 16)),
            f(20),
            f(24),
            F(e, (int32_t)u32(e, 28))};
}

std::vector<Cell> flood(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    return {S(d.name), I(status(e)), F(e, u8(e, 0))};
}

// Door hub: the door (offset 0: enabled, 44: open, 45: lost), the internal
// sensor (48: enabled, 76: status, 92: lost, 96: temperature) and three
// 64-byte sensor records from 112 (0: enabled, 28: status, 40: template,
// 44: lost, 48: temperature, 52: humidity).
std::vector<Cell> doorhub(const DeviceSettingsRecord& d, const ExtdevReportEntry* e)
{
    // 65535 marks a temperature or humidity that is not available.
    constexpr int32_t kNone = 65535;
    const bool running = extdevHasReadings(e);
    const uint32_t st = e ? (uint32_t)e->status : 0;
    // These defaults (door 2, no temperature, status 1) stay whenever the hub has no readings or a
    // part is disabled or lost.
    int32_t door = 2, internalTemp = kNone, internalStatus = 1;
    int32_t sensors[3][3];
    for (auto& s : sensors) s[0] = kNone, s[1] = kNone, s[2] = 1;
    if (running) {
        // The door shows 2 when it is disabled or lost; otherwise the open byte goes out as it is.
        door = u8(e, 0) == 0 || u8(e, 45) != 0 ? 2 : u8(e, 44);
        if (u8(e, 48) != 0 && u8(e, 92) == 0) {
            internalTemp = scaledRound(f32(e, 96), 10);
            const uint32_t s = u32(e, 76);
            // Statuses of 3 or more are reported as 0, here and for the sensor records.
            internalStatus = s < 3 ? (int32_t)s : 0;
        }
        for (int k = 0; k < 3; ++k) {
            const size_t base = 112 + 64 * k;
            if (u8(e, base) == 0 || u8(e, base + 44) != 0) continue;
            sensors[k][0] = scaledRound(f32(e, base + 48), 10);
            // Humidity is filled in only for an HTS1 template; other sensors keep 65535 there.
            if (u32(e, base + 40) == DOORHUB_SENSOR_HTS1) sensors[k][1] = u16(e, base + 52);
            const uint32_t s = u32(e, base + 28);
            sensors[k][2] = s < 3 ? (int32_t)s : 0;
        }
    }
    // The row has 9 fixed cells followed by 3 cells for each of the three sensors, 18 in all.
    std::vector<Cell> c = {S(d.name),
                           I(st < 3 ? (int32_t)st : 0),
                           I(running ? 1 : 0),
                           G(u32(e, 336)),
                           I(door),
                           I(2),
                           G(0),
                           I(internalTemp),
                           I(internalStatus)};
    for (auto& s : sensors) c.insert(c.end(), {I(s[0]), I(s[1]), I(s[2])});
    return c;
}

}  // namespace

Rows deviceRows(TableId table, const SnmpServiceContext& c)
{
    uint32_t type;
    std::vector<Cell> (*columns)(const DeviceSettingsRecord&, const ExtdevReportEntry*);
    switch (table) {
    case T_EXT_TEMPERATURE: type = DEVICE_TYPE_THERMOMETER, columns = thermometer; break;
    case T_CONDITION: type = DEVICE_TYPE_CONDITIONER, columns = conditioner; break;
    case T_THERMOCONTROLLER: type = DEVICE_TYPE_THERMOSTAT, columns = thermostat; break;
    case T_LOCK: type = DEVICE_TYPE_CARD_LOCK, columns = cardLock; break;
    case T_EXT_ATS: type = DEVICE_TYPE_ATS, columns = transferSwitch; break;
    case T_VAR_FLOOD: type = DEVICE_TYPE_FLOOD, columns = flood; break;
    case T_DOORHUB: type = DEVICE_TYPE_DOORHUB, columns = doorhub; break;
    // A table that is not backed by the devices settings yields no rows.
    default: return Rows{};
    }
    Rows rows;
    int n = 0;
    for (int i = 0; i < settingsDevices(c.devices); ++i) {
        const DeviceSettingsRecord& d = c.devices.devices[i];
        if (d.type != type) continue;
        // n counts only devices of this type in settings order, capped at kDevicesMax, the same
        // way nthDevice counts the n that the setters receive, so a row index written through SNMP
        // finds this device.
        ++n;
        Row r;
        r.index[0] = n;
        r.cells = {I(n)};
        // The device's report entry is looked up by uri on each row; a device with no entry gets
        // the zero or fallback columns.
        std::vector<Cell> rest = columns(d, reportEntry(c.extdev, d.uri));
        r.cells.insert(r.cells.end(), rest.begin(), rest.end());
        rows.push_back(std::move(r));
    }
    return rows;
}

int expanderInputPosition(const SnmpServiceContext& c, SensorUri expander, uint32_t model, bool analog, SensorUri input,
                          int k)
{
    // Analog inputs have 6 positions; digital ones have 16 for EXDIN16, 8 for EXDIO08 and 4
    // otherwise.
    const int positions = analog ? 6 : model == EXPANDER_MODEL_EXDIN16 ? 16 : model == EXPANDER_MODEL_EXDIO08 ? 8 : 4;
    for (int i = 0; i < settingsDevices(c.devices); ++i) {
        const DeviceSettingsRecord& d = c.devices.devices[i];
        if (d.type != DEVICE_TYPE_EXPANDER || d.uri != expander) continue;
        for (int p = 0; p < positions; ++p)
            if ((analog ? expanderAinUriGet(expander, p) : expanderDinUriGet(expander, p)) == input) return p + 1;
    }
    return k + 1;
}

}  // namespace snmpmod
