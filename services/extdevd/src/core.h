// extdevd's process state and its getters: one instance of each, for the
// life of the process (static storage; nothing is allocated per pass).
#pragma once

#include <cstdint>
#include <ctime>

#include "framework.h"
#include "pdu/acs_settings.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/relays.h"
#include "pdu/reports.h"

namespace extdevd {

struct ServiceState {
    bool passCompleted = false;  // the run's first pass is done
    bool extendedLog = false;
    ReportShmem relaysHandle;
    ReportShmem inputsHandle;
    ReportShmem extdevHandle;
    RelaysReport relays{};  // the pass's copies
    InputsReport inputs{};
    InputsSettingsRecord inputsConfig{};
    bool inputsLoaded = false;   // inputsConfig holds a record that loaded
    AcsConfig acsConfig{};       // empty until a file loaded; a failed load keeps the previous one
    DevicesSettings settings{};  // as loaded (and as the service last stored it)
    DeviceTable table{};
    ExtdevReport report{};  // built each pass, then written into the segment
    HeartbeatCallback heartbeat = nullptr;
};

ServiceState& serviceState();

// Getters for the drivers.
DeviceTable* deviceTableGet();
DevicesSettings* devicesSettingsGet();
const RelaysReport* relaysReportCopyGet();
const InputsReport* inputsReportCopyGet();
const InputsSettingsRecord* inputsConfigGet();
// A failed load keeps the previous record: true once one loaded.
bool inputsConfigLoaded();
const AcsConfig* acsConfigGet();
// Takes the inputs and access-control settings again when their files changed.
void settingsReloadInputsAndAcs();
bool extendedLogEnabled();
bool passCompleted();
void sleepMicroseconds(uint32_t us);
int32_t wallSeconds();
uint32_t monotonicSeconds();
timespec monotonicTimeGet();
// The monotonic clock behind the two above; tests put one of their own in
// (nullptr: the system's).
using MonotonicClock = timespec (*)();
void monotonicClockSet(MonotonicClock clock);

// Serial lines from the serial settings (false: some line was not applied)
// and their closing.
bool serialBusesInit();
void serialBusesDeinit();
// Removes the card-list files no card lock of the settings names.
void lockCardFilesPrune(const DevicesSettings* settings);
bool anyThermometerEnabled(const DevicesSettings* settings);

}  // namespace extdevd
