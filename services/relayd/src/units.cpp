/*
 * Builds and maintains relayd's unit records in the shared context: the own PDU always at index 0
 * and cascaded units after it, each with a bus base address of 16 times its id. A unit's module
 * list is filled by probing bus addresses or from a saved or factory socket configuration. Loads
 * are then built, operator fields applied, and the whole set written back to the socket,
 * LED-level, bank and calibration files. pollCycle drives each unit under busLock, refreshing
 * units that are not ready and keeping the announced history. cpdusSettingsFollow hot-applies
 * changed settings or clears workersRunning. cascadeConfigCommand writes factory configuration,
 * model or gains into a cascaded unit.
 */
#include "units.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "loads.h"
#include "mdu.h"
#include "metering.h"
#include "modules.h"
#include "pdu/announced.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/model.h"
#include "pdu/serial.h"
#include "pdu/util.h"
#include "ats_link.h"
#include "cascade.h"
#include "requests.h"
#include "timing.h"

namespace relayd {

namespace {

// Returns nullptr once the table holds kMaxModules, so every caller must check it. The slot is
// zeroed first, so nothing from a module that sat there before survives, and moduleIdx always
// equals the slot's position.
BusModule* moduleAppend(CpduRecord* unit, ModuleKind kind)
{
    if (unit->moduleNum >= (uint32_t)kMaxModules) return nullptr;
    BusModule* m = &unit->modules[unit->moduleNum];
    std::memset(m, 0, sizeof *m);
    m->kind = kind;
    m->moduleIdx = (uint8_t)unit->moduleNum;
    m->cpduIdx = unit->cpduId;
    ++unit->moduleNum;
    return m;
}

// Counts the modules that the settings file lists as mdu entries, bus MDUs and on-board relays,
// which are exactly the kinds cpdusConfigStore writes. The hot apply compares this count with the
// file's mduNum.
int relayOrOnboardCount(const CpduRecord* unit)
{
    int n = 0;
    for (uint32_t i = 0; i < unit->moduleNum; ++i)
        if (unit->modules[i].kind == MODULE_MDU || unit->modules[i].kind == MODULE_ONBOARD_RELAYS) ++n;
    return n;
}

}  // namespace

// Appends the unit at position cpduCount, so its cpduId equals its index. The three version flags
// start at 1; cpduModulesSetup clears mduSwSame and mduSwNew the first time it logs a difference
// or an old version, so each is logged only once per unit record.
CpduRecord* cpduAdd(const char* name)
{
    Context& c = ctx();
    if (c.cpduCount >= kMaxUnits) {
        syslog(LOG_ERR, "Can't add new CPDU in service, max count: %u", (unsigned)kMaxUnits);
        return nullptr;
    }
    CpduRecord* u = &c.units[c.cpduCount];
    std::memset(u, 0, sizeof *u);
    u->cpduId = c.cpduCount;
    pduCopyField(u->name, name);
    pduCopyField(u->model, "-");
    pduCopyField(u->mduSw, "-");
    u->mduSwSame = u->mduSwNew = u->atsSwNew = 1;
    // The first fold comes a fold period after the unit was made, not at once
    // on a controller that has run longer than that.
    u->lastEnergySave = monotonicNow();
    // Every bank, including those beyond the model's bank count, gets the default LED levels and
    // neutral unity gains until calibration or the LED-level file overwrites them.
    for (int b = 0; b < kMaxBanks; ++b) {
        u->ledLevels[b] = {184.0f, 276.0f, 11.2f, 16.0f};
        u->bankGains[b] = {1.0f, 1.0f, 1.0f};
    }
    ++c.cpduCount;
    return u;
}

// An index outside 0..cpduCount-1, negative included, yields nullptr.
CpduRecord* cpduGet(int index) { return (index >= 0 && index < ctx().cpduCount) ? &ctx().units[index] : nullptr; }

int cpduCount() { return ctx().cpduCount; }

// Loads are cleared first because they refer to the modules. With keepNonBus only the leading run
// of modules before the first MDU survives. For example [ATS, meter, MDU, MDU] keeps 2, while a
// non-bus module placed after an MDU would be dropped. Removed modules are deinitialised, and
// every slot up to kMaxModules is zeroed, so unused slots stay blank.
void modulesClear(CpduRecord* unit, bool keepNonBus)
{
    loadsClear(unit);
    uint32_t keep = 0;
    if (keepNonBus)
        while (keep < unit->moduleNum && unit->modules[keep].kind != MODULE_MDU) ++keep;
    for (uint32_t i = keep; i < unit->moduleNum; ++i) moduleDeinit(&unit->modules[i]);
    for (uint32_t i = keep; i < (uint32_t)kMaxModules; ++i) std::memset(&unit->modules[i], 0, sizeof(BusModule));
    unit->moduleNum = keep;
}

// Undoes the most recent cpduAdd, as cpduDiscover needs when a new unit fails. Does nothing when
// no unit exists.
void cpduRemoveLast()
{
    Context& c = ctx();
    if (c.cpduCount == 0) return;
    modulesClear(&c.units[c.cpduCount - 1], false);
    --c.cpduCount;
}

namespace {

// What each unit announced (pdu/announced.h): its banks' levels and its
// internal transfer switch's status, alarms and line. A restart of the run
// rebuilds every unit, and a restart of the process begins without any; the
// same unit goes on from its entry, so that only real changes are logged and
// trapped again.
pdu::AnnouncedRecord& announced()
{
    // Built on first call, named by the service, and shared by load, keep and take.
    static pdu::AnnouncedRecord record("relayd");
    return record;
}

// The same place in the cascade (so the same addresses), model and banks.
std::string historyKey(const CpduRecord& u, int place)
{
    // One byte longer than the model field and zero-filled, so a model that fills all 51 bytes is
    // still terminated. For place 1 with 3 banks the key is "u1 <model> b3".
    char model[sizeof u.model + 1] = {};
    std::memcpy(model, u.model, sizeof u.model);
    return "u" + std::to_string(place) + " " + model + " b" + std::to_string(u.bankNum());
}

// Returns the first internal transfer switch module, or nullptr when the unit has none.
BusModule* internalAtsOf(CpduRecord* unit)
{
    for (uint32_t i = 0; i < unit->moduleNum && i < (uint32_t)kMaxModules; ++i)
        if (unit->modules[i].kind == MODULE_INTERNAL_ATS) return &unit->modules[i];
    return nullptr;
}

// The words of a unit's entry: the level of each bank, then the switch's
// status, alarms and line when it has one.
constexpr size_t kBankWords = kMaxBanks;
// An entry therefore holds kBankWords words, or kBankWords + 3 with a switch. unitsHistoryTake
// rejects any other length.
constexpr size_t kAtsWords = 3;

}  // namespace

// Reads the record saved by an earlier process into announced() so that unitsHistoryTake can find
// entries in it.
void unitsHistoryLoad() { announced().load(); }

// Rewrites the whole record between begin and commit, one entry per present unit. Every kMaxBanks
// status is stored, not just the model's bankNum, so the entry length depends only on whether a
// switch is present.
void unitsHistoryKeep()
{
    Context& c = ctx();
    pdu::AnnouncedRecord& record = announced();
    record.begin();
    for (int i = 0; i < c.cpduCount && i < kMaxUnits; ++i) {
        CpduRecord& u = c.units[i];
        pdu::AnnouncedWords words;
        for (int b = 0; b < kMaxBanks; ++b) words.push_back(u.banks[b].status);
        if (const BusModule* m = internalAtsOf(&u)) {
            words.push_back(m->atsStatus);
            words.push_back(m->ats.state.alarmFlags);
            words.push_back(m->ats.state.activeLine);
        }
        record.put(historyKey(u, i), std::move(words));
    }
    record.commit();
}

// Restores the bank statuses and switch status, alarms and line of each unit whose key (place,
// model, bank count) and entry length match. A unit that moved, changed model or banks, or gained
// or lost its switch keeps its fresh values, so its states are announced anew.
void unitsHistoryTake()
{
    Context& c = ctx();
    for (int i = 0; i < c.cpduCount && i < kMaxUnits; ++i) {
        CpduRecord& u = c.units[i];
        const pdu::AnnouncedWords* w = announced().find(historyKey(u, i));
        BusModule* m = internalAtsOf(&u);
        // For example, with a switch the entry must hold kMaxBanks + 3 words; an entry stored
        // without one is skipped entirely rather than read past its end.
        if (w == nullptr || w->size() != kBankWords + (m ? kAtsWords : 0)) continue;
        for (int b = 0; b < kMaxBanks; ++b) u.banks[b].status = (uint32_t)(*w)[b];
        if (m == nullptr) continue;
        m->atsStatus = (uint32_t)(*w)[kBankWords];
        m->ats.state.alarmFlags = (uint32_t)(*w)[kBankWords + 1];
        m->ats.state.activeLine = (AtsActiveLine_t)(*w)[kBankWords + 2];
    }
}

// Removes the units from index first onward; a negative first is treated as 0, and a first at or
// beyond the count removes nothing. Units that are not ready are not folded, since their counters
// were never read.
void cpdusRemoveFrom(int first)
{
    Context& c = ctx();
    if (first < 0) first = 0;
    // What the removed units counted goes into their bases first (the own
    // unit's are saved), so a rebuilt unit goes on from there.
    for (int i = first; i < c.cpduCount; ++i)
        if (c.units[i].ready) energyFold(&c.units[i]);
    // keepNonBus is false, so even the on-board meter and switch modules are deinitialised.
    for (int i = first; i < c.cpduCount; ++i) modulesClear(&c.units[i], false);
    if (first < c.cpduCount) c.cpduCount = (uint8_t)first;
}

// Linear search of the record's mdu entries by address, bounded by both mduNum and
// kCpduMaxModules. The first match wins on duplicates, and a null record finds nothing. On-board
// relays are looked up under address 0.
const MduConfig* configMduFind(uint8_t address, const CpduConfig* record)
{
    if (record == nullptr) return nullptr;
    for (int i = 0; i < record->mduNum && i < kCpduMaxModules; ++i)
        if (record->mdu[i].address == address) return &record->mdu[i];
    return nullptr;
}

// Keeps the leading non-bus modules and probes the seven addresses baseAddress..baseAddress+6. An
// answering module is appended online with its probed model. A silent address that the settings
// list is appended offline with the configured model. A silent, unlisted address is skipped. Once
// the module table is full the scan stops.
void cpduBusScan(CpduRecord* unit, const CpduConfig* settings)
{
    modulesClear(unit, true);
    for (int i = 0; i < 7; ++i) {
        uint8_t a = (uint8_t)(unit->baseAddress + i);
        BusModule probe{};
        const MduConfig* entry = configMduFind(a, settings);
        if (mduProbe(&probe, a, heartbeatPost)) {
            BusModule* m = moduleAppend(unit, MODULE_MDU);
            if (m == nullptr) return;
            // Without a matching settings entry an answering module gets a load count of 6.
            uint8_t family = probe.family, variant = probe.variant, count = 6;
            if (entry != nullptr) {
                // For family 17 the settings' variant and load count override the probed variant.
                // Other families take the settings' count only when family and variant both match
                // exactly; otherwise the probed model keeps the default of 6.
                if (entry->modelHi == 17 && family == 17) {
                    variant = entry->modelLow;
                    count = entry->loadNum;
                } else if (entry->modelHi == family && entry->modelLow == variant) {
                    count = entry->loadNum;
                }
            }
            std::memcpy(m->swVersion, probe.swVersion, sizeof m->swVersion);
            moduleModelSet(family, variant, count, m);
            m->online = 1;
            m->address = a;
        } else if (entry != nullptr) {
            BusModule* m = moduleAppend(unit, MODULE_MDU);
            if (m == nullptr) return;
            moduleModelSet(entry->modelHi, entry->modelLow, entry->loadNum, m);
            m->online = 0;
            m->address = a;
        }
    }
}

// Creates one module per settings entry in the file's order and probes each. The loop stops after
// the first entry that mismatches, and that module stays appended. A mismatch is a probed model
// differing from the entry, a model with no relays and no channels, or more sockets than relays.
// When the model has no relays the channel count is the limit instead: 8 sockets against 0 relays
// and 6 channels fails. Returns 1 only without any mismatch.
int cpduModulesFromConfig(CpduRecord* unit, const CpduConfig* settings)
{
    modulesClear(unit, true);
    bool mismatch = false;
    for (int i = 0; i < settings->mduNum && i < kCpduMaxModules && !mismatch; ++i) {
        const MduConfig& e = settings->mdu[i];
        BusModule* m = moduleAppend(unit, MODULE_MDU);
        if (m == nullptr) break;
        m->address = e.address;
        BusModule probe{};
        uint8_t family = e.modelHi, variant = e.modelLow;
        if (mduProbe(&probe, e.address, heartbeatPost)) {
            m->online = 1;
            std::memcpy(m->swVersion, probe.swVersion, sizeof m->swVersion);
            family = probe.family;
            // Family 17 takes the settings' variant, so for it only the family itself can
            // mismatch.
            variant = family == 17 ? e.modelLow : probe.variant;
            if (family != e.modelHi || variant != e.modelLow) {
                syslog(LOG_ERR, "MDU %uM%u with addr %u has different model from config. Model in config %uM%u", family,
                       variant, e.address, e.modelHi, e.modelLow);
                mismatch = true;
            }
        } else {
            m->online = 0;
            syslog(LOG_INFO, "MDU %uM%u with addr %u didnt answer", e.modelHi, e.modelLow, e.address);
        }
        // An online module gets its probed model and an offline one the configured model; both
        // take the configured load count.
        moduleModelSet(family, variant, e.loadNum, m);
        int r = moduleRelayCount(m), c = moduleChannelCount(m);
        if (r == 0 && c == 0) {
            syslog(LOG_ERR, "MDU %uM%u with addr %u has zero relays and measurements input count", family, variant,
                   e.address);
            mismatch = true;
        } else if ((r ? r : c) < e.loadNum) {
            syslog(LOG_ERR, "MDU %uM%u with addr %u has too many sockets in config: %u, max count: %u", family, variant,
                   e.address, e.loadNum, (unsigned)(r ? r : c));
            mismatch = true;
        }
    }
    return mismatch ? 0 : 1;
}

// Without a full scan the settings are trusted. If they are missing or mismatch the bus, the unit
// is rescanned and settings is nulled, so the model check and loadsBuild below never use a
// configuration the bus contradicted. The progress callback is not used here.
int cpduModulesSetup(CpduRecord* unit, bool fullScan, const CpduConfig* settings, ProgressFn progress)
{
    (void)progress;
    if (fullScan) {
        cpduBusScan(unit, settings);
    } else if (settings == nullptr || !cpduModulesFromConfig(unit, settings)) {
        pduEventLog(LOG_ERR, "Wrong socket configuration! Full bus rescanning...");
        settings = nullptr;
        cpduBusScan(unit, nullptr);
    }
    unit->ready = 0;
    unit->mduSw[0] = '\0';
    // The reference version is the first answering bus module's: the on-board
    // meter, which comes first and has no version, would make every module differ.
    for (uint32_t i = 0; i < unit->moduleNum; ++i) {
        BusModule& m = unit->modules[i];
        if (!moduleOnline(&m)) continue;
        // Any module that moduleOnline accepts makes the unit ready, even a non-bus one, but only
        // an online MDU supplies the reference version.
        unit->ready = 1;
        if (m.kind == MODULE_MDU) {
            std::memcpy(unit->mduSw, m.swVersion, sizeof unit->mduSw);
            break;
        }
    }
    if (unit->ready) {
        // The loop ends once mduSwSame is cleared. That flag is not reset here, so the difference
        // is logged once for the unit record, and only online MDUs are compared, over the 16-byte
        // field.
        for (uint32_t i = 0; i < unit->moduleNum && unit->mduSwSame; ++i) {
            BusModule& m = unit->modules[i];
            if (m.kind == MODULE_MDU && m.online && std::strncmp(m.swVersion, unit->mduSw, 16) != 0) {
                unit->mduSwSame = 0;
                pduEventLog(LOG_ERR, "MDUs has different software version");
            }
        }
        // Checked only when a reference version exists. A versionsCompare result of 1 against
        // "1.30" is what gets logged as old. mduSwNew is then cleared, so later refreshes of the
        // same unit stay silent.
        if (unit->mduSwNew && unit->mduSw[0] && versionsCompare(unit->mduSw, "1.30") == 1) {
            if (unit->cpduId == 0)
                pduEventLog(LOG_ERR, "MDUs has old sw version: %s", unit->mduSw);
            else
                pduEventLog(LOG_ERR, "MDUs of CPDU%d has old version: %s", unit->cpduId, unit->mduSw);
            unit->mduSwNew = 0;
        }
    }
    int result = 1;
    // Only cascaded units need a model check; the own unit's model comes from its model settings.
    // A failed check leaves the unit not ready, yet indication is skipped and drivers and loads
    // are still built.
    if (unit->cpduId != 0 && !cpduModelCheck(unit, settings)) {
        unit->ready = 0;
        result = 0;
    }
    if (unit->ready) moduleIndicationInit(unit);
    driversSelect(unit);
    loadsBuild(unit, settings);
    // Stamped so that unitRefresh waits kRefreshIntervalS before the next attempt on a unit that
    // is not ready.
    unit->lastRefresh = monotonicNow();
    return result;
}

// The model read from the unit over the bus wins. Otherwise the settings' model (its first 50
// bytes, terminated here) is parsed into modelSettings. Returns 0 without settings or when parsing
// fails; unit->model is changed only on success.
int cpduModelCheck(CpduRecord* unit, const CpduConfig* settings)
{
    if (cpduModelRead(unit, heartbeatPost)) return 1;
    if (settings == nullptr) return 0;
    char model[51] = {};
    std::memcpy(model, settings->model, 50);
    if (modelParse(model, &unit->modelSettings) != 0) return 0;
    pduCopyField(unit->model, model);
    return 1;
}

// For each MDU the cpdu id is set first, and a failure there is only logged; a failed address
// change aborts with 0. The local address is then recomputed in 8-bit arithmetic. A module at 226
// (224 + 2) under base 16 becomes 226 + 16 + 32 = 274, which wraps to 18, that is base + 2.
int cpduAddressesAssign(CpduRecord* unit, ProgressFn progress)
{
    for (uint32_t i = 0; i < unit->moduleNum; ++i) {
        BusModule& m = unit->modules[i];
        if (m.kind != MODULE_MDU) continue;
        if (!mduCpduIdSet(m.address, unit->cpduId))
            syslog(LOG_ERR, "Can't set CPDU ID for MDU with address %u", m.address);
        if (!mduInitialAddressSet(m.address, unit->baseAddress)) {
            syslog(LOG_ERR, "Can't change address MDU with address %u", m.address);
            return 0;
        }
        m.address = (uint8_t)(m.address + unit->baseAddress + 32);
        m.cpduIdx = unit->cpduId;
        if (progress) progress();
    }
    return 1;
}

// Each MDU is probed at its new address. After each failed probe it waits kAddressVerifyPauseUs,
// and the fourth failure (kAddressVerifyTries) returns 0. progress is called after every failed
// try and again after every success.
int cpduAddressesVerify(CpduRecord* unit, ProgressFn progress)
{
    for (uint32_t i = 0; i < unit->moduleNum; ++i) {
        BusModule& m = unit->modules[i];
        if (m.kind != MODULE_MDU) continue;
        int tries = 0;
        for (;;) {
            BusModule scratch{};
            if (mduProbe(&scratch, m.address, nullptr)) break;
            syslog(LOG_ERR, "MDU %s addr %u dont answer after changing address, rescanning...", m.name, m.address);
            pauseUs(timing::kAddressVerifyPauseUs);
            if (progress) progress();
            if (++tries >= timing::kAddressVerifyTries) {
                syslog(LOG_ERR, "Can't find MDU with address %u after changing address", m.address);
                return 0;
            }
        }
        if (progress) progress();
    }
    return 1;
}

// Address 224 is where an unaddressed unit answers. The new unit is set up with base 224, from the
// socket config stored in the unit when it can be read, otherwise by a full scan. Only if it then
// comes out ready is it moved to base 16*id, addressed, given indication and verified. Any failure
// removes it again, which works because cpduAdd appended it last.
CpduRecord* cpduDiscover(ProgressFn progress)
{
    BusModule scratch{};
    if (!mduProbe(&scratch, 224, nullptr)) return nullptr;
    syslog(LOG_INFO, "Unitialized CPDU found\n");
    char name[21];
    std::snprintf(name, sizeof name, "CPDU%u", (unsigned)cpduCount());
    CpduRecord* unit = cpduAdd(name);
    if (unit == nullptr) {
        syslog(LOG_ERR, "Can't add new cpdu");
        return nullptr;
    }
    unit->baseAddress = 224;
    // Static, so the large record stays off the stack; it is refilled on each call.
    static CpduConfig factory;
    bool ok;
    if (cpduSocketsConfigRead(unit->baseAddress, &factory))
        ok = cpduModulesSetup(unit, false, &factory, progress) == 1;
    else
        ok = cpduModulesSetup(unit, true, nullptr, progress) == 1;
    ok = ok && unit->ready;
    if (ok) {
        // For id 2 the base becomes 32, so a module found at 224+k ends at 32+k.
        unit->baseAddress = (uint8_t)(16 * unit->cpduId);
        ok = cpduAddressesAssign(unit, progress) == 1;
        if (ok) {
            moduleIndicationInit(unit);
            pauseUs(timing::kAddressSettleUs);
            ok = cpduAddressesVerify(unit, progress) == 1;
        }
    }
    if (!ok) {
        cpduRemoveLast();
        return nullptr;
    }
    return unit;
}

// The bank meter gets one channel per bank, except that the one model string named here is forced
// to 3, capped at kMduMaxChannels. Kind 3 keeps this count in address as well.
void onboardMeterAdd(CpduRecord* unit)
{
    BusModule* m = moduleAppend(unit, MODULE_ONBOARD_METER);
    if (m == nullptr) return;
    m->bankMeter = 1;
    uint8_t n = unit->bankNum();
    if (std::strcmp(unit->model, "V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN") == 0) n = 3;
    if (n > kMduMaxChannels) n = kMduMaxChannels;
    m->channelNum = n;
    m->address = n;
    moduleInit(m);
}

// The relay count comes from the settings entry at address 0 when one exists, otherwise from the
// model. It is capped at kOnboardMaxRelays with a log. Drivers and loads are rebuilt so the loads
// cover the new relays.
void onboardRelaysAdd(CpduRecord* unit, const CpduConfig* settings)
{
    BusModule* m = moduleAppend(unit, MODULE_ONBOARD_RELAYS);
    if (m == nullptr) return;
    const MduConfig* entry = configMduFind(0, settings);
    unsigned n = entry ? entry->loadNum : unit->modelSettings.relay;
    if (n > (unsigned)kOnboardMaxRelays) {
        syslog(LOG_ERR, "Too many embedded sockets in model (or config). Using %u sockets",
               (unsigned)kOnboardMaxRelays);
        n = kOnboardMaxRelays;
    }
    m->relayNum = (uint8_t)n;
    m->address = (uint8_t)n;
    moduleInit(m);
    driversSelect(unit);
    loadsBuild(unit, settings);
}

// True when the first entry has model 0/0, the form cpdusConfigStore gives to on-board relays.
// Such a factory record describes on-board relays rather than bus MDUs. An empty record is not
// usable.
bool factoryConfigUsable(const CpduConfig* record)
{
    return record->mduNum > 0 && record->mdu[0].modelHi == 0 && record->mdu[0].modelLow == 0;
}

// Only MDUs (keyed by their address) and on-board relays (key 0) take fields. A missing entry
// fails. The module must fit the entry: its relay count is zero or equal to the entry's loadNum, a
// bank meter without relays must have no sockets, and any other module with channels needs exactly
// that many. Fields then go to the loads from the module's first load index on.
int socketsApplyModule(CpduRecord* unit, BusModule* m, const CpduConfig* record)
{
    uint8_t key;
    if (m->kind == MODULE_MDU)
        key = m->address;
    else if (m->kind == MODULE_ONBOARD_RELAYS)
        key = 0;
    else
        return 0;
    const MduConfig* e = configMduFind(key, record);
    if (e == nullptr) return 0;
    int r = moduleRelayCount(m), c = moduleChannelCount(m), n = e->loadNum;
    // For example, an MDU with 6 relays against a 4-socket entry fails. A non-meter MDU with 0
    // relays and 6 channels against 6 sockets passes.
    bool match = (r == 0 || r == n) && !(m->bankMeter && r == 0 && n != 0) && !(!m->bankMeter && c > 0 && c != n);
    if (!match) return 0;
    int f = moduleFirstLoadIndex(unit, m);
    // A module without a load range, or one that would run past kMaxLoads, counts as applied only
    // when its entry has no sockets.
    if (f < 0 || f + n > kMaxLoads) return n == 0 ? 1 : 0;
    for (int i = 0; i < n && i < kMduMaxLoads; ++i) {
        LoadRecord& l = unit->loads[f + i];
        const LoadConfig& lc = e->load[i];
        // An empty configured name keeps the load's current name; watchdog and reboot delay are
        // always taken.
        if (lc.name[0]) pduCopyField(l.name, lc.name);
        l.watchdog = lc.wd != 0;
        l.rebootDelay = lc.rt;
    }
    return 1;
}

// The unit's name is copied before any module is checked. The loop stops at the first module that
// does not fit, so modules before it keep their applied fields. A null record returns 0 without
// changing anything.
int cpduSocketsApply(CpduRecord* unit, const CpduConfig* record)
{
    if (record == nullptr) return 0;
    pduCopyField(unit->name, record->name);
    for (uint32_t i = 0; i < unit->moduleNum; ++i) {
        BusModule& m = unit->modules[i];
        if (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_RELAYS) continue;
        if (!socketsApplyModule(unit, &m, record)) return 0;
    }
    return 1;
}

// Applies changed settings in place only when the file describes the running structure. The own
// unit's MDU and relay module count must match, there must be exactly cpduNum cascaded units, and
// each must match its entry's count. Any difference returns 0, so the caller reinitialises
// instead. A failure while applying can leave earlier units already updated.
int cpdusSettingsHotApply(const CpdusConfig* config)
{
    CpduRecord* own = cpduGet(0);
    if (own == nullptr) return 0;
    if (relayOrOnboardCount(own) != config->pdu.mduNum) {
        syslog(LOG_INFO, "Different MDU count in service (%d) and config (%d), reiniting...", relayOrOnboardCount(own),
               config->pdu.mduNum);
        return 0;
    }
    if (cpduCount() != config->cpduNum + 1) {
        syslog(LOG_INFO, "Different CPDU count in service and config, reiniting...");
        return 0;
    }
    for (int i = 1; i <= config->cpduNum && i < kMaxUnits; ++i) {
        CpduRecord* u = cpduGet(i);
        if (u == nullptr) {
            syslog(LOG_ERR, "Can't get CPDU%u from service to apply settings", (unsigned)i);
            return 0;
        }
        if (relayOrOnboardCount(u) != config->cpdu[i - 1].mduNum) {
            syslog(LOG_INFO, "Different MDU count in CPDU%u in service (%d) and config (%d), reiniting...", (unsigned)i,
                   relayOrOnboardCount(u), config->cpdu[i - 1].mduNum);
            return 0;
        }
    }
    for (int i = 0; i <= config->cpduNum && i < kMaxUnits; ++i)
        if (!cpduSocketsApply(cpduGet(i), i == 0 ? &config->pdu : &config->cpdu[i - 1])) return 0;
    return 1;
}

namespace {

// A module's outlet count in the settings: a bank meter without relays has none.
int storedLoadCount(const BusModule* m)
{
    // A bank meter without relays has sockets to measure, but no outlets to configure, so it
    // stores zero.
    return (m->bankMeter && moduleRelayCount(m) == 0) ? 0 : moduleSocketCount(m);
}

// The operator's fields of a unit's saved record, where it describes the
// module at the same address with as many outlets: the unit's name, and per
// outlet its name (an empty one keeps the unit's), reboot delay and watchdog
// flag. They go into the unit itself, so that what relayd runs with and what
// it stores are what the file holds.
void operatorFieldsTake(CpduRecord* unit, const CpduConfig& saved)
{
    pduCopyField(unit->name, saved.name);
    for (uint32_t mi = 0; mi < unit->moduleNum; ++mi) {
        BusModule& m = unit->modules[mi];
        if (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_RELAYS) continue;
        const MduConfig* e = configMduFind(m.kind == MODULE_MDU ? m.address : 0, &saved);
        int sockets = storedLoadCount(&m);
        int first = moduleFirstLoadIndex(unit, &m);
        // Skipped when the file has no entry at this module's address, its socket count differs,
        // or the module owns no loads; the unit then keeps its own fields.
        if (e == nullptr || e->loadNum != sockets || first < 0) continue;
        for (int i = 0; i < sockets && i < kMduMaxLoads && first + i < (int)unit->loadNum; ++i) {
            LoadRecord& l = unit->loads[first + i];
            const LoadConfig& lc = e->load[i];
            if (lc.name[0]) pduCopyField(l.name, lc.name);
            l.watchdog = lc.wd != 0;
            l.rebootDelay = lc.rt;
        }
    }
}

}  // namespace

// Fills buffer entirely from the units, after first pulling the operator fields from the file as
// saved now. Returns 0 when the lock cannot be held or saving fails. A failure to make the load
// shortcuts also returns 0, but the file is still saved.
int cpdusConfigStore(CpdusConfig* buffer)
{
    // Web pages, the console, SNMP and scripts change names, reboot delays and
    // watchdog flags in the file at any time. Under the file's change lock
    // nobody saves between this read and the save below: their fields come
    // from the file as it is now, relayd's own (the units, their modules and
    // models) from the units.
    SettingsChangeLock change(PDU_CPDUS_CONFIG_PATH);
    if (!change.held()) {
        syslog(LOG_ERR, "Can't save sockets config");
        return 0;
    }
    static CpdusConfig saved;  // 16 KiB: kept off the stack; callers hold configLock
    const bool savedLoaded = cpdusConfigLoad(&saved) == 0;
    CpdusConfig* cfg = buffer;
    // cpduNum counts only cascaded units; the own unit always goes into pdu.
    cfg->cpduNum = (uint8_t)(cpduCount() > 0 ? cpduCount() - 1 : 0);
    cfg->numLoads = 0;
    for (int u = 0; u < cpduCount() && u < kMaxUnits; ++u) {
        CpduRecord* unit = cpduGet(u);
        CpduConfig& rec = u == 0 ? cfg->pdu : cfg->cpdu[u - 1];
        if (unit == nullptr) {
            syslog(LOG_ERR, "Can't get CPDU%u from service for make sockets config", (unsigned)u);
            continue;
        }
        // The saved file holds pdu plus cpduNum cascaded records, so unit u has a saved record
        // only when u <= cpduNum.
        if (savedLoaded && u <= saved.cpduNum) operatorFieldsTake(unit, u == 0 ? saved.pdu : saved.cpdu[u - 1]);
        pduCopyField(rec.name, unit->name);
        pduCopyField(rec.model, unit->model);
        // Zeroed first so bytes of sw_version beyond the 16-byte mduSw stay zero.
        std::memset(rec.sw_version, 0, sizeof rec.sw_version);
        std::memcpy(rec.sw_version, unit->mduSw, sizeof unit->mduSw);
        rec.mduNum = 0;
        for (uint32_t mi = 0; mi < unit->moduleNum && rec.mduNum < kCpduMaxModules; ++mi) {
            BusModule& m = unit->modules[mi];
            if (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_RELAYS) continue;
            MduConfig& mc = rec.mdu[rec.mduNum++];
            std::memset(&mc, 0, sizeof mc);
            bool bus = m.kind == MODULE_MDU;
            // On-board relays are written with address and model 0, the form that
            // factoryConfigUsable and the key-0 lookups expect.
            mc.address = bus ? m.address : 0;
            mc.modelHi = bus ? m.family : 0;
            mc.modelLow = bus ? m.variant : 0;
            int sockets = storedLoadCount(&m);
            mc.loadNum = (uint8_t)sockets;
            int first = moduleFirstLoadIndex(unit, &m);
            for (int i = 0; first >= 0 && i < sockets && i < kMduMaxLoads && first + i < (int)unit->loadNum; ++i) {
                const LoadRecord& l = unit->loads[first + i];
                LoadConfig& lc = mc.load[i];
                pduCopyField(lc.name, l.name);
                lc.rt = (uint8_t)l.rebootDelay;
                lc.wd = l.watchdog ? 1 : 0;
                lc.socketType = l.socketType;
            }
        }
    }
    int ok = 1;
    if (cpduMakeLoadsShortcuts(cfg) != 0) {
        syslog(LOG_ERR, "Can't make loads shortcuts for sockets config");
        ok = 0;
    }
    if (cpdusConfigSave(cfg) != 0) {
        syslog(LOG_ERR, "Can't save sockets config");
        return 0;
    }
    // The units now hold every change saved before ours: ours is no news.
    settingsCpdusLastChangeUpdate();
    return ok;
}

// Rebuilds every unit from scratch. All units are removed, with energies folded, and the own unit
// is added first so it becomes index 0. The own unit is then set up from its model, factory and
// settings files, and cascaded units are added from the settings. The merged result is written
// back with the LED-level and bank files.
void relaysConfigLoad(ProgressFn progress)
{
    cpdusRemoveFrom(0);
    CpduRecord* own = cpduAdd("PDU");
    if (own == nullptr) return;
    static CpdusConfig config;  // 16 KiB: kept off the stack
    static CpduConfig factory;
    bool settingsLoaded = cpdusConfigLoad(&config) == 0;
    bool factoryLoaded = pduFactoryConfigLoad(&factory) == 0;
    modelSettingsLoad(&own->modelSettings);
    char model[51] = {};
    if (pduModelStringGet(model, sizeof model) >= 0 && model[0]) pduCopyField(own->model, model);
    driversSelect(own);
    // The switch module is appended before the on-board meter and any MDU, so it lies in the
    // leading non-bus run that modulesClear keeps.
    if (own->modelFlags() & kModelHasAts) {
        InternalAtsSettingsRecord ats;
        {
            // Under the file's change lock through the stamp's update: a
            // change saved meanwhile by another writer is not taken as seen.
            SettingsChangeLock change(PDU_INTERNAL_ATS_CONFIG_PATH);
            // A missing or unreadable file is replaced by saved defaults, which are read back so
            // ats holds what the file now holds.
            if (!pduFileLoaded(internalAtsConfigLoad(&ats))) {
                syslog(LOG_ERR, "Can't load internal ATS config");
                internalAtsConfigDefault(&ats);
                internalAtsConfigSave(&ats);
                internalAtsConfigLoad(&ats);
            }
            settingsInternalAtsLastChangeUpdate();
        }
        BusModule* m = moduleAppend(own, MODULE_INTERNAL_ATS);
        if (m != nullptr) {
            internalAtsSetup(m, ats);
            moduleInit(m);
        }
    }
    const CpduConfig* ownSettings = settingsLoaded ? &config.pdu : nullptr;
    if (own->modelFlags() & kModelHasMdu) {
        // Base 1 makes a full scan probe addresses 1..7.
        own->baseAddress = 1;
        onboardMeterAdd(own);
        if (!factoryLoaded) {
            syslog(LOG_ERR, "Factory config not found");
            cpduModulesSetup(own, true, ownSettings, progress);
        } else {
            syslog(LOG_INFO, "Factory config succesfully loaded");
            // A factory record for on-board relays marks the unit ready without probing anything
            // on the bus.
            if (factoryConfigUsable(&factory)) {
                onboardRelaysAdd(own, &factory);
                own->ready = 1;
            } else {
                cpduModulesSetup(own, false, &factory, progress);
            }
        }
        if (settingsLoaded) cpduSocketsApply(own, &config.pdu);
    } else {
        own->baseAddress = 0;
        onboardRelaysAdd(own, factoryLoaded ? &factory : nullptr);
        if (settingsLoaded) cpduSocketsApply(own, &config.pdu);
        own->ready = 1;
    }
    calibrationLoad(own);  // logs what it could not load and writes defaults
    energySavedLoad(own);
    if (settingsLoaded) {
        for (int i = 1; i <= config.cpduNum && i < kMaxUnits; ++i) {
            char name[21];
            std::snprintf(name, sizeof name, "CPDU%d", i);
            CpduRecord* u = cpduAdd(name);
            if (u == nullptr) {
                syslog(LOG_ERR, "Can't add CPDU%u in service from config", (unsigned)i);
                continue;
            }
            // Base 16*id, so CPDU1 scans 16..22. The config stored in the unit is preferred;
            // otherwise a full scan uses the settings entry only for silent addresses.
            u->baseAddress = (uint8_t)(16 * u->cpduId);
            // Static to keep the large record off the stack; it is reused for each cascaded unit.
            static CpduConfig read;
            if (cpduSocketsConfigRead(u->baseAddress, &read))
                cpduModulesSetup(u, false, &read, progress);
            else
                cpduModulesSetup(u, true, &config.cpdu[i - 1], progress);
            cpduSocketsApply(u, &config.cpdu[i - 1]);
            if (u->ready) calibrationLoad(u);
            if (progress) progress();
        }
    }
    // The settings are written back so the file matches what the units now run with. If the
    // LED-level file does not fit the units, the current levels are stored instead.
    cpdusConfigStore(&config);
    if (!ledLevelsApply()) ledLevelsStore();
    banksConfigStore();
    syslog(LOG_INFO, "New config has been loaded");
}

// Runs at most once per kRefreshIntervalS after the last attempt. Under configLock the modules are
// rebuilt from the factory or stored config, or by full scan, and the operator fields are applied.
// For a unit that comes out ready, the settings are stored, relay states restored and calibration
// loaded. lastRefresh advances even when the settings file could not be loaded.
void unitRefresh(CpduRecord* unit, ProgressFn progress)
{
    // With lastRefresh 100, at 160 the difference 60 is not above the limit and nothing happens;
    // at 161 the refresh runs.
    if (monotonicNow() - unit->lastRefresh <= timing::kRefreshIntervalS) return;
    {
        std::lock_guard lock(ctx().configLock);
        static CpdusConfig config;
        if (cpdusConfigLoad(&config) == 0) {
            const CpduConfig* rec = nullptr;
            if (unit->cpduId == 0) {
                static CpduConfig factory;
                if (pduFactoryConfigLoad(&factory) == 0)
                    cpduModulesSetup(unit, false, &factory, progress);
                else
                    cpduModulesSetup(unit, true, &config.pdu, progress);
                rec = &config.pdu;
            } else {
                // A unit whose id exceeds the file's cpduNum gets no record, so it is scanned
                // without settings and cpduSocketsApply leaves its fields alone.
                rec = unit->cpduId <= config.cpduNum ? &config.cpdu[unit->cpduId - 1] : nullptr;
                static CpduConfig read;
                if (cpduSocketsConfigRead(unit->baseAddress, &read))
                    cpduModulesSetup(unit, false, &read, progress);
                else
                    cpduModulesSetup(unit, true, rec, progress);
            }
            cpduSocketsApply(unit, rec);
            if (unit->ready) {
                static CpdusConfig store;
                // The static buffer is cleared because cpdusConfigStore fills only the parts it
                // writes.
                std::memset(&store, 0, sizeof store);
                cpdusConfigStore(&store);
                relaysStateRestore();
                if (!calibrationLoad(unit)) syslog(LOG_ERR, "PDU calibration failed");
            }
        }
        unit->lastRefresh = monotonicNow();
    }
    // Reached only after a refresh attempt, so banks and indication follow the rebuilt modules.
    banksCompute(unit);
    indicationUpdate(unit);
}

void unitPollStep(CpduRecord* unit, ProgressFn progress)
{
    // Pending reboot returns are handled whether or not the unit is ready.
    reloadsDue(unit);
    if (unit->ready) {
        // A switch waits for one exchange, not for the unit's whole cycle. Not
        // in the refresh: it rebuilds the modules and loads a switch looks up.
        SwitchGaps gaps(true);
        meteringCycle(unit);
    } else {
        unitRefresh(unit, progress);
    }
}

// Each unit is polled under its own short hold of busLock, so other bus users can run between
// units. modbusProgress advances once per unit. The unit count is read only under the lock because
// another holder may change it. goOn is asked before each unit, and the relay state save and
// settings follow run afterwards, again under busLock.
void pollCycle(bool (*goOn)(), ProgressFn progress)
{
    Context& c = ctx();
    for (int i = 0; i < kMaxUnits && goOn(); ++i) {
        ++c.modbusProgress;
        std::lock_guard lock(c.busLock);
        if (i >= c.cpduCount) break;
        unitPollStep(&c.units[i], progress);
        // Right after the step's announcements, before the report shows
        // them: a crash before this announces them once more at worst, never
        // loses one.
        unitsHistoryKeep();
        reportPublish();
    }
    std::lock_guard lock(c.busLock);
    relaysStateSaveDue();
    cpdusSettingsFollow();
}

// Under configLock, so no other config reader or writer interleaves. When settings changed and no
// update is pending, a successful hot apply republishes the report. Otherwise, when loading or
// applying fails, workersRunning is cleared.
void cpdusSettingsFollow()
{
    Context& c = ctx();
    std::lock_guard config(c.configLock);
    // A change while a firmware update is pending is dropped: the update's
    // full restart reloads the settings.
    if (!checkCpdusSettingsChanged() || updatePending()) return;
    syslog(LOG_INFO, "Applying new pdu config");
    static CpdusConfig settings;
    if (cpdusConfigLoad(&settings) == 0 && cpdusSettingsHotApply(&settings) == 1) {
        reportPublish();  // a client that saved a name reads it back from the report
        return;
    }
    c.workersRunning = false;
}

// Finds an unaddressed unit and stores the enlarged settings, then updates the serial reservation
// from what was stored. The change stamps are updated so relayd does not take its own saves for
// outside changes.
bool unitsDiscoverAndStore(ProgressFn progress)
{
    CpduRecord* unit = cpduDiscover(progress);
    if (unit == nullptr) return false;
    serialReservationUpdate(unitsSettingsStore());
    calibrationLoad(unit);
    settingsLedLevelsLastChangeUpdate();
    settingsSerialLastChangeUpdate();
    return true;
}

// Drops every cascaded unit, keeping index 0, before the cascade's addresses are reset.
void unitsCascadeReset(ProgressFn progress)
{
    cpdusRemoveFrom(1);
    cascadeAddressesReset(progress);
}

// Returns a static buffer that stays valid only until the next call.
const CpdusConfig* unitsSettingsStore()
{
    static CpdusConfig store;
    std::memset(&store, 0, sizeof store);
    cpdusConfigStore(&store);
    ledLevelsStore();
    banksConfigStore();
    settingsLedLevelsLastChangeUpdate();
    return &store;
}

// The reservation is applied only when both the serial config and the model settings load; the
// serial config is freed either way.
void serialReservationUpdate(const CpdusConfig* cpdus)
{
    SerialConfig serial{};
    ModelSettings model{};
    if (pduFileLoaded(serialConfigLoad(&serial)) && modelSettingsLoad(&model) == 0)
        rs485_1_ro_control(&serial, cpdus, &model);
    serialConfigFree(&serial);
}

// Levels are copied into every unit that has an entry, even when the file does not fit. It returns
// 1 only when the file has exactly one entry per unit and each entry's level count equals that
// unit's bank count. On 0 the caller stores the current levels.
int ledLevelsApply()
{
    static LedLevelsConfig config;
    if (ledLevelsConfigLoad(&config) != 0) {
        syslog(LOG_INFO, "Can't load led levels config, using default parameters");
        return 0;
    }
    bool usable = config.pduNum == cpduCount();
    for (int i = 0; i < cpduCount(); ++i) {
        CpduRecord* u = cpduGet(i);
        if (i >= config.pduNum) {
            usable = false;
            continue;
        }
        const PduLedLevels& levels = config.pdu_led_levels[i];
        for (int b = 0; b < levels.levelsNum && b < kMaxBanks; ++b) u->ledLevels[b] = levels.led_levels[b];
        if (levels.levelsNum != u->bankNum()) usable = false;
    }
    return usable ? 1 : 0;
}

// One entry per present unit, with its levels up to min(bankNum, kMaxBanks), replacing the whole
// file.
int ledLevelsStore()
{
    static LedLevelsConfig config;
    std::memset(&config, 0, sizeof config);
    config.pduNum = (uint8_t)cpduCount();
    for (int i = 0; i < cpduCount() && i < kMaxUnits; ++i) {
        CpduRecord* u = cpduGet(i);
        uint8_t n = u->bankNum() > kMaxBanks ? kMaxBanks : u->bankNum();
        config.pdu_led_levels[i].levelsNum = n;
        for (int b = 0; b < n; ++b) config.pdu_led_levels[i].led_levels[b] = u->ledLevels[b];
    }
    if (ledLevelsConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save led levels config");
        return 0;
    }
    return 1;
}

// Each bank gets its phase and bank index from its position and the bank count. Its edit flag is
// set when either of the two model flag bits tested here is set.
int banksConfigStore()
{
    static BanksSettingsRecord config;
    std::memset(&config, 0, sizeof config);
    config.pduNum = (uint8_t)cpduCount();
    for (int i = 0; i < cpduCount() && i < kMaxUnits; ++i) {
        CpduRecord* u = cpduGet(i);
        PduBanksConfig& unit = config.pdu_banks_config[i];
        unit.hasATS = (u->modelFlags() & kModelHasAts) ? 1 : 0;
        unit.bankNum = u->bankNum() > kMaxBanks ? kMaxBanks : u->bankNum();
        uint8_t edit = (u->modelFlags() & (0x02 | 0x10)) ? 1 : 0;
        for (int b = 0; b < unit.bankNum; ++b) {
            BankLayoutEntry& e = unit.banks_config[b];
            bankAndPhaseIndexesGet((uint8_t)b, unit.bankNum, &e.phase, &e.bank);
            e.edit = edit;
        }
    }
    if (banksConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save banks config");
        return 0;
    }
    return 1;
}

// Logs the banks' and loads' gains up to the record's counts, each bounded by the array sizes.
void calibrationLog(const PduCalibrationConfig& c)
{
    syslog(LOG_INFO, "Banks num: %u, loads num: %u", c.bankNum, c.loadNum);
    for (int b = 0; b < c.bankNum && b < kMaxBanks; ++b)
        syslog(LOG_INFO, "Bank%u: voltage_gain: %7.4f current_gain: %7.4f power_gain: %7.4f", b + 1,
               c.banks[b].voltageGain, c.banks[b].currentGain, c.banks[b].powerGain);
    for (int l = 0; l < c.loadNum && l < kMaxLoads; ++l)
        syslog(LOG_INFO, "Load%u: voltage_gain: %7.4f current_gain: %7.4f power_gain: %7.4f", l + 1,
               c.loads[l].voltageGain, c.loads[l].currentGain, c.loads[l].powerGain);
}

// A cascaded unit without the kModelHasAtm flag needs nothing and returns 1. A cascaded unit reads
// its record over the bus; the own unit reads the file, and a missing file is replaced by defaults
// that are also applied. A record that calibrationApply rejects is logged, replaced by defaults,
// applied and written back. Returns 1 only when the stored record was applied.
int calibrationLoad(CpduRecord* unit)
{
    static PduCalibrationConfig record;
    if (unit->cpduId != 0) {
        if (!(unit->modelFlags() & kModelHasAtm)) return 1;
        if (!cpduCalibrationRead(unit->baseAddress, &record)) {
            syslog(LOG_ERR, "Can't load CPDU%d calibration config", unit->cpduId);
            return 0;
        }
    } else if (pduCalibrationConfigLoad(&record) != 0) {
        syslog(LOG_ERR, "Can't load PDU calibration config, saving default...\n");
        cpduCalibrationConfigDefault(&record, unit->bankNum(), (uint8_t)unit->loadNum);
        if (pduCalibrationConfigSave(&record) != 0) syslog(LOG_ERR, "Can't save default calibration config");
        calibrationApply(unit, &record);
        return 0;
    }
    if (calibrationApply(unit, &record)) return 1;
    if (unit->cpduId != 0)
        syslog(LOG_ERR, "CPDU%d: invalid calibration config, saving default...", unit->cpduId);
    else
        syslog(LOG_ERR, "Invalid calibration config in filesystem, saving default...");
    syslog(LOG_INFO, "Old calibration config:");
    calibrationLog(record);
    cpduCalibrationConfigDefault(&record, unit->bankNum(), (uint8_t)unit->loadNum);
    calibrationApply(unit, &record);
    syslog(LOG_INFO, "New calibration config:");
    calibrationLog(record);
    if (unit->cpduId != 0)
        cpduCalibrationWrite(unit->cpduId, unit->baseAddress, &record);
    else if (pduCalibrationConfigSave(&record) != 0)
        syslog(LOG_ERR, "Can't save default calibration config");
    return 0;
}

// Writes the unit's current gains to the exchange file in the record's voltage, power, current
// order. The counts are capped at kMaxBanks and kMaxLoads.
bool calibrationExport(CpduRecord* unit)
{
    syslog(LOG_INFO, "Writing calibration config of CPDU%u to %s", unit->cpduId, PDU_CPDU_CALIBRATION_EXCHANGE_PATH);
    static PduCalibrationConfig record;
    std::memset(&record, 0, sizeof record);
    record.bankNum = unit->bankNum() > kMaxBanks ? kMaxBanks : unit->bankNum();
    for (int b = 0; b < record.bankNum; ++b)
        record.banks[b] = {unit->bankGains[b].voltageGain, unit->bankGains[b].powerGain,
                           unit->bankGains[b].currentGain};
    record.loadNum = (uint8_t)(unit->loadNum > (uint32_t)kMaxLoads ? kMaxLoads : unit->loadNum);
    for (int l = 0; l < record.loadNum; ++l)
        record.loads[l] = {unit->loads[l].voltageGain, unit->loads[l].powerGain, unit->loads[l].currentGain};
    if (cpduCalibrationConfigSave(&record) != 0) {
        syslog(LOG_ERR, "Can't save calibration config");
        return false;
    }
    return true;
}

// Handles three commands for cascaded unit r.cpdu, each bus write under busLock. A factory config
// or model write answers inside the lock and then calls workersStop. A gain write checks the
// object (1 load, 2 bank) and its index, then answers after the switch. Rejected requests and
// other commands get no answer.
void cascadeConfigCommand(const RelaysRequest& r, ProgressFn progress)
{
    (void)progress;
    unsigned cpdu = (unsigned)r.cpdu;
    RelaysResponse response{};
    response.cpduId = (uint16_t)cpdu;
    std::string reply = clientQueueName(r.replyQueue);
    switch (r.cmd) {
    case RELAYS_CMD_FACTORY_CONF_WRITE: {
        syslog(LOG_INFO, "Writing factory config in CPDU%u", cpdu);
        static CpdusConfig file;
        if (cpduFactoryConfigLoadFromFile(PDU_CPDU_EXCHANGE_PATH, &file) != 0) {
            syslog(LOG_ERR, "CPDU%u factory config load failed", cpdu);
            return;
        }
        // The exchange file must hold at least cpdu cascaded records, so entry cpdu-1 exists.
        if (file.cpduNum < cpdu) {
            syslog(LOG_ERR, "Wrong cpduNum in factory config: %u", (unsigned)file.cpduNum);
            return;
        }
        {
            std::lock_guard bus(ctx().busLock);
            if (cpduSocketsConfigWrite((uint8_t)(16 * cpdu), &file.cpdu[cpdu - 1])) {
                syslog(LOG_INFO, "CPDU%u factory config written", cpdu);
                response.code = RELAYS_RESP_FACTORY_CONF_WRITTEN;
            } else {
                syslog(LOG_ERR, "CPDU%u factory config write failed", cpdu);
                response.code = RELAYS_RESP_FACTORY_CONF_FAILED;
            }
            responseSend(reply.c_str(), response);
        }
        workersStop();
        return;
    }
    case RELAYS_CMD_MODEL_WRITE: {
        char model[53] = {};
        std::memcpy(model, r.model, 52);
        syslog(LOG_INFO, "Writing model %s in CPDU%u", model, cpdu);
        {
            std::lock_guard bus(ctx().busLock);
            if (cpduModelWrite((uint8_t)(16 * cpdu), model)) {
                syslog(LOG_INFO, "CPDU%u model written", cpdu);
                response.code = RELAYS_RESP_MODEL_WRITTEN;
            } else {
                syslog(LOG_ERR, "CPDU%u model write failed", cpdu);
                response.code = RELAYS_RESP_MODEL_FAILED;
            }
            responseSend(reply.c_str(), response);
        }
        workersStop();
        return;
    }
    case RELAYS_CMD_GAIN_WRITE: {
        CpduRecord* unit = cpduGet(r.cpdu);
        syslog(LOG_INFO, "Calibrating channel %u of CPDU%u", r.index, cpdu);
        if (r.object == 1 || r.object == 2) {
            uint32_t limit = r.object == 1 ? unit->loadNum : unit->bankNum();
            if (r.index >= limit) {
                syslog(LOG_ERR, "Invalid calibrated object index: %u", r.index);
                return;
            }
        } else {
            syslog(LOG_ERR, "Invalid calibrated object type: %u", r.object);
            return;
        }
        // Parameter 1 voltage, 2 current, anything else power.
        uint32_t parameter = r.parameter == 1 || r.parameter == 2 ? r.parameter : 3;
        std::lock_guard bus(ctx().busLock);
        if (!cpduGainWrite((uint8_t)(16 * cpdu), r.object, r.index, parameter, r.value)) {
            response.code = RELAYS_RESP_GAIN_WRITE_FAILED;
            break;
        }
        // Since the object is 1 or 2, exactly one of gains and load is set. The local gain changes
        // only after the unit accepted the write.
        BankGains* gains = r.object == 2 ? &unit->bankGains[r.index] : nullptr;
        LoadRecord* load = r.object == 1 ? &unit->loads[r.index] : nullptr;
        // For example, parameter 2 on object 1 targets load->currentGain.
        float& target = parameter == 1 ? (gains ? gains->voltageGain : load->voltageGain)
            : parameter == 2           ? (gains ? gains->currentGain : load->currentGain)
                                       : (gains ? gains->powerGain : load->powerGain);
        target = r.value;
        // parameter is always 1, 2 or 3 here, so parameter-1 indexes all three words.
        static const char* const kWords[3] = {"voltage", "current", "power"};
        syslog(LOG_INFO, "CPDU%u %s %u %s gain %0.4f written", cpdu, r.object == 1 ? "load" : "bank", r.index,
               kWords[parameter - 1], r.value);
        response.code = RELAYS_RESP_GAIN_WRITTEN;
        break;
    }
    default: return;
    }
    responseSend(reply.c_str(), response);
}

}  // namespace relayd
