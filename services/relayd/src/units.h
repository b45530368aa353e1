// Power-unit registry, module set-up and the sockets settings of the units.
#pragma once

#include "context.h"
#include "pdu/relays.h"
#include "types.h"

namespace relayd {

CpduRecord* cpduAdd(const char* name);
CpduRecord* cpduGet(int index);
int cpduCount();
void cpduRemoveLast();
void cpdusRemoveFrom(int first);
void modulesClear(CpduRecord* unit, bool keepNonBus);
// What each unit announced, kept beyond the run and the process: loaded at
// the start, kept after each poll cycle and before the units are removed
// (busLock held), and taken over by the same units of the next run once
// they are built, so that a restart announces no level again.
void unitsHistoryLoad();
void unitsHistoryKeep();
void unitsHistoryTake();

void cpduBusScan(CpduRecord* unit, const CpduConfig* settings);
int cpduModulesFromConfig(CpduRecord* unit, const CpduConfig* settings);
int cpduModulesSetup(CpduRecord* unit, bool fullScan, const CpduConfig* settings, ProgressFn progress);
void onboardMeterAdd(CpduRecord* unit);
void onboardRelaysAdd(CpduRecord* unit, const CpduConfig* settings);

// Settings store.
void relaysConfigLoad(ProgressFn progress);
int cpduSocketsApply(CpduRecord* unit, const CpduConfig* record);
int socketsApplyModule(CpduRecord* unit, BusModule* module, const CpduConfig* record);
const MduConfig* configMduFind(uint8_t address, const CpduConfig* record);
int cpdusSettingsHotApply(const CpdusConfig* config);
// Stores the units into buffer and saves it, under the file's change lock:
// the units' layout from relayd, the operators' fields (unit and outlet
// names, reboot delays, watchdog flags) from the file as saved now, taken
// into the units as well; refreshes the sockets change stamp. 1 saved, else 0.
// busLock and configLock held (or no worker running).
int cpdusConfigStore(CpdusConfig* buffer);
bool factoryConfigUsable(const CpduConfig* record);
void unitRefresh(CpduRecord* unit, ProgressFn progress);

int cpduModelCheck(CpduRecord* unit, const CpduConfig* settings);
int cpduAddressesAssign(CpduRecord* unit, ProgressFn progress);
int cpduAddressesVerify(CpduRecord* unit, ProgressFn progress);
// Finds, sets up and addresses an unaddressed cascaded unit: the new unit or none.
CpduRecord* cpduDiscover(ProgressFn progress);

// LED levels (1 usable / saved), bank layout (1 saved).
int ledLevelsApply();
int ledLevelsStore();
int banksConfigStore();

// Request helpers.
bool unitsDiscoverAndStore(ProgressFn progress);
void unitsCascadeReset(ProgressFn progress);
// Stores the sockets, LED-level and bank settings and refreshes the stamps;
// the stored power-unit settings.
const CpdusConfig* unitsSettingsStore();
// Reloads the serial and model settings and reserves line 1 (or frees it)
// for the units in `cpdus`; the caller refreshes the serial stamp.
void serialReservationUpdate(const CpdusConfig* cpdus);
int calibrationLoad(CpduRecord* unit);
bool calibrationExport(CpduRecord* unit);
void cascadeConfigCommand(const RelaysRequest& request, ProgressFn progress);

// Applies a sockets settings file that another program saved to the units
// in place (names, reboot delays, watchdog flags), or ends the pass when it
// no longer fits them (busLock held). The Modbus-thread calls it each cycle,
// so a saved name reaches the report within one.
void cpdusSettingsFollow();
// One unit's step of the Modbus-thread's poll cycle (busLock held).
void unitPollStep(CpduRecord* unit, ProgressFn progress);
// The Modbus-thread's poll cycle: each unit's step and the report rewritten
// after it, under busLock; then a relay-state save that failed before is
// tried again, and a changed sockets settings file applied. Ends early when
// goOn turns false.
void pollCycle(bool (*goOn)(), ProgressFn progress);

}  // namespace relayd
