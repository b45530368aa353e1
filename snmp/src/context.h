// The module's service context: copies of the four live reports, the
// settings images and the door states, refreshed by the one-second tick
// on the daemon's thread (so nothing here needs a lock).
#pragma once

#include "pdu/acs.h"
#include "pdu/devices.h"
#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/snmp.h"

namespace snmpmod {

struct SnmpServiceContext {
    GuardReport guard;
    InputsReport inputs;
    ExtdevReport extdev;
    RelaysReport relays;
    InputsConfig inputsConfig;
    DevicesSettings devices;
    SnmpConfig snmp;
    bool settingsLoaded;  // the settings images were loaded at least once
    AcsDoorStates doors;
};

SnmpServiceContext* getService();

// Report attachments, in the order inputs, external devices, relays, guard.
struct ReportShmemEntry {
    ReportType_t kind;
    ReportShmem shm;
};

void snmpServiceInit(SnmpServiceContext* context);
void snmpServiceDeinit(SnmpServiceContext* context);
void serviceGuardRead(GuardReport* dst);
void serviceInputsRead(InputsReport* dst);
void serviceExtdevRead(ExtdevReport* dst);
void serviceRelaysRead(RelaysReport* dst);
void serviceConfigLoad(SnmpServiceContext* context);
// Reloads the settings images when a stamp moved; copies the reports.
void serviceRefresh(SnmpServiceContext* context);

}  // namespace snmpmod
