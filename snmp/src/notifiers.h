// The module's end of the notifiers (notify.h): one process per enabled
// target, fed through a socket the module never waits on. No Net-SNMP types:
// the unit tests run it with stand-in notifier programs.
#pragma once

#include "notify.h"
#include "pdu/snmp.h"

namespace snmpmod {

// Keeps one notifier, `program TARGET` (TARGET 1-4), running for every target
// of the settings that has a session (snmpTrapTargetArgs): a target whose
// session changed gets a new notifier, one switched off loses its own, one
// whose notifier ended gets it again kNotifierRestartMs later. A notifier is
// no child of the daemon (whoever reaps orphans reaps it) but stays in its
// process group; it ends when its input does. `nowMs`: relaysClockMs().
void notifiersFollow(const SnmpConfig& config, uint32_t nowMs, const char* program = PDU_SNMP_NOTIFIER_PATH);
// Hands one record to every notifier without waiting: a notifier whose
// input is full misses it (logged once while it stays full). The number of
// notifiers that took it.
int notifiersPost(const NotifyRecord& record);
// Ends every notifier's input.
void notifiersStop();
// The notifiers running.
int notifiersCount();

constexpr uint32_t kNotifierRestartMs = 10000;

}  // namespace snmpmod
