/*
 * Models the production stand's relay board and reference meter as Modbus register devices over
 * one shared StandState. Every register access and every named field get or set takes the state's
 * mutex, so lines sharing the stand see one set of values. The meter's registers are not stored:
 * each read derives them from voltage, current and pf, scaled into a 16-bit word. Modbus writes
 * pass through checkWrite, which accepts only in-range switch or relay registers with 0 or 1.
 * writeReg indexes without its own bounds check and expects only registers that checkWrite
 * accepted.
 */
#include "stand.h"

#include <algorithm>
#include <cmath>

namespace pdusim {

namespace {

constexpr uint16_t kBoardCodeReg = 0x0001;
constexpr uint16_t kRelayFirst = 0x0500;
constexpr int kRelays = 6;
constexpr uint16_t kVoltageReg = 0x0000;
constexpr uint16_t kMeterIdReg = 0x0001;
constexpr uint16_t kCurrentReg = 0x0003;
constexpr uint16_t kPowerReg = 0x000C;
constexpr uint16_t kSwitchFirst = 0x0500;
constexpr int kSwitches = 2;

// Rounds to the nearest integer and clamps into one register: 230 V × 100 gives 23000, and 230 V ×
// 5 A × 1.0 × 1000 gives 1150000 mW, which reads 65535. A negative product, from a negative pf,
// reads 0.
uint16_t clampWord(double v) { return uint16_t(std::clamp(std::lround(v), 0L, 65535L)); }

FieldResult ok() { return FieldResult::value(""); }

// "relay<n>" / "switch<n>": n from 1 to count, else 0.
int indexed(const std::string& field, const char* name, int count)
{
    std::string p(name);
    // Only a single trailing digit counts, so "relay12" and "relayx" both give 0. Callers treat 0
    // as "not this field" inside their if-conditions.
    if (field.rfind(p, 0) != 0 || field.size() != p.size() + 1) return 0;
    int n = field.back() - '0';
    return n >= 1 && n <= count ? n : 0;
}

}  // namespace

// Voltage needs only mains. Current and power need both switches on as well, so 5.0 A reads 500
// only while powered.
uint16_t StandState::voltageReg() const { return mains ? clampWord(voltage * 100.0) : 0; }
uint16_t StandState::currentReg() const { return powered() ? clampWord(current * 100.0) : 0; }
uint16_t StandState::powerReg() const { return powered() ? clampWord(voltage * current * pf * 1000.0) : 0; }

// ---- relay board ----

uint8_t StandRelays::readReg(Space, uint16_t reg, uint16_t& value, double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    if (reg == kBoardCodeReg) {
        value = s_->boardCode;
        return 0;
    }
    if (reg >= kRelayFirst && reg < kRelayFirst + kRelays) {
        value = s_->relays[reg - kRelayFirst];
        return 0;
    }
    return kExIllegalAddress;
}

uint8_t StandRelays::checkWrite(uint16_t reg, uint16_t value, double)
{
    // The board-code register is readable but not writable over Modbus. It changes only through
    // the "code" field.
    if (reg < kRelayFirst || reg >= kRelayFirst + kRelays) return kExIllegalAddress;
    return value > 1 ? kExIllegalValue : 0;
}

uint8_t StandRelays::writeReg(uint16_t reg, uint16_t value, bool, double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    s_->relays[reg - kRelayFirst] = value;
    return 0;
}

std::string StandRelays::info(double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    std::string out = "id=" + id() + " type=" + type() + " address=" + std::to_string(address_) +
        " baud=" + std::to_string(baud) + " code=" + std::to_string(s_->boardCode) + " relays=";
    // Relay states are joined with no separator, e.g. "relays=100000" with relay 1 on.
    for (int i = 0; i < kRelays; ++i) out += std::to_string(s_->relays[size_t(i)]);
    return out + (plugged ? " plugged=1" : " plugged=0");
}

FieldResult StandRelays::get(const std::string& field, double now)
{
    std::lock_guard<std::mutex> l(s_->mu);
    if (field == "code") return FieldResult::value(std::to_string(s_->boardCode));
    if (int n = indexed(field, "relay", kRelays)) return FieldResult::value(std::to_string(s_->relays[size_t(n - 1)]));
    return RegisterDevice::get(field, now);
}

FieldResult StandRelays::set(const std::string& field, const std::string& value, double now)
{
    // The range check applies to every field before dispatch. Relay values are then reduced to 0
    // or 1, while "code" keeps the full word.
    auto v = parseInt(value);
    if (!v || *v < 0 || *v > 0xFFFF) return FieldResult::fail("bad value " + value);
    std::lock_guard<std::mutex> l(s_->mu);
    if (field == "code") {
        s_->boardCode = uint16_t(*v);
        return ok();
    }
    if (int n = indexed(field, "relay", kRelays)) {
        s_->relays[size_t(n - 1)] = *v ? 1 : 0;
        return ok();
    }
    // Fields this device does not know go to the base class with the original text.
    return RegisterDevice::set(field, value, now);
}

// ---- reference meter ----

uint8_t StandMeter::readReg(Space, uint16_t reg, uint16_t& value, double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    switch (reg) {
    case kVoltageReg: value = s_->voltageReg(); return 0;
    case kMeterIdReg: value = s_->meterId; return 0;
    case kCurrentReg: value = s_->currentReg(); return 0;
    case kPowerReg: value = s_->powerReg(); return 0;
    default: break;
    }
    // The power switches sit at 0x0500 and 0x0501, the same numbers as the relay board's first
    // relays but on another unit.
    if (reg >= kSwitchFirst && reg < kSwitchFirst + kSwitches) {
        value = s_->switches[reg - kSwitchFirst];
        return 0;
    }
    // The meter's other measurement registers exist and read 0 here.
    if (reg < 0x0020) {
        value = 0;
        return 0;
    }
    return kExIllegalAddress;
}

uint8_t StandMeter::checkWrite(uint16_t reg, uint16_t value, double)
{
    if (reg < kSwitchFirst || reg >= kSwitchFirst + kSwitches) return kExIllegalAddress;
    return value > 1 ? kExIllegalValue : 0;
}

uint8_t StandMeter::writeReg(uint16_t reg, uint16_t value, bool, double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    s_->switches[reg - kSwitchFirst] = value;
    return 0;
}

std::string StandMeter::info(double)
{
    std::lock_guard<std::mutex> l(s_->mu);
    return "id=" + id() + " type=" + type() + " address=" + std::to_string(address_) + " baud=" + std::to_string(baud) +
        " voltage=" + fmt(s_->voltage) + " current=" + fmt(s_->current) + " pf=" + fmt(s_->pf) +
        " mains=" + (s_->mains ? "1" : "0") + " switch1=" + std::to_string(s_->switches[0]) +
        " switch2=" + std::to_string(s_->switches[1]) + " powered=" + (s_->powered() ? "1" : "0") +
        (plugged ? " plugged=1" : " plugged=0");
}

FieldResult StandMeter::get(const std::string& field, double now)
{
    std::lock_guard<std::mutex> l(s_->mu);
    if (field == "voltage") return FieldResult::value(fmt(s_->voltage));
    if (field == "current") return FieldResult::value(fmt(s_->current));
    if (field == "pf") return FieldResult::value(fmt(s_->pf));
    if (field == "mains") return FieldResult::value(s_->mains ? "1" : "0");
    if (field == "powered") return FieldResult::value(s_->powered() ? "1" : "0");
    if (int n = indexed(field, "switch", kSwitches))
        return FieldResult::value(std::to_string(s_->switches[size_t(n - 1)]));
    return RegisterDevice::get(field, now);
}

FieldResult StandMeter::set(const std::string& field, const std::string& value, double now)
{
    // Voltage and current stay below 655 so that × 100 fits a register: 654.99 gives 65499. mains
    // and the switches take any number, where nonzero means on.
    auto v = parseNumber(value);
    if (!v) return FieldResult::fail("bad value " + value);
    std::lock_guard<std::mutex> l(s_->mu);
    if (field == "voltage" && *v >= 0 && *v < 655)
        s_->voltage = *v;
    else if (field == "current" && *v >= 0 && *v < 655)
        s_->current = *v;
    else if (field == "pf" && *v >= -1 && *v <= 1)
        s_->pf = *v;
    else if (field == "mains")
        s_->mains = *v != 0;
    else if (field == "meter_id" && *v >= 0 && *v <= 0xFFFF)
        s_->meterId = uint16_t(*v);
    else if (int n = indexed(field, "switch", kSwitches))
        s_->switches[size_t(n - 1)] = *v != 0;
    else if (field == "voltage" || field == "current" || field == "pf" || field == "meter_id")
        return FieldResult::fail("value out of range " + value);
    else
        return RegisterDevice::set(field, value, now);
    return ok();
}

}  // namespace pdusim
