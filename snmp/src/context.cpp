// The service context (context.h).
#include "context.h"

#include <cstring>

#include "pdu/acs_channel.h"
#include "pdu/relays.h"

namespace snmpmod {

namespace {

SnmpServiceContext gContext;

// acsd's door states are asked on the agent's one thread each tick: with a
// short wait, and after a miss not again for a while, so that an acsd that
// does not answer (stopped, hung) holds no request of the agent.
constexpr int kDoorStatesWaitMs = 250;
constexpr uint32_t kDoorStatesRetryMs = 10000;
bool gDoorStatesSilent = false;
uint32_t gDoorStatesSilentMs = 0;

ReportShmemEntry gShmems[] = {
    {REPORT_TYPE_INPUTS, {}},
    {REPORT_TYPE_EXTDEV, {}},
    {REPORT_TYPE_RELAYS, {}},
    {REPORT_TYPE_GUARD, {}},
};

// The kind's attachment; a report whose writer started after the module
// (or was restarted) is attached on a later tick.
ReportShmem* shm(ReportType_t kind)
{
    for (ReportShmemEntry& e : gShmems) {
        if (e.kind != kind) continue;
        if (e.shm.addr == nullptr) reportShmemInit(kind, &e.shm);
        return &e.shm;
    }
    return nullptr;
}

}  // namespace

SnmpServiceContext* getService() { return &gContext; }

void snmpServiceInit(SnmpServiceContext* context)
{
    std::memset(context, 0, sizeof *context);
    for (ReportShmemEntry& e : gShmems) reportShmemInit(e.kind, &e.shm);
    for (ReportShmemEntry& e : gShmems) reportLockApiInit(e.kind);
    pduAcsApiBegin();
}

void snmpServiceDeinit(SnmpServiceContext*)
{
    pduAcsApiEnd();
    for (ReportShmemEntry& e : gShmems) {
        reportShmemDeinit(&e.shm);
        reportLockApiDeinit(e.kind);
    }
}

void serviceGuardRead(GuardReport* dst) { reportGuardParse(shm(REPORT_TYPE_GUARD), dst); }
void serviceInputsRead(InputsReport* dst) { reportInputsParse(shm(REPORT_TYPE_INPUTS), dst); }
void serviceExtdevRead(ExtdevReport* dst) { reportExtdevParse(shm(REPORT_TYPE_EXTDEV), dst); }
void serviceRelaysRead(RelaysReport* dst) { reportRelaysParse(shm(REPORT_TYPE_RELAYS), dst); }

void serviceConfigLoad(SnmpServiceContext* context)
{
    snmpConfigLoad(&context->snmp);
    devicesConfigLoad(&context->devices);
    inputsConfigLoad(&context->inputsConfig);
    context->settingsLoaded = true;
}

void serviceRefresh(SnmpServiceContext* context)
{
    if (checkSNMPSettingsChanged() || checkDeviceSettingsChanged() || checkInputsSettingsChanged())
        serviceConfigLoad(context);
    serviceGuardRead(&context->guard);
    serviceInputsRead(&context->inputs);
    serviceExtdevRead(&context->extdev);
    serviceRelaysRead(&context->relays);
    // A failed request (acsd absent or silent) keeps the last door states.
    // An acsd not there yet fails at once and is asked again at the next tick.
    const uint32_t now = relaysClockMs();
    if (gDoorStatesSilent && now - gDoorStatesSilentMs < kDoorStatesRetryMs) return;
    AcsDoorStates doors{};
    const bool answered = pduAcsGetDoorStates(&doors, kDoorStatesWaitMs) == 0;
    if (answered) context->doors = doors;
    gDoorStatesSilent = !answered && relaysClockMs() - now >= (uint32_t)kDoorStatesWaitMs;
    gDoorStatesSilentMs = now;
}

}  // namespace snmpmod
