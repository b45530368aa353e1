// The guard report (kind 4, written by guardd): the global guard state, the
// alarm signal and the armed and entrance flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cJSON.h>

#include "pdu/changestamp.h"
#include "pdu/reports.h"
#include "pdu/status.h"

#pragma pack(push, 4)
struct GuardReport {
    PduStatus_t statusPrev;     // globalState as of the previous write
    PduStatus_t status;         // globalState: 0 normal, 1 warning, 2 alarm
    uint8_t alarmIsOn;          // the alarm signal
    uint8_t entranceTriggered;  // an entrance delay is running
    uint8_t guardIsOn;          // armed
    uint8_t guardIsOnPrev;      // armed as of the previous write
    int32_t lastTimeUpdated;
    int32_t lastTimeRequested;  // always 0
};
#pragma pack(pop)
static_assert(sizeof(GuardReport) == 20);
static_assert(offsetof(GuardReport, status) == 4);
static_assert(offsetof(GuardReport, alarmIsOn) == 8);
static_assert(offsetof(GuardReport, entranceTriggered) == 9);
static_assert(offsetof(GuardReport, guardIsOn) == 10);
static_assert(offsetof(GuardReport, guardIsOnPrev) == 11);
static_assert(offsetof(GuardReport, lastTimeUpdated) == 12);
static_assert(offsetof(GuardReport, lastTimeRequested) == 16);

// Reader side: copies the whole report under its lock; 0 when copied. Given a
// handle it may change, a reader that started before the writer attaches once
// the segment exists.
int reportGuardParse(ReportShmem* handle, GuardReport* copy);
int reportGuardParse(const ReportShmem* handle, GuardReport* copy);

// ---------------------------------------------------------------------------
// Guard settings, "/home/system/settings/pdu/guard.json", unformatted:
//   {"enabled":B,"alarm":{"delay":N,"time":N}}
// guardd reads the file itself and refuses one of more than 100 bytes; the
// saver's text is at most 55 bytes.

#define PDU_GUARD_CONFIG_PATH "/home/system/settings/pdu/guard.json"
constexpr long kGuardConfigMaxBytes = 100;

#pragma pack(push, 2)
struct GuardConfig {
    uint8_t enable;  // armed
    uint8_t pad0;
    uint16_t delayS;  // entrance (arming) delay, seconds
    uint16_t timeS;   // alarm signal length, seconds; 0 until the state is normal again
};
#pragma pack(pop)
static_assert(sizeof(GuardConfig) == 6);
static_assert(offsetof(GuardConfig, delayS) == 2);
static_assert(offsetof(GuardConfig, timeS) == 4);

// 0 when loaded; a missing file gives the defaults (disarmed, 30 s delay,
// 60 s alarm) and PDU_FILE_DEFAULTS; an unreadable one the defaults and its
// error code.
int guardConfigLoad(GuardConfig* config);
int guardConfigSave(const GuardConfig* config);
void guardConfigLog(const GuardConfig* config);
void guardConfigDefaults(GuardConfig* config);
// The settings' JSON text (compact) and its parser (0, or -120 / -122).
int guardConfigFromJson(const cJSON* root, GuardConfig* config);
cJSON* guardConfigToJson(const GuardConfig* config);

PDU_DECLARE_SETTINGS_STAMP(checkGuardSettingsChanged, settingsGuardLastChangeUpdate)

// ---------------------------------------------------------------------------
// Guard command queue (GuardCommandQueue). Transport: the POSIX message queue
// "/mq-guard-input", 10 messages of GuardCommandMessage, made by guardd; a
// client's pduGuardBegin opens it when guardd has made it and fails otherwise.

enum GuardCommand : uint32_t {
    GUARD_CMD_ALARM_QUIT = 1,       // alarm confirmation
    GUARD_CMD_ALARM_TEST_ON = 2,    // alarm-test override on, signal on
    GUARD_CMD_ALARM_TEST_OFF = 3,   // alarm-test override on, signal off
    GUARD_CMD_ALARM_TEST_QUIT = 4,  // alarm-test override off
};

constexpr const char* kGuardQueueName = "/mq-guard-input";
constexpr long kGuardQueueDepth = 10;

struct GuardCommandMessage {
    uint32_t code;    // GuardCommand
    char source[28];  // who sent it ("web", "cli", ...), NUL-terminated
};
static_assert(sizeof(GuardCommandMessage) == 32);
static_assert(offsetof(GuardCommandMessage, source) == 4);

// Client side, one per process. Begin: 0 when the queue is open.
int pduGuardBegin();
void pduGuardEnd();
// Each queues one command without waiting: 0 when queued.
int pduGuardAlarmQuit(const char* source);
int pduGuardAlarmTestOn();
int pduGuardAlarmTestOff();
int pduGuardAlarmTestQuit();
// 1 when the guard may be armed now: the guard state is normal (or guardd
// has not published one).
int pduGuardCheckEnablingAllowed();

// guardd's side: makes the queue (0 when open), takes one code without
// waiting (0 when one was taken; source may be null), closes its end.
int pduGuardServerBegin();
int pduGuardRequestGet(uint32_t* code, char* source = nullptr, size_t sourceSize = 0);
void pduGuardServerEnd();
