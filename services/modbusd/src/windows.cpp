// The external-device windows (windows.h). Offsets as the register map
// documents them: report values from the entry's type part, settings values
// from the device's settings config.
#include "windows.h"

#include <algorithm>
#include <cstring>

#include "engine.h"
#include "regmap.h"

namespace modbusd {

namespace {

using modbus::EX_DEVICE_FAILURE;
using modbus::EX_ILLEGAL_ADDRESS;
using modbus::EX_ILLEGAL_VALUE;

// The device type each window picks its devices by, indexed by window number; selected() compares
// each device's type with this entry, so a window whose entry is 0 matches only devices whose type
// is 0.
constexpr uint32_t kWindowTypes[WINDOW_COUNT] = {DEVICE_TYPE_CONDITIONER, DEVICE_TYPE_THERMOMETER, DEVICE_TYPE_FLOOD,
                                                 DEVICE_TYPE_CARD_LOCK,   DEVICE_TYPE_THERMOSTAT,  0};

// Reads a T at a byte offset of the entry's raw part by copying, so an odd offset such as 49 needs
// no alignment; the bytes are taken in the host's order.
template <typename T>
T part(const ExtdevReportEntry& e, size_t offset)
{
    T v;
    std::memcpy(&v, e.part.raw + offset, sizeof v);
    return v;
}

// Where a register sits in the settings config, and how it is read.
enum Kind : uint8_t { NONE, U8, S8, U16, U32_HIGH, U32_LOW };
// A settings register's place: how its bytes are read (kind) and the byte offset into the device's
// config (at).
struct Field {
    Kind kind;
    uint16_t at;
};

// S8 sign-extends into the register: a byte 0xFE (-2) reads 0xFFFE, while as U8 it reads 0x00FE.
// The U32 kinds give one half of a 32-bit value: 0x12345678 reads 0x1234 as U32_HIGH and 0x5678 as
// U32_LOW.
uint16_t readField(const DeviceSettingsRecord& d, Field f)
{
    const uint8_t* p = d.config.raw + f.at;
    uint16_t u16;
    uint32_t u32;
    switch (f.kind) {
    case U8: return *p;
    case S8: return (uint16_t)(int16_t)(int8_t)*p;
    case U16: std::memcpy(&u16, p, 2); return u16;
    case U32_HIGH: std::memcpy(&u32, p, 4); return (uint16_t)(u32 >> 16);
    case U32_LOW: std::memcpy(&u32, p, 4); return (uint16_t)u32;
    default: return 0;
    }
}

// U8 and S8 keep only the low byte of the value: 300 stores 44, and 0xFFFE stores 0xFE, which
// reads back as -2 through S8.
void writeField(DeviceSettingsRecord& d, Field f, uint16_t value)
{
    uint8_t* p = d.config.raw + f.at;
    uint32_t u32;
    switch (f.kind) {
    case U8:
    case S8: *p = (uint8_t)value; break;
    case U16: std::memcpy(p, &value, 2); break;
    case U32_HIGH:
    case U32_LOW:
        std::memcpy(&u32, p, 4);
        // Only the addressed half changes: writing 0xABCD as U32_HIGH over 0x12345678 leaves
        // 0xABCD5678.
        u32 = f.kind == U32_HIGH ? (u32 & 0xFFFFu) | (uint32_t)value << 16 : (u32 & 0xFFFF0000u) | value;
        std::memcpy(p, &u32, 4);
        break;
    default: break;
    }
}

// The settings registers of each window (offset -> field); NONE: not a
// settings register.
Field settingsField(int window, int model, uint16_t offset)
{
    switch (window) {
    case WINDOW_CONDITIONER:
        if (model == 0) {
            // Offset 1 and offsets 10 to 14 share this table: offset 1 takes entry 0, and offset
            // 12 takes entry 3, {S8, 5}.
            static const Field kModel0[] = {{U8, 2}, {S8, 3}, {U8, 4}, {S8, 5}, {U8, 6}, {S8, 7}};
            if (offset == 1) return kModel0[0];
            if (offset >= 10 && offset <= 14) return kModel0[offset - 9];
            return {NONE, 0};
        } else {
            // Reached for every model other than 0; offset 17 takes entry 2, {U16, 10}.
            static const Field kModel1[] = {{U16, 14}, {U8, 16},  {U16, 10}, {U8, 12},
                                            {U16, 18}, {U16, 20}, {U16, 22}, {U16, 24}};
            if (offset == 1) return {U8, 8};
            if (offset >= 15 && offset <= 22) return kModel1[offset - 15];
            return {NONE, 0};
        }
    // Offsets 2 to 6 read signed bytes 8 to 12: offset 4 is byte 10.
    case WINDOW_THERMOMETER: return offset >= 2 && offset <= 6 ? Field{S8, (uint16_t)(8 + offset - 2)} : Field{NONE, 0};
    case WINDOW_FLOOD: {
        // Offsets 3 and 4 are the two halves of the one 32-bit value at byte 0, high half first.
        static const Field kFlood[] = {{U32_HIGH, 0}, {U32_LOW, 0}, {U16, 4}, {U8, 6}};
        return offset >= 3 && offset <= 6 ? kFlood[offset - 3] : Field{NONE, 0};
    }
    case WINDOW_LOCK: return offset == 5 ? Field{U16, 22} : offset == 6 ? Field{U16, 24} : Field{NONE, 0};
    case WINDOW_THERMOSTAT: {
        // 21 entries for offsets 10 to 30: offset 10 is {U8, 0}, offset 30 is {U16, 32}.
        static const Field kThermostat[] = {{U8, 0},  {U8, 1},   {U16, 2},  {U16, 4}, {U16, 6},  {U16, 8},  {U16, 10},
                                            {U8, 12}, {U8, 13},  {U8, 14},  {U8, 15}, {U8, 16},  {U8, 17},  {U16, 18},
                                            {U8, 20}, {U16, 22}, {U16, 24}, {U8, 26}, {U16, 28}, {U16, 30}, {U16, 32}};
        return offset >= 10 && offset <= 30 ? kThermostat[offset - 10] : Field{NONE, 0};
    }
    default: return {NONE, 0};
    }
}

// Report registers: 0 done, else the exception code. A device without a
// reading (lost, or not answered since its start) has none to give: its
// readings answer as those of a device missing from the report, its flag
// words, states and booleans read 0 (nothing set), while its status and
// settings still read.
enum ReportKind : uint8_t { READING, FLAGS };
int readReport(int window, int model, const ExtdevReportEntry& e, const DeviceSettingsRecord& d, uint16_t offset,
               uint16_t* value)
{
    // u32 turns the signed 32-bit value at a byte offset into a register; f10 scales a float by
    // ten first, so 21.5 becomes 215 before toRegister.
    auto u32 = [&](size_t at) { return toRegister((double)part<int32_t>(e, at), false); };
    auto f10 = [&](size_t at) { return toRegister(part<float>(e, at) * 10.0, false); };
    // Without readings, a flag word reads 0, while a reading is refused with EX_ILLEGAL_VALUE.
    auto report = [&](ReportKind kind, uint16_t v) -> int {
        if (extdevHasReadings(&e)) {
            *value = v;
        } else if (kind == FLAGS) {
            *value = 0;
        } else {
            return EX_ILLEGAL_VALUE;
        }
        return 0;
    };
    switch (window) {
    case WINDOW_CONDITIONER:
        if (model == 0) {
            if (offset >= 2 && offset <= 4) return report(READING, u32(8 + 4 * (offset - 2)));
            // The status is read through neither lambda, so it answers even when the device has no
            // readings.
            if (offset == 5) return *value = toRegister((double)e.status, false), 0;
            if (offset == 6) return report(FLAGS, (uint16_t)part<uint32_t>(e, 4));  // alarm word
        } else if (offset >= 7 && offset <= 9) {
            return report(READING, u32(28 + 4 * (offset - 7)));
        }
        return EX_ILLEGAL_ADDRESS;
    case WINDOW_THERMOMETER:
        if (offset == 1) return report(READING, f10(0));
        return EX_ILLEGAL_ADDRESS;
    case WINDOW_FLOOD:  // water and alarm detected
        if (offset == 1 || offset == 2) return report(FLAGS, part<uint8_t>(e, offset - 1));
        return EX_ILLEGAL_ADDRESS;
    case WINDOW_LOCK:  // error, lock status, open
        // Offsets 1 to 3 read bytes 49 to 51 of the report part.
        if (offset >= 1 && offset <= 3) return report(FLAGS, part<uint8_t>(e, 48 + offset));
        // Read from the settings config byte 20, not from the report, so it needs no readings.
        if (offset == 4) return *value = d.config.raw[20], 0;
        return EX_ILLEGAL_ADDRESS;
    case WINDOW_THERMOSTAT: {
        // Byte offsets of the six floats: offset 4 reads the float at byte 20.
        static const uint8_t kFloats[] = {0, 8, 16, 20, 28, 36};
        if (offset >= 1 && offset <= 6) return report(READING, f10(kFloats[offset - 1]));
        if (offset >= 7 && offset <= 9) return report(FLAGS, part<uint8_t>(e, 40 + offset - 7));  // relays
        return EX_ILLEGAL_ADDRESS;
    }
    default: return EX_ILLEGAL_ADDRESS;
    }
}

}  // namespace

// selection counts from 1 among the devices of the window's type, in their order in the image:
// selection 2 is the second such device. The window check comes before kWindowTypes is indexed.
// The scan stops at kDevicesMax even when number claims more.
DeviceSettingsRecord* SettingsWindows::selected(int window, int selection)
{
    if (window < 0 || window >= WINDOW_HTS1 || selection < 1) return nullptr;
    int seen = 0;
    for (int i = 0; i < std::min<int>(devices_.number, kDevicesMax); ++i)
        if (devices_.devices[i].type == kWindowTypes[window] && ++seen == selection) return &devices_.devices[i];
    return nullptr;
}

// The first report entry with the device's uri, searching no further than kExtdevMaxDevices
// entries.
const ExtdevReportEntry* SettingsWindows::entry(const DeviceSettingsRecord& device) const
{
    for (int i = 0; i < std::min<int>(report_.num, kExtdevMaxDevices); ++i)
        if (report_.device[i].uri == device.uri) return &report_.device[i];
    return nullptr;
}

// A device missing from the report refuses every register with EX_ILLEGAL_VALUE, settings
// registers included.
int SettingsWindows::read(int window, int selection, uint16_t offset, uint16_t* value)
{
    const DeviceSettingsRecord* d = selected(window, selection);
    if (!d) return EX_ILLEGAL_VALUE;
    const ExtdevReportEntry* e = entry(*d);
    if (!e) return EX_ILLEGAL_VALUE;
    const int model = d->config.raw[1];
    // Offsets up to 22 read 0; anything past 22 is an illegal address.
    if (window == WINDOW_CONDITIONER && model > 1) {
        // A model the map does not know reads as zeros.
        if (offset > 22) return EX_ILLEGAL_ADDRESS;
        *value = 0;
        return 0;
    }
    // Settings registers are tried before report registers.
    const Field f = settingsField(window, model, offset);
    if (f.kind != NONE) {
        *value = readField(*d, f);
        return 0;
    }
    return readReport(window, model, *e, *d, offset, value);
}

// Unlike read, a write needs no report entry for the device.
int SettingsWindows::write(int window, int selection, uint16_t offset, uint16_t value)
{
    DeviceSettingsRecord* d = selected(window, selection);
    if (!d) return EX_ILLEGAL_VALUE;
    // Another model than 0 writes as model 1.
    const int model = window == WINDOW_CONDITIONER && d->config.raw[1] != 0 ? 1 : d->config.raw[1];
    const Field f = settingsField(window, model, offset);
    if (f.kind == NONE) return EX_ILLEGAL_ADDRESS;
    // The whole record is kept so that a failed save restores the image to what was last saved.
    const DeviceSettingsRecord before = *d;
    writeField(*d, f, value);
    if (save_(&devices_) != 0) {
        *d = before;
        return EX_DEVICE_FAILURE;
    }
    return 0;
}

}  // namespace modbusd
