// Write operations on the devices settings: renames, conditioner settings
// and card-lock opening (rows n from 1 among the devices of one type).
#pragma once

#include <cstdint>

#include "setters.h"

namespace snmpmod {

int serviceSetDeviceName(uint32_t n, const char* name, uint32_t type);
// Conditioner fields by their table column (8 to 24); 0 done, also for a
// conditioner of the other model (nothing changes then).
int serviceSetConditionerColumn(uint32_t n, int column, int32_t value);
int serviceSetLockOpen(uint32_t n, uint8_t flag);

}  // namespace snmpmod
