/*
 * Turns the raw channel readings of a unit's modules into bank, phase and load figures, alarm
 * levels and outlet indication, and keeps energy totals across module counter resets.
 * driversSelect picks four strategy functions from the model name, the unit's ID, its flags and
 * its bank count, and stores them in the CpduRecord: bank figures, breaker state, load-to-bank
 * mapping and phase figures. banksCompute and phaseMeasureGet call through these functions, so
 * driversSelect must run first. Each meteringCycle polls the modules, computes banks with
 * threshold events and traps, refreshes indication values, adds back any counter that ran back,
 * and calls energyFold when the save interval has elapsed or a counter ran back. energyFold moves
 * what was counted into the saved bases and resets the module counters, and bank and phase
 * energies are reported as reading plus base.
 */
#include "metering.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "bus.h"
#include "loads.h"
#include "mdu.h"
#include "modules.h"
#include "pdu/log.h"
#include "pdu/trap.h"
#include "timing.h"

namespace relayd {

namespace {

// Main-unit model that gets per-module channel sums and phases from the on-board meter, compared
// over the whole model field.
constexpr const char* kSpecialModel = "V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN";

void bankStore(CpduRecord* u, int b, const ChannelMeasure& ch, bool energyValid)
{
    BankState& bank = u->banks[b];
    bank.valid = 1;
    // Voltage, current and active power are scaled by the bank's calibration gains, while reactive
    // and apparent power are not. A voltage of 25 V or less, or NaN, reads as 0. Energies add the
    // saved base, so a reading of 300 with a base of 12000 reports 12300.
    bank.voltage = ch.voltage * u->bankGains[b].voltageGain;
    if (!(bank.voltage > 25.0f)) bank.voltage = 0;
    bank.current = ch.current * u->bankGains[b].currentGain;
    bank.power = ch.power * u->bankGains[b].powerGain;
    bank.reactivePower = ch.reactivePower;
    bank.apparentPower = ch.apparentPower;
    bank.energyValid = energyValid ? 1 : 0;
    bank.activeEnergy = ch.activeEnergy + u->energyBase.bankActive[b];
    bank.reactiveEnergy = ch.reactiveEnergy + u->energyBase.bankReactive[b];
    bank.apparentEnergy = ch.apparentEnergy + u->energyBase.bankApparent[b];
    bank.timestamp = (int32_t)ch.timestamp;
}

BusModule* firstOfKind(CpduRecord* u, ModuleKind kind)
{
    for (uint32_t i = 0; i < u->moduleNum && i < (uint32_t)kMaxModules; ++i)
        if (u->modules[i].kind == kind) return &u->modules[i];
    return nullptr;
}

BusModule* firstBankMeter(CpduRecord* u)
{
    for (uint32_t i = 0; i < u->moduleNum && i < (uint32_t)kMaxModules; ++i)
        if (u->modules[i].kind == MODULE_MDU && u->modules[i].bankMeter) return &u->modules[i];
    return nullptr;
}

// Bank b of a six-bank unit reads channel kSixBankOrder[b], so banks 0 and 1, which phaseFromBanks
// adds into phase 0, come from channels 0 and 3.
constexpr int kSixBankOrder[6] = {0, 3, 1, 4, 2, 5};

// Stores bank b from channel ch of meter m. The bank has no value without a
// meter or when the bank's own channel position is beyond the meter's; an
// offline meter leaves the energies valid.
void bankFromMeterChannel(CpduRecord* u, int b, BusModule* m, int checked, int ch, bool energy)
{
    // checked is the bank's own position, kept apart from ch, which may be reordered.
    if (m == nullptr || checked >= m->channelNum) {
        u->banks[b].valid = 0;
        u->banks[b].energyValid = 0;
        return;
    }
    if (!m->online) {
        u->banks[b].valid = 0;
        return;
    }
    bankStore(u, b, moduleChannelMeasure(m, ch), energy);
}

void bankFromBankMeter(CpduRecord* u, int b)
{
    if (b > 5) return;
    BusModule* m = firstBankMeter(u);
    // Channels are reordered only on a sub-unit (cpduId not 0) with six banks and flag 0x80.
    // Energies count as valid on the main unit when the meter supports energy reset, and on a
    // sub-unit when flag 0x80 is set.
    int ch = (u->cpduId != 0 && u->bankNum() == 6 && (u->modelFlags() & 0x80)) ? kSixBankOrder[b] : b;
    bool energy = m != nullptr && (u->cpduId == 0 ? moduleEnergyResetSupported(m) : (u->modelFlags() & 0x80) != 0);
    bankFromMeterChannel(u, b, m, b, ch, energy);
}

void bankFromMeterPairs(CpduRecord* u, int b)
{
    if (b > 5) return;
    BusModule* m = nullptr;
    for (uint32_t i = 0; i < u->moduleNum && i < (uint32_t)kMaxModules; ++i) {
        BusModule& c = u->modules[i];
        // Each meter serves two banks: bank b uses the meter at baseAddress + b/2, channel b%2.
        // Bank 3, for example, reads channel 1 of the meter at baseAddress + 1.
        if (c.kind == MODULE_MDU && c.bankMeter && c.address - u->baseAddress == b / 2) {
            m = &c;
            break;
        }
    }
    // Energies count as valid only on the main unit.
    bool energy = m != nullptr && u->cpduId == 0 && moduleEnergyResetSupported(m);
    bankFromMeterChannel(u, b, m, b % 2, b % 2, energy);
}

void bankFromEnergyMeter(CpduRecord* u, int b)
{
    if (b > 5) return;
    BusModule* m = firstOfKind(u, MODULE_ONBOARD_METER);
    // Without the meter, or past its channel count, the bank is lost and its energyValid stays as
    // it was. The on-board meter's energies always count as valid.
    if (m == nullptr) {
        u->banks[b].valid = 0;
        return;
    }
    int ch = u->bankNum() == 6 ? kSixBankOrder[b] : b;
    if (ch >= m->channelNum) {
        u->banks[b].valid = 0;
        return;
    }
    bankStore(u, b, moduleChannelMeasure(m, ch), true);
}

void bankStateAlways0(CpduRecord* u, int b) { u->banks[b].breakerState = 0; }

void bankOutputsClear(BankState& bank)
{
    bank.current = bank.voltage = bank.power = bank.reactivePower = bank.apparentPower = 0;
}

// The board's breaker detectors: a trip is reported after three inactive
// answers in a row.
void bankStateBoardBreaker(CpduRecord* u, int b)
{
    BankState& bank = u->banks[b];
    // At 160 V or less the breaker state is 0 and the count is reset. With the detector inactive,
    // the count goes 0, 1, 2 over two answers while the state stays 1; the third answer marks the
    // trip and clears the outputs. The count is not reset on a trip, so each further inactive
    // answer keeps the bank tripped until an active answer comes.
    if (!(bank.voltage > 160.0f)) {
        bank.breakerState = 0;
        bank.breakerCount = 0;
    } else if (bus().bankActive(b) == 1) {
        bank.breakerState = 1;
        bank.breakerCount = 0;
    } else if (bank.breakerCount < 2) {
        bank.breakerState = 1;
        ++bank.breakerCount;
    } else {
        bank.breakerState = 2;
        bankOutputsClear(bank);
    }
}
void bankStateAlways3(CpduRecord* u, int b) { u->banks[b].breakerState = 3; }

void bankStateVoltageCheck(CpduRecord* u, int b)
{
    // The module checked sits at baseAddress + b on the main unit and baseAddress + b + 1 on a
    // sub-unit, and the last match in the list wins. With no such module, or with one offline, the
    // previous state stays.
    int offset = u->cpduId == 0 ? b : b + 1;
    BusModule* m = nullptr;
    for (uint32_t i = 0; i < u->moduleNum && i < (uint32_t)kMaxModules; ++i)
        if (u->modules[i].kind == MODULE_MDU && u->modules[i].address - u->baseAddress == offset) m = &u->modules[i];
    if (m == nullptr || !m->online) return;
    BankState& bank = u->banks[b];
    if (!(bank.voltage > 160.0f)) {
        bank.breakerState = 0;
    } else if (m->channels[0].voltage < 160.0f) {
        bank.breakerState = 2;
        bankOutputsClear(bank);
    } else {
        bank.breakerState = 1;
    }
}

void banksByLoadOrder(CpduRecord* u)
{
    uint32_t n = u->loadNum;
    // Loads are split by index into equal runs: 12 loads on 3 banks put loads 0-3 on bank 0, 4-7
    // on bank 1 and 8-11 on bank 2. On 6 banks load k goes to bank i when n*i/6 <= k < n*(i+1)/6,
    // so with 7 loads, loads 5 and 6 both go to bank 5. Other bank counts leave bankIndex
    // unchanged.
    for (uint32_t k = 0; k < n && k < (uint32_t)kMaxLoads; ++k) {
        uint8_t bank;
        switch (u->bankNum()) {
        case 1: bank = 0; break;
        case 2: bank = k < n / 2 ? 0 : 1; break;
        case 3: bank = k < n / 3 ? 0 : k < 2 * n / 3 ? 1 : 2; break;
        case 6:
            bank = 0;
            for (uint8_t i = 0; i < 6; ++i)
                if (n * i / 6 <= k && k < n * (i + 1) / 6) bank = i;
            break;
        default: continue;
        }
        u->loads[k].bankIndex = bank;
    }
}

void banksByModule(CpduRecord* u)
{
    uint8_t table[kMaxModules] = {};
    // The meters without relays at the head of the list (the internal transfer
    // switch, then the on-board meter) take no place in the numbering: with
    // only the first one skipped, a switch would push every module of a
    // 2-bank unit onto bank 2.
    int m = (int)u->moduleNum;
    int skip = 0;
    while (skip < m && skip < kMaxModules && u->modules[skip].bankMeter && moduleRelayCount(&u->modules[skip]) == 0)
        ++skip;
    m -= skip;
    // After the skip, the m remaining modules are split in list order. On 2 banks the first m/2 go
    // to bank 0, so 5 modules give 0,0,1,1,1; on 3 banks they split in thirds; on 6 banks module i
    // is bank i. Skipped modules, and every module under other bank counts, stay on bank 0.
    for (int i = 0; i < m && i + skip < kMaxModules; ++i) {
        uint8_t bank = 0;
        switch (u->bankNum()) {
        case 6: bank = (uint8_t)i; break;
        case 2: bank = i >= m / 2 ? 1 : 0; break;
        case 3: bank = i >= 2 * m / 3 ? 2 : i >= m / 3 ? 1 : 0; break;
        default: break;
        }
        table[i + skip] = bank;
    }
    // Loads follow their module's bank, and a moduleIdx out of range leaves the load unchanged.
    for (uint32_t k = 0; k < u->loadNum && k < (uint32_t)kMaxLoads; ++k)
        if (u->loads[k].moduleIdx < kMaxModules) u->loads[k].bankIndex = table[u->loads[k].moduleIdx];
}

// A phase built from a bank whose meter is lost is lost too, its energies
// with it: the report shows none of a lost bank's figures.
void phaseFromBank(PhaseMeasure* out, const BankState& b)
{
    out->valid = b.valid;
    out->current = b.current;
    out->voltage = b.voltage;
    out->power = b.power;
    out->reactivePower = b.reactivePower;
    out->apparentPower = b.apparentPower;
    out->energyValid = b.valid && b.energyValid;
    out->activeEnergy = b.activeEnergy;
    out->reactiveEnergy = b.reactiveEnergy;
    out->apparentEnergy = b.apparentEnergy;
    out->timestamp = b.timestamp;
}

void phaseFromTwoBanks(PhaseMeasure* out, const BankState& a, const BankState& b)
{
    // Both banks must be valid. Voltage is the mean of the banks above 25 V, or the one bank that
    // is, or 0: 230 and 10 give 230, while 228 and 232 give 230 as well. The timestamp comes from
    // the first bank.
    out->valid = a.valid && b.valid;
    out->current = a.current + b.current;
    out->power = a.power + b.power;
    out->reactivePower = a.reactivePower + b.reactivePower;
    out->apparentPower = a.apparentPower + b.apparentPower;
    out->activeEnergy = a.activeEnergy + b.activeEnergy;
    out->reactiveEnergy = a.reactiveEnergy + b.reactiveEnergy;
    out->apparentEnergy = a.apparentEnergy + b.apparentEnergy;
    bool va = a.voltage > 25.0f, vb = b.voltage > 25.0f;
    out->voltage = va && vb ? (a.voltage + b.voltage) / 2 : va ? a.voltage : vb ? b.voltage : 0;
    out->energyValid = out->valid && a.energyValid && b.energyValid;
    out->timestamp = a.timestamp;
}

void phaseFromBanks(PhaseMeasure* out, CpduRecord* u, int p)
{
    std::memset(out, 0, sizeof *out);
    // With one bank every phase reports bank 0, and with two every phase reports their sum. Three
    // banks map one to one and six map in pairs 2p and 2p+1, with phases 3 and above left at zero.
    switch (u->bankNum()) {
    case 1: phaseFromBank(out, u->banks[0]); break;
    case 2: phaseFromTwoBanks(out, u->banks[0], u->banks[1]); break;
    case 3:
        if (p < 3) phaseFromBank(out, u->banks[p]);
        break;
    case 6:
        if (p < 3) phaseFromTwoBanks(out, u->banks[2 * p], u->banks[2 * p + 1]);
        break;
    default: break;
    }
}

void phaseFromEnergyMeter(PhaseMeasure* out, CpduRecord* u, int p)
{
    std::memset(out, 0, sizeof *out);
    BusModule* m = firstOfKind(u, MODULE_ONBOARD_METER);
    // Figures come straight from on-board channel p, with no gains and no online check. Energies
    // add the phase bases, which energyFold sets only for the named model.
    if (m == nullptr || p >= m->channelNum) return;
    const ChannelMeasure& ch = m->channels[p];
    out->valid = 1;
    out->current = ch.current;
    out->voltage = ch.voltage;
    out->power = ch.power;
    out->reactivePower = ch.reactivePower;
    out->apparentPower = ch.apparentPower;
    out->energyValid = 1;
    out->activeEnergy = ch.activeEnergy + u->energyBase.phaseActive[p];
    out->reactiveEnergy = ch.reactiveEnergy + u->energyBase.phaseReactive[p];
    out->apparentEnergy = ch.apparentEnergy + u->energyBase.phaseApparent[p];
    out->timestamp = (int32_t)ch.timestamp;
}

void bankFromChannelSums(CpduRecord* u, int b)
{
    if (b > 5) return;
    // Sums the MDU at baseAddress + b. Voltage comes from phase b/2 of the on-board meter, only
    // currents above 0.1 A and powers above 0.02 are added, and every channel's active energy is
    // added.
    BusModule* m = nullptr;
    for (uint32_t i = 0; i < u->moduleNum && i < (uint32_t)kMaxModules; ++i)
        if (u->modules[i].kind == MODULE_MDU && u->modules[i].address - u->baseAddress == b) m = &u->modules[i];
    if (m == nullptr || !m->online) {
        u->banks[b].valid = 0;
        return;
    }
    PhaseMeasure ph{};
    phaseFromEnergyMeter(&ph, u, b / 2);
    ChannelMeasure sum{};
    sum.voltage = ph.voltage;
    for (int c = 0; c < m->channelNum; ++c) {
        if (m->channels[c].current > 0.1f) sum.current += m->channels[c].current;
        if (m->channels[c].power > 0.02f) sum.power += m->channels[c].power;
        sum.activeEnergy += m->channels[c].activeEnergy;
    }
    sum.timestamp = m->channels[0].timestamp;
    // Gains and base as every bank store; reactive and apparent values stay 0.
    bankStore(u, b, sum, moduleEnergyResetSupported(m));
}

}  // namespace

void driversSelect(CpduRecord* u)
{
    // On the main unit, the named model uses summed channels and on-board phases. Other main-unit
    // models take banks from the on-board meter and loads by module, with the breaker check chosen
    // by flags: state 3 without breakers, the voltage check with flag 0x08, the board detectors
    // only on six banks without 0x08, and state 0 otherwise. Sub-units take banks from bank
    // meters, using pairs of meters on six banks without 0x80, and map loads by order.
    uint8_t flags = u->modelFlags();
    if (u->cpduId == 0) {
        if (std::strncmp(u->model, kSpecialModel, sizeof u->model) == 0) {
            u->bankGet = bankFromChannelSums;
            u->bankStateGet = bankStateVoltageCheck;
            u->loadBanksAssign = banksByLoadOrder;
            u->phaseGet = phaseFromEnergyMeter;
            return;
        }
        u->bankGet = bankFromEnergyMeter;
        if (!u->hasBreakers())
            u->bankStateGet = bankStateAlways3;
        else if (u->bankNum() != 6 || (flags & 0x08))
            u->bankStateGet = (flags & 0x08) ? bankStateVoltageCheck : bankStateAlways0;
        else
            u->bankStateGet = bankStateBoardBreaker;
        u->loadBanksAssign = banksByModule;
        u->phaseGet = phaseFromBanks;
        return;
    }
    if (flags & 0x80) {
        u->bankGet = bankFromBankMeter;
        u->bankStateGet = (flags & 0x08) ? bankStateVoltageCheck
            : u->hasBreakers()           ? bankStateAlways0
                                         : bankStateAlways3;
    } else {
        u->bankGet = u->bankNum() == 6 ? bankFromMeterPairs : bankFromBankMeter;
        u->bankStateGet = u->hasBreakers() ? bankStateAlways0 : bankStateAlways3;
    }
    u->loadBanksAssign = banksByLoadOrder;
    u->phaseGet = phaseFromBanks;
}

PhaseMeasure phaseMeasureGet(CpduRecord* unit, int phase)
{
    PhaseMeasure out{};
    // Without a selected phase function the phase is all zero.
    if (unit->phaseGet) unit->phaseGet(&out, unit, phase);
    return out;
}

uint32_t energyBaseOfLoad(const CpduRecord* unit, int load)
{
    // Loads outside 0 to kMaxLoads-1 report a base of 0.
    return (load >= 0 && load < kMaxLoads) ? unit->energyBase.loadActive[load] : 0;
}

uint32_t bankThresholdCheck(const LedLevel& lv, uint32_t previous, float i, float u, int bank, char* msg, size_t size)
{
    // Returns 2 for critical, 1 for warning and 0 for normal, with hysteresis. A level holds while
    // the current stays within 0.8 A under its limit: with critical at 16 A and previous 2, 15.5 A
    // keeps 2 with an empty message, while 15.1 A falls through. Voltage outside [u_min, u_max]
    // gives 1, and after any alarm a voltage within 11.5 V of either limit keeps 1 (u_min 200 and
    // 205 V, for example). An empty message tells banksCompute to raise no event.
    msg[0] = '\0';
    if (i > lv.i_critical) {
        std::snprintf(msg, size, "channel: %d. Critical current value exceeded: %.2fA. Threshold: %.2fA", bank + 1, i,
                      lv.i_critical);
        return 2;
    }
    if (previous == 2 && i > lv.i_critical - 0.8f) return previous;
    if (i > lv.i_warning) {
        std::snprintf(msg, size, "channel: %d. Warning! Current value exceeded: %.2fA. Threshold: %.2fA", bank + 1, i,
                      lv.i_warning);
        return 1;
    }
    if (previous == 1 && i > lv.i_warning - 0.8f) return previous;
    if (u < lv.u_min || u > lv.u_max) {
        std::snprintf(msg, size, "channel: %d. Voltage is out of range: %.2fV. Range: [%.2f,%.2f]V", bank + 1, u,
                      lv.u_min, lv.u_max);
        return 1;
    }
    if ((previous == 1 || previous == 2) && (u < lv.u_min + 11.5f || u > lv.u_max - 11.5f)) return 1;
    std::snprintf(msg, size, "channel: %d. Parameters are normal: I - %.2fA, U - %.2fV", bank + 1, i, u);
    return 0;
}

void banksCompute(CpduRecord* u)
{
    // Without both selected functions the call only logs and returns.
    if (u->bankGet == nullptr || u->bankStateGet == nullptr) {
        syslog(LOG_ERR, "CPDU%d driver functions is NULL!", u->cpduId);
        return;
    }
    // Totals and the lost count are rebuilt on each call from the valid banks only.
    u->totalPower = u->totalReactivePower = u->totalApparentPower = 0;
    u->banksLost = 0;
    for (int b = 0; b < u->bankNum() && b < kMaxBanks; ++b) {
        u->bankGet(u, b);
        BankState& bank = u->banks[b];
        if (!bank.valid) {
            // A bank whose meter is lost has no figures: none is kept, added
            // to the totals or checked (the breaker checks read its voltage
            // too). Its alarm level stays, so its return raises only a real
            // change.
            bankOutputsClear(bank);
            ++u->banksLost;
            continue;
        }
        // The breaker check runs before the threshold check, so a bank it cleared reaches the
        // levels with 0 A and 0 V, which falls outside any range whose u_min is positive.
        u->bankStateGet(u, b);
        u->totalPower += bank.power;
        u->totalReactivePower += bank.reactivePower;
        u->totalApparentPower += bank.apparentPower;
        char msg[160];
        uint32_t previous = bank.status;
        bank.status = bankThresholdCheck(u->ledLevels[b], previous, bank.current, bank.voltage, b, msg, sizeof msg);
        // An event and a trap go out only for a changed level that has text. The trap index is b
        // on the main unit and b + 256 * cpduId on a sub-unit, so bank 1 of sub-unit 2 sends 513.
        if (bank.status != previous && msg[0]) {
            char text[192];
            if (u->cpduId == 0) {
                syslog(LOG_INFO, "%s PDU %s", PDU_EVENT_MARK, msg);
                std::snprintf(text, sizeof text, "PDU %s", msg);
                trapSend(TRAP_PDU_BANK, (uint32_t)b, text);
            } else {
                syslog(LOG_INFO, "%s CPDU%u %s", PDU_EVENT_MARK, u->cpduId, msg);
                std::snprintf(text, sizeof text, "CPDU%u %s", u->cpduId, msg);
                trapSend(TRAP_CPDU_BANK, (uint32_t)(b + 256 * u->cpduId), text);
            }
        }
    }
}

void indicationUpdate(CpduRecord* u)
{
    // Only models with flag 0x02 or 0x10 drive indication.
    if (!(u->modelFlags() & (0x02 | 0x10))) return;
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
        BusModule* m = &u->modules[mi];
        if (m->kind != MODULE_MDU) continue;
        int outlets = m->relayNum ? m->relayNum : m->channelNum;
        int first = m->bankMeter ? 0 : moduleFirstLoadIndex(u, m);
        if (!m->bankMeter && first < 0) continue;
        for (int j = 0; j < outlets && j < kMduMaxRelays; ++j) {
            int bank;
            // Outlet j of a bank meter maps to bank j + 2 * (address - baseAddress) on a sub-unit
            // and to j + 2 * address - 2 on the main unit, so outlet 1 of the meter at address 2
            // is bank 3. Other modules use the bank of the load behind each outlet, or bank 0
            // beyond loadNum.
            if (m->bankMeter)
                bank = u->cpduId != 0 ? j + 2 * (m->address - u->baseAddress) : j + 2 * m->address - 2;
            else
                bank = (first + j) < (int)u->loadNum ? u->loads[first + j].bankIndex : 0;
            m->outletIndication[j].bankStatus = (bank >= 0 && bank < kMaxBanks) ? u->banks[bank].status : 0;
            // Modules without relays show every outlet as on.
            m->outletIndication[j].relayOn = m->relayNum == 0 ? 1 : m->relays[j].state;
        }
    }
}

void moduleIndicationInit(CpduRecord* u)
{
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
        BusModule* m = &u->modules[mi];
        // The indication mode is set from the model flags before moduleInit runs for the module.
        if (m->kind == MODULE_MDU) m->indicationOn = (u->modelFlags() & (0x02 | 0x10)) ? 1 : 0;
        moduleInit(m);
    }
}

namespace {

constexpr int kSnapshotChannels = kMaxModules * kMduMaxChannels;

// Energies of every bank, phase and load as reported (readings plus bases).
struct EnergyTotals {
    // Banks lost in a read keep their old base in the fold.
    bool bankValid[kMaxBanks];
    // Per bank, and per phase below: active, reactive and apparent, in that order.
    uint32_t bank[kMaxBanks][3];
    uint32_t phase[3][3];
    uint32_t load[kMaxLoads];
};

void totalsRead(CpduRecord* u, EnergyTotals* t)
{
    std::memset(t, 0, sizeof *t);
    for (int b = 0; b < u->bankNum() && b < kMaxBanks; ++b) {
        if (u->bankGet == nullptr) break;
        // Each bank is invalidated before its bankGet, so one that returns early (b above 5)
        // counts as lost. bankGet rewrites u->banks, which is why energyFold saves and restores
        // them around the reads.
        u->banks[b].valid = 0;
        u->bankGet(u, b);
        const BankState& bank = u->banks[b];
        t->bankValid[b] = bank.valid != 0;
        t->bank[b][0] = bank.activeEnergy;
        t->bank[b][1] = bank.reactiveEnergy;
        t->bank[b][2] = bank.apparentEnergy;
    }
    for (int p = 0; p < 3; ++p) {
        PhaseMeasure ph = phaseMeasureGet(u, p);
        t->phase[p][0] = ph.activeEnergy;
        t->phase[p][1] = ph.reactiveEnergy;
        t->phase[p][2] = ph.apparentEnergy;
    }
    for (uint32_t l = 0; l < u->loadNum && l < (uint32_t)kMaxLoads; ++l)
        t->load[l] = loadMeasureGet(&u->loads[l]).activeEnergy;
}

bool specialModel(const CpduRecord* u)
{
    return u->cpduId == 0 && std::strncmp(u->model, kSpecialModel, sizeof u->model) == 0;
}

void resetModules(CpduRecord* u)
{
    // Only modules that support a reset are touched. The rest keep counting, and their readings
    // reappear in the after totals, so the bases leave them out.
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi)
        if (moduleEnergyResetSupported(&u->modules[mi])) moduleEnergyReset(&u->modules[mi]);
}

}  // namespace

void energyFold(CpduRecord* u)
{
    // The new bases (everything counted so far) are saved before the modules'
    // counters are reset, so a power cut in between loses nothing; it can
    // only count the counters' energy twice, as can a reset that fails. A
    // module that refused its reset keeps its energy in its own counters: the
    // bases then take only what the modules really gave back, and are saved
    // again, so nothing of it is counted twice.
    static EnergyTotals before, after;
    SwitchGaps closed(false);  // a switch would publish the half-folded energies
    // The fold reads the banks' energies only: the rest of their state (a
    // tripped bank's zeroed values, the totals) stays as the cycle left it.
    BankState banks[kMaxBanks];
    std::memcpy(banks, u->banks, sizeof banks);
    totalsRead(u, &before);
    AccEnergyRecord old = u->energyBase;
    AccEnergyRecord& base = u->energyBase;
    auto fill = [&](const EnergyTotals* rest) {
        // fill sets each base to before minus rest. With rest null the base takes everything
        // counted; with rest, the readings that survived the reset are left out. A bank lost in
        // before or in rest keeps its old base. Phase bases stay zero except for the named model.
        std::memset(&base, 0, sizeof base);
        base.bankNum = u->bankNum();
        base.loadNum = (uint8_t)u->loadNum;
        for (int b = 0; b < kMaxBanks; ++b) {
            bool measured = b < u->bankNum() && before.bankValid[b] && (rest == nullptr || rest->bankValid[b]);
            for (int k = 0; k < 3; ++k) {
                uint32_t* field = k == 0 ? &base.bankActive[b] : k == 1 ? &base.bankReactive[b] : &base.bankApparent[b];
                uint32_t kept = k == 0 ? old.bankActive[b] : k == 1 ? old.bankReactive[b] : old.bankApparent[b];
                *field = measured ? before.bank[b][k] - (rest ? rest->bank[b][k] : 0) : kept;
            }
        }
        if (specialModel(u)) {
            base.phaseNum = 3;
            for (int p = 0; p < 3; ++p) {
                base.phaseActive[p] = before.phase[p][0] - (rest ? rest->phase[p][0] : 0);
                base.phaseReactive[p] = before.phase[p][1] - (rest ? rest->phase[p][1] : 0);
                base.phaseApparent[p] = before.phase[p][2] - (rest ? rest->phase[p][2] : 0);
            }
        }
        for (uint32_t l = 0; l < u->loadNum && l < (uint32_t)kMaxLoads; ++l)
            base.loadActive[l] = before.load[l] - (rest ? rest->load[l] : 0);
    };
    fill(nullptr);
    // Worked case: a base of 1000 with a reading of 500 gives before 1500, and 1500 is saved. If
    // the reset works, after is 0 and the base stays 1500, equal to assumed, so there is no second
    // save. If the reset is refused, after is 500, and the base becomes 1000 and is saved again.
    // Only the main unit saves.
    AccEnergyRecord assumed = base;
    if (u->cpduId == 0 && accEnergySave(&base) != 0) syslog(LOG_ERR, "Can't save energy");
    resetModules(u);
    // With zero bases, totalsRead returns the bare module readings.
    std::memset(&base, 0, sizeof base);
    totalsRead(u, &after);  // what the modules still hold
    fill(&after);
    if (u->cpduId == 0 && std::memcmp(&base, &assumed, sizeof base) != 0 && accEnergySave(&base) != 0)
        syslog(LOG_ERR, "Can't save energy");
    // Banks are read once more with the new bases, and only their energies go into the saved copy.
    for (int b = 0; b < u->bankNum() && b < kMaxBanks && u->bankGet; ++b) {
        u->bankGet(u, b);
        banks[b].activeEnergy = u->banks[b].activeEnergy;
        banks[b].reactiveEnergy = u->banks[b].reactiveEnergy;
        banks[b].apparentEnergy = u->banks[b].apparentEnergy;
    }
    std::memcpy(u->banks, banks, sizeof banks);
    pauseUs(timing::kEnergyFoldPauseUs);
}

void energyReset(CpduRecord* u)
{
    // Modules are reset and bases zeroed first, so the fold that follows saves bases of before
    // minus after, which is zero when the readings do not move in between. lastEnergySave restarts
    // the interval for the next periodic fold.
    resetModules(u);
    std::memset(&u->energyBase, 0, sizeof u->energyBase);
    banksCompute(u);
    u->lastEnergySave = monotonicNow();
    energyFold(u);
}

void energySavedLoad(CpduRecord* u)
{
    if (u->cpduId != 0) return;
    // Only the main unit keeps saved energies. A return of 1 counts as loaded, and the log lists
    // as many banks and loads as the saved record names.
    if (accEnergyLoad(&u->energyBase) == 1) {
        for (int b = 0; b < u->energyBase.bankNum && b < kMaxBanks; ++b)
            syslog(LOG_INFO, "Bank %d saved energy, active: %u, reactive: %u, apparent: %u\n", b + 1,
                   u->energyBase.bankActive[b], u->energyBase.bankReactive[b], u->energyBase.bankApparent[b]);
        for (int l = 0; l < u->energyBase.loadNum && l < kMaxLoads; ++l)
            syslog(LOG_INFO, "Load %d saved active energy: %u\n", l + 1, u->energyBase.loadActive[l]);
    } else {
        syslog(LOG_ERR, "Can't load saved energy");
    }
}

int calibrationApply(CpduRecord* u, const PduCalibrationConfig* c)
{
    // A calibration for another bank or load count is refused with 0 and changes nothing.
    if (c->bankNum != u->bankNum() || c->loadNum != u->loadNum) return 0;
    for (int b = 0; b < c->bankNum && b < kMaxBanks; ++b)
        u->bankGains[b] = {c->banks[b].voltageGain, c->banks[b].powerGain, c->banks[b].currentGain};
    for (int l = 0; l < c->loadNum && l < kMaxLoads; ++l) {
        u->loads[l].voltageGain = c->loads[l].voltageGain;
        u->loads[l].powerGain = c->loads[l].powerGain;
        u->loads[l].currentGain = c->loads[l].currentGain;
    }
    return 1;
}

void meteringCycle(CpduRecord* u)
{
    // Every channel of every module is copied, kMduMaxChannels per module, before polling. n
    // advances on skipped channels too, so the second loop finds each channel's previous reading
    // at the same index.
    static ChannelMeasure snapshot[kSnapshotChannels];
    int n = 0;
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi)
        for (int c = 0; c < kMduMaxChannels; ++c) snapshot[n++] = u->modules[mi].channels[c];
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi) modulePoll(u, &u->modules[mi]);
    banksCompute(u);
    indicationUpdate(u);
    // A counter that went back (module restarted, reset by someone else, or
    // wrapped) keeps what it had counted: the old value is added on and the
    // energies are folded at once.
    bool fold = false;
    n = 0;
    for (uint32_t mi = 0; mi < u->moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
        BusModule& m = u->modules[mi];
        for (int c = 0; c < kMduMaxChannels; ++c, ++n) {
            if (c >= moduleChannelCount(&m) || (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_METER)) continue;
            ChannelMeasure& ch = m.channels[c];
            const ChannelMeasure& old = snapshot[n];
            // Any of the three energies dropping counts as a run-back. A channel that read 5000
            // and now reads 20 reports 5020, its run-back totals grow by 5000, and a fold follows
            // in this cycle.
            if (ch.activeEnergy < old.activeEnergy || ch.reactiveEnergy < old.reactiveEnergy ||
                ch.apparentEnergy < old.apparentEnergy) {
                ch.activeEnergy += old.activeEnergy;
                ch.reactiveEnergy += old.reactiveEnergy;
                ch.apparentEnergy += old.apparentEnergy;
                ch.runBackActive += old.activeEnergy;
                ch.runBackReactive += old.reactiveEnergy;
                ch.runBackApparent += old.apparentEnergy;
                fold = true;
            }
        }
    }
    // Banks are computed again so the fold reads the corrected channel energies.
    if (fold) banksCompute(u);
    // Folds when the interval since lastEnergySave has passed, or at once after a run-back.
    if (monotonicNow() - u->lastEnergySave > timing::kEnergyFoldIntervalS || fold) {
        u->lastEnergySave = monotonicNow();
        energyFold(u);
    }
}

}  // namespace relayd
