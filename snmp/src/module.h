// The agent module's entry points (called by snmpd through dlmod) and its
// shared pieces.
#pragma once

extern "C" {
// "[SNMP]": the prefix of the registration failure messages.
extern const char TAG[];
void init_VarnoAutomation(void);
void deinit_VarnoAutomation(void);
}

namespace snmpmod {

void initTables();
void deinitTables();
void updateTables();
// Sends at most one queued notification.
void sendNotifications();

}  // namespace snmpmod
