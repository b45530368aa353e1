// The agent module's life: start-up and shut-down through snmpd's dlmod
// entry points, the one-second tick and the seven-second heartbeat, both
// repeating alarms on the daemon's single thread. Notifications leave
// through the notifiers (notify.h), never from this thread.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "context.h"
#include "module.h"
#include "notifiers.h"
#include "pdu/heartbeat.h"
#include "pdu/relays.h"
#include "pdu/snmp.h"
#include "pdu/trap.h"
#include "scalars.h"
#include "setters.h"
#include "traps.h"

extern "C" {
const char TAG[] = "[SNMP]";
}

namespace snmpmod {

namespace {

constexpr unsigned kTickSeconds = 1;
constexpr unsigned kHeartbeatSeconds = 7;

unsigned gTickAlarm = 0;
unsigned gHeartbeatAlarm = 0;
HeartbeatSemaphore* gHeartbeat = nullptr;
// The first tick posts at once: a start slowed by a busy board (the MIBs,
// the settings) must not eat into the first heartbeat period.
bool gFirstBeatPosted = false;

// Set in the daemon's environment once its cold start went to the notifiers:
// a reload loads the module anew, the daemon did not start again.
constexpr const char* kColdStartSent = "PDU_SNMP_COLD_START_SENT";

NotifyRecord notifyRecord(int32_t id, uint32_t index, const char* text)
{
    NotifyRecord r{};
    r.id = id;
    r.index = index;
    r.uptime = (uint32_t)netsnmp_get_agent_uptime();
    r.queuedMs = relaysClockMs();
    std::snprintf(r.text, sizeof r.text, "%s", text);
    return r;
}

// The cold start goes to the notifiers once per daemon start.
void coldStart()
{
    if (std::getenv(kColdStartSent)) return;
    setenv(kColdStartSent, "1", 1);
    notifiersPost(notifyRecord(kNotifyColdStart, 0, ""));
}

void snmpModuleTick(unsigned int, void*)
{
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!gFirstBeatPosted && gHeartbeat) {
        // Ticks run from the agent's main loop: its ports are open by now.
        heartBeatUpdate(gHeartbeat);
        gFirstBeatPosted = true;
    }
    SnmpServiceContext* c = getService();
    serviceRefresh(c);
    notifiersFollow(c->snmp, relaysClockMs());
    updateTables();
    updateScalars(*c);
    sendNotifications();
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The tick's length, for a daemon started with -DpduTick (the benchmark).
    DEBUGMSGTL(("pduTick", "tick %ld us\n",
                (long)((end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000)));
}

// A heartbeat that could not be made (no room in /dev/shm) is tried again.
void snmpHeartbeatTick(unsigned int, void*)
{
    if (!gHeartbeat) {
        gHeartbeat = heartBeatInit("snmpd");
    }
    heartBeatUpdate(gHeartbeat);
}

}  // namespace

void sendNotifications()
{
    int32_t id = 0;
    uint32_t index = 0;
    char text[128] = {};
    if (pduTrapQueueServerReceive(&id, &index, text) != 0) return;
    text[sizeof text - 1] = '\0';
    snmp_log(LOG_INFO, "Sending trap %s\n", trapToText(id));
    if (trapRecord(id).trapOid.empty()) return;
    switch (getService()->snmp.trapFormat) {
    case kSnmpTrapFormatV3:
    case kSnmpTrapFormatV2c: notifiersPost(notifyRecord(id, index, text)); break;
    default: break;  // notifications off: the record is dropped
    }
}

}  // namespace snmpmod

using namespace snmpmod;

extern "C" void init_VarnoAutomation(void)
{
    SnmpServiceContext* c = getService();
    snmpServiceInit(c);
    pduRelaysBegin(kRelaysClientQueue);
    // The module queues its own reboot notification.
    pduTrapQueueClientBegin();
    initScalars();
    initTables();
    pduTrapQueueServerBegin();
    // The notifiers start with the module, so the cold start is sent at once.
    serviceConfigLoad(c);
    notifiersFollow(c->snmp, relaysClockMs());
    coldStart();
    gTickAlarm = snmp_alarm_register(kTickSeconds, SA_REPEAT, snmpModuleTick, nullptr);
    if (gTickAlarm == 0) snmp_log(LOG_ERR, "Failed to setup update callback\n");
    gHeartbeat = heartBeatInit("snmpd");
    if (!gHeartbeat) snmp_log(LOG_ERR, "Failed to obtain heartbeat\n");
    gHeartbeatAlarm = snmp_alarm_register(kHeartbeatSeconds, SA_REPEAT, snmpHeartbeatTick, nullptr);
    if (gHeartbeatAlarm == 0) snmp_log(LOG_ERR, "Failed to setup heartbeat callback\n");
}

extern "C" void deinit_VarnoAutomation(void)
{
    if (gTickAlarm) snmp_alarm_unregister(gTickAlarm);
    if (gHeartbeatAlarm) snmp_alarm_unregister(gHeartbeatAlarm);
    gTickAlarm = gHeartbeatAlarm = 0;
    deinitScalars();
    deinitTables();
    notifiersStop();
    pduTrapQueueServerEnd();
    pduTrapQueueClientEnd();
    pduRelaysEnd();
    snmpServiceDeinit(getService());
    if (gHeartbeat) heartBeatDeinit(gHeartbeat);
    gHeartbeat = nullptr;
    gFirstBeatPosted = false;
}
