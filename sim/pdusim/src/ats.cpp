/*
 * Simulates an automatic transfer switch as a register device whose answers are computed from line
 * voltages, frequencies, current and power factor held in members that the control side changes
 * through set(). Settings live in hold_, indexed from register 0x0010; display data and model text
 * live in display_, indexed from 0x200B. A bus write passes checkWrite per register, which refuses
 * bad values without storing anything, then writeReg stores, then afterWrite looks at the whole
 * range. afterWrite judges the access key from the halves writeReg stored, and a correct key opens
 * a five-second gate that the test-code register needs.
 */
#include "ats.h"

#include "sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pdusim {

namespace {

// Flags (0x2021) sit at offset 22 and the model text (0x2022) at offset 23, so all accesses index
// display_ from this register.
constexpr uint16_t kDisplayFirst = 0x200B;  // display data, flags, model text
constexpr uint16_t kFlags = 0x2021;
constexpr uint16_t kModel = 0x2022;  // 25 registers
constexpr uint16_t kKey = 0x3000;
constexpr uint16_t kTestCode = 0x7E57;
constexpr uint16_t kButtons = 0x7E58;
constexpr double kGateOpenSeconds = 5.0;
// A line under 50 V counts as down: it raises bit 3 and is kept out of the under-voltage bits 5
// and 7.
constexpr double kLineDownVolts = 50.0;

// Half-open range; first + count is computed in unsigned int, so it can't wrap at 16 bits.
bool in(uint16_t reg, uint16_t first, unsigned count) { return reg >= first && reg < first + count; }

}  // namespace

Ats::Ats(const AtsConfig& cfg) : RegisterDevice(cfg.id, "ats"), cfg_(cfg), start_(monoNow())
{
    setting(0x0010) = 3;                             // quality sensitivity: normal
    setting(0x0011) = 5;                             // priority return delay
    // Both values mean 16 A, in tenths or in whole amps depending on currentInTenths().
    setting(0x0013) = currentInTenths() ? 160 : 16;  // 16 A
    setting(0x0014) = 120;                           // 12.0 A
    setting(0x0015) = 260;
    setting(0x0016) = 260;
    setting(0x0017) = 180;
    setting(0x0018) = 180;
    setting(0x0019) = 5;
    setting(0x001A) = 0;
    setting(0x001B) = 1;
    setting(0x001C) = 1;  // priority line A
    setting(0x001D) = 0;
    setting(0x0020) = cfg_.address;
}

void Ats::powerUp(double now)
{
    // Settings, address, display data and model text are kept; the uptime, the
    // buttons test and the key gate start over.
    start_ = now;
    testStep_ = 0;
    buttons_ = 0;
    keyHi_ = keyLo_ = 0;
    gateUntil_ = -1;
}

void Ats::firmwareTaken(int major, int minor, double now)
{
    cfg_.swMajor = major;
    cfg_.swMinor = minor;
    powerUp(now);
}

bool Ats::lineOk(int line) const
{
    double u = line == 1 ? aVoltage_ : bVoltage_;
    uint16_t umin = hold_[(line == 1 ? 0x0017 : 0x0018) - 0x0010];
    uint16_t umax = hold_[(line == 1 ? 0x0015 : 0x0016) - 0x0010];
    return u >= umin && u <= umax;
}

// A forced line wins; otherwise the priority line from 0x001C (2 means B, any other value means A)
// if it is ok, then the other line, else 0. Example: priority 1, A at 170 V, B at 230 V gives 2.
int Ats::activeLine() const
{
    if (forcedLine_ >= 0) return forcedLine_;
    int prio = hold_[0x001C - 0x0010];
    int first = prio == 2 ? 2 : 1, second = first == 1 ? 2 : 1;
    if (lineOk(first)) return first;
    if (lineOk(second)) return second;
    return 0;
}

double Ats::currentMaxA() const
{
    uint16_t raw = hold_[0x0013 - 0x0010];
    return currentInTenths() ? raw / 10.0 : raw;
}

// Bit 0 over the current maximum, 3 either line down, 4 and 5 line A over or under its limits, 6
// and 7 the same for B, 9 over the warning level. The warning level is always read in tenths;
// current counts only while a line is active.
uint32_t Ats::alarmFlags() const
{
    uint32_t f = extraAlarms_;
    double out = activeLine() ? current_ : 0.0;
    double imax = currentMaxA(), iwarn = hold_[0x0014 - 0x0010] / 10.0;
    if (imax > 0 && out > imax) f |= 1u << 0;
    if (aVoltage_ < kLineDownVolts || bVoltage_ < kLineDownVolts) f |= 1u << 3;
    if (aVoltage_ > hold_[0x0015 - 0x0010]) f |= 1u << 4;
    if (aVoltage_ >= kLineDownVolts && aVoltage_ < hold_[0x0017 - 0x0010]) f |= 1u << 5;
    if (bVoltage_ > hold_[0x0016 - 0x0010]) f |= 1u << 6;
    if (bVoltage_ >= kLineDownVolts && bVoltage_ < hold_[0x0018 - 0x0010]) f |= 1u << 7;
    if (iwarn > 0 && out > iwarn) f |= 1u << 9;
    return f & 0x1FFF;
}

// Input values are scaled, rounded and clamped to 16 bits: 50 Hz reads 5000 and 1.5 A reads 150.
// Power is the active line's voltage times current times pf_. Uptime is whole seconds, split high
// word at 0x0008 and low word at 0x0009.
uint8_t Ats::readReg(Space s, uint16_t reg, uint16_t& v, double now)
{
    int line = activeLine();
    double out = line ? current_ : 0.0;
    if (s == Space::Input) {
        switch (reg) {
        case 0x0000: v = uint16_t(std::lround(std::clamp(aVoltage_, 0.0, 65535.0))); return 0;
        case 0x0001: v = uint16_t(std::lround(std::clamp(bVoltage_, 0.0, 65535.0))); return 0;
        case 0x0002: v = uint16_t(std::lround(std::clamp(aFreq_ * 100, 0.0, 65535.0))); return 0;
        case 0x0003: v = uint16_t(std::lround(std::clamp(bFreq_ * 100, 0.0, 65535.0))); return 0;
        case 0x0004: v = uint16_t(std::lround(std::clamp(out * 100, 0.0, 65535.0))); return 0;
        case 0x0005: {
            double u = line == 1 ? aVoltage_ : line == 2 ? bVoltage_ : 0.0;
            v = uint16_t(std::lround(std::clamp(u * out * pf_, 0.0, 65535.0)));
            return 0;
        }
        case 0x0006: v = uint16_t(alarmFlags() >> 16); return 0;
        case 0x0007: v = uint16_t(alarmFlags()); return 0;
        case 0x0008:
        case 0x0009: {
            uint32_t up = uint32_t(std::max(0.0, now - start_));
            v = reg == 0x0008 ? uint16_t(up >> 16) : uint16_t(up);
            return 0;
        }
        case 0x0010: v = uint16_t(line); return 0;
        // Major in the high byte: version 2.5 reads 0x0205.
        case 0x2008: v = uint16_t((cfg_.swMajor & 0xFF) << 8 | (cfg_.swMinor & 0xFF)); return 0;
        case 0x2009: v = uint16_t((cfg_.hwMajor & 0xFF) << 8 | (cfg_.hwMinor & 0xFF)); return 0;
        case kButtons: v = testStep_ ? buttons_ : 0; return 0;
        default: return kExIllegalAddress;
        }
    }
    // 0x001E and 0x001F are not readable even though hold_ has room for them.
    if (in(reg, 0x0010, 0x0E) || reg == 0x0020) {
        v = hold_[reg - 0x0010];
        return 0;
    }
    if (in(reg, kDisplayFirst, 22) || (newSw() && in(reg, kFlags, 26))) {
        v = display_[reg - kDisplayFirst];
        return 0;
    }
    if (reg == kTestCode) {
        // Reads back the written code: step 1 gives 0xB720.
        v = testStep_ ? uint16_t(0xB71F + testStep_) : 0;
        return 0;
    }
    return kExIllegalAddress;
}

// Only validates; nothing is stored here. 0x0012 refuses writes as an illegal address.
uint8_t Ats::checkWrite(uint16_t reg, uint16_t v, double now)
{
    switch (reg) {
    case 0x0010: return v <= 4 ? 0 : kExIllegalValue;
    case 0x0012: return kExIllegalAddress;
    case 0x001A: return v <= 1 ? 0 : kExIllegalValue;
    case 0x001B: return v <= 3 ? 0 : kExIllegalValue;
    case 0x001C: return v <= 2 ? 0 : kExIllegalValue;
    case 0x001D: return (v == 0 || v == kToggleOn) ? 0 : kExIllegalValue;
    case 0x0020: return (v >= 1 && v <= 247) ? 0 : kExIllegalValue;
    case kKey:
    // Any key half is accepted here; afterWrite judges it.
    case kKey + 1: return 0;
    case kTestCode:
        // The test code is refused as an illegal function unless a correct key opened the gate
        // within the last five seconds.
        if (now >= gateUntil_) return kExIllegalFunction;
        return (v == 0 || (v >= 0xB720 && v <= 0xB722)) ? 0 : kExIllegalValue;
    default: break;
    }
    if (in(reg, 0x0010, 0x0E)) return 0;
    if (in(reg, kDisplayFirst, 22) || (newSw() && in(reg, kFlags, 26))) return 0;
    return kExIllegalAddress;
}

uint8_t Ats::writeReg(uint16_t reg, uint16_t v, bool, double)
{
    if (reg == kKey) {
        keyHi_ = v;
    } else if (reg == kKey + 1) {
        keyLo_ = v;
    } else if (reg == kTestCode) {
        // 0xB720..0xB722 give steps 1..3, 0 ends the test. With buttonsAuto_ step 3 sets buttons_
        // to 0x0004.
        testStep_ = v ? v - 0xB71F : 0;
        buttons_ = (testStep_ && buttonsAuto_) ? uint16_t(1u << (testStep_ - 1)) : 0;
    } else if (in(reg, 0x0010, 0x11)) {
        hold_[reg - 0x0010] = v;
        // The new address takes effect after this answer, which still leaves from the old one.
        if (reg == 0x0020) cfg_.address = uint8_t(v);
    } else {
        // Reached only for display registers, since checkWrite let no other address through.
        display_[reg - kDisplayFirst] = v;
    }
    return 0;
}

uint8_t Ats::afterWrite(uint16_t first, uint16_t count, bool, double now)
{
    // Counted once per request that touches any of 0x200B..0x203A, however many registers it
    // covers.
    if (first < kDisplayFirst + 0x30 && first + count > kDisplayFirst) ++displayWrites_;
    // The key is judged once its second half is in, whichever way it came.
    if (first <= kKey + 1 && first + count > kKey + 1) {
        if ((uint32_t(keyHi_) << 16 | keyLo_) == cfg_.accessKey) {
            gateUntil_ = now + kGateOpenSeconds;
        } else {
            gateUntil_ = -1;
            return kExIllegalValue;
        }
    }
    return 0;
}

// Example: software 2.5 on hardware 1.0 gives "ATS 2.5/1.0".
std::string Ats::serverIdText() const
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "ATS %d.%d/%d.%d", cfg_.swMajor, cfg_.swMinor, cfg_.hwMajor, cfg_.hwMinor);
    return buf;
}

// Two characters per register, high byte first, stopping at the first zero byte: 0x4142 gives
// "AB". first must lie in the display block.
std::string Ats::textHiFirst(uint16_t first, int nregs) const
{
    std::string s;
    for (int i = 0; i < nregs; ++i) {
        uint16_t w = display_[first - kDisplayFirst + i];
        for (uint8_t c : {uint8_t(w >> 8), uint8_t(w)}) {
            if (!c) return s;
            s += char(c);
        }
    }
    return s;
}

std::string Ats::info(double)
{
    char buf[512];
    const uint16_t* d = &display_[0];
    std::snprintf(buf, sizeof buf,
                  "id=%s type=ats address=%u plugged=%d sw=%d.%d hw=%d.%d a_voltage=%.1f "
                  "b_voltage=%.1f current=%.2f active=%d alarms=0x%04X prior=%u toggle=%d "
                  "current_max=%u current_warn=%u u_min=%u/%u u_max=%u/%u test_step=%d "
                  "display_ip=%u.%u.%u.%u display_prefix=%u display_flags=%u display_writes=%d",
                  id().c_str(), cfg_.address, plugged ? 1 : 0, cfg_.swMajor, cfg_.swMinor, cfg_.hwMajor, cfg_.hwMinor,
                  aVoltage_, bVoltage_, current_, activeLine(), alarmFlags(), hold_[0x0C],
                  hold_[0x0D] == kToggleOn ? 1 : 0, hold_[0x03], hold_[0x04], hold_[0x07], hold_[0x08], hold_[0x05],
                  hold_[0x06], testStep_, d[0] >> 8, d[0] & 0xFF, d[1] >> 8, d[1] & 0xFF, d[4],
                  display_[kFlags - kDisplayFirst], displayWrites_);
    std::string s = buf;
    std::string model = textHiFirst(kModel, 25);
    s += " model=\"" + model + "\"";
    return s + updateText();
}

FieldResult Ats::get(const std::string& field, double)
{
    if (field == "address") return FieldResult::value(std::to_string(cfg_.address));
    if (field == "active") return FieldResult::value(std::to_string(activeLine()));
    if (field == "alarms") return FieldResult::value(std::to_string(alarmFlags()));
    if (field == "a_voltage") return FieldResult::value(fmt(aVoltage_));
    if (field == "b_voltage") return FieldResult::value(fmt(bVoltage_));
    if (field == "current") return FieldResult::value(fmt(current_));
    if (field == "model") return FieldResult::value(textHiFirst(kModel, 25));
    if (field == "display_flags") return FieldResult::value(std::to_string(display_[kFlags - kDisplayFirst]));
    if (field == "test_step") return FieldResult::value(std::to_string(testStep_));
    if (field == "prior") return FieldResult::value(std::to_string(hold_[0x0C]));
    if (field == "sw") return FieldResult::value(std::to_string(cfg_.swMajor) + "." + std::to_string(cfg_.swMinor));
    return FieldResult::fail("unknown field " + field);
}

// Writes 0x001C directly, bypassing checkWrite. At the switch the change needs the display toggle
// 0x001D to be on.
FieldResult Ats::setPrior(const std::string& value, bool atSwitch)
{
    uint16_t line;
    if (value == "A" || value == "1")
        line = 1;
    else if (value == "B" || value == "2")
        line = 2;
    else if (value == "none" || value == "0")
        line = 0;
    else
        return FieldResult::fail("prior is A, B or none");
    if (atSwitch && hold_[0x0D] != kToggleOn)
        return FieldResult::fail(
            "the priority line can't be changed at the switch: its display toggle (0x001D) is off");
    hold_[0x0C] = line;
    return FieldResult::value("");
}

// updateSet gets the first chance at each field. "active" forces a line or, with "auto", returns
// to the choice made from voltages.
FieldResult Ats::set(const std::string& field, const std::string& value, double)
{
    if (auto r = updateSet(field, value)) return *r;
    if (field == "active") {
        if (value == "auto")
            forcedLine_ = -1;
        else if (value == "A" || value == "1")
            forcedLine_ = 1;
        else if (value == "B" || value == "2")
            forcedLine_ = 2;
        else if (value == "off" || value == "0")
            forcedLine_ = 0;
        else
            return FieldResult::fail("active is auto, A, B or off");
        return FieldResult::value("");
    }
    if (field == "prior") return setPrior(value, true);
    if (field == "sw" || field == "hw") {
        unsigned a = 0, b = 0;
        // Each part must fit a byte, since readReg packs major and minor into one register.
        if (std::sscanf(value.c_str(), "%u.%u", &a, &b) != 2 || a > 255 || b > 255)
            return FieldResult::fail("version is major.minor");
        (field == "sw" ? cfg_.swMajor : cfg_.hwMajor) = int(a);
        (field == "sw" ? cfg_.swMinor : cfg_.hwMinor) = int(b);
        return FieldResult::value("");
    }
    // Every remaining field takes a number.
    auto num = parseNumber(value);
    if (!num) return FieldResult::fail("bad value " + value);
    if (field == "a_voltage")
        aVoltage_ = *num;
    else if (field == "b_voltage")
        bVoltage_ = *num;
    else if (field == "a_freq")
        aFreq_ = *num;
    else if (field == "b_freq")
        bFreq_ = *num;
    else if (field == "current")
        current_ = *num;
    else if (field == "pf")
        pf_ = *num;
    else if (field == "alarms")
        extraAlarms_ = uint32_t(*num) & 0x1FFF;
    else if (field == "buttons")
        buttons_ = uint16_t(*num);
    else if (field == "buttons_auto")
        buttonsAuto_ = *num != 0;
    else if (field == "address") {
        // The bus address range 1..247; it is mirrored into register 0x0020 so reads agree.
        if (*num < 1 || *num > 247) return FieldResult::fail("address out of range");
        cfg_.address = uint8_t(*num);
        hold_[0x10] = cfg_.address;
    } else
        return FieldResult::fail("unknown field " + field);
    return FieldResult::value("");
}

}  // namespace pdusim
