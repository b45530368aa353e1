// The guard report (kind 4, written by guardd): the global guard state, the
// alarm signal and the armed and entrance flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/reports.h"
#include "pdu/status.h"

#pragma pack(push, 4)
struct GuardReport {
    PduStatus_t statusPrev;        // globalState as of the previous write
    PduStatus_t status;            // globalState: 0 normal, 1 warning, 2 alarm
    uint8_t alarmIsOn;             // the alarm signal
    uint8_t entranceTriggered;     // an entrance delay is running
    uint8_t guardIsOn;             // armed
    uint8_t guardIsOnPrev;         // armed as of the previous write
    int32_t lastTimeUpdated;
    int32_t lastTimeRequested;     // always 0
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
