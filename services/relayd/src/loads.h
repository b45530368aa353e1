// Load table (outlets), relay switching and confirmation, the relay-state
// file and the relays report.
#pragma once

#include <string>

#include "context.h"
#include "types.h"

namespace relayd {

void loadsBuild(CpduRecord* unit, const CpduConfig* settings);
void loadsClear(CpduRecord* unit);
BusModule* loadModuleGet(const LoadRecord* load);
int moduleFirstLoadIndex(const CpduRecord* unit, const BusModule* module);
uint8_t loadRelayState(const LoadRecord* load);
uint8_t loadRelayWanted(const LoadRecord* load);
void loadRelayWantedSet(const LoadRecord* load, uint8_t state);
bool loadModuleOnline(const LoadRecord* load);
uint32_t loadStatusGet(const LoadRecord* load);
ChannelMeasure loadMeasureGet(const LoadRecord* load);
void loadNameDefault(char* buffer, size_t size, int unit, int load);
LoadRecord* loadByGlobalIndex(int globalIndex);
int loadGlobalIndex(const LoadRecord* load, int* globalIndex);
void loadSwitch(CpduRecord* unit, int loadIndex, uint8_t state);
void relayChangesNotify(BusModule* module);
// Outlet reboots (busLock held): the toggle to `toggled` remembers the state
// to return to; the switch-back comes from the Modbus-thread's poll cycle
// (reloadsDue) once the toggle was confirmed and the reload time passed. A
// reboot of an outlet that is rebooting only starts the wait again.
void rebootToggle(LoadRecord* load, uint8_t toggled);
void rebootCancel(LoadRecord* load);
void reloadExpiry(LoadRecord* load);
void reloadsDue(CpduRecord* unit);
void reportBuild(RelaysReport* report);

// Relay-state file (busLock held, or the workers stopped).
std::string relaysStateText();  // the JSON text relaysStateSave writes
// A save that fails keeps the states to be saved (they stand in for the file
// in restores) until a later save succeeds.
void relaysStateSave();
// The save of an accepted switch: true once the file holds the states as
// they are now; false leaves the states that failed unrecorded (the caller
// takes its change back and refuses the switch).
bool relaysStateCommit();
// Saves again when the last save failed; every poll cycle.
void relaysStateSaveDue();
bool relaysStateUnsaved();
void relaysStateRestore();

}  // namespace relayd
