// Module firmware updates (request command 7): the Update-thread stops the
// other workers, lists the devices that answer in the unit's address block
// (and the own unit's transfer switch) and hands the list to devicesUpdate;
// the service then restarts.
#pragma once

#include <cstdint>

#include "context.h"
#include "pdu/devupdate.h"

namespace relayd {

// The Update-thread body; joinOthers joins the Request-thread and then the
// Modbus-thread (each once).
void updateThreadBody(void (*joinOthers)());
// Probes addresses first .. first + count - 1 and appends the answering ones;
// a full list is handed over and started anew (hand).
void mduScanForUpdate(uint8_t first, uint8_t count, DeviceUpdateList* list, void (*hand)(DeviceUpdateList*));
bool mduProbeForUpdate(uint8_t address);
void mduSwRead(uint8_t address, char* text, size_t size);
// Software and hardware texts of the transfer switch ("%u.%u/%u.%u").
void atsSwRead(char* text, size_t size);

}  // namespace relayd
