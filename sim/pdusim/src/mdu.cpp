/*
 * Simulates a metering and relay module on a Modbus line. mduModelOf turns family and variant into
 * relay and channel counts plus display and bank-meter flags. Input registers expose per-channel
 * power words, relay states, firmware version and energy counters, while holding registers carry
 * relay targets, display and address settings, indication words, display panel data and a
 * configuration area opened by an access key. advance applies delayed relay switches and
 * integrates energy over elapsed time. A write goes through checkWrite then writeReg for each
 * register, and afterWrite then looks at the whole range to decode panel pushes and check the key.
 */
#include "mdu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pdusim {

namespace {

constexpr uint16_t kDisplayStatus = 0x0008;
constexpr uint16_t kBaseAddress = 0x0040;
constexpr uint16_t kEnergyReset = 0x0130;
constexpr uint16_t kIndication = 0x2500;
constexpr uint16_t kUnitId = 0x281C;
constexpr uint16_t kModelText = 0x2802;  // 26 registers
constexpr uint16_t kCalib = 0x2A00;      // 0x92 registers
constexpr uint16_t kKey = 0x3000;        // 2 registers
constexpr uint16_t kSockets = 0x4000;    // 20 registers
constexpr uint16_t kCommit = 0x4014;

// Half-open range test [first, first + count); count is unsigned, so the sum is not truncated to
// 16 bits.
bool in(uint16_t reg, uint16_t first, unsigned count) { return reg >= first && reg < first + count; }

// Rounds, clamps to the int16 range and returns the two's-complement bits; e.g. -1.5 rounds to -2
// and gives 0xFFFE, while 400.0 gives 32767.
uint16_t s16(double v)
{
    long r = std::lround(v);
    r = std::clamp(r, -32768L, 32767L);
    return uint16_t(int16_t(r));
}

// The high byte is a signed integer part and the low byte is 1/256ths; e.g. 0x0180 is 1.5 and
// 0xFF80 is -0.5.
double fixed88(uint16_t w) { return double(int8_t(w >> 8)) + (w & 0xFF) / 256.0; }

std::string ipFrom(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a, b, c, d);
    return buf;
}

// Two characters per register, high byte first, ending at the first zero byte; a register never
// written reads as 0 and so ends the text.
std::string textHiFirst(const std::map<uint16_t, uint16_t>& regs, uint16_t first, int nregs)
{
    std::string s;
    for (int i = 0; i < nregs; ++i) {
        auto it = regs.find(uint16_t(first + i));
        uint16_t w = it == regs.end() ? 0 : it->second;
        for (uint8_t c : {uint8_t(w >> 8), uint8_t(w)}) {
            if (!c) return s;
            s += char(c);
        }
    }
    return s;
}

// Quotes and backslashes are escaped, and control characters become '?', so the text stays on one
// info line.
std::string quoted(const std::string& s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
    return q + "\"";
}

}  // namespace

// Flags bit 0 sets display and bit 1 sets bankMeter. A family or variant outside the tables leaves
// m as default-constructed. E.g. family 11 variant 4 gives 3 relays, 3 channels and a display.
MduModel mduModelOf(int family, int variant)
{
    family = mduEffectiveFamily(family);
    MduModel m;
    auto set = [&](int r, int c, int flags) {
        m.relays = uint8_t(r);
        m.channels = uint8_t(c);
        m.display = flags & 1;
        m.bankMeter = flags & 2;
    };
    switch (family) {
    case 11: {
        static const int t[11][3] = {{0, 0, 0}, {0, 1, 3}, {3, 3, 0}, {0, 3, 3}, {3, 3, 1}, {2, 2, 1},
                                     {2, 2, 0}, {0, 2, 3}, {0, 2, 2}, {2, 2, 3}, {2, 2, 2}};
        if (variant >= 1 && variant <= 10) set(t[variant][0], t[variant][1], t[variant][2]);
        break;
    }
    case 14:
        if (variant >= 4 && variant <= 6) set(variant, 0, 0);
        break;
    case 16: {
        static const int t[7][2] = {{0, 0}, {0, 6}, {6, 6}, {0, 4}, {4, 4}, {0, 5}, {5, 5}};
        if (variant >= 1 && variant <= 6) set(t[variant][0], t[variant][1], 0);
        break;
    }
    case 17: {
        // A family-17 variant packs group * 16 + n; e.g. 52 is group 3, n 4, giving 4 relays, 4
        // channels and a bank meter.
        int n = variant % 16, group = variant / 16;
        if (n < 1 || n > 6 || variant > 72) break;
        static const int t[5][3] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 2}, {0, 1, 2}};
        set(t[group][0] * n, t[group][1] * n, t[group][2]);
        break;
    }
    case 21: set(0, 6, 3); break;
    default: break;
    }
    return m;
}

std::string mduModelName(int family, int variant)
{
    family = mduEffectiveFamily(family);
    char buf[32];
    // Families 21 and 17 put the family first; the others go under 01, e.g. family 16 variant 3
    // gives "MM01.16M3".
    if (family == 21 || family == 17)
        std::snprintf(buf, sizeof buf, "MM%d.00M%d", family, variant);
    else
        std::snprintf(buf, sizeof buf, "MM01.%dM%d", family, variant);
    return buf;
}

Mdu::Mdu(const MduConfig& cfg) : RegisterDevice(cfg.id, "mdu"), cfg_(cfg)
{
    // Relays and channels are capped at 6, the number of slots the per-relay and per-channel loops
    // walk.
    cfg_.model.relays = std::min<uint8_t>(cfg_.model.relays, 6);
    cfg_.model.channels = std::min<uint8_t>(cfg_.model.channels, 6);
    relayAt_.fill(-1);
    relayState_.fill(1);
    relayTarget_.fill(1);
    powerUpRelays_.fill(1);
    // A fixed-address module keeps baseReg_ at 1; its address comes from cfg_.address instead.
    baseReg_ = cfg_.fixedAddress ? 1 : cfg_.base;
    unitIdReg_ = cfg_.unitId;
    // Calibration words start at 10000 except entries 0 and 0x13, which start at 0.
    for (auto& w : area_.calib) w = 10000;
    area_.calib[0] = 0;
    area_.calib[0x13] = 0;
}

void Mdu::powerUp(double now)
{
    // Kept without power: the configuration area (model, committed sockets,
    // gains), the energy counters and, for an own-unit module, its address. A
    // cascaded module is back at its unaddressed place, as a new one would be.
    relayState_ = relayTarget_ = powerUpRelays_;
    relayAt_.fill(-1);
    lastAdvance_ = now;  // nothing counted while the power was off
    if (!cfg_.fixedAddress) {
        // 224 is the base an unaddressed cascaded module answers from, before the master assigns
        // one.
        baseReg_ = 224;
        unitIdReg_ = 0;
    }
    displayStatus_ = 1;
    panel_.clear();
    sensorValues_.clear();
    sensorList_.clear();
    pushed_.clear();
    outlets_.clear();
    indicationMode_ = 0;
    indication_.fill(0);
    area_.staged = area_.sockets;
    area_.keyHi = area_.keyLo = 0;
    area_.gateUntil = -1;
}

// Taking new firmware sets the version and then behaves like a power cycle.
void Mdu::firmwareTaken(int major, int minor, double now)
{
    cfg_.swMajor = major;
    cfg_.swMinor = minor;
    powerUp(now);
}

// A cascaded module answers at base plus slot, e.g. base 224, slot 2 gives 226; the sum is cut to
// 8 bits.
uint8_t Mdu::address() const { return cfg_.fixedAddress ? cfg_.address : uint8_t(baseReg_ + cfg_.slot); }

bool Mdu::energySupported() const
{
    // Energy registers exist only with channels and firmware above 1.26; e.g. 1.26 has none and
    // 1.27 has them.
    return cfg_.model.channels > 0 && (cfg_.swMajor > 1 || (cfg_.swMajor == 1 && cfg_.swMinor > 26));
}

double Mdu::effCurrent(int i) const
{
    // An open relay zeroes its channel's current; channels numbered past the relay count always
    // carry their load.
    if (i < cfg_.model.relays && !relayState_[i]) return 0.0;
    return ch_[i].current;
}
double Mdu::apparentKva(int i) const { return std::fabs(ch_[i].voltage * effCurrent(i)) / 1000.0; }
double Mdu::activeKw(int i) const { return ch_[i].voltage * effCurrent(i) * ch_[i].pf / 1000.0; }
double Mdu::reactiveKvar(int i) const
{
    double s = apparentKva(i), p = std::fabs(activeKw(i));
    // Q is sqrt(S² - P²), forced to 0 when S is not above |P|, as at a power factor of ±1.
    return s > p ? std::sqrt(s * s - p * p) : 0.0;
}

// Due relay switches are applied first, so the energy step uses the current relay states. Energy
// is kept in Wh and kvarh/kVAh; e.g. 230 V, 10 A, pf 1 for one hour adds 2300.
void Mdu::advance(double now)
{
    for (int i = 0; i < 6; ++i) {
        if (relayAt_[i] >= 0 && now >= relayAt_[i]) {
            relayState_[i] = relayTarget_[i];
            relayAt_[i] = -1;
        }
    }
    // With lastAdvance_ still -1, nothing is counted and this call only sets the start time;
    // lastAdvance_ never moves backwards.
    if (lastAdvance_ >= 0 && now > lastAdvance_ && cfg_.accumulate) {
        double hours = (now - lastAdvance_) / 3600.0;
        for (int i = 0; i < cfg_.model.channels; ++i) {
            ch_[i].energy[0] += std::fabs(activeKw(i)) * 1000.0 * hours;
            ch_[i].energy[1] += reactiveKvar(i) * 1000.0 * hours;
            ch_[i].energy[2] += apparentKva(i) * 1000.0 * hours;
        }
    }
    if (now > lastAdvance_) lastAdvance_ = now;
}

// q selects V×100, A×100, kW×10000, kvar×10000 or kVA×10000; e.g. 230.5 V reads 23050, and a
// channel past the model's count reads 0.
uint16_t Mdu::powerWord(int c, int q) const
{
    if (c >= cfg_.model.channels) return 0;
    switch (q) {
    case 0: return s16(ch_[c].voltage * 100.0);
    case 1: return s16(effCurrent(c) * 100.0);
    case 2: return s16(activeKw(c) * 10000.0);
    case 3: return s16(reactiveKvar(c) * 10000.0);
    default: return s16(apparentKva(c) * 10000.0);
    }
}

bool Mdu::isPanelReg(uint16_t reg) const
{
    return cfg_.model.display &&
        (in(reg, 0x0080, 4) || in(reg, 0x00C0, 7) || in(reg, 0x0200, 4) || in(reg, 0x0230, 0x1D) ||
         in(reg, 0x0250, 35) || in(reg, 0x2650, 7));
}

bool Mdu::isAreaReg(uint16_t reg) const
{
    return cfg_.unitConfig && (in(reg, kModelText, 26) || in(reg, kCalib, 0x92) || in(reg, kSockets, 21));
}

bool Mdu::gated(uint16_t reg) const { return in(reg, kModelText, 26) || in(reg, kCalib, 0x92) || reg == kCommit; }

uint16_t Mdu::panelReg(uint16_t reg) const
{
    auto it = panel_.find(reg);
    return it == panel_.end() ? 0 : it->second;
}

uint8_t Mdu::readReg(Space s, uint16_t reg, uint16_t& v, double)
{
    const MduModel& m = cfg_.model;
    if (s == Space::Input) {
        if (m.channels && reg < 15) {
            // Registers 0-14 interleave three channels: channel reg % 3, quantity reg / 3; e.g.
            // register 7 is channel 1's current.
            v = powerWord(reg % 3, reg / 3);
            return 0;
        }
        if (hasSecondBlock() && in(reg, 0x0024, 15)) {
            unsigned k = reg - 0x0024;
            v = powerWord(3 + k % 3, k / 3);
            return 0;
        }
        if (m.relays && in(reg, relayStateBase(), m.relays)) {
            v = relayState_[reg - relayStateBase()];
            return 0;
        }
        if (reg == 0x001E) {
            v = uint16_t((cfg_.swMajor & 0xFF) << 8 | (cfg_.swMinor & 0xFF));
            return 0;
        }
        if (energySupported() && in(reg, 0x0100, 18)) {
            unsigned k = reg - 0x0100;
            unsigned c = k % 6;
            // Registers 0x100-0x111 give kind k / 6 for channel k % 6, in tens, low 16 bits only;
            // e.g. 123456 Wh reads 12345.
            v = c < m.channels ? uint16_t(uint64_t(ch_[c].energy[k / 6] / 10.0) & 0xFFFF) : 0;
            return 0;
        }
        return kExIllegalAddress;
    }
    if (reg == 0x0001 || reg == 0x0002) {
        v = uint16_t(reg == 1 ? cfg_.family : cfg_.variant) & 0xFF;
        return 0;
    }
    if (m.relays && in(reg, relayControlBase(), m.relays)) {
        v = relayTarget_[reg - relayControlBase()];
        return 0;
    }
    if (m.display && reg == kDisplayStatus) {
        // Bit 0 is the reset flag and bits 1-3 the page.
        v = uint16_t((displayStatus_ & 1) | (displayPage_ & 0x0E));
        return 0;
    }
    if (reg == kBaseAddress) {
        v = baseReg_;
        return 0;
    }
    if (reg == kUnitId) {
        v = unitIdReg_;
        return 0;
    }
    if (energySupported() && reg == kEnergyReset) {
        v = 0;
        return 0;
    }
    if (in(reg, kIndication, 13)) {
        v = reg == kIndication ? indicationMode_ : indication_[reg - kIndication - 1];
        return 0;
    }
    if (isPanelReg(reg)) {
        v = panelReg(reg);
        return 0;
    }
    if (isAreaReg(reg)) {
        if (in(reg, kModelText, 26)) {
            unsigned k = reg - kModelText;
            // Model text is stored low byte first, the opposite of the panel's text registers.
            v = uint16_t(area_.model[2 * k] | area_.model[2 * k + 1] << 8);
        } else if (in(reg, kCalib, 0x92)) {
            v = area_.calib[reg - kCalib];
        } else if (in(reg, kSockets, 20)) {
            // Reads show the committed sockets, not the staged copy writes go to.
            v = area_.sockets[reg - kSockets];
        } else {
            v = 0;  // the commit register
        }
        return 0;
    }
    return kExIllegalAddress;  // also the key: it cannot be read back
}

uint8_t Mdu::checkWrite(uint16_t reg, uint16_t value, double now)
{
    const MduModel& m = cfg_.model;
    // Relay targets accept only 0 and 1.
    if (m.relays && in(reg, relayControlBase(), m.relays)) return value <= 1 ? 0 : kExIllegalValue;
    if (m.display && reg == kDisplayStatus) return 0;
    if (reg == kBaseAddress) return (value >= 1 && value <= 247) ? 0 : kExIllegalValue;
    if (reg == kUnitId) return value <= 0xFF ? 0 : kExIllegalValue;
    // The energy reset takes only the value 1.
    if (energySupported() && reg == kEnergyReset) return value == 1 ? 0 : kExIllegalValue;
    if (in(reg, kIndication, 13)) return 0;
    if (isPanelReg(reg)) return 0;
    if (in(reg, kKey, 2)) return 0;  // every module knows the product's key
    if (isAreaReg(reg)) {
        // Model text, calibration and commit need an open key gate and are refused with illegal
        // function otherwise; the socket registers can be staged at any time.
        if (gated(reg) && !gateOpen(now)) return kExIllegalFunction;
        if (reg == kCommit && value != 0) return kExIllegalValue;
        return 0;
    }
    return kExIllegalAddress;
}

uint8_t Mdu::writeReg(uint16_t reg, uint16_t value, bool, double now)
{
    const MduModel& m = cfg_.model;
    if (m.relays && in(reg, relayControlBase(), m.relays)) {
        unsigned i = reg - relayControlBase();
        // Notes whether this same target is already pending before the target is overwritten.
        bool pendingSame = relayAt_[i] >= 0 && relayTarget_[i] == value;
        relayTarget_[i] = uint8_t(value);
        // With no delay, or with the relay already in that state, the switch is immediate and any
        // pending change is dropped.
        if (cfg_.relayDelay > 0 && relayState_[i] != value) {
            // A master repeats its write each cycle until the state follows; a
            // repeat of the target already on its way must not restart the delay.
            if (!pendingSame) relayAt_[i] = now + cfg_.relayDelay;
        } else {
            relayState_[i] = uint8_t(value);
            relayAt_[i] = -1;
        }
    } else if (reg == kDisplayStatus) {
        displayStatus_ = value & 1;
    } else if (reg == kBaseAddress) {
        baseReg_ = value;  // a fixed module keeps its factory address
    } else if (reg == kUnitId) {
        unitIdReg_ = value;
    } else if (reg == kEnergyReset) {
        // Clears every channel's three counters, including channels past the model's count.
        for (auto& c : ch_) c.energy[0] = c.energy[1] = c.energy[2] = 0;
        ++energyResets_;
    } else if (in(reg, kIndication, 13)) {
        if (reg == kIndication)
            indicationMode_ = value;
        else
            indication_[reg - kIndication - 1] = value;
    } else if (isPanelReg(reg)) {
        panel_[reg] = value;
    } else if (in(reg, kModelText, 26)) {
        unsigned k = reg - kModelText;
        area_.model[2 * k] = uint8_t(value);
        area_.model[2 * k + 1] = uint8_t(value >> 8);
    } else if (in(reg, kCalib, 0x92)) {
        area_.calib[reg - kCalib] = value;
    } else if (reg == kKey) {
        area_.keyHi = value;
    } else if (reg == kKey + 1) {
        area_.keyLo = value;
    } else if (in(reg, kSockets, 20)) {
        // Socket writes only stage; the commit register copies them into the committed sockets.
        area_.staged[reg - kSockets] = value;
    } else if (reg == kCommit) {
        area_.sockets = area_.staged;
        ++area_.commits;
    }
    return 0;
}

// Runs once per write request after all registers are stored, so multi-register blocks are decoded
// as a whole. touches tests overlap of [first, first+count) with [lo, lo+n); e.g. first 0x00BF,
// count 3 touches 0x00C0.
uint8_t Mdu::afterWrite(uint16_t first, uint16_t count, bool, double now)
{
    auto touches = [&](uint16_t lo, unsigned n) { return first < lo + n && first + count > lo; };
    if (cfg_.model.display) {
        bool any = false;
        if (touches(0x0080, 4)) {
            // A sensor value block is keyed by its own first word, sensor index in 0x0080.
            sensorValues_[panelReg(0x0080)] = {panelReg(0x0080), panelReg(0x0081), panelReg(0x0082), panelReg(0x0083)};
            any = true;
        }
        if (touches(0x00C0, 7)) {
            std::array<uint16_t, 7> e;
            for (int i = 0; i < 7; ++i) e[i] = panelReg(uint16_t(0x00C0 + i));
            int idx = e[0];
            // An entry with the end text closes a push: entries at or past its index, or not
            // pushed since the last end, are dropped along with their values.
            if (isListEnd(e)) {
                // The push is complete: the list is what it pushed, up to the end entry.
                std::erase_if(sensorList_, [&](const auto& kv) { return kv.first >= idx || !pushed_.count(kv.first); });
                std::erase_if(sensorValues_, [&](const auto& kv) { return !sensorList_.count(kv.first); });
                pushed_.clear();
            } else {
                sensorList_[idx] = e;
                pushed_.insert(idx);
            }
            any = true;
        }
        if (touches(0x0230, 1)) {
            // A new phase header gives the unit's load count: outlets past it are gone.
            int loads = panelReg(0x0230) & 0xFF;
            std::erase_if(outlets_, [&](const auto& kv) { return kv.first >= loads; });
        }
        if (touches(0x0200, 4)) {
            outlets_[panelReg(0x0200) & 0xFF] = {panelReg(0x0200), panelReg(0x0201), panelReg(0x0202),
                                                 panelReg(0x0203)};
            any = true;
        }
        // panelWrites_ counts write requests that reach panel registers, not registers written.
        if (any || touches(0x0230, 0x1D) || touches(0x0250, 35) || touches(0x2650, 7)) ++panelWrites_;
    }
    // The key is checked only when a write reaches its low half; a write of only the high half
    // leaves the gate as it was.
    if (touches(kKey + 1, 1)) {
        if ((uint32_t(area_.keyHi) << 16 | area_.keyLo) == cfg_.accessKey) {
            area_.gateUntil = now + kGateOpenSeconds;
        } else {
            area_.gateUntil = -1;
            // A wrong key closes the gate at once and the whole write request is answered with
            // illegal value.
            return kExIllegalValue;
        }
    }
    return 0;
}

bool Mdu::isListEnd(const std::array<uint16_t, 7>& e)
{
    static const char kEnd[10] = {'n', 'o', ' ', 'n', 'a', 'm', 'e', 0, 0, 0};
    // An end entry has a zero second word and the end text in its five name words, high byte
    // first.
    if (e[1] != 0) return false;
    for (int i = 0; i < 5; ++i)
        if (e[2 + i] != uint16_t(uint8_t(kEnd[2 * i]) << 8 | uint8_t(kEnd[2 * i + 1]))) return false;
    return true;
}

std::string Mdu::serverIdText() const
{
    char buf[48];
    // Model name followed by major.minor, e.g. "MM01.16M3 1.30".
    std::snprintf(buf, sizeof buf, "%s %d.%d", mduModelName(cfg_.family, cfg_.variant).c_str(), cfg_.swMajor,
                  cfg_.swMinor);
    return buf;
}

std::string Mdu::info(double now)
{
    // advance runs first so relay states and energy are up to date at now.
    advance(now);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "id=%s type=mdu name=%s family=%d variant=%d address=%u plugged=%d sw=%d.%d "
                  "relays=%u channels=%u display=%d bankmeter=%d unit_id=%u base=%u",
                  id().c_str(), mduModelName(cfg_.family, cfg_.variant).c_str(), cfg_.family, cfg_.variant, address(),
                  plugged ? 1 : 0, cfg_.swMajor, cfg_.swMinor, cfg_.model.relays, cfg_.model.channels,
                  cfg_.model.display ? 1 : 0, cfg_.model.bankMeter ? 1 : 0, unitIdReg_, baseReg_);
    std::string s = buf;
    if (cfg_.model.relays) {
        s += " relay=";
        for (int i = 0; i < cfg_.model.relays; ++i) s += (i ? "," : "") + std::to_string(relayState_[i]);
    }
    for (int i = 0; i < cfg_.model.channels; ++i) {
        std::snprintf(buf, sizeof buf, " ch%d=%.2fV/%.2fA/%.4fkW/%.0fWh", i + 1, ch_[i].voltage, effCurrent(i),
                      activeKw(i), ch_[i].energy[0]);
        s += buf;
    }
    if (cfg_.unitConfig) {
        std::string model(reinterpret_cast<const char*>(area_.model.data()), area_.model.size());
        // The unit model text is cut at its first NUL.
        model = model.substr(0, model.find('\0'));
        s += " unit_model=" + quoted(model) + " commits=" + std::to_string(area_.commits);
    }
    return s + updateText();
}

FieldResult Mdu::get(const std::string& field, double now)
{
    advance(now);
    if (field == "name") return FieldResult::value(mduModelName(cfg_.family, cfg_.variant));
    if (field == "family") return FieldResult::value(std::to_string(cfg_.family));
    if (field == "variant") return FieldResult::value(std::to_string(cfg_.variant));
    if (field == "address") return FieldResult::value(std::to_string(address()));
    if (field == "base") return FieldResult::value(std::to_string(baseReg_));
    if (field == "unit_id") return FieldResult::value(std::to_string(unitIdReg_));
    if (field == "sw") return FieldResult::value(std::to_string(cfg_.swMajor) + "." + std::to_string(cfg_.swMinor));
    if (field == "display_status")
        return FieldResult::value(std::to_string((displayStatus_ & 1) | (displayPage_ & 0x0E)));
    if (field == "indication") return FieldResult::value(std::to_string(indicationMode_));
    if (field == "energy_resets") return FieldResult::value(std::to_string(energyResets_));
    if (field == "panel") return FieldResult::value(panelText());
    if (field == "plugged") return FieldResult::value(plugged ? "1" : "0");
    // "relayN" takes one digit, 1-based, up to the relay count.
    if (field.rfind("relay", 0) == 0 && field.size() == 6) {
        int i = field[5] - '1';
        if (i < 0 || i >= cfg_.model.relays) return FieldResult::fail("no such relay");
        return FieldResult::value(std::to_string(relayState_[i]));
    }
    if (field.rfind("ind", 0) == 0 && field.size() == 4) {
        int i = field[3] - '1';
        if (i < 0 || i > 5) return FieldResult::fail("no such outlet");
        // Each outlet N reports indication words 2(N-1) and 2N-1 as a pair.
        return FieldResult::value(std::to_string(indication_[2 * i]) + "/" + std::to_string(indication_[2 * i + 1]));
    }
    if (field.rfind("ch", 0) == 0 && field.size() > 4 && field[3] == '.') {
        int i = field[2] - '1';
        if (i < 0 || i >= cfg_.model.channels) return FieldResult::fail("no such channel");
        std::string q = field.substr(4);
        const MduChannel& c = ch_[i];
        if (q == "voltage") return FieldResult::value(fmt(c.voltage));
        // "current" is what flows, 0 behind an open relay; "load" is the set current regardless of
        // the relay.
        if (q == "current") return FieldResult::value(fmt(effCurrent(i)));
        if (q == "load") return FieldResult::value(fmt(c.current));
        if (q == "pf") return FieldResult::value(fmt(c.pf));
        if (q == "power") return FieldResult::value(fmt(activeKw(i)));
        if (q == "reactive") return FieldResult::value(fmt(reactiveKvar(i)));
        if (q == "apparent") return FieldResult::value(fmt(apparentKva(i)));
        if (q == "energy") return FieldResult::value(fmt(c.energy[0]));
        if (q == "reactive_energy") return FieldResult::value(fmt(c.energy[1]));
        if (q == "apparent_energy") return FieldResult::value(fmt(c.energy[2]));
        return FieldResult::fail("unknown field " + field);
    }
    if (field == "unit_model" && cfg_.unitConfig) {
        std::string model(reinterpret_cast<const char*>(area_.model.data()), area_.model.size());
        return FieldResult::value(model.substr(0, model.find('\0')));
    }
    return FieldResult::fail("unknown field " + field);
}

FieldResult Mdu::set(const std::string& field, const std::string& value, double now)
{
    advance(now);
    // Update fields handled by updateSet come first; only names it does not take fall through.
    if (auto r = updateSet(field, value)) return *r;
    auto num = parseNumber(value);
    if (field.rfind("ch", 0) == 0 && field.size() > 4 && field[3] == '.') {
        if (!num) return FieldResult::fail("bad value " + value);
        int lo = 0, hi = cfg_.model.channels;
        // "ch*." applies to every channel. A bad pf or quantity is caught on the first channel,
        // before anything changes.
        if (field[2] != '*') {
            lo = field[2] - '1';
            hi = lo + 1;
            if (lo < 0 || lo >= cfg_.model.channels) return FieldResult::fail("no such channel");
        }
        std::string q = field.substr(4);
        for (int i = lo; i < hi; ++i) {
            MduChannel& c = ch_[i];
            if (q == "voltage")
                c.voltage = *num;
            else if (q == "current" || q == "load")
                c.current = *num;
            else if (q == "pf") {
                if (*num < -1 || *num > 1) return FieldResult::fail("pf out of range");
                c.pf = *num;
            } else if (q == "energy")
                c.energy[0] = *num;
            else if (q == "reactive_energy")
                c.energy[1] = *num;
            else if (q == "apparent_energy")
                c.energy[2] = *num;
            else
                return FieldResult::fail("unknown field " + field);
        }
        return FieldResult::value("");
    }
    if (field.rfind("relay", 0) == 0 && field.size() == 6) {
        int i = field[5] - '1';
        if (i < 0 || i >= cfg_.model.relays) return FieldResult::fail("no such relay");
        if (!num || (*num != 0 && *num != 1)) return FieldResult::fail("relay state is 0 or 1");
        setRelay(i, *num != 0);
        return FieldResult::value("");
    }
    // The version changes here without the power-up reset that firmwareTaken does.
    if (field == "sw") {
        unsigned a = 0, b = 0;
        if (std::sscanf(value.c_str(), "%u.%u", &a, &b) != 2 || a > 255 || b > 255)
            return FieldResult::fail("version is major.minor");
        cfg_.swMajor = int(a);
        cfg_.swMinor = int(b);
        return FieldResult::value("");
    }
    if (!num) return FieldResult::fail("bad value " + value);
    if (field == "display_page") {
        // Only bits 1-3 are kept, the bits the display status register reports as the page.
        displayPage_ = uint16_t(*num) & 0x0E;
        return FieldResult::value("");
    }
    if (field == "display_reset") {
        displayStatus_ = (*num != 0) ? 1 : 0;
        return FieldResult::value("");
    }
    if (field == "relay_delay") {
        cfg_.relayDelay = *num;
        return FieldResult::value("");
    }
    if (field == "accumulate") {
        cfg_.accumulate = *num != 0;
        return FieldResult::value("");
    }
    if (field == "unit_id") {
        unitIdReg_ = uint16_t(*num);
        return FieldResult::value("");
    }
    if (field == "base") {
        if (*num < 1 || *num > 247) return FieldResult::fail("base out of range");
        baseReg_ = uint16_t(*num);
        return FieldResult::value("");
    }
    // For a cascaded module "address" is not a field; its address comes from base and slot.
    if (field == "address" && cfg_.fixedAddress) {
        if (*num < 1 || *num > 247) return FieldResult::fail("address out of range");
        cfg_.address = uint8_t(*num);
        return FieldResult::value("");
    }
    return FieldResult::fail("unknown field " + field);
}

// Decodes the display panel registers into one line: identity, network settings, phases, banks,
// critical words, then the outlets and sensor list kept by afterWrite.
std::string Mdu::panelText()
{
    if (!cfg_.model.display) return "no display";
    auto r = [&](uint16_t reg) { return panelReg(reg); };
    std::string s = "writes=" + std::to_string(panelWrites_);
    char buf[160];
    s += " model=" + quoted(textHiFirst(panel_, 0x0250, 20));
    std::snprintf(buf, sizeof buf, " serial=%u sw=%u.%u.%u hw=%u", unsigned(r(0x0264)) << 16 | r(0x0265),
                  r(0x0271) & 0xFF, r(0x0266) >> 8, r(0x0266) & 0xFF, unsigned(r(0x0272)) << 16 | (r(0x0267) >> 8));
    s += buf;
    uint16_t ip0 = r(0x0268), ip1 = r(0x0269);  // bytes: 4th 3rd 2nd 1st octet
    s += " ip=" + ipFrom(uint8_t(ip1), uint8_t(ip1 >> 8), uint8_t(ip0), uint8_t(ip0 >> 8));
    uint16_t m0 = r(0x026A), m1 = r(0x026B);  // bytes: 2nd 1st 4th 3rd octet
    s += " mask=" + ipFrom(uint8_t(m0), uint8_t(m0 >> 8), uint8_t(m1), uint8_t(m1 >> 8));
    uint16_t g0 = r(0x026C), g1 = r(0x026D);
    s += " gw=" + ipFrom(uint8_t(g0), uint8_t(g0 >> 8), uint8_t(g1), uint8_t(g1 >> 8));
    uint8_t mac[6];
    for (int i = 0; i < 3; ++i) {
        mac[2 * i] = uint8_t(r(uint16_t(0x026E + i)) >> 8);
        mac[2 * i + 1] = uint8_t(r(uint16_t(0x026E + i)));
    }
    std::snprintf(buf, sizeof buf, " mac=%02X:%02X:%02X:%02X:%02X:%02X", mac[5], mac[4], mac[3], mac[2], mac[1],
                  mac[0]);
    s += buf;
    // Three phases are shown when the header's high byte is nonzero; each phase is three registers
    // from 0x0231.
    int phases = (r(0x0230) >> 8) ? 3 : 1;
    std::snprintf(buf, sizeof buf, " phases=%d loads=%u", phases, r(0x0230) & 0xFF);
    s += buf;
    for (int p = 0; p < phases; ++p) {
        uint16_t b = uint16_t(0x0231 + 3 * p);
        std::snprintf(buf, sizeof buf, " phase%d=%u/%.2f/%.2f", p + 1, r(b), fixed88(r(b + 1)), fixed88(r(b + 2)));
        s += buf;
    }
    // At most six banks are printed, but the raw bank count is reported.
    int banks = std::min<int>(r(0x023A), 6);
    s += " banks=" + std::to_string(r(0x023A));
    for (int b = 0; b < banks; ++b) {
        std::snprintf(buf, sizeof buf, " bank%d=%u/%.2f/%.2f", b + 1, r(uint16_t(0x023B + b)),
                      fixed88(r(uint16_t(0x0241 + b))), fixed88(r(uint16_t(0x0247 + b))));
        s += buf;
    }
    s += " crit=";
    for (int i = 0; i < 7; ++i) s += (i ? "," : "") + std::to_string(r(uint16_t(0x2650 + i)));
    s += " outlets=[";
    bool first = true;
    for (auto& [idx, o] : outlets_) {
        // An outlet is "on" when the high byte of its first word is 3.
        std::snprintf(buf, sizeof buf, "%s%d:%s/%u/%.2f/%.2f", first ? "" : ",", idx, (o[0] >> 8) == 3 ? "on" : "off",
                      o[1], fixed88(o[2]), fixed88(o[3]));
        s += buf;
        first = false;
    }
    s += "] sensors=[";
    first = true;
    for (auto& [idx, e] : sensorList_) {
        std::string name;
        // The name comes from words 2-6, high byte first, skipping zero bytes.
        for (int i = 2; i < 7; ++i)
            for (uint8_t c : {uint8_t(e[i] >> 8), uint8_t(e[i])})
                if (c) name += char(c);
        std::snprintf(buf, sizeof buf, "%s%d:%u/%u/", first ? "" : ",", idx, e[1] >> 8, e[1] & 0xFF);
        s += buf + quoted(name);
        if (auto v = sensorValues_.find(idx); v != sensorValues_.end()) {
            // A sensor's value shows word 1, then words 2 and 3 as hex.
            std::snprintf(buf, sizeof buf, "=%u:%04X%04X", v->second[1], v->second[2], v->second[3]);
            s += buf;
        }
        first = false;
    }
    s += "]";
    return s;
}

}  // namespace pdusim
