/*
 * Builds and drives a unit's bus modules. An MDU's model comes from its family and variant. Set-up
 * and tear-down go by module kind, and modulePoll hands each cycle to that kind's poll. An online
 * MDU is read, then its relays, indications and panel are written; after repeated failures it goes
 * offline, and mduReprobe brings it back only after a successful probe and a whole fresh read. The
 * remaining functions give relays, channels, sockets, online state and energy reset for any kind,
 * returning null or zero for kinds that have none.
 */
#include "modules.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ats_link.h"
#include "bus.h"
#include "mdu.h"
#include "panel.h"
#include "pdu/util.h"
#include "timing.h"

namespace relayd {

// Family 17 is computed from the variant: the low nibble is the count n (1 to 6) and the high
// nibble the group, so variant 0x23 has n 3, group 2 and gives {0, 3, 0}. Other families are
// looked up in the table. A pair not found, or a family-17 variant outside n 1..6 or group 0..4,
// gives {0, 0, 0}.
MduModel mduModelLookup(uint8_t family, uint8_t variant)
{
    struct Entry {
        uint8_t family, variant;
        MduModel model;
    };
    static constexpr Entry kTable[] = {
        {11, 1, {0, 1, 3}}, {11, 2, {3, 3, 0}}, {11, 3, {0, 3, 3}}, {11, 4, {3, 3, 1}}, {11, 5, {2, 2, 1}},
        {11, 6, {2, 2, 0}}, {11, 7, {0, 2, 3}}, {11, 8, {0, 2, 2}}, {11, 9, {2, 2, 3}}, {11, 10, {2, 2, 2}},
        {14, 4, {4, 0, 0}}, {14, 5, {5, 0, 0}}, {14, 6, {6, 0, 0}}, {16, 1, {0, 6, 0}}, {16, 2, {6, 6, 0}},
        {16, 3, {0, 4, 0}}, {16, 4, {4, 4, 0}}, {16, 5, {0, 5, 0}}, {16, 6, {5, 5, 0}},
    };
    if (family == 17) {
        uint8_t n = variant & 0x0F;  // variants 16k + n
        uint8_t group = variant >> 4;
        if (n >= 1 && n <= 6 && (variant & 0x0F) == variant - 16 * group) {
            switch (group) {
            case 0: return {n, 0, 0};
            case 1: return {n, n, 0};
            case 2: return {0, n, 0};
            case 3: return {n, n, 2};
            case 4: return {0, n, 2};
            default: break;
            }
        }
        return {0, 0, 0};
    }
    for (const Entry& e : kTable)
        if (e.family == family && e.variant == variant) return e.model;
    return {0, 0, 0};
}

void moduleModelSet(uint8_t family, uint8_t variant, uint8_t sockets, BusModule* m)
{
    // A zero family is taken as 11. A family of 22 or more, or a variant of 73 or more, clears
    // both, and the lookup then gives no relays and no channels.
    if (family == 0) family = 11;
    if (family >= 22 || variant >= 73) family = variant = 0;
    m->family = family;
    m->variant = variant;
    // Family 21 does not use the table: it is a bank meter with a display, no relays and six
    // channels.
    if (family == 21) {
        m->bankMeter = 1;
        m->hasDisplay = 1;
        m->relayNum = 0;
        m->channelNum = 6;
    } else {
        MduModel model = mduModelLookup(family, variant);
        m->bankMeter = (model.flags >> 1) & 1;
        m->hasDisplay = model.flags & 1;
        m->relayNum = model.relays;
        m->channelNum = model.channels;
    }
    // A nonzero socket count caps relays and channels, except for a bank meter without relays,
    // which keeps its channels. For example, model {6, 6, 0} with sockets 4 ends with 4 relays and
    // 4 channels.
    if (sockets != 0 && !(m->bankMeter && m->relayNum == 0)) {
        if (m->relayNum > sockets) m->relayNum = sockets;
        if (m->channelNum > sockets) m->channelNum = sockets;
    }
    // Families 17 and 21 have a fixed prefix; others show the family, so family 11 variant 3 gives
    // MM01.11M3.
    if (family == 21)
        std::snprintf(m->name, sizeof m->name, "MM21.00M%d", variant);
    else if (family == 17)
        std::snprintf(m->name, sizeof m->name, "MM17.00M%d", variant);
    else
        std::snprintf(m->name, sizeof m->name, "MM01.%dM%d", family, variant);
}

void mduStateReset(BusModule* m)
{
    m->indicationModule = 0;
    m->failCount = 0;
    m->lastProbe = 0;
    std::memset(m->outletIndication, 0, sizeof m->outletIndication);
    std::memset(m->channels, 0, sizeof m->channels);
    for (int i = 0; i < kMduMaxRelays; ++i) m->relays[i] = {0, 1, 0};
    panelReset(m);
}

void moduleInit(BusModule* m)
{
    switch (m->kind) {
    // An MDU has its state cleared, and its Modbus tasks are removed and made again, as mduReprobe
    // also does when a module returns.
    case MODULE_MDU:
        mduStateReset(m);
        mduModbusRemove(m);
        mduModbusCreate(m);
        break;
    case MODULE_ONBOARD_RELAYS:
        for (auto& r : m->relays) r = {0, 1, 0};
        break;
    case MODULE_ONBOARD_METER:
        std::memset(m->channels, 0, sizeof m->channels);
        m->pollCount = 0;
        // Calibration is applied at every set-up, and pollCount 0 makes the first poll read
        // energies too.
        bus().emeterCalibrationLoadApply();
        break;
    case MODULE_INTERNAL_ATS: internalAtsInit(m); break;
    default: break;
    }
}

void moduleDeinit(BusModule* m)
{
    if (m->kind == MODULE_MDU) mduModbusRemove(m);
    if (m->kind == MODULE_INTERNAL_ATS) internalAtsDeinit(m);
}

namespace {

// One poll of the module's read tasks; true when all answered (its channels
// are then its present readings).
bool mduReadAll(BusModule* m)
{
    if (mduRun(m) != 1) return false;
    m->failCount = 0;
    time_t now = time(nullptr);
    for (auto& ch : m->channels) ch.timestamp = now;
    return true;
}

}  // namespace

void mduPoll(CpduRecord* unit, BusModule* m)
{
    if (!mduReadAll(m)) {
        // A failing module stays online until failCount reaches kLostAfterFailures; the next
        // failure marks it offline. With a limit of 3, that is the fourth failure in a row. A
        // successful read resets the count in mduReadAll.
        if (m->failCount < timing::kLostAfterFailures) {
            ++m->failCount;
        } else {
            syslog(LOG_ERR, "MDU lost MM01.%dM%d addr %d", m->family, m->variant, m->address);
            // Setting lastProbe to now makes mduReprobe wait a whole interval before its first
            // try.
            m->lastProbe = monotonicNow();
            m->online = 0;
            m->failCount = 0;
            m->panel = PanelState{};
        }
    }
    // These writes run on every call, including the call that has just marked the module offline.
    if (m->relayNum > 0) mduRelaysWrite(m);
    // The indication mode is written only while bit 0x02 of the unit's model flags is clear.
    if (!(unit->modelFlags() & 0x02)) mduIndicationModeWrite(m);
    mduIndicationWrite(m);
    if (m->hasDisplay) panelSync(unit, m);
}

void mduReprobe(CpduRecord* unit, BusModule* m)
{
    int64_t now = monotonicNow();
    // Nothing happens until more than kReprobeIntervalS seconds have passed since the last probe
    // or the loss.
    if (now - m->lastProbe <= timing::kReprobeIntervalS) return;
    m->lastProbe = now;
    BusModule found{};
    if (!mduProbe(&found, m->address, nullptr)) {
        // A unit with a nonzero cpduId also looks for the module at 224 plus its offset from the
        // unit's base address; base 1 and address 3 give 226. A module found there is given the
        // unit's id and base, left a pause, and must then answer at its own address.
        if (unit->cpduId == 0) return;
        uint8_t unaddressed = (uint8_t)(224 + (m->address - unit->baseAddress));
        if (!mduProbe(&found, unaddressed, nullptr)) return;
        mduCpduIdSet(unaddressed, unit->cpduId);
        mduInitialAddressSet(unaddressed, unit->baseAddress);
        pauseUs(timing::kCascadeReaddressPauseUs);
        found = {};
        if (!mduProbe(&found, m->address, nullptr)) return;
    }
    // A module that was silent at set-up has no version yet, and its read
    // tasks were made without the energy task: take what it answered and make
    // them again, so energies, resets and folds include it. The model stays
    // the one the loads were built from.
    if (found.family != m->family || (m->family != 17 && found.variant != m->variant))
        syslog(LOG_ERR, "MDU addr %u answers as %uM%u, expected %s", m->address, found.family, found.variant, m->name);
    std::memcpy(m->swVersion, found.swVersion, sizeof m->swVersion);
    if (unit->mduSw[0] == '\0') std::memcpy(unit->mduSw, m->swVersion, sizeof unit->mduSw);
    mduModbusRemove(m);
    mduModbusCreate(m);
    // Its channels, relay states and indications still hold what it answered
    // before it was lost: it is back only with a whole fresh read.
    if (!mduReadAll(m)) return;
    // For the own unit, the module decides whether energy is supported; otherwise bit 0x80 of the
    // model flags decides. Every load on this module takes that value.
    bool energy = unit->cpduId == 0 ? moduleEnergyResetSupported(m) : (unit->modelFlags() & 0x80) != 0;
    for (uint32_t i = 0; i < unit->loadNum && i < (uint32_t)kMaxLoads; ++i)
        if (unit->loads[i].moduleIdx == m->moduleIdx) unit->loads[i].energySupported = energy;
    m->online = 1;
    m->panel = PanelState{};
}

void onboardMeterPoll(BusModule* m)
{
    time_t t = time(nullptr);
    // Energies are read on every tenth poll, starting with the first after moduleInit; other polls
    // keep the last energies.
    bool energies = m->pollCount % 10 == 0;
    for (int i = 0; i < m->channelNum && i < kMduMaxChannels; ++i) {
        ChannelMeasure& ch = m->channels[i];
        EmeterSample s = bus().emeterReadSample(i);
        // Raw voltage is divided by 100 and the other values by 1000, so a raw voltage of 23012
        // becomes 230.12.
        ch.voltage = (float)s.voltage / 100.0f;
        ch.current = (float)s.current / 1000.0f;
        ch.power = (float)s.power / 1000.0f;
        ch.reactivePower = (float)s.reactivePower / 1000.0f;
        ch.apparentPower = (float)s.apparentPower / 1000.0f;
        if (energies) {
            EmeterEnergies e = bus().emeterReadEnergies(i);
            ch.activeEnergy = e.active;
            ch.reactiveEnergy = e.reactive;
            ch.apparentEnergy = e.apparent;
        }
        ch.timestamp = t;
    }
    ++m->pollCount;
}

void modulePoll(CpduRecord* unit, BusModule* m)
{
    switch (m->kind) {
    case MODULE_MDU:
        if (m->online)
            mduPoll(unit, m);
        else
            mduReprobe(unit, m);
        break;
    case MODULE_ONBOARD_METER: onboardMeterPoll(m); break;
    case MODULE_INTERNAL_ATS:
        // An offline internal ATS is polled in the same call once internalAtsReconnect succeeds.
        if (m->online || internalAtsReconnect(m)) internalAtsPoll(unit, m);
        break;
    default: break;
    }
}

RelayItem* moduleRelayItem(BusModule* m, int i)
{
    // An index must be below both relayNum and the kind's array bound; other kinds and any index
    // out of range give null.
    if (i < 0) return nullptr;
    if (m->kind == MODULE_MDU && i < m->relayNum && i < kMduMaxRelays) return &m->relays[i];
    if (m->kind == MODULE_ONBOARD_RELAYS && i < m->relayNum && i < kOnboardMaxRelays) return &m->relays[i];
    return nullptr;
}

int moduleRelayCount(const BusModule* m)
{
    return (m->kind == MODULE_MDU || m->kind == MODULE_ONBOARD_RELAYS) ? m->relayNum : 0;
}

int moduleChannelCount(const BusModule* m)
{
    switch (m->kind) {
    case MODULE_MDU:
    case MODULE_ONBOARD_METER: return m->channelNum;
    case MODULE_INTERNAL_ATS: return 1;
    default: return 0;
    }
}

ChannelMeasure moduleChannelMeasure(const BusModule* m, int i)
{
    // A channel out of range, or a kind without channels, gives this zero measure.
    ChannelMeasure zero{};
    if ((m->kind == MODULE_MDU || m->kind == MODULE_ONBOARD_METER) && i >= 0 && i < m->channelNum &&
        i < kMduMaxChannels)
        return m->channels[i];
    if (m->kind == MODULE_INTERNAL_ATS && i == 0) return internalAtsMeasure(m);
    return zero;
}

int moduleSocketCount(const BusModule* m)
{
    // Relays count as sockets when the module has any; otherwise its channels do.
    int r = moduleRelayCount(m);
    return r ? r : moduleChannelCount(m);
}

bool moduleOnline(const BusModule* m)
{
    switch (m->kind) {
    case MODULE_MDU: return m->online != 0;
    case MODULE_INTERNAL_ATS: return m->online != 0;
    // Only MDUs and the internal ATS can go offline.
    default: return true;
    }
}

bool moduleEnergyResetSupported(const BusModule* m)
{
    if (m->kind == MODULE_MDU) return mduEnergySupported(m);
    return m->kind == MODULE_ONBOARD_METER;
}

bool moduleEnergyReset(BusModule* m)
{
    if (!moduleEnergyResetSupported(m)) return false;
    bool done;
    if (m->kind == MODULE_MDU) {
        done = mduEnergyReset(m) == 1;
    } else {
        done = true;
        // Every write is attempted even after one fails, since &= does not stop early; any failure
        // makes done false.
        for (int i = 0; i < m->channelNum && i < kMduMaxChannels; ++i) {
            done &= bus().emeterWrite(EMETER_ACTIVE_ENERGY, i, 0);
            done &= bus().emeterWrite(EMETER_REACTIVE_ENERGY, i, 0);
            done &= bus().emeterWrite(EMETER_APPARENT_ENERGY, i, 0);
        }
        if (!done) syslog(LOG_ERR, "Can't reset energy of the energy meter");
    }
    // Every channel slot is handled, not only the first channelNum, and the run-back amounts are
    // cleared in both cases.
    for (auto& ch : m->channels) {
        if (done) {
            ch.activeEnergy = ch.reactiveEnergy = ch.apparentEnergy = 0;
        } else {
            // The module keeps counting from where it was: relayd's copy goes
            // back to what the module holds, so its energy is counted once.
            ch.activeEnergy -= ch.runBackActive;
            ch.reactiveEnergy -= ch.runBackReactive;
            ch.apparentEnergy -= ch.runBackApparent;
        }
        ch.runBackActive = ch.runBackReactive = ch.runBackApparent = 0;
    }
    return done;
}

}  // namespace relayd
