// guardd: the arming and alarm service. Derives one guard state from the
// inputs and external-devices reports every pass, latches it until an alarm
// confirmation, drives the alarm signal, keeps the state across restarts and
// publishes the guard report.
//
// Operations return 0 for success and a negative value for failure.
#pragma once

#include <cstdint>
#include <functional>

#include "pdu/announced.h"
#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/reports.h"
#include "timing.h"

namespace guardd {

struct GuardState {
    bool override = false;   // alarm-test override of commands 2 and 3
    int graceCountdown = 0;  // passes in which the state may go back to normal unconfirmed
    bool armed = false;
    bool settingsTaken = false;  // from a file or its defaults, since the start
    int entranceDelay = 0;       // s
    int alarmTime = 0;           // s; 0: until the state is normal again
    bool entranceFlag = false;   // an entrance delay is running
    bool alarmSignal = false;
    bool reportDue = false;
    int64_t alarmEnd = 0;  // monotonic s; 0 none
    PduStatus_t globalState = PDU_STATUS_NORMAL;
    PduStatus_t inputsState = PDU_STATUS_NORMAL;
    PduStatus_t extdevState = PDU_STATUS_NORMAL;

    // Beside the record in the original design: the pass's own memory.
    uint32_t lastCommand = 0;      // a stored 1 is a pending confirmation
    int64_t confirmationTime = 0;  // monotonic s; 0 none
    int64_t entranceDeadline = 0;  // monotonic s; 0 none
    bool entranceExpired = true;
    bool triggered24h = false, triggered24hPrev = false;
    bool triggeredGuard = false, triggeredGuardPrev = false;
    PduStatus_t reportedState = PDU_STATUS_NORMAL;  // as of the last report write
    bool reportedArmed = false;

    // The alarm signal as announced, kept beyond the process.
    pdu::AnnouncedRecord announced{"guardd"};

    // Where the pass gets its time and its reports; the service binds them to
    // CLOCK_MONOTONIC and the segments, tests to their own.
    std::function<int64_t()> now;
    std::function<bool(InputsReport*)> inputsCopy;
    std::function<bool(ExtdevReport*)> extdevCopy;
};

// Reads "guard.json" into the state: 0 (a missing file gives the defaults of
// guardConfigDefaults), -1 (unreadable, too large, not of the expected form:
// logged, and the service runs on: at the start on the defaults; later on
// the settings it has, so a broken file never disarms an armed guard).
int guardConfigRead(GuardState& s, const char* path = PDU_GUARD_CONFIG_PATH);
// Per outer pass: clears the run-time state (the alarm signal and its end
// stay), opens the command queue, loads the state file. -1 when the queue
// does not open.
int guardServiceInit(GuardState& s);
void guardPassRun(GuardState& s);
void guardReportBuild(GuardState& s, GuardReport* report);
int guardReportWrite(GuardState& s, ReportShmem* segment);
int guardStateSave(const GuardState& s);
// The alarm signal and its end (CLOCK_MONOTONIC, which starts again with
// /run at a boot) as announced: recorded after each pass, taken over once by
// a new process, so that a restart neither announces the signal again nor
// switches on again one whose time ran out. The global state has its own
// state file.
void guardHistoryRecord(GuardState& s);
void guardHistoryTake(GuardState& s);
int guardStateLoad(GuardState& s);
void guardAlarmQuit(GuardState& s);
PduStatus_t guardInputsEvaluate(GuardState& s);
PduStatus_t guardExtdevEvaluate(GuardState& s);
PduStatus_t guardSensorEvaluate(GuardState& s, uint32_t group, PduStatus_t status, PduStatus_t accumulated);
bool guardEntranceTrigger(GuardState& s);
bool guardEntranceCheck(GuardState& s);
bool guardEntranceFlagSync(GuardState& s);

// The access-control service's request channel (acsd): its client.
int acsApiBegin();
void acsApiEnd();
int acsAlarmQuitSend();

}  // namespace guardd
