#include "loads.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cJSON.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mdu.h"
#include "metering.h"
#include "modules.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/model.h"
#include "pdu/paths.h"
#include "pdu/trap.h"
#include "requests.h"
#include "timing.h"

namespace relayd {

namespace {

CpduRecord* unitOf(const LoadRecord* load)
{
    if (load == nullptr || load->cpduIdx >= ctx().cpduCount) return nullptr;
    return &ctx().units[load->cpduIdx];
}

RelayItem* relayOf(const LoadRecord* load)
{
    BusModule* m = loadModuleGet(load);
    return m ? moduleRelayItem(m, load->channel) : nullptr;
}

uint32_t statusOf(uint32_t level) { return level > 2 ? 3 : level; }

}  // namespace

void loadNameDefault(char* buffer, size_t size, int unit, int load)
{
    if (unit == 0)
        std::snprintf(buffer, size, "Socket%d", load + 1);
    else
        std::snprintf(buffer, size, "C%d-Socket%d", unit, load + 1);
}

void loadsClear(CpduRecord* unit)
{
    std::memset(unit->loads, 0, sizeof unit->loads);
    unit->loadNum = 0;
}

void loadsBuild(CpduRecord* unit, const CpduConfig* settings)
{
    (void)settings;  // the matching settings entry gives only the socket type here
    loadsClear(unit);
    for (uint32_t mi = 0; mi < unit->moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
        BusModule* m = &unit->modules[mi];
        int r = moduleRelayCount(m);
        int c = moduleChannelCount(m);
        if (m->bankMeter && r == 0) continue;
        if (m->kind != MODULE_MDU && m->kind != MODULE_ONBOARD_RELAYS) continue;
        int n = r > 0 ? r : c;
        const MduConfig* entry = nullptr;
        if (settings != nullptr) {
            for (int k = 0; k < settings->mduNum && k < kCpduMaxModules; ++k) {
                const MduConfig& e = settings->mdu[k];
                if (m->kind == MODULE_MDU && e.address == m->address && e.modelHi == m->family &&
                    e.modelLow == m->variant && e.loadNum == n) {
                    entry = &e;
                    break;
                }
                if (m->kind == MODULE_ONBOARD_RELAYS && e.address == 0 && e.modelHi == 0 && e.modelLow == 0 &&
                    e.loadNum == n) {
                    entry = &e;
                    break;
                }
            }
        }
        bool energy = unit->cpduId == 0 ? moduleEnergyResetSupported(m) : (unit->modelFlags() & 0x80) != 0;
        for (int p = 0; p < n && unit->loadNum < (uint32_t)kMaxLoads; ++p) {
            LoadRecord& l = unit->loads[unit->loadNum];
            std::memset(&l, 0, sizeof l);
            l.indexInCpdu = (uint8_t)unit->loadNum;
            loadNameDefault(l.name, sizeof l.name, unit->cpduId, (int)unit->loadNum);
            l.rebootDelay = timing::kDefaultRebootDelayS;
            l.socketType = entry && p < kMduMaxLoads ? entry->load[p].socketType : SOCKET_TYPE_NONE;
            l.moduleIdx = (uint8_t)mi;
            l.channel = (uint8_t)p;
            l.hasControl = r > 0;
            l.hasMeasure = c > 0;
            l.energySupported = energy;
            l.cpduIdx = unit->cpduId;
            l.voltageGain = l.powerGain = l.currentGain = 1.0f;
            ++unit->loadNum;
        }
    }
    if (unit->loadBanksAssign) unit->loadBanksAssign(unit);
}

BusModule* loadModuleGet(const LoadRecord* load)
{
    CpduRecord* unit = unitOf(load);
    if (unit == nullptr || load->moduleIdx >= unit->moduleNum) return nullptr;
    return &unit->modules[load->moduleIdx];
}

int moduleFirstLoadIndex(const CpduRecord* unit, const BusModule* module)
{
    for (uint32_t i = 0; i < unit->loadNum && i < (uint32_t)kMaxLoads; ++i)
        if (unit->loads[i].moduleIdx == module->moduleIdx && unit->loads[i].channel == 0) return (int)i;
    return -1;
}

uint8_t loadRelayState(const LoadRecord* load)
{
    RelayItem* r = relayOf(load);
    return r ? r->state : 0;
}

uint8_t loadRelayWanted(const LoadRecord* load)
{
    RelayItem* r = relayOf(load);
    return r ? r->wanted : 0;
}

void loadRelayWantedSet(const LoadRecord* load, uint8_t state)
{
    if (RelayItem* r = relayOf(load)) r->wanted = state ? 1 : 0;
}

bool loadModuleOnline(const LoadRecord* load)
{
    BusModule* m = loadModuleGet(load);
    return m != nullptr && moduleOnline(m);
}

uint32_t loadStatusGet(const LoadRecord* load)
{
    BusModule* m = loadModuleGet(load);
    if (m == nullptr) return 1;
    CpduRecord* unit = unitOf(load);
    switch (m->kind) {
    case MODULE_MDU: return load->channel < kMduMaxRelays ? m->outletIndication[load->channel].bankStatus : 1;
    case MODULE_ONBOARD_RELAYS:
        if (unit && (unit->modelFlags() & (0x10 | 0x80)) && load->bankIndex < kMaxBanks)
            return unit->banks[load->bankIndex].status;
        return 0;
    default: return 1;
    }
}

ChannelMeasure loadMeasureGet(const LoadRecord* load)
{
    ChannelMeasure zero{};
    CpduRecord* unit = unitOf(load);
    BusModule* m = loadModuleGet(load);
    if (unit == nullptr || m == nullptr || load->channel >= moduleChannelCount(m)) return zero;
    ChannelMeasure ch = moduleChannelMeasure(m, load->channel);
    ch.voltage *= load->voltageGain;
    ch.current *= load->currentGain;
    ch.power *= load->powerGain;
    ch.activeEnergy += energyBaseOfLoad(unit, load->indexInCpdu);
    return ch;
}

LoadRecord* loadByGlobalIndex(int globalIndex)
{
    if (globalIndex < 0) return nullptr;
    for (int u = 0; u < ctx().cpduCount; ++u) {
        CpduRecord& unit = ctx().units[u];
        if (globalIndex < (int)unit.loadNum) return &unit.loads[globalIndex];
        globalIndex -= (int)unit.loadNum;
    }
    return nullptr;
}

int loadGlobalIndex(const LoadRecord* load, int* globalIndex)
{
    if (load == nullptr) return -1;
    int index = 0;
    for (int u = 0; u < load->cpduIdx && u < ctx().cpduCount; ++u) index += (int)ctx().units[u].loadNum;
    *globalIndex = index + load->indexInCpdu;
    return 0;
}

void loadSwitch(CpduRecord* unit, int loadIndex, uint8_t state)
{
    if (unit == nullptr || loadIndex < 0 || loadIndex >= (int)unit->loadNum) return;
    LoadRecord* load = &unit->loads[loadIndex];
    loadRelayWantedSet(load, state);
    BusModule* m = loadModuleGet(load);
    if (m == nullptr || !moduleOnline(m) || m->kind != MODULE_MDU) return;
    if (mduRelayWrite(m, load->channel) == 1) {
        relayChangesNotify(m);
        mduOutletIndicationWrite(m, load->channel);
    }
}

void relayChangesNotify(BusModule* module)
{
    if (module->cpduIdx >= ctx().cpduCount) return;
    CpduRecord* unit = &ctx().units[module->cpduIdx];
    int first = moduleFirstLoadIndex(unit, module);
    if (first < 0) return;
    int n = moduleRelayCount(module);
    constexpr int kRelaysMax = int(sizeof(BusModule::relays) / sizeof(RelayItem));
    int confirmed[kRelaysMax];
    int confirmedNum = 0;
    bool save = false;
    for (int i = 0; i < n; ++i) {
        RelayItem* r = moduleRelayItem(module, i);
        if (r == nullptr || !r->pending) continue;
        r->pending = 0;
        r->state = r->wanted;
        int loadIdx = first + i;
        if (loadIdx >= (int)unit->loadNum) continue;
        LoadRecord* load = &unit->loads[loadIdx];
        if (load->rebootPending) {
            int64_t deadline = monotonicMs() + (int64_t)load->rebootDelay * 1000;
            load->rebootDeadlineMs = deadline > 0 ? deadline : 1;  // 0 means not armed
        } else {
            save = true;
        }
        if (confirmedNum < kRelaysMax) confirmed[confirmedNum++] = loadIdx;
    }
    // Saved before anyone hears of the change: a log line, a notification or
    // a reply is never followed by a start that switches the outlet back.
    // A switch from a request was saved when it was accepted; this is a
    // comparison then, and a write for changes no request made.
    if (save) relaysStateSave();
    for (int k = 0; k < confirmedNum; ++k) {
        LoadRecord* load = &unit->loads[confirmed[k]];
        char text[128];
        std::snprintf(text, sizeof text, "Relay state has been changed,cpduId=%d,relayIdx=%d,newState=%d", unit->cpduId,
                      confirmed[k], loadRelayState(load));
        int global = 0;
        loadGlobalIndex(load, &global);
        trapSend(TRAP_RELAY, (uint32_t)global, text);
        syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, text);
    }
    indicationUpdate(unit);
    reportPublish();
    // A reply makes its client read the report: it must show the switch by then.
    for (int k = 0; k < confirmedNum; ++k) pendingSwitchConfirm(unit->cpduId, confirmed[k]);
}

void rebootToggle(LoadRecord* load, uint8_t toggled)
{
    if (load->rebootPending) {
        // Already toggled: its present state is not the one to return to.
        // Only the wait starts again (once the toggle is confirmed).
        if (load->rebootDeadlineMs != 0) {
            int64_t deadline = monotonicMs() + (int64_t)load->rebootDelay * 1000;
            load->rebootDeadlineMs = deadline > 0 ? deadline : 1;
        }
        return;
    }
    load->rebootReturn = loadRelayState(load);
    load->rebootPending = true;
    load->rebootDeadlineMs = 0;  // armed when the toggle is confirmed
    loadRelayWantedSet(load, toggled);
}

void rebootCancel(LoadRecord* load)
{
    load->rebootPending = false;
    load->rebootDeadlineMs = 0;
}

void reloadExpiry(LoadRecord* load)
{
    if (load == nullptr) return;
    uint8_t back = load->rebootReturn;
    rebootCancel(load);
    CpduRecord* unit = unitOf(load);
    if (unit == nullptr) return;
    loadSwitch(unit, load->indexInCpdu, back);
}

void reloadsDue(CpduRecord* unit)
{
    int64_t now = monotonicMs();
    for (uint32_t i = 0; i < unit->loadNum && i < (uint32_t)kMaxLoads; ++i) {
        LoadRecord& load = unit->loads[i];
        if (load.rebootPending && load.rebootDeadlineMs != 0 && now >= load.rebootDeadlineMs) reloadExpiry(&load);
    }
}

void reportBuild(RelaysReport* report)
{
    std::memset(report, 0, sizeof *report);
    report->lastTimeUpdated = (int32_t)time(nullptr);
    report->num = ctx().cpduCount;
    for (int u = 0; u < ctx().cpduCount && u < kMaxUnits; ++u) {
        CpduRecord& unit = ctx().units[u];
        RelaysReportPdu& pdu = report->pdu[u];
        std::memcpy(pdu.name, unit.name, 20);
        pdu.mdu_sw_the_same = unit.mduSwSame;
        pdu.mdu_sw_is_new = unit.mduSwNew;
        pdu.internalAts.swIsNew = unit.atsSwNew;
        pdu.pTotal = unit.totalPower;
        pdu.totalReactivePower = unit.totalReactivePower;
        pdu.totalApparentPower = unit.totalApparentPower;
        const int unitBanks = std::min<int>(unit.bankNum(), kMaxBanks);
        pdu.totalPowerIsLost = unitBanks > 0 && unit.banksLost >= unitBanks;
        pdu.totalPowerIsPartial = unit.banksLost > 0 && !pdu.totalPowerIsLost;
        bool banked = (unit.modelFlags() & (0x02 | 0x10)) != 0;
        uint8_t bankNum = banked ? unit.bankNum() : 0;
        if (bankNum > kMaxBanks) bankNum = kMaxBanks;
        pdu.bankNum = bankNum;
        for (int b = 0; b < bankNum; ++b) {
            const BankState& bank = unit.banks[b];
            RelaysReportBank& out = pdu.banks[b];
            bankAndPhaseIndexesGet((uint8_t)b, bankNum, &out.phaseIdx, &out.idxInPhase);
            out.timestamp = bank.timestamp;
            // No breaker check runs on a bank without a measurement.
            out.breakerState = bank.valid ? (BankBreakerState_t)bank.breakerState : BANK_BREAKER_NOT_MONITORED;
            out.measureIsValid = bank.valid;
            if (bank.valid) {
                out.power = bank.power;
                out.reactivePower = bank.reactivePower;
                out.apparentPower = bank.apparentPower;
                out.current = bank.current;
                out.voltage = bank.voltage;
                out.energyIsValid = bank.energyValid;
                out.activeEnergy = bank.activeEnergy;
                out.reactiveEnergy = bank.reactiveEnergy;
                out.apparentEnergy = bank.apparentEnergy;
                out.status = (PduStatus_t)statusOf(bank.status);
            } else {
                out.status = PDU_STATUS_WARNING;
                out.energyIsValid = 0;
            }
        }
        if (banked) {
            pdu.phaseNum = bankNum > 2 ? 3 : 1;
            for (int j = 0; j < pdu.phaseNum; ++j) {
                PhaseMeasure ph = phaseMeasureGet(&unit, j);
                RelaysReportPhase& out = pdu.phases[j];
                std::snprintf(out.name, sizeof out.name, "L%d", j + 1);
                out.measureIsValid = ph.valid ? 1 : 0;
                // A phase that lost one of its banks shows none of the other's figures either.
                if (ph.valid) {
                    out.power = ph.power;
                    out.current = ph.current;
                    out.voltage = ph.voltage;
                    out.reactivePower = ph.reactivePower;
                    out.apparentPower = ph.apparentPower;
                }
                out.energyIsValid = ph.energyValid ? 1 : 0;
                out.activeEnergy = ph.activeEnergy;
                out.reactiveEnergy = ph.reactiveEnergy;
                out.apparentEnergy = ph.apparentEnergy;
                out.timestamp = ph.timestamp;
            }
        }
        pdu.loadNum = (uint8_t)unit.loadNum;
        for (uint32_t i = 0; i < unit.loadNum && i < (uint32_t)kMaxLoads; ++i) {
            const LoadRecord& load = unit.loads[i];
            RelaysReportLoad& out = pdu.loads[i];
            std::memcpy(out.name, load.name, 20);
            out.socketType = load.socketType;
            bool online = loadModuleOnline(&load);
            uint32_t source;
            if (online) {
                out.isOn = loadRelayState(&load) != 0;
                source = (!out.isOn && load.hasControl) ? 0 : loadStatusGet(&load);
            } else {
                out.isOn = loadRelayWanted(&load) != 0;
                source = 2;
            }
            // The phase and the place within it; a reader that needs the bank
            // number derives it from the two and the unit's bank count.
            bankAndPhaseIndexesGet(load.bankIndex, unit.bankNum(), &out.phaseIdx, &out.bankIdx);
            out.status = (PduStatus_t)statusOf(source);
            out.hasControl = load.hasControl;
            out.hasMeasure = load.hasMeasure;
            out.isGone = !online;
            out.energyIsValid = load.energySupported;
            // A lost module's last readings are not the outlet's: it has none.
            if (online && load.hasMeasure) {
                ChannelMeasure ch = loadMeasureGet(&load);
                out.power = ch.power < 0.02f ? 0.0f : ch.power;
                out.current = ch.current < 0.1f ? 0.0f : ch.current;
                out.activeEnergy = ch.activeEnergy;
                out.timestamp = (int32_t)ch.timestamp;
            }
        }
        pdu.hasInternalAts = 0;
        if (unit.modelFlags() & kModelHasAts) {
            for (uint32_t i = 0; i < unit.moduleNum && i < (uint32_t)kMaxModules; ++i) {
                const BusModule& m = unit.modules[i];
                if (m.kind != MODULE_INTERNAL_ATS) continue;
                pdu.hasInternalAts = 1;
                pdu.internalAts.isGone = m.online ? 0 : 1;
                pdu.internalAts.status = (PduStatus_t)m.atsStatus;
                pdu.internalAts.state = m.ats.state;
                pdu.internalAts.priorLine = (AtsPriorityLine_t)m.ats.config.priorLine;
                pdu.internalAts.timestamp = (int32_t)m.lastAnswer;
                break;
            }
        }
        if (banked) {
            pdu.energyIsValid = 1;
            for (int j = 0; j < pdu.phaseNum && pdu.energyIsValid; ++j) {
                const RelaysReportPhase& ph = pdu.phases[j];
                if (ph.energyIsValid) {
                    pdu.totalActiveEnergy += ph.activeEnergy;
                    pdu.totalReactiveEnergy += ph.reactiveEnergy;
                    pdu.totalApparentEnergy += ph.apparentEnergy;
                } else {
                    pdu.energyIsValid = 0;
                }
            }
        } else {
            pdu.energyIsValid = 1;
        }
    }
}

namespace {

// The states a failed save could not write (empty when the file is up to
// date). They stand in for the file until a save succeeds, so neither a
// restore nor a carried-over entry brings back the older states. Under
// busLock, or with the workers stopped.
std::string gUnsavedText;

// The saved states: those not yet written, else the relays.st file as it
// stands (nullptr when missing or not JSON).
cJSON* relaysStateFileParse()
{
    if (!gUnsavedText.empty()) return cJSON_Parse(gUnsavedText.c_str());
    char* text = nullptr;
    FILE* f = std::fopen(PDU_RELAYS_STATE_PATH, "r");
    if (f == nullptr) return nullptr;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    text = size >= 0 ? static_cast<char*>(std::calloc(1, (size_t)size + 1)) : nullptr;
    if (text == nullptr) {
        syslog(LOG_ERR, "Unable to allocate memory");
    } else if (std::fread(text, 1, (size_t)size, f) != (size_t)size) {
        text[0] = '\0';
    }
    std::fclose(f);
    cJSON* root = text ? cJSON_Parse(text) : nullptr;
    std::free(text);
    return root;
}

// The "relays" list of the first entry for this address, as relaysStateRestore reads it.
const cJSON* relaysStateEntry(const cJSON* root, int key)
{
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "mdu");
    if (!cJSON_IsArray(list)) return nullptr;
    const cJSON* entry;
    cJSON_ArrayForEach(entry, list)
    {
        const cJSON* addr = cJSON_GetObjectItemCaseSensitive(entry, "addr");
        if (!cJSON_IsNumber(addr) || addr->valueint != key) continue;
        const cJSON* relays = cJSON_GetObjectItemCaseSensitive(entry, "relays");
        return cJSON_IsArray(relays) ? relays : nullptr;
    }
    return nullptr;
}

// The load of relay i of a module (nullptr when it has none).
LoadRecord* loadOfRelay(CpduRecord& unit, const BusModule& m, int i)
{
    int first = moduleFirstLoadIndex(&unit, &m);
    if (first < 0 || first + i >= (int)unit.loadNum) return nullptr;
    LoadRecord* load = &unit.loads[first + i];
    return load->moduleIdx == m.moduleIdx && load->channel == i ? load : nullptr;
}

}  // namespace

std::string relaysStateText()
{
    // Relays that relayd does not know at the moment (a unit that is not set
    // up, a module that does not answer) hold placeholders, not what the
    // outlets are to be: their saved states are carried over as they stand.
    cJSON* saved = nullptr;
    bool savedRead = false;
    std::string text = "{\"mdu\":[";
    bool firstEntry = true;
    for (int u = 0; u < ctx().cpduCount; ++u) {
        CpduRecord& unit = ctx().units[u];
        for (uint32_t mi = 0; mi < unit.moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
            BusModule& m = unit.modules[mi];
            if (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_RELAYS) continue;
            int n = moduleRelayCount(&m);
            if (n == 0) continue;
            int key = m.kind == MODULE_MDU ? m.address : 0;
            std::string states;
            if (!unit.ready || !moduleOnline(&m)) {
                if (!savedRead) {
                    saved = relaysStateFileParse();
                    savedRead = true;
                }
                const cJSON* relays = relaysStateEntry(saved, key);
                if (relays == nullptr) continue;  // nothing known to keep
                const cJSON* s;
                cJSON_ArrayForEach(s, relays)
                {
                    if (!states.empty()) states += ",";
                    states += cJSON_IsNumber(s) && s->valueint ? "1" : "0";
                }
            } else {
                for (int i = 0; i < n; ++i) {
                    // An outlet in the middle of a reboot is saved in the state it returns to.
                    LoadRecord* load = loadOfRelay(unit, m, i);
                    uint8_t state = load && load->rebootPending ? load->rebootReturn : moduleRelayItem(&m, i)->wanted;
                    if (i) states += ",";
                    states += state ? "1" : "0";
                }
            }
            if (!firstEntry) text += ",";
            firstEntry = false;
            text += "{\"addr\":" + std::to_string(key) + ",\"relays\":[" + states + "]}";
        }
    }
    text += "]}";
    cJSON_Delete(saved);
    return text;
}

namespace {

// What relays.st holds as relayd last wrote it, and the file it wrote (empty:
// not known). A save of the same text to the same file writes nothing: a
// switch saved when it was accepted is not written again when the module
// confirms it.
std::string gSavedText;
struct stat gSavedFile {};

bool savedFileUnchanged()
{
    struct stat now {};
    return stat(PDU_RELAYS_STATE_PATH, &now) == 0 && now.st_ino == gSavedFile.st_ino &&
        now.st_dev == gSavedFile.st_dev && now.st_size == gSavedFile.st_size &&
        now.st_mtim.tv_sec == gSavedFile.st_mtim.tv_sec && now.st_mtim.tv_nsec == gSavedFile.st_mtim.tv_nsec;
}

enum class StateWrite { Written, TooBig, Failed };

// Through the file layer: a temporary file, flushed, renamed over the old
// one, the folder flushed. Only this file: no flush of the whole system.
StateWrite relaysStateWrite(const std::string& text)
{
    if (!gSavedText.empty() && text == gSavedText && savedFileUnchanged()) return StateWrite::Written;
    gSavedText.clear();
    mkdir(PDU_STATE_DIR, 0775);
    if (text.size() >= 2048) {
        syslog(LOG_ERR, "too big relays state config size...");
        return StateWrite::TooBig;
    }
    if (pduFileReplaceLocked(PDU_RELAYS_STATE_PATH, text.data(), text.size(), false) != 0) return StateWrite::Failed;
    if (stat(PDU_RELAYS_STATE_PATH, &gSavedFile) == 0) gSavedText = text;
    return StateWrite::Written;
}

void unsavedWritten()
{
    if (gUnsavedText.empty()) return;
    gUnsavedText.clear();
    syslog(LOG_INFO, "File %s written after an earlier write error", PDU_RELAYS_STATE_PATH);
}

}  // namespace

void relaysStateSave()
{
    if (ctx().cpduCount == 0) return;
    std::string text = relaysStateText();
    switch (relaysStateWrite(text)) {
    case StateWrite::Written: unsavedWritten(); break;
    case StateWrite::TooBig: break;
    case StateWrite::Failed:
        // A failed save (a full disk) would let the next start switch the
        // outlets back: it is tried again every poll cycle, and said once.
        if (gUnsavedText.empty())
            syslog(LOG_ERR, "File %s write error: %s", PDU_RELAYS_STATE_PATH, std::strerror(errno));
        gUnsavedText = text;
        break;
    }
}

bool relaysStateCommit()
{
    if (ctx().cpduCount == 0) return true;
    switch (relaysStateWrite(relaysStateText())) {
    case StateWrite::Written: unsavedWritten(); return true;
    case StateWrite::TooBig: return false;
    case StateWrite::Failed: break;
    }
    syslog(LOG_ERR, "File %s write error: %s", PDU_RELAYS_STATE_PATH, std::strerror(errno));
    return false;
}

void relaysStateSaveDue()
{
    if (!gUnsavedText.empty()) relaysStateSave();
}

bool relaysStateUnsaved() { return !gUnsavedText.empty(); }

void relaysStateRestore()
{
    gSavedText.clear();  // written again by the next save, whatever happened to the file
    if (gUnsavedText.empty() && access(PDU_RELAYS_STATE_PATH, F_OK) != 0)
        syslog(LOG_WARNING, "Can't open relays state file");
    cJSON* root = relaysStateFileParse();
    for (int u = 0; root != nullptr && u < ctx().cpduCount; ++u) {
        CpduRecord& unit = ctx().units[u];
        for (uint32_t mi = 0; mi < unit.moduleNum && mi < (uint32_t)kMaxModules; ++mi) {
            BusModule& m = unit.modules[mi];
            if (m.kind != MODULE_MDU && m.kind != MODULE_ONBOARD_RELAYS) continue;
            const cJSON* relays = relaysStateEntry(root, m.kind == MODULE_MDU ? m.address : 0);
            int i = 0;
            const cJSON* s;
            cJSON_ArrayForEach(s, relays)
            {
                if (i >= moduleRelayCount(&m)) break;
                // An outlet in the middle of a reboot keeps its toggle until the switch-back.
                LoadRecord* load = loadOfRelay(unit, m, i);
                if (cJSON_IsNumber(s) && !(load && load->rebootPending))
                    moduleRelayItem(&m, i)->wanted = s->valueint ? 1 : 0;
                ++i;
            }
        }
    }
    cJSON_Delete(root);
    syslog(LOG_INFO, "Relays state have been restored");
}

}  // namespace relayd
