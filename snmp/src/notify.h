// Notifications leave the agent through notifier processes (snmpnotify), one
// per enabled target: snmpd has one thread, and an inform waits for its
// receiver (an SNMPv3 one first asks for the receiver's engine), so a dead or
// slow receiver would hold every request of the agent. The module sends each
// notification as one record (one packet) to every notifier without
// waiting; a notifier whose input is full misses the record alone.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_SNMP_NOTIFIER_PATH "/usr/share/snmp/snmpnotify"

namespace snmpmod {

// The id of the agent's own cold start (sent once per daemon start).
constexpr int32_t kNotifyColdStart = 0;

// One notification as the notifier reads it from its standard input. Both
// ends are of the same build, and a record is smaller than PIPE_BUF, so it is
// written and read whole.
struct NotifyRecord {
    int32_t id;         // TrapCode, or kNotifyColdStart
    uint32_t index;     // the event's instance
    uint32_t uptime;    // the agent's sysUpTime when the record was taken, in hundredths of a second
    uint32_t queuedMs;  // relaysClockMs() when it was taken
    char text[128];     // zero-terminated
};
static_assert(sizeof(NotifyRecord) == 144);
static_assert(offsetof(NotifyRecord, text) == 16);

// The send buffer of one notifier's input (a few dozen records with the
// kernel's overhead): the rest of a burst towards a dead receiver is dropped
// rather than queued without end.
constexpr int kNotifyQueueBytes = 16384;
// A record that waited this long for its turn is dropped unsent: its news is old.
constexpr uint32_t kNotifyMaxAgeMs = 60000;
// One inform's wait for its answer, and its resends: the longest a notifier
// spends on one record (an SNMPv3 receiver's engine discovery takes as long
// again).
constexpr long kNotifyTimeoutUs = 1000000;
constexpr int kNotifyRetries = 2;

}  // namespace snmpmod
