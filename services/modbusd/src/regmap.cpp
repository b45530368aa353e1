// The register map (regmap.h).
#include "regmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pdu/identity.h"
#include "pdu/files.h"
#include "timing.h"
#include "windows.h"

namespace modbusd {

namespace {

using modbus::EX_DEVICE_BUSY;
using modbus::EX_DEVICE_FAILURE;
using modbus::EX_ILLEGAL_ADDRESS;
using modbus::EX_ILLEGAL_VALUE;

// Only unit 1 has a coil base of its own; the other units start at 0, and coilUnit takes the first
// unit in order whose outlet range holds the whole request.
constexpr uint16_t kCoilBases[kRelaysMaxUnits] = {0, kCoilsUnit1Base, 0, 0, 0};
// Sizes in registers of the areas that start at kInfoBase, kMeteringBase, 0 (outlets) and
// kOnboardBase: a request may end exactly at base plus size.
constexpr uint16_t kInfoSize = 10;
constexpr uint16_t kMeteringSize = 58;
constexpr uint16_t kOutletsSize = 211;
constexpr uint16_t kOnboardSize = 4;
// Two inputs in each of the discrete-input and analog-input areas, looked up by index through
// their sensor URIs.
constexpr uint16_t kInputsCount = 2;

// Outlet register blocks: first offset of each block of 42 (and the gaps between).
constexpr uint16_t kOutletVoltage = 1;
// The four blocks sit 56 registers apart (1, 57, 113, 169), and the outlet area ends at 211, so
// the energy block is 169..210.
constexpr uint16_t kOutletCurrent = 57;
constexpr uint16_t kOutletPower = 113;
constexpr uint16_t kOutletEnergy = 169;

// Bits are packed low bit first: coil or input i is bit i % 8 of byte i / 8, so coil 10 is bit 2
// of byte 1.
bool getBit(const uint8_t* bits, int i) { return (bits[i / 8] >> (i % 8)) & 1; }
void setBit(uint8_t* bits, int i, bool on)
{
    // Only ever sets a bit; an off state leaves the byte as the buffer held it.
    if (on) bits[i / 8] |= (uint8_t)(1u << (i % 8));
}

// Energy is kept in units of 10 Wh and rounded: 12345 Wh gives 1234.5, which reads 1235; an
// invalid reading reads 0.
uint16_t energy(uint8_t valid, uint32_t wh) { return valid ? toRegister(wh / 10.0, true) : 0; }

// A measured value, or 0 where its source gives no reading (a lost bank
// meter, a lost module): the register's form of the -1 the other front ends
// show, as every negative value reads 0 here.
uint16_t measured(bool valid, double value) { return valid ? toRegister(value, true) : 0; }

// The whole metering area of a unit: a block read is a slice of it.
void meteringArea(const RelaysReportPdu& pdu, uint16_t (&area)[kMeteringSize])
{
    // Slots no phase or bank fills, and the gaps 36..47 and 51..56, read 0.
    std::fill_n(area, kMeteringSize, 0);
    // Phase ph's values sit at 1+ph (voltage ×10), 4+ph (current ×100), 7+ph (power ×10) and 48+ph
    // (energy), so 230.4 V reads 2304 and 1.25 A reads 125.
    area[0] = pdu.phaseNum;
    // The count is clamped to the report's array, so a larger phaseNum still reads as written in
    // area[0] but fills only kRelaysMaxPhases slots.
    const int phases = std::min<int>(pdu.phaseNum, kRelaysMaxPhases);
    for (int ph = 0; ph < phases; ++ph) {
        const RelaysReportPhase& p = pdu.phases[ph];
        const bool v = p.measureIsValid != 0;
        area[1 + ph] = measured(v, p.voltage * 10.0);
        area[4 + ph] = measured(v, p.current * 100.0);
        area[7 + ph] = measured(v, p.power * 10.0);
        area[48 + ph] = energy(p.energyIsValid, p.activeEnergy);
    }
    area[10] = measured(!pdu.totalPowerIsLost, pdu.pTotal * 10.0);
    area[11] = pdu.bankNum;
    const int banks = std::min<int>(pdu.bankNum, kRelaysMaxBanks);
    // Bank bk's voltage, current, power and energy are at 12+bk, 18+bk, 24+bk and 30+bk.
    for (int bk = 0; bk < banks; ++bk) {
        const RelaysReportBank& b = pdu.banks[bk];
        const bool v = b.measureIsValid != 0;
        area[12 + bk] = measured(v, b.voltage * 10.0);
        area[18 + bk] = measured(v, b.current * 100.0);
        area[24 + bk] = measured(v, b.power * 10.0);
        area[30 + bk] = energy(b.energyIsValid, b.activeEnergy);
    }
    area[57] = energy(pdu.energyIsValid, pdu.totalActiveEnergy);
}

// Outlet k's register in the block starting at `block`.
uint16_t outletRegister(const RelaysReportPdu& pdu, uint16_t block, int k)
{
    const RelaysReportLoad& l = pdu.loads[k];
    const bool answers = !l.isGone;
    // block is one of the four first offsets; any value other than voltage, current or power reads
    // as energy.
    switch (block) {
    case kOutletVoltage: {
        // The outlet's bank: from its phase and its place within the phase.
        const uint8_t bank = bankIndexFromPhase(l.phaseIdx, l.bankIdx, pdu.bankNum);
        // A bank index outside the report reads 0, even for an outlet that answers.
        if (bank >= pdu.bankNum || bank >= kRelaysMaxBanks) return 0;
        const RelaysReportBank& b = pdu.banks[bank];
        return measured(answers && b.measureIsValid, b.voltage * 10.0);
    }
    case kOutletCurrent: return measured(answers, l.current * 100.0);
    case kOutletPower: return measured(answers, l.power * 10.0);
    default: return energy(answers && l.energyIsValid, l.activeEnergy);
    }
}

}  // namespace

uint16_t toRegister(double value, bool round)
{
    double v = round ? std::round(value) : std::trunc(value);
    // Zero, negative values and NaN (which fails v > 0) all give 0.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFF;
    return (uint16_t)(uint32_t)v;
}

// ---------------------------------------------------------------------------
// Outside actions: the library's calls.

int MapActions::relaysLoadsSwitch(uint8_t unit, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                                  uint32_t arrivedMs)
{
    return pduRelaysLoadsSwitch(unit, first, count, states, waitMs, arrivedMs);
}

int MapActions::inputsConfigLoad(InputsConfig* config) { return ::inputsConfigLoad(config); }

int MapActions::inputsConfigSave(const InputsConfig* config) { return ::inputsConfigSave(config); }

void MapActions::hwRevision(char* buffer, size_t size)
{
    // On failure the text is empty, which readInfo takes as "not known yet" and asks again on the
    // next read.
    if (pduHwRevisionGet(buffer, size) != 0) buffer[0] = '\0';
}

void MapActions::swVersion(char* buffer, size_t size)
{
    if (pduSwVersionGet(buffer, size) != 0) buffer[0] = '\0';
}

// ---------------------------------------------------------------------------
// Coils.

int PduRegisterMap::coilUnit(uint16_t address, uint16_t quantity) const
{
    // Only units the report counts are tried, at most kRelaysMaxUnits.
    const int units = data_.relays.num < kRelaysMaxUnits ? data_.relays.num : kRelaysMaxUnits;
    for (int u = 0; u < units; ++u) {
        const uint16_t base = kCoilBases[u];
        // A count beyond the report's capacity serves only what the report holds.
        const uint32_t loads =
            data_.relays.pdu[u].loadNum < kRelaysMaxLoads ? data_.relays.pdu[u].loadNum : kRelaysMaxLoads;
        // Checking address >= base first keeps the unsigned end - base from wrapping. Example with
        // 24 outlets at base 0: address 20, quantity 4 ends at 24 and fits; quantity 5 ends at 25
        // and goes on to the next unit.
        if (address >= base && (uint32_t)address + quantity - base <= loads) return u;
    }
    return -1;
}

int PduRegisterMap::readCoils(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit)
{
    // Every map operation compares the unit id first and gives kUnitMismatch, not an exception,
    // for another unit.
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    const int u = coilUnit(address, quantity);
    if (u < 0) return EX_ILLEGAL_ADDRESS;
    const RelaysReportPdu& pdu = data_.relays.pdu[u];
    // coilUnit has already held address - base + quantity within the unit's outlets, so every
    // index here is in range.
    for (int i = 0; i < quantity; ++i) setBit(bits, i, pdu.loads[address - kCoilBases[u] + i].isOn != 0);
    return 0;
}

int PduRegisterMap::switchCoils(int unit, uint16_t first, uint16_t count, const uint8_t* states)
{
    // One request for the whole write: relayd saves every coil's outlet
    // before it accepts, and no other client's switch comes in between. A
    // write relayd does not accept in time is answered busy and is never
    // carried out (it expires in relayd's queue), so the master's next try
    // has the meaning it thinks. The wait counts from the request's arrival,
    // however many other masters' writes came before it.
    // An outlet nobody would switch (its module is lost) fails the write whole.
    const int rc =
        actions_.relaysLoadsSwitch((uint8_t)unit, (uint8_t)first, (uint8_t)count, states, kRelaysWaitMs, arrivedMs_);
    if (rc == kRelaysAccepted) return 0;
    if (rc == kRelaysBusy) return EX_DEVICE_BUSY;
    return EX_DEVICE_FAILURE;  // kRelaysLost, or relayd's queue cannot be reached
}

int PduRegisterMap::writeCoil(uint16_t address, bool on, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    const int u = coilUnit(address, 1);
    if (u < 0) return EX_ILLEGAL_ADDRESS;
    const uint8_t state = on ? 1 : 0;
    // The first outlet is the offset within its unit; switchCoils narrows it and the count to 8
    // bits for relayd.
    return switchCoils(u, (uint16_t)(address - kCoilBases[u]), 1, &state);
}

int PduRegisterMap::writeCoils(uint16_t address, uint16_t quantity, const uint8_t* bits, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    const int u = coilUnit(address, quantity);
    if (u < 0) return EX_ILLEGAL_ADDRESS;
    // A unit has at most kRelaysMaxLoads outlets: coilUnit holds the write to them.
    uint8_t states[kRelaysMaxLoads];
    // The request's packed bits are spread into one byte per outlet, 1 or 0, the form
    // relaysLoadsSwitch takes.
    for (int i = 0; i < quantity; ++i) states[i] = getBit(bits, i) ? 1 : 0;
    return switchCoils(u, (uint16_t)(address - kCoilBases[u]), quantity, states);
}

// ---------------------------------------------------------------------------
// Discrete inputs and input registers.

int PduRegisterMap::readDiscreteInputs(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    // The end check uses 32-bit arithmetic so address + quantity cannot wrap: from the base,
    // quantity 2 fits and quantity 3 gives illegal address.
    if (address < kDiscreteInputsBase || (uint32_t)address + quantity - kDiscreteInputsBase > kInputsCount)
        return EX_ILLEGAL_ADDRESS;
    const InputsReport& r = data_.inputs;
    for (int i = 0; i < quantity; ++i) {
        // An input index maps to its sensor URI, and the report is searched for that URI; an input
        // absent from the report reads off.
        const SensorUri uri = inputsDinUriGet(address - kDiscreteInputsBase + i);
        bool on = false;
        for (int k = 0; k < r.dinNumber && k < kInputsMaxDin; ++k) {
            if (r.dins[k].common.uri == uri) {
                // A humidity sensor on the input never reads on here; others read the first raw
                // byte of their value.
                on = r.dins[k].type != INPUT_DIN_TYPE_HTS1 && r.dins[k].value.raw[0] != 0;
                break;
            }
        }
        setBit(bits, i, on);
    }
    return 0;
}

int PduRegisterMap::readInputRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    const uint32_t end = (uint32_t)address + quantity;
    const RelaysReportPdu& pdu = data_.relays.pdu[0];
    // The areas are tried in this order, analog inputs, metering and outlets, and the start
    // address picks the first area that takes it; the end must then lie within that area.
    if (address >= kAnalogInputsBase && address <= kAnalogInputsBase + kInputsCount) {
        if (end - kAnalogInputsBase > kInputsCount) return EX_ILLEGAL_ADDRESS;
        const InputsReport& r = data_.inputs;
        for (int i = 0; i < quantity; ++i) {
            const SensorUri uri = inputsAinUriGet(address - kAnalogInputsBase + i);
            regs[i] = 0;
            for (int k = 0; k < r.ainNumber && k < kInputsMaxAin; ++k)
                if (r.ains[k].common.uri == uri) {
                    // Analog values are scaled by 100 and truncated: 12.345 reads 1234; an input
                    // absent from the report reads 0.
                    regs[i] = toRegister(r.ains[k].value * 100.0, false);
                    break;
                }
        }
        return 0;
    }
    if (address >= kMeteringBase && address < kMeteringBase + kMeteringSize + 1) {
        if (end - kMeteringBase > kMeteringSize) return EX_ILLEGAL_ADDRESS;
        uint16_t area[kMeteringSize];
        meteringArea(pdu, area);
        // The whole area is built from the report's unit 0 and the requested slice copied out, so
        // a read starting mid-area gets the same values as a read from its base.
        std::copy_n(area + (address - kMeteringBase), quantity, regs);
        return 0;
    }
    if (address < kOutletsSize + 1) {
        if (end > kOutletsSize) return EX_ILLEGAL_ADDRESS;
        std::fill_n(regs, quantity, 0);
        // Register 0 of the outlet area is the unit's outlet count.
        if (address == 0) regs[0] = pdu.loadNum;
        // Only the outlets the report holds have values in each block; the
        // rest of the area reads 0.
        const int loads = std::min<int>(pdu.loadNum, kRelaysMaxLoads);
        for (const uint16_t first : {kOutletVoltage, kOutletCurrent, kOutletPower, kOutletEnergy}) {
            // Each block is clipped to the requested range and to the outlets the report holds.
            // Example: address 50, quantity 20 (end 70), 24 outlets: the voltage block 1..24 gives
            // nothing, the current block fills regs[7..19] with outlets 0..12.
            const int to = std::min<int>((int)end, first + loads);
            for (int o = std::max<int>(address, first); o < to; ++o)
                regs[o - address] = outletRegister(pdu, first, o - first);
        }
        return 0;
    }
    return EX_ILLEGAL_ADDRESS;
}

// ---------------------------------------------------------------------------
// Holding registers.

int PduRegisterMap::readInfo(uint16_t offset, uint16_t* value)
{
    char text[17] = {};
    switch (offset) {
    case 0:
        // The revision is parsed once and cached; hwKnown_ stays false while the text is empty, so
        // a failed lookup is tried again. The buffer starts zeroed, so text[3] is defined even
        // then.
        if (!hwKnown_) {
            actions_.hwRevision(text, 11);
            uint16_t a = 0;
            // A text whose fourth character is '2' is parsed as "GEN2v" and a number, any other as
            // "GEN3v" and a number; a text that does not match reads 0.
            if (std::sscanf(text, text[3] == '2' ? "GEN2v%hu" : "GEN3v%hu", &a) != 1) a = 0;
            generation_ = a;
            hwKnown_ = text[0] != '\0';
        }
        *value = generation_;
        return 0;
    case 1:
    case 2:
    case 3:
        if (!swKnown_) {
            actions_.swVersion(text, 16);
            uint16_t v[3] = {};
            // Parts not matched stay 0: "3.1.7" gives offsets 1, 2, 3 as 3, 1, 7, and "3.1" gives
            // 3, 1, 0.
            if (std::sscanf(text, "%hu.%hu.%hu", &v[0], &v[1], &v[2]) < 1) v[0] = 0;
            std::memcpy(version_, v, sizeof v);
            swKnown_ = text[0] != '\0';
        }
        *value = version_[offset - 1];
        return 0;
    case 4:
    case 5: {
        const char* name = data_.relays.pdu[0].name;
        // The first four characters of unit 0's name are packed two per register, high byte first:
        // "ABC" gives 0x4142 and 0x4300.
        const int i = (offset - 4) * 2;
        const uint8_t hi = (uint8_t)name[i];
        // A NUL in the high byte forces the low byte to 0, so nothing past the terminator is read.
        const uint8_t lo = hi ? (uint8_t)name[i + 1] : 0;
        *value = (uint16_t)(hi << 8 | lo);
        return 0;
    }
    case 6: *value = (uint16_t)data_.guard.status; return 0;
    case 7: *value = data_.guard.alarmIsOn ? 1 : 0; return 0;
    case 8: *value = data_.guardConfig.enable; return 0;
    // Any other offset in the area reads as illegal address.
    default: return EX_ILLEGAL_ADDRESS;
    }
}

int PduRegisterMap::readOnboard(uint16_t offset, uint16_t* value)
{
    const InputsReport& r = data_.inputs;
    const InputsConfig& s = data_.inputsConfig;
    switch (offset) {
    case 0:
        *value = 0;
        // Offset 0 is the report's hit flag of the first hit detector; with none it reads 0.
        for (int k = 0; k < r.obNumber && k < kInputsMaxOnboard; ++k)
            if (r.onboards[k].type == INPUT_OB_TYPE_HIT_DETECTOR) {
                *value = r.onboards[k].hitDetected ? 1 : 0;
                break;
            }
        return 0;
    case 1:
    case 2:
        for (int k = 0; k < s.obNumber && k < kInputsMaxOnboard; ++k)
            if (s.onboards[k].type == INPUT_OB_TYPE_HIT_DETECTOR) {
                *value = offset == 1 ? s.onboards[k].hit.impactDuration : s.onboards[k].hit.impactStrength;
                return 0;
            }
        // Without a hit detector in the configuration, its settings read as illegal value rather
        // than 0.
        return EX_ILLEGAL_VALUE;
    default: return EX_ILLEGAL_ADDRESS;
    }
}

int PduRegisterMap::readHoldingRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    // fill reads register by register from the start offset; a read running past the area's end
    // gives illegal address, so no read spans two areas, and the first non-zero answer ends the
    // read.
    auto fill = [&](uint16_t base, uint16_t size, auto&& read) -> int {
        for (int i = 0; i < quantity; ++i) {
            const uint32_t o = (uint32_t)address - base + i;
            if (o >= size) return EX_ILLEGAL_ADDRESS;
            const int rc = read((uint16_t)o, &regs[i]);
            if (rc != 0) return rc;
        }
        return 0;
    };
    // The areas are tried in order: info, onboard, then each device window.
    if (address >= kInfoBase && address < kInfoBase + kInfoSize)
        return fill(kInfoBase, kInfoSize, [&](uint16_t o, uint16_t* v) { return readInfo(o, v); });
    if (address >= kOnboardBase && address < kOnboardBase + kOnboardSize)
        return fill(kOnboardBase, kOnboardSize, [&](uint16_t o, uint16_t* v) { return readOnboard(o, v); });
    for (int w = 0; w < WINDOW_COUNT; ++w) {
        if (address >= kWindowBases[w] && address < kWindowBases[w] + kWindowSizes[w])
            return fill(kWindowBases[w], kWindowSizes[w], [&](uint16_t o, uint16_t* v) { return readWindow(w, o, v); });
    }
    return EX_ILLEGAL_ADDRESS;
}

int PduRegisterMap::writeRegister(uint16_t address, uint16_t value, uint8_t unit)
{
    if (unit != data_.unitID) return modbus::kUnitMismatch;
    if (address >= kOnboardBase && address < kOnboardBase + kOnboardSize) {
        const uint16_t o = address - kOnboardBase;
        // Only the impact duration and strength are writable; offsets 0 and 3 give illegal
        // address.
        if (o != 1 && o != 2) return EX_ILLEGAL_ADDRESS;
        return inputsChange([&](InputsConfig& s) {
            HitDetectorSettings& hit = s.onboards[0].hit;
            (o == 1 ? hit.impactDuration : hit.impactStrength) = (uint8_t)value;
            return 0;
        });
    }
    for (int w = 0; w < WINDOW_COUNT; ++w)
        if (address >= kWindowBases[w] && address < kWindowBases[w] + kWindowSizes[w])
            return writeWindow(w, address - kWindowBases[w], value);
    return EX_ILLEGAL_ADDRESS;
}

// ---------------------------------------------------------------------------
// Device windows.

int PduRegisterMap::readWindow(int window, uint16_t offset, uint16_t* value)
{
    // Offset 0 of every window is its selection register, kept per window in selection_; every
    // other offset is read through the current selection.
    if (offset == 0) {
        *value = (uint16_t)selection_[window];
        return 0;
    }
    if (window == WINDOW_HTS1) return readHts1(offset, value);
    if (!windows_) return EX_ILLEGAL_VALUE;
    return windows_->read(window, selection_[window], offset, value);
}

int PduRegisterMap::writeWindow(int window, uint16_t offset, uint16_t value)
{
    if (offset == 0) {
        // Any value is stored; it is judged only when an offset beyond 0 is read or written.
        selection_[window] = value;
        return 0;
    }
    if (window == WINDOW_HTS1) return writeHts1(offset, value);
    if (!windows_) return EX_ILLEGAL_VALUE;
    return windows_->write(window, selection_[window], offset, value);
}

// The selected digital input, when it is a humidity sensor (its thresholds
// are the ten values of the window).
InputDinSettings* PduRegisterMap::hts1Selected()
{
    // The selection is a 1-based digital input number, valid from 1 up to the configured count and
    // the settings array's size.
    const int n = selection_[WINDOW_HTS1];
    const InputsConfig& s = data_.inputsConfig;
    if (n < 1 || n > s.dinNumber || n > kInputsSettingsMaxDin) return nullptr;
    InputDinSettings* din = &data_.inputsConfig.dins[n - 1];
    return din->type == INPUT_DIN_TYPE_HTS1 ? din : nullptr;
}

const InputsReportDin* PduRegisterMap::hts1Report(int number) const
{
    // number is 1-based while the URI lookup takes an index, hence number - 1.
    const SensorUri uri = inputsDinUriGet(number - 1);
    for (int k = 0; k < data_.inputs.dinNumber && k < kInputsMaxDin; ++k)
        if (data_.inputs.dins[k].common.uri == uri) return &data_.inputs.dins[k];
    return nullptr;
}

int PduRegisterMap::readHts1(uint16_t offset, uint16_t* value)
{
    InputDinSettings* s = hts1Selected();
    if (!s) return EX_ILLEGAL_VALUE;
    const InputsReportDin* r = hts1Report(selection_[WINDOW_HTS1]);
    if (!r) return EX_ILLEGAL_VALUE;
    if (offset == 1 || offset == 2) {
        // A sensor that does not answer has no reading, as one missing from the report.
        if (!dinReportHasReading(r)) return EX_ILLEGAL_VALUE;
        *value = toRegister((offset == 1 ? r->value.hts1.temperature : r->value.hts1.humidity) * 10.0, false);
        return 0;
    }
    if (offset >= 3 && offset <= 12) {
        float f;
        // Offsets 3..12 are ten floats of four bytes each in the settings' tail: offset 5 is bytes
        // 8..11.
        std::memcpy(&f, s->tail.raw + 4 * (offset - 3), sizeof f);
        *value = toRegister(f * 10.0, false);
        return 0;
    }
    return EX_ILLEGAL_ADDRESS;
}

int PduRegisterMap::writeHts1(uint16_t offset, uint16_t value)
{
    // Checked before the settings lock so a bad selection answers at once; checked again inside
    // the change because inputsChange has reloaded the configuration it is judged against.
    if (!hts1Selected()) return EX_ILLEGAL_VALUE;
    if (offset < 3 || offset > 12) return EX_ILLEGAL_ADDRESS;
    return inputsChange([&](InputsConfig&) {
        InputDinSettings* s = hts1Selected();
        if (!s) return (int)EX_ILLEGAL_VALUE;
        // The register holds tenths: 235 is stored as 23.5.
        const float f = (float)(value / 10.0);
        std::memcpy(s->tail.raw + 4 * (offset - 3), &f, sizeof f);
        return 0;
    });
}

int PduRegisterMap::inputsChange(const std::function<int(InputsConfig&)>& change)
{
    // The settings file is changed under its change lock; without the lock nothing is changed and
    // the answer is device failure.
    SettingsChangeLock lock(PDU_INPUTS_CONFIG_PATH);
    if (!lock.held()) return EX_DEVICE_FAILURE;
    InputsConfig& s = data_.inputsConfig;
    // A missing file reads as the defaults, which the change then starts from.
    const int loaded = actions_.inputsConfigLoad(&s);
    if (loaded != 0 && (loaded != PDU_FILE_IO_ERROR || pdu_file_exist(PDU_INPUTS_CONFIG_PATH)))
        return EX_DEVICE_FAILURE;
    // A change that answers an exception is not saved; the copy it may have edited keeps its edits
    // until the next reload.
    if (const int rc = change(s)) return rc;
    return actions_.inputsConfigSave(&s) == 0 ? 0 : EX_DEVICE_FAILURE;
}

}  // namespace modbusd
