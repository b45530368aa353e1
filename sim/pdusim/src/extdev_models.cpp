/*
 * Register-map device models built on MapDevice. MapDevice keeps every register in one table keyed
 * by space and register, and maps the model hooks mapped, writable, written, setNamed, getNamed
 * and infoNamed onto the generic bus and control paths. A model decides which registers exist and
 * which may be written. MapDevice::writeReg stores each value before calling written, so a model's
 * reaction sees the new value and may reshape or replace it. Control fields resolve in a fixed
 * order: "h.N"/"i.N" register access, then the shared fields, then the model's named fields. Each
 * model adds its own side effects, such as address moves, counters, timed searches or card lists.
 */
#include "extdev_models.h"

#include <cstdio>

namespace pdusim {

namespace {

// Always four uppercase hex digits with a prefix: 40 gives "0x0028".
std::string hex4(uint16_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// "h.0x0600" or "i.28": the space and the register.
bool regField(const std::string& f, Space& s, uint16_t& r)
{
    // Needs a space letter, a dot and at least one more character. The number goes through
    // parseInt, so "h.1536" and "h.0x0600" both name holding 0x0600.
    if (f.size() < 3 || f[1] != '.' || (f[0] != 'h' && f[0] != 'i')) return false;
    auto v = parseInt(f.substr(2));
    if (!v || *v < 0 || *v > 0xFFFF) return false;
    s = f[0] == 'h' ? Space::Holding : Space::Input;
    r = uint16_t(*v);
    return true;
}

// Success with empty text, the answer every setter gives.
FieldResult done() { return FieldResult::value(""); }

}  // namespace

// ---- MapDevice ----

uint16_t MapDevice::regValue(Space s, uint16_t r) const
{
    auto it = regs_.find(key(s, r));
    // A register never written reads as zero.
    return it == regs_.end() ? 0 : it->second;
}

uint8_t MapDevice::readReg(Space s, uint16_t r, uint16_t& value, double)
{
    // The mapping check comes first, so read_fail on an unmapped register still gives illegal
    // address. readFailAt_ is compared with the register number only, so it fails that number in
    // both spaces.
    if (!mapped(s, r)) return kExIllegalAddress;
    if (readFailAt_ >= 0 && r == readFailAt_) return kExDeviceFailure;
    value = regValue(s, r);
    return 0;
}

uint8_t MapDevice::checkWrite(uint16_t r, uint16_t, double)
{
    // Unmapped and read-only registers both give illegal address. write_fail then refuses every
    // write that passed, with device failure.
    if (!mapped(Space::Holding, r) || !writable(r)) return kExIllegalAddress;
    return writeFail_ ? kExDeviceFailure : 0;
}

uint8_t MapDevice::writeReg(uint16_t r, uint16_t value, bool, double now)
{
    // Stored before written() runs, so a model sees the stored value and may overwrite it. writes_
    // counts registers, so a 0x10 write of three registers adds 3.
    reg(Space::Holding, r) = value;
    ++writes_;
    written(r, value, now);
    return 0;
}

std::string MapDevice::info(double now)
{
    // Brought up to date first so that the line shows current time-driven values.
    advance(now);
    char buf[160];
    std::snprintf(buf, sizeof buf, "id=%s type=%s address=%u plugged=%d writes=%d write_fail=%d", id().c_str(),
                  type().c_str(), address(), plugged ? 1 : 0, writes_, writeFail_ ? 1 : 0);
    std::string extra = infoNamed(now);
    return extra.empty() ? std::string(buf) : std::string(buf) + " " + extra;
}

FieldResult MapDevice::get(const std::string& field, double now)
{
    advance(now);
    Space s;
    uint16_t r;
    // Register syntax wins over named fields. Text like "h.x" fails to parse and falls through to
    // the names.
    if (regField(field, s, r)) {
        if (!mapped(s, r)) return FieldResult::fail("register not mapped");
        return FieldResult::value(std::to_string(regValue(s, r)));
    }
    if (field == "address") return FieldResult::value(std::to_string(address()));
    if (field == "writes") return FieldResult::value(std::to_string(writes_));
    if (auto v = getNamed(field, now)) return FieldResult::value(*v);
    return FieldResult::fail("unknown field " + field);
}

FieldResult MapDevice::set(const std::string& field, const std::string& value, double now)
{
    advance(now);
    // The value is parsed before the field is looked up, so a non-integer reports "bad value" even
    // for an unknown field.
    auto v = parseInt(value);
    if (!v) return FieldResult::fail("bad value " + value);
    Space s;
    uint16_t r;
    if (regField(field, s, r)) {
        if (!mapped(s, r)) return FieldResult::fail("register not mapped");
        // Accepts -32768 to 65535 so that signed readings can be given; -1 is stored as 0xFFFF.
        if (*v < -32768 || *v > 0xFFFF) return FieldResult::fail("a register holds 16 bits");
        // Control-side stores bypass writable() and written(): no model side effect runs and
        // writes_ stays unchanged.
        reg(s, r) = uint16_t(*v);
        return done();
    }
    if (field == "write_fail") {
        writeFail_ = *v != 0;
        return done();
    }
    if (field == "read_fail") {
        // -1 turns the read failure off; any register number turns it on for that number.
        if (*v < -1 || *v > 0xFFFF) return FieldResult::fail("a register, or -1");
        readFailAt_ = int(*v);
        return done();
    }
    if (field == "address") {
        // This control path allows 1-255, while the bus-side address registers of the models take
        // only 1-247.
        if (*v < 1 || *v > 255) return FieldResult::fail("address out of range");
        setAddress(uint8_t(*v));
        return done();
    }
    // Model fields come last; nullopt from the model means the field is unknown.
    if (auto r2 = setNamed(field, *v, now)) return *r2;
    return FieldResult::fail("unknown field " + field);
}

// ---- Conditioner ----

namespace {

// Entry n is the register behind control field "alarmN" for model 0, which has sixteen; model 1
// uses the thirty-two below.
constexpr uint16_t kCondAlarms0[16] = {0x0600, 0x0601, 0x0602, 0x0603, 0x0606, 0x0608, 0x0609, 0x060B,
                                       0x060C, 0x060D, 0x060E, 0x060F, 0x0611, 0x0612, 0x0616, 0x0617};
constexpr uint16_t kCondAlarms1[32] = {0x0500, 0x0501, 0x0502, 0x0503, 0x0504, 0x0507, 0x050A, 0x051D,
                                       0x051E, 0x051F, 0x0529, 0x052A, 0x052D, 0x052F, 0x0531, 0x0533,
                                       0x0535, 0x0537, 0x0539, 0x054B, 0x054D, 0x054F, 0x0551, 0x0553,
                                       0x0560, 0x0569, 0x056A, 0x056B, 0x056C, 0x056D, 0x056E, 0x056F};
// Model 1 on/off codes.
constexpr uint16_t kOn1 = 0x15, kOff1 = 0x17;

// Both bounds are inclusive.
bool in(uint16_t r, uint16_t lo, uint16_t hi) { return r >= lo && r <= hi; }

struct Named {
    const char* name;
    uint16_t reg;
};
// Name-to-holding-register table searched linearly by setNamed for model 0; kCond1Fields plays the
// same part for model 1.
constexpr Named kCond0Fields[] = {{"flag0", 0x0101},       {"flag1", 0x0102},
                                  {"flag2", 0x0103},       {"flag3", 0x0104},
                                  {"temp0500", 0x0500},    {"temp0502", 0x0502},
                                  {"temp0503", 0x0503},    {"value0504", 0x0504},
                                  {"onoff", 0x0801},       {"coolingStopPoint", 0x0700},
                                  {"coolingHyst", 0x0701}, {"heatingStopPoint", 0x0702},
                                  {"heatingHyst", 0x0703}, {"intFanStopPoint", 0x070A}};
constexpr Named kCond1Fields[] = {
    {"returnAirTemp", 0x0100}, {"supplyAirTemp", 0x0105}, {"returnAirHum", 0x010D}, {"flag0", 0x0200},
    {"flag2", 0x0201},         {"flag3", 0x0203},         {"flag1", 0x0207},        {"flag4", 0x0214},
    {"temp_set", 0x0300},      {"temp_sens_set", 0x0301}, {"hum_set", 0x0302},      {"hum_sens_set", 0x0303},
    {"temp_high", 0x0304},     {"temp_low", 0x0305},      {"hum_high", 0x0306},     {"hum_low", 0x0307}};

}  // namespace

Conditioner::Conditioner(std::string id, uint8_t address, int model)
    : MapDevice(std::move(id), "conditioner", address), model_(model)
{
    // Model 1 starts with its on/off register at the off code; every other register starts at
    // zero.
    if (model_ == 1) reg(Space::Holding, 0x0400) = kOff1;
}

bool Conditioner::mapped(Space s, uint16_t r) const
{
    // Both models map holding registers only, so any input-space read gives illegal address.
    if (s != Space::Holding) return false;
    if (model_ == 0)
        return in(r, 0x0101, 0x0104) || in(r, 0x0500, 0x0504) || in(r, 0x0600, 0x0617) || in(r, 0x0700, 0x0703) ||
            r == 0x070A || r == 0x0801;
    return in(r, 0x0100, 0x010F) || in(r, 0x0200, 0x0214) || in(r, 0x0300, 0x0307) || r == 0x0400 ||
        in(r, 0x0500, 0x056F);
}

bool Conditioner::writable(uint16_t r) const
{
    // Only set points and on/off are writable from the bus; everything else can change only
    // through control fields.
    if (model_ == 0) return in(r, 0x0700, 0x0703) || r == 0x070A || r == 0x0801;
    return in(r, 0x0300, 0x0307) || r == 0x0400;
}

// Conditioner writes have no side effects beyond the stored value.
void Conditioner::written(uint16_t, uint16_t, double) {}

std::optional<FieldResult> Conditioner::setNamed(const std::string& f, long v, double)
{
    // "alarm3" selects bit 3, and the whole value is stored into that bit's register. A bare
    // "alarm" fails because parseInt rejects the empty rest.
    if (f.rfind("alarm", 0) == 0) {
        auto bit = parseInt(f.substr(5));
        int bits = model_ == 0 ? 16 : 32;
        if (!bit || *bit < 0 || *bit >= bits) return FieldResult::fail("alarm bit out of range");
        reg(Space::Holding, model_ == 0 ? kCondAlarms0[*bit] : kCondAlarms1[*bit]) = uint16_t(v);
        return done();
    }
    // For model 1, any nonzero value stores the on code and zero stores the off code. For model 0,
    // "onoff" falls through to the table and stores the raw value.
    if (model_ == 1 && f == "onoff") {
        reg(Space::Holding, 0x0400) = v ? kOn1 : kOff1;
        return done();
    }
    auto find = [&](const Named* b, const Named* e) -> const Named* {
        for (const Named* n = b; n != e; ++n)
            if (f == n->name) return n;
        return nullptr;
    };
    const Named* n = model_ == 0 ? find(std::begin(kCond0Fields), std::end(kCond0Fields))
                                 : find(std::begin(kCond1Fields), std::end(kCond1Fields));
    if (!n) return std::nullopt;
    reg(Space::Holding, n->reg) = uint16_t(v);
    return done();
}

std::string Conditioner::infoNamed(double)
{
    std::string s = "model=" + std::to_string(model_);
    if (model_ == 0) {
        uint16_t alarms = 0;
        // Bit b of the summary is set when the low byte of alarm register b is nonzero. Register
        // 0x0602 holding 0x0001 sets bit 2, giving alarms=0x0004.
        for (int b = 0; b < 16; ++b)
            if (regValue(Space::Holding, kCondAlarms0[b]) & 0xFF) alarms |= uint16_t(1u << b);
        s += " alarms=" + hex4(alarms) + " onoff=" + std::to_string(regValue(Space::Holding, 0x0801));
        // Printed signed, so a stored 0xFFF6 shows as -10.
        s += " coolingStopPoint=" + std::to_string(int16_t(regValue(Space::Holding, 0x0700)));
    } else {
        s += " onoff=" + hex4(regValue(Space::Holding, 0x0400));
        s += " temp_set=" + std::to_string(regValue(Space::Holding, 0x0300));
    }
    return s;
}

// ---- Thermostat ----

namespace {
// Every name writes an input register; the bus cannot change these values.
constexpr Named kThermoFields[] = {
    {"t1", 0},       {"t1State", 1},     {"t2", 2},         {"t2State", 3},  {"intTemp", 6},  {"extTemp", 8},
    {"extState", 9}, {"thHumid", 10},    {"thTemp", 11},    {"thState", 12}, {"relay1", 14},  {"relay2", 15},
    {"relay3", 16},  {"alarmsHigh", 24}, {"alarmsLow", 25}, {"version", 28}, {"version2", 34}};
constexpr uint16_t kThermoVersion = 28;
constexpr uint16_t kThermoLongBlock = 278;  // from this version on the status block has 35 registers
constexpr uint16_t kThermoSearch = 14;
constexpr uint16_t kThermoOtpHyst = 26;
constexpr uint16_t kThermoAddress = 39;
}  // namespace

Thermostat::Thermostat(std::string id, uint8_t address, uint16_t version, uint16_t version2)
    : MapDevice(std::move(id), "thermostat", address)
{
    // The seeded version also decides the size of the input map, because mapped() reads it back.
    reg(Space::Input, kThermoVersion) = version;
    reg(Space::Input, 34) = version2;
}

bool Thermostat::mapped(Space s, uint16_t r) const
{
    if (s == Space::Input) {
        // At version 278 or later, inputs 0-34 are mapped; below that, only 0-33. So 277 (0x0115)
        // refuses a read of input 34.
        int last = regValue(Space::Input, kThermoVersion) >= kThermoLongBlock ? 34 : 33;
        return r <= last || in(r, 0x0100, 0x0101);
    }
    return r <= 53 || in(r, 0x0100, 0x0101) || in(r, 0x0110, 0x0116);
}

// Holding 0-53 are writable; the 0x0100 and 0x0110 ranges are readable only.
bool Thermostat::writable(uint16_t r) const { return r <= 53; }

void Thermostat::written(uint16_t r, uint16_t v, double)
{
    // The stored value keeps only its low byte: writing 0x1234 leaves 0x0034.
    if (r == kThermoOtpHyst) reg(Space::Holding, r) = v & 0xFF;  // the controller keeps a byte
    // Each write of 1 counts as one search, even when the register already held 1.
    if (r == kThermoSearch && v == 1) ++searches_;
    // Values outside 1-247 are stored, but the address stays where it was.
    if (r == kThermoAddress && v >= 1 && v <= 247) setAddress(uint8_t(v));  // from the next request
}

std::optional<FieldResult> Thermostat::setNamed(const std::string& f, long v, double)
{
    for (const Named& n : kThermoFields)
        if (f == n.name) {
            reg(Space::Input, n.reg) = uint16_t(v);
            return done();
        }
    return std::nullopt;
}

std::string Thermostat::infoNamed(double)
{
    // tempMax is printed signed from holding 0.
    return "version=" + hex4(regValue(Space::Input, kThermoVersion)) + " searches=" + std::to_string(searches_) +
        " otpHyst=" + std::to_string(regValue(Space::Holding, kThermoOtpHyst)) +
        " tempMax=" + std::to_string(int16_t(regValue(Space::Holding, 0)));
}

// ---- Expander ----

namespace {
constexpr uint16_t kExpOutputs = 0x0080;
constexpr uint16_t kExpInputs = 0x0090;
constexpr uint16_t kExpAnalog = 0x00A0;
constexpr uint16_t kExpReset = 0x00FB;
constexpr uint16_t kExpAddress = 0x00FD;
constexpr uint8_t kExpFactoryAddress = 1;
}  // namespace

Expander::Expander(std::string id, uint8_t address, Model model)
    : MapDevice(std::move(id),
                model == kExmix14       ? "exmix14"
                    : model == kExdin16 ? "exdin16"
                                        : "exdio08",
                address),
      model_(model)
{
}

// Inputs, reset and address exist in every model; outputs exist in all but exdin16; the six analog
// registers exist only in exmix14.
bool Expander::mapped(Space s, uint16_t r) const
{
    if (s != Space::Holding) return false;
    if (r == kExpInputs || r == kExpReset || r == kExpAddress) return true;
    if (r == kExpOutputs) return model_ != kExdin16;
    return model_ == kExmix14 && in(r, kExpAnalog, kExpAnalog + 5);
}

// Outputs are listed for every model, but MapDevice::checkWrite refuses exdin16 first because its
// outputs are not mapped.
bool Expander::writable(uint16_t r) const { return r == kExpOutputs || r == kExpReset || r == kExpAddress; }

uint8_t Expander::checkWrite(uint16_t r, uint16_t value, double now)
{
    if (uint8_t ex = MapDevice::checkWrite(r, value, now)) return ex;
    // Reset accepts only 0, and the address only 1-247, checked for every register of a write
    // before any is stored.
    if (r == kExpReset && value != 0) return kExIllegalValue;
    if (r == kExpAddress && (value < 1 || value > 247)) return kExIllegalValue;
    return 0;
}

void Expander::written(uint16_t r, uint16_t v, double)
{
    if (r == kExpOutputs) {
        // exmix14 keeps four output bits, so 0x1F is stored as 0x0F. Each write to the outputs
        // counts, even an unchanged one.
        reg(Space::Holding, r) = v & (model_ == kExmix14 ? 0x0F : 0xFF);
        ++outputWrites_;
    } else if (r == kExpAddress) {
        setAddress(uint8_t(v));
    } else if (r == kExpReset) {
        ++resets_;
        // A reset returns the device to address 1, clears the outputs, and sets the reset register
        // back to 0.
        setAddress(kExpFactoryAddress);
        reg(Space::Holding, kExpOutputs) = 0;
        reg(Space::Holding, kExpReset) = 0;
    }
}

std::optional<FieldResult> Expander::setNamed(const std::string& f, long v, double)
{
    int dins = model_ == kExmix14 ? 4 : model_ == kExdin16 ? 16 : 8;
    if (f == "inputs") {
        // The mask follows the input count: with four inputs, 0xFF is stored as 0x0F. With
        // sixteen, (1 << 16) - 1 keeps all 16 bits.
        reg(Space::Holding, kExpInputs) = uint16_t(v & ((1 << dins) - 1));
        return done();
    }
    if (f.rfind("din", 0) == 0) {
        auto k = parseInt(f.substr(3));
        if (!k || *k < 0 || *k >= dins) return FieldResult::fail("no such digital input");
        uint16_t& w = reg(Space::Holding, kExpInputs);
        // "din5" with a nonzero value sets bit 5, and with zero clears it.
        w = v ? uint16_t(w | 1u << *k) : uint16_t(w & ~(1u << *k));
        return done();
    }
    if (f.rfind("ain", 0) == 0) {  // hundredths of a milliampere, as the register holds them
        auto k = parseInt(f.substr(3));
        // Only exmix14 has analog inputs, numbered 0-5.
        if (model_ != kExmix14 || !k || *k < 0 || *k > 5) return FieldResult::fail("no such analog input");
        reg(Space::Holding, uint16_t(kExpAnalog + *k)) = uint16_t(v);
        return done();
    }
    return std::nullopt;
}

std::string Expander::infoNamed(double)
{
    return "outputs=" + hex4(regValue(Space::Holding, kExpOutputs)) +
        " output_writes=" + std::to_string(outputWrites_) + " inputs=" + hex4(regValue(Space::Holding, kExpInputs)) +
        " resets=" + std::to_string(resets_);
}

// ---- Door hub ----

namespace {
// Settings registers and the input registers that read them back.
constexpr std::pair<uint16_t, uint16_t> kHubMirror[] = {{0x0001, 15}, {0x0002, 16}, {0x0003, 17}, {0x0004, 18},
                                                        {0x0032, 19}, {0x0033, 20}, {0x0034, 21}, {0x00C8, 22},
                                                        {0x00C9, 23}, {0x00CA, 24}, {0x03FD, 25}};
constexpr uint16_t kHubSearch = 400;
constexpr uint16_t kHubAddress = 1000;
constexpr uint16_t kHubBaud = 1001;
constexpr uint16_t kSearchRunning = 1;
}  // namespace

// Firmware and hardware codes seed input registers 1 and 2.
Doorhub::Doorhub(std::string id, uint8_t address, uint16_t sw, uint16_t hw)
    : MapDevice(std::move(id), "doorhub", address)
{
    reg(Space::Input, 1) = sw;
    reg(Space::Input, 2) = hw;
    reg(Space::Input, 11) = 0x0007;  // three sensors present
    reg(Space::Input, 30) = 215;     // 21.5 degrees
    for (int n = 0; n < 3; ++n) {
        // Each of the three sensors has a temperature and humidity pair at 31/32, 33/34 and 35/36.
        reg(Space::Input, uint16_t(31 + 2 * n)) = 220;
        reg(Space::Input, uint16_t(32 + 2 * n)) = 450;
    }
}

void Doorhub::advance(double now)
{
    // The first advance anchors the counter so that it starts at counterStart_. The "counter"
    // field later moves the same base.
    if (counterBase_ < 0) counterBase_ = now - counterStart_;
    // Seconds since the base, split into two registers: 70000 s reads 1 in register 5 and 4464 in
    // register 6.
    uint32_t c = uint32_t(now - counterBase_);
    reg(Space::Input, 5) = uint16_t(c >> 16);
    reg(Space::Input, 6) = uint16_t(c);
    // A pending search finishes once its time has passed, and the search register then shows the
    // configured outcome.
    if (searchEnd_ >= 0 && now >= searchEnd_) {
        reg(Space::Holding, kHubSearch) = searchOutcome_;
        searchEnd_ = -1;
    }
}

bool Doorhub::mapped(Space s, uint16_t r) const
{
    // Inputs 0-36 are all mapped. Holding registers are mapped only for the mirrored settings and
    // the search, address and baud registers.
    if (s == Space::Input) return r <= 36;
    for (auto& m : kHubMirror)
        if (m.first == r) return true;
    return r == kHubSearch || r == kHubAddress || r == kHubBaud;
}

// Every mapped holding register accepts writes.
bool Doorhub::writable(uint16_t) const { return true; }

void Doorhub::written(uint16_t r, uint16_t v, double now)
{
    // A write to a settings register is copied into the input register that reads it back.
    for (auto& m : kHubMirror)
        if (m.first == r) reg(Space::Input, m.second) = v;
    // Writing 1 starts a search only when none is pending. A second 1 during a search leaves the
    // end time unchanged.
    if (r == kHubSearch && v == 1 && searchEnd_ < 0) {
        reg(Space::Holding, kHubSearch) = kSearchRunning;
        searchEnd_ = now + searchTime_;
    }
    // Addresses outside 1-247 are stored but not taken.
    if (r == kHubAddress && v >= 1 && v <= 247) setAddress(uint8_t(v));
}

std::optional<FieldResult> Doorhub::setNamed(const std::string& f, long v, double now)
{
    auto bit = [&](uint16_t r, int b) {
        uint16_t& w = reg(Space::Input, r);
        // Sets or clears one bit of an input register from the truth of the value.
        w = v ? uint16_t(w | 1u << b) : uint16_t(w & ~(1u << b));
    };
    // The door is bit 1 of input register 10, and sensor presence is bits 0-2 of register 11.
    if (f == "door")
        bit(10, 1);
    else if (f == "sw")
        reg(Space::Input, 1) = uint16_t(v);
    else if (f == "hw")
        reg(Space::Input, 2) = uint16_t(v);
    else if (f == "ntc")
        reg(Space::Input, 30) = uint16_t(v);
    else if (f == "counter")
        counterBase_ = now - double(v);
    else if (f == "search_time")
        searchTime_ = double(v);
    else if (f == "search_result")
        searchOutcome_ = uint16_t(v);
    else {
        // Accepts "temp1" to "temp3", "humid1" to "humid3" and "present1" to "present3". The
        // length check allows exactly one character after the kind.
        for (const char* kind : {"temp", "humid", "present"}) {
            std::string k = kind;
            if (f.size() != k.size() + 1 || f.rfind(k, 0) != 0) continue;
            // The last character is taken as a sensor number: '1' gives index 0, while "temp4" or
            // "temp0" fail.
            int n = f.back() - '1';
            if (n < 0 || n > 2) return FieldResult::fail("sensors are 1-3");
            if (k == "temp")
                reg(Space::Input, uint16_t(31 + 2 * n)) = uint16_t(v);
            else if (k == "humid")
                reg(Space::Input, uint16_t(32 + 2 * n)) = uint16_t(v);
            else
                bit(11, n);
            return done();
        }
        return std::nullopt;
    }
    return done();
}

std::string Doorhub::infoNamed(double)
{
    char buf[200];
    // The firmware code prints as major.minor from its high and low bytes, so 0x0203 shows as 2.3.
    std::snprintf(buf, sizeof buf,
                  "sw=%u.%u door=%d addrShift=%u lockAddr=%u displayAddr=%u devicesBaud=%u acp=0x%04X lns=0x%04X "
                  "mode=0x%04X power=%u search=%u baud_code=%u",
                  regValue(Space::Input, 1) >> 8, regValue(Space::Input, 1) & 0xFF,
                  (regValue(Space::Input, 10) >> 1) & 1, addrShift(), lockAddr(), displayAddr(),
                  regValue(Space::Holding, 0x03FD), regValue(Space::Holding, 2), regValue(Space::Holding, 3),
                  regValue(Space::Holding, 4), regValue(Space::Holding, 1), regValue(Space::Holding, kHubSearch),
                  regValue(Space::Holding, kHubBaud));
    return buf;
}

// ---- Keypad panel ----

namespace {
constexpr uint16_t kKeypadPin = 0x500B;
}

bool Keypad::mapped(Space s, uint16_t r) const
{
    // Holding only: the display block 0x5000-0x500A, the PIN at 0x500B, and 0x0380-0x0387.
    return s == Space::Holding && (in(r, 0x5000, kKeypadPin) || in(r, 0x0380, 0x0387));
}

bool Keypad::writable(uint16_t) const { return true; }

uint8_t Keypad::checkWrite(uint16_t r, uint16_t value, double now)
{
    if (uint8_t ex = MapDevice::checkWrite(r, value, now)) return ex;
    // refuse_clear turns any write touching the PIN register into a device failure. Because checks
    // run first, nothing in that request is stored.
    return r == kKeypadPin && refuseClear_ ? kExDeviceFailure : 0;
}

void Keypad::written(uint16_t r, uint16_t, double)
{
    // Every accepted write to the PIN register counts as a clear, whatever value it carries.
    if (r == kKeypadPin) ++clears_;
}

std::optional<FieldResult> Keypad::setNamed(const std::string& f, long v, double)
{
    if (f == "pin") {
        if (v < 0 || v > 0xFFFF) return FieldResult::fail("a PIN is 0-65535");
        reg(Space::Holding, kKeypadPin) = uint16_t(v);
    } else if (f == "refuse_clear") {
        refuseClear_ = v != 0;
    } else {
        return std::nullopt;
    }
    return done();
}

std::string Keypad::infoNamed(double)
{
    std::string s = "behind_hub=" + std::to_string(behind() ? 1 : 0) +
        " pin=" + std::to_string(regValue(Space::Holding, kKeypadPin)) + " clears=" + std::to_string(clears_) +
        " refuse_clear=" + std::to_string(refuseClear_ ? 1 : 0) + " display=";
    // The eleven display registers are listed comma-separated in hex.
    for (uint16_t r = 0x5000; r <= 0x500A; ++r) s += (r > 0x5000 ? "," : "") + hex4(regValue(Space::Holding, r));
    return s;
}

// ---- Card lock ----

namespace {
constexpr uint16_t kLockFirmware = 1;
constexpr uint16_t kLockModel = 20;
constexpr uint16_t kLockDoor = 32;
constexpr uint16_t kLockEvent = 38;
constexpr uint16_t kLockCard = 40;
constexpr uint16_t kLockStamp = 42;
constexpr uint16_t kLockCount12 = 50;
constexpr uint16_t kLockCount34 = 53;
constexpr uint16_t kLockAddCard = 0x0043;
constexpr uint16_t kLockDeleteCard = 0x0047;
constexpr uint16_t kLockFrame = 0x0060;
constexpr uint16_t kLockAddress = 0x2000;
constexpr uint16_t kLockOpenTime = 0x2001;
constexpr uint16_t kLockOpen = 0x2004;
constexpr uint16_t kLockClear = 0x2006;
constexpr uint16_t kOpenValue = 0x0033;
constexpr uint16_t kClearValue = 0x0011;
constexpr int kKindWord = 12;  // types 1 and 2, written as a card word
constexpr uint8_t kFormatType3 = 0x30, kFormatType4 = 0x1A;

// Card bytes in wire order, least significant first, over two registers.
uint32_t cardOf(uint16_t a, uint16_t b)
{
    // Registers a = 0x1234 and b = 0x5678 give card 0x78563412.
    return uint32_t(a >> 8) | uint32_t(a & 0xFF) << 8 | uint32_t(b >> 8) << 16 | uint32_t(b & 0xFF) << 24;
}
}  // namespace

CardLock::CardLock(std::string id, uint8_t address, uint16_t firmware, uint16_t modelCode)
    : MapDevice(std::move(id), "cardlock", address)
{
    reg(Space::Holding, kLockFirmware) = firmware;
    reg(Space::Holding, kLockModel) = modelCode;
    // Open time is counted in tenths of a second, so the default 50 keeps the lock open 5 s.
    reg(Space::Holding, kLockOpenTime) = 50;
}

bool CardLock::mapped(Space s, uint16_t r) const
{
    if (s != Space::Holding) return false;
    // Holding only; the add, delete and frame blocks are mapped as whole ranges.
    return r == kLockFirmware || in(r, 20, 26) || in(r, 32, 53) || in(r, kLockAddCard, kLockAddCard + 2) ||
        in(r, kLockDeleteCard, kLockDeleteCard + 2) || in(r, kLockFrame, kLockFrame + 5) || r == kLockAddress ||
        r == kLockOpenTime || r == kLockOpen || r == kLockClear;
}

bool CardLock::writable(uint16_t r) const
{
    return in(r, kLockAddCard, kLockAddCard + 2) || in(r, kLockDeleteCard, kLockDeleteCard + 2) ||
        in(r, kLockFrame, kLockFrame + 5) || r == kLockAddress || r == kLockOpenTime || r == kLockOpen ||
        r == kLockClear;
}

uint8_t CardLock::checkWrite(uint16_t r, uint16_t value, double now)
{
    if (uint8_t ex = MapDevice::checkWrite(r, value, now)) return ex;
    // Open and clear each accept exactly one command value; any other value is refused before
    // anything is stored.
    if ((r == kLockOpen && value != kOpenValue) || (r == kLockClear && value != kClearValue)) return kExIllegalValue;
    return 0;
}

// Nothing is time-driven here; whether the lock is open is decided on demand against
// unlockedUntil_.
void CardLock::advance(double) {}

void CardLock::counts()
{
    int n12 = 0, n3 = 0, n4 = 0;
    // Any kind other than the card-word kind and 3 counts as type 4.
    for (auto& c : cards_) {
        if (c.second == kKindWord)
            ++n12;
        else if (c.second == 3)
            ++n3;
        else
            ++n4;
    }
    reg(Space::Holding, kLockCount12) = uint16_t(n12);
    // Type 3 goes in the low byte and type 4 in the high byte: three type-3 and two type-4 cards
    // read 0x0203.
    reg(Space::Holding, kLockCount34) = uint16_t((n4 & 0xFF) << 8 | (n3 & 0xFF));
}

void CardLock::written(uint16_t r, uint16_t v, double now)
{
    if (r == kLockOpen) {
        ++opens_;
        // Each open restarts the window from now, so an open time of 50 keeps the lock unlocked
        // for 5 s.
        unlockedUntil_ = now + regValue(Space::Holding, kLockOpenTime) / 10.0;
    } else if (r == kLockClear) {
        cards_.clear();
        counts();
    } else if (r == kLockAddress && !behind() && v >= 1 && v <= 247) {
        setAddress(uint8_t(v));
    }
}

uint8_t CardLock::afterWrite(uint16_t first, uint16_t count, bool, double)
{
    auto h = [&](uint16_t r) { return regValue(Space::Holding, r); };
    // Acts only on a write of exactly three registers starting at the add or delete block. The
    // card comes from its second and third registers; the first is not read.
    if ((first == kLockAddCard || first == kLockDeleteCard) && count == 3) {
        uint32_t card = cardOf(h(uint16_t(first + 1)), h(uint16_t(first + 2)));
        if (first == kLockAddCard)
            cards_.insert({card, kKindWord});
        else
            cards_.erase({card, kKindWord});
    } else if (first == kLockFrame && count == 6) {
        // The high byte of the frame's first register is the operation (1 add, 2 delete) and the
        // low byte is the format. Anything else is refused after the registers were already
        // stored.
        uint8_t op = uint8_t(h(kLockFrame) >> 8), format = uint8_t(h(kLockFrame));
        int kind = format == kFormatType4 ? 4 : format == kFormatType3 ? 3 : 0;
        if (kind == 0 || (op != 1 && op != 2)) return kExIllegalValue;
        // The card comes from frame registers 4 and 5; registers 1-3 are not read.
        uint32_t card = cardOf(h(kLockFrame + 4), h(kLockFrame + 5));
        if (op == 1)
            cards_.insert({card, kind});
        else
            cards_.erase({card, kind});
    }
    // Counts are refreshed after every write request, including ones that touch no card.
    counts();
    return 0;
}

void CardLock::swipe(uint16_t code, uint32_t card)
{
    reg(Space::Holding, kLockEvent) = code;
    // The card bytes are stored swapped per register, the inverse of cardOf, so cardOf on
    // registers 40 and 41 gives the card back.
    reg(Space::Holding, kLockCard) = uint16_t((card & 0xFF) << 8 | (card >> 8 & 0xFF));
    reg(Space::Holding, kLockCard + 1) = uint16_t((card >> 16 & 0xFF) << 8 | (card >> 24 & 0xFF));
    ++reg(Space::Holding, kLockStamp);  // the lock's event stamp moves with every event
}

std::optional<FieldResult> CardLock::setNamed(const std::string& f, long v, double)
{
    if (f == "door")
        reg(Space::Holding, kLockDoor) = uint16_t(v);
    else if (f == "event")
        eventCode_ = uint16_t(v);
    else if (f == "swipe")
        swipe(eventCode_, uint32_t(v));
    else if (f == "firmware")
        reg(Space::Holding, kLockFirmware) = uint16_t(v);
    else if (f == "model_code")
        reg(Space::Holding, kLockModel) = uint16_t(v);
    else if (f == "card") {  // a card already in the lock (types 1 and 2)
        cards_.insert({uint32_t(v), kKindWord});
        counts();
    } else
        return std::nullopt;
    return done();
}

std::optional<std::string> CardLock::getNamed(const std::string& f, double now)
{
    if (f == "cards") {
        std::string s;
        // Cards are listed as "card:kind", for example "305419896:12", and "-" stands for none.
        for (auto& c : cards_) s += (s.empty() ? "" : ",") + std::to_string(c.first) + ":" + std::to_string(c.second);
        return s.empty() ? "-" : s;
    }
    if (f == "unlocked") return std::string(now < unlockedUntil_ ? "1" : "0");
    if (f == "opens") return std::to_string(opens_);
    return std::nullopt;
}

std::string CardLock::infoNamed(double now)
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "behind_hub=%d firmware=0x%04X model_code=%u door=%u cards=%zu opens=%d "
                  "unlocked=%d open_time=%u",
                  behind() ? 1 : 0, regValue(Space::Holding, kLockFirmware), regValue(Space::Holding, kLockModel),
                  regValue(Space::Holding, kLockDoor), cards_.size(), opens_, now < unlockedUntil_ ? 1 : 0,
                  regValue(Space::Holding, kLockOpenTime));
    return buf;
}

// ---- Plain register device ----

std::optional<FieldResult> RegDev::setNamed(const std::string& f, long v, double)
{
    // "c.N" addresses a coil and "d.N" a discrete input, with N from 0 to 255.
    if (f.size() > 2 && (f.rfind("c.", 0) == 0 || f.rfind("d.", 0) == 0)) {
        auto k = parseInt(f.substr(2));
        if (!k || *k < 0 || *k > 255) return FieldResult::fail("bits are 0-255");
        (f[0] == 'c' ? coils_ : discrete_)[*k] = v != 0;
        return done();
    }
    return std::nullopt;
}

std::optional<std::string> RegDev::getNamed(const std::string& f, double)
{
    if (f.size() > 2 && (f.rfind("c.", 0) == 0 || f.rfind("d.", 0) == 0)) {
        auto k = parseInt(f.substr(2));
        if (!k || *k < 0 || *k > 255) return std::nullopt;
        return std::string((f[0] == 'c' ? coils_ : discrete_)[*k] ? "1" : "0");
    }
    if (f == "echoed") return std::to_string(echoed_);
    return std::nullopt;
}

std::string RegDev::infoNamed(double) { return "echoed=" + std::to_string(echoed_); }

// Functions 0x01 and 0x02 read bits, 0x05 and 0x0F write coils, and any other unknown function is
// echoed back.
std::optional<Bytes> RegDev::handleOther(const Bytes& pdu, bool broadcast, double)
{
    uint8_t fc = pdu[0];
    switch (fc) {
    case 0x01:
    case 0x02: {
        if (broadcast) return std::nullopt;
        if (pdu.size() != 5) return exception(fc, kExIllegalValue);
        uint16_t first = be16(&pdu[1]), count = be16(&pdu[3]);
        if (count < 1 || count > 2000) return exception(fc, kExIllegalValue);
        // Requests are capped at 2000 bits, but only 256 exist: start 250 with count 7 gives
        // illegal address.
        if (first + count > 256) return exception(fc, kExIllegalAddress);
        const bool* bits = fc == 0x01 ? coils_ : discrete_;
        // The answer has (count + 7) / 8 bytes, so 10 bits take 2. Bit k lands in byte k / 8 at
        // position k % 8, least significant first.
        Bytes ans{fc, uint8_t((count + 7) / 8)};
        ans.resize(2 + ans[1], 0);
        for (int k = 0; k < count; ++k)
            if (bits[first + k]) ans[2 + k / 8] |= uint8_t(1u << (k % 8));
        return ans;
    }
    case 0x05: {
        if (pdu.size() != 5) return exception(fc, kExIllegalValue);
        uint16_t at = be16(&pdu[1]), v = be16(&pdu[3]);
        // Only 0xFF00 (on) and 0x0000 (off) are valid coil values.
        if (v != 0xFF00 && v != 0x0000) return exception(fc, kExIllegalValue);
        if (at > 255) return exception(fc, kExIllegalAddress);
        // write_fail is checked only after the request itself was found valid.
        if (writeFail_) return exception(fc, kExDeviceFailure);
        coils_[at] = v == 0xFF00;
        ++writes_;
        return pdu;
    }
    case 0x0F: {
        if (pdu.size() < 6) return exception(fc, kExIllegalValue);
        uint16_t first = be16(&pdu[1]), count = be16(&pdu[3]);
        // The byte count must equal (count + 7) / 8 and match the bytes present: 10 coils need 2
        // data bytes.
        if (count < 1 || count > 1968 || pdu[5] != (count + 7) / 8 || pdu.size() != size_t(6 + pdu[5]))
            return exception(fc, kExIllegalValue);
        if (first + count > 256) return exception(fc, kExIllegalAddress);
        if (writeFail_) return exception(fc, kExDeviceFailure);
        // Bits are unpacked least significant first, mirroring the read answer.
        for (int k = 0; k < count; ++k) coils_[first + k] = (pdu[6 + k / 8] >> (k % 8)) & 1;
        // Coil writes count once per request, while holding writes count once per register.
        ++writes_;
        return Bytes(pdu.begin(), pdu.begin() + 5);
    }
    default:
        // A frame of a function the device does not know comes back as it came
        // (the raw frames of a script).
        ++echoed_;
        return pdu;
    }
}

}  // namespace pdusim
