// Rows from the devices settings (devices_rows.h). The devices settings
// image arrives with the external-devices settings in libcommon; until then
// these tables have no rows, as while the settings image is still empty.
#include "devices_rows.h"

namespace snmpmod {

Rows deviceRows(TableId, const SnmpServiceContext&) { return Rows{}; }

int expanderInputPosition(const SnmpServiceContext&, SensorUri, uint32_t, bool, SensorUri, int k) { return k + 1; }

}  // namespace snmpmod
