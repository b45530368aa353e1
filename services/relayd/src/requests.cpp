#include "requests.h"

#include <fcntl.h>
#include <mqueue.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "ats_link.h"
#include "loads.h"
#include "mdu.h"
#include "pdu/ipc.h"
#include "pdu/powerunit.h"
#include "pdu/serial.h"
#include "metering.h"
#include "modules.h"
#include "timing.h"
#include "units.h"

namespace relayd {

namespace {

struct PendingSwitch {
    int64_t accepted;  // monotonic seconds
    RelaysRequest request;
};

std::list<PendingSwitch> gPending;  // newest first
bool gPendingFullLogged = false;

std::mutex gRefusedLock;              // the Request-thread and the Modbus-thread name queues
std::set<std::string> gRefusedNames;  // logged once each
constexpr size_t kRefusedNamesKept = 64;

CpduRecord* unitAt(int index) { return (index >= 0 && index < ctx().cpduCount) ? &ctx().units[index] : nullptr; }

LoadRecord* loadOfRequest(const RelaysRequest& r)
{
    CpduRecord* unit = unitAt(r.cpdu);
    if (unit == nullptr || r.load >= unit->loadNum) return nullptr;
    return &unit->loads[r.load];
}

LoadRecord* loadOfGlobalRequest(const RelaysRequest& r) { return loadByGlobalIndex(r.load); }

// A load's switching state before a request changed it: taken back when the
// new states cannot be saved.
struct LoadBefore {
    LoadRecord* load;
    uint8_t wanted;
    bool rebootPending;
    uint8_t rebootReturn;
    int64_t rebootDeadlineMs;
};

LoadBefore loadBefore(LoadRecord* load)
{
    return {load, loadRelayWanted(load), load->rebootPending, load->rebootReturn, load->rebootDeadlineMs};
}

void loadRestore(const LoadBefore& before)
{
    loadRelayWantedSet(before.load, before.wanted);
    before.load->rebootPending = before.rebootPending;
    before.load->rebootReturn = before.rebootReturn;
    before.load->rebootDeadlineMs = before.rebootDeadlineMs;
}

// The clock of acceptBefore (relaysClockMs), or the tests' clock.
uint32_t acceptClockMs() { return (uint32_t)monotonicMs(); }

// A switch that waited in the queue longer than its client waits for the
// answer: the client has said it was not done, so it is not.
bool acceptTimePassed(const RelaysRequest& request)
{
    if (!relaysAcceptPassed(request.acceptBefore, acceptClockMs())) return false;
    syslog(LOG_WARNING, "Outlet switch request taken too late, nothing switched");
    return true;
}

// The new states of an accepted switch were saved: accepted when that ended
// in its time, else taken back (saved again as they were) and refused, as
// its client has answered "not done" by now.
bool savedInTime(const RelaysRequest& request, const LoadBefore* before, int count)
{
    if (!relaysAcceptPassed(request.acceptBefore, acceptClockMs())) return true;
    syslog(LOG_WARNING, "Outlet switch request saved too late, nothing switched");
    for (int k = 0; k < count; ++k) loadRestore(before[k]);
    if (!relaysStateCommit()) syslog(LOG_ERR, "Outlet states saved too late could not be taken back");
    return false;
}

// Command 3: reboot toggle. The load is looked up under busLock, so the
// table cannot be rebuilt in between.
void rebootLoad(const RelaysRequest& request)
{
    SwitchBusGuard lock(ctx().busLock);  // also between two exchanges of a poll cycle
    LoadRecord* load = loadOfRequest(request);
    if (load == nullptr || !loadModuleOnline(load)) return;
    CpduRecord* unit = unitAt(load->cpduIdx);
    if (unit == nullptr) return;
    rebootToggle(load, loadRelayState(load) ? 0 : 1);
    loadSwitch(unit, load->indexInCpdu, loadRelayWanted(load));
}

// Commands 1 and 2: accepted once the new state is saved (then the receipt
// goes), switched after that, with a pending entry for the reply.
void switchLoad(LoadRecord* (*find)(const RelaysRequest&), const RelaysRequest& request, const Acknowledge& ack)
{
    SwitchBusGuard lock(ctx().busLock);  // also between two exchanges of a poll cycle
    if (acceptTimePassed(request)) {
        ack(Verdict::Refused);
        return;
    }
    LoadRecord* load = find(request);
    CpduRecord* unit = load != nullptr ? unitAt(load->cpduIdx) : nullptr;
    // An outlet that does not exist or whose module does not answer: nobody
    // would switch it, so it is not answered as done.
    if (unit == nullptr || !loadModuleOnline(load)) {
        ack(Verdict::Lost);
        return;
    }
    const uint8_t state = request.state ? 1 : 0;
    const LoadBefore before = loadBefore(load);
    rebootCancel(load);
    // Nothing to write: no module would ever confirm it, so no entry waits for that.
    const bool write = loadRelayState(load) != state || loadRelayWanted(load) != state;
    if (write && !pendingSwitchAdd(request)) {
        loadRestore(before);
        ack(Verdict::Refused);
        return;
    }
    loadRelayWantedSet(load, state);
    if (!relaysStateCommit() || !savedInTime(request, &before, 1)) {
        loadRestore(before);
        if (write) pendingSwitchDropNewest();
        ack(Verdict::Refused);
        return;
    }
    ack(Verdict::Accepted);
    if (write) loadSwitch(unit, load->indexInCpdu, state);
}

bool relaysDiffer(BusModule* m)
{
    for (int i = 0; i < moduleRelayCount(m); ++i) {
        const RelayItem* r = moduleRelayItem(m, i);
        if (r != nullptr && r->state != r->wanted) return true;
    }
    return false;
}

// Command 16: the outlets of one unit, accepted (saved) together, then each
// module's relays written in one frame. One outlet that nobody would switch
// refuses the whole request: a write is carried out whole or not at all.
void switchLoads(const RelaysRequest& request, const Acknowledge& ack)
{
    SwitchBusGuard lock(ctx().busLock);
    if (acceptTimePassed(request)) {
        ack(Verdict::Refused);
        return;
    }
    CpduRecord* unit = unitAt(request.cpdu);
    const int count = request.loadCount;
    // Not the outlets the client knew: none of them is switched.
    if (unit == nullptr || count < 1 || count > kRelaysMaxLoads || request.load + count > (int)unit->loadNum) {
        ack(Verdict::Lost);
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!loadModuleOnline(&unit->loads[request.load + i])) {
            ack(Verdict::Lost);
            return;
        }
    }
    LoadBefore before[kRelaysMaxLoads];
    for (int i = 0; i < count; ++i) {
        LoadRecord* load = &unit->loads[request.load + i];
        before[i] = loadBefore(load);
        rebootCancel(load);
        loadRelayWantedSet(load, request.loadStates[i] ? 1 : 0);
    }
    if (!relaysStateCommit() || !savedInTime(request, before, count)) {
        for (int k = 0; k < count; ++k) loadRestore(before[k]);
        ack(Verdict::Refused);
        return;
    }
    ack(Verdict::Accepted);
    bool written[kMaxModules] = {};
    for (int k = 0; k < count; ++k) {
        BusModule* m = loadModuleGet(before[k].load);
        if (m == nullptr || m->kind != MODULE_MDU || m->moduleIdx >= kMaxModules || written[m->moduleIdx]) continue;
        written[m->moduleIdx] = true;
        if (!relaysDiffer(m)) continue;
        mduRelaysWrite(m);
        // Not taken now: the module's next poll writes them again.
        if (!relaysDiffer(m)) mduIndicationWrite(m);
    }
}

bool existingCascaded(int8_t cpdu) { return cpdu >= 1 && cpdu < ctx().cpduCount; }

// Queues relayd receives from: never a client's receipt or reply queue.
constexpr const char* kServedQueues[] = {kRelaysQueueName};

// A client's receipt or reply queue, made when the client has not made it yet
// (so the answer waits there for it). The name was checked.
mqd_t clientQueueOpen(const char* name, size_t messageSize)
{
    mq_attr attr{};
    attr.mq_maxmsg = kRelaysReplyQueueDepth;
    attr.mq_msgsize = (long)messageSize;
    return pdu::mqOpenPrivate(name, O_RDWR | O_CREAT | O_NONBLOCK, 0770, &attr);
}

}  // namespace

std::string clientQueueName(const char (&field)[32])
{
    size_t n = strnlen(field, sizeof field);
    if (n == 0) return {};
    std::string name(field, n);
    // A client names its own queue: a single-level queue name, terminated
    // within the field, and none that relayd serves (a receipt posted into
    // the request queue would come back as a request).
    bool ok = n < sizeof field && name[0] == '/' && n > 1 && name.find('/', 1) == std::string::npos;
    for (const char* served : kServedQueues) ok = ok && name != served;
    if (ok) return name;
    for (char& ch : name)
        if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7E) ch = '?';
    std::lock_guard lock(gRefusedLock);
    if (gRefusedNames.size() < kRefusedNamesKept && gRefusedNames.insert(name).second)
        syslog(LOG_ERR, "Refused client queue name \"%s\"", name.c_str());
    return {};
}

void receiptSend(const char* queue, RelaysReceipt value)
{
    if (queue == nullptr || queue[0] == '\0') return;
    mqd_t q = clientQueueOpen(queue, sizeof(RelaysReceipt));
    if (q == (mqd_t)-1) {
        syslog(LOG_ERR, "Can't open posix mq %s", queue);
        return;
    }
    if (mq_send(q, reinterpret_cast<const char*>(&value), sizeof value, kRelaysReplyPriority) != 0)
        syslog(LOG_ERR, "Can't send message to %s, err: %s", queue, std::strerror(errno));
    mq_close(q);
}

void responseSend(const char* queue, const RelaysResponse& response)
{
    if (queue == nullptr || queue[0] == '\0') return;
    mqd_t q = clientQueueOpen(queue, sizeof response);
    if (q == (mqd_t)-1) return;
    mq_send(q, reinterpret_cast<const char*>(&response), sizeof response, kRelaysReplyPriority);
    mq_close(q);
}

bool pendingSwitchAdd(const RelaysRequest& request)
{
    int64_t now = monotonicNow();
    // Entries that were never confirmed (outlet already in the wanted state,
    // module silent, unit removed) would otherwise stay for ever.
    gPending.remove_if([now](const PendingSwitch& p) { return now - p.accepted > timing::kPendingSwitchExpiryS; });
    if (gPending.size() >= (size_t)timing::kPendingSwitchMax) {
        if (!gPendingFullLogged) {
            syslog(LOG_ERR, "Too many switches wait for confirmation (%d), refusing new ones",
                   timing::kPendingSwitchMax);
            gPendingFullLogged = true;
        }
        return false;
    }
    gPendingFullLogged = false;
    gPending.push_front({now, request});
    return true;
}

void pendingSwitchConfirm(int unit, int load)
{
    for (auto it = gPending.begin(); it != gPending.end(); ++it) {
        const RelaysRequest& r = it->request;
        bool match = false;
        if (r.cmd == RELAYS_CMD_LOAD_SWITCH) {
            match = r.cpdu == unit && r.load == load;
        } else if (r.cmd == RELAYS_CMD_LOAD_SWITCH_GLOBAL) {
            LoadRecord* l = loadByGlobalIndex(r.load);
            match = l != nullptr && l->cpduIdx == unit && l->indexInCpdu == load;
        }
        if (!match) continue;
        RelaysResponse response{RELAYS_RESP_LOAD_SWITCHED, (uint16_t)load, (uint16_t)unit};
        responseSend(clientQueueName(r.replyQueue).c_str(), response);
        gPending.erase(it);
        return;
    }
}

void pendingSwitchDropNewest()
{
    if (!gPending.empty()) gPending.pop_front();
}

size_t pendingSwitchCount() { return gPending.size(); }
void pendingSwitchClear()
{
    gPending.clear();
    gPendingFullLogged = false;
}

void requestTake(const RelaysRequest& request, ProgressFn progress)
{
    const std::string receipt = clientQueueName(request.receiptQueue);
    if (!switchCommand(request.cmd)) {
        receiptSend(receipt.c_str());
        requestDispatch(request, progress);
        return;
    }
    // A switch is receipted once it was accepted or refused, with the tag its
    // client waits for.
    const RelaysReceipt tag = (RelaysReceipt)(request.receiptTag & kRelaysReceiptTagMask);
    bool sent = false;
    requestDispatch(request, progress, [&](Verdict verdict) {
        if (sent) return;
        sent = true;
        RelaysReceipt value = tag;
        if (verdict != Verdict::Accepted) value |= kRelaysReceiptRefused;
        if (verdict == Verdict::Lost) value |= kRelaysReceiptLost;
        receiptSend(receipt.c_str(), value);
    });
    if (!sent) receiptSend(receipt.c_str(), tag);  // every switch path answers; a client never waits in vain
}

bool switchCommand(uint32_t cmd)
{
    return cmd == RELAYS_CMD_LOAD_SWITCH || cmd == RELAYS_CMD_LOAD_SWITCH_GLOBAL || cmd == RELAYS_CMD_LOADS_SWITCH;
}

void requestDispatch(const RelaysRequest& r, ProgressFn progress, const Acknowledge& accepted)
{
    Acknowledge ack = accepted;
    if (!ack) ack = [](Verdict) {};
    std::string reply = clientQueueName(r.replyQueue);
    auto answer = [&](uint32_t code, uint16_t cpdu) { responseSend(reply.c_str(), RelaysResponse{code, 0, cpdu}); };
    switch (r.cmd) {
    case RELAYS_CMD_LOAD_SWITCH: switchLoad(loadOfRequest, r, ack); break;
    case RELAYS_CMD_LOAD_SWITCH_GLOBAL: switchLoad(loadOfGlobalRequest, r, ack); break;
    case RELAYS_CMD_LOADS_SWITCH: switchLoads(r, ack); break;
    case RELAYS_CMD_LOAD_REBOOT: rebootLoad(r); break;
    case RELAYS_CMD_LOAD_REBOOT_WDG: {
        std::lock_guard lock(ctx().busLock);
        for (int u = 0; u < ctx().cpduCount; ++u) {
            CpduRecord& unit = ctx().units[u];
            for (uint32_t i = 0; i < unit.loadNum; ++i) {
                LoadRecord& load = unit.loads[i];
                if (!load.watchdog || !loadModuleOnline(&load)) continue;
                rebootToggle(&load, loadRelayState(&load) ? 0 : 1);
            }
        }
        break;
    }
    case RELAYS_CMD_CPDU_ADD: {
        syslog(LOG_INFO, "Scanning bus for new cpdu...\n");
        bool added;
        {
            std::lock_guard bus(ctx().busLock);
            {
                std::lock_guard config(ctx().configLock);
                added = unitsDiscoverAndStore(progress);
            }
            // The reply makes clients read the report: it must show the new unit's outlets by then.
            reportPublish();
        }
        if (added)
            syslog(LOG_INFO, "New cpdu added in config");
        else
            syslog(LOG_ERR, "Cpdu not found or setup error");
        answer(added ? RELAYS_RESP_CPDU_ADDED : RELAYS_RESP_CPDU_NOT_FOUND, 0);
        break;
    }
    case RELAYS_CMD_CPDUS_RESET: {
        // The store takes the outlet names saved meanwhile into the units,
        // which the Modbus-thread reads under busLock: held throughout.
        std::lock_guard bus(ctx().busLock);
        unitsCascadeReset(progress);
        std::lock_guard config(ctx().configLock);
        serialReservationUpdate(unitsSettingsStore());
        settingsSerialLastChangeUpdate();
    }
        answer(RELAYS_RESP_CPDUS_RESET, 0);
        break;
    case RELAYS_CMD_CPDU_SELECT: updateRequest(r.cpdu); break;
    case RELAYS_CMD_CPDUS_RESCAN: workersStop(); break;
    case RELAYS_CMD_CALIBRATION_UPDATE:
        if (r.cpdu < 0) break;
        {
            std::lock_guard bus(ctx().busLock);
            std::lock_guard config(ctx().configLock);
            if (CpduRecord* unit = unitAt(r.cpdu)) {
                syslog(LOG_INFO, "Updating PDU calibration...");
                if (calibrationLoad(unit))
                    syslog(LOG_INFO, "PDU calibration successfully updated");
                else
                    syslog(LOG_ERR, "PDU calibration failed");
                settingsCalibrationLastChangeUpdate();  // defaults it may have written
            }
        }
        break;
    case RELAYS_CMD_ENERGY_RESET: {
        std::lock_guard bus(ctx().busLock);
        if (CpduRecord* unit = unitAt(r.cpdu)) energyReset(unit);
        break;
    }
    case RELAYS_CMD_ATS_BUTTONS_TEST: atsButtonsTest(r, progress); break;
    case RELAYS_CMD_FACTORY_CONF_WRITE:
    case RELAYS_CMD_MODEL_WRITE:
    case RELAYS_CMD_GAIN_WRITE:
        if (!existingCascaded(r.cpdu)) break;
        cascadeConfigCommand(r, progress);
        break;
    case RELAYS_CMD_CALIBRATION_READ: {
        if (!existingCascaded(r.cpdu)) break;
        bool saved;
        {
            std::lock_guard bus(ctx().busLock);
            saved = calibrationExport(unitAt(r.cpdu));
        }
        // A failed save is answered as such, not as an export.
        answer(saved ? RELAYS_RESP_CALIBRATION_EXPORTED : RELAYS_RESP_CALIBRATION_EXPORT_FAILED, (uint16_t)r.cpdu);
        break;
    }
    default: break;
    }
}

}  // namespace relayd
