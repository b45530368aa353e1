// Write operations on the devices settings (device_setters.h). The devices
// settings arrive with the external-devices settings in libcommon; until
// then no device can be named, changed or opened (every call fails), and no
// device holds a name.
#include "device_setters.h"

namespace snmpmod {

bool deviceNameTaken(const char*) { return false; }

int serviceSetDeviceName(uint32_t, const char*, uint32_t) { return -1; }

int serviceSetConditionerColumn(uint32_t, int, int32_t) { return -1; }

int serviceSetLockOpen(uint32_t, uint8_t) { return -1; }

}  // namespace snmpmod
