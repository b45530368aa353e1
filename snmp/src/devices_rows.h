// Rows that come from the devices settings: the tables of thermometers,
// conditioners, thermostats, card locks, transfer switches, flood sensors and
// door hubs, and the positions of expander inputs.
#pragma once

#include "rows.h"

namespace snmpmod {

Rows deviceRows(TableId table, const SnmpServiceContext& context);
// The 1-based position of an expander's input among its model's inputs (k + 1
// when the devices settings do not place it).
int expanderInputPosition(const SnmpServiceContext& context, SensorUri expander, uint32_t model, bool analog,
                          SensorUri input, int k);

}  // namespace snmpmod
