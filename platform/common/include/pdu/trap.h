// Notification (trap) queue between the services and the SNMP module.
//
// Transport: the POSIX message queue "/mq-snmp-traps", 10 records of
// TrapQueueRecord (10 is the kernel's default queue-depth limit, so no
// extra privilege is needed, as for every other queue of the system). The SNMP module is its server; clients open it (creating
// it when the module has not started yet, so early events wait for it) and
// send without waiting: a record that does not fit is dropped.
#pragma once

#include <cstdint>

enum TrapCode : int32_t {
    TRAP_REBOOT = 2,
    TRAP_HIT_DETECTOR = 5,
    TRAP_DIN = 7,
    TRAP_AIN = 8,
    TRAP_RELAY = 9,
    TRAP_CONDITIONER = 10,
    TRAP_THERMOMETER = 12,
    TRAP_THERMOSTAT = 13,
    TRAP_LOCK = 14,
    TRAP_PDU_BANK = 15,
    TRAP_EXT_ATS = 16,
    TRAP_FLOOD = 17,
    TRAP_INTERNAL_ATS = 18,
    TRAP_CPDU_BANK = 19,
    TRAP_CPDU_SOCKET = 20,
    TRAP_EXPANDER = 21,
    TRAP_EXPANDER_DIN = 22,
    TRAP_EXPANDER_AIN = 23,
    TRAP_SCRIPT_DEVICE = 24,
    TRAP_ACS = 25,
};

constexpr const char* kTrapQueueName = "/mq-snmp-traps";
constexpr long kTrapQueueDepth = 10;

struct TrapQueueRecord {
    int32_t id;
    uint32_t index;
    char text[128];
};
static_assert(sizeof(TrapQueueRecord) == 136);

int pduTrapQueueClientBegin();
// Queues one notification; the text is made from format and cut to 127 characters.
int pduTrapQueueClientSend(int32_t id, uint32_t index, const char* format, ...) __attribute__((format(printf, 3, 4)));
void pduTrapQueueClientEnd();

int pduTrapQueueServerBegin();
// Takes one record without waiting: 0 when one was taken.
int pduTrapQueueServerReceive(int32_t* id, uint32_t* index, char text[128]);
void pduTrapQueueServerEnd();

// Short name of a notification for the log.
const char* trapToText(int32_t id);
