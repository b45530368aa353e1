// The displays of the modules that have one (`hasDisplay`): identity and
// network address, bank and phase values, per-outlet values, the banks'
// current limits and, for the own unit, the controller's sensors with their
// live values. The module says through its status register what it wants;
// relayd answers with raw writes into its display registers, each sent once.
#pragma once

#include "context.h"
#include "types.h"

namespace relayd {

// At service start: the identity shown on the displays, and the inputs and
// external-devices reports attached.
void panelIdentityLoad();
// A freshly initialised module: everything is sent again.
void panelReset(BusModule* module);
// One sync cycle (busLock held): the last step of an online module's poll.
void panelSync(CpduRecord* unit, BusModule* module);

// Exposed for the tests.
uint32_t panelSwVersionPack(const char* text);
uint32_t panelHwRevisionParse(const char* text);

}  // namespace relayd
