// The 55 scalar objects: their variables, their refresh from the service
// context and their writes.
#pragma once

#include <cstdint>

#include "context.h"

namespace snmpmod {

struct ScalarVars {
    char fwVersion[16];
    char hwRevision[11];
    char name[21];  // controllerName and sysName
    int32_t hitSensor;
    int32_t status;  // internalTemp and status
    int32_t alarm;
    char currentTime[20];
    int32_t guard;
    int32_t restore;
    int32_t reboot;
    int32_t power[22];  // E.1.1.10.1 to .22
    char lanIp[16];
    char lanMask[16];
    char lanGate[16];
    int32_t secLvl;
    char username[21];
    int32_t auth;
    char authPass[21];  // read as empty; holds a written value until its commit
    int32_t priv;
    char privPass[21];
    int32_t ats[9];
    char sysDescr[50];
    char sysContact[51];
    char sysLocation[111];
};

ScalarVars& scalarVars();

// Start values and every slow value; registration of the 55 objects.
void initScalars();
void deinitScalars();
// The per-tick refresh (and every 61st tick the slow one).
void updateScalars(const SnmpServiceContext& context);

// Refreshes of the settings-fed values.
void serviceGetLan(char* ip, char* mask, char* gate);
void serviceGetInfo(char* name, char* address, char* owner);
void serviceGetModel(char* model);

// The checks of the writes: 1 when the value passes, else 0 (logged).
int snmpSetStringLengthCheck(size_t length, size_t limit);
int snmpSetIntegerBoundsCheck(long value, long min, long max);

}  // namespace snmpmod
