// The first check of a SET, apart from the daemon's request handling: the
// value's type, length and range and the object's own rules. An SNMP error
// code (0 when the value may be written).
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "rows.h"

namespace snmpmod {

int checkTableSet(TableId table, const Row& row, int column, const netsnmp_variable_list* value);
// Scalars by their place in the module's list (0 .. scalarCount() - 1).
int scalarCount();
int checkScalarSet(int index, const netsnmp_variable_list* value);

}  // namespace snmpmod
